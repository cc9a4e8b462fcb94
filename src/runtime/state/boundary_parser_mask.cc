// The boundary parser mask (boundary_mask.h): a weighted automaton read
// over each parser stack from its top down yields, per TSID, the boundary
// tokens that may follow. A graph of one stack is read directly; a graph of
// several is split into groups of one accumulator, each walked as a whole
// through the mask queue so that stacks sharing structure share the work.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <absl/strings/str_join.h>

#include "quenlor/invariant/diagnostics.h"
#include "runtime/state/boundary_mask.h"
#include "runtime/state/constraint_state.h"
#include "runtime/static_mask/constraint_queries.h"
#include "runtime/switches.h"

namespace quenlor::runtime {
namespace boundary_mask {
namespace {

using static_mask::Words;
using weighted_automata::DWA;

constexpr std::int32_t kAnyLabel = 0x7FFFFFFE;

std::uint64_t low_bits(std::uint32_t count) { return count >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1; }

const parser_dwa::finite_programs::SmallBoundaryArc* compact_arc(
    const parser_dwa::finite_programs::SmallBoundaryDwaState& state, std::uint32_t value) {
  const auto& arcs = state.transitions;
  const auto own = std::find_if(arcs.begin(), arcs.end(),
                                [&](const auto& a) { return static_cast<std::uint32_t>(a.label) == value; });
  if (own != arcs.end()) return &*own;
  const auto any = std::find_if(arcs.begin(), arcs.end(), [](const auto& a) { return a.label == kAnyLabel; });
  return any != arcs.end() ? &*any : nullptr;
}

const weighted_automata::DwaArc* dwa_arc(const DWA& dwa, std::uint32_t state, std::uint32_t value) {
  const weighted_automata::DwaRowMap& row = dwa.states[state].transitions.view();
  auto it = row.find(static_cast<std::int32_t>(value));
  if (it == row.end()) it = row.find(kAnyLabel);
  return it == row.end() ? nullptr : &it->second;
}

// The compact automaton's weight word in column `tsid`; 0 for an id
// without a row.
std::uint64_t compact_weight(const parser_dwa::finite_programs::SmallBoundaryDwa& dwa, std::uint32_t id, std::uint32_t tsid) {
  return id < dwa.weights.size() ? dwa.weights[id][tsid] : 0;
}

std::string id_list(const std::vector<std::uint32_t>& ids) { return "[" + absl::StrJoin(ids, ", ") + "]"; }

template <typename Span>
std::string top_first_list(const Span& s) {
  return "[" + absl::StrJoin(s.begin(), s.end(), ", ") + "]";
}

// Every set bit of the words, ascending.
template <typename F>
bool for_each_bit(std::span<const std::uint64_t> words, F&& f) {
  for (std::size_t w = 0; w < words.size(); ++w) {
    for (std::uint64_t bits = words[w]; bits != 0; bits &= bits - 1) {
      if (!f(static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits))))) return false;
    }
  }
  return true;
}

std::uint64_t nanos_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

std::uint64_t accepted_mask_for_stack(const SmallBoundaryDwa& dwa, std::uint32_t tsid,
                                      std::span<const std::uint32_t> stack) {
  // The columns of a weight row hold at most 16 TSIDs.
  if (tsid >= dwa.tsid_count || tsid >= 16) return 0;
  std::uint64_t live = low_bits(dwa.token_count);
  std::uint64_t result = 0;
  std::uint32_t state = 0;
  std::size_t i = 0;
  while (state < dwa.states.size()) {
    const auto& row = dwa.states[state];
    if (row.final_weight != 0 && row.final_weight < dwa.weights.size()) {
      result |= live & dwa.weights[row.final_weight][tsid];
    }
    if (i == stack.size()) break;
    const auto* arc = compact_arc(row, stack[i]);
    if (arc == nullptr || arc->weight >= dwa.weights.size()) break;
    live &= dwa.weights[arc->weight][tsid];
    ++i;
    state = arc->target;
    if (live == 0) break;
  }
  return result;
}

