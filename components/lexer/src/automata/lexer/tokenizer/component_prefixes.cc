// Verified component prefixes.
//
// The prefix correspondence pairs the k-th smallest state of each S
// component with the k-th smallest of the matching P component (and state 0
// with state 0); the verification then demands that paired states agree
// exactly, with every transition and epsilon target of a paired S state
// landing on a paired state. States outside the prefix are copied into T
// verbatim, so the final certificate only has to look at the prefix, whose
// images T already held before the call.
#include "quenlor/lexer/tokenizer/component_prefixes.h"

#include <algorithm>

namespace quenlor::lexer {
namespace {

constexpr std::uint32_t kNoCounterpart = 0xFFFFFFFFu;

// Physical states only, with no virtual runtime to answer for any of them.
bool is_plain_source(const Tokenizer& tokenizer) { return !tokenizer.has_virtual_runtime(); }

std::vector<CharTransition> prefix_row_of(const Tokenizer& tokenizer, std::uint32_t state) {
  std::vector<CharTransition> out;
  TokenizerTransitionsIter it = tokenizer.transitions_from(state);
  while (std::optional<CharTransition> t = it.next()) out.push_back(*t);
  return out;
}

// Every target mapped, kNoCounterpart where the map has no entry.
std::uint32_t through_map(std::span<const std::uint32_t> map, std::uint32_t state) {
  return state < map.size() ? map[state] : kNoCounterpart;
}

std::vector<std::uint32_t> sorted_unique_ids(std::vector<std::uint32_t> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// The paired S and P states agree exactly, targets read through the pairing.
bool prefix_state_matches(const Tokenizer& source, std::uint32_t s, const Tokenizer& prefix, std::uint32_t p,
                          std::span<const std::uint32_t> source_to_prefix) {
  if (source.state_finalizers(s) != prefix.state_finalizers(p) ||
      source.state_futures(s) != prefix.state_futures(p) ||
      source.state_has_epsilon_transitions(s) != prefix.state_has_epsilon_transitions(p)) {
    return false;
  }
  const std::span<const std::uint32_t> source_eps = source.physical_epsilon_targets(s);
  const std::span<const std::uint32_t> prefix_eps = prefix.physical_epsilon_targets(p);
  if (source_eps.size() != prefix_eps.size()) return false;
  for (std::size_t k = 0; k < source_eps.size(); ++k) {
    if (through_map(source_to_prefix, source_eps[k]) != prefix_eps[k]) return false;
  }
  const std::vector<CharTransition> from_source = prefix_row_of(source, s);
  const std::vector<CharTransition> from_prefix = prefix_row_of(prefix, p);
  if (from_source.size() != from_prefix.size()) return false;
  for (std::size_t k = 0; k < from_source.size(); ++k) {
    const std::uint32_t target = through_map(source_to_prefix, from_source[k].target);
    if (target == kNoCounterpart || from_source[k].byte != from_prefix[k].byte || target != from_prefix[k].target) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::vector<std::uint32_t>> augment_from_verified_component_prefixes(
    Tokenizer& self, const Tokenizer& source, const Tokenizer& prefix, std::span<const std::uint32_t> prefix_to_self) {
  if (!is_plain_source(source) || !is_plain_source(prefix)) return std::nullopt;
  if (self.has_virtual_runtime() || self.num_states() != self.dfa().num_states()) return std::nullopt;
  if (source.num_terminals() != prefix.num_terminals() || source.num_terminals() != self.num_terminals() ||
      prefix_to_self.size() != prefix.num_states()) {
    return std::nullopt;
  }
  const auto source_shared = source.shared_disjoint_dispatch_components();
  const auto prefix_shared = prefix.shared_disjoint_dispatch_components();
  const std::optional<std::vector<std::vector<std::uint32_t>>>& source_components = *source_shared;
  const std::optional<std::vector<std::vector<std::uint32_t>>>& prefix_components = *prefix_shared;
  if (!source_components || !prefix_components || source_components->size() != prefix_components->size()) {
    return std::nullopt;
  }

  const std::uint32_t n = source.num_states();
  std::vector<std::uint32_t> source_to_prefix(n, kNoCounterpart);
  source_to_prefix[0] = 0;
  for (std::size_t i = 0; i < source_components->size(); ++i) {
    const std::vector<std::uint32_t>& ours = (*source_components)[i];
    const std::vector<std::uint32_t>& theirs = (*prefix_components)[i];
    if (theirs.size() > ours.size()) return std::nullopt;
    for (std::size_t k = 0; k < theirs.size(); ++k) source_to_prefix[ours[k]] = theirs[k];
  }
  for (std::uint32_t s = 0; s < n; ++s) {
    const std::uint32_t p = source_to_prefix[s];
    if (p == kNoCounterpart) {
      if (source.state_has_epsilon_transitions(s)) return std::nullopt;
    } else if (!prefix_state_matches(source, s, prefix, p, source_to_prefix)) {
      return std::nullopt;
    }
  }

  self.invalidate_derived_caches();
  std::vector<std::uint32_t> source_to_self(n, kNoCounterpart);
  for (std::uint32_t s = 0; s < n; ++s) {
    const std::uint32_t p = source_to_prefix[s];
    if (p == kNoCounterpart) continue;
    if (p >= prefix_to_self.size()) return std::nullopt;
    source_to_self[s] = prefix_to_self[p];
  }
  DFA& dfa = self.dfa_mut();
  for (std::uint32_t s = 0; s < n; ++s) {
    if (source_to_self[s] == kNoCounterpart) source_to_self[s] = dfa.add_state();
  }
  for (std::uint32_t s = 0; s < n; ++s) {
    if (source_to_prefix[s] != kNoCounterpart) continue;
    std::vector<CharTransition> row = prefix_row_of(source, s);
    for (CharTransition& t : row) {
      if (t.target >= n) return std::nullopt;
      t.target = source_to_self[t.target];
    }
    dfa.set_transitions_from_sorted_entries(source_to_self[s], std::move(row));
    dfa.overwrite_state_metadata(source_to_self[s], source.state_finalizers(s), source.state_futures(s));
  }
  if (!certifies_mapped_prefix_homomorphism_from(self, source, source_to_self, source_to_prefix)) return std::nullopt;
  return source_to_self;
}

bool certifies_mapped_prefix_homomorphism_from(const Tokenizer& self, const Tokenizer& source,
                                               std::span<const std::uint32_t> source_to_self,
                                               std::span<const std::uint32_t> prefix_mask) {
  if (!is_plain_source(source) || source.num_terminals() != self.num_terminals()) return false;
  const std::uint32_t n = source.num_states();
  if (source_to_self.size() != n || prefix_mask.size() != n || source_to_self.empty() || source_to_self[0] != 0) {
    return false;
  }
  for (const std::uint32_t t : source_to_self) {
    if (t >= self.num_states()) return false;
  }
  for (std::uint32_t s = 0; s < n; ++s) {
    if (prefix_mask[s] == kNoCounterpart) continue;
    const std::uint32_t t = source_to_self[s];
    if (source.state_finalizers(s) != self.state_finalizers(t) || source.state_futures(s) != self.state_futures(t)) {
      return false;
    }
    std::vector<std::uint32_t> eps;
    for (const std::uint32_t e : source.physical_epsilon_targets(s)) {
      if (e >= n) return false;
      eps.push_back(source_to_self[e]);
    }
    const std::span<const std::uint32_t> image_eps = self.physical_epsilon_targets(t);
    if (sorted_unique_ids(std::move(eps)) != sorted_unique_ids({image_eps.begin(), image_eps.end()})) return false;
    TokenizerTransitionsIter ours = source.transitions_from(s);
    TokenizerTransitionsIter theirs = self.transitions_from(t);
    for (;;) {
      const std::optional<CharTransition> a = ours.next();
      const std::optional<CharTransition> b = theirs.next();
      if (!a || !b) {
        if (a || b) return false;
        break;
      }
      if (a->target >= n || a->byte != b->byte || source_to_self[a->target] != b->target) return false;
    }
  }
  return true;
}

}  // namespace quenlor::lexer
