#!/usr/bin/env bash
# Builds and installs tavrel into ./.venv with everything it needs, then runs a short demo.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

ensure_system_packages
python=$(make_venv .venv python3)
"$python" -m pip install -q .
"$python" - <<'DEMO'
import tavrel

# Two groups of four, densely linked inside, joined by one bridge.
edges = [(a, b, 1.0) for group in (range(0, 4), range(4, 8)) for a in group for b in group if a < b]
edges.append((3, 4, 1.0))
labels = tavrel.louvain(edges, 8)
print("tavrel", tavrel.__version__)
print("louvain communities:", labels.tolist())
DEMO
echo "Installed into .venv; activate it with: source .venv/bin/activate"
