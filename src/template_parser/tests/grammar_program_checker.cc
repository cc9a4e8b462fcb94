// Runs the parser-program meaning check on one grammar, for the Python
// tests' language table: reads {"kind": "ebnf"|"lark"|"qlor", "source": ...,
// "tokens": [[id, "hex bytes"], ...], "seed": n} from the file named by its
// argument and prints "checked", "not compiled" (the grammar itself is
// refused on BALANCED or AUTO) or "failure: ..." (exit status 1).
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quenlor/invariant/testing/run_files.h"
#include "template_parser/tests/grammar_program_check.h"

int main(int argc, char** argv) {
  using namespace quenlor;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CASE.json\n", argv[0]);
    return 2;
  }
  const nlohmann::json doc = nlohmann::json::parse(test_support::read_file(argv[1]));
  const std::string kind = doc.at("kind");
  const GrammarSourceKind source_kind = kind == "ebnf"   ? GrammarSourceKind::Ebnf
                                        : kind == "lark" ? GrammarSourceKind::Lark
                                                         : GrammarSourceKind::Qlor;
  std::vector<std::pair<TokenId, std::string>> entries;
  std::size_t tokens = 0;
  for (const auto& item : doc.at("tokens")) {
    const TokenId id = item.at(0);
    const std::string hex = item.at(1);
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    entries.push_back({id, std::move(bytes)});
    tokens = std::max<std::size_t>(tokens, std::size_t{id} + 1);
  }
  std::mt19937 rng(doc.value("seed", 0u));
  const auto outcome = template_parser::grammar_programs::check_grammar_program(
      source_kind, doc.at("source").get<std::string>(), Vocab::create(entries), tokens, rng);
  if (!outcome.failure.empty()) {
    std::printf("failure: %s\n", outcome.failure.c_str());
    return 1;
  }
  std::printf("%s\n", outcome.checked ? "checked" : "not compiled");
  return 0;
}
