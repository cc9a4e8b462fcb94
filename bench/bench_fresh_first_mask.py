"""Time to the first mask in a fresh process, modules side by side.

Each run is a new interpreter that imports numpy and quenlor, reads the
Tekken vocabulary (as bench_real_vocab.py does), builds its `Vocab`, then
times one AUTO (or `--optimization`) compile of a small JSON Schema (or
`--schema`) and the first `fill_mask`: the vocabulary's per-compile
preparation is all inside that span, since nothing was compiled before.
The imports and `Vocab.from_id_to_bytes` are timed on their own. Runs
alternate between the module folders given (each holding a `quenlor`
package), so that load drifts reach every module alike; the children run
with `-S` and PYTHONPATH set to the folder, so that the checkout's editable
install does not load instead.
Prints per module the median, lowest and highest of each span.

    OPENBLAS_NUM_THREADS=1 taskset -c 12,13 .venv/bin/python bench/bench_fresh_first_mask.py \\
        /tmp/ab_base/ /tmp/ab_new/ --runs 9
"""

import argparse
import json
import os
import site
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SMALL_SCHEMA = ('{"type": "object", "properties": {"a": {"type": "integer"}, "b": {"type": "string"}},'
                ' "required": ["a"]}')


def child(schema, optimization):
    import time

    t0 = time.perf_counter()
    import numpy as np
    t1 = time.perf_counter()
    import quenlor
    from quenlor import Grammar, Optimization, Vocab
    t2 = time.perf_counter()
    sys.path.insert(0, HERE)
    from bench_real_vocab import END_TOKEN, load_tekken

    table, _ = load_tekken()
    t3 = time.perf_counter()
    vocab = Vocab.from_id_to_bytes(table)
    t4 = time.perf_counter()
    constraint = Grammar.from_json_schema(schema).compile(vocab, end_tokens=[END_TOKEN],
                                                          optimization=getattr(Optimization, optimization))
    words = np.zeros(constraint.mask_len(), np.int32)
    constraint.start().fill_mask(words)
    t5 = time.perf_counter()
    print(json.dumps({"module": quenlor.__file__, "import_numpy_ms": 1e3 * (t1 - t0),
                      "import_quenlor_ms": 1e3 * (t2 - t1), "vocab_ms": 1e3 * (t4 - t3),
                      "first_mask_ms": 1e3 * (t5 - t4)}))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("modules", nargs="*", help="folders holding a quenlor package")
    parser.add_argument("--runs", type=int, default=7, help="fresh processes per module")
    parser.add_argument("--schema", default=SMALL_SCHEMA, help="the JSON Schema text to compile")
    parser.add_argument("--optimization", default="AUTO", help="the road compiled (an Optimization name)")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        return child(args.schema, args.optimization)
    packages = os.pathsep.join(site.getsitepackages())
    rows = {m: [] for m in args.modules}
    for _ in range(args.runs):
        for module in args.modules:
            env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.abspath(module), packages]))
            out = subprocess.run([sys.executable, "-S", os.path.abspath(__file__), "--child", "--schema", args.schema,
                                  "--optimization", args.optimization],
                                 env=env, capture_output=True, text=True, check=True).stdout
            row = json.loads(out.strip().splitlines()[-1])
            if not row["module"].startswith(os.path.abspath(module)):
                sys.exit(f"{module}: the child loaded {row['module']}")
            rows[module].append(row)
    keys = ["first_mask_ms", "vocab_ms", "import_quenlor_ms", "import_numpy_ms"]
    for module, got in rows.items():
        cells = []
        for key in keys:
            values = [r[key] for r in got]
            cells.append(f"{key[:-3]} {statistics.median(values):6.1f} [{min(values):.1f}-{max(values):.1f}]")
        print(f"{module}: " + "  ".join(cells))


if __name__ == "__main__":
    main()
