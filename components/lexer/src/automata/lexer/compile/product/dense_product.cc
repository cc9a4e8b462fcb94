// Dense binary intersection and exclusion products over a flat pair grid.
//
// Discovery is breadth-first over pairs: the two class rows of a pair are
// merged with two cursors, a class present on one side only (or leading to
// either side's dead state) is skipped, and a new pair takes the next id.
// The grid is one u32 per cell (u32::MAX = not yet discovered); at most
// 40,000,000 cells, so neither pair ids nor cell indices can overflow u32
// and u64 respectively. Finishing expands class rows into byte rows either
// by listing each class's member bytes and sorting (short rows) or by one
// 256-byte scan over a class-indexed scratch row (long rows); both give the
// same byte-sorted lists.
//
// The yield interval is carried for long loops on pool workers; oneTBB gives
// a running task no way to run one other pending job, so the loops do not
// pause and no result depends on it.
#include "quenlor/lexer/compile/product/dense_product.h"

#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include "automata/lexer/sentinels.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/lexer/settings.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/compile/expr/single_group_analysis.h"

namespace quenlor::lexer {
namespace {

using Clock = std::chrono::steady_clock;
constexpr char kRowsMustMaterialize[] = "deferred dense transition rows must materialize";
// How many pairs the discovery expands between two reads of its stop flag:
// a fraction of a millisecond.
constexpr std::size_t kStopCheckPairs = 4096;

bool accepts_group0(const DFA& dfa, std::uint32_t state) {
  QUENLOR_INVARIANT(state < dfa.num_states(), "index out of bounds: dense product state " + std::to_string(state) +
                                                  " beyond " + std::to_string(dfa.num_states()) + " operand states");
  const base::BitSet& finalizers = dfa.states()[state].finalizers;
  return finalizers.len() > 0 && finalizers.contains(0);
}

base::BitSet one_bit(bool on) {
  base::BitSet set(1);
  if (on) set.set(0);
  return set;
}

// Lazy zero-minimum-repeat components carry their materialized DFA too.
const DFA* dense_operand_dfa(const ProductComponent& component) { return component.dfa_backing(); }

// Calls f(class, left target, right target) for every class both rows have,
// in ascending class order, unless either target is missing or dead.
template <typename F>
void for_each_joint_class(const ClassRow& left, const ClassRow& right, std::optional<std::uint32_t> left_dead,
                          std::optional<std::uint32_t> right_dead, F&& f) {
  std::size_t i = 0, j = 0;
  while (i < left.size() && j < right.size()) {
    if (left[i].cls < right[j].cls) {
      ++i;
    } else if (right[j].cls < left[i].cls) {
      ++j;
    } else {
      const std::uint8_t cls = left[i].cls;
      const std::uint32_t lt = left[i].target, rt = right[j].target;
      ++i;
      ++j;
      if (lt == kNone || rt == kNone || (left_dead && lt == *left_dead) || (right_dead && rt == *right_dead)) continue;
      f(cls, lt, rt);
    }
  }
}

std::unique_ptr<bool[]> bool_flags(std::span<const std::uint8_t> flags) {
  std::unique_ptr<bool[]> out(new bool[flags.size()]);
  for (std::size_t i = 0; i < flags.size(); ++i) out[i] = flags[i] != 0;
  return out;
}

std::vector<bool> class_graph_futures(std::span<const std::uint8_t> finals, std::span<const std::uint32_t> offsets,
                                      std::span<const std::uint32_t> targets, std::uint64_t yield_interval) {
  const std::unique_ptr<bool[]> accepting = bool_flags(finals);
  return compute_single_group_futures_from_class_graph_csr(std::span<const bool>(accepting.get(), finals.size()),
                                                           offsets, targets, yield_interval);
}

// Byte rows from class rows (see the file comment for the two ways).
class ByteExpander {
 public:
  ByteExpander(std::span<const std::vector<std::uint8_t>> class_bytes, std::uint64_t threshold)
      : class_bytes_(class_bytes), threshold_(threshold) {
    byte_to_class_.fill(0);
    for (std::size_t c = 0; c < class_bytes.size(); ++c) {
      for (std::uint8_t b : class_bytes[c]) byte_to_class_[b] = static_cast<std::uint8_t>(c);
    }
  }

