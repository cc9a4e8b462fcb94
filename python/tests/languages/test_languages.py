"""Languages of the three grammar text front ends, end to end: what each
grammar accepts and refuses byte by byte, masks against committing every
token, and the front ends' parse errors as Python sees them."""

import random

import numpy as np
import pytest

from quenlor import Grammar, Optimization, Vocab
from reference import tokens_allowed_by_commit

FAST = Optimization.FAST_BUILD
EBNF, LARK, QLOR = Grammar.from_ebnf, Grammar.from_lark, Grammar.from_qlor
REJECTED = "Constraint state error: commit rejected: no valid parser states remain"

# Every single byte, plus a few multi-byte tokens that straddle lexeme
# boundaries, so the mask check below sees tokens that end mid-lexeme.
MULTI = [b"ab", b"((", b"))", b"()", b", ", b"xx", "\u00e9".encode(), b"if", b"12", b" a", b"a "]
ITEMS = [(i, bytes([i])) for i in range(256)] + [(256 + i, t) for i, t in enumerate(MULTI)]
VOCAB = Vocab.from_id_to_bytes(dict(ITEMS))
END = 400


def build(make, source):
    return make(source).compile(VOCAB, end_tokens=[END], optimization=FAST)


def outcome(constraint, text):
    """'accept', 'incomplete' (a live prefix) or 'reject'."""
    state = constraint.start()
    try:
        state.commit_bytes(text)
    except ValueError as e:
        assert str(e) == REJECTED
        return "reject"
    return "accept" if state.is_accepting() else "incomplete"


def brute_force(state):
    return tokens_allowed_by_commit(state, [token for token, _ in ITEMS], [END])


