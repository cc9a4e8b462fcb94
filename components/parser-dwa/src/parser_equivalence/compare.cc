// The bounded parser-mask comparison. Labels neither state names all take
// the default edges, so one representative stands for them; a pair is queued
// again only with weight it was not queued with before.
#include "quenlor/parser_dwa/parser_equivalence.h"

#include <algorithm>
#include <deque>
#include <map>

#include "absl/strings/str_cat.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/parser_dwa/parser_dwa.h"
#include "quenlor/weight/scoped_cache.h"

namespace quenlor::parser_dwa {

using weight::ScopedWeightOpCache;
using weight::TokenSet;
using weight::U32Range;
using weighted_automata::DWA;

namespace {

constexpr std::uint32_t kReservedTsid = 0xFFFFFFFFu;

struct Step {
  bool alive = false;
  std::uint32_t state = 0;
  Weight weight;
};

Step advance(const DWA& dwa, bool alive, std::uint32_t state, const Weight& running, std::int32_t label,
             ScopedWeightOpCache& cache) {
  if (running.is_empty() || !alive || state >= dwa.states.size()) return {};
  const auto& row = dwa.states[state].transitions.view();
  auto it = row.find(label);
  if (it == row.end()) it = row.find(kParserDefaultLabel);
  if (it == row.end()) return {};
  Weight r = cache.intersection(running, it->second.weight);
  if (r.is_empty()) return {false, 0, std::move(r)};
  return {true, it->second.target, std::move(r)};
}

const std::optional<Weight>& final_of(const DWA& dwa, std::uint32_t state) {
  static const std::optional<Weight> kNone;
  return state < dwa.states.size() ? dwa.states[state].final_weight : kNone;
}

bool covers_reserved_tsid(const Weight& w) {
  if (w.is_full()) return false;
  for (const auto& e : w.range_entries()) {
    if (e.end == kReservedTsid) return true;
  }
  return false;
}

std::optional<std::string> validate(const DWA& dwa, std::uint32_t domain) {
  const std::size_t n = dwa.states.size();
  for (const auto& state : dwa.states) {
    if (state.final_weight && covers_reserved_tsid(*state.final_weight)) {
      return "parser comparison found a reserved raw TSID in a finite weight";
    }
    const auto& row = state.transitions.view();
    for (const auto& [label, arc] : row) {
      if (covers_reserved_tsid(arc.weight)) return "parser comparison found a reserved raw TSID in a finite weight";
    }
    for (const auto& [label, arc] : row) {
      if (label != kParserDefaultLabel && (label < 0 || static_cast<std::uint32_t>(label) >= domain)) {
        return absl::StrCat("parser comparison requires raw parser-state labels; found ", label);
      }
      if (arc.target >= n) return "parser comparison found an invalid transition target";
    }
  }
  return std::nullopt;
}

// A side whose run has died is absent.
using Side = std::optional<std::uint32_t>;
using PairKey = std::pair<Side, Side>;

struct Region {
  PairKey key;
  Weight weight;
  std::vector<std::uint32_t> stack;
};

}  // namespace

Weight evaluate_prefix_mask(const DWA& dwa, const std::vector<std::uint32_t>& stack_top_first) {
  ScopedWeightOpCache cache;
  Weight running = Weight::all(), mask = Weight::empty();
  std::uint32_t state = dwa.start_state;
  bool alive = true;
  for (std::size_t i = 0;; ++i) {
    if (alive) {
      if (const auto& f = final_of(dwa, state)) mask = cache.union_with(mask, cache.intersection(running, *f));
    }
    if (i == stack_top_first.size()) break;
    Step s = advance(dwa, alive, state, running, static_cast<std::int32_t>(stack_top_first[i]), cache);
    alive = s.alive, state = s.state, running = std::move(s.weight);
    if (running.is_empty()) break;
  }
  return mask;
}

Expected<ParserMaskComparison, std::string> compare_parser_mask_prefix_languages(const DWA& left, const DWA& right,
                                                                                 std::uint32_t domain,
                                                                                 std::uint64_t budget) {
  if (domain > 0x7FFFFFFEu || budget == 0) return Unexpected(std::string("invalid parser-mask comparison domain/budget"));
  if (auto e = validate(left, domain)) return Unexpected(std::move(*e));
  if (auto e = validate(right, domain)) return Unexpected(std::move(*e));
  const Weight universe =
      Weight::from_uniform(0, kReservedTsid - 1, TokenSet::from_ranges({U32Range{0, 0xFFFFFFFFu}}));
  QUENLOR_INVARIANT(!universe.is_full(), "the explicit comparison universe must not become the identity sentinel");

  ScopedWeightOpCache cache;
  ParserMaskComparison result;
  // Ordered by key so that nothing here depends on hashing.
  std::map<PairKey, Weight> visited;
  std::deque<Region> queue;
  const PairKey start{left.start_state, right.start_state};
  visited.emplace(start, universe);
  queue.push_back({start, universe, {}});
  std::uint64_t visits = 0;
  auto accepted = [&](const DWA& dwa, const Side& side, const Weight& w) {
    if (!side) return Weight::empty();
    const auto& f = final_of(dwa, *side);
    return f ? cache.intersection(w, *f) : Weight::empty();
  };
  while (!queue.empty()) {
    Region region = std::move(queue.front());
    queue.pop_front();
    if (++visits > budget) {
      return Unexpected(absl::StrCat("parser-mask comparison budget exhausted after ", visits, " region visits at ",
                                     visited.size(), " pairs"));
    }
    const auto& [ls, rs] = region.key;
    const Weight l = accepted(left, ls, region.weight);
    const Weight r = accepted(right, rs, region.weight);
    if (!(l == r)) {
      result.pairs = visited.size();
      result.difference = ParserMaskDifference{region.stack, evaluate_prefix_mask(left, region.stack),
                                               evaluate_prefix_mask(right, region.stack)};
      return result;
    }
    const Weight rem = cache.difference(region.weight, l);
    if (rem.is_empty()) continue;
    std::vector<std::int32_t> labels;
    auto collect = [&](const DWA& dwa, const Side& side) {
      if (!side || *side >= dwa.states.size()) return;
      for (const auto& [label, arc] : dwa.states[*side].transitions.view()) {
        if (label != kParserDefaultLabel) labels.push_back(label);
      }
    };
    collect(left, ls);
    collect(right, rs);
    std::sort(labels.begin(), labels.end());
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
    // The smallest label neither state names stands for all of them.
    std::int64_t unnamed = 0;
    for (std::int32_t label : labels) {
      if (label == unnamed) ++unnamed;
    }
    if (unnamed < static_cast<std::int64_t>(domain)) labels.push_back(static_cast<std::int32_t>(unnamed));
    std::sort(labels.begin(), labels.end());
    for (std::int32_t x : labels) {
      const Step a = advance(left, ls.has_value(), ls.value_or(0), rem, x, cache);
      const Step b = advance(right, rs.has_value(), rs.value_or(0), rem, x, cache);
      ++result.branches;
      const Side la = a.alive ? Side(a.state) : Side(), rb = b.alive ? Side(b.state) : Side();
      const std::pair<PairKey, Weight> candidates[] = {
          {{la, rb}, cache.intersection(a.weight, b.weight)},
          {{la, Side()}, cache.difference(a.weight, b.weight)},
          {{Side(), rb}, cache.difference(b.weight, a.weight)},
      };
      for (const auto& [key, w] : candidates) {
        if (w.is_empty()) continue;
        auto it = visited.find(key);
        const Weight d = it == visited.end() ? w : cache.difference(w, it->second);
        if (d.is_empty()) continue;
        if (it == visited.end()) {
          if (visited.size() >= budget) {
            return Unexpected(absl::StrCat("parser-mask comparison budget exhausted at ", visited.size(), " pairs"));
          }
          visited.emplace(key, d);
        } else {
          it->second = cache.union_with(it->second, d);
        }
        std::vector<std::uint32_t> stack = region.stack;
        stack.push_back(static_cast<std::uint32_t>(x));
        queue.push_back({key, d, std::move(stack)});
      }
    }
  }
  result.pairs = visited.size();
  return result;
}

}  // namespace quenlor::parser_dwa
