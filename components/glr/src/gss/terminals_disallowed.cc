// Set operations of the parser's path accumulator. Every result is built
// from a sorted, repeat-free pair list, so its form depends on its size only.
#include "quenlor/glr/gss/terminals_disallowed.h"

#include <algorithm>

#include "gss/hash_mix.h"

namespace quenlor::glr {
namespace {

bool pair_less(const StateTerminal& a, const StateTerminal& b) { return a < b; }

}  // namespace

bool TerminalSetRef::contains(std::uint32_t terminal) const {
  auto it = std::lower_bound(run_.begin(), run_.end(), terminal,
                             [](const StateTerminal& p, std::uint32_t t) { return p.second < t; });
  return it != run_.end() && it->second == terminal;
}

TerminalsDisallowed TerminalsDisallowed::from_sorted_unique(std::span<const StateTerminal> pairs) {
  TerminalsDisallowed out;
  if (pairs.empty()) return out;
  if (pairs.size() == 1) {
    out.repr_ = pairs[0];
  } else if (pairs.size() <= 4) {
    out.repr_ = Few(pairs.begin(), pairs.end());
  } else {
    auto many = Rc<ManyPairs>::make();
    many->pairs.assign(pairs.begin(), pairs.end());
    out.repr_ = std::move(many);
  }
  return out;
}

TerminalsDisallowed TerminalsDisallowed::from_pairs(std::vector<StateTerminal> pairs) {
  std::sort(pairs.begin(), pairs.end(), pair_less);
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  return from_sorted_unique(pairs);
}

TerminalsDisallowed TerminalsDisallowed::from_inline_pairs(std::vector<StateTerminal> pairs) {
  return from_pairs(std::move(pairs));
}

TerminalsDisallowed TerminalsDisallowed::from_map(TerminalMap map) {
  std::vector<StateTerminal> pairs;
  for (const auto& [state, terminals] : map) {
    for (std::uint32_t t : terminals) pairs.emplace_back(state, t);
  }
  return from_sorted_unique(pairs);
}

std::span<const StateTerminal> TerminalsDisallowed::pairs() const {
  switch (repr_.index()) {
    case 1:
      return std::span<const StateTerminal>(&std::get<1>(repr_), 1);
    case 2: {
      const Few& few = std::get<2>(repr_);
      return std::span<const StateTerminal>(few.data(), few.size());
    }
    case 3: {
      const auto& many = std::get<3>(repr_)->pairs;
      return std::span<const StateTerminal>(many.data(), many.size());
    }
    default:
      return {};
  }
}

std::size_t TerminalsDisallowed::len() const {
  std::size_t groups = 0;
  for_each_group([&](std::uint32_t, TerminalSetRef) { ++groups; });
  return groups;
}

std::optional<TerminalSetRef> TerminalsDisallowed::get(std::uint32_t state) const {
  auto all = pairs();
  auto first = std::lower_bound(all.begin(), all.end(), StateTerminal(state, 0), pair_less);
  auto last = first;
  while (last != all.end() && last->first == state) ++last;
  if (first == last) return std::nullopt;
  return TerminalSetRef(std::span<const StateTerminal>(&*first, static_cast<std::size_t>(last - first)));
}

TerminalMap TerminalsDisallowed::to_map() const {
  TerminalMap map;
  for (const auto& [s, t] : pairs()) map[s].insert(t);
  return map;
}

std::optional<TerminalsDisallowed> TerminalsDisallowed::try_with_insert_inline(std::uint32_t state,
                                                                              std::uint32_t terminal) const {
  if (kind() == Kind::Many) return std::nullopt;
  auto all = pairs();
  StateTerminal pair(state, terminal);
  auto it = std::lower_bound(all.begin(), all.end(), pair, pair_less);
  if (it != all.end() && *it == pair) return *this;
  if (all.size() >= 4) return std::nullopt;
  std::vector<StateTerminal> copy(all.begin(), it);
  copy.push_back(pair);
  copy.insert(copy.end(), it, all.end());
  return from_sorted_unique(copy);
}

TerminalsDisallowed TerminalsDisallowed::with_insert(std::uint32_t state, std::uint32_t terminal) const {
  if (auto inline_result = try_with_insert_inline(state, terminal)) return *std::move(inline_result);
  auto all = pairs();
  StateTerminal pair(state, terminal);
  auto it = std::lower_bound(all.begin(), all.end(), pair, pair_less);
  if (it != all.end() && *it == pair) return *this;
  std::vector<StateTerminal> copy(all.begin(), it);
  copy.push_back(pair);
  copy.insert(copy.end(), it, all.end());
  return from_sorted_unique(copy);
}

std::optional<TerminalsDisallowed> TerminalsDisallowed::try_merge_inline(const TerminalsDisallowed& other) const {
  if (kind() == Kind::Many || other.kind() == Kind::Many) return std::nullopt;
  std::vector<StateTerminal> out;
  auto a = pairs(), b = other.pairs();
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out), pair_less);
  if (out.size() > 4) return std::nullopt;
  return from_sorted_unique(out);
}

std::optional<TerminalsDisallowed> TerminalsDisallowed::try_remap_single_state_inline(
    std::uint32_t state, std::span<const std::uint32_t> new_states) const {
  if (kind() == Kind::Many) return std::nullopt;
  auto terminals = get(state);
  if (!terminals || new_states.empty()) return TerminalsDisallowed();
  std::vector<StateTerminal> out;
  for (std::uint32_t m : new_states) {
    for (const auto& p : terminals->pairs()) {
      StateTerminal pair(m, p.second);
      auto it = std::lower_bound(out.begin(), out.end(), pair, pair_less);
      if (it != out.end() && *it == pair) continue;
      if (out.size() >= 4) return std::nullopt;
      out.insert(it, pair);
    }
  }
  return from_sorted_unique(out);
}

bool TerminalsDisallowed::is_subset_of(const TerminalsDisallowed& other) const {
  if (repr_.index() == 3 && other.repr_.index() == 3 && std::get<3>(repr_) == std::get<3>(other.repr_)) return true;
  auto a = pairs(), b = other.pairs();
  if (a.size() > b.size()) return false;
  return std::includes(b.begin(), b.end(), a.begin(), a.end(), pair_less);
}

TerminalsDisallowed TerminalsDisallowed::merge(const TerminalsDisallowed& other) const {
  if (is_subset_of(other)) return other;
  if (other.is_subset_of(*this)) return *this;
  std::vector<StateTerminal> out;
  auto a = pairs(), b = other.pairs();
  out.reserve(a.size() + b.size());
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out), pair_less);
  return from_sorted_unique(out);
}

std::size_t TerminalsDisallowed::hash() const {
  std::uint64_t h = 0x51ed2701cafef00dULL;
  std::size_t groups = 0;
  for_each_group([&](std::uint32_t state, TerminalSetRef terminals) {
    h = hash_mix(h, state);
    for (const auto& p : terminals.pairs()) h = hash_mix(h, p.second);
    h = hash_mix(h, terminals.size());
    ++groups;
  });
  return static_cast<std::size_t>(hash_mix(h, groups));
}

bool operator==(const TerminalsDisallowed& a, const TerminalsDisallowed& b) {
  if (a.repr_.index() != b.repr_.index()) return false;
  auto x = a.pairs(), y = b.pairs();
  if (a.repr_.index() == 3 && std::get<3>(a.repr_) == std::get<3>(b.repr_)) return true;
  return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin());
}

}  // namespace quenlor::glr
