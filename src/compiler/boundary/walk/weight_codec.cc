// The faithful weight quotient: atoms from the domain's points, then from a
// sweep of the whole (tokenizer state, token) space; codes from the atoms'
// signatures. See the header for what faithful means and why it holds.
#include "compiler/boundary/walk/weight_codec.h"

#include <algorithm>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "absl/hash/hash.h"
#include "quenlor/weight/range_set.h"

namespace quenlor::compiler::boundary_weight_codec {
namespace {

using weight::TokenSet;

constexpr std::uint64_t kSpaceEnd = std::uint64_t{1} << 32;

struct Point {
  std::uint32_t tsid;
  std::uint32_t token;
};

void set_bit(std::vector<std::uint64_t>& signature, std::size_t i) { signature[i / 64] |= std::uint64_t{1} << (i % 64); }
void clear_bit(std::vector<std::uint64_t>& signature, std::size_t i) {
  signature[i / 64] &= ~(std::uint64_t{1} << (i % 64));
}
bool has_bit(const std::vector<std::uint64_t>& signature, std::size_t i) {
  return (signature[i / 64] >> (i % 64)) & 1;
}

// Event sort keys: position, then weight, then end before start. Weight
// indices stay below kMaxWeights, so (position, weight, kind) packs into one
// word with the position in the high half. Events at 2^32 are counted
// against their budget but never stored: no point lies at or past them.
std::uint64_t event_key(std::uint32_t position, std::uint32_t weight, bool start) {
  return (std::uint64_t{position} << 32) | (std::uint64_t{weight} << 1) | (start ? 1 : 0);
}
std::uint32_t event_position(std::uint64_t key) { return static_cast<std::uint32_t>(key >> 32); }
std::uint32_t event_weight(std::uint64_t key) { return static_cast<std::uint32_t>(key & 0xFFFFFFFFu) >> 1; }
bool event_starts(std::uint64_t key) { return key & 1; }

// The domain's points in ascending (tokenizer state, token) order; none
// when there are more than kMaxDomainPoints of them.
std::optional<std::vector<Point>> domain_points(const Weight& domain) {
  std::uint64_t count = 0;
  for (const weight::TsidMapEntry& e : domain.range_entries()) {
    const std::uint64_t span = std::uint64_t{e.end} - e.start + 1;
    const std::uint64_t tokens = e.set->count();
    if (tokens != 0 && span > (kMaxDomainPoints - count) / tokens) return std::nullopt;
    count += span * tokens;
  }
  std::vector<Point> points;
  points.reserve(count);
  for (const weight::TsidMapEntry& e : domain.range_entries()) {
    for (std::uint64_t s = e.start; s <= e.end; ++s) {
      for (const weight::U32Range& r : e.set->ranges()) {
        for (std::uint64_t t = r.start; t <= r.end; ++t) {
          points.push_back({static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(t)});
        }
      }
    }
  }
  return points;
}

// Sets bit i of the signature of every point (ascending) that weight i holds.
void mark_points(const Weight& w, std::size_t i, const std::vector<Point>& points,
                 std::vector<std::vector<std::uint64_t>>& signatures) {
  std::size_t p = 0;
  for (const weight::TsidMapEntry& e : w.range_entries()) {
    while (p < points.size() && points[p].tsid < e.start) ++p;
    const absl::Span<const weight::U32Range> ranges = e.set->ranges();
    while (p < points.size() && points[p].tsid <= e.end) {
      // The points of one state, ascending by token, against the set's
      // ascending ranges.
      const std::uint32_t tsid = points[p].tsid;
      std::size_t r = 0;
      for (; p < points.size() && points[p].tsid == tsid; ++p) {
        while (r < ranges.size() && ranges[r].end < points[p].token) ++r;
        if (r < ranges.size() && ranges[r].start <= points[p].token) set_bit(signatures[p], i);
      }
    }
  }
}

// The key of one tokenizer-state segment: (weight, token set) of every
// weight that covers it, ascending by weight.
using SegmentKey = std::vector<std::pair<std::uint32_t, const TokenSet*>>;

// Sweeps the tokens of one segment, interning the signature of every token
// run. False when the atom table refuses one.
bool sweep_tokens(const SegmentKey& key, std::vector<std::uint64_t>& token_events, std::size_t words,
                  AtomSignatures& atoms) {
  token_events.clear();
  for (const auto& [i, set] : key) {
    for (const weight::U32Range& r : set->ranges()) {
      token_events.push_back(event_key(r.start, i, true));
      if (r.end != 0xFFFFFFFFu) token_events.push_back(event_key(r.end + 1, i, false));
    }
  }
  std::sort(token_events.begin(), token_events.end());
  std::vector<std::uint64_t> signature(words, 0);
  for (std::size_t k = 0; k < token_events.size();) {
    const std::uint32_t position = event_position(token_events[k]);
    for (; k < token_events.size() && event_position(token_events[k]) == position; ++k) {
      if (event_starts(token_events[k])) {
        set_bit(signature, event_weight(token_events[k]));
      } else {
        clear_bit(signature, event_weight(token_events[k]));
      }
    }
    if (!atoms.intern(signature)) return false;
  }
  return true;
}

// Interns the signature of every (tokenizer state, token) run of the space
// that the weights cover. False on a refused budget or atom.
bool sweep_space(absl::Span<const Weight* const> weights, std::size_t words, AtomSignatures& atoms) {
  struct RangeEvent {
    std::uint64_t key;
    const TokenSet* set;  // for a start
  };
  std::uint64_t range_events = 0;
  for (const Weight* w : weights) range_events += 2 * w->range_entries().size();
  if (range_events > kMaxRangeEvents) return false;

  std::vector<RangeEvent> events;
  events.reserve(range_events);
  for (std::uint32_t i = 0; i < weights.size(); ++i) {
    for (const weight::TsidMapEntry& e : weights[i]->range_entries()) {
      events.push_back({event_key(e.start, i, true), e.set.get()});
      if (e.end != 0xFFFFFFFFu) events.push_back({event_key(e.end + 1, i, false), nullptr});
    }
  }
  std::sort(events.begin(), events.end(), [](const RangeEvent& a, const RangeEvent& b) { return a.key < b.key; });

  // The current set of each weight, the weights that have one (unordered,
  // with their places), and the seen keys. A key is looked up by a sum of
  // per-(weight, set) hashes that every event updates in constant time;
  // a hash hit is confirmed against the current sets.
  std::vector<const TokenSet*> current(weights.size(), nullptr);
  std::vector<std::uint32_t> active;
  std::vector<std::size_t> place(weights.size(), 0);
  auto pair_hash = [](std::uint32_t i, const TokenSet* set) {
    return absl::HashOf(i, reinterpret_cast<std::uintptr_t>(set));
  };
  std::uint64_t key_hash = 0;
  std::vector<SegmentKey> seen;
  absl::flat_hash_map<std::uint64_t, std::vector<std::size_t>> seen_by_hash;
  std::uint64_t key_length = 0;
  std::uint64_t key_comparisons = 0;
  std::uint64_t token_event_total = 0;
  std::vector<std::uint64_t> token_events;

  auto matches_current = [&](const SegmentKey& key) {
    if (key.size() != active.size()) return false;
    for (const auto& [i, set] : key) {
      if (current[i] != set) return false;
    }
    return true;
  };

  for (std::size_t k = 0; k < events.size();) {
    const std::uint32_t position = event_position(events[k].key);
    for (; k < events.size() && event_position(events[k].key) == position; ++k) {
      const std::uint32_t i = event_weight(events[k].key);
      if (current[i] != nullptr) {
        key_hash -= pair_hash(i, current[i]);
        place[active.back()] = place[i];
        active[place[i]] = active.back();
        active.pop_back();
        current[i] = nullptr;
      }
      if (event_starts(events[k].key)) {
        current[i] = events[k].set;
        key_hash += pair_hash(i, current[i]);
        place[i] = active.size();
        active.push_back(i);
      }
    }
    if (active.empty()) continue;
    std::vector<std::size_t>& candidates = seen_by_hash[key_hash];
    bool repeated = false;
    for (std::size_t s : candidates) {
      key_comparisons += active.size();
      if (key_comparisons > kMaxSegmentKeyComparisons) return false;
      if (matches_current(seen[s])) {
        repeated = true;
        break;
      }
    }
    if (repeated) continue;
    key_length += active.size();
    if (key_length > kMaxSegmentKeyLength) return false;
    SegmentKey key;
    key.reserve(active.size());
    std::uint64_t token_ranges = 0;
    for (const std::uint32_t i : active) {
      key.emplace_back(i, current[i]);
      token_ranges += current[i]->range_count();
    }
    std::sort(key.begin(), key.end());
    token_event_total += 2 * token_ranges;
    if (token_event_total > kMaxTokenEvents) return false;
    if (!sweep_tokens(key, token_events, words, atoms)) return false;
    candidates.push_back(seen.size());
    seen.push_back(std::move(key));
  }
  return true;
}

// The weight holding, per tokenizer state, the given tokens; `columns` are
// (tokenizer state, token) pairs ascending.
Weight weight_of_points(const std::vector<Point>& columns) {
  std::vector<std::pair<std::uint32_t, TokenSet>> per_tsid;
  std::vector<std::uint32_t> tokens;
  for (std::size_t k = 0; k < columns.size();) {
    const std::uint32_t tsid = columns[k].tsid;
    tokens.clear();
    for (; k < columns.size() && columns[k].tsid == tsid; ++k) tokens.push_back(columns[k].token);
    per_tsid.emplace_back(tsid, TokenSet::from_values(tokens));
  }
  return Weight::from_per_tsid_token_sets(std::move(per_tsid));
}

}  // namespace

std::optional<std::uint32_t> AtomSignatures::intern(const std::vector<std::uint64_t>& signature) {
  if (const auto it = index_.find(signature); it != index_.end()) return it->second;
  if (signatures_.size() >= kMaxAtoms) return std::nullopt;
  const auto id = static_cast<std::uint32_t>(signatures_.size());
  signatures_.push_back(signature);
  index_.emplace(signature, id);
  return id;
}

std::optional<FaithfulWeightQuotient> FaithfulWeightQuotient::create(const Weight& domain,
                                                                      absl::Span<const Weight> weights) {
  if (domain.is_empty() || domain.is_full()) return std::nullopt;

  std::vector<const Weight*> distinct;
  absl::flat_hash_set<std::uintptr_t> seen;
  for (const Weight& w : weights) {
    if (seen.insert(w.ptr_key()).second) distinct.push_back(&w);
  }
  if (distinct.size() > kMaxWeights) return std::nullopt;
  std::vector<const Weight*> nontrivial;
  for (const Weight* w : distinct) {
    if (!w->is_empty() && !w->is_full()) nontrivial.push_back(w);
  }
  const std::size_t words = (nontrivial.size() + 63) / 64;

  std::optional<std::vector<Point>> points = domain_points(domain);
  if (!points) return std::nullopt;
  if (points->size() * std::uint64_t{nontrivial.size()} > kMaxPointWeightPairs) return std::nullopt;

  std::vector<std::vector<std::uint64_t>> point_signatures(points->size(), std::vector<std::uint64_t>(words, 0));
  for (std::size_t i = 0; i < nontrivial.size(); ++i) mark_points(*nontrivial[i], i, *points, point_signatures);

  AtomSignatures atoms(words);
  std::vector<std::uint32_t> point_atoms;
  point_atoms.reserve(points->size());
  for (const std::vector<std::uint64_t>& signature : point_signatures) {
    const std::optional<std::uint32_t> atom = atoms.intern(signature);
    if (!atom) return std::nullopt;
    point_atoms.push_back(*atom);
  }
  point_signatures.clear();
  point_signatures.shrink_to_fit();
  if (!atoms.intern(std::vector<std::uint64_t>(words, 0))) return std::nullopt;
  if (!sweep_space(nontrivial, words, atoms)) return std::nullopt;

  FaithfulWeightQuotient quotient;
  quotient.domain_ = domain;

  // Atom weights: the points arrive ascending, so each atom's list is too.
  std::vector<std::vector<Point>> atom_points(atoms.size());
  for (std::size_t p = 0; p < points->size(); ++p) atom_points[point_atoms[p]].push_back((*points)[p]);
  quotient.atoms_.reserve(atoms.size());
  for (const std::vector<Point>& columns : atom_points) quotient.atoms_.push_back(weight_of_points(columns));

  // Codes: atom a is token a mod 64 of tokenizer state a / 64, so ascending
  // atom ids give ascending pairs.
  std::vector<Point> columns;
  for (std::size_t i = 0; i < nontrivial.size(); ++i) {
    columns.clear();
    for (std::uint32_t a = 0; a < atoms.size(); ++a) {
      if (has_bit(atoms.signature(a), i)) columns.push_back({a / 64, a % 64});
    }
    quotient.codes_.emplace(nontrivial[i]->ptr_key(), Coded{*nontrivial[i], weight_of_points(columns)});
  }
  for (const Weight* w : distinct) {
    if (w->is_empty() || w->is_full()) quotient.codes_.emplace(w->ptr_key(), Coded{*w, *w});
  }
  return quotient;
}

std::optional<Weight> FaithfulWeightQuotient::encode(const Weight& w) const {
  const auto it = codes_.find(w.ptr_key());
  if (it == codes_.end()) return std::nullopt;
  return it->second.code;
}

}  // namespace quenlor::compiler::boundary_weight_codec