# (id, front end, grammar, accepted texts, refused texts). A refused text is
# either rejected while committing or left short of an accepting state.
LANGUAGES = [
    # EBNF: one rule a line, "::=" / ":=" / ":" separators, first rule starts.
    ("ebnf-literal", EBNF, 'root ::= "abc"', [b"abc"], [b"", b"ab", b"abcd", b"abd"]),
    ("ebnf-separators", EBNF, 'root := a b\na : "a"\nb ::= \'b\'', [b"ab"], [b"a", b"ba"]),
    ("ebnf-first-rule-starts", EBNF, 'b ::= "b"\nroot ::= "r"', [b"b"], [b"r"]),
    ("ebnf-comments", EBNF, '# head\n\nroot ::= "a" # tail\n# end\n', [b"a"], [b"", b"#"]),
    ("ebnf-escapes", EBNF, r'''root ::= "\u00e9" '\x41' "\q" "\"" '\'' "\n\t"''',
     ["\u00e9A\\q\"'\n\t".encode()], [b"A"]),
    # \xHH is the code point U+00HH, so \xff is the two UTF-8 bytes C3 BF.
    ("ebnf-hex-escape-is-code-point", EBNF, r'root ::= "\xff"', [b"\xc3\xbf"], [b"\xff"]),
    # A malformed \u escape keeps its backslash and reads on as text.
    ("ebnf-short-unicode-escape", EBNF, r'root ::= "\u12g"', [b"\\u12g"], [b"\xe1\x88"]),
    ("ebnf-class", EBNF, "root ::= [a-c] [0-9x]", [b"a0", b"cx"], [b"d0", b"a", b"ay"]),
    # EBNF classes are classes of UTF-8 characters.
    ("ebnf-negated-class", EBNF, "root ::= [^a]", [b"b", b"\x00", "\u00e9".encode()], [b"a", b"\xff", b"bb"]),
    ("ebnf-class-escaped-bracket", EBNF, r"root ::= [^a-z\]]+", [b"A", b"[0"], [b"]", b"q"]),
    ("ebnf-any-byte", EBNF, "root ::= . .", [b"\xff\x00", b"ab", "\u00e9".encode()], [b"a", b"abc"]),
    ("ebnf-alternation-grouping", EBNF, 'root ::= ("a" | "b") ("c" | "d" "e")', [b"ac", b"bde"], [b"ad", b"ab", b"c"]),
    ("ebnf-repeats", EBNF, 'root ::= "a"* "b"+ "c"?', [b"b", b"aabb", b"bc"], [b"", b"a", b"bcc", b"cb"]),
    ("ebnf-empty-body", EBNF, "root ::= ", [b""], [b"a", b" "]),
    ("ebnf-empty-alternative", EBNF, 'root ::= "a" |', [b"", b"a"], [b"aa", b"b"]),
    ("ebnf-empty-group", EBNF, 'root ::= "a" () "b"', [b"ab"], [b"a"]),
    ("ebnf-empty-literal", EBNF, "root ::= \"\" 'x'", [b"x"], [b""]),
    ("ebnf-balanced", EBNF, 'root ::= ("(" root ")")*', [b"", b"()", b"(())()"], [b"(()", b")", b"())"]),
    ("ebnf-terminal-rules", EBNF, 'root ::= NUM ("," NUM)*\nNUM ::= [0-9]+\n_ ::= "unused"',
     [b"1", b"12,3"], [b"1,", b"1,,2", b"1, 2"]),
    ("ebnf-decimal", EBNF, 'root ::= [0-9]+ ("." [0-9]+)?', [b"12", b"3.14"], [b".5", b"1.", b"a"]),
    ("ebnf-empty-class", EBNF, 'root ::= "a" | "b" []', [b"a"], [b"b", b""]),
    ("ebnf-negated-empty-class", EBNF, "root ::= [^]", [b"a", "\u00e9".encode()], [b"\xff", b""]),
    ("ebnf-class-escapes", EBNF, r"root ::= [\n\t\-\\\]]+ [\x41\u00e9]", [b"\n\t-\\]A", b"]\xc3\xa9"], [b"aA", b"]x"]),
    ("ebnf-raw-newline-in-literal", EBNF, 'root ::= "a\nb"', [b"a\nb"], [b"ab"]),
    ("ebnf-crlf", EBNF, 'root ::= "a" b\r\nb ::= "b"\r\n', [b"ab"], [b"a", b"a\rb"]),
    ("ebnf-recursive-nonterminal", EBNF, 'Num ::= "x" Num | "y"', [b"y", b"xxy"], [b"x", b"yx"]),
    # Rules of one name add up.
    ("ebnf-repeated-rule", EBNF, 'root ::= "a"\nroot ::= "b"', [b"a", b"b"], [b"ab"]),
    # Lark: multi-line alternatives, start rule by name, %ignore, ~ repeats.
    ("lark-literal", LARK, 'start: "ab" \'c\'', [b"abc"], [b"ab", b"abcc"]),
    ("lark-start-by-name", LARK, 'x: "x"\nstart: x x', [b"xx"], [b"x", b"xxx"]),
    ("lark-first-rule-starts", LARK, 'a: "a" b\nb: "b"', [b"ab"], [b"b"]),
    ("lark-terminal-start", LARK, "NUM: /[0-9]+/", [b"12"], [b"", b"a"]),
    # Nested counted repeats: one range folds, a gap stays, 70 levels of
    # doubling pass 64 bits and read as no bound.
    ("lark-nested-counted-one-range", LARK, 'start: ("a"~1..2)~2..3', [b"aa", b"aaaaaa"], [b"a", b"aaaaaaa"]),
    ("lark-nested-counted-gap", LARK, 'start: ("a"~2..3)~0..2', [b"", b"aa", b"aaaa", b"aaaaaa"],
     [b"a", b"aaaaaaa"]),
    ("lark-nested-counted-past-64-bits", LARK, "start: " + "(" * 70 + '"a"' + ")~1..2" * 70, [b"a", b"a" * 50],
     [b""]),
    ("lark-multiline-alternatives", LARK, 'start: "a"\n    | "b"\n\n    | "c" "d"\nother: "z"',
     [b"a", b"b", b"cd"], [b"c", b"z"]),
    ("lark-prefixes-priority-alias", LARK, '?start.2: a -> one\n    | b\n!a: "a"\nb: "b"', [b"a", b"b"], [b"ab"]),
    ("lark-regex", LARK, r"start: /a|bc/ /\d{2}/ /[^0-9]/", [b"a12x", b"bc99z"], [b"a1x", b"a123", b"b12x"]),
    ("lark-regex-terminal", LARK, "start: NUM\nNUM: /[0-9]+(\\.[0-9]+)?/", [b"1", b"1.5"], [b"1.", b".5"]),
    ("lark-literal-range", LARK, 'start: "x" ["y"] "a".."c"', [b"xa", b"xyc"], [b"xd", b"xyy", b"x"]),
    ("lark-terminal-graph", LARK, 'start: WORD ("," WORD)*\nWORD: LETTER+\nLETTER: "a".."z"',
     [b"ab,c"], [b"a,", b"A", b","]),
    ("lark-repeats", LARK, 'start: "a"* "b"+ "c"?', [b"b", b"aabb", b"bc"], [b"", b"bcc"]),
    ("lark-counted", LARK, 'start: "a"~2..3 "b"~2 "c"~0..1', [b"aabb", b"aaabbc"], [b"abb", b"aaaabb", b"aab"]),
    ("lark-optional-brackets", LARK, 'start: "a" ["b" "c"]', [b"a", b"abc"], [b"ab"]),
    ("lark-empty-literal", LARK, 'start: ""', [b""], [b"a"]),
    ("lark-any-byte", LARK, "start: .", [b"\xff", b"a"], [b"ab", b""]),
    ("lark-escapes", LARK, r'start: "\x41\x+f\u00e9\q"', [b"A\x0f\xc3\xa9\\q"], [b"A"]),
    ("lark-balanced", LARK, 'start: "(" start ")" | "x"', [b"x", b"((x))"], [b"(x", b"()", b"xx"]),
    ("lark-comments", LARK, 'start: "a" // trailing\n# own line\n', [b"a"], [b"/"]),
    ("lark-ignore-literal", LARK, 'start: "a" "b"\n%ignore " "', [b"ab", b" a  b "], [b"a\tb", b"a b c"]),
    # %import is skipped: the imported name must be defined in the text.
    ("lark-import-then-define", LARK, "%import common.WS\nWS: /[ \\t]+/\n%ignore WS\nstart: \"a\" \"b\"",
     [b"a \tb", b"ab"], [b"a\nb"]),
    ("lark-ignore-choice", LARK, 'start: "a"+\n%ignore " "\n%ignore ("\\t" | "-")', [b"a a\t-a"], [b"a_a"]),
    ("lark-ignore-regex", LARK, 'start: "a"+\n%ignore /[ \\t]+/  // comment', [b"a a", b"a\t a"], [b"a\na"]),
    # Only "%ignore" itself is a directive that is read.
    ("lark-ignored-directive", LARK, 'start: "a"\n%ignored " "', [b"a"], [b" a"]),
    ("lark-raw-newlines", LARK, 'start: "a\nb" /c\nd/', [b"a\nbc\nd"], [b"abcd"]),
    ("lark-crlf", LARK, 'start: "a"\r\n  | "b"\r\n\r\nx: "x"\r\n', [b"a", b"b"], [b"x"]),
    ("lark-range-edges", LARK, 'start: "a"~2..2 "-".."/" "x".."x"', [b"aa-x", b"aa.x", b"aa/x"], [b"aa,x", b"aaa-x"]),
    ("lark-trailing-empty-alternative", LARK, 'start: "a" |', [b"", b"a"], [b"aa"]),
    ("lark-nested-optional", LARK, 'start: ("a" ["b" ("c" | "d")*])*', [b"", b"aabcdc", b"ab"], [b"b", b"ac"]),
    # Regex terminals read UTF-8 characters; the dot includes the newline.
    ("lark-regex-dot", LARK, "start: /./", [b"a", b"\n", "\u00e9".encode()], [b"\xff", b"ab"]),
    ("lark-regex-utf8", LARK, r"start: /\u00e9+/ /[^a]/", ["\u00e9\u00e9b".encode()],
     ["\u00e9a".encode(), b"\xc3\xa9\xff"]),
    # 32 or more terminals reachable from one root are offered to the terminal-graph compression.
    ("lark-large-terminal-chain", LARK,
     "start: T0\n" + "".join(f'T{i}: "x" T{i + 1}\n' for i in range(39)) + 'T39: "x"',
     [b"x" * 40], [b"x" * 39, b"x" * 41]),
    ("lark-large-terminal-graph", LARK,
     "start: T0\n" + "".join(f'T{i}: ("x" | "y") T{i + 1}?\n' for i in range(39)) + 'T39: "x"',
     [b"y", b"xy", b"x" * 40], [b"", b"x" * 41, b"z"]),
    # QLOR, legacy dialect ("::=", empty alternatives, legacy automata).
    ("qlor-literal", QLOR, 'start s; nt s ::= "yes" | "no";', [b"yes", b"no"], [b"ye", b"yesno"]),
    ("qlor-nested-counted-under-star", QLOR, 'qlor 1; start s; nt s = ("a"{2,3})* ("b"{0,2}){3,};',
     [b"", b"aa", b"aaaaa", b"bbbbbbb"], [b"a", b"ab"]),
    ("qlor-comments-quotes", QLOR, "// line\nstart s; /* block */ nt s ::= 'a' \"b\"; /* never closed",
     [b"ab"], [b"a"]),
    ("qlor-line-comment-not-regex", QLOR, 'start s; nt s ::= "a"//y\n;', [b"a"], [b"a/"]),
    ("qlor-crlf", QLOR, 'start s;\r\nnt s ::= "a";\r\n', [b"a"], [b"a\r"]),
    # A class followed by /utf8x/ is a class and then a regex literal.
    ("qlor-class-then-regex", QLOR, "start s; t s ::= [a-z]/utf8x/;", [b"autf8x"], [b"a", b"utf8x"]),
    # The legacy dialect does not validate regexes: ^ is a literal byte.
    ("qlor-legacy-regex-unvalidated", QLOR, "start s; t s ::= /^a/;", [b"^a"], [b"a"]),
    ("qlor-precedence", QLOR, 'start s; nt s ::= "a" "b" | "c";', [b"ab", b"c"], [b"ac", b"abc"]),
    ("qlor-intersect-binds-tighter", QLOR, 'start s; nt s ::= "a" & "a" | "b" - "b";', [b"a"], [b"b"]),
    # The other quote's escape stays two bytes; \xHH is one byte.
    ("qlor-escapes", QLOR, r"""start s; nt s ::= '\"' "\'" '\x41\x4a' "\n";""", [b"\\\"\\'AJ\n"], [b"\"'AJ\n"]),
    ("qlor-terminals", QLOR, 'start s;\nnt s ::= NUM ("," NUM)*;\nt NUM ::= /[0-9]+/;', [b"1", b"12,3"], [b"1,", b"a"]),
    ("qlor-terminal-start", QLOR, 'start s; t s ::= "a"+;', [b"a", b"aaa"], [b"", b"b"]),
    ("qlor-internal-terminal", QLOR, "start s; nt s ::= NUM; t NUM ::= D+; internal t D ::= [0-9];",
     [b"7", b"12"], [b"", b"x"]),
    # Classes are byte classes unless marked /utf8.
    ("qlor-classes", QLOR, "start s; nt s ::= [a-z]/utf8 [^a];", [b"ab", b"a\xff"], [b"aa", "a\u00e9".encode()]),
    ("qlor-utf8-negated-class", QLOR, "start s; nt s ::= [^a] /* c */ /utf8;", ["\u00e9".encode(), b"b"],
     [b"a", b"\xff"]),
    ("qlor-any-byte", QLOR, "start s; nt s ::= .;", [b"\xff", b"a"], [b"ab", b""]),
    ("qlor-alternation-grouping", QLOR, 'start s; nt s ::= ("a" | "b") ("c" | "d" "e");',
     [b"ac", b"bde"], [b"ad", b"c"]),
    ("qlor-repeats", QLOR, 'start s; nt s ::= "a"* "b"+ "c"?;', [b"b", b"aabb", b"bc"], [b"", b"bcc"]),
    ("qlor-counted", QLOR, 'start s; nt s ::= x{2,3} y{2} z{1,};\nt x ::= "x"; t y ::= "y"; t z ::= "z";',
     [b"xxyyz", b"xxxyyzzz"], [b"xyyz", b"xxxxyyz", b"xxyz", b"xxyy"]),
    ("qlor-counted-zero", QLOR, 'start s; nt s ::= "a" "b"{0,0};', [b"a"], [b"ab"]),
    # A rule named fa is an ordinary reference unless an automaton body follows.
    ("qlor-fa-as-name", QLOR, 'start s; nt s ::= fa {2}; t fa ::= "f";', [b"ff"], [b"f", b"fff"]),
    ("qlor-legacy-empty", QLOR, 'start s; nt s ::= "(" s ")" s | ;', [b"", b"()", b"(())()"], [b"(()", b")"]),
    ("qlor-legacy-empty-body", QLOR, "start s; nt s ::= ;", [b""], [b"a"]),
    ("qlor-legacy-fa", QLOR, 'start s; nt s ::= fa { start 0; accept 1; 0 -- "x" --> 1; 1 --> 0; };',
     [b"x", b"xx"], [b"", b"y"]),
    ("qlor-legacy-fa-statement", QLOR, 'start s; fa s ::= { start 0; accept 1; 0 -- "x" --> 1; };',
     [b"x"], [b"xx", b""]),
    # A legacy automaton without an accepting state describes no text.
    ("qlor-legacy-fa-no-accept", QLOR, 'start s; nt s ::= fa { start a; a -- "x" --> a; };', [], [b"", b"x", b"xx"]),
    ("qlor-intersect-subtract", QLOR,
     't ID ::= [a-z]+ - "if"; t TWO ::= /[a-z]+/ & /..?/; start s; nt s ::= ID "," TWO;',
     [b"i,ab", b"iff,x"], [b"if,ab", b"ab,abc", b"i,"]),
    ("qlor-subtract-choice", QLOR, 'start s; t s ::= /[a-c]/ - "a" - "b";', [b"c"], [b"a", b"b"]),
    ("qlor-separated", QLOR, 'start s;\nnt s ::= "," ~ ( a b* );\nt a ::= "a"; t b ::= "b";',
     [b"a", b"a,b", b"a,b,b"], [b"ab", b",b", b"b", b"a,"]),
    ("qlor-separated-nonempty", QLOR, 'start s;\nnt s ::= "," ~+ ( a? b? );\nt a ::= "a"; t b ::= "b";',
     [b"a", b"a,b", b"b"], [b"", b"b,a"]),
    # An item's own quantifier repeats it with separators; one inside a group does not.
    ("qlor-separated-repeated-item", QLOR, 'start s; nt s ::= "," ~ ( a+ ); t a ::= "a";',
     [b"a", b"a,a"], [b"aa", b""]),
    ("qlor-separated-group-item", QLOR, 'start s; nt s ::= "," ~ ( (a+)? ); t a ::= "a";',
     [b"", b"a", b"aa"], [b"a,a"]),
    ("qlor-ignore", QLOR, 'start s; ignore WS; nt s ::= "a" "b"; t WS ::= /[ ]+/;', [b"ab", b" a  b "], [b"a\tb"]),
    ("qlor-subgrammar", QLOR, 'start s; nt s ::= "<" b ">"; subgrammar b ::= { start x; nt x ::= "a"+; };',
     [b"<a>", b"<aa>"], [b"<>", b"a"]),
    # Definitions are scope-local: each scope may reuse a name.
    ("qlor-subgrammar-scopes", QLOR,
     'start s; nt s ::= x b; t x ::= "r"; subgrammar b ::= { start x; t x ::= "i"; };', [b"ri"], [b"rr", b"ii"]),
    # Only the subgrammar skips blanks.
    ("qlor-subgrammar-ignore", QLOR,
     'start s; nt s ::= "[" b "]"; subgrammar b ::= { start x; ignore W; nt x ::= "a" "a"; t W ::= " "+; };',
     [b"[aa]", b"[ a a ]"], [b" [aa]"]),
    # Each scope skips its own blanks; the subgrammar counts as one atom of
    # the root, so the root's blanks may precede it.
    ("qlor-ignore-per-scope", QLOR,
     'start s; ignore WS; nt s ::= "[" b "]"; t WS ::= / +/;'
     ' subgrammar b ::= { start x; ignore T; nt x ::= "a" "a"; t T ::= /\\t+/; };',
     [b"[aa]", b" [\ta\ta\t] ", b"[ aa]", b"[aa ]"], [b"[a a]", b"[a\t a]"]),
    ("qlor-ignore-shared", QLOR,
     'start s; ignore WS; nt s ::= "[" b "]"; t WS ::= / +/;'
     ' subgrammar b ::= { start x; ignore SP; nt x ::= "a" "a"; t SP ::= /[ ]+/; };',
     [b"[aa]", b" [ a a ] "], [b"[\taa]"]),
    ("qlor-ignore-not-inherited", QLOR,
     'start s; ignore WS; nt s ::= "[" b "]"; t WS ::= / +/; subgrammar b ::= { start x; nt x ::= "a" "a"; };',
     [b"[aa]", b" [ aa ] "], [b"[a a]"]),
    ("qlor-lexer-groups-per-scope", QLOR,
     'start s; nt s ::= a b; t a ::= "a"; lexer group g1 ::= a;'
     ' subgrammar b ::= { start a; t a ::= "b"; lexer group g2 ::= a; };', [b"ab"], [b"aa", b"ba"]),
    ("qlor-lexer-group", QLOR, 'start s; lexer group g ::= *; nt s ::= "a" [0-9] "b";', [b"a1b"], [b"ab"]),
    # QLOR v1 dialect ("=", eps, v1 automata, pragma blocks).
    ("qlor-v1-balanced", QLOR, 'qlor 1;\nstart s;\nnt s = "(" s ")" s | eps;',
     [b"", b"()", b"(())()"], [b"(()", b")"]),
    ("qlor-v1-regex", QLOR, "qlor 1; start s; t s = /[0-9]{2,3}/;", [b"12", b"123"], [b"1", b"1234"]),
    ("qlor-v1-fa", QLOR, 'qlor 1; start s; nt s = fa { start a; accept b; a -> b : "x"; b -> a : "y"; };',
     [b"x", b"xyx"], [b"xy", b"", b"yx"]),
    ("qlor-v1-fa-eps", QLOR, 'qlor 1; start s; nt s = fa { start 0; accept 1; 0 -> 1 : eps; 1 -> 1 : "z"; };',
     [b"", b"zz"], [b"y"]),
    ("qlor-v1-fa-same-state", QLOR, "qlor 1; start s; nt s = fa { start 7; accept 007; };", [b""], [b"7"]),
    ("qlor-v1-fa-start-replaced", QLOR, 'qlor 1; start s; nt s = fa { start a; start b; accept b; a -> b : "x"; };',
     [b""], [b"x"]),
    ("qlor-v1-pragma", QLOR,
     "qlor 1; start s; pragma quenlor { lexer group g = a, 'b', *, @literals; } nt s = a 'b' \"c\"; t a = \"a\";",
     [b"abc"], [b"ab"]),
]


