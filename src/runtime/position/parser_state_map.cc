// The stack map of a parse position (parser_state_map.h).
#include "runtime/position/parser_state_map.h"

#include <algorithm>
#include <atomic>

#include "quenlor/invariant/invariant.h"

namespace quenlor::runtime {

ParserGss merge_stack_graphs(const ParserGss& a, const ParserGss& b) {
  if (a.is_empty()) return b;
  if (b.is_empty()) return a;
  return a.merge(b);
}

void merge_stack_graphs_into(ParserGss& into, const ParserGss& other,
                             glr::UpperUnionMemo<glr::DisallowAlternatives>* across) {
  into.merge_in(other, across);
}

// ---- ParserStateMap.

namespace {

using Entries = ParserStateMap::Entries;

std::pair<Entries::iterator, Entries::iterator> run_of(Entries& entries, std::uint32_t state) {
  const auto lo = std::lower_bound(entries.begin(), entries.end(), state,
                                   [](const ParserStateMap::Entry& e, std::uint32_t s) { return e.first < s; });
  const auto hi = std::upper_bound(lo, entries.end(), state,
                                   [](std::uint32_t s, const ParserStateMap::Entry& e) { return s < e.first; });
  return {lo, hi};
}

}  // namespace

ParserStateMap::Entries ParserStateMap::take_entries() {
  Entries out = std::move(entries_);
  clear();
  return out;
}

std::uint64_t ParserStateMap::seal() {
  // A sealed run is found by binary search and moved in place: both need
  // the entries ascending, each state once.
  QUENLOR_INVARIANT(!unordered_, "ParserStateMap::seal: the entries are not ascending and unique");
  static std::atomic<std::uint64_t> last{0};
  if (seal_ == 0) seal_ = last.fetch_add(1, std::memory_order_relaxed) + 1;
  return seal_;
}

std::optional<ParserGss> ParserStateMap::insert(std::uint32_t state, ParserGss stacks) {
  seal_ = 0;
  auto [lo, hi] = run_of(entries_, state);
  if (lo == hi) {
    entries_.insert(lo, Entry(state, std::move(stacks)));
    return std::nullopt;
  }
  ParserGss previous = std::move(lo->second);
  for (auto it = lo + 1; it != hi; ++it) previous = merge_stack_graphs(previous, it->second);
  lo->second = std::move(stacks);
  entries_.erase(lo + 1, hi);
  return previous;
}

void ParserStateMap::merge_insert(std::uint32_t state, ParserGss stacks) {
  seal_ = 0;
  auto [lo, hi] = run_of(entries_, state);
  for (auto it = lo; it != hi; ++it) stacks = merge_stack_graphs(stacks, it->second);
  const auto at = entries_.erase(lo, hi);
  entries_.insert(at, Entry(state, std::move(stacks)));
}

void ParserStateMap::normalize_duplicate_keys() {
  // Entries appended in ascending order need no scan: a long run's map
  // holds thousands.
  if (!unordered_) return;
  bool repeated = false;
  bool ascending = true;
  for (std::size_t i = 1; i < entries_.size() && !repeated; ++i) {
    repeated = entries_[i - 1].first == entries_[i].first;
    ascending = ascending && entries_[i - 1].first < entries_[i].first;
  }
  if (!repeated) {
    unordered_ = !ascending;
    return;
  }
  // Merged into an empty map one by one: ascending and unique after.
  for (Entry& entry : take_entries()) merge_insert(entry.first, std::move(entry.second));
}

std::vector<ParserGss> ParserStateMap::values_for_key(std::uint32_t state) const {
  const auto lo = std::lower_bound(entries_.begin(), entries_.end(), state,
                                   [](const Entry& e, std::uint32_t s) { return e.first < s; });
  std::vector<ParserGss> out;
  for (auto it = lo; it != entries_.end() && it->first == state; ++it) out.push_back(it->second);
  return out;
}

std::vector<std::uint32_t> ParserStateMap::keys() const {
  std::vector<std::uint32_t> out;
  for (const Entry& e : entries_) out.push_back(e.first);
  return out;
}

std::vector<ParserGss> ParserStateMap::values() const {
  std::vector<ParserGss> out;
  for (const Entry& e : entries_) out.push_back(e.second);
  return out;
}

bool operator==(const ParserStateMap& a, const ParserStateMap& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a.entries_[i].first != b.entries_[i].first || !(a.entries_[i].second == b.entries_[i].second)) return false;
  }
  return true;
}

std::string ParserStateMap::debug_string() const {
  std::string out = "{";
  for (const Entry& e : entries_) {
    if (out.size() > 1) out += ", ";
    out += std::to_string(e.first) + ": " + e.second.debug_string();
  }
  return out + "}";
}

}  // namespace quenlor::runtime
