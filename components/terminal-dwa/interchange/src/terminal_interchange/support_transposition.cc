// The support transposition certificate of a swap (a, b): a permutation of
// the support quotient's classes that keeps every class's transitions and
// maps each successor's output onto the swapped output of the image's
// successor. Only classes in the joint cone of a and b can see the swap, so
// the permutation is fixed elsewhere and is kept as a short deviation list.
// It is proposed by pairing the two supports side by side (the template)
// or, when that fails, by a bounded search over a joint cone of at most 12
// classes; either way the validity check decides, so a proposal never
// certifies on its own.
#include <algorithm>
#include <array>
#include <chrono>
#include <string>

#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/terminal_interchange/interchangeability_dfa.h"
#include "search_order.h"

namespace quenlor::terminal_dwa::terminal_interchange {
namespace support_transposition_detail {

constexpr std::size_t kSearchMaxClasses = 12;
constexpr std::uint64_t kSearchMaxSteps = 50000;
constexpr std::uint32_t kNone = ~std::uint32_t{0};

std::uint32_t image_of(const DeviationList& deviations, std::uint32_t cls) {
  const auto it = std::lower_bound(deviations.begin(), deviations.end(), std::make_pair(cls, std::uint32_t{0}));
  return it != deviations.end() && it->first == cls ? it->second : cls;
}

std::uint8_t sides_of(const TerminalSupport& support, std::uint32_t cls) {
  const auto it = std::lower_bound(support.begin(), support.end(), std::make_pair(cls, std::uint8_t{0}));
  return it != support.end() && it->first == cls ? it->second : 0;
}

// Calls `visit(p, q)` for every byte of either row, a byte missing from one
// row pairing the other's destination with the dead state; stops at the
// first false.
template <typename Visit>
bool zip_rows(const RestrictedTopology& topology, std::uint32_t r, std::uint32_t s, Visit&& visit) {
  const std::uint32_t D = topology.dead_state;
  const auto left = r < D ? topology.row(r) : std::span<const TopologyTransition>{};
  const auto right = s < D ? topology.row(s) : std::span<const TopologyTransition>{};
  std::size_t i = 0, j = 0;
  while (i < left.size() || j < right.size()) {
    if (j == right.size() || (i < left.size() && left[i].byte < right[j].byte)) {
      if (!visit(left[i].destination, D)) return false;
      ++i;
    } else if (i == left.size() || right[j].byte < left[i].byte) {
      if (!visit(D, right[j].destination)) return false;
      ++j;
    } else {
      if (!visit(left[i].destination, right[j].destination)) return false;
      ++i;
      ++j;
    }
  }
  return true;
}

bool moves_root(const DeviationList& deviations, std::uint32_t root) { return image_of(deviations, root) != root; }

}  // namespace support_transposition_detail
namespace stx = support_transposition_detail;

std::optional<DeviationList> InterchangeabilityDfa::support_transposition_deviations_from_supports(
    const TerminalSupport& a, const TerminalSupport& b) {
  std::array<std::vector<std::uint32_t>, 3> bucket_a, bucket_b;
  auto put = [](std::array<std::vector<std::uint32_t>, 3>& buckets, std::uint32_t cls, std::uint8_t sides) {
    QUENLOR_INVARIANT(sides >= 1 && sides <= 3, "TI support sides out of range: " + std::to_string(sides));
    buckets[sides - 1].push_back(cls);
  };
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    if (j == b.size() || (i < a.size() && a[i].first < b[j].first)) {
      put(bucket_a, a[i].first, a[i].second);
      ++i;
    } else if (i == a.size() || b[j].first < a[i].first) {
      put(bucket_b, b[j].first, b[j].second);
      ++j;
    } else {
      if (a[i].second != b[j].second) {
        put(bucket_a, a[i].first, a[i].second);
        put(bucket_b, b[j].first, b[j].second);
      }
      ++i;
      ++j;
    }
  }
  DeviationList pairs;
  for (std::size_t side = 0; side < 3; ++side) {
    if (bucket_a[side].size() != bucket_b[side].size()) return std::nullopt;
    for (std::size_t k = 0; k < bucket_a[side].size(); ++k) {
      pairs.emplace_back(bucket_a[side][k], bucket_b[side][k]);
      pairs.emplace_back(bucket_b[side][k], bucket_a[side][k]);
    }
  }
  std::sort(pairs.begin(), pairs.end());
  for (std::size_t k = 1; k < pairs.size(); ++k) {
    if (pairs[k].first == pairs[k - 1].first) return std::nullopt;
  }
  return pairs;
}