@pytest.mark.parametrize("make, source, good, bad", [case[1:] for case in LANGUAGES],
                         ids=[case[0] for case in LANGUAGES])
def test_language(make, source, good, bad):
    c = build(make, source)
    for text in good:
        assert outcome(c, text) == "accept", text
    for text in bad:
        assert outcome(c, text) != "accept", text


# Nests of counted repeats of "a", innermost first: those whose counts are
# one range, or one range or none, fold; the others keep their gaps.
NESTS = [[(2, 3), (0, 1)], [(2, 3), (0, 1), (2, 3)], [(2, 3), (0, 1)] * 3, [(2, 3), (0, 2)], [(0, 1), (2, 3)],
         [(3, 3), (0, 1), (1, 2)], [(2, 2), (0, 3)], [(3, 4), (0, 2)], [(2, 3), (0, 1), (0, 1), (4, 4)],
         [(1, 2), (0, 3), (2, 2)], [(3, 5), (0, 1), (0, 2)]]


def nest_counts(levels, most):
    """Numbers of "a" the nest matches, up to `most`, by its definition."""
    counts = {1}
    for lo, hi in levels:
        sums, reached = {0} if lo == 0 else set(), {0}
        for j in range(1, hi + 1):
            reached = {r + c for r in reached for c in counts if r + c <= most}
            if j >= lo:
                sums |= reached
        counts = sums
    return counts


