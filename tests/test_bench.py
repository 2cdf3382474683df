"""The benchmark scripts keep working: each quick run finishes and prints tavrel's row, whichever
peer libraries are installed, and no job of it fails.

Only that is checked; what the scripts measure is for a person to read, never a test's verdict.
"""
import os
import subprocess
import sys
from pathlib import Path

import pytest

BENCH = Path(__file__).resolve().parent.parent / "bench"
SCRIPTS = sorted(path.name for path in BENCH.glob("*.py") if path.stem not in ("common", "harness", "graphs"))

# Under the sanitizers every child interpreter would run sanitized too, for minutes; the module's own
# tests cover what the scripts call.
pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="benchmark runs are left out of the sanitized suite")


@pytest.mark.parametrize("script", SCRIPTS)
def test_quick_run_finishes_and_help_is_offered(script):
    def run(*arguments):
        return subprocess.run([sys.executable, script, *arguments], cwd=BENCH, capture_output=True, text=True,
                              timeout=600)

    usage = run("--help")
    assert usage.returncode == 0, usage.stderr
    assert "--quick" in usage.stdout

    quick = run("--quick")
    assert quick.returncode == 0, quick.stderr
    assert "tavrel" in quick.stdout
    assert "failed:" not in quick.stdout, quick.stdout