bool InterchangeabilityDfa::support_deviations_are_valid(const SupportQuotient& quotient, std::uint32_t a,
                                                         std::uint32_t b, std::span<const std::uint32_t> classes,
                                                         const DeviationList& deviations) const {
  const RestrictedTopology& topology = *topology_;
  const std::uint32_t root = quotient.class_of(topology.start_state);
  if (!deviations.empty() && stx::moves_root(deviations, root)) return false;
  SparseSwappedOutputIds swapped = swapped_ids(a, b);
  const std::vector<std::uint32_t>& outputs = *output_of_state_;
  for (std::uint32_t x : classes) {
    const std::uint32_t y = stx::image_of(deviations, x);
    const bool ok = stx::zip_rows(topology, quotient.representative_of(x), quotient.representative_of(y),
                                   [&](std::uint32_t p, std::uint32_t q) {
                                     return stx::image_of(deviations, quotient.class_of(p)) ==
                                                quotient.class_of(q) &&
                                            swapped.id(outputs[p]) == outputs[q];
                                   });
    if (!ok) return false;
  }
  return true;
}

std::vector<std::uint32_t> InterchangeabilityDfa::joint_cone(const TerminalSupport& a, const TerminalSupport& b,
                                                             std::size_t limit) const {
  const SupportQuotient& quotient = *support_quotient_;
  std::vector<std::uint8_t> seen(quotient.class_count(), 0);
  std::vector<std::uint32_t> cone;
  bool over = false;
  auto add = [&](std::uint32_t c) {
    QUENLOR_INVARIANT(c < seen.size(), "TI support class " + std::to_string(c) + " out of range");
    if (seen[c]) return;
    if (cone.size() >= limit) {
      over = true;
      return;
    }
    seen[c] = 1;
    cone.push_back(c);
  };
  for (const auto& [c, sides] : a) add(c);
  for (const auto& [c, sides] : b) add(c);
  for (std::size_t i = 0; i < cone.size() && !over; ++i) {
    for (std::uint32_t p : quotient.class_predecessors[cone[i]]) add(p);
  }
  if (over) cone.clear();
  return cone;
}

std::optional<DeviationList> InterchangeabilityDfa::support_transposition_search_deviations_with_supports(
    std::uint32_t a, std::uint32_t b, const TerminalSupport& support_a, const TerminalSupport& support_b) const {
  QUENLOR_INVARIANT(support_quotient_ != nullptr, "support quotient initialized");
  const SupportQuotient& quotient = *support_quotient_;
  const std::vector<std::uint32_t> cone = joint_cone(support_a, support_b, stx::kSearchMaxClasses);
  if (cone.empty()) return std::nullopt;
  const RestrictedTopology& topology = *topology_;
  const std::uint32_t root = quotient.class_of(topology.start_state);
  const std::uint32_t dead = quotient.class_of(topology.dead_state);
  SparseSwappedOutputIds swapped = swapped_ids(a, b);
  const std::vector<std::uint32_t>& outputs = *output_of_state_;
  const std::size_t n = cone.size();
  std::vector<std::vector<std::size_t>> candidates(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t x = cone[i];
    const std::uint8_t ax = stx::sides_of(support_a, x);
    const std::uint8_t bx = stx::sides_of(support_b, x);
    for (std::size_t j = 0; j < n; ++j) {
      const std::uint32_t y = cone[j];
      if (x == root && y != root) continue;
      if (x == dead && y != dead) continue;
      if (stx::sides_of(support_a, y) != bx || stx::sides_of(support_b, y) != ax) continue;
      const bool outputs_match = stx::zip_rows(
          topology, quotient.representative_of(x), quotient.representative_of(y),
          [&](std::uint32_t p, std::uint32_t q) { return swapped.id(outputs[p]) == outputs[q]; });
      if (outputs_match) candidates[i].push_back(j);
    }
    if (candidates[i].empty()) return std::nullopt;
  }
  const std::vector<std::size_t> order = fewest_candidates_first(candidates);

  // Depth-first over `order` with an explicit stack of candidate cursors;
  // every assignment step counts against one budget for the whole search.
  std::vector<std::size_t> assignment(n, n);
  std::vector<std::uint8_t> used(n, 0);
  std::vector<std::size_t> cursor(n + 1, 0);
  std::uint64_t steps = 0;
  std::size_t depth = 0;
  // Undoes the assignment one level up; false when there is none or the
  // budget is spent.
  const auto step_back = [&] {
    if (depth == 0) return false;
    --depth;
    const std::size_t back = order[depth];
    used[assignment[back]] = 0;
    assignment[back] = n;
    return steps < stx::kSearchMaxSteps;
  };
  while (true) {
    if (depth == n) {
      DeviationList deviations;
      for (std::size_t i = 0; i < n; ++i) {
        if (cone[assignment[i]] != cone[i]) deviations.emplace_back(cone[i], cone[assignment[i]]);
      }
      std::sort(deviations.begin(), deviations.end());
      if (support_deviations_are_valid(quotient, a, b, cone, deviations)) return deviations;
      if (!step_back()) return std::nullopt;
      continue;
    }
    const std::size_t pos = order[depth];
    const std::vector<std::size_t>& options = candidates[pos];
    std::size_t& k = cursor[depth];
    while (k < options.size() && used[options[k]]) ++k;
    if (k == options.size()) {
      k = 0;
      if (!step_back()) return std::nullopt;
      continue;
    }
    if (steps >= stx::kSearchMaxSteps) return std::nullopt;
    ++steps;
    assignment[pos] = options[k];
    used[options[k]] = 1;
    ++k;
    ++depth;
    cursor[depth] = 0;
  }
}

