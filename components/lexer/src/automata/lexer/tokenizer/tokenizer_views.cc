// The three tokenizer views. Each works on dense per-state arrays and
// installs every row in one call from a byte-sorted list.
#include "quenlor/lexer/tokenizer/tokenizer_views.h"

#include <algorithm>

#include "quenlor/lexer/dfa.h"

namespace quenlor::lexer {
namespace {

constexpr std::uint32_t kOutside = 0xFFFFFFFFu;

// A DFA of `states` states whose group capacity is the terminal count, with
// the byte set of every terminal (only active ones when `active` is given)
// copied from the source.
DFA view_dfa(const Tokenizer& tokenizer, std::uint32_t states, const std::vector<bool>* active) {
  DFA dfa(states);
  const std::uint32_t terminals = tokenizer.num_terminals();
  dfa.ensure_group_capacity(terminals);
  const std::span<const base::U8Set> sets = tokenizer.dfa().group_id_to_u8set();
  for (std::uint32_t g = 0; g < terminals && g < sets.size(); ++g) {
    if (active == nullptr || (*active)[g]) dfa.set_group_u8set(g, sets[g]);
  }
  return dfa;
}

base::BitSet restricted(const base::BitSet& set, const std::vector<bool>& active) {
  base::BitSet out(active.size());
  for (std::uint64_t t : set.iter_ones()) {
    if (t < active.size() && active[t]) out.set(t);
  }
  return out;
}

}  // namespace

std::optional<InducedObservationView> induced_observation_view(const Tokenizer& tokenizer,
                                                               const std::vector<bool>& observed) {
  const std::uint32_t n = tokenizer.num_states();
  if (n == 0 || n > kInducedViewMaxStates || observed.size() != n || !tokenizer.virtual_residuals().empty()) {
    return std::nullopt;
  }
  std::vector<bool> marked = observed;
  marked[0] = true;
  const std::shared_ptr<const SingletonEpsilonClosures> closures = tokenizer.all_singleton_epsilon_closures();
  std::uint64_t members = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (!marked[i]) continue;
    const std::optional<std::span<const std::uint32_t>> closure = closures->get(i);
    if (!closure) return std::nullopt;
    members += closure->size();
    if (members > kInducedViewMaxClosureMembers) return std::nullopt;
    for (std::uint32_t m : *closure) {
      if (m >= n) return std::nullopt;
      marked[m] = true;
    }
  }
  InducedObservationView out;
  out.to_view.assign(n, kOutside);
  for (std::uint32_t s = 0; s < n; ++s) {
    if (!marked[s]) continue;
    out.to_view[s] = static_cast<std::uint32_t>(out.from_view.size());
    out.from_view.push_back(s);
  }
  DFA dfa = view_dfa(tokenizer, static_cast<std::uint32_t>(out.from_view.size()), nullptr);
  std::uint64_t edges = 0;
  for (std::uint32_t v = 0; v < out.from_view.size(); ++v) {
    const std::uint32_t s = out.from_view[v];
    if (tokenizer.state_is_virtual_runtime(s)) return std::nullopt;
    std::vector<CharTransition> row;
    TokenizerTransitionsIter it = tokenizer.transitions_from(s);
    while (std::optional<CharTransition> t = it.next()) {
      if (t->target >= n) return std::nullopt;
      if (marked[t->target]) row.push_back({t->byte, out.to_view[t->target]});
    }
    std::sort(row.begin(), row.end(), [](const CharTransition& a, const CharTransition& b) { return a.byte < b.byte; });
    edges += row.size();
    if (edges > kInducedViewMaxEdges) return std::nullopt;
    dfa.set_transitions_from_sorted_entries(v, std::move(row));
    dfa.overwrite_state_metadata(v, tokenizer.state_finalizers(s), tokenizer.state_futures(s));
    for (std::uint32_t target : tokenizer.physical_epsilon_targets(s)) {
      if (target >= n || !marked[target]) return std::nullopt;
      dfa.add_epsilon_transition(v, out.to_view[target]);
      if (++edges > kInducedViewMaxEdges) return std::nullopt;
    }
  }
  out.view = Tokenizer::from_parts(std::move(dfa), tokenizer.num_terminals(), tokenizer.exprs());
  return out;
}

