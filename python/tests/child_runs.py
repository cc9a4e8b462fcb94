"""Scripts run in a fresh interpreter: a setting read once per process (a
step switch, a work budget) takes one child per value."""

import json
import os
import subprocess
import sys


def run_json_child(script, extra=None, args=(), timeout=None):
    """What `script` prints as JSON, run with no QUENLOR_ variable but `extra`
    (the tests' helpers stay importable through the inherited PYTHONPATH);
    `timeout` seconds at most, where a child that hangs is the fault."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUENLOR_")}
    env.update(extra or {})
    done = subprocess.run([sys.executable, "-c", script, *args], env=env, capture_output=True, text=True,
                          check=True, timeout=timeout)
    return json.loads(done.stdout)