std::optional<InterchangeMap> InterchangeabilityDfa::map_from_deviations(const DeviationList& deviations) const {
  return map_from_deviations(*support_quotient_, deviations);
}

std::optional<InterchangeMap> InterchangeabilityDfa::map_from_deviations(const SupportQuotient& quotient,
                                                                         const DeviationList& deviations) {
  const ScannerProjection& projection = quotient.projection;
  const std::vector<std::uint8_t>& has_raw = quotient.class_has_raw_state;
  for (const auto& [x, y] : deviations) {
    if (y >= has_raw.size() || !has_raw[y]) return std::nullopt;
  }
  return InterchangeMap(InterchangeMap::Projection{
      projection.raw_count, projection.raw_to_internal, projection.internal_to_raw,
      std::make_shared<const std::vector<std::pair<std::uint32_t, std::uint32_t>>>(deviations)});
}

std::optional<InterchangeMap> InterchangeabilityDfa::support_transposition_interchange_map(std::uint32_t a,
                                                                                           std::uint32_t b) {
  const bool profiling = settings_.profile_l2p_timing;
  ensure_terminal_quotient_output_support(a);
  ensure_terminal_quotient_output_support(b);
  QUENLOR_INVARIANT(terminal_quotient_output_supports_.has_value(), "terminal quotient output supports initialized");
  const std::optional<TerminalSupport>& support_a = (*terminal_quotient_output_supports_)[a];
  const std::optional<TerminalSupport>& support_b = (*terminal_quotient_output_supports_)[b];
  if (!support_a || !support_b) {
    ++profile_.support_transposition_no_template;
    return std::nullopt;
  }
  const auto started = std::chrono::steady_clock::now();
  std::optional<DeviationList> proposal = support_transposition_deviations_from_supports(*support_a, *support_b);
  if (profiling) profile_.support_template_ns += ns_since(started);
  if (!proposal) {
    ++profile_.support_transposition_no_template;
  } else if (std::optional<InterchangeMap> map = support_transposition_interchange_map_from_deviations(a, b, *proposal)) {
    return map;
  }
  std::optional<DeviationList> searched = support_transposition_search_deviations_with_supports(
      a, b, *(*terminal_quotient_output_supports_)[a], *(*terminal_quotient_output_supports_)[b]);
  if (!searched) return std::nullopt;
  return support_transposition_interchange_map_from_deviations(a, b, *searched);
}