std::optional<Tokenizer> materialize_active_quotient(const Tokenizer& tokenizer,
                                                     const std::vector<std::uint32_t>& class_of,
                                                     const std::vector<std::uint32_t>& representatives,
                                                     const std::vector<bool>& active_terminals,
                                                     const std::array<bool, 256>& active_bytes) {
  const std::uint32_t n = tokenizer.num_states();
  const std::size_t classes = representatives.size();
  if (class_of.size() != n || n == 0 || classes == 0 || active_terminals.size() != tokenizer.num_terminals() ||
      class_of[0] != 0) {
    return std::nullopt;
  }
  if (std::any_of(class_of.begin(), class_of.end(), [&](std::uint32_t c) { return c >= classes; })) {
    return std::nullopt;
  }
  std::vector<std::vector<std::uint32_t>> members(classes);
  for (std::uint32_t s = 0; s < n; ++s) members[class_of[s]].push_back(s);
  // The class of a byte's target, kOutside for none; nothing past class_of.
  auto step_class = [&](std::uint32_t s, std::uint8_t b) -> std::optional<std::uint32_t> {
    const std::optional<std::uint32_t> t = tokenizer.step(s, b);
    if (!t) return kOutside;
    if (*t >= n) return std::nullopt;
    return class_of[*t];
  };
  auto epsilon_classes = [&](std::uint32_t s) -> std::optional<std::vector<std::uint32_t>> {
    std::vector<std::uint32_t> out;
    for (std::uint32_t t : tokenizer.physical_epsilon_targets(s)) {
      if (t >= n) return std::nullopt;
      out.push_back(class_of[t]);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  };
  for (std::uint32_t c = 0; c < classes; ++c) {
    const std::uint32_t r = representatives[c];
    if (r >= n || class_of[r] != c) return std::nullopt;
    const base::BitSet f = restricted(tokenizer.state_finalizers(r), active_terminals);
    const base::BitSet p = restricted(tokenizer.state_futures(r), active_terminals);
    const std::optional<std::vector<std::uint32_t>> eps = epsilon_classes(r);
    if (!eps) return std::nullopt;
    for (std::uint32_t m : members[c]) {
      if (m == r) continue;
      if (restricted(tokenizer.state_finalizers(m), active_terminals) != f) return std::nullopt;
      if (restricted(tokenizer.state_futures(m), active_terminals) != p) return std::nullopt;
      for (int b = 0; b < 256; ++b) {
        if (!active_bytes[b]) continue;
        const std::optional<std::uint32_t> x = step_class(m, static_cast<std::uint8_t>(b));
        const std::optional<std::uint32_t> y = step_class(r, static_cast<std::uint8_t>(b));
        if (!x || !y || *x != *y) return std::nullopt;
      }
      if (epsilon_classes(m) != eps) return std::nullopt;
    }
  }
  DFA dfa = view_dfa(tokenizer, static_cast<std::uint32_t>(classes), &active_terminals);
  for (std::uint32_t c = 0; c < classes; ++c) {
    const std::uint32_t r = representatives[c];
    std::vector<CharTransition> row;
    for (int b = 0; b < 256; ++b) {
      if (!active_bytes[b]) continue;
      const std::optional<std::uint32_t> x = step_class(r, static_cast<std::uint8_t>(b));
      if (!x) return std::nullopt;
      if (*x != kOutside) row.push_back({static_cast<std::uint8_t>(b), *x});
    }
    dfa.set_transitions_from_sorted_entries(c, std::move(row));
    const std::optional<std::vector<std::uint32_t>> eps = epsilon_classes(r);
    for (std::uint32_t e : *eps) dfa.add_epsilon_transition(c, e);
    dfa.overwrite_state_metadata(c, restricted(tokenizer.state_finalizers(r), active_terminals),
                                 restricted(tokenizer.state_futures(r), active_terminals));
  }
  return Tokenizer::from_parts(std::move(dfa), tokenizer.num_terminals(), nullptr);
}

std::optional<std::pair<Tokenizer, std::vector<std::uint32_t>>> materialize_deterministic_view(
    const Tokenizer& tokenizer, std::size_t start, const std::vector<std::vector<std::size_t>>& finalizers,
    const std::vector<std::vector<std::size_t>>& futures, const std::vector<std::uint32_t>& row_offsets,
    const std::vector<CharTransition>& entries, const std::vector<bool>& active_terminals) {
  const std::size_t n = finalizers.size();
  const std::uint32_t terminals = tokenizer.num_terminals();
  if (n == 0 || start >= n || futures.size() != n || row_offsets.size() != n + 1 ||
      active_terminals.size() != terminals || n > kOutside) {
    return std::nullopt;
  }
  std::vector<std::uint32_t> renumber(n);
  renumber[start] = 0;
  std::uint32_t next = 1;
  for (std::size_t d = 0; d < n; ++d) {
    if (d != start) renumber[d] = next++;
  }
  auto terminal_set = [&](const std::vector<std::size_t>& listed) -> std::optional<base::BitSet> {
    base::BitSet out(terminals);
    for (std::size_t t : listed) {
      if (t >= terminals || !active_terminals[t]) return std::nullopt;
      out.set(t);
    }
    return out;
  };
  DFA dfa = view_dfa(tokenizer, static_cast<std::uint32_t>(n), &active_terminals);
  for (std::size_t d = 0; d < n; ++d) {
    const std::uint32_t lo = row_offsets[d];
    const std::uint32_t hi = row_offsets[d + 1];
    if (lo > hi || hi > entries.size()) return std::nullopt;
    std::vector<CharTransition> row;
    for (std::uint32_t i = lo; i < hi; ++i) {
      if (entries[i].target >= n) return std::nullopt;
      if (!row.empty() && row.back().byte >= entries[i].byte) return std::nullopt;
      row.push_back({entries[i].byte, renumber[entries[i].target]});
    }
    std::optional<base::BitSet> f = terminal_set(finalizers[d]);
    std::optional<base::BitSet> p = terminal_set(futures[d]);
    if (!f || !p) return std::nullopt;
    dfa.set_transitions_from_sorted_entries(renumber[d], std::move(row));
    dfa.overwrite_state_metadata(renumber[d], std::move(*f), std::move(*p));
  }
  return std::make_pair(Tokenizer::from_parts(std::move(dfa), terminals, nullptr), std::move(renumber));
}

}  // namespace quenlor::lexer