@pytest.mark.parametrize("levels", NESTS, ids=lambda levels: "-".join(f"{lo}.{hi}" for lo, hi in levels))
def test_nested_counted_repeats_match_their_counts(levels):
    body = '"a"'
    for lo, hi in levels:
        body = f"({body})~{lo}..{hi}"
    most = 40
    expected = nest_counts(levels, most)
    for source in (f'start: {body} "b"', f'start: A "b"\nA: {body}'):
        c = build(LARK, source)
        accepted = {n for n in range(most + 1) if outcome(c, b"a" * n + b"b") == "accept"}
        assert accepted == expected, source


def mask_set(state):
    return set(np.flatnonzero(state.mask(END + 1)).tolist())


def enum_words(count, seed=5):
    rng = random.Random(seed)
    words = set()
    while len(words) < count:
        words.add("".join(rng.choice("abcdefghij") for _ in range(rng.randint(3, 12))))
    return sorted(words)


BIG_WORDS = enum_words(20000)
BIG_ALTERNATION = " | ".join(f'"{w}"' for w in BIG_WORDS)


# A large alternation of literals, in each front end's rule and terminal
# forms: tens of thousands of terminals (or one terminal of tens of thousands
# of literals) and a tokenizer of tens of thousands of states. Outcomes of words, their prefixes and near misses follow the word
# list exactly, and masks match committing each token along a few words.
@pytest.mark.parametrize("make, source", [
    (EBNF, "root ::= " + BIG_ALTERNATION),
    (LARK, "start: " + BIG_ALTERNATION),
    (LARK, "start: WORD\nWORD: " + BIG_ALTERNATION),
    (QLOR, "start s; nt s ::= " + BIG_ALTERNATION + ";"),
    (QLOR, "start s; t s ::= " + BIG_ALTERNATION + ";"),
], ids=["ebnf", "lark-rule", "lark-terminal", "qlor-nt", "qlor-t"])
def test_large_literal_alternation(make, source):
    c = build(make, source)
    words = set(BIG_WORDS)
    prefixes = {w[:i] for w in BIG_WORDS for i in range(len(w))}
    rng = random.Random(9)
    probes = BIG_WORDS[::997] + [w[:-1] for w in BIG_WORDS[::1999]] + [w + "a" for w in BIG_WORDS[::1999]]
    probes += ["".join(rng.choice("abcdefghijk") for _ in range(rng.randint(1, 13))) for _ in range(60)]
    for text in probes:
        expected = "accept" if text in words else "incomplete" if text in prefixes else "reject"
        assert outcome(c, text.encode()) == expected, text
    for word in BIG_WORDS[::9001]:
        state = c.start()
        for i in range(len(word) + 1):
            if i in (0, 1, len(word) - 1, len(word)):
                assert mask_set(state) == brute_force(state), (word, i)
            if i < len(word):
                state.commit_bytes(word[i:i + 1].encode())


