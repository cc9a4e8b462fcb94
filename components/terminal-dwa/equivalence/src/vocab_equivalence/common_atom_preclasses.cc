// The common-atom preclass entry: the gates, the family and machine, the
// classification, and the expansion of representatives' exact classes.
//
// Preclasses are worth their cost only on large token lists that they cut
// at least fourfold; everything that fails a gate gives nothing and the
// caller analyses all tokens.
#include <algorithm>
#include <string>

#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/state_equivalence/switches.h"
#include "quenlor/terminal_dwa/vocab_equivalence/common_atom.h"
#include "signature_internal.h"

namespace quenlor::terminal_dwa::vocab_equiv {

using detail::Clock;
using detail::ms_since;

std::vector<std::uint32_t> CommonAtomPreclasses::representatives() const {
  std::vector<std::uint32_t> out;
  out.reserve(classes.size());
  for (const auto& members : classes) {
    if (members.empty()) fail_internal_invariant("common-atom preclass must not be empty");
    out.push_back(members.front());
  }
  return out;
}

std::vector<std::string> CommonAtomPreclasses::representative_tokens(std::span<const std::string> tokens) const {
  std::vector<std::string> out;
  out.reserve(classes.size());
  for (std::uint32_t t : representatives()) {
    if (t >= tokens.size()) {
      fail_internal_invariant("index out of bounds: the len is " + std::to_string(tokens.size()) +
                              " but the index is " + std::to_string(t));
    }
    out.push_back(tokens[t]);
  }
  return out;
}

TokenClasses CommonAtomPreclasses::expand_exact_classes(const TokenClasses& exact) const {
  std::vector<std::vector<std::uint32_t>> expanded;
  expanded.reserve(exact.size());
  for (const std::vector<std::uint32_t>& members : exact) {
    std::vector<std::uint32_t> tokens;
    for (std::uint32_t m : members) {
      if (m >= classes.size()) {
        fail_internal_invariant("index out of bounds: the len is " + std::to_string(classes.size()) +
                                " but the index is " + std::to_string(m));
      }
      tokens.insert(tokens.end(), classes[m].begin(), classes[m].end());
    }
    std::sort(tokens.begin(), tokens.end());
    expanded.push_back(std::move(tokens));
  }
  std::sort(expanded.begin(), expanded.end());
  return TokenClasses(expanded.begin(), expanded.end());
}

std::optional<CommonAtomPreclasses> try_find_common_atom_preclasses_impl(const lexer::Tokenizer& tokenizer,
                                                                         TerminalMask active,
                                                                         std::span<const std::string> tokens,
                                                                         const CommonAtomSuffixSource* source) {
  const VocabEquivalenceSettings settings = VocabEquivalenceSettings::read();
  if (settings.common_atom_preclass_disabled) return std::nullopt;
  // Token positions are u32 everywhere downstream.
  const std::size_t max_tokens = std::min<std::size_t>(settings.common_atom_max_tokens, UINT32_MAX);
  if (tokens.size() < kCommonAtomMinTokens || tokens.size() > max_tokens) return std::nullopt;
  for (const std::string& t : tokens) {
    if (t.size() >= (std::size_t{1} << 32)) return std::nullopt;
  }
  std::size_t active_terminals = 0;
  for (std::uint8_t flag : active) active_terminals += flag != 0 ? 1 : 0;
  if (active_terminals < 2 || active_terminals > 64) return std::nullopt;
  const std::shared_ptr<const std::vector<lexer::Expr>>& exprs = tokenizer.exprs();
  std::vector<std::pair<std::uint32_t, lexer::Expr>> terminals;
  for (std::size_t i = 0; i < active.size(); ++i) {
    if (active[i] == 0) continue;
    if (exprs == nullptr || i >= exprs->size()) return std::nullopt;
    terminals.emplace_back(static_cast<std::uint32_t>(i), (*exprs)[i]);
  }

  const auto build_start = Clock::now();
  std::optional<std::pair<lexer::Expr, std::vector<TerminalShape>>> family = find_common_atom_family(terminals);
  if (!family) return std::nullopt;
  std::optional<TraceMachine> machine = build_trace_machine(std::move(family->first), std::move(family->second));
  if (!machine) return std::nullopt;
  const double build_ms = ms_since(build_start);

  const auto classify_start = Clock::now();
  Preclasses classes = classify_tokens(*machine, tokens, source, settings);
  const double classify_ms = ms_since(classify_start);
  if (tokens.size() <= 4 * classes.size()) return std::nullopt;

  CommonAtomPreclasses out;
  out.classes = std::move(classes);
  out.active_terminals = active_terminals;
  out.atom_states = machine->num_states;
  out.build_ms = build_ms;
  out.classify_ms = classify_ms;
  return out;
}

std::optional<CommonAtomPreclasses> try_find_common_atom_preclasses_with_vocab(
    const lexer::Tokenizer& tokenizer, TerminalMask active, std::span<const std::string> tokens,
    const vocab::Vocab& vocab, std::span<const std::size_t> token_indices) {
  std::vector<std::size_t> mapped;
  CommonAtomSuffixSource source;
  if (auto view = vocab.vocab_derived_cache_get_internal<PreparedCommonAtomSuffixView>()) {
    mapped.reserve(token_indices.size());
    for (std::size_t i : token_indices) {
      if (i >= view->token_map.size()) {
        fail_internal_invariant("index out of bounds: the len is " + std::to_string(view->token_map.size()) +
                                " but the index is " + std::to_string(i));
      }
      mapped.push_back(view->token_map[i]);
    }
    source = CommonAtomSuffixSource{view->index.get(), mapped};
    return try_find_common_atom_preclasses_impl(tokenizer, active, tokens, &source);
  }
  if (auto index = vocab.vocab_derived_cache_get_internal<PreparedCommonAtomSuffixIndex>()) {
    source = CommonAtomSuffixSource{index.get(), token_indices};
    return try_find_common_atom_preclasses_impl(tokenizer, active, tokens, &source);
  }
  return try_find_common_atom_preclasses_impl(tokenizer, active, tokens, nullptr);
}

}  // namespace quenlor::terminal_dwa::vocab_equiv
