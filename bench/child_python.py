"""The interpreter command a bench starts its child processes with.

A bench run as `python -S` with `PYTHONPATH` naming a module folder measures
that folder's module; a child started without `-S` would process the
environment's site files instead, whose editable-install finder loads the
checkout's own build ahead of `PYTHONPATH`, so the child would measure another
module than the parent. Children therefore inherit the parent's `-S`.
"""

import sys

PYTHON = [sys.executable] + (["-S"] if sys.flags.no_site else [])
