// When the dense walk hands a one-root step to the hot lane, and in which
// form: the negative experiment lane, or a positive lane chosen by two
// questions: prune (the root probe or a narrow root parser node says dead
// subtrees pay to cut early) and bounded (the root lexer can take one root
// edge only, so the lane walks that edge's op range). Over lazy-union
// tables an unpruned lane first observes how much of the vocabulary dies in
// dead subtrees and leaves a hint in the store; later lanes from the same
// root lexer state then set allowed tokens ("positive_sparse") or clear
// rejected ones from the full set ("negative_full").
//
// Takes its switches from the request's DenseHotSettings; hands the
// selection and range-check lines they ask for to hot_gate_lines.h, which
// prints them into the request's sink.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"
#include "runtime/dynamic_mask/full_walk_dense/hot_gate_lines.h"
#include "runtime/dynamic_mask/full_walk_dense/hot_lane.h"
#include "runtime/dynamic_mask/full_walk_dense/output.h"
#include "runtime/dynamic_mask/token_markers.h"
#include "runtime/switches.h"

namespace quenlor::runtime::dynamic_mask::full_walk_dense {

// Tables over the shared lazy-union store, which keeps the output hints.
template <typename T>
inline constexpr bool kLazyUnionView = requires(T& t) { t.lazy().cache().dense_output_hints; };

namespace hot_gate_detail {

// The root edge a root lexer with exactly one transition must take.
template <DenseWalkTable T>
std::optional<HotLaneRootRange> root_range(const artifact::DynamicMaskTrie& trie, std::uint32_t lexer, T& table) {
  if (lexer >= table.physical_state_count() || trie.nodes[0].token_id.has_value() ||
      !trie.full_walk_root_byte_op_starts) {
    return std::nullopt;
  }
  std::optional<std::uint8_t> only;
  for (unsigned b = 0; b < 256; ++b) {
    if (table.cell(lexer, static_cast<std::uint8_t>(b)) == kNoCell) continue;
    if (only) return std::nullopt;
    only = static_cast<std::uint8_t>(b);
  }
  if (!only) return std::nullopt;
  const std::uint32_t start = (*trie.full_walk_root_byte_op_starts)[*only];
  if (start == artifact::kNoRootOp) return std::nullopt;
  QUENLOR_INVARIANT(start < trie.full_walk_op_edges.size(), "root byte op outside the op stream");
  const std::uint32_t e = trie.full_walk_op_edges[start];
  QUENLOR_INVARIANT(e < trie.walk_edges.size(), "root byte op names no walk edge");
  const artifact::DynamicMaskTrieWalkEdge& w = trie.walk_edges[e];
  QUENLOR_INVARIANT(w.subtree_end < trie.full_walk_edge_op_starts.size() && w.child < trie.nodes.size(),
                    "root edge outside the trie");
  return HotLaneRootRange{true, start, trie.full_walk_edge_op_starts[w.subtree_end],
                          trie.nodes[w.child].subtree_token_start};
}

// The table type's name in the range-check line; tables without one (test
// tables) print "unnamed".
template <typename T>
constexpr const char* dense_table_name() {
  if constexpr (requires { T::kTypeName; }) {
    return T::kTypeName;
  } else {
    return "unnamed";
  }
}

inline bool root_edge_start_with_byte(std::uint32_t meta) { return (meta & 0x3FFFF00) == 0x3000000; }
inline bool root_edge_boundary(std::uint32_t meta) {
  return (meta & 0x3FFFF00 & ~artifact::DynamicMaskTrieFullWalkOp::kConsumesByte) == 0x2000000;
}

// The bounded lane's envelope, checked op by op before it runs; the line
// reports it once, and for the `chosen` generation.
template <DenseWalkTable T>
void assert_root_range(const artifact::DynamicMaskVocab& vocab, const artifact::DynamicMaskTrie& trie,
                       std::uint32_t lexer, T& table, const HotLaneRootRange& range, std::uint8_t certified,
                       std::uint64_t generation, std::optional<std::uint64_t> chosen, const diag::Sink& lines) {
  for (unsigned x = 0; x < 256; ++x) {
    if (x == certified) continue;
    QUENLOR_INVARIANT(table.cell(lexer, static_cast<std::uint8_t>(x)) == kNoCell,
                      "root-range E: non-certified byte " + std::to_string(x) + " not dead at root lexer " +
                          std::to_string(lexer));
  }
  QUENLOR_INVARIANT(range.present, "E requires a range");
  const std::size_t n = vocab.full_walk_token_markers().size();
  const std::size_t ops = trie.full_walk_ops.size();
  QUENLOR_INVARIANT(range.op_start < range.op_end && range.op_end <= ops,
                    "root-range E: bad bounds (" + std::to_string(range.op_start) + "," +
                        std::to_string(range.op_end) + ")");
  QUENLOR_INVARIANT(root_edge_start_with_byte(trie.full_walk_ops[range.op_start].meta), "root-range E: bad start op");
  QUENLOR_INVARIANT(range.op_end == ops || root_edge_boundary(trie.full_walk_ops[range.op_end].meta),
                    "root-range E: bad end boundary");
  QUENLOR_INVARIANT(range.marker_start <= n, "root-range E: marker start out of range");
  print_root_range(lines,
                   {generation, lexer, dense_table_name<T>(), range.op_start, range.op_end, range.marker_start,
                    certified, ops},
                   chosen);
}

// The root node admits one terminal and the root lexer, a plain tokenizer
// state, can still produce another one.
template <DenseWalkTable T, DenseWalkConstraint C>
bool narrow_prune(std::uint32_t lexer, std::uint32_t parser, T& table, FullWalkParserCache<C>& cache) {
  if (lexer >= table.physical_state_count()) return false;
  const auto& n = cache.node(parser);
  if (n.extra.admitted_single == 0) return false;
  const auto& tok = table.tokenizer();
  if constexpr (requires { tok.state_has_epsilon_transitions(lexer); }) {
    if (tok.state_has_epsilon_transitions(lexer)) return false;
  }
  if constexpr (requires { tok.state_is_virtual_runtime(lexer); }) {
    if (tok.state_is_virtual_runtime(lexer)) return false;
  }
  const base::BitSet futures = tok.possible_future_terminals(lexer);
  for (const std::uint32_t t : futures.to_u32_vec()) {
    if (t != n.extra.admitted_first) return true;
  }
  return false;
}

// A negative lane over the whole trie: the mask starts from every original
// token and the lane clears the rejected ones, pruning dead subtrees early
// when `Prune`.
template <bool Prune, DenseWalkTable T, DenseWalkConstraint C>
HotLaneOutcome run_negative(const C& constraint, const artifact::DynamicMaskVocab& vocab,
                            const artifact::DynamicMaskTrie& trie, std::uint32_t lexer, std::uint32_t parser,
                            FullWalkParserCache<C>& cache, T& table, FullWalkHotScalarCache& hot,
                            std::uint32_t reset_state, std::span<std::uint32_t> mask) {
  full_walk_detail::copy_start_words(vocab, mask);
  return try_dense_hot_scalar_edges<false, Prune, false, false>(constraint, vocab, trie, lexer, parser, reset_state,
                                                                table, cache, hot, {}, mask);
}

// What the root lexer's edges tell the positive lane: whether it runs at
// all, the one root edge the root can take (when it has exactly one), and
// that edge's first byte when the lane is certified to walk only its range.
struct DenseHotRootEdge {
  bool selected = false;
  std::optional<HotLaneRootRange> range;
  std::optional<std::uint8_t> certified;
};

// The lane pays when the root can take several root edges, or one whose
// range holds at least `min_root_ops` ops; a certified range is walked
// whatever its size. Prints the selection line for the profiled generation.
template <DenseWalkTable T>
DenseHotRootEdge choose_root_edge(const artifact::DynamicMaskVocab& vocab, const artifact::DynamicMaskTrie& trie,
                                  std::uint32_t lexer, T& table, std::uint64_t generation, bool profiled,
                                  const DenseHotSettings& settings, const diag::Sink& lines) {
  DenseHotRootEdge edge;
  if (settings.single_byte_root_walk) edge.range = root_range(trie, lexer, table);
  std::optional<std::uint64_t> span;
  if (edge.range) span = edge.range->op_end > edge.range->op_start ? edge.range->op_end - edge.range->op_start : 0;
  const std::uint64_t threshold = settings.min_root_ops;
  edge.selected = !span || *span >= threshold;
  const bool e_active = settings.root_range && edge.range &&
                        root_edge_start_with_byte(trie.full_walk_ops[edge.range->op_start].meta);
  if (profiled) print_dense_hot_selection(lines, generation, lexer, span, threshold, true, edge.selected, e_active);
  if (e_active) edge.certified = trie.full_walk_ops[edge.range->op_start].byte();
  return edge;
}

// The positive lane's forms, each one instance of the lane.
enum class DenseHotForm : std::uint8_t {
  kNegativeFull,     // a negative hint: clear the rejected from the full set
  kBoundedPrune,     // the certified root edge's range, pruning early
  kBoundedPositive,  // the certified root edge's range
  kPrune,            // the whole trie, pruning early
  kPositiveSparse,   // a positive hint: set the allowed
  kPositiveObserve,  // no hint yet: set the allowed and leave a hint
};

// The form's name in the selection line, in the enum's order.
inline const char* dense_hot_form_name(DenseHotForm form) {
  static constexpr const char* kNames[] = {"negative_full", "bounded_prune",   "bounded_positive",
                                           "prune",         "positive_sparse", "positive_observe"};
  return kNames[static_cast<std::size_t>(form)];
}

// The form: prune when the root probe (which fills `hot`'s root row) or a
// narrow root parser node says dead subtrees pay to cut early; otherwise,
// over a lazy-union table, the hint the root lexer state left in the store,
// a negative one walking the whole trie; a certified root edge bounds every
// form but the negative one.
template <DenseWalkTable T, DenseWalkConstraint C>
DenseHotForm choose_form(const C& constraint, const artifact::DynamicMaskVocab& vocab,
                         const artifact::DynamicMaskTrie& trie, std::uint32_t lexer, std::uint32_t parser,
                         FullWalkParserCache<C>& cache, T& table, FullWalkHotScalarCache& hot,
                         const DenseHotRootEdge& edge, const DenseHotSettings& settings) {
  const bool prefer_prune =
      dense_hot_root_probe(constraint, vocab, trie, lexer, parser, table, cache, hot, edge.certified);
  const bool prune = prefer_prune || (settings.narrow_prune && narrow_prune(lexer, parser, table, cache));
  std::optional<std::uint8_t> hint;
  if constexpr (kLazyUnionView<T>) {
    if (!prune) {
      const auto& hints = table.lazy().cache().dense_output_hints;
      if (const auto it = hints.find(lexer); it != hints.end()) hint = it->second;
    }
  }
  if (!prune && hint == kHotHintNegativeFull) return DenseHotForm::kNegativeFull;
  if (edge.certified) return prune ? DenseHotForm::kBoundedPrune : DenseHotForm::kBoundedPositive;
  if (prune) return DenseHotForm::kPrune;
  return hint ? DenseHotForm::kPositiveSparse : DenseHotForm::kPositiveObserve;
}

// Runs the lane in `form`; an observing lane that completes leaves its hint
// in the lazy-union store.
template <DenseWalkTable T, DenseWalkConstraint C>
HotLaneOutcome run_form(DenseHotForm form, const C& constraint, const artifact::DynamicMaskVocab& vocab,
                        const artifact::DynamicMaskTrie& trie, std::uint32_t lexer, std::uint32_t parser,
                        FullWalkParserCache<C>& cache, T& table, FullWalkHotScalarCache& hot,
                        std::uint32_t reset_state, const DenseHotRootEdge& edge, std::span<std::uint32_t> mask) {
  switch (form) {
    case DenseHotForm::kNegativeFull:
      return run_negative<false>(constraint, vocab, trie, lexer, parser, cache, table, hot, reset_state, mask);
    case DenseHotForm::kBoundedPrune:
      return try_dense_hot_scalar_edges<true, true, false, true>(constraint, vocab, trie, lexer, parser, reset_state,
                                                                 table, cache, hot, *edge.range, mask);
    case DenseHotForm::kBoundedPositive:
      return try_dense_hot_scalar_edges<true, false, false, true>(constraint, vocab, trie, lexer, parser,
                                                                  reset_state, table, cache, hot, *edge.range, mask);
    case DenseHotForm::kPrune:
      return try_dense_hot_scalar_edges<true, true, false, false>(constraint, vocab, trie, lexer, parser, reset_state,
                                                                  table, cache, hot, {}, mask);
    case DenseHotForm::kPositiveSparse:
      return try_dense_hot_scalar_edges<true, false, false, false>(constraint, vocab, trie, lexer, parser,
                                                                   reset_state, table, cache, hot, {}, mask);
    case DenseHotForm::kPositiveObserve:
      break;
  }
  HotLaneObservation observation;
  const HotLaneOutcome outcome = try_dense_hot_scalar_edges<true, false, true, false>(
      constraint, vocab, trie, lexer, parser, reset_state, table, cache, hot, {}, mask, &observation);
  if constexpr (kLazyUnionView<T>) {
    if (outcome == HotLaneOutcome::kCompleted) {
      table.lazy().cache().dense_output_hints[lexer] =
          dense_hot_output_hint(observation, vocab.subtree_original_tokens(0).size());
    }
  }
  return outcome;
}

}  // namespace hot_gate_detail

// Runs the hot lane for a one-root walk when it applies. True: `mask` holds
// the trie's verdicts (the caller's corrections follow). False: the lane
// did not run or declined, and `mask` is back in the state `scope` gives it.
template <DenseWalkTable T, DenseWalkConstraint C>
bool dense_hot_lane_serve(const C& constraint, const artifact::DynamicMaskVocab& vocab,
                          const artifact::DynamicMaskTrie& trie, std::span<const DynamicBranch<typename C::Stack>> roots,
                          FullWalkParserCache<C>& cache, T& table, std::uint32_t reset_state,
                          std::span<std::uint32_t> mask, FullWalkOutput::Scope scope, std::uint64_t generation,
                          const DenseHotSettings& settings, const diag::Sink& lines) {
  using namespace hot_gate_detail;
  // The lane writes through the vocabulary's own token markers.
  if (!settings.lane || roots.size() != 1 || roots[0].guarded() || &trie != vocab.trie().get()) {
    return false;
  }
  const std::uint32_t lexer = roots[0].lexer_state;
  const std::uint32_t parser = cache.root_nodes()[0];
  const auto restore = [&] { std::fill(mask.begin(), mask.end(), 0u); };

  // The negative experiment lane, pruning, on a scalar cache of its own.
  if (settings.negative_first) {
    FullWalkHotScalarCache own;
    if (run_negative<true>(constraint, vocab, trie, lexer, parser, cache, table, own, reset_state, mask) ==
        HotLaneOutcome::kCompleted) {
      return true;
    }
    restore();
  }
  const bool profiled = settings.selection_generation == generation;
  // Only a positive scope leaves the lane the whole mask to write.
  if (scope != FullWalkOutput::Scope::kPositive) {
    if (profiled) {
      print_dense_hot_selection(lines, generation, lexer, std::nullopt, settings.min_root_ops, false, false, false);
    }
    return false;
  }
  const DenseHotRootEdge edge = choose_root_edge(vocab, trie, lexer, table, generation, profiled, settings, lines);
  if (!edge.selected && !edge.certified) return false;
  if (edge.certified && settings.assert_root_range) {
    assert_root_range(vocab, trie, lexer, table, *edge.range, *edge.certified, generation, settings.assert_generation,
                      lines);
  }

  FullWalkHotScalarCache hot;
  hot.intern(reset_state);
  const DenseHotForm form = choose_form(constraint, vocab, trie, lexer, parser, cache, table, hot, edge, settings);
  if (profiled) print_dense_hot_choice(lines, generation, edge.certified.has_value(), dense_hot_form_name(form));
  if (run_form(form, constraint, vocab, trie, lexer, parser, cache, table, hot, reset_state, edge, mask) ==
      HotLaneOutcome::kCompleted) {
    return true;
  }
  restore();
  return false;
}

}  // namespace quenlor::runtime::dynamic_mask::full_walk_dense