Words accepted_dense_for_stack(const DWA& dwa, std::uint32_t tsid, std::span<const std::uint32_t> stack,
                               std::size_t token_count) {
  const std::size_t words = (token_count + 63) / 64;
  Words accepted(words, 0);
  if (token_count == 0) return accepted;
  Words live(words, ~std::uint64_t{0});
  if (token_count % 64 != 0) live.back() = low_bits(static_cast<std::uint32_t>(token_count % 64));
  const static_mask::DenseRows rows;
  std::uint32_t state = dwa.start_state;
  std::size_t i = 0;
  while (true) {
    if (state < dwa.states.size() && dwa.states[state].final_weight) {
      const RuntimeWeightRef final_weight = RuntimeWeightRef::owned(*dwa.states[state].final_weight);
      if (final_weight.is_full()) {
        for (std::size_t w = 0; w < words; ++w) accepted[w] |= live[w];
      } else if (const std::optional<RuntimeTokenSetRef> set = final_weight.token_set_for_tsid(tsid)) {
        DenseMaskAcc::or_dense_and_runtime_token_set_into(live, *set, rows, accepted);
      }
    }
    if (i == stack.size() || state >= dwa.states.size()) break;
    const weighted_automata::DwaArc* arc = dwa_arc(dwa, state, stack[i]);
    if (arc == nullptr) break;
    const RuntimeWeightRef weight = RuntimeWeightRef::owned(arc->weight);
    if (weight.is_full()) {
      if (static_mask::all_zero(live)) break;
    } else {
      const std::optional<RuntimeTokenSetRef> set = weight.token_set_for_tsid(tsid);
      if (!set) break;
      const static_mask::SharedWords narrowed = DenseMaskAcc::intersect_dense_with_runtime_token_set(live, *set, rows);
      if (narrowed == nullptr || static_mask::all_zero(*narrowed)) break;
      live = *narrowed;
    }
    state = arc->target;
    ++i;
  }
  return accepted;
}

MaskGss boundary_queue_seed(const GroupGss& group, const DenseMaskAcc& initial, const BoundaryFilter& filter) {
  const MaskGss seeded = group.apply<DenseMaskAcc>([&](const glr::UnitAcc&) { return initial; });
  MaskGss out = filter.passes_empty() ? seeded.isolate(std::nullopt) : MaskGss();
  for (const std::uint32_t top : glr::children_keys(*seeded.top())) {
    if (!filter.passes_top(top)) continue;
    MaskGss part = seeded.isolate(top);
    if (part.is_empty()) continue;
    out = out.is_empty() ? std::move(part) : out.merge(part);
  }
  return out;
}

namespace {

// Keeps the union of what the final steps contribute.
void merge_result(std::optional<DenseMaskAcc>& result, std::optional<DenseMaskAcc> x) {
  if (!x) return;
  if (!result) {
    result = std::move(x);
  } else {
    result->merge_in_place(*x);
  }
}

}  // namespace

std::optional<DenseMaskAcc> boundary_mask64_via_shared_queue(const SmallBoundaryDwa& dwa, std::uint32_t tsid,
                                                             const GroupGss& group, const BoundaryFilter& filter,
                                                             static_mask::MaskQueueMode queue_mode) {
  if (tsid >= dwa.tsid_count || tsid >= 16) return std::nullopt;
  const std::uint64_t valid = low_bits(dwa.token_count);
  const std::optional<DenseMaskAcc> initial = DenseMaskAcc::from_dense(tsid, Words{valid});
  if (!initial) return std::nullopt;
  static_mask::MaskQueue queue(queue_mode);
  queue.enqueue(0, boundary_queue_seed(group, *initial, filter));
  std::optional<DenseMaskAcc> result;
  while (auto item = queue.pop_next()) {
    const auto& [state, graph] = *item;
    if (state >= dwa.states.size()) continue;
    const auto& row = dwa.states[state];
    if (row.final_weight != 0) {
      const std::uint64_t w = compact_weight(dwa, row.final_weight, tsid);
      graph.for_each_acc([&](const DenseMaskAcc& acc) {
        if (acc.empty()) return;
        const DenseMaskAcc::Entry& first = acc.entries().front();
        const std::uint64_t word = first.words->empty() ? 0 : (*first.words)[0];
        merge_result(result, DenseMaskAcc::from_dense(first.tsid, Words{w & word}));
      });
    }
    graph.for_each_decomposed([&](std::uint32_t value, const MaskGss& below) {
      const auto* arc = compact_arc(row, value);
      if (arc == nullptr) return;
      const std::uint64_t w = compact_weight(dwa, arc->weight, tsid);
      if (w == 0) return;
      if (w == valid) {
        queue.enqueue(arc->target, below);
        return;
      }
      queue.enqueue(arc->target, below.apply_and_prune<DenseMaskAcc>([&](const DenseMaskAcc& acc) {
        std::optional<DenseMaskAcc> narrowed;
        if (acc.empty()) return narrowed;
        const DenseMaskAcc::Entry& first = acc.entries().front();
        const std::uint64_t word = first.words->empty() ? 0 : (*first.words)[0];
        narrowed = DenseMaskAcc::from_dense(first.tsid, Words{word & w});
        return narrowed;
      }));
    });
  }
  return result;
}