  std::vector<CharTransition> expand(std::span<const std::uint8_t> classes, std::span<const std::uint32_t> targets,
                                     std::vector<std::uint32_t>& scratch) const {
    std::uint64_t count = 0;
    for (std::uint8_t c : classes) {
      QUENLOR_INVARIANT(c < class_bytes_.size(), "index out of bounds: dense product class beyond the class list");
      count += class_bytes_[c].size();
    }
    std::vector<CharTransition> out;
    out.reserve(count);
    if (count < threshold_) {
      for (std::size_t p = 0; p < classes.size(); ++p) {
        for (std::uint8_t b : class_bytes_[classes[p]]) out.push_back({b, targets[p]});
      }
      std::sort(out.begin(), out.end(), [](const CharTransition& a, const CharTransition& b) { return a.byte < b.byte; });
      return out;
    }
    scratch.assign(class_bytes_.size(), kNone);
    for (std::size_t p = 0; p < classes.size(); ++p) scratch[classes[p]] = targets[p];
    for (std::size_t b = 0; b < 256; ++b) {
      const std::uint32_t target = scratch[byte_to_class_[b]];
      if (target != kNone) out.push_back({static_cast<std::uint8_t>(b), target});
    }
    return out;
  }

 private:
  std::span<const std::vector<std::uint8_t>> class_bytes_;
  std::uint64_t threshold_;
  std::array<std::uint8_t, 256> byte_to_class_;
};

// Stage times of one finish, for its profile line.
struct FinishTimes {
  double rows_ms, metadata_ms, future_ms, expansion_ms;
};

// The profile line of a finished product of `states` states (`tail` marks the
// compressed form); quiet unless the discovery started the total clock.
void profile_finish(const DeferredDenseBinaryIntersectionProduct& p, std::size_t states, const FinishTimes& t,
                    const char* tail) {
  if (!p.total_start) return;
  diag::line(
      "[quenlor/profile][tokenizer] dense_binary_intersection left_states=%llu right_states=%llu pair_cells=%llu "
      "reachable_states=%zu class_entries=%zu classes=%llu discovery_ms=%.3f transition_rows_ms=%.3f "
      "metadata_ms=%.3f future_ms=%.3f expansion_ms=%.3f%s total_ms=%.3f\n",
      static_cast<unsigned long long>(p.left_states), static_cast<unsigned long long>(p.right_states),
      static_cast<unsigned long long>(p.pair_cells), states, p.classes.size(),
      static_cast<unsigned long long>(p.class_count), p.discovery_ms, t.rows_ms, t.metadata_ms, t.future_ms,
      t.expansion_ms, tail, ms_since(*p.total_start));
}

}  // namespace

std::optional<std::pair<DeferredDenseBinaryIntersectionProduct, std::optional<ProductBuildTrace>>>
try_discover_dense_binary_intersection_product(std::span<const ProductComponent> components,
                                               std::span<const std::vector<std::uint8_t>> class_bytes,
                                               std::span<const ProductComponentClassTransitions> class_transitions,
                                               bool record_trace, bool defer_transitions, bool defer_metadata,
                                               bool profile_timing, const Settings& settings,
                                               std::optional<std::uint64_t> max_states,
                                               const std::atomic<bool>* stop, const ProductStateFloor* floor) {
  if (components.size() != 2 || class_transitions.size() != 2) return std::nullopt;
  const DFA* left = dense_operand_dfa(components[0]);
  const DFA* right = dense_operand_dfa(components[1]);
  const auto* left_table = std::get_if<ProductComponentClassTransitions::Dfa>(&class_transitions[0].rows);
  const auto* right_table = std::get_if<ProductComponentClassTransitions::Dfa>(&class_transitions[1].rows);
  if (!left || !right || !left_table || !right_table) return std::nullopt;
  const std::uint64_t L = left->num_states(), R = right->num_states();
  if (L == 0 || R == 0 || L > kDenseBinaryProductMaxCells / R) return std::nullopt;
  const std::uint64_t cells = L * R;
  // A row holds at most one entry per class: with every cell's row under the
  // entry bound, no pair counted is dropped by a later decline.
  if (floor != nullptr && cells * class_bytes.size() > kNone) floor = nullptr;

  const std::uint64_t yield_interval = defer_transitions || defer_metadata ? settings.deferred_dense_yield_interval : 0;
  const std::optional<std::uint32_t> left_dead = components[0].dead_state();
  const std::optional<std::uint32_t> right_dead = components[1].dead_state();
  const std::vector<ClassRow>& left_rows = left_table->rows;
  const std::vector<ClassRow>& right_rows = right_table->rows;
  QUENLOR_INVARIANT(left_rows.size() == L && right_rows.size() == R,
                    "index out of bounds: dense product class rows do not match the operand states");

  DeferredDenseBinaryIntersectionProduct product;
  Clock::time_point discovery_start;
  if (profile_timing) {
    product.total_start = Clock::now();
    discovery_start = Clock::now();
  }
  std::vector<std::uint32_t> pair_to_state(cells, kNone);
  pair_to_state[0] = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs{{0, 0}};
  product.row_offsets.push_back(0);
  product.dfa = DFA(1);
  product.dfa.ensure_group_capacity(1);
  auto mark_final = [&](std::uint32_t state) { product.dfa.overwrite_state_metadata(state, one_bit(true), base::BitSet(1)); };
  const bool start_final = accepts_group0(*left, 0) && accepts_group0(*right, 0);
  product.finals.push_back(start_final);
  if (!defer_metadata && start_final) mark_final(0);

  std::uint64_t not_stored = 0;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (stop != nullptr && i % kStopCheckPairs == 0 && stop->load(std::memory_order_relaxed)) return std::nullopt;
    const auto [l, r] = pairs[i];
    for_each_joint_class(left_rows[l], right_rows[r], left_dead, right_dead,
                         [&](std::uint8_t cls, std::uint32_t lt, std::uint32_t rt) {
                           QUENLOR_INVARIANT(lt < L && rt < R,
                                             "index out of bounds: dense product class target beyond its operand");
                           std::uint32_t& slot = pair_to_state[std::uint64_t{lt} * R + rt];
                           if (slot == kNone) {
                             if (max_states && pairs.size() >= *max_states) fail_lexer_product_states(*max_states);
                             slot = static_cast<std::uint32_t>(pairs.size());
                             pairs.emplace_back(lt, rt);
                             if (floor != nullptr && pairs.size() >= floor->limit) floor->refuse();
                             const bool final = accepts_group0(*left, lt) && accepts_group0(*right, rt);
                             product.finals.push_back(final);
                             if (!defer_metadata) {
                               const std::uint32_t state = product.dfa.add_state();
                               if (final) mark_final(state);
                             }
                           }
                           if (defer_transitions) {
                             ++not_stored;
                           } else {
                             product.classes.push_back(cls);
                             product.targets.push_back(slot);
                           }
                         });
    const std::uint64_t offset = defer_transitions ? not_stored : product.classes.size();
    if (offset > kNone) return std::nullopt;
    product.row_offsets.push_back(static_cast<std::uint32_t>(offset));
  }
  if (profile_timing) product.discovery_ms = ms_since(discovery_start);

