"""The parser step's switches change no answer: masks, is_accepting and
forced along a few texts are the same with the reference checks and the road
switches on as in a default run (each run in its own process, since the
switches are read once)."""

import json
import os
import subprocess
import sys
import textwrap

RUN = textwrap.dedent(
    r"""
    import json
    import numpy as np
    from quenlor import Grammar, Optimization, Vocab

    pieces = [b"1", b"2", b"+", b"*", b"(", b")", b"1+", b"+1", b"[", b"]", b",", b"{", b"}", b":",
              b'"a"', b'"', b"a", b" ", b"12", b"true", b"null", b"[1", b"],"]
    end = len(pieces)
    vocab = Vocab.from_id_to_bytes(dict(enumerate(pieces)))
    grammars = {
        "ambiguous-sum": (Grammar.from_lark, 'start: e\ne: e "+" e | e "*" e | "(" e ")" | N\nN: /[12]+/\n',
                          [b"1+2*1+(2+1)*1", b"(1+1", b"12+"]),
        # Two readings of every operand: one-symbol reductions on several
        # tops, the shapes the wave switch batches.
        "unit-ambiguity": (Grammar.from_lark, 'start: x\nx: a | b\na: N "+" x | N\nb: N "*" x | N | "(" x ")"\n'
                           'N: /[12]+/\n', [b"1+2*(1+2)", b"2*1+(1"]),
        "json": (Grammar.from_lark,
                 'start: v\nv: o | a | S | N | "true" | "null"\no: "{" (p ("," p)*)? "}"\np: S ":" v\n'
                 'a: "[" (v ("," v)*)? "]"\nS: /"[a]*"/\nN: /[12]+/\n%ignore " "\n',
                 [b'{"a": [1, [2, true], {"": null}]}', b"[[1],", b'{"a"']),
    }
    out = {}
    for name, (make, source, texts) in grammars.items():
        constraint = make(source).compile(vocab, end_tokens=[end], optimization=Optimization.FAST_BUILD)
        for text in texts:
            state = constraint.start()
            trace = []
            for i in range(len(text) + 1):
                trace.append([np.flatnonzero(state.mask()).tolist(), state.is_accepting(), state.forced()])
                if i == len(text):
                    break
                try:
                    state.commit_bytes(text[i:i + 1])
                except ValueError as e:
                    trace.append(str(e))
                    break
            out[name + ":" + text.decode()] = trace
    print(json.dumps(out))
    """
)

SWITCHES = {
    "QUENLOR_ASSERT_ADVANCE_FAST_PATH_EQUIVALENCE": "1",
    "QUENLOR_ASSERT_ADVANCE_DISTRIBUTIVITY": "1",
    "QUENLOR_ENABLE_NONDET_WAVE_SPECIALIZATIONS": "1",
    "QUENLOR_DISABLE_GUARDED_STACK_TO_STACKS_FALLBACK": "1",
    "QUENLOR_DISABLE_STACK_EFFECT_TO_STACKS_FALLBACK": "1",
    "QUENLOR_DISABLE_FLAT_CHAIN_FACTS": "1",
    "QUENLOR_DISABLE_NONDET_REDUCTION_CHAINS": "1",
    "QUENLOR_DISABLE_NONDET_CHAIN_LADDERS": "1",
    "QUENLOR_DISABLE_NONDET_LADDER_WAVES": "1",
    "QUENLOR_DISABLE_NONDET_PAIRWISE_UNIONS": "1",
    "QUENLOR_DISABLE_NONDET_UNSUBTRACTED_WAVES": "1",
    "QUENLOR_ASSERT_NONDET_WAVES_EXACT": "1",
}


def run(extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUENLOR_")}
    env.update(extra)
    done = subprocess.run([sys.executable, "-c", RUN], env=env, capture_output=True, text=True, check=True)
    return json.loads(done.stdout)


def test_switches_change_no_answer():
    default = run({})
    assert len(default) == 8
    # The texts reach accepting and live states, so the comparison sees both.
    assert any(step[1] for trace in default.values() for step in trace if isinstance(step, list))
    assert run(SWITCHES) == default