@pytest.mark.parametrize("make, source, good", [case[1:4] for case in LANGUAGES], ids=[case[0] for case in LANGUAGES])
def test_masks_match_committing_each_token(make, source, good):
    c = build(make, source)
    # Along the accepted texts, byte by byte.
    for text in good:
        state = c.start()
        for i in range(len(text) + 1):
            assert mask_set(state) == brute_force(state), (text, i)
            if i < len(text):
                state.commit_bytes(text[i:i + 1])
    # Along random walks over allowed tokens, multi-byte ones included.
    rng = random.Random(source)
    for _ in range(2):
        state = c.start()
        for step in range(8):
            expected = brute_force(state)
            assert mask_set(state) == expected, step
            body = sorted(t for t in expected - {END} if t >= 256 or 32 <= t < 127) or sorted(expected - {END})
            if not body:
                break
            state.commit_token(rng.choice(body))


# (front end, text, message after "Grammar parse error: ").
PARSE_ERRORS = [
    # EBNF lexer.
    (EBNF, 'root = "a"', "unexpected character '='"),
    (EBNF, "root ::= \"a\" \xe9", "unexpected character '\xc3'"),
    (EBNF, 'root ::= "a', "unterminated string literal"),
    (EBNF, "root ::= 'a\\", "unexpected end of input in string escape"),
    (EBNF, 'root ::= "\\x4', "incomplete hex escape"),
    (EBNF, 'root ::= "\\xg1"', "invalid hex digit 'g'"),
    (EBNF, 'root ::= "\\x4g"', "invalid hex digit 'g'"),
    (EBNF, "root ::= @token()", "expected @token(<token-id>)"),
    (EBNF, "root ::= @token(1 )", "expected @token(<token-id>)"),
    (EBNF, "root ::= @token(4294967296)", "special LLM token id does not fit in u32"),
    (EBNF, "root ::= [a-z", "unterminated char class"),
    (EBNF, "root ::= [a\\", "unterminated char class escape"),
    # EBNF parser.
    (EBNF, "", "empty grammar"),
    (EBNF, "# c\n", "empty grammar"),
    (EBNF, "\n  # only\n\n# comments\n", "empty grammar"),
    (EBNF, 'root :: "a"', "expected rule name, found Separator"),
    (EBNF, 'root ::= "a"\n  | "b"', "expected rule name, found Pipe"),
    (EBNF, 'root ::= "a"*?', "expected rule name, found Question"),
    (EBNF, 'root ::= ("a"*?)', "expected RParen, found Question"),
    (EBNF, '"a"', 'expected rule name, found Literal("a")'),
    (EBNF, "[a] ::= x", 'expected rule name, found CharClass { def: "a", negate: false }'),
    (EBNF, "root \"a\"", 'expected Separator, found Literal("a")'),
    (EBNF, "root", "unexpected end of input"),
    (EBNF, 'root ::= ("a"', "unexpected end of input"),
    # EBNF through the lowering.
    (EBNF, "root ::= x", "unknown rule referenced from nonterminal context: x"),
    (EBNF, r"root ::= [\p{L}]", r"unsupported EBNF character class [\p{L}]: escape \p is not supported"),
    (EBNF, 'root ::= A\nA ::= "a" A | "a"', "cycle detected in terminal rule references: A"),
    (EBNF, "root ::= " + "(" * 513 + '"a"' + ")" * 513, "grammar text nests deeper than 512 levels (raise QUENLOR_GRAMMAR_TEXT_MAX_NESTING to allow more)"),
    # Lark lexer.
    (LARK, "s: a {b}", "unexpected character '{' at position 5"),
    (LARK, "s: a - b", "unexpected '-'"),
    (LARK, 's: "abc', "unterminated string"),
    (LARK, 's: "abc\\', "unterminated escape"),
    (LARK, 's: "\\x4', "unterminated \\x escape"),
    (LARK, 's: "\\xg1"', "invalid \\x escape: \\xg1"),
    (LARK, "s: /abc", "unterminated regex"),
    (LARK, "s: @token(x)", "expected @token(<token-id>)"),
    (LARK, "s: @token(4294967296)", "special LLM token id does not fit in u32"),
    # Lark parser.
    (LARK, "", "empty grammar"),
    (LARK, "# c\n\n", "empty grammar"),
    (LARK, "// c\n%import common.WS\n%declare X\n", "empty grammar"),
    (LARK, '%ignore " "\n%ignore "\\t"\n', "empty grammar"),
    (LARK, 's: "a"\n%ignore', "expected atom, got None"),
    (LARK, 's: "a"\n%ignore " " | "\\t"', "expected rule name, got Pipe"),
    (LARK, "?!?", "expected rule name, got end of input"),
    (LARK, "s: a, b\na: \"a\"\nb: \"b\"", "expected rule name, got Comma"),
    (LARK, "s.x: a", "expected Colon, got Dot"),
    (LARK, "s: (a", "expected RParen, got end of input"),
    (LARK, "s: [a)", "expected RBracket, got RParen"),
    (LARK, "s: a -> \"x\"", 'expected alias name after ->, got Literal("x")'),
    (LARK, "s: a~", "expected number after ~"),
    (LARK, "s: a~2..", "expected number after .."),
    (LARK, "s: a~3..2", "tilde max must be >= min"),
    (LARK, 's: "a"..b', 'expected literal after .. in Lark literal range, got Ident("b")'),
    (LARK, 's: "ab".."z"', "Lark literal ranges currently require single-byte endpoints"),
    (LARK, 's: "z".."a"', 'invalid Lark literal range "z".."a"'),
    # Lark normalization: %import brings nothing in, flags are names.
    (LARK, "start: foo", "unknown Lark rule reference foo"),
    (LARK, '%import common.WS\n%ignore WS\nstart: "a"', "terminal rule __IGNORE references undefined rule WS"),
    (LARK, "%import common.NUMBER\nstart: NUMBER", "unknown Lark rule reference NUMBER"),
    (LARK, "s: /a/i", "unknown Lark rule reference i"),
    (LARK, "s: A\nA: B", "terminal rule A references undefined rule B"),
    (LARK, 's: A\nA: b\nb: "b"', "terminal rule A references nonterminal b"),
    (LARK, "s: A\nA: B\nB: A", "cyclic Lark terminal definition involving A"),
    (LARK, "s: foo{x}", "unexpected character '{' at position 6"),
    (LARK, 's: "a"i', "unknown Lark rule reference i"),
    (LARK, "s: /^a/",
     "unsupported Lark regex /^a/: anchors ^ and $ are not supported; patterns always match a whole terminal"),
    (LARK, 's: A\nA: "a" A?', "cyclic Lark terminal definition involving A"),
    (LARK, "s: " + "[" * 513 + '"a"' + "]" * 513, "grammar text nests deeper than 512 levels (raise QUENLOR_GRAMMAR_TEXT_MAX_NESTING to allow more)"),
    # QLOR lexer.
    (QLOR, 'start s; nt s ::= "a;', "unterminated string literal"),
    (QLOR, "start s; nt s ::= '\\", "unexpected EOF in string escape"),
    (QLOR, "start s; nt s ::= '\\x4", "incomplete hex escape in string"),
    (QLOR, "start s; nt s ::= '\\xg1';", "invalid hex digit 'g'"),
    (QLOR, "start s; t s ::= /abc", "unterminated regex literal"),
    (QLOR, "start s; nt s ::= [abc", "unterminated char class"),
    (QLOR, "start s;\x0c", "unexpected character '\x0c' (0x0C)"),
    (QLOR, "start \xe9;", "unexpected character '\xc3' (0xC3)"),
    # QLOR declarations and scopes.
    (QLOR, "qlor 1;", "grammar has no 'start' declaration"),
    (QLOR, "qlor 2; start s;", "unsupported or malformed QLOR version header: qlor 2; only qlor 1; is supported"),
    (QLOR, "qlor 1 start s;", "unsupported or malformed QLOR version header: qlor 1; only qlor 1; is supported"),
    (QLOR, 'qlor 1; start s; nt s ::= "a";', "QLOR v1 declarations require '='; '::=' is legacy syntax"),
    (QLOR, 'start s; nt s = "a";', "legacy unversioned QLOR declarations require '::='"),
    (QLOR, "qlor 1; start s; nt s = ;", "QLOR v1 declaration bodies cannot be empty; use 'eps' explicitly"),
    (QLOR, "Start s;", "unexpected keyword 'Start' in grammar"),
    (QLOR, 'root ::= "yes" | "no";', "unexpected keyword 'root' in grammar"),
    (QLOR, "start s; start s;", "grammar has more than one 'start' declaration"),
    (QLOR, "start s; }", "unexpected '}' at top level"),
    (QLOR, "start s; ;", "unexpected token Semi in grammar"),
    (QLOR, 'start s; nt s ::= "a"; subgrammar x ::= { t a ::= "a"; };', "subgrammar 'x' has no 'start' declaration"),
    (QLOR, 'start s; nt s ::= "a"; subgrammar x ::= { start a; t a ::= "a";', "unterminated subgrammar 'x'"),
    (QLOR, 'start s; nt s ::= "a"; subgrammar x ::= { start a; t a ::= "a"; }', "expected Semi, got Eof"),
    (QLOR, "start s; extern token k;", "extern token declarations require a leading 'qlor 1;' header"),
    (QLOR, "qlor 1; start s; pragma other { }", 'unsupported QLOR v1 pragma namespace "other"'),
    (QLOR, "qlor 1; start s; lexer group g = *;", "QLOR v1 lexer groups must be inside 'pragma quenlor { ... }'"),
    (QLOR, 'start s; nt s ::= a; t a ::= "a"; lexer group g1 ::= a; lexer group g2 ::= a;',
     "terminal 'a' is assigned to more than one lexer group"),
    # QLOR expressions and automata.
    (QLOR, "start s; nt s ::= x+*; t x ::= \"x\";", "expected Semi, got Star"),
    (QLOR, "start s; nt s ::= x{3,1};", "repetition upper bound 1 is smaller than lower bound 3"),
    (QLOR, "start s; nt s ::= a - b c;", "invalid syntax: RHS sequence subtraction must be parenthesized"),
    (QLOR, "start s; nt s ::= a & ;", "expected at least one expression item"),
    (QLOR, "start s; nt s ::= /a+/;", "raw regex literals are only allowed in terminal (`t`) rules"),
    (QLOR, "qlor 1; start s; t s = /^a/;",
     "invalid QLOR v1 regex: regex anchors are not supported; QLOR regexes already use full-match semantics"),
    (QLOR, "start s; nt s ::= " + "(" * 513 + '"a"' + ")" * 513 + ";",
     "grammar text nests deeper than 512 levels (raise QUENLOR_GRAMMAR_TEXT_MAX_NESTING to allow more)"),
    (QLOR, 'qlor 1; start s; nt s = "a" | ;',
     "QLOR v1 expressions cannot contain empty alternatives; use 'eps' explicitly"),
    (QLOR, "qlor 1; start s; nt s = ( );",
     "QLOR v1 expressions cannot contain empty alternatives or groups; use 'eps' explicitly"),
    (QLOR, "qlor 1; start s; nt s = @token(3);",
     "QLOR v1 does not expose numeric @token(id) syntax; declare 'extern token NAME;' and bind it by name"),
    (QLOR, "start s; nt s ::= @tok(3);", 'expected \'token\' after \'@\' in expression, got Ident("tok")'),
    (QLOR, "start s; nt s ::= @token(4294967296);", "special LLM token id does not fit in u32"),
    (QLOR, 'start s; nt s ::= "," ~ ( a )*;',
     "quantifiers cannot be applied directly to SeparatedSequence; wrap it in a named rule instead"),
    (QLOR, 'start s; nt s ::= "," ~ ( a+? );',
     "only one postfix quantifier may bind to a separated-sequence item; use extra parentheses, e.g. "
     "`sep ~ ( (expr+)? )`, when the outer quantifier should bind to the separator"),
    (QLOR, 'start s; nt s ::= "," ~ ( );', "unexpected token RParen in NT expression"),
    (QLOR, 'qlor 1; start s; nt s = fa { start a; a -> a : "x"; };', "FA definition has no accept state"),
    (QLOR, 'qlor 1; start s; nt s = fa { accept a; a -> a : "x"; };', "FA definition has no start state"),
    (QLOR, "qlor 1; start s; nt s = fa { start a; accept ; };", "QLOR v1 FA must declare at least one accept state"),
    (QLOR, "qlor 1; start s; nt s = fa { start a; accept b; a -> b : ; };",
     "QLOR v1 FA edge expression cannot be empty; use 'eps'"),
    (QLOR, 'qlor 1; start s; nt s = fa { start a; accept b; a -> b : "x";', "unterminated QLOR v1 FA body"),
    (QLOR, "qlor 1; start s; nt s = fa b;", 'expected LBrace, got Ident("b")'),
    (QLOR, 'qlor 1; start s; fa s = { start 0; };',
     "QLOR v1 FA syntax is a declaration body, for example 'nt name = fa { ... };'"),
    (QLOR, "start s; nt s ::= fa { start 0; 0 -- eps --> 1; accept 1; };",
     "an epsilon FA transition is written `source --> target`, not `source -- eps --> target`"),
    (QLOR, "start s; nt s ::= fa { start 0; 0 -- --> 1; };",
     "FA transition expression cannot be empty; use epsilon transition syntax"),
    (QLOR, 'start s; nt s ::= fa { start 0; 0 "x" };',
     "expected '--' or '-->' after FA transition source, got StringLit([120])"),
    # QLOR entry points and scope checks.
    (QLOR, "qlor 1; start s; extern token k; nt s = k;",
     'QLOR declares external terminal "k", but no exact-token binding was supplied'),
    (QLOR, 'start s; nt s ::= "a"; subgrammar b ::= { start x; extern grammar g; nt x ::= g; };',
     'external subgrammar "b::g" has no inline binding'),
    (QLOR, "start s;", "start 's' is not defined in grammar; definitions are scope-local"),
    (QLOR, 'start s; nt s ::= "a"; t s ::= "b";', "definition 's' has conflicting kinds in grammar"),
    (QLOR, 'start s; nt s ::= "a"; internal t s ::= "b";', "definition 's' has conflicting kinds in grammar"),
    (QLOR, 'start s; internal t s ::= "b";', "start 's' in grammar is an internal terminal"),
    (QLOR, 'start s; ignore X; nt s ::= "a"; nt X ::= " ";',
     "ignore 'X' in grammar must name a local emitting terminal"),
    (QLOR, 'start s; ignore X; nt s ::= "a"; t X ::= /a*/;',
     "ignore terminal 'X' in grammar must consume at least one byte"),
    (QLOR, 'start s; ignore X; nt s ::= "a" X; t X ::= " ";',
     "ignore terminal 'X' is referenced explicitly by parser rule 's' in grammar; "
     "ignored terminals are implicit at grammar boundaries and between lexical atoms"),
    (QLOR, 'start s; nt s ::= b; subgrammar b ::= { start x; nt x ::= y; }; t y ::= "y";',
     "definition 'y' is not visible in grammar::b; definitions are scope-local"),
    (QLOR, 'start s; nt s ::= b; ' + "subgrammar b ::= { start b; nt b ::= c; " * 70 + 'nt c ::= "a";' + " };" * 70,
     "inline subgrammar nesting exceeded the maximum supported depth"),
]