  std::optional<ProductBuildTrace> trace;
  if (record_trace) {
    trace.emplace();
    trace->tuples = ProductStateTuples(ProductStateTuples::BinaryPairs{std::move(pairs)});
    trace->components = {components[0], components[1]};
    trace->coordinate_layout = identity_product_coordinate_layout(2);
    trace->lookup = ProductStateLookup(ProductStateLookup::DenseBinary{std::move(pair_to_state), R, {}});
    trace->direct_single_visible_group = true;
  }
  if (defer_transitions) {
    product.pending_rows = DeferredDenseBinaryTransitionRows{{}, {}, left_rows, right_rows, left_dead, right_dead};
  }
  product.class_bytes.assign(class_bytes.begin(), class_bytes.end());
  product.left_states = L;
  product.right_states = R;
  product.pair_cells = cells;
  product.class_count = class_bytes.size();
  product.yield_interval = yield_interval;
  product.parallel_byte_expansion = settings.parallel_deferred_byte_expansion;
  product.byte_expansion_threshold = settings.deferred_dense_byte_expansion_threshold;
  return std::make_pair(std::move(product), std::move(trace));
}

bool DeferredDenseBinaryIntersectionProduct::materialize_pending_class_transitions(const std::atomic<bool>* stop) {
  if (!pending_rows) return true;
  const DeferredDenseBinaryTransitionRows rows = std::move(*pending_rows);
  pending_rows.reset();
  if (row_offsets.size() != rows.pairs.size() + 1 || rows.pair_to_state.size() != pair_cells) return false;
  classes = {};
  targets = {};
  classes.reserve(row_offsets.back());
  targets.reserve(row_offsets.back());
  for (std::size_t i = 0; i < rows.pairs.size(); ++i) {
    if (stop != nullptr && i % kStopCheckPairs == 0 && stop->load(std::memory_order_relaxed)) return false;
    if (classes.size() != row_offsets[i] || targets.size() != row_offsets[i]) return false;
    const auto [l, r] = rows.pairs[i];
    if (l >= rows.left_rows.size() || r >= rows.right_rows.size()) return false;
    bool ok = true;
    for_each_joint_class(rows.left_rows[l], rows.right_rows[r], rows.left_dead, rows.right_dead,
                         [&](std::uint8_t cls, std::uint32_t lt, std::uint32_t rt) {
                           std::uint64_t cell = 0;
                           if (!ok || __builtin_mul_overflow(std::uint64_t{lt}, right_states, &cell) ||
                               __builtin_add_overflow(cell, std::uint64_t{rt}, &cell) || cell >= pair_cells ||
                               rows.pair_to_state[cell] == kNone) {
                             ok = false;
                             return;
                           }
                           classes.push_back(cls);
                           targets.push_back(rows.pair_to_state[cell]);
                         });
    if (!ok || classes.size() != row_offsets[i + 1] || targets.size() != row_offsets[i + 1]) return false;
  }
  return true;
}

