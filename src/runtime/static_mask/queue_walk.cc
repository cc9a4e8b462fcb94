#include "runtime/static_mask/queue_walk.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>
#include <utility>
#include <vector>


namespace quenlor::runtime::static_mask {
namespace {

using Accs = QueueWalkMemos::Accs;

struct Walk {
  const StaticMaskTables& tables;
  const BlockedTokenScan& scan;
  bool timed;
  const parser_backend::TemplateParser* parser;
  const WideFrontierIndex* wide;
  QueueWalkMemos* memos;
  MaskQueue queue;
  // Filled in place; the queue's counters and timers join it at the end.
  QueueWalkResult out;
  SmallIntersectionCache memo;
  // Time of the per-part steps inside the loop's decompositions.
  std::uint64_t loop_steps_ns = 0;
  // One tokenizer state's seeds, cleared when the next state starts so its
  // storage is reused.
  std::vector<std::pair<std::uint32_t, MaskGss>> seeds;
  // The state's last conversion: the parts of an interface, and often
  // neighbouring parts of a branch, carry one accumulator, which then
  // converts once.
  std::optional<std::pair<glr::DisallowAlternatives, std::optional<DenseMaskAcc>>> last_conversion;

  std::uint64_t* timer(std::uint64_t& field) { return timed ? &field : nullptr; }

  void apply_final(const RuntimeWeightRef& weight, const MaskGss& graph) {
    const ScopedNs accumulate(timer(out.timers.token_accumulation_ns));
    out.some_final = true;
    // Each accumulator adds the same tokens however often it is met.
    if (remembered(graph)) {
      if (const Accs accs = glr::distinct_accumulators(graph, memos->accs)) {
        for (const DenseMaskAcc& acc : *accs) {
          out.nothing_met &= merge_final_weight_to_internal(weight, acc, tables.dense_rows(), out.dense);
        }
        return;
      }
    }
    graph.for_each_acc([&](const DenseMaskAcc& acc) {
      out.nothing_met &= merge_final_weight_to_internal(weight, acc, tables.dense_rows(), out.dense);
    });
  }

  // apply_final over a graph of the empty stack alone, whose accumulator
  // (if it is not pruned) is `acc`.
  void apply_final_to_empty_stack(const RuntimeWeightRef& weight, const std::optional<DenseMaskAcc>& acc) {
    const ScopedNs accumulate(timer(out.timers.token_accumulation_ns));
    out.some_final = true;
    if (acc) out.nothing_met &= merge_final_weight_to_internal(weight, *acc, tables.dense_rows(), out.dense);
  }

  void enqueue_weighted(MaskGss below, std::uint32_t target, const RuntimeWeightRef& weight, std::uint64_t tag) {
    if (weight.is_full()) {
      queue.enqueue(target, std::move(below));
      return;
    }
    MaskGss narrowed;
    {
      const ScopedNs apply(timer(out.timers.transition_apply_ns));
      auto narrow = [&](const DenseMaskAcc& acc) {
        const ScopedNs intersect(timer(out.timers.transition_apply_intersect_ns));
        return acc.intersect_with_runtime_weight_small_cached(weight, tables.dense_rows(), memo);
      };
      // The transition decides the weight, so it tags the narrowing.
      narrowed = remembered(below) ? below.apply_and_prune_no_promote(narrow, memos->narrowed, tag)
                                   : below.apply_and_prune_no_promote(narrow);
    }
    queue.enqueue(target, std::move(narrowed));
  }

  template <typename G>
  bool remembered(const G& graph) const {
    return memos != nullptr && glr::remembers_maps(*graph.top());
  }

  void enqueue_transition(std::uint32_t state, std::uint32_t value, MaskGss below) {
    std::optional<ParserDwaStep> step;
    {
      const ScopedNs lookup(timer(out.timers.transition_lookup_ns));
      step = tables.transition(state, value);
    }
    if (!step) return;
    ++queue.counters.parser_dwa_transitions_enqueued;
    enqueue_weighted(std::move(below), step->target, step->weight, (std::uint64_t{state} << 32) | value);
  }