std::optional<DenseMaskAcc> boundary_weight_mask_via_shared_queue(const DWA& dwa, std::span<const std::uint32_t> tsids,
                                                                  std::size_t token_count, const GroupGss& group,
                                                                  const BoundaryFilter& filter,
                                                                  static_mask::MaskQueueMode queue_mode) {
  if (tsids.empty() || token_count == 0) return std::nullopt;
  Words every((token_count + 63) / 64, ~std::uint64_t{0});
  if (token_count % 64 != 0) every.back() = low_bits(static_cast<std::uint32_t>(token_count % 64));
  const std::optional<DenseMaskAcc> initial =
      DenseMaskAcc::from_dense_arc_for_tsids(tsids, std::make_shared<const Words>(std::move(every)));
  if (!initial) return std::nullopt;
  const static_mask::DenseRows rows;
  static_mask::SmallIntersectionCache memo;
  static_mask::MaskQueue queue(queue_mode);
  queue.enqueue(dwa.start_state, boundary_queue_seed(group, *initial, filter));
  std::optional<DenseMaskAcc> result;
  while (auto item = queue.pop_next()) {
    const auto& [state, graph] = *item;
    if (state >= dwa.states.size()) continue;
    if (const std::optional<weight::Weight>& final_weight = dwa.states[state].final_weight) {
      const RuntimeWeightRef f = RuntimeWeightRef::owned(*final_weight);
      graph.for_each_acc([&](const DenseMaskAcc& acc) {
        if (f.is_full()) {
          merge_result(result, acc);
          return;
        }
        DenseMaskAcc::Entries kept;
        for (const DenseMaskAcc::Entry& e : acc.entries()) {
          const std::optional<RuntimeTokenSetRef> set = f.token_set_for_tsid(e.tsid);
          if (!set) continue;
          static_mask::SharedWords words = DenseMaskAcc::intersect_dense_with_runtime_token_set(*e.words, *set, rows);
          if (words != nullptr && !static_mask::all_zero(*words)) kept.push_back({e.tsid, std::move(words)});
        }
        if (!kept.empty()) merge_result(result, DenseMaskAcc(std::move(kept)));
      });
    }
    graph.for_each_decomposed([&](std::uint32_t value, const MaskGss& below) {
      const weighted_automata::DwaArc* arc = dwa_arc(dwa, state, value);
      if (arc == nullptr) return;
      const RuntimeWeightRef w = RuntimeWeightRef::owned(arc->weight);
      if (w.is_full()) {
        queue.enqueue(arc->target, below);
        return;
      }
      queue.enqueue(arc->target, below.apply_and_prune_no_promote([&](const DenseMaskAcc& acc) {
        return acc.intersect_with_runtime_weight_small_cached(w, rows, memo);
      }));
    });
  }
  return result;
}

}  // namespace boundary_mask