DFA materialize_metadata_parts(DFA dfa, std::span<const std::uint8_t> finals, std::uint64_t /*yield_interval*/) {
  const auto groups = static_cast<std::uint32_t>(dfa.num_groups());
  if (dfa.num_states() == finals.size()) {
    // Metadata was written during discovery, except for a one-state product
    // whose deferred state 0 still has empty sets.
    if (finals.size() == 1 && finals[0] && !dfa.states()[0].finalizers.contains(0)) {
      base::BitSet finalizers(groups);
      finalizers.set(0);
      dfa.overwrite_state_metadata(0, std::move(finalizers), base::BitSet(groups));
    }
    return dfa;
  }
  DFA out(static_cast<std::uint32_t>(finals.size()));
  out.ensure_group_capacity(groups);
  for (std::uint32_t g = 0; g < groups; ++g) out.set_group_u8set(g, dfa.group_id_to_u8set()[g]);
  std::vector<DFAState>& states = out.states_mut();
  for (std::size_t i = 0; i < finals.size(); ++i) {
    if (!finals[i]) continue;
    base::BitSet finalizers(groups);
    finalizers.set(0);
    states[i].finalizers = std::move(finalizers);
    states[i].possible_future_group_ids = base::BitSet(groups);
  }
  return out;
}