  // A wide frontier under one accumulator: the start state's final weight,
  // then per TSID the frontier's accepted tokens, as the walk over its
  // stacks would apply them (nothing is enqueued: the start has no edge).
  bool seed_wide_frontier(std::uint32_t tokenizer_state, const ParserGss& graph) {
    const auto& list = tables.direct_regular_wide_frontier_acceptance;
    const std::optional<std::size_t> i = (*wide)(graph);
    if (!i || *i >= list.size()) return false;
    const std::optional<glr::DisallowAlternatives> guards = graph.uniform_accumulator();
    if (!guards) return false;
    ++out.wide_frontier_seeds;
    const std::optional<DenseMaskAcc> acc = tables.seed_acc(*guards, tokenizer_state, scan);
    if (!acc) return true;
    const ScopedNs accumulate(timer(out.timers.token_accumulation_ns));
    if (const std::optional<RuntimeWeightRef> f = tables.final_weight(tables.start_state())) {
      out.some_final = true;
      out.nothing_met &= merge_final_weight_to_internal(*f, *acc, tables.dense_rows(), out.dense);
    }
    const DirectRegularWideFrontierAcceptance& entry = list[*i];
    if (entry.acceptance_parts->empty()) return true;
    out.some_final = true;
    for (const DenseMaskAcc::Entry& e : acc->entries()) {
      if (entry.dense_by_tsid->or_accepted_into(e.tsid, *e.words, out.dense)) out.nothing_met = false;
    }
    return true;
  }

  // A seed the queue keeps apart from the rest as one graph per accumulator
  // (MaskQueue::keep_apart) when it is deep, branches and carries few
  // accumulators: the stacks of a long ambiguous run, one reading per
  // level, alternate between two or three. Each part then costs its top at
  // each step instead of the levels between the readings. The memos keep
  // the parts' levels, so a seed that shares all but its top levels with
  // the last mask's splits in a few steps.
  void split_apart(std::uint32_t value, MaskGss converted) {
    if (!queue.apart() || converted.top()->is_interface() || converted.max_depth() < MaskQueue::kApartDepth) {
      seeds.emplace_back(value, std::move(converted));
      return;
    }
    std::optional<std::vector<std::pair<glr::LeveledGSS<glr::UnitAcc>, DenseMaskAcc>>> parts;
    if (memos == nullptr) {
      parts = converted.partition_by_accumulator_at_most(kApartParts, std::numeric_limits<std::size_t>::max());
    } else if (const Accs accs = glr::distinct_accumulators(converted, memos->accs)) {
      parts.emplace();
      for (const DenseMaskAcc& acc : *accs) {
        auto only = [&](const DenseMaskAcc& x) -> std::optional<glr::UnitAcc> {
          if (x == acc) return glr::UnitAcc{};
          return std::nullopt;
        };
        parts->emplace_back(converted.apply_and_prune<glr::UnitAcc>(only, memos->parts, memos->part_tag(acc)), acc);
      }
    }
    // Each part's stacks carry one accumulator, so each promotes to one
    // interface; anything else keeps the graph whole.
    const auto whole = [](const auto& part) { return !part.first.is_empty() && part.first.top()->is_interface(); };
    if (!parts || !std::all_of(parts->begin(), parts->end(), whole)) {
      seeds.emplace_back(value, std::move(converted));
      return;
    }
    for (auto& [stacks, acc] : *parts) {
      const glr::LowerPtr& lower = stacks.top()->interface().lower;
      seeds.emplace_back(value, MaskGss(glr::new_interface<DenseMaskAcc>(lower, std::move(acc))));
    }
  }
  // As many as the memos' distinct accumulators keep.
  static constexpr std::size_t kApartParts = QueueWalkMemos::kKeptAccs;

  void seed(std::uint32_t tokenizer_state, const ParserGss& graph) {
    if (graph.is_empty()) return;
    if (wide != nullptr && seed_wide_frontier(tokenizer_state, graph)) return;
    last_conversion.reset();
    auto convert = [&](const glr::DisallowAlternatives& guards) {
      if (!last_conversion || !(last_conversion->first == guards)) {
        last_conversion.emplace(guards, tables.seed_acc(guards, tokenizer_state, scan));
      }
      return last_conversion->second;
    };
    seeds.clear();
    std::optional<ScopedNs> decompose(std::in_place, timer(out.timers.seed_decompose_ns));
    graph.for_each_decomposed([&](std::uint32_t value, const ParserGss& below) {
      MaskGss converted = remembered(below)
                              ? below.template apply_and_prune<DenseMaskAcc>(convert, memos->seeds, tokenizer_state)
                              : below.template apply_and_prune<DenseMaskAcc>(convert);
      if (!converted.is_empty()) split_apart(value, std::move(converted));
    });
    // The empty stack is one accumulator: converted alone, without the graph
    // that isolating it would build.
    std::optional<DenseMaskAcc> empty_stack;
    if (const glr::DisallowAlternatives* end = graph.empty_stack_acc()) empty_stack = convert(*end);
    decompose.reset();
    if (seeds.empty() && !empty_stack) return;
    const std::uint32_t start = tables.start_state();
    if (const std::optional<RuntimeWeightRef> f = tables.final_weight(start)) {
      apply_final_to_empty_stack(*f, empty_stack);
      for (const auto& [value, below] : seeds) apply_final(*f, below);
    }
    for (auto& [value, below] : seeds) {
      for_each_top_acceptance(tables, parser, value, [&](const RuntimeWeightRef& w) {
        apply_final(w, below);
        return true;
      });
      ++queue.counters.seed_decompose_callbacks;
      enqueue_transition(start, value, std::move(below));
    }
  }

