"""The README is the user's guide: every ```python block in it runs as written, and where a ```text
block follows one, that is exactly what the block prints."""
import contextlib
import io
import pathlib
import re

import pytest

README = pathlib.Path(__file__).resolve().parents[1] / "README.md"

# A python block, optionally followed (after blank lines only) by the text block of its output.
BLOCK = re.compile(r"^```python\n(?P<code>.*?)^```\n(?:\s*^```text\n(?P<output>.*?)^```\n)?", re.M | re.S)


def readme_blocks():
    if not README.exists():
        return []
    text = README.read_text(encoding="utf-8")
    blocks = []
    for match in BLOCK.finditer(text):
        line = text.count("\n", 0, match.start()) + 1
        blocks.append(pytest.param(match["code"], match["output"], id=f"README.md:{line}"))
    return blocks


def test_the_readme_has_examples():
    if not README.exists():
        pytest.skip("README.md is not beside the tests")
    assert len(readme_blocks()) >= 5


@pytest.mark.parametrize(("code", "expected_output"), readme_blocks())
def test_readme_block(code, expected_output):
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        exec(compile(code, str(README), "exec"), {"__name__": "__readme__"})
    if expected_output is not None:
        assert printed.getvalue() == expected_output