DFA DeferredDenseBinaryIntersectionProduct::finish() && {
  DFA source = std::move(dfa);
  const std::vector<std::uint8_t> final_flags = std::move(finals);
  DFA out;
  bool rows_ok = false;
  double metadata_ms = 0, rows_ms = 0;
  fork_safe::parallel_invoke(
      [&] {
        const Clock::time_point start = Clock::now();
        out = materialize_metadata_parts(std::move(source), final_flags, yield_interval);
        metadata_ms = ms_since(start);
      },
      [&] {
        const Clock::time_point start = Clock::now();
        rows_ok = materialize_pending_class_transitions();
        rows_ms = ms_since(start);
      });
  QUENLOR_INVARIANT(rows_ok, kRowsMustMaterialize);

  const std::size_t n = out.num_states();
  Clock::time_point start = Clock::now();
  std::vector<std::uint8_t> accepting(n);
  for (std::size_t s = 0; s < n; ++s) {
    const base::BitSet& finalizers = out.states()[s].finalizers;
    accepting[s] = finalizers.len() > 0 && finalizers.contains(0);
  }
  const std::vector<bool> futures = class_graph_futures(accepting, row_offsets, targets, yield_interval);
  std::vector<DFAState>& states = out.states_mut();
  for (std::size_t s = 0; s < n; ++s) states[s].possible_future_group_ids = one_bit(futures[s]);
  const double future_ms = ms_since(start);

  start = Clock::now();
  const bool parallel = parallel_byte_expansion;
  const ByteExpander expander(class_bytes, byte_expansion_threshold);
  auto expand_range = [&](std::size_t begin, std::size_t end) {
    std::vector<std::uint32_t> scratch;
    for (std::size_t s = begin; s < end; ++s) {
      const std::uint32_t b = row_offsets[s], e = row_offsets[s + 1];
      states[s].transitions = CharTransitions(expander.expand(std::span<const std::uint8_t>(classes).subspan(b, e - b),
                                                              std::span<const std::uint32_t>(targets).subspan(b, e - b),
                                                              scratch));
    }
  };
  if (parallel) {
    fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1024),
                      [&](const tbb::blocked_range<std::size_t>& range) { expand_range(range.begin(), range.end()); });
  } else {
    expand_range(0, n);
  }
  out.states_mut();  // the rows changed behind the DFA's cached statistics
  const double expansion_ms = ms_since(start);

  profile_finish(*this, n, {rows_ms, metadata_ms, future_ms, expansion_ms}, "");
  return out;
}

std::pair<DFA, CompressedTransitionSegment> DeferredDenseBinaryIntersectionProduct::finish_compressed() && {
  return *std::move(*this).finish_compressed_unless_stopped(nullptr);
}

