"""The README's code runs as written."""
import re
import subprocess
import sys
from pathlib import Path

README = Path(__file__).resolve().parent.parent / "README.md"


def section_code(title):
    """The first python code block of the README's section ``title``."""
    text = README.read_text(encoding="utf-8")
    section = text.split(f"\n## {title}\n", 1)[1].split("\n## ", 1)[0]
    return re.search(r"```python\n(.*?)```", section, re.S)[1]


def test_quick_start_runs_as_written(tmp_path):
    script = tmp_path / "quick_start.py"
    script.write_text(section_code("Quick start"), encoding="utf-8")
    done = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert (done.returncode, done.stdout, done.stderr) == (0, "echo: hello\n", "")


def test_testing_your_bot_shows_the_example_test_as_it_is():
    example = README.parent / "examples" / "test_echo_bot.py"
    assert section_code("Testing your bot") == example.read_text(encoding="utf-8")