  std::optional<std::pair<std::uint32_t, MaskGss>> pop() {
    const ScopedNs pop(timer(out.timers.queue_pop_ns));
    return queue.pop_next();
  }

  void run() {
    while (auto item = pop()) {
      auto& [state, graph] = *item;
      if (const std::optional<RuntimeWeightRef> f = tables.final_weight(state)) apply_final(*f, graph);
      const ScopedNs decompose(timer(out.timers.loop_decompose_ns));
      graph.for_each_decomposed([&](std::uint32_t value, const MaskGss& below) {
        const ScopedNs step(timer(loop_steps_ns));
        ++queue.counters.loop_decompose_callbacks;
        enqueue_transition(state, value, below);
      });
    }
  }

  void settle_timers() {
    if (!timed) return;
    auto minus = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
    QueueWalkTimers& t = out.timers;
    t.loop_decompose_ns = minus(t.loop_decompose_ns, loop_steps_ns);
    t.transition_apply_gss_ns = minus(t.transition_apply_ns, t.transition_apply_intersect_ns);
  }
};

}  // namespace

bool merge_final_weight_to_internal(const RuntimeWeightRef& weight, const DenseMaskAcc& acc, const DenseRows& rows,
                                    std::span<std::uint64_t> dense) {
  if (weight.is_full()) {
    if (acc.empty()) return true;
    acc.or_into_merged(dense);
    return false;
  }
  bool none = true;
  for (const DenseMaskAcc::Entry& e : acc.entries()) {
    const std::optional<RuntimeTokenSetRef> set = weight.token_set_for_tsid(e.tsid);
    if (!set) continue;
    none = false;
    DenseMaskAcc::or_dense_and_runtime_token_set_into(*e.words, *set, rows, dense);
  }
  return none;
}

QueueWalkResult walk_static_queue(const StaticMaskTables& tables, const ParserStateMap& states, MaskQueueMode mode,
                                  const BlockedTokenScan& scan, bool timed,
                                  const parser_backend::TemplateParser* parser, const WideFrontierIndex* wide,
                                  const MaskQueueDebug& debug, QueueWalkMemos* memos, bool apart) {
  // The rows stand for the stacks only where the walk would enqueue nothing.
  if (parser != nullptr || tables.direct_regular_wide_frontier_acceptance.empty() ||
      !tables.start_state_has_no_edges()) {
    wide = nullptr;
  }
  Walk walk{tables, scan, timed, parser, wide, memos, MaskQueue(mode, timed),
            QueueWalkResult{.dense = Words(tables.internal_token_dense_words, 0)}};
  if (memos != nullptr) walk.queue.keep_unions(&memos->unions);
  walk.queue.keep_apart(apart);
  if (!states.empty() && tables.dwa_state_count() != 0) {
    for (const auto& [tokenizer_state, graph] : states) walk.seed(tokenizer_state, graph);
    walk.run();
    walk.settle_timers();
    if (debug.on) emit_line_with_optional_file(mask_queue_debug_line(mode, walk.queue.counters), debug.file);
    if (memos != nullptr) memos->end_scan();
  }
  walk.out.counters = walk.queue.counters;
  walk.out.queue_timers = walk.queue.timers;
  return std::move(walk.out);
}

QueueWalkResult fill_static_queue_mask(const StaticMaskTables& tables, const TokenMaskCaches& caches,
                                       const ParserStateMap& states, MaskQueueMode mode,
                                       std::span<std::uint32_t> body) {
  std::fill(body.begin(), body.end(), 0u);
  QueueWalkResult result = walk_static_queue(tables, states, mode);
  if (std::any_of(result.dense.begin(), result.dense.end(), [](std::uint64_t w) { return w != 0; })) {
    caches.or_internal_dense_to_buf_fast(result.dense, body, /*dst_empty=*/true, nullptr);
  }
  return result;
}

}  // namespace quenlor::runtime::static_mask
