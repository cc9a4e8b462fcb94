"""The blocked tokens of the dynamic mask engine's guards, answered from a
constraint's possible-match tables instead of a vocabulary-trie scan: on
AUTO, BALANCED and template-DFA constraints (grammars whose terminals
overlap, and repeats too long to unroll, whose runtime states the tables key
by their projection), masks, acceptance and the errors of refused tokens are
the same with QUENLOR_DISABLE_POSSIBLE_MATCH_ORIGINAL_TOKENS set (the scan)
as without it. Both sides run under the mask-equivalence assertion, which
also fills every static mask through the dynamic engine; each side is a child
of its own, since the assertion is read once per process."""

import os
import subprocess
import sys
import textwrap

GRAMMARS = [
    ('start: item+\nitem: T0 | T1 T2 | T2\nT0: /a+/\nT1: "ab"\nT2: /(ab)+/\n',
     [b"a", b"b", b"ab", b"aa", b"ba", b"aba", b"abab", b"bb"]),
    ('start: item+\nitem: T0 T1 | T2\nT0: /c[ab]*/\nT1: "ba"\nT2: /a[bc]?/\n',
     [b"a", b"b", b"c", b"ca", b"cb", b"ab", b"ac", b"bac", b"cab"]),
    ('start: record+\nrecord: NAME "=" VALUE ";"\nNAME: /[ab]+/\nVALUE: /[abc]{0,10000}/\n',
     [b"a", b"b", b"c", b"aa", b"=", b";", b"a=", b"c;", b"ca"]),
    ('start: "bx" "b" | BIG "bx"\nBIG: /(?:ab){0,4630}/\nWS: / +/\n%ignore WS\n',
     [b"a", b"b", b"x", b"(", b")", b" ", b"ba", b"(a", b"a ", b"xa", b"ab ", b"xx", b"aa", b"xx "]),
]

WALK = """
import hashlib, random
from quenlor import Grammar, Optimization, Vocab

for source, pieces in %r:
    end = len(pieces)
    vocab = Vocab.from_id_to_bytes(dict(enumerate(pieces + [b"<end>"])))
    for optimization in (Optimization.AUTO, Optimization.BALANCED, Optimization.FAST_BUILD):
        c = Grammar.from_lark(source).compile(vocab, end_tokens=[end], optimization=optimization)
        rng = random.Random(109)
        digest = hashlib.sha256()
        for walk in range(40):
            s = c.start()
            for step in range(16):
                m = s.mask()
                digest.update(m.tobytes())
                digest.update(bytes([s.is_accepting()]))
                digest.update(str(s.forced()[:12]).encode())
                allowed = [t for t in range(end) if m[t]]
                refused = [t for t in range(end) if not m[t]]
                if refused:
                    probe = s.clone()
                    try:
                        probe.commit_token(rng.choice(refused))
                        digest.update(b"committed")
                    except Exception as error:
                        digest.update(str(error).encode())
                if not allowed:
                    break
                s.commit_token(rng.choice(allowed))
        print(optimization, digest.hexdigest())
"""


def run(extra):
    env = {k: v for k, v in os.environ.items() if k != "QUENLOR_DISABLE_POSSIBLE_MATCH_ORIGINAL_TOKENS"}
    # A walk that follows a guard from its mask states asks no blocked tokens.
    env |= {"QUENLOR_DYNAMIC_TEMPLATE_DFA": "1", "QUENLOR_ASSERT_DYNAMIC_MASK_EQUIVALENCE": "1",
            "QUENLOR_PROFILE_DYNAMIC_MASK": "1", "QUENLOR_DISABLE_MASK_STATE_GUARD_WALK": ""}
    env.update(extra)
    env = {k: v for k, v in env.items() if v is not None}
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(WALK % (GRAMMARS,))], env=env,
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-4000:]
    return done.stdout, done.stderr.count("[quenlor/profile][possible_match_public_empty]")


def test_masks_equal_the_trie_scan():
    tables, weighed = run({})
    scans, unweighed = run({"QUENLOR_DISABLE_POSSIBLE_MATCH_ORIGINAL_TOKENS": ""})
    # Walks that follow those guards themselves give the same masks.
    followed, _ = run({"QUENLOR_DISABLE_MASK_STATE_GUARD_WALK": None})
    assert tables == scans == followed
    assert len(tables.splitlines()) == 3 * len(GRAMMARS)
    # The tables answered, over the repeats' runtime states among others.
    assert weighed > 0 and unweighed == 0