std::optional<std::pair<DFA, CompressedTransitionSegment>>
DeferredDenseBinaryIntersectionProduct::finish_compressed_unless_stopped(const std::atomic<bool>* stop) && {
  // The flag is never cleared: rows that stopped read it set here too.
  const auto stopped = [&] { return stop != nullptr && stop->load(std::memory_order_relaxed); };
  Clock::time_point start = Clock::now();
  const bool rows_ok = materialize_pending_class_transitions(stop);
  if (stopped()) return std::nullopt;
  QUENLOR_INVARIANT(rows_ok, kRowsMustMaterialize);
  const double rows_ms = ms_since(start);

  start = Clock::now();
  const std::vector<bool> futures = class_graph_futures(finals, row_offsets, targets, yield_interval);
  const double future_ms = ms_since(start);
  if (stopped()) return std::nullopt;

  start = Clock::now();
  QUENLOR_INVARIANT(dfa.num_groups() > 0, "a dense product DFA has group 0");
  const std::size_t n = finals.size();
  const std::unique_ptr<bool[]> final_flags = bool_flags(finals);
  std::unique_ptr<bool[]> future_flags(new bool[n]);
  for (std::size_t s = 0; s < n; ++s) future_flags[s] = futures[s];
  DFA out = DFA::new_with_single_group_metadata(std::span<const bool>(final_flags.get(), n),
                                                std::span<const bool>(future_flags.get(), n),
                                                dfa.group_id_to_u8set()[0]);
  const double metadata_ms = ms_since(start);

  std::vector<std::uint8_t> byte_to_class(256, 0);
  for (std::size_t c = 0; c < class_bytes.size(); ++c) {
    for (std::uint8_t b : class_bytes[c]) byte_to_class[b] = static_cast<std::uint8_t>(c);
  }
  std::uint64_t expanded = 0;
  for (std::uint8_t c : classes) {
    QUENLOR_INVARIANT(c < class_bytes.size(), "index out of bounds: dense product class beyond the class list");
    expanded += class_bytes[c].size();
  }
  profile_finish(*this, out.num_states(), {rows_ms, metadata_ms, future_ms, 0.0}, " compressed=true");
  CompressedTransitionSegment segment;
  segment.state_offset = 0;
  segment.state_count = static_cast<std::uint32_t>(n);
  segment.byte_to_class = SharedTable<std::uint8_t>(std::move(byte_to_class));
  segment.class_members = std::make_shared<const std::vector<std::vector<std::uint8_t>>>(std::move(class_bytes));
  segment.row_offsets = SharedTable<std::uint32_t>(std::move(row_offsets));
  segment.entries = CompressedTransitionEntries::from_parts(std::move(classes), std::move(targets));
  segment.expanded_transition_count = expanded;
  return std::make_pair(std::move(out), std::move(segment));
}