@pytest.mark.parametrize("make, source, message", PARSE_ERRORS, ids=lambda v: v[:40] if isinstance(v, str) else None)
def test_parse_error(make, source, message):
    with pytest.raises(ValueError) as info:
        build(make, source)
    assert str(info.value) == "Grammar parse error: " + message


NESTED = {EBNF: lambda n: "root ::= " + "(" * n + '"a"' + ")" * n,
          LARK: lambda n: "start: " + "(" * n + '"a"' + ")" * n,
          QLOR: lambda n: "start s; nt s ::= " + "(" * n + '"a"' + ")" * n + ";"}


@pytest.mark.parametrize("make", list(NESTED), ids=["ebnf", "lark", "qlor"])
@pytest.mark.parametrize("setting, bound", [("300", 300), ("1000000", 4096)])
def test_text_nesting_bound_follows_its_variable_up_to_a_ceiling(make, setting, bound, monkeypatch):
    # The bound is read when a compile parses the text; past the ceiling the value
    # would let the front ends' recursion exhaust a thread's stack.
    monkeypatch.setenv("QUENLOR_GRAMMAR_TEXT_MAX_NESTING", setting)
    assert outcome(build(make, NESTED[make](bound)), b"a") == "accept"
    # At the ceiling no setting lifts the bound, so the refusal asks for none.
    tail = (", the most QUENLOR_GRAMMAR_TEXT_MAX_NESTING allows" if bound == 4096
            else r" \(raise QUENLOR_GRAMMAR_TEXT_MAX_NESTING to allow more\)")
    with pytest.raises(ValueError, match=f"nests deeper than {bound} levels" + tail + "$"):
        build(make, NESTED[make](bound + 1))


