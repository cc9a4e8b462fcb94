"""The examples run as a user runs them (smoke tests)."""

import importlib.util
import pathlib
import subprocess
import sys

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parents[3] / "examples"


@pytest.mark.parametrize("script, needs", [("quickstart.py", "mistral_common"),
                                           ("llama_cpp_vocab.py", "llama_cpp")])
def test_example_runs(script, needs):
    if importlib.util.find_spec(needs) is None:  # located, never imported: it is installed as data only
        pytest.skip(f"{needs} is not installed")
    done = subprocess.run([sys.executable, str(EXAMPLES / script)], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout
