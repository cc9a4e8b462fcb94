// Vocabulary construction from (id, bytes) pairs and exact-only ids, read
// back against the pairs; then, for vocabularies with small ids, a fixed
// grammar compiled over it with its masks checked against the trial-commit
// reference along a short commit sequence.
#include <fuzzer/FuzzedDataProvider.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "compile_check.h"
#include "quenlor/constraint.h"
#include "quenlor/grammar.h"

namespace {

using namespace quenlor;

// Ids up to here keep masks small enough to check token by token.
constexpr TokenId kMaxCompiledId = 4096;

constexpr const char* kGrammars[] = {
    R"g(start: /[^\n]*/)g",
    R"g(start: "ab" /[0-9]+/ | /a*/ "b")g",
    R"g(start: item+
item: "(" item* ")" | /[a-z]+/ | " ")g",
    R"g(start: /(.|\n)+/)g",
};

void check_contents(const Vocab& vocab, const std::map<TokenId, std::string>& want,
                    const std::set<TokenId>& exact_only) {
  if (vocab.size() != want.size()) fuzz::finding("vocab", "wrong entry count");
  std::size_t max_len = 0;
  for (const auto& [id, bytes] : want) {
    if (vocab.get(id) != std::optional<std::string_view>(bytes)) fuzz::finding("vocab", "wrong bytes for an id");
    if (!vocab.token(id)) fuzz::finding("vocab", "an entry id does not resolve");
    max_len = std::max(max_len, bytes.size());
  }
  if (vocab.max_token_byte_len() != max_len) fuzz::finding("vocab", "wrong longest token");
  TokenId previous = 0;
  bool first = true;
  vocab.for_each([&](TokenId id, std::string_view) {
    if (!first && id <= previous) fuzz::finding("vocab", "ids not ascending");
    previous = id;
    first = false;
  });
  for (TokenId id : exact_only) {
    if (!want.contains(id) && (!vocab.contains_exact_token_id(id) || vocab.get(id).has_value())) {
      fuzz::finding("vocab", "an exact-only id is lost");
    }
  }
  (void)vocab.relevant_bytes();
  (void)vocab.debug_string();
  std::vector<TokenId> all(exact_only.begin(), exact_only.end());
  for (const auto& entry : want) all.push_back(entry.first);
  (void)vocab.tokens(all);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::uint8_t flags = input.ConsumeIntegral<std::uint8_t>();
  const bool wide_ids = flags & 0x80;
  std::vector<std::pair<TokenId, std::string>> pairs;
  std::map<TokenId, std::string> want;
  std::set<TokenId> exact_only;
  const std::size_t count = input.ConsumeIntegralInRange<std::size_t>(0, 64);
  for (std::size_t i = 0; i < count && input.remaining_bytes() > 0; ++i) {
    const TokenId id = wide_ids ? input.ConsumeIntegral<TokenId>() : input.ConsumeIntegralInRange<TokenId>(0, 300);
    std::string bytes = input.ConsumeRandomLengthString(64);
    if (input.ConsumeBool()) {
      exact_only.insert(id);
      continue;
    }
    want[id] = bytes;  // the last pair of a repeated id wins
    pairs.emplace_back(id, std::move(bytes));
  }
  std::vector<fuzz::Step> steps;
  while (input.remaining_bytes() > 0 && steps.size() < 6) {
    const std::uint8_t choice = input.ConsumeIntegral<std::uint8_t>();
    steps.push_back({choice, (choice & 0x60) == 0x60, input.ConsumeRandomLengthString(4)});
  }

  fuzz::run_guarded([&] {
    const std::vector<TokenId> exact(exact_only.begin(), exact_only.end());
    const Vocab vocab = Vocab::create_with_exact_token_ids(pairs, exact);
    check_contents(vocab, want, exact_only);
    if (!Vocab::create_with_exact_token_ids(pairs, exact).same_vocabulary(vocab)) {
      fuzz::finding("vocab", "the same pairs give a different vocabulary");
    }
    if (vocab.size() == 0 || vocab.max_token_id() > kMaxCompiledId) return;
    fuzz::at_api_entry([&] {
      const Grammar grammar(GrammarSourceKind::Lark, kGrammars[flags % std::size(kGrammars)]);
      auto compiled = compile_dynamic_constraint(grammar, vocab);
      if (!compiled) return fuzz::check_error(compiled.error());
      fuzz::walk_dynamic(vocab, *compiled, steps);
    });
  });
  return 0;
}
