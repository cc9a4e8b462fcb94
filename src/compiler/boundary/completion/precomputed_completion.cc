// The refinement of a component's source states from its prepared
// completion, and the helpers the span queries share: see
// compiler/boundary/completion/precomputed_completion.h.
#include "compiler/boundary/completion/precomputed_completion.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "runtime/prepared_completion/state_terminals.h"
#include "compiler/switches.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::compiler::boundary_precomputed_completion {
namespace {

// The frontier steps one refinement may spend telling class members apart,
// as many as the computed first completion may.
constexpr std::uint64_t kMaxEndFutureSteps = 16000000;

// A token that ends inside a terminal reads as that terminal still in
// progress, and the completion index records only what completes: two
// states it groups may still read a token differently. `members` (composed
// ids, ascending) split by the terminals still possible where each token
// ends; the groups come ordered by their smallest member. Nothing past the
// step budget.
std::optional<std::vector<std::vector<std::uint32_t>>> split_by_end_futures(
    const lexer::Tokenizer& composed, const std::vector<std::uint32_t>& members,
    std::span<const std::string_view> texts, std::map<std::vector<std::uint32_t>, std::uint32_t>& sets,
    std::uint64_t& steps) {
  std::map<std::vector<std::uint32_t>, std::size_t> group_of;
  std::vector<std::vector<std::uint32_t>> groups;
  for (std::uint32_t member : members) {
    const std::uint32_t origin[1] = {member};
    const lexer::StateList closure = composed.epsilon_closure_states(origin);
    std::vector<std::uint32_t> key;
    key.reserve(texts.size());
    for (std::string_view text : texts) {
      lexer::StateList at = closure;
      for (char ch : text) {
        if (at.empty()) break;
        steps += at.size();
        if (steps > kMaxEndFutureSteps) return std::nullopt;
        at = composed.step_all(at, static_cast<std::uint8_t>(ch));
      }
      std::vector<std::uint32_t> futures = boundary_state_terminals::future_terminals(composed, at);
      key.push_back(sets.try_emplace(std::move(futures), static_cast<std::uint32_t>(sets.size())).first->second);
    }
    const auto [it, fresh] = group_of.try_emplace(std::move(key), groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(member);
  }
  return groups;
}

}  // namespace

std::optional<std::vector<std::string_view>> nonempty_token_texts(const vocab::Vocab& vocab) {
  const vocab::VocabEntries& entries = vocab.entries();
  if (entries.size() == 0) return std::nullopt;
  std::vector<std::string_view> out;
  out.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries.bytes_at(i).empty()) return std::nullopt;
    out.push_back(entries.bytes_at(i));
  }
  return out;
}

bool closure_reaches_foreign(const lexer::Tokenizer& tokenizer, std::uint32_t state,
                             const terminal_dwa::scope::BoundaryOwnership& ownership, std::uint32_t component) {
  if (!tokenizer.state_has_epsilon_transitions(state)) {
    const std::uint32_t one[1] = {state};
    return boundary_state_terminals::reaches_foreign(tokenizer, one, ownership, component);
  }
  return boundary_state_terminals::reaches_foreign(tokenizer, tokenizer.singleton_epsilon_closure(state), ownership,
                                                   component);
}

std::optional<PreparedRefinement> PreparedSourceSpan::refine(const lexer::Tokenizer& composed,
                                                             const vocab::Vocab& vocab,
                                                             const RefineSource& source,
                                                             const BoundarySettings& settings) const {
  const bool uniform = settings.uniform_first_proof.on;
  std::optional<PreparedRefinement> out = refine_impl(composed, vocab, source, uniform);
  if (uniform && settings.uniform_first_proof.validate) {
    const std::optional<PreparedRefinement> plain = refine_impl(composed, vocab, source, false);
    QUENLOR_INVARIANT(out.has_value() == plain.has_value() && (!out || *out == *plain),
                      "uniform first proof changed the prepared refinement");
    if (out) {
      std::fprintf(stderr, "[quenlor/validate][uniform_first_proof] exact=true before=%llu after=%llu\n",
                   static_cast<unsigned long long>(out->before), static_cast<unsigned long long>(out->after));
    }
  }
  return out;
}

std::optional<PreparedRefinement> PreparedSourceSpan::refine_impl(const lexer::Tokenizer& composed,
                                                                  const vocab::Vocab& vocab,
                                                                  const RefineSource& source, bool uniform) const {
  if (!source.refinable) return std::nullopt;
  const std::optional<std::vector<std::string_view>> texts = nonempty_token_texts(vocab);
  if (!texts) return std::nullopt;
  const std::uint32_t e = composed.num_states();
  const std::uint32_t g = state_count();
  const std::uint64_t t = terminal_count();
  const std::uint64_t span_end = std::uint64_t{state_offset} + g;
  if (source.mask.size() != e || e < span_end || terminal_offset + t > 0xFFFFFFFFull) return std::nullopt;
  const std::vector<std::uint32_t>& owners = *source.ownership.terminal_owners;
  bool is_uniform = uniform && composed.virtual_residuals().empty() && owners.size() == composed.num_terminals() &&
                    owners.size() >= terminal_offset + t;
  for (std::uint64_t u = terminal_offset; is_uniform && u < terminal_offset + t; ++u) {
    is_uniform = owners[u] == source.component;
  }
  PreparedRefinement out;
  out.kept.assign(e, false);
  out.representative.resize(e);
  for (std::uint32_t s = 0; s < e; ++s) out.representative[s] = s;
  std::vector<bool> refine_mask(g, false);
  for (std::uint32_t i = 0; i < e; ++i) {
    if (!source.mask[i]) continue;
    if (i < state_offset || i >= span_end) return std::nullopt;
    ++out.before;
    if (!is_uniform && closure_reaches_foreign(composed, i, source.ownership, source.component)) {
      out.kept[i] = true;
      ++out.after;
    } else {
      refine_mask[i - state_offset] = true;
    }
  }
  Expected<std::vector<CompletionClass>, CompletionError> classes = prepared->context()->query(refine_mask, *texts);
  if (!classes) return std::nullopt;
  std::map<std::vector<std::uint32_t>, std::uint32_t> future_sets;
  future_sets.emplace(std::vector<std::uint32_t>{}, 0);
  std::uint64_t steps = 0;
  for (const CompletionClass& c : *classes) {
    std::vector<std::uint32_t> members;
    members.reserve(c.members.size());
    for (std::uint32_t m : c.members) {
      if (std::uint64_t{state_offset} + m > 0xFFFFFFFFull) return std::nullopt;
      members.push_back(state_offset + m);
    }
    std::optional<std::vector<std::vector<std::uint32_t>>> groups =
        members.size() == 1 ? std::optional(std::vector<std::vector<std::uint32_t>>{members})
                            : split_by_end_futures(composed, members, *texts, future_sets, steps);
    if (!groups) return std::nullopt;
    for (const std::vector<std::uint32_t>& group : *groups) {
      out.kept[group.front()] = true;
      for (std::uint32_t m : group) out.representative[m] = group.front();
      ++out.after;
    }
  }
  return out;
}

}  // namespace quenlor::compiler::boundary_precomputed_completion