std::optional<InterchangeMap> InterchangeabilityDfa::support_transposition_interchange_map_from_deviations(
    std::uint32_t a, std::uint32_t b, const DeviationList& deviations) {
  QUENLOR_INVARIANT(support_quotient_ != nullptr, "support quotient initialized");
  QUENLOR_INVARIANT(terminal_quotient_output_supports_.has_value(), "terminal quotient output supports initialized");
  QUENLOR_INVARIANT(a < terminal_quotient_output_supports_->size() && (*terminal_quotient_output_supports_)[a],
                    "left terminal support initialized");
  QUENLOR_INVARIANT(b < terminal_quotient_output_supports_->size() && (*terminal_quotient_output_supports_)[b],
                    "right terminal support initialized");
  const bool profiling = settings_.profile_l2p_timing;
  const SupportQuotient& quotient = *support_quotient_;
  const std::uint32_t root = quotient.class_of(topology_->start_state);
  if (stx::moves_root(deviations, root)) {
    ++profile_.support_transposition_root_rejected;
    return std::nullopt;
  }
  const auto verify_started = std::chrono::steady_clock::now();
  auto verify_done = [&] {
    if (profiling) profile_.support_verify_ns += ns_since(verify_started);
  };
  // A class fixed by the permutation cannot keep a transition into a moved
  // class, so moved classes must agree on their labelled predecessors.
  for (const auto& [x, y] : deviations) {
    const auto& from = quotient.class_labelled_predecessors[x];
    const auto& to = quotient.class_labelled_predecessors[y];
    bool ok = from.size() == to.size();
    for (std::size_t i = 0; ok && i < from.size(); ++i) {
      ok = std::binary_search(to.begin(), to.end(),
                              std::make_pair(from[i].first, stx::image_of(deviations, from[i].second)));
    }
    if (!ok) {
      verify_done();
      ++profile_.support_transposition_incoming_rejected;
      return std::nullopt;
    }
  }
  const auto cone_started = std::chrono::steady_clock::now();
  std::vector<std::uint32_t> classes;
  for (const auto& [c, sides] : *(*terminal_quotient_output_supports_)[a]) classes.push_back(c);
  for (const auto& [c, sides] : *(*terminal_quotient_output_supports_)[b]) classes.push_back(c);
  for (const auto& [x, y] : deviations) {
    classes.push_back(x);
    classes.push_back(y);
  }
  std::sort(classes.begin(), classes.end());
  classes.erase(std::unique(classes.begin(), classes.end()), classes.end());
  if (profiling) profile_.support_cone_ns += ns_since(cone_started);
  const bool valid = support_deviations_are_valid(quotient, a, b, classes, deviations);
  verify_done();
  if (!valid) {
    ++profile_.support_transposition_signature_rejected;
    return std::nullopt;
  }
  ++profile_.support_transposition_certified;
  return map_from_deviations(deviations);
}

const TerminalSupport& InterchangeabilityDfa::scratch_support(std::uint32_t t) const {
  if (terminal_quotient_output_supports_ && t < terminal_quotient_output_supports_->size() &&
      (*terminal_quotient_output_supports_)[t]) {
    return *(*terminal_quotient_output_supports_)[t];
  }
  return terminal_support_parallel(t);
}

std::optional<InterchangeMap> InterchangeabilityDfa::support_transposition_interchange_map_scratch(
    std::uint32_t a, std::uint32_t b) const {
  const TerminalSupport& support_a = scratch_support(a);
  const TerminalSupport& support_b = scratch_support(b);
  if (std::optional<DeviationList> proposal = support_transposition_deviations_from_supports(support_a, support_b)) {
    if (std::optional<InterchangeMap> map = support_transposition_interchange_map_from_deviations_scratch(a, b, *proposal)) {
      return map;
    }
  }
  std::optional<DeviationList> searched = support_transposition_search_deviations_with_supports(a, b, support_a, support_b);
  if (!searched) return std::nullopt;
  return support_transposition_interchange_map_from_deviations_scratch(a, b, *searched);
}

std::optional<InterchangeMap> InterchangeabilityDfa::support_transposition_interchange_map_from_deviations_scratch(
    std::uint32_t a, std::uint32_t b, const DeviationList& deviations) const {
  QUENLOR_INVARIANT(support_quotient_ != nullptr, "support quotient pre-built");
  const SupportQuotient& quotient = *support_quotient_;
  if (stx::moves_root(deviations, quotient.class_of(topology_->start_state))) return std::nullopt;
  // The cone is closed under predecessors, so checking all of it also
  // covers every transition into a moved class.
  std::vector<std::uint32_t> cone = joint_cone(scratch_support(a), scratch_support(b), ~std::size_t{0});
  for (const auto& [x, y] : deviations) {
    cone.push_back(x);
    cone.push_back(y);
  }
  std::sort(cone.begin(), cone.end());
  cone.erase(std::unique(cone.begin(), cone.end()), cone.end());
  if (!support_deviations_are_valid(quotient, a, b, cone, deviations)) return std::nullopt;
  return map_from_deviations(deviations);
}

}  // namespace quenlor::terminal_dwa::terminal_interchange
