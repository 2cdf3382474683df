#!/usr/bin/env bash
# Builds and installs tavrel into ./.venv with everything it needs, then runs a short demo.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

ensure_system_packages
python=$(make_venv .venv python3)
"$python" -m pip install -q .
"$python" - <<'DEMO'
import numpy as np
import tavrel

# The main job: embeddings -> k-nearest-neighbour graph -> communities, scored against known groups.
rng = np.random.default_rng(0)
centres = rng.normal(size=(4, 32))
groups = np.repeat(np.arange(4), 50)
rows = centres[groups] + 0.1 * rng.normal(size=(200, 32))
rows /= np.linalg.norm(rows, axis=1, keepdims=True)  # unit rows: distance is 1 - dot product
edges = tavrel.knn_graph(rows.astype(np.float32), k=10)
communities = tavrel.louvain(edges, len(rows))  # Louvain: the detector that suits kNN graphs
print("tavrel", tavrel.__version__)
print(len(edges), "kNN edges;", len(set(communities.tolist())), "communities;",
      "ARI against the known groups:", round(tavrel.ari(groups, communities), 6))
DEMO
echo "Installed into .venv; activate it with: source .venv/bin/activate"