def nested_regex(make, text_levels, groups):
    pattern = "/" + "(" * groups + "a" + ")" * groups + "/"
    inside = "(" * text_levels + pattern + ")" * text_levels
    return "start: " + inside if make is LARK else "start s; nt s ::= X; t X ::= " + inside + ";"


# (setting, text levels, regex groups, refused): regex groups count as text
# nesting inside whatever parentheses hold the pattern.
REGEX_NESTING = [(None, 0, 512, None), (None, 0, 513, 512), (None, 1, 512, 512), ("40", 10, 30, None),
                 ("40", 10, 31, 40), ("1024", 0, 1024, None), ("1024", 1, 1024, 1024)]


@pytest.mark.parametrize("make", [LARK, QLOR], ids=["lark", "qlor"])
@pytest.mark.parametrize("setting, text_levels, groups, refused", REGEX_NESTING)
def test_regex_groups_count_as_text_nesting(make, setting, text_levels, groups, refused, monkeypatch):
    if setting is not None:
        monkeypatch.setenv("QUENLOR_GRAMMAR_TEXT_MAX_NESTING", setting)
    source = nested_regex(make, text_levels, groups)
    if refused is None:
        assert outcome(build(make, source), b"a") == "accept"
        return
    with pytest.raises(ValueError) as info:
        build(make, source)
    assert str(info.value) == (f"Grammar parse error: grammar text nests deeper than {refused} levels "
                               "(raise QUENLOR_GRAMMAR_TEXT_MAX_NESTING to allow more)")


