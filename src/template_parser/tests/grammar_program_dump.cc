// Prints a Lark grammar's template-parser commit programs as a parser
// definition, for the benchmarks: {"terminal_names": [...],
// "ignore_terminal": id or null, "definition": {...}}. The grammar is
// compiled BALANCED over the 256 one-byte tokens; its templates do not
// depend on the vocabulary.
#include <cstdio>
#include <string>

#include "quenlor/constraint.h"
#include "quenlor/invariant/testing/run_files.h"
#include "runtime/constraint/constraint.h"
#include "template_parser/tests/grammar_programs.h"

int main(int argc, char** argv) {
  using namespace quenlor;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s GRAMMAR.lark\n", argv[0]);
    return 2;
  }
  const std::string source = test_support::read_file(argv[1]);
  std::vector<std::pair<TokenId, std::string>> bytes;
  for (int b = 0; b < 256; ++b) bytes.push_back({static_cast<TokenId>(b), std::string(1, static_cast<char>(b))});
  BuildOptions options;
  options.optimization = Optimization::Balanced;
  auto compiled = compile_shared(Grammar(GrammarSourceKind::Lark, source), Vocab::create(bytes), options);
  if (!compiled) {
    std::fprintf(stderr, "%s\n", compiled.error().display().c_str());
    return 1;
  }
  const runtime::Constraint& c = **compiled;
  std::string out = "{\"terminal_names\":[";
  for (std::size_t i = 0; i < c.terminal_display_names.size(); ++i) {
    out += i ? "," : "";
    out += "\"";
    for (char ch : c.terminal_display_names[i]) {
      if (ch == '"' || ch == '\\') out += '\\';
      out += ch;
    }
    out += "\"";
  }
  out += "],\"ignore_terminal\":" + (c.ignore_terminal ? std::to_string(*c.ignore_terminal) : std::string("null"));
  out += ",\"definition\":" + template_parser::grammar_programs::definition_json(
                                  template_parser::grammar_programs::definition_of(c));
  out += "}\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