namespace {

using boundary_mask::BoundaryFilter;
using boundary_mask::DenseMaskAcc;
using Clock = std::chrono::steady_clock;
using Tsids = absl::InlinedVector<std::uint32_t, 4>;

Tsids boundary_tsids(const Constraint& constraint, const SegmentedBoundaryParser& parser, bool compact,
                     std::uint32_t tokenizer_state) {
  if (parser.uses_composed_tsid_coordinate && compact) {
    return static_mask::runtime_internal_tsids_for_tokenizer_state(constraint, tokenizer_state).value_or(Tsids{});
  }
  const std::vector<std::uint32_t>& single =
      parser.uses_composed_tsid_coordinate ? constraint.static_tables.state_to_internal_tsid : parser.tokenizer_state_to_tsid;
  if (tokenizer_state >= single.size() || single[tokenizer_state] == boundary_mask::kNone) return {};
  return {single[tokenizer_state]};
}

// The ids of the boundary tokens, and all their model tokens, in the order
// given (a token past the table has none).
void note_tokens(const std::vector<std::vector<std::uint32_t>>& originals, std::uint32_t token,
                 std::vector<std::uint32_t>& internal, std::vector<std::uint32_t>& models) {
  internal.push_back(token);
  if (token < originals.size()) models.insert(models.end(), originals[token].begin(), originals[token].end());
}

void sort_unique(std::vector<std::uint32_t>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// One call's walk of a boundary parser over the state's entries. The
// walked automaton is the recursive one under the compact runtime, else
// the plain one, whose 64-token form serves when it has one.
struct ParserMaskWalk {
  const ConstraintState& state;
  const SegmentedBoundaryParser& parser;
  const weighted_automata::DWA& walked;
  const boundary_mask::SmallBoundaryDwa* small;
  BoundaryFilter filter;
  diag::Sink debug;  // the boundary parser mask's state and stack lines
  std::span<std::uint32_t> mask;
  // The entry being walked, and its top-first profile figures.
  std::uint32_t tokenizer_state = 0;
  Tsids tsids{};
  diag::Sink profiling;  // one timing line per entry
  static_mask::MaskQueueMode queue_mode = static_mask::MaskQueueMode::DepthMerge;  // the shared walks' order
  std::uint64_t paths = 0, depth = 0, allowed_ns = 0, walk_ns = 0, admit_ns = 0;

  const std::vector<std::vector<std::uint32_t>>& originals() const { return parser.internal_token_to_originals; }

  bool admit(std::span<const std::uint64_t> words, const DenseMaskAcc& seed) {
    return boundary_mask::for_each_bit(words, [&](std::uint32_t token) {
      return boundary_mask::admit_boundary_token(state.constraint(), token, originals(), seed, mask);
    });
  }

  // `part()` timed into `sum` when profiling.
  template <typename F>
  auto timed(std::uint64_t& sum, F&& part) {
    if (!profiling.on()) return part();
    const Clock::time_point start = Clock::now();
    auto out = part();
    sum += boundary_mask::nanos_since(start);
    return out;
  }

  // One stack, top first; false when it cannot be answered.
  bool stack(std::span<const std::uint32_t> values, const glr::DisallowAlternatives& acc) {
    ++paths;
    depth = std::max<std::uint64_t>(depth, values.size());
    if (!filter.passes(values)) return true;
    const std::optional<DenseMaskAcc> seed = timed(allowed_ns, [&] { return state.static_seed(acc, tokenizer_state); });
    if (!seed) return false;
    if (small != nullptr) {
      const std::uint64_t m =
          timed(walk_ns, [&] { return boundary_mask::accepted_mask_for_stack(*small, tsids[0], values); });
      if (debug.on()) {
        std::vector<std::uint32_t> internal, models;
        for (std::uint32_t t = 0; t < small->token_count && t < 64; ++t) {
          if (m >> t & 1u) note_tokens(originals(), t, internal, models);
        }
        debug.line(
            "[quenlor/debug][segmented_boundary_stack] top_first=%s tsid=%u accepted_internal=%s "
            "accepted_originals=%s compact=true",
            boundary_mask::top_first_list(values).c_str(), tsids[0], boundary_mask::id_list(internal).c_str(),
            boundary_mask::id_list(models).c_str());
      }
      return timed(admit_ns, [&] { return admit(std::span(&m, 1), *seed); });
    }
    std::vector<std::uint32_t> internal, models;
    for (const std::uint32_t tsid : tsids) {
      const static_mask::Words accepted = timed(walk_ns, [&] {
        return boundary_mask::accepted_dense_for_stack(walked, tsid, values, originals().size());
      });
      if (debug.on()) {
        boundary_mask::for_each_bit(accepted, [&](std::uint32_t t) {
          note_tokens(originals(), t, internal, models);
          return true;
        });
      }
      if (!timed(admit_ns, [&] { return admit(accepted, *seed); })) return false;
    }
    if (debug.on()) {
      sort_unique(internal);
      sort_unique(models);
      debug.line("[quenlor/debug][segmented_boundary_stack] top_first=%s tsids=%s accepted_internal=%s "
                 "accepted_originals=%s",
                 boundary_mask::top_first_list(values).c_str(), boundary_mask::top_first_list(tsids).c_str(),
                 boundary_mask::id_list(internal).c_str(), boundary_mask::id_list(models).c_str());
    }
    return true;
  }

  // A graph of at most one stack, read directly.
  bool top_first(const glr::ParserGss& graph) {
    const Clock::time_point start = profiling.on() ? Clock::now() : Clock::time_point{};
    paths = depth = allowed_ns = walk_ns = admit_ns = 0;
    bool complete = true;
    const bool bounded = graph.for_each_stack_top_first_bounded(
        boundary_mask::kMaxStacksPerEntry,
        [&](std::span<const std::uint32_t> values, const glr::DisallowAlternatives& acc) {
          if (complete) complete = stack(values, acc);
        });
    complete = complete && bounded;
    if (profiling.on()) {
      profiling.line(
          "[quenlor/profile][static_boundary_dag] gss_nodes=0 upper_memo=0 lower_memo=0 groups=0 dwa_steps=0 "
          "weight_unions=0 weight_intersections=0 total_ns=%llu complete=%s compact=single paths=%llu depth=%llu "
          "allowed_ns=%llu walk_ns=%llu admit_ns=%llu",
          static_cast<unsigned long long>(boundary_mask::nanos_since(start)), complete ? "true" : "false",
          static_cast<unsigned long long>(paths), static_cast<unsigned long long>(depth),
          static_cast<unsigned long long>(allowed_ns), static_cast<unsigned long long>(walk_ns),
          static_cast<unsigned long long>(admit_ns));
    }
    return complete;
  }

  // A graph of several stacks, walked once per accumulator group through
  // the mask queue.
  bool shared(const glr::ParserGss& graph) {
    const Clock::time_point start = profiling.on() ? Clock::now() : Clock::time_point{};
    const auto groups = graph.partition_by_accumulator_at_most(SIZE_MAX, SIZE_MAX);
    if (!groups) return false;
    for (const auto& [group, acc] : *groups) {
      const std::optional<DenseMaskAcc> seed = state.static_seed(acc, tokenizer_state);
      if (!seed) return false;
      const std::optional<DenseMaskAcc> accepted =
          small == nullptr
              ? boundary_mask::boundary_weight_mask_via_shared_queue(walked, tsids, originals().size(), group, filter,
                                                                    queue_mode)
              : boundary_mask::boundary_mask64_via_shared_queue(*small, tsids[0], group, filter, queue_mode);
      if (!accepted) continue;
      for (const DenseMaskAcc::Entry& e : accepted->entries()) {
        if (!admit(*e.words, *seed)) return false;
      }
    }
    if (profiling.on()) {
      profiling.line("[quenlor/profile][static_boundary_dag] backend=shared_queue groups=%zu total_ns=%llu complete=true",
                 groups->size(), static_cast<unsigned long long>(boundary_mask::nanos_since(start)));
    }
    return true;
  }
};

}  // namespace

bool ConstraintState::or_segmented_boundary_parser_mask(const SegmentedBoundaryParser& parser,
                                                        const base::BitSet* start_parser_states,
                                                        std::optional<std::uint32_t> start_component,
                                                        bool accepts_empty_stack, std::span<std::uint32_t> mask,
                                                        const SegmentedMaskSwitches& switches) const {
  const bool compact = constraint_->uses_compact_segmented_parser_runtime();
  // Under the compact runtime the start component selects stacks, else the
  // start parser states.
  BoundaryFilter filter{constraint_.get(), compact, start_component, start_parser_states, accepts_empty_stack};
  if (compact) {
    filter.start_parser_states = nullptr;
  } else {
    filter.start_component.reset();
  }
  ParserMaskWalk walk{*this,
                      parser,
                      compact && parser.recursive_parser_dwa ? *parser.recursive_parser_dwa : parser.parser_dwa,
                      !compact && parser.compact_parser_dwa ? &*parser.compact_parser_dwa : nullptr,
                      filter,
                      diag::Sink::when(switches.boundary_debug),
                      mask};
  walk.profiling = diag::Sink::when(switches.boundary_profile);
  walk.queue_mode = switches.queue_mode;
  for (const auto& [tokenizer_state, graph] : parser_states_) {
    walk.tokenizer_state = tokenizer_state;
    walk.tsids = boundary_tsids(*constraint_, parser, compact, tokenizer_state);
    if (walk.debug.on()) {
      walk.debug.line("[quenlor/debug][segmented_boundary_state] global_tokenizer_state=%u boundary_tsids=%s paths=%zu",
                 tokenizer_state, boundary_mask::top_first_list(walk.tsids).c_str(), graph.path_count_at_most(129));
    }
    if (walk.tsids.empty()) continue;
    const bool complete = graph.path_count_at_most(2) < 2 ? walk.top_first(graph) : walk.shared(graph);
    if (!complete) return false;
  }
  return true;
}

}  // namespace quenlor::runtime