# Past the lexer's stack guard no setting helps, whatever the bound: the
# refusal says so at once instead of asking for a raise.
@pytest.mark.parametrize("make", [LARK, QLOR], ids=["lark", "qlor"])
@pytest.mark.parametrize("setting", [None, "1024", "4096"])
def test_regex_groups_past_the_stack_guard_name_the_variable_that_cannot_lift_it(make, setting, monkeypatch):
    if setting is not None:
        monkeypatch.setenv("QUENLOR_GRAMMAR_TEXT_MAX_NESTING", setting)
    with pytest.raises(ValueError) as info:
        build(make, nested_regex(make, 0, 1025))
    assert str(info.value).endswith("resource limit exceeded: regex groups nest deeper than 1024 levels, the most "
                                    "QUENLOR_GRAMMAR_TEXT_MAX_NESTING allows in one pattern"), str(info.value)


@pytest.mark.parametrize("optimization", [Optimization.AUTO, Optimization.FAST_RUNTIME, Optimization.BALANCED])
def test_regex_at_the_stack_guard_compiles_on_pool_threads(optimization, monkeypatch):
    # Optional groups that each hold a literal give the deepest trees the lexer
    # builds; the compile's pool threads walk them on their own stacks.
    monkeypatch.setenv("QUENLOR_GRAMMAR_TEXT_MAX_NESTING", "4096")
    source = "start: /" + "(a" * 1024 + "b" + ")?" * 1024 + "/"
    constraint = LARK(source).compile(VOCAB, end_tokens=[END], optimization=optimization)
    assert [outcome(constraint, text) for text in (b"aaa", b"a" * 1024 + b"b", b"ab")] == ["accept", "accept", "reject"]


@pytest.mark.parametrize("make, source, token", [
    (EBNF, 'root ::= "a" @token(300) "b"', 300),
    (EBNF, 'root ::= "a" @token(007) "b"', 7),
    (LARK, 'start: "a" @token(300) "b"', 300),
    (QLOR, 'start s; nt s ::= "a" @token(300) "b";', 300),
])
def test_special_token(make, source, token):
    c = build(make, source)
    state = c.start()
    state.commit_bytes(b"a")
    assert np.flatnonzero(state.mask(END + 1)).tolist() == [token]
    state.commit_token(token)
    assert np.flatnonzero(state.mask(END + 1)).tolist() == [ord("b")]
    state.commit_bytes(b"b")
    assert state.is_accepting()
    assert outcome(c, b"ab") == "reject"


@pytest.mark.parametrize("make, source", [(EBNF, "# c\n"), (LARK, "# c\n"), (LARK, '%ignore " "')])
def test_empty_grammar_refused_at_compile(make, source):
    grammar = make(source)  # the text is read when compiling
    with pytest.raises(ValueError, match="^Grammar parse error: empty grammar$"):
        grammar.compile(Vocab.from_id_to_bytes({}), optimization=FAST)


def test_constraint_without_token_ids():
    c = Grammar.from_ebnf('root ::= "a"').compile(Vocab.from_id_to_bytes({}), optimization=FAST)
    assert c.mask_len() == 0
    state = c.start()
    mask = state.mask()
    assert mask.dtype == np.bool_ and mask.tolist() == [False]
    state.fill_mask(np.zeros(0, np.int32))
    words = np.full(2, -1, np.int32)
    state.fill_mask(words)
    assert words.tolist() == [0, 0]
    state.commit_bytes(b"a")
    assert state.is_accepting() and state.mask().tolist() == [False]
