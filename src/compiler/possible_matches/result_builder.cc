#include "compiler/possible_matches/result_builder.h"

#include <span>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include <absl/container/flat_hash_map.h>

#include "quenlor/invariant/debug_quote.h"
#include "compiler/switches.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::compiler::possible_matches {
namespace {

// A label (state class, terminal) packed so that packed order is pair order.
using Label = std::uint64_t;
Label pack(std::uint32_t c, std::uint32_t t) { return (std::uint64_t{c} << 32) | t; }

std::uint64_t splitmix(std::uint64_t g) {
  std::uint64_t x = g + 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Per-position add/remove events of items (groups or labels) over ranks,
// kept flat and sorted by position (insertion order within a position):
// only positions that carry events cost anything, not every rank.
struct Events {
  struct Event {
    std::uint32_t position;
    std::uint32_t item;
  };
  std::vector<Event> adds, removes;
  std::vector<std::uint32_t> positions;

  explicit Events(std::size_t) {}
  void add(std::uint32_t item, RankRange range, std::size_t ranks) {
    const auto [start, end] = range;
    if (ranks == 0 || start > ranks - 1 || end < start) return;
    const auto stop = static_cast<std::uint32_t>(std::min<std::uint64_t>(end, ranks - 1) + 1);
    adds.push_back({static_cast<std::uint32_t>(start), item});
    removes.push_back({stop, item});
    positions.push_back(static_cast<std::uint32_t>(start));
    positions.push_back(stop);
  }
  void finish() {
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    const auto by_position = [](const Event& a, const Event& b) { return a.position < b.position; };
    std::stable_sort(adds.begin(), adds.end(), by_position);
    std::stable_sort(removes.begin(), removes.end(), by_position);
  }
};

// Walks the segments of constant active set and returns each rank's
// internal token; `token_of` names the token of the current active set
// (called once per segment), `on_change` hears items turn on and off.
template <typename OnChange, typename TokenOf>
std::vector<std::uint32_t> sweep(const Events& events, std::size_t ranks, std::vector<std::uint32_t>& counts,
                                 const char* underflow, OnChange&& on_change, TokenOf&& token_of) {
  std::vector<std::uint32_t> rank_tokens(ranks, kNone);
  std::size_t next_event = 0, next_add = 0, next_remove = 0;
  std::uint32_t pos = 0;
  while (pos < ranks) {
    if (next_event < events.positions.size() && events.positions[next_event] == pos) {
      for (; next_remove < events.removes.size() && events.removes[next_remove].position == pos; ++next_remove) {
        const std::uint32_t item = events.removes[next_remove].item;
        QUENLOR_INVARIANT(counts[item] != 0, std::string(underflow) + std::to_string(item));
        if (--counts[item] == 0) on_change(item, false);
      }
      for (; next_add < events.adds.size() && events.adds[next_add].position == pos; ++next_add) {
        const std::uint32_t item = events.adds[next_add].item;
        if (++counts[item] == 1) on_change(item, true);
      }
      ++next_event;
    }
    const std::uint32_t stop = next_event < events.positions.size()
                                   ? std::min<std::uint32_t>(events.positions[next_event], static_cast<std::uint32_t>(ranks))
                                   : static_cast<std::uint32_t>(ranks);
    std::fill(rank_tokens.begin() + pos, rank_tokens.begin() + stop, token_of());
    pos = stop;
  }
  return rank_tokens;
}

// Internal tokens by signature, numbered in order of first rank.
class SignatureTable {
 public:
  std::uint32_t token_of(std::vector<Label> signature) {
    auto [it, fresh] = ids_.try_emplace(signature, static_cast<std::uint32_t>(signatures_.size()));
    if (fresh) signatures_.push_back(std::move(signature));
    return it->second;
  }
  const std::vector<std::vector<Label>>& signatures() const { return signatures_; }

 private:
  absl::flat_hash_map<std::vector<Label>, std::uint32_t> ids_;
  std::vector<std::vector<Label>> signatures_;
};

// The ranks' tokens spread over their ids: through the id -> rank array
// when it covers the vocabulary (one array read per id), else rank by rank.
PossibleMatchVocabMap vocab_map_of(const std::vector<std::uint32_t>& rank_tokens, const TokenGroups& token_groups,
                                   std::uint64_t vocab_size, std::size_t token_count,
                                   std::span<const std::uint32_t> token_ranks) {
  PossibleMatchVocabMap out;
  if (token_ranks.size() == vocab_size) {
    out.original_to_internal.resize(vocab_size);
    const std::size_t ranks = token_groups.size();
    for (std::size_t id = 0; id < vocab_size; ++id) {
      const std::uint32_t r = token_ranks[id];
      out.original_to_internal[id] = r < ranks ? rank_tokens[r] : kNone;
    }
  } else {
    out.original_to_internal.assign(vocab_size, kNone);
    for (std::size_t r = 0; r < token_groups.size(); ++r) {
      for (std::uint32_t id : token_groups[r]) {
        if (id < vocab_size) out.original_to_internal[id] = rank_tokens[r];
      }
    }
  }
  // Sized first, then filled through one cursor per token: a few tokens
  // hold most of the vocabulary, and the ids arrive in ascending order.
  // Neighbouring ids mostly share a token, so both passes go by runs: the
  // run's count or cursor stays in a register instead of one memory
  // update per id.
  std::vector<std::uint32_t> count(token_count, 0);
  std::uint32_t run_token = kNone;
  std::uint32_t run = 0;
  for (const std::uint32_t t : out.original_to_internal) {
    if (t == kNone) continue;
    if (t != run_token) {
      if (run_token != kNone) count[run_token] += run;
      run_token = t;
      run = 0;
    }
    ++run;
  }
  if (run_token != kNone) count[run_token] += run;
  out.internal_to_originals.resize(token_count);
  std::vector<std::uint32_t*> cursor(token_count);
  for (std::size_t t = 0; t < token_count; ++t) {
    out.internal_to_originals[t].resize(count[t]);
    cursor[t] = out.internal_to_originals[t].data();
  }
  const std::uint32_t* forward = out.original_to_internal.data();
  run_token = kNone;
  std::uint32_t* at = nullptr;
  // A size_t index: an id range of 2^32 must not wrap to an empty loop.
  for (std::size_t id = 0; id < out.original_to_internal.size(); ++id) {
    const std::uint32_t t = forward[id];
    if (t == kNone) continue;
    if (t != run_token) {
      if (run_token != kNone) cursor[run_token] = at;
      run_token = t;
      at = cursor[t];
    }
    *at++ = static_cast<std::uint32_t>(id);
  }
  return out;
}

weight::SharedTokenSet token_set_of(const std::vector<std::uint32_t>& ascending_tokens) {
  std::vector<weight::U32Range> ranges;
  for (std::uint32_t k : ascending_tokens) {
    if (!ranges.empty() && ranges.back().end + 1 == k) {
      ranges.back().end = k;
    } else {
      ranges.push_back({k, k});
    }
  }
  return weight::shared_rangeset(weight::RangeSet::from_ranges(ranges));
}

// One weight per terminal from the internal tokens' signatures. Up to 128
// tokens, a label's tokens are one 128-bit mask and each distinct mask
// becomes a token set once.
PossibleMatchWeights weights_of(const std::vector<std::vector<Label>>& signatures, bool allow_bitmask) {
  PossibleMatchWeights out;
  const std::size_t tokens = signatures.size();
  if (allow_bitmask && tokens <= 128) {
    std::map<Label, std::pair<std::uint64_t, std::uint64_t>> masks;
    for (std::size_t k = 0; k < tokens; ++k) {
      for (Label label : signatures[k]) {
        auto& m = masks[label];
        (k < 64 ? m.first : m.second) |= std::uint64_t{1} << (k % 64);
      }
    }
    absl::flat_hash_map<std::pair<std::uint64_t, std::uint64_t>, weight::SharedTokenSet> cache;
    std::map<std::uint32_t, std::vector<std::pair<std::uint32_t, weight::SharedTokenSet>>> per_terminal;
    for (const auto& [label, mask] : masks) {
      auto [it, fresh] = cache.try_emplace(mask);
      if (fresh) {
        std::vector<std::uint32_t> list;
        for (std::uint32_t k = 0; k < tokens; ++k) {
          if (((k < 64 ? mask.first : mask.second) >> (k % 64)) & 1) list.push_back(k);
        }
        it->second = token_set_of(list);
      }
      per_terminal[static_cast<std::uint32_t>(label)].emplace_back(static_cast<std::uint32_t>(label >> 32), it->second);
    }
    for (auto& [terminal, pairs] : per_terminal) {
      std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      weight::Weight w = weight::Weight::from_per_tsid_shared(pairs);
      if (!w.is_empty()) out.emplace(terminal, std::move(w));
    }
    return out;
  }
  std::map<std::uint32_t, std::map<std::uint32_t, std::vector<std::uint32_t>>> by_terminal;
  for (std::uint32_t k = 0; k < tokens; ++k) {
    for (Label label : signatures[k]) by_terminal[static_cast<std::uint32_t>(label)][static_cast<std::uint32_t>(label >> 32)].push_back(k);
  }
  for (const auto& [terminal, by_class] : by_terminal) {
    std::vector<std::pair<std::uint32_t, weight::SharedTokenSet>> pairs;
    for (const auto& [c, list] : by_class) pairs.emplace_back(c, token_set_of(list));
    weight::Weight w = weight::Weight::from_per_tsid_shared(pairs);
    if (!w.is_empty()) out.emplace(terminal, std::move(w));
  }
  return out;
}

PossibleMatchBuild group_sweep(const std::vector<IntervalMap>& class_maps, const std::vector<std::uint32_t>& state_classes,
                               const TokenGroups& token_groups, std::uint64_t vocab_size,
                               std::span<const std::uint32_t> token_ranks) {
  const std::size_t ranks = token_groups.size();
  std::vector<std::vector<Label>> group_labels;
  Events events(ranks);
  for (std::uint32_t c : used_state_class_ids(state_classes)) {
    if (c >= class_maps.size()) continue;
    for (const TerminalRangeGroup& g : *class_maps[c]) {
      if (g.terminals.empty() || g.ranges.empty()) continue;
      std::vector<Label> labels;
      for (std::uint32_t t : g.terminals) labels.push_back(pack(c, t));
      std::sort(labels.begin(), labels.end());
      labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
      const auto id = static_cast<std::uint32_t>(group_labels.size());
      group_labels.push_back(std::move(labels));
      for (const RankRange& r : g.ranges) events.add(id, r, ranks);
    }
  }
  events.finish();
  std::vector<std::uint32_t> counts(group_labels.size(), 0);
  SignatureTable table;
  // Active-set hash -> (sorted active groups, token).
  absl::flat_hash_map<std::uint64_t, std::vector<std::pair<std::vector<std::uint32_t>, std::uint32_t>>> set_cache;
  // The active groups as an unordered list with positions, and their
  // order-independent hash.
  std::vector<std::uint32_t> active;
  std::vector<std::uint32_t> active_pos(group_labels.size(), kNone);
  std::uint64_t hash = 0;
  auto on_change = [&](std::uint32_t g, bool on) {
    hash ^= splitmix(g);
    if (on) {
      active_pos[g] = static_cast<std::uint32_t>(active.size());
      active.push_back(g);
    } else {
      const std::uint32_t p = active_pos[g];
      active[p] = active.back();
      active_pos[active[p]] = p;
      active.pop_back();
      active_pos[g] = kNone;
    }
  };
  auto token_of = [&]() {
    std::vector<std::pair<std::vector<std::uint32_t>, std::uint32_t>>& bucket = set_cache[hash];
    for (const auto& [groups, token] : bucket) {
      if (groups.size() == active.size() &&
          std::all_of(groups.begin(), groups.end(), [&](std::uint32_t g) { return counts[g] != 0; })) {
        return token;
      }
    }
    std::vector<std::uint32_t> sorted = active;
    std::sort(sorted.begin(), sorted.end());
    std::vector<Label> signature;
    for (std::uint32_t g : sorted) signature.insert(signature.end(), group_labels[g].begin(), group_labels[g].end());
    std::sort(signature.begin(), signature.end());
    signature.erase(std::unique(signature.begin(), signature.end()), signature.end());
    const std::uint32_t token = table.token_of(std::move(signature));
    bucket.emplace_back(std::move(sorted), token);
    return token;
  };
  const std::vector<std::uint32_t> rank_tokens =
      sweep(events, ranks, counts, "pmv sweep removal underflow for group_id=", on_change, token_of);
  return {vocab_map_of(rank_tokens, token_groups, vocab_size, table.signatures().size(), token_ranks),
          weights_of(table.signatures(), true)};
}

// The first index below both lengths where `a` and `b` differ.
template <typename V>
std::optional<std::size_t> first_difference(const V& a, const V& b) {
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (a[i] != b[i]) return i;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::uint32_t> used_state_class_ids(const std::vector<std::uint32_t>& state_classes) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t c : state_classes) {
    if (c != kNone) out.push_back(c);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

PossibleMatchBuild build_legacy_possible_match_vocab_and_weights_from_interval_maps(
    const std::vector<IntervalMap>& class_maps, const std::vector<std::uint32_t>& state_classes,
    const TokenGroups& token_groups, std::uint64_t vocab_size) {
  const std::size_t ranks = token_groups.size();
  std::vector<Label> labels;
  Events events(ranks);
  for (std::uint32_t c : used_state_class_ids(state_classes)) {
    if (c >= class_maps.size()) continue;
    std::map<std::uint32_t, std::vector<RankRange>> by_terminal;
    for (const TerminalRangeGroup& g : *class_maps[c]) {
      for (std::uint32_t t : g.terminals) {
        std::vector<RankRange>& dst = by_terminal[t];
        dst.insert(dst.end(), g.ranges.begin(), g.ranges.end());
      }
    }
    for (auto& [t, ranges] : by_terminal) {
      normalize_token_ranges(ranges);
      const auto id = static_cast<std::uint32_t>(labels.size());
      labels.push_back(pack(c, t));
      for (const RankRange& r : ranges) events.add(id, r, ranks);
    }
  }
  events.finish();
  std::vector<std::uint32_t> counts(labels.size(), 0);
  SignatureTable table;
  auto token_of = [&]() {
    std::vector<Label> signature;
    for (std::uint32_t l = 0; l < counts.size(); ++l) {
      if (counts[l]) signature.push_back(labels[l]);
    }
    std::sort(signature.begin(), signature.end());
    return table.token_of(std::move(signature));
  };
  const std::vector<std::uint32_t> rank_tokens = sweep(
      events, ranks, counts, "legacy pmv sweep removal underflow for label_id=", [](std::uint32_t, bool) {}, token_of);
  return {vocab_map_of(rank_tokens, token_groups, vocab_size, table.signatures().size(), {}),
          weights_of(table.signatures(), false)};
}

void validate_group_pmv_outputs(const PossibleMatchBuild& actual, const PossibleMatchBuild& expected) {
  const auto& a = actual.vocab.original_to_internal;
  const auto& e = expected.vocab.original_to_internal;
  if (a != e) {
    const std::optional<std::size_t> i = first_difference(a, e);
    const std::string at =
        i ? "Some((" + std::to_string(*i) + ", " + std::to_string(a[*i]) + ", " + std::to_string(e[*i]) + "))" : "None";
    QUENLOR_INVARIANT(false, "group PMV validation failed: original_to_internal mismatch at " + at);
  }
  const auto& ai = actual.vocab.internal_to_originals;
  const auto& ei = expected.vocab.internal_to_originals;
  if (ai != ei) {
    const std::optional<std::size_t> i = first_difference(ai, ei);
    const std::string at = i ? "Some(" + std::to_string(*i) + ")" : "None";
    QUENLOR_INVARIANT(false, "group PMV validation failed: internal_to_originals mismatch at " + at +
                                 "; actual_len=" + std::to_string(ai.size()) +
                                 " expected_len=" + std::to_string(ei.size()));
  }
  if (actual.weights != expected.weights) {
    std::vector<std::uint32_t> keys;
    for (const auto& [t, w] : actual.weights) keys.push_back(t);
    for (const auto& [t, w] : expected.weights) keys.push_back(t);
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    for (std::uint32_t t : keys) {
      auto x = actual.weights.find(t);
      auto y = expected.weights.find(t);
      if (x == actual.weights.end() || y == expected.weights.end() || !(x->second == y->second)) {
        QUENLOR_INVARIANT(false, "group PMV validation failed: possible match weight mismatch for terminal " +
                                     std::to_string(t));
      }
    }
  }
}

PossibleMatchBuild build_possible_match_vocab_and_weights_from_interval_maps(
    const std::vector<IntervalMap>& class_maps, const std::vector<std::uint32_t>& state_classes,
    const TokenGroups& token_groups, std::uint64_t vocab_size, const PossibleMatchesSettings& settings,
    std::span<const std::uint32_t> token_ranks) {
  if (settings.use_legacy_pmv) {
    return build_legacy_possible_match_vocab_and_weights_from_interval_maps(class_maps, state_classes, token_groups,
                                                                            vocab_size);
  }
  PossibleMatchBuild out = group_sweep(class_maps, state_classes, token_groups, vocab_size, token_ranks);
  if (settings.validate_group_pmv) {
    const auto start = std::chrono::steady_clock::now();
    validate_group_pmv_outputs(
        out, build_legacy_possible_match_vocab_and_weights_from_interval_maps(class_maps, state_classes, token_groups,
                                                                              vocab_size));
    if (settings.profile_pmv_detail) {
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      std::fprintf(stderr, "[quenlor/profile][pmv_validate] legacy_expand_compare_ms=%.3f\n", ms);
    }
  }
  return out;
}

}  // namespace quenlor::compiler::possible_matches
