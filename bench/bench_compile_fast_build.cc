// FAST_BUILD compile time of the dynamic import road: a JSON grammar and a
// C-like grammar against 32k- and 128k-token vocabularies. The vocabularies
// are synthetic (runtime/tests/synthetic_vocab.h: byte-level-BPE-shaped,
// deterministic). Each line reports the first compile (cold: the
// vocabulary's ordered trie artifacts are built) and the median of the next
// runs (warm: those artifacts come from the vocabulary's cache).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "compiler/import/source_import.h"
#include "runtime/tests/synthetic_vocab.h"

namespace {

using namespace quenlor;

const char* kJson = R"G(start: value
value: object | array | STRING | NUMBER | "true" | "false" | "null"
object: "{" [pair ("," pair)*] "}"
pair: STRING ":" value
array: "[" [value ("," value)*] "]"
STRING: /"([^"\\\x00-\x1f]|\\["\\\/bfnrt]|\\u[0-9a-fA-F]{4})*"/
NUMBER: /-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?/
%ignore /[ \t\n\r]+/
)G";

const char* kCLike = R"G(start: item*
item: func | decl
func: type NAME "(" [params] ")" block
params: param ("," param)*
param: type NAME
decl: type NAME ["=" expr] ";"
type: "int" | "char" | "void" | "long" | "double" | type "*"
block: "{" stmt* "}"
stmt: decl | expr ";" | "return" [expr] ";" | "if" "(" expr ")" stmt ["else" stmt]
    | "while" "(" expr ")" stmt | "for" "(" [expr] ";" [expr] ";" [expr] ")" stmt | block
expr: assign
assign: cond ("=" assign)?
cond: or ("?" expr ":" cond)?
or: and ("||" and)*
and: eq ("&&" eq)*
eq: rel (("==" | "!=") rel)*
rel: add (("<" | ">" | "<=" | ">=") add)*
add: mul (("+" | "-") mul)*
mul: unary (("*" | "/" | "%") unary)*
unary: ("-" | "!" | "*" | "&") unary | postfix
postfix: primary ("(" [expr ("," expr)*] ")" | "[" expr "]" | "++" | "--")*
primary: NAME | NUMBER | STRING | CHAR | "(" expr ")"
NAME: /[A-Za-z_][A-Za-z0-9_]*/
NUMBER: /[0-9]+(\.[0-9]+)?/
STRING: /"([^"\\\n]|\\.)*"/
CHAR: /'([^'\\\n]|\\.)'/
COMMENT: /\/\/[^\n]*/
%ignore /[ \t\n\r]+/
%ignore COMMENT
)G";

double compile_ms(const char* grammar, const vocab::Vocab& vocab) {
  const auto start = std::chrono::steady_clock::now();
  auto compiled = compiler::compile_dynamic_from_source(grammar, vocab, glr::GlrTableConstruction::ExperimentalCoreMerged,
                                                        compiler::parse_lark_to_named, nullptr, {});
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!compiled) {
    std::fprintf(stderr, "compile failed: %s\n", compiled.error().display().c_str());
    std::exit(1);
  }
  return ms;
}

}  // namespace

int main() {
  for (std::size_t size : {std::size_t{32000}, std::size_t{128000}}) {
    for (const auto& [name, grammar] : {std::pair{"json", kJson}, std::pair{"c_like", kCLike}}) {
      // A fresh vocabulary per grammar, so the first compile is cold.
      const vocab::Vocab vocab = vocab::Vocab::create(runtime::testing::synthetic_tokenizer_vocab(size));
      const double cold = compile_ms(grammar, vocab);
      std::vector<double> warm;
      for (int i = 0; i < 7; ++i) warm.push_back(compile_ms(grammar, vocab));
      std::sort(warm.begin(), warm.end());
      std::printf("fast_build grammar=%s vocab=synthetic_%zu cold_ms=%.3f warm_median_ms=%.3f\n", name, size, cold,
                  warm[warm.size() / 2]);
    }
  }
}
