// Slice proofs of residual runtimes: whether a vocabulary slice keeps a
// bounded-code terminal alive on every path, and how many copies of it in a
// row are safe. Both walk (slice state, oracle coordinate) pairs over one
// byte per joint class and ask the oracle for liveness; the radius query
// tries the cheap word-boundary proofs first.
#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <string>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "quenlor/invariant/diagnostics.h"
#include "automata/lexer/sentinels.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/lexer/settings.h"
#include "quenlor/lexer/virtual/residual_direct_coordinates.h"
#include "quenlor/lexer/virtual/residual_runtime.h"

namespace quenlor::lexer {
namespace {

using Coordinate = BoundedCodeOracleCoordinate;
using Env = BoundedCodeEnvelopeState;

// Class count 1..256, a start inside the flags, a full transition table and
// a class map inside the classes.
bool slice_shape_ok(const SliceAtomAutomaton& slice, std::size_t flags) {
  const std::size_t k = slice.class_count;
  if (k < 1 || k > 256 || slice.start >= flags || slice.byte_to_class.size() != 256) return false;
  if (flags > std::numeric_limits<std::size_t>::max() / k || flags * k != slice.transitions.size()) return false;
  for (std::uint8_t c : slice.byte_to_class) {
    if (c >= k) return false;
  }
  return true;
}

// One byte per distinct (slice class, oracle class) pair, ascending.
std::vector<std::uint8_t> joint_representatives(const SliceAtomAutomaton& slice,
                                                const std::array<std::uint8_t, 256>& oracle_classes) {
  std::vector<bool> seen(256 * 256);
  std::vector<std::uint8_t> out;
  for (unsigned b = 0; b < 256; ++b) {
    const std::size_t pair = std::size_t{slice.byte_to_class[b]} * 256 + oracle_classes[b];
    if (!seen[pair]) {
      seen[pair] = true;
      out.push_back(static_cast<std::uint8_t>(b));
    }
  }
  return out;
}

std::uint32_t slice_target(const SliceAtomAutomaton& slice, std::uint32_t s, std::uint8_t byte) {
  const std::size_t index = std::size_t{s} * slice.class_count + slice.byte_to_class[byte];
  return index < slice.transitions.size() ? slice.transitions[index] : kNone;
}

// Liveness of a stepped coordinate within one call: accepting counts as
// alive, otherwise the oracle's slice proof (0, 1 or 2), memoised.
struct LivenessMemo {
  BoundedCodeIntersectionOracle& oracle;
  const std::vector<base::BitSet>* table;
  absl::flat_hash_map<Coordinate, std::uint8_t> verdicts;
  std::uint8_t alive(const Coordinate& c) {
    if (oracle.coordinate_accepting(c.envelope, c.pattern_state)) return 1;
    auto [it, fresh] = verdicts.try_emplace(c, 2);
    if (fresh) it->second = oracle.has_future_for_slice_proof(c, table);
    return it->second;
  }
};

}  // namespace

std::uint8_t VirtualResidualRuntime::transparent_from_locked(const Coordinate& coordinate,
                                                             const SliceAtomAutomaton& slice,
                                                             bool slice_language_finite, std::size_t budget) const {
  // An infinite slice cannot fit into a finite body language.
  if (!slice_language_finite && store_.oracle_language_finite == true) return 0;
  if (!store_.oracle) return 2;
  if (!store_.oracle_byte_to_class) store_.oracle_byte_to_class = store_.oracle->byte_to_class_map();
  const std::vector<std::uint8_t> reps = joint_representatives(slice, *store_.oracle_byte_to_class);
  const std::shared_ptr<const std::vector<base::BitSet>> table = store_.boundary_table;
  LivenessMemo memo{*store_.oracle, table.get(), {}};
  absl::flat_hash_set<std::pair<std::uint32_t, Coordinate>> visited;
  std::deque<std::pair<std::uint32_t, Coordinate>> queue{{slice.start, coordinate}};
  std::size_t steps = 0;
  while (!queue.empty()) {
    const auto [s, c] = queue.front();
    queue.pop_front();
    if (!visited.insert({s, c}).second) continue;
    for (std::uint8_t r : reps) {
      const std::uint32_t t = slice_target(slice, s, r);
      if (t >= slice.live.size() || slice.live[t] != 1) continue;
      if (++steps > budget) return 2;
      const std::optional<Coordinate> next = store_.oracle->step_coordinate(c, r);
      if (!next) return 0;
      const std::uint8_t alive = memo.alive(*next);
      if (alive != 1) return alive;
      if (!visited.contains({t, *next})) queue.emplace_back(t, *next);
    }
  }
  return 1;
}

std::uint8_t VirtualResidualRuntime::parser_transparent_byte_dfa(std::uint32_t state, const SliceAtomAutomaton& slice,
                                                                 bool slice_language_finite,
                                                                 std::size_t budget) const {
  if (!slice_shape_ok(slice, slice.live.size()) || !handles_state(state)) return 2;
  std::lock_guard lock(mutex_);
  const std::optional<Coordinate> c = coordinate_locked(state);
  if (!c) return 2;
  return transparent_from_locked(*c, slice, slice_language_finite, budget);
}

std::uint8_t VirtualResidualRuntime::direct_coordinate_parser_transparent_byte_dfa(
    const VirtualResidualDirectCoordinate& d, const SliceAtomAutomaton& slice, bool slice_language_finite,
    std::size_t budget) const {
  if (d.runtime_index != runtime_index_ || !slice_shape_ok(slice, slice.live.size())) return 2;
  std::lock_guard lock(mutex_);
  return transparent_from_locked(d.coordinate, slice, slice_language_finite, budget);
}

std::pair<bool, std::uint32_t> VirtualResidualRuntime::parser_transparent_byte_dfa_repeat_radius(
    std::uint32_t state, const SliceAtomAutomaton& slice, std::uint32_t max_repeat, std::size_t budget) const {
  constexpr std::pair<bool, std::uint32_t> kNotFound{false, 0};
  const std::size_t n = slice.accepting.size();
  if (n == 0 || slice.live.size() != n || max_repeat == 0 || !slice_shape_ok(slice, n)) return kNotFound;
  if (slice.accepting[slice.start] != 0 || !handles_state(state)) return kNotFound;
  std::lock_guard lock(mutex_);
  const std::optional<Coordinate> coordinate = coordinate_locked(state);
  if (!coordinate) return kNotFound;
  const std::uint64_t key = slice_atom_key(slice);
  auto exact_it = store_.slice_atom_body_exact_cache.find(key);
  if (exact_it == store_.slice_atom_body_exact_cache.end()) {
    if (!store_.oracle) return kNotFound;
    exact_it = store_.slice_atom_body_exact_cache.emplace(key, store_.oracle->slice_atom_is_exact_body_code(slice)).first;
  }
  const bool exact = exact_it->second;
  const bool profile = profile_proof_phases_;
  const std::string envelope = profile ? coordinate->envelope.debug_string() : std::string();
  if (profile) {
    diag::line("[quenlor/profile][virtual_radius_fast] state=%u terminal=%u envelope=%s atom_body=%s max_repeat=%u",
               state, terminal_, envelope.c_str(), exact ? "true" : "false", max_repeat);
  }
  const auto found = [&](const char* proof, std::uint32_t r) {
    if (profile) diag::line("[quenlor/profile][virtual_radius_fast] state=%u terminal=%u %s=%u", state, terminal_, proof, r);
    return std::make_pair(true, r);
  };
  if (!store_.oracle) return kNotFound;
  BoundedCodeIntersectionOracle& oracle = *store_.oracle;
  const auto* body = std::get_if<Env::Body>(&coordinate->envelope.v);
  const bool boundary_exact = exact && body != nullptr && body->body_state == 0;

  std::optional<std::uint32_t> probe =
      oracle.uniform_slice_repeat_radius(*coordinate, exact, key, store_.slice_atom_pattern_targets_cache,
                                         store_.boundary_table.get(), slice, 1);
  if (probe && (*probe == 0 || max_repeat <= 1)) return found("zero_probe_radius", *probe);
  if (std::optional<std::uint32_t> r =
          oracle.invariant_body_repeat_radius(*coordinate, exact, probe == 1u, max_repeat)) {
    return found("fast_radius", *r);
  }
  if (boundary_exact && !store_.boundary_table) {
    const auto started = std::chrono::steady_clock::now();
    std::optional<std::vector<base::BitSet>> table = oracle.body_boundary_future_sets();
    const bool built = table.has_value();
    if (built) store_.boundary_table = std::make_shared<const std::vector<base::BitSet>>(std::move(*table));
    if (profile) {
      diag::line("[quenlor/profile][virtual_radius_future_table] state=%u terminal=%u pattern_states=%zu max=%llu "
                 "built=%s ms=%.3f",
                 state, terminal_, oracle.pattern_state_count(), static_cast<unsigned long long>(oracle.max),
                 built ? "true" : "false", ms_since(started));
    }
  }
  const std::shared_ptr<const std::vector<base::BitSet>> table = store_.boundary_table;
  if (std::optional<std::uint32_t> r = oracle.uniform_slice_repeat_radius(
          *coordinate, exact, key, store_.slice_atom_pattern_targets_cache, table.get(), slice, max_repeat)) {
    return found("uniform_slice_radius", *r);
  }

  // Exploration: the least number of accepting slice states a path enters
  // before the terminal can die bounds the radius.
  if (!store_.oracle_byte_to_class) store_.oracle_byte_to_class = oracle.byte_to_class_map();
  const std::vector<std::uint8_t> reps = joint_representatives(slice, *store_.oracle_byte_to_class);
  std::vector<std::vector<std::pair<std::uint32_t, std::uint8_t>>> reverse(n);
  for (std::uint32_t s = 0; s < n; ++s) {
    std::vector<std::uint32_t> recorded;
    for (std::uint32_t cls = 0; cls < slice.class_count; ++cls) {
      const std::uint32_t t = slice.transitions[std::size_t{s} * slice.class_count + cls];
      if (t >= n || std::find(recorded.begin(), recorded.end(), t) != recorded.end()) continue;
      recorded.push_back(t);
      reverse[t].emplace_back(s, slice.accepting[t]);
    }
  }
  // Fewest accepting states entered from a state to an accepting one (0-1
  // search backwards).
  std::vector<std::uint32_t> crossing(n, kNone);
  std::deque<std::uint32_t> order;
  for (std::uint32_t s = 0; s < n; ++s) {
    if (slice.accepting[s] != 0) {
      crossing[s] = 0;
      order.push_back(s);
    }
  }
  while (!order.empty()) {
    const std::uint32_t t = order.front();
    order.pop_front();
    for (const auto& [s, a] : reverse[t]) {
      const std::uint32_t candidate = crossing[t] == kNone ? kNone : crossing[t] + a;
      if (candidate < crossing[s]) {
        crossing[s] = candidate;
        if (a == 1) {
          order.push_back(s);
        } else {
          order.push_front(s);
        }
      }
    }
  }
  const auto sat = [](std::uint32_t a, std::uint32_t b) { return a > kNone - b ? kNone : a + b; };
  std::uint32_t best = sat(max_repeat, 1);
  std::size_t steps = 0;
  LivenessMemo memo{oracle, table.get(), {}};
  absl::flat_hash_map<std::pair<std::uint32_t, Coordinate>, std::uint32_t> least;
  least[{slice.start, *coordinate}] = 0;
  struct Item {
    Coordinate c;
    std::uint32_t s, k;
  };
  std::deque<Item> queue{{*coordinate, slice.start, 0}};
  while (!queue.empty()) {
    const Item item = queue.front();
    queue.pop_front();
    const auto it = least.find({item.s, item.c});
    if (it == least.end() || it->second != item.k || item.k >= best || item.k > max_repeat) continue;
    for (std::uint8_t r : reps) {
      const std::uint32_t t = slice_target(slice, item.s, r);
      if (t >= n || slice.live[t] != 1 || crossing[t] == kNone) continue;
      const std::uint32_t a = slice.accepting[t] != 0 ? 1 : 0;
      const std::uint32_t j = sat(item.k, a);
      const std::uint32_t i = sat(j, crossing[t]);
      if (i > max_repeat) continue;
      if (++steps > budget) return kNotFound;
      const std::optional<Coordinate> next = oracle.step_coordinate(item.c, r);
      if (!next) {
        best = std::min(best, i);
        continue;
      }
      const std::uint8_t alive = memo.alive(*next);
      if (alive == 2) return kNotFound;
      if (alive == 0) {
        best = std::min(best, i);
        continue;
      }
      if (j >= best || j > max_repeat) continue;
      auto [slot, fresh] = least.try_emplace({t, *next}, j);
      if (!fresh && slot->second <= j) continue;
      slot->second = j;
      if (a == 1) {
        queue.push_back({*next, t, j});
      } else {
        queue.push_front({*next, t, j});
      }
    }
  }
  return {true, std::min(max_repeat, best - 1)};
}

void VirtualResidualRuntime::prepare_master_slice_artifacts(const SliceAtomAutomaton& slice,
                                                            std::uint32_t cap) const {
  const std::size_t n = slice.accepting.size();
  if (cap == 0 || n == 0 || slice.live.size() != n || !slice_shape_ok(slice, n) || slice.accepting[slice.start] != 0) {
    return;
  }
  std::lock_guard lock(mutex_);
  if (!store_.oracle) return;
  BoundedCodeIntersectionOracle& oracle = *store_.oracle;
  if (!store_.boundary_table) {
    const bool profile = profile_proof_phases_;
    const auto started = std::chrono::steady_clock::now();
    std::optional<std::vector<base::BitSet>> table = oracle.body_boundary_future_sets();
    std::size_t rows = 0, words = 0, set_bits = 0;
    if (table) {
      rows = table->size();
      for (const base::BitSet& row : *table) {
        words += row.word_count();
        set_bits += row.count_ones();
      }
    }
    const bool built = table.has_value();
    if (built) store_.boundary_table = std::make_shared<const std::vector<base::BitSet>>(std::move(*table));
    if (profile) {
      diag::line("[quenlor/profile][virtual_radius_future_table_prep] terminal=%u pattern_states=%zu max=%llu "
                 "built=%s rows=%zu words=%zu raw_word_bytes=%zu set_bits=%zu ms=%.3f",
                 terminal_, oracle.pattern_state_count(), static_cast<unsigned long long>(oracle.max),
                 built ? "true" : "false", rows, words, 8 * words, set_bits, ms_since(started));
    }
  }
  const std::uint64_t key = slice_atom_key(slice);
  auto exact = store_.slice_atom_body_exact_cache.find(key);
  if (exact == store_.slice_atom_body_exact_cache.end()) {
    exact = store_.slice_atom_body_exact_cache.emplace(key, oracle.slice_atom_is_exact_body_code(slice)).first;
  }
  if (!exact->second) return;
  const std::vector<base::BitSet>* table = store_.boundary_table.get();
  std::optional<Coordinate> c = Coordinate{0, Env{Env::Prefix{0}}};
  if (oracle.prefix->empty()) return;
  for (std::uint8_t b : *oracle.prefix) {
    c = oracle.step_coordinate(*c, b);
    if (!c) return;
  }
  const auto at_boundary = [](const Coordinate& x) {
    const auto* body = std::get_if<Env::Body>(&x.envelope.v);
    return body != nullptr && body->body_state == 0;
  };
  if (!at_boundary(*c)) return;
  const auto radius = [&](const Coordinate& x) {
    (void)oracle.uniform_slice_repeat_radius(x, true, key, store_.slice_atom_pattern_targets_cache, table, slice, cap);
  };
  radius(*c);
  // One step into the slice's first accepting state: the images from the
  // next boundary too.
  for (unsigned b = 0; b < 256; ++b) {
    const std::uint32_t t = slice_target(slice, slice.start, static_cast<std::uint8_t>(b));
    if (t >= n || slice.accepting[t] == 0) continue;
    std::optional<Coordinate> next = oracle.step_coordinate(*c, static_cast<std::uint8_t>(b));
    if (next && at_boundary(*next)) {
      radius(*next);
      break;
    }
  }
}

std::tuple<bool, std::size_t, std::size_t> VirtualResidualRuntime::slice_cache_sizes() const {
  std::lock_guard lock(mutex_);
  return {store_.boundary_table != nullptr, store_.slice_atom_body_exact_cache.size(),
          store_.slice_atom_pattern_targets_cache.size()};
}

void prepare_virtual_residual_master_slice_artifacts(const Tokenizer& tokenizer, const SliceAtomAutomaton& slice,
                                                     std::uint32_t cap) {
  for (const auto& runtime : tokenizer.virtual_residuals()) runtime->prepare_master_slice_artifacts(slice, cap);
}

std::uint8_t virtual_residual_parser_transparent_byte_dfa(const Tokenizer& tokenizer, std::uint32_t state,
                                                          const SliceAtomAutomaton& slice, bool slice_language_finite,
                                                          std::size_t budget) {
  const VirtualResidualRuntime* runtime = virtual_residual_owner(tokenizer, state);
  return runtime ? runtime->parser_transparent_byte_dfa(state, slice, slice_language_finite, budget) : 2;
}

std::uint8_t virtual_residual_direct_coordinate_parser_transparent_byte_dfa(const Tokenizer& tokenizer,
                                                                            const VirtualResidualDirectCoordinate& d,
                                                                            const SliceAtomAutomaton& slice,
                                                                            bool slice_language_finite,
                                                                            std::size_t budget) {
  const auto& runtimes = tokenizer.virtual_residuals();
  if (d.runtime_index >= runtimes.size()) return 2;
  return runtimes[d.runtime_index]->direct_coordinate_parser_transparent_byte_dfa(d, slice, slice_language_finite,
                                                                                   budget);
}

std::pair<bool, std::uint32_t> virtual_residual_parser_transparent_byte_dfa_repeat_radius(
    const Tokenizer& tokenizer, std::uint32_t state, const SliceAtomAutomaton& slice, std::uint32_t max_repeat,
    std::size_t budget) {
  const VirtualResidualRuntime* runtime = virtual_residual_owner(tokenizer, state);
  if (runtime == nullptr) return {false, 0};
  return runtime->parser_transparent_byte_dfa_repeat_radius(state, slice, max_repeat, budget);
}

}  // namespace quenlor::lexer