std::optional<DFA> build_dense_binary_exclusion_dfa(const DFA& left, const DFA& right, base::U8Set u8set,
                                                     const AutomatonSettings& settings) {
  if (left.num_states() == 0 || right.num_states() == 0) return std::nullopt;
  if (left.num_groups() != 1 || right.num_groups() != 1) return std::nullopt;
  if (left.has_epsilon_transitions() || right.has_epsilon_transitions()) return std::nullopt;
  const std::uint64_t L = left.num_states(), R = right.num_states();
  if (R >= kNone) return std::nullopt;
  const std::uint64_t columns = R + 1;  // column R: the right operand has failed
  if (L > kDenseBinaryProductMaxCells / columns) return std::nullopt;
  const std::uint64_t cells = L * columns;

  const bool profiling = settings.profile_tokenizer_timing;
  const Clock::time_point total_start = Clock::now();
  const DFA* operands[2] = {&left, &right};
  const ProductByteClasses classes = compute_dfa_byte_equivalence_classes(operands);
  const double class_ms = ms_since(total_start);
  const std::vector<ClassRow> left_rows = build_product_class_transitions_for_dfa(left, classes.byte_to_class);
  const std::vector<ClassRow> right_rows = build_product_class_transitions_for_dfa(right, classes.byte_to_class);
  const std::optional<std::uint32_t> left_dead = explicit_dead_sink_state(left);
  const std::optional<std::uint32_t> right_dead = explicit_dead_sink_state(right);
  if (left_dead && *left_dead == 0) {
    DFA dead(1);
    dead.ensure_group_capacity(1);
    dead.set_group_u8set(0, u8set);
    return dead;
  }

  Clock::time_point start = Clock::now();
  const auto failed = static_cast<std::uint32_t>(R);
  const std::uint32_t right_start = right_dead && *right_dead == 0 ? failed : 0;
  std::vector<std::uint32_t> cell_state(cells, kNone);
  cell_state[right_start] = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs{{0, right_start}};
  std::vector<std::uint32_t> row_offsets;
  row_offsets.reserve(256);
  row_offsets.push_back(0);
  std::vector<std::uint8_t> row_classes;
  std::vector<std::uint32_t> row_targets;
  std::vector<std::uint8_t> finals;
  auto accepts = [](const DFA& dfa, std::uint32_t s) {
    const base::BitSet& f = dfa.states()[s].finalizers;
    return f.len() > 0 && f.contains(0);
  };
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto [l, r] = pairs[i];
    if (l >= left_rows.size() || (r != failed && r >= right_rows.size())) return std::nullopt;
    finals.push_back(accepts(left, l) && !(r != failed && accepts(right, r)));
    const ClassRow* right_row = r != failed ? &right_rows[r] : nullptr;
    std::size_t cursor = 0;
    for (const ClassEntry& entry : left_rows[l]) {
      if (entry.target == kNone || (left_dead && entry.target == *left_dead)) continue;
      std::uint32_t rt = failed;
      if (right_row) {
        while (cursor < right_row->size() && (*right_row)[cursor].cls < entry.cls) ++cursor;
        if (cursor < right_row->size() && (*right_row)[cursor].cls == entry.cls) {
          const std::uint32_t t = (*right_row)[cursor].target;
          if (t != kNone && !(right_dead && t == *right_dead)) rt = t;
        }
      }
      const std::uint64_t cell = columns * entry.target + rt;
      QUENLOR_INVARIANT(cell < cells, "index out of bounds: dense exclusion cell beyond the grid");
      if (cell_state[cell] == kNone) {
        cell_state[cell] = static_cast<std::uint32_t>(pairs.size());
        pairs.emplace_back(entry.target, rt);
      }
      row_classes.push_back(entry.cls);
      row_targets.push_back(cell_state[cell]);
    }
    if (row_classes.size() > kNone) return std::nullopt;
    row_offsets.push_back(static_cast<std::uint32_t>(row_classes.size()));
  }
  const double construct_ms = ms_since(start);

  start = Clock::now();
  const std::vector<bool> futures = class_graph_futures(finals, row_offsets, row_targets, 0);
  const double future_ms = ms_since(start);

  const std::size_t n = pairs.size();
  DFA out(static_cast<std::uint32_t>(n));
  out.ensure_group_capacity(1);
  out.set_group_u8set(0, u8set);
  std::vector<DFAState>& states = out.states_mut();
  start = Clock::now();
  for (std::size_t s = 0; s < n; ++s) {
    states[s].finalizers = one_bit(finals[s] != 0);
    states[s].possible_future_group_ids = one_bit(futures[s]);
    std::vector<CharTransition> row;
    for (std::uint32_t p = row_offsets[s]; p < row_offsets[s + 1]; ++p) {
      for (std::uint8_t b : classes.class_bytes[row_classes[p]]) row.push_back({b, row_targets[p]});
    }
    if (row.size() > 1) {
      std::sort(row.begin(), row.end(), [](const CharTransition& a, const CharTransition& b) { return a.byte < b.byte; });
    }
    states[s].transitions = CharTransitions(std::move(row));
  }
  const double expand_ms = ms_since(start);
  out.states_mut();  // the rows changed behind the DFA's cached statistics
  if (profiling) {
    diag::line(
        "[quenlor/profile][tokenizer] dense_binary_exclusion left_states=%llu right_states=%llu pair_cells=%llu "
        "reachable_states=%zu classes=%zu class_ms=%.3f construct_ms=%.3f future_ms=%.3f expand_ms=%.3f "
        "total_ms=%.3f\n",
        static_cast<unsigned long long>(L), static_cast<unsigned long long>(R), static_cast<unsigned long long>(cells),
        n, classes.class_bytes.size(), class_ms, construct_ms, future_ms, expand_ms, ms_since(total_start));
  }
  return out;
}

}  // namespace quenlor::lexer
