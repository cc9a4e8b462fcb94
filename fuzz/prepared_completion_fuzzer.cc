// The prepared completion readers on hostile bytes: the composition
// envelope ("CMS6") and, on its second part or the whole input, the cut wire
// ("GCCX0001") with the completion index ("GCCI0001", its prefix observer
// "GPCI0001") and the reset index ("QNLRFX01"), certified against a small
// fixed tokenizer. Every refusal must be a clean message; whatever loads
// must answer its queries and re-wrap into an envelope that splits back.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "compiler/boundary/completion/precomputed_completion.h"
#include "fuzz_support.h"
#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/compile/expr/single_expr.h"
#include "quenlor/lexer/regex.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace {

namespace pc = quenlor::compiler::boundary_precomputed_completion;
using quenlor::lexer::Tokenizer;

// The tokenizer of the seed corpus: "ab", "a[bc]*" and "c" under a root
// with an epsilon edge to each.
std::shared_ptr<const Tokenizer> fixed_tokenizer() {
  namespace lexer = quenlor::lexer;
  static const std::shared_ptr<const Tokenizer> tokenizer = [] {
    std::vector<lexer::Expr> terminals = {lexer::parse_regex("ab", false), lexer::parse_regex("a[bc]*", false),
                                          lexer::parse_regex("c", false)};
    lexer::DFA dfa(1);
    dfa.ensure_group_capacity(3);
    for (std::uint32_t t = 0; t < 3; ++t) {
      const std::uint64_t table[1] = {t};
      const std::uint32_t root = dfa.append_rebased_component(lexer::compile_single_expr_dfa(terminals[t]), table);
      dfa.add_epsilon_transition(0, root);
    }
    return std::make_shared<const Tokenizer>(
        Tokenizer::from_parts(std::move(dfa), 3, std::make_shared<const std::vector<lexer::Expr>>(terminals)));
  }();
  return tokenizer;
}

void exercise(const pc::PreparedCompletion& prepared) {
  const pc::CompletionContext& context = *prepared.context();
  const std::vector<bool> mask(context.universe(), true);
  std::vector<std::string_view> prefixes;
  for (const std::string& s : context.strings()) {
    if (prefixes.size() < 16) prefixes.push_back(s);
  }
  (void)context.query(mask, prefixes);
  (void)context.prefix_support(mask, prefixes);
  if (prepared.cut()) (void)prepared.cut()->first_unions.query_borrowed(mask, prefixes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quenlor::fuzz::run_guarded([&] {
    const std::span<const std::uint8_t> input(data, size);
    auto envelope = pc::split_envelope(input);
    if (!envelope) return;
    const std::span<const std::uint8_t> wire = envelope->second ? *envelope->second : envelope->first;
    auto loaded =
        pc::PreparedCompletion::load(fixed_tokenizer(), std::make_shared<const std::vector<std::uint8_t>>(wire.begin(), wire.end()));
    if (!loaded) return;
    exercise(**loaded);
    std::vector<std::uint8_t> head(envelope->first.begin(), envelope->first.end());
    if (head.empty()) head.push_back(0);
    auto wrapped = pc::wrap_envelope(std::move(head), *(*loaded)->wire());
    if (!wrapped) return;
    auto again = pc::split_envelope(*wrapped);
    if (!again || !again->second ||
        !std::equal(again->second->begin(), again->second->end(), (*loaded)->wire()->begin(),
                    (*loaded)->wire()->end())) {
      quenlor::fuzz::finding("prepared envelope", "a wrapped wire does not split back");
    }
  });
  return 0;
}
