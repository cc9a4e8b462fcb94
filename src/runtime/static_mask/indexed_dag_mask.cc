#include "runtime/static_mask/indexed_dag_mask.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <limits>

#include <absl/strings/str_format.h>

#include "quenlor/glr/gss/detail/post_order.h"
#include "quenlor/invariant/invariant.h"
#include "runtime/static_mask/tables/indexed_dag_tables.h"
#include "runtime/static_mask/mask_queue.h"
#include "runtime/static_mask/queue_walk.h"

namespace quenlor::runtime::static_mask {

DenseAccIdentity dense_acc_identity(const DenseMaskAcc& acc) {
  DenseAccIdentity out;
  for (const DenseMaskAcc::Entry& e : acc.entries()) {
    out.emplace_back(e.tsid, reinterpret_cast<std::uintptr_t>(e.words.get()), e.words->size());
  }
  return out;
}

void IndexedDagMaskRuntime::begin_mask() {
  const std::uint64_t epoch =
      mask_epoch == 0 || mask_epoch == std::numeric_limits<std::uint64_t>::max() ? 1 : mask_epoch + 1;
  if (accumulators.size() > kMaxAccumulators || accumulator_words > kMaxAccumulatorWords) {
    *this = IndexedDagMaskRuntime{};
  }
  mask_epoch = epoch;
  touched_sources = 0;
}

void IndexedDagMaskRuntime::retain_index_scratch(IndexedMaskScratch scratch, std::size_t indexed_nodes) {
  if (indexed_nodes > kMaxRetainedNodes) {
    index_scratch = IndexedMaskScratch{};
    return;
  }
  scratch.records.clear();
  index_scratch = std::move(scratch);
}

void IndexedDagMaskRuntime::prune_stale_sources_if_needed() {
  const std::uint64_t cap = touched_sources > (std::numeric_limits<std::uint64_t>::max() - 64) / 2
                                ? std::numeric_limits<std::uint64_t>::max()
                                : 2 * touched_sources + 64;
  if (sources.size() <= cap) return;
  const std::uint64_t oldest = mask_epoch == 0 ? 0 : mask_epoch - 1;
  std::erase_if(sources, [&](const SingleSourceMemo& m) { return m.last_used_epoch < oldest; });
  source_slots.clear();
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (i > std::numeric_limits<std::uint32_t>::max()) fail_internal_invariant("indexed mask source slots exceeded u32");
    source_slots.emplace(sources[i].key, static_cast<std::uint32_t>(i));
  }
  auto dead = [&](std::uintptr_t key) { return !source_slots.contains(key); };
  absl::erase_if(lower_identities, [&](const auto& e) { return dead(e.first); });
  absl::erase_if(lower_memo, [&](const auto& e) { return dead(std::get<1>(e.first)); });
  absl::erase_if(segment_memo, [&](const auto& e) { return dead(std::get<0>(e.first)); });
}

using Kind = IndexedDagDenseMask::Kind;

// x restricted to the mask's window; x itself when nothing changes, none
// when nothing is left, else cut after its last non-zero word.
SharedWords indexed_intersect_single(const SharedWords& x, const IndexedDagDenseMask& m) {
  if (m.kind == Kind::Full) return x;
  if (m.kind == Kind::Empty || !x) return nullptr;
  const Words& xs = *x;
  const Words& ws = *m.words;
  const std::size_t a = m.start;
  const std::size_t e = std::min({xs.size(), std::size_t{m.end}, ws.size()});
  if (a >= e) return nullptr;
  if (a == 0 && e == xs.size()) {
    std::shared_ptr<Words> y;
    bool any = false;
    for (std::size_t i = 0; i < e; ++i) {
      const std::uint64_t v = xs[i] & ws[i];
      any |= v != 0;
      if (v != xs[i] && !y) y = std::make_shared<Words>(xs.begin(), xs.end());
      if (y) (*y)[i] = v;
    }
    if (!any) return nullptr;
    return y ? SharedWords(std::move(y)) : x;
  }
  Words y(e, 0);
  std::size_t last = 0;
  bool any = false;
  for (std::size_t i = a; i < e; ++i) {
    y[i] = xs[i] & ws[i];
    if (y[i] != 0) last = i, any = true;
  }
  if (!any) return nullptr;
  y.resize(last + 1);
  return std::make_shared<const Words>(std::move(y));
}

// r |= x ∩ m.
void indexed_merge_single(IndexedWordsBuilder& r, const SharedWords& x, const IndexedDagDenseMask& m) {
  if (m.kind == Kind::Empty || !x) return;
  if (!r.shared) {
    r.set(indexed_intersect_single(x, m));
    return;
  }
  if (r.shared == x) return;
  const Words& xs = *x;
  if (m.kind == Kind::Full) {
    Words& out = r.writable();
    if (out.size() < xs.size()) out.resize(xs.size(), 0);
    for (std::size_t i = 0; i < xs.size(); ++i) out[i] |= xs[i];
    return;
  }
  const Words& ws = *m.words;
  const std::size_t a = m.start;
  const std::size_t e = std::min({xs.size(), std::size_t{m.end}, ws.size()});
  if (a >= e) return;
  Words& out = r.writable();
  if (out.size() < e) out.resize(e, 0);
  for (std::size_t i = a; i < e; ++i) out[i] |= xs[i] & ws[i];
}

namespace {

constexpr std::uint32_t kNoSlot = IndexedDagMaskRuntime::kUpperSlot;


struct EvalResult {
  std::optional<DenseMaskAcc> acc;
  SharedWords words;  // the single-TSID transfers
};

// The evaluator of one mask: post-order tasks over the DAG (the call stack
// stays flat however deep the stacks are), upper results memoised for this
// mask, lower, segment and final results in the runtime across masks.
class Evaluator {
 public:
  Evaluator(const StaticMaskTables& tables, const IndexedMaskDag& dag, IndexedDagMaskRuntime& rt, bool stats)
      : t_(tables), dense_(*tables.indexed_dag_dense), dag_(dag), rt_(rt), rows_(tables.dense_rows()), stats_(stats) {
    slot_of_node_.reserve(dag.nodes.size());
    for (const IndexedMaskNode& node : dag.nodes) {
      const glr::IndexedLowerIdentity* id = node.lower_identity();
      if (id == nullptr) {
        slot_of_node_.push_back(kNoSlot);
        continue;
      }
      if (auto it = rt.source_slots.find(id->address); it != rt.source_slots.end()) {
        SingleSourceMemo& memo = rt.sources[it->second];
        if (memo.last_used_epoch != rt.mask_epoch) {
          memo.last_used_epoch = rt.mask_epoch;
          ++rt.touched_sources;
        }
        slot_of_node_.push_back(it->second);
        continue;
      }
      if (rt.sources.size() >= kNoSlot) fail_internal_invariant("indexed mask source slots exceeded u32");
      const auto slot = static_cast<std::uint32_t>(rt.sources.size());
      SingleSourceMemo memo;
      memo.node = id->node;
      memo.key = id->address;
      memo.last_used_epoch = rt.mask_epoch;
      rt.sources.push_back(std::move(memo));
      rt.source_slots.emplace(id->address, slot);
      ++rt.touched_sources;
      slot_of_node_.push_back(slot);
    }
  }

  std::optional<DenseMaskAcc> eval_upper(std::uint32_t state, std::uint32_t node) {
    return glr::detail::run_post_order(*this, Task{Op::Upper, state, node, 0, 0}, "indexed_dag_mask").acc;
  }

  const IndexedDagEvalCounters& counters() const { return c_; }
  std::size_t upper_entries() const { return upper_memo_.size(); }

  // ---- The post-order driver's interface.
  enum class Op : std::uint8_t { Upper, Lower, Segment, LowerSingle, SegmentSingle };
  struct Task {
    Op op;
    std::uint32_t state;
    std::uint32_t node;
    std::uint32_t id;  // accumulator id, or TSID on the single-transfer ops
    std::size_t depth;
  };
  using Result = EvalResult;
  struct Ctx {
    std::optional<DenseMaskAcc> base;
    SharedWords base_words;
    absl::InlinedVector<RuntimeWeightRef, 4> weights;
    absl::InlinedVector<IndexedDagDenseMask, 4> masks;
    bool forward = false;  // the one result is the answer (before the memo store)
    bool single = false;   // Lower with a one-TSID accumulator
  };

  std::optional<Result> enter(const Task& task, Ctx& ctx, std::vector<Task>& subtasks) {
    switch (task.op) {
      case Op::Upper: return enter_upper(task, ctx, subtasks);
      case Op::Lower: return enter_lower(task, ctx, subtasks);
      case Op::Segment: return enter_segment(task, ctx, subtasks);
      case Op::LowerSingle: return enter_lower_single(task, ctx, subtasks);
      case Op::SegmentSingle: return enter_segment_single(task, ctx, subtasks);
    }
    return Result{};
  }

  Result exit(const Task& task, Ctx& ctx, std::span<Result> results) {
    switch (task.op) {
      case Op::Upper: {
        std::optional<DenseMaskAcc> r = ctx.forward ? std::move(results[0].acc) : combine(ctx, results);
        upper_memo_.insert_or_assign(std::pair(task.state, task.node), r);
        return Result{std::move(r), nullptr};
      }
      case Op::Lower: {
        if (ctx.single) return Result{single_to_acc(task.id, results[0].words), nullptr};
        std::optional<DenseMaskAcc> r = ctx.forward ? std::move(results[0].acc) : combine(ctx, results);
        finish_lower(task, r);
        return Result{std::move(r), nullptr};
      }
      case Op::Segment: {
        std::optional<DenseMaskAcc> r = combine(ctx, results);
        finish_segment(task, r);
        return Result{std::move(r), nullptr};
      }
      case Op::LowerSingle: {
        SharedWords r = ctx.forward ? std::move(results[0].words) : combine_single(ctx, results);
        rt_.sources[slot_of_node_[task.node]].lower_entries.push_back({r, task.state, task.id});
        return Result{std::nullopt, std::move(r)};
      }
      case Op::SegmentSingle: {
        SharedWords r = combine_single(ctx, results);
        rt_.sources[slot_of_node_[task.node]].segment_entries.push_back({r, task.depth, task.state, task.id});
        return Result{std::nullopt, std::move(r)};
      }
    }
    return Result{};
  }

 private:
  const IndexedMaskNode& node(std::uint32_t id) const {
    QUENLOR_INVARIANT(id < dag_.nodes.size(), "indexed DAG node id out of range");
    return dag_.nodes[id];
  }

  std::uint32_t accumulator_id(const DenseMaskAcc& acc) {
    DenseAccIdentity identity = dense_acc_identity(acc);
    if (auto it = rt_.accumulator_ids.find(identity); it != rt_.accumulator_ids.end()) return it->second;
    if (rt_.accumulators.size() >= std::numeric_limits<std::uint32_t>::max()) {
      fail_internal_invariant("indexed DAG accumulator IDs exceeded u32");
    }
    const auto id = static_cast<std::uint32_t>(rt_.accumulators.size());
    for (const DenseMaskAcc::Entry& e : acc.entries()) rt_.accumulator_words += e.words->size();
    rt_.accumulators.push_back(acc);
    rt_.accumulator_ids.emplace(std::move(identity), id);
    return id;
  }

  const DenseMaskAcc& accumulator(std::uint32_t id) const {
    QUENLOR_INVARIANT(id < rt_.accumulators.size(), "indexed DAG accumulator id out of range");
    return rt_.accumulators[id];
  }

  // Every accumulator below an upper node, merged; memoised per node.
  struct AllAccs {
    Evaluator& e;
    using Task = std::uint32_t;
    using Result = std::optional<DenseMaskAcc>;
    struct Ctx {};
    static std::optional<Result> done(Result r) { return std::optional<Result>(std::in_place, std::move(r)); }
    std::optional<Result> enter(const Task& n, Ctx&, std::vector<Task>& subtasks) {
      if (auto it = e.all_accs_memo_.find(n); it != e.all_accs_memo_.end()) return done(it->second);
      const IndexedMaskNode& rec = e.node(n);
      if (const auto* i = std::get_if<IndexedMaskNode::Interface>(&rec.data)) return done(e.store_all(n, i->acc));
      const auto* b = std::get_if<IndexedMaskNode::Branch>(&rec.data);
      if (b == nullptr) return done(e.store_all(n, std::nullopt));
      for (const auto& [value, child] : b->children) subtasks.push_back(child);
      if (subtasks.empty()) return done(e.store_all(n, b->end_acc));
      return std::nullopt;
    }
    Result exit(const Task& n, Ctx&, std::span<Result> results) {
      const auto& b = std::get<IndexedMaskNode::Branch>(e.node(n).data);
      Result r = b.end_acc;
      for (Result& x : results) {
        if (!x) continue;
        if (r) {
          r->merge_in_place(*x);
        } else {
          r = std::move(x);
        }
      }
      return e.store_all(n, std::move(r));
    }
  };
  std::optional<DenseMaskAcc> store_all(std::uint32_t n, std::optional<DenseMaskAcc> r) {
    all_accs_memo_.insert_or_assign(n, r);
    return r;
  }
  std::optional<DenseMaskAcc> all_accumulators_upper(std::uint32_t n) {
    AllAccs ops{*this};
    return glr::detail::run_post_order(ops, n, "indexed_dag_accumulators");
  }

  std::optional<DenseMaskAcc> final_for_accumulator(std::uint32_t state, std::uint32_t id) {
    const auto key = std::pair(state, id);
    if (auto it = rt_.final_memo.find(key); it != rt_.final_memo.end()) return it->second;
    std::optional<DenseMaskAcc> r;
    if (const std::optional<RuntimeWeightRef> f = t_.final_weight(state)) {
      r = accumulator(id).intersect_with_runtime_weight_small_cached(*f, rows_, cache_);
    }
    rt_.final_memo.emplace(key, r);
    return r;
  }

  // The final weight's transfer for one TSID: the state's words there.
  SharedWords final_single(std::uint32_t state, std::uint32_t tsid) const {
    if (state >= dense_.finals.size() || !dense_.finals[state]) return nullptr;
    const IndexedDagDenseMask m = dense_.finals[state]->for_tsid(tsid);
    if (m.kind == Kind::Full) return t_.seed_universe_dense;
    return m.kind == Kind::Dense ? m.words : nullptr;
  }

  // The edge on the value, else its domain label, else the default edge:
  // the labels `StaticMaskTables::transition` reads, in its order.
  std::optional<std::pair<std::uint32_t, IndexedDagDenseMask>> single_transition(std::uint32_t state,
                                                                                 std::uint32_t value,
                                                                                 std::uint32_t tsid) const {
    if (state >= dense_.transitions.size()) return std::nullopt;
    const IndexedDagDenseTransitionRow& row = dense_.transitions[state];
    const IndexedDagDenseTransition* found = nullptr;
    if (value < static_cast<std::uint32_t>(kDefaultLabel)) found = row.find(static_cast<std::int32_t>(value));
    const auto& domains = t_.parser_state_domain_labels;
    if (found == nullptr && value < domains.size() && domains[value] != kNoDomainLabel) {
      found = row.find(domains[value]);
    }
    if (found == nullptr) found = row.find(kDefaultLabel);
    if (found == nullptr) return std::nullopt;
    return std::pair(found->target, found->masks->for_tsid(tsid));
  }

  std::optional<DenseMaskAcc> combine(Ctx& ctx, std::span<Result> results) {
    std::optional<DenseMaskAcc> r = std::move(ctx.base);
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (!results[i].acc) continue;
      std::optional<DenseMaskAcc> x =
          results[i].acc->intersect_with_runtime_weight_small_cached(ctx.weights[i], rows_, cache_);
      if (!x) continue;
      if (r) {
        r->merge_in_place(*x);
      } else {
        r = std::move(x);
      }
    }
    return r;
  }

  SharedWords combine_single(Ctx& ctx, std::span<Result> results) {
    IndexedWordsBuilder r;
    r.set(std::move(ctx.base_words));
    for (std::size_t i = 0; i < results.size(); ++i) indexed_merge_single(r, results[i].words, ctx.masks[i]);
    return std::move(r.shared);
  }

  std::optional<DenseMaskAcc> single_to_acc(std::uint32_t id, const SharedWords& transfer) {
    if (!transfer) return std::nullopt;
    const DenseMaskAcc::Entry& e = accumulator(id).entries()[0];
    const SharedWords r = indexed_intersect_single(e.words, IndexedDagDenseMask::of_words(transfer));
    if (!r) return std::nullopt;
    DenseMaskAcc::Entries entries;
    entries.push_back({e.tsid, r});
    return DenseMaskAcc(std::move(entries));
  }

  void note_stats(const std::optional<DenseMaskAcc>& r) {
    if (!stats_ || !r) return;
    ++c_.memo_result_entries;
    for (const DenseMaskAcc::Entry& e : r->entries()) {
      const auto nonzero =
          static_cast<std::uint64_t>(std::count_if(e.words->begin(), e.words->end(), [](std::uint64_t w) { return w != 0; }));
      c_.memo_dense_words += e.words->size();
      c_.memo_nonzero_words += nonzero;
      c_.memo_max_nonzero_words = std::max(c_.memo_max_nonzero_words, nonzero);
    }
  }

  void register_identity(const glr::IndexedLowerIdentity& id) {
    if (!rt_.lower_identities.contains(id.address)) rt_.lower_identities.emplace(id.address, id);
  }

  void finish_lower(const Task& task, const std::optional<DenseMaskAcc>& r) {
    const glr::IndexedLowerIdentity& id = *node(task.node).lower_identity();
    note_stats(r);
    register_identity(id);
    rt_.lower_memo.insert_or_assign(std::tuple(task.state, id.address, task.id), r);
  }

  void finish_segment(const Task& task, const std::optional<DenseMaskAcc>& r) {
    const glr::IndexedLowerIdentity& id = *node(task.node).lower_identity();
    note_stats(r);
    register_identity(id);
    rt_.segment_memo.insert_or_assign(std::tuple(id.address, task.depth, task.state, task.id), r);
  }

  std::optional<Result> enter_upper(const Task& task, Ctx& ctx, std::vector<Task>& subtasks) {
    ++c_.upper_calls;
    if (auto it = upper_memo_.find(std::pair(task.state, task.node)); it != upper_memo_.end()) {
      ++c_.upper_hits;
      return Result{it->second, nullptr};
    }
    const IndexedMaskNode& rec = node(task.node);
    if (const auto* i = std::get_if<IndexedMaskNode::Interface>(&rec.data)) {
      ctx.forward = true;
      subtasks.push_back({Op::Lower, task.state, i->lower, accumulator_id(i->acc), 0});
      return std::nullopt;
    }
    const auto* b = std::get_if<IndexedMaskNode::Branch>(&rec.data);
    if (b == nullptr) {
      upper_memo_.insert_or_assign(std::pair(task.state, task.node), std::nullopt);
      return Result{};
    }
    const std::optional<DenseMaskAcc> all = all_accumulators_upper(task.node);
    if (!all) return Result{};
    ctx.base = final_for_accumulator(task.state, accumulator_id(*all));
    for (const auto& [value, child] : b->children) {
      if (const std::optional<ParserDwaStep> step = t_.transition(task.state, value)) {
        ctx.weights.push_back(step->weight);
        subtasks.push_back({Op::Upper, step->target, child, 0, 0});
      }
    }
    if (!subtasks.empty()) return std::nullopt;
    upper_memo_.insert_or_assign(std::pair(task.state, task.node), ctx.base);
    return Result{ctx.base, nullptr};
  }

  std::optional<Result> enter_lower(const Task& task, Ctx& ctx, std::vector<Task>& subtasks) {
    const DenseMaskAcc& acc = accumulator(task.id);
    if (acc.entries().size() == 1) {
      ctx.single = true;
      subtasks.push_back({Op::LowerSingle, task.state, task.node, acc.entries()[0].tsid, 0});
      return std::nullopt;
    }
    ++c_.lower_calls;
    const IndexedMaskNode& rec = node(task.node);
    const glr::IndexedLowerIdentity* id = rec.lower_identity();
    if (id == nullptr) return Result{};
    if (auto it = rt_.lower_memo.find(std::tuple(task.state, id->address, task.id)); it != rt_.lower_memo.end()) {
      ++c_.lower_hits;
      return Result{it->second, nullptr};
    }
    if (const auto* seg = std::get_if<IndexedMaskNode::Segment>(&rec.data)) {
      (void)seg;
      ctx.forward = true;
      subtasks.push_back({Op::Segment, task.state, task.node, task.id, 0});
      return std::nullopt;
    }
    const auto& g = std::get<IndexedMaskNode::General>(rec.data);
    if (!g.is_end && g.children.empty()) {
      finish_lower(task, std::nullopt);
      return Result{};
    }
    ctx.base = final_for_accumulator(task.state, task.id);
    for (const auto& [value, child] : g.children) {
      if (const std::optional<ParserDwaStep> step = t_.transition(task.state, value)) {
        ctx.weights.push_back(step->weight);
        subtasks.push_back({Op::Lower, step->target, child, task.id, 0});
      }
    }
    if (!subtasks.empty()) return std::nullopt;
    finish_lower(task, ctx.base);
    return Result{ctx.base, nullptr};
  }

  std::optional<Result> enter_segment(const Task& task, Ctx& ctx, std::vector<Task>& subtasks) {
    ++c_.segment_calls;
    const auto* seg = std::get_if<IndexedMaskNode::Segment>(&node(task.node).data);
    if (seg == nullptr) return Result{};
    const auto key = std::tuple(seg->identity.address, task.depth, task.state, task.id);
    if (auto it = rt_.segment_memo.find(key); it != rt_.segment_memo.end()) {
      ++c_.segment_hits;
      return Result{it->second, nullptr};
    }
    ctx.base = final_for_accumulator(task.state, task.id);
    const std::size_t n = seg->values.size();
    const std::size_t i = n > task.depth ? n - (task.depth + 1) : 0;
    if (i < n) {
      if (const std::optional<ParserDwaStep> step = t_.transition(task.state, seg->values[i])) {
        ctx.weights.push_back(step->weight);
        subtasks.push_back(task.depth + 1 < n ? Task{Op::Segment, step->target, task.node, task.id, task.depth + 1}
                                              : Task{Op::Lower, step->target, seg->below, task.id, 0});
      }
    }
    if (!subtasks.empty()) return std::nullopt;
    finish_segment(task, ctx.base);
    return Result{ctx.base, nullptr};
  }

  std::optional<Result> enter_lower_single(const Task& task, Ctx& ctx, std::vector<Task>& subtasks) {
    ++c_.lower_calls;
    const std::uint32_t slot = slot_of_node_.at(task.node);
    if (slot == kNoSlot) return Result{};
    SingleSourceMemo& memo = rt_.sources[slot];
    for (const SingleSourceMemo::LowerEntry& e : memo.lower_entries) {
      if (e.state == task.state && e.tsid == task.id) {
        ++c_.lower_hits;
        return Result{std::nullopt, e.result};
      }
    }
    const IndexedMaskNode& rec = node(task.node);
    if (std::holds_alternative<IndexedMaskNode::Segment>(rec.data)) {
      ctx.forward = true;
      subtasks.push_back({Op::SegmentSingle, task.state, task.node, task.id, 0});
      return std::nullopt;
    }
    const auto* g = std::get_if<IndexedMaskNode::General>(&rec.data);
    QUENLOR_INVARIANT(g != nullptr, "indexed DAG single transfer reached an upper node");
    if (g->is_end || !g->children.empty()) {
      ctx.base_words = final_single(task.state, task.id);
      for (const auto& [value, child] : g->children) {
        const auto step = single_transition(task.state, value, task.id);
        if (!step || step->second.kind == Kind::Empty) continue;
        ctx.masks.push_back(step->second);
        subtasks.push_back({Op::LowerSingle, step->first, child, task.id, 0});
      }
      if (!subtasks.empty()) return std::nullopt;
    }
    memo.lower_entries.push_back({ctx.base_words, task.state, task.id});
    return Result{std::nullopt, ctx.base_words};
  }

  std::optional<Result> enter_segment_single(const Task& task, Ctx& ctx, std::vector<Task>& subtasks) {
    ++c_.segment_calls;
    const std::uint32_t slot = slot_of_node_.at(task.node);
    if (slot == kNoSlot) return Result{};
    SingleSourceMemo& memo = rt_.sources[slot];
    for (const SingleSourceMemo::SegmentEntry& e : memo.segment_entries) {
      if (e.depth == task.depth && e.state == task.state && e.tsid == task.id) {
        ++c_.segment_hits;
        return Result{std::nullopt, e.result};
      }
    }
    const auto* seg = std::get_if<IndexedMaskNode::Segment>(&node(task.node).data);
    QUENLOR_INVARIANT(seg != nullptr, "segment source changed during evaluation");
    const std::size_t n = seg->values.size();
    if (n == 0) return Result{};
    const std::size_t i = n > task.depth ? n - (task.depth + 1) : 0;
    ctx.base_words = final_single(task.state, task.id);
    if (const auto step = single_transition(task.state, seg->values[i], task.id);
        step && step->second.kind != Kind::Empty) {
      ctx.masks.push_back(step->second);
      subtasks.push_back(task.depth + 1 < n ? Task{Op::SegmentSingle, step->first, task.node, task.id, task.depth + 1}
                                            : Task{Op::LowerSingle, step->first, seg->below, task.id, 0});
      return std::nullopt;
    }
    memo.segment_entries.push_back({ctx.base_words, task.depth, task.state, task.id});
    return Result{std::nullopt, ctx.base_words};
  }

  const StaticMaskTables& t_;
  const IndexedDagDenseTables& dense_;
  const IndexedMaskDag& dag_;
  IndexedDagMaskRuntime& rt_;
  DenseRows rows_;
  bool stats_;
  std::vector<std::uint32_t> slot_of_node_;
  absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, std::optional<DenseMaskAcc>> upper_memo_;
  absl::flat_hash_map<std::uint32_t, std::optional<DenseMaskAcc>> all_accs_memo_;
  SmallIntersectionCache cache_;
  IndexedDagEvalCounters c_;
};

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::uint64_t growth(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

}  // namespace

bool indexed_dag_tables_built(const StaticMaskTables& tables) {
  const std::size_t n = tables.dwa_state_count();
  const IndexedDagDenseTables* dense = tables.indexed_dag_dense.get();
  return n != 0 && dense != nullptr && dense->transitions.size() == n && dense->finals.size() == n;
}

bool indexed_dag_mask_applies(const ParserStateMap& states) {
  std::size_t paths = 0;
  for (const auto& [ts, graph] : states) {
    paths += graph.path_count_at_most(2);
    if (paths >= 2) return true;
  }
  return false;
}

Words indexed_dag_internal(const StaticMaskTables& t, const ParserStateMap& states,
                           const parser_backend::TemplateParser* parser, const BlockedTokenScan& scan,
                           IndexedDagMaskRuntime& rt, IndexedDagMaskProfile* profile) {
  QUENLOR_INVARIANT(t.indexed_dag_dense != nullptr, "the indexed-DAG road needs its dense tables");
  rt.begin_mask();
  const std::size_t lower_before = rt.lower_memo.size();
  const std::size_t segment_before = rt.segment_memo.size();
  const std::size_t accumulators_before = rt.accumulators.size();
  Words dense(t.internal_token_dense_words, 0);
  const DenseRows rows = t.dense_rows();
  const std::uint32_t start = t.start_state();
  const std::optional<RuntimeWeightRef> f0 = t.final_weight(start);
  auto visit = [&](const RuntimeWeightRef& w, const MaskGss& graph) {
    graph.for_each_acc([&](const DenseMaskAcc& acc) { (void)merge_final_weight_to_internal(w, acc, rows, dense); });
  };
  std::vector<MaskGss> graphs;
  std::vector<ParserDwaStep> steps;
  for (const ParserStateMap::Entry& entry : states) {
    const std::uint32_t tokenizer_state = entry.first;
    const ParserGss& graph = entry.second;
    if (graph.is_empty()) continue;
    auto convert = [&](const glr::DisallowAlternatives& guards) { return t.seed_acc(guards, tokenizer_state, scan); };
    if (f0) visit(*f0, graph.isolate(std::nullopt).template apply_and_prune<DenseMaskAcc>(convert));
    graph.for_each_decomposed([&](std::uint32_t value, const ParserGss& below) {
      MaskGss converted = below.template apply_and_prune<DenseMaskAcc>(convert);
      if (converted.is_empty()) return;
      if (f0) visit(*f0, converted);
      for_each_top_acceptance(t, parser, value, [&](const RuntimeWeightRef& w) {
        visit(w, converted);
        return true;
      });
      if (std::optional<ParserDwaStep> step = t.transition(start, value)) {
        graphs.push_back(std::move(converted));
        steps.push_back(*step);
      }
    });
  }
  if (!graphs.empty()) {
    const std::uint64_t index_start = profile ? now_ns() : 0;
    IndexedMaskScratch scratch = std::move(rt.index_scratch);
    IndexedMaskDag dag = glr::indexed_dag_many_reusing(std::span<const MaskGss>(graphs), scratch);
    const std::uint64_t eval_start = profile ? now_ns() : 0;
    {
      Evaluator eval(t, dag, rt, profile != nullptr);
      for (std::size_t i = 0; i < graphs.size(); ++i) {
        if (const std::optional<DenseMaskAcc> r = eval.eval_upper(steps[i].target, scratch.roots[i])) {
          (void)merge_final_weight_to_internal(steps[i].weight, *r, rows, dense);
        }
      }
      if (profile) {
        const std::uint64_t end = now_ns();
        profile->index_ns = eval_start - index_start;
        profile->eval_ns = end - eval_start;
        profile->indexed_nodes = dag.nodes.size();
        profile->upper_entries = eval.upper_entries();
        profile->counters = eval.counters();
        profile->lower_entries_total = rt.lower_memo.size();
        profile->lower_entries_added = growth(rt.lower_memo.size(), lower_before);
        profile->segment_entries_total = rt.segment_memo.size();
        profile->segment_entries_added = growth(rt.segment_memo.size(), segment_before);
      }
    }
    const std::size_t nodes = dag.nodes.size();
    scratch.records = std::move(dag.nodes);
    rt.retain_index_scratch(std::move(scratch), nodes);
  }
  if (profile) {
    profile->accumulator_entries_total = rt.accumulators.size();
    profile->accumulator_entries_added = growth(rt.accumulators.size(), accumulators_before);
  }
  return dense;
}

std::string indexed_dag_mask_profile_line(std::uint64_t total_ns, const IndexedDagMaskProfile& p) {
  const IndexedDagEvalCounters& c = p.counters;
  return absl::StrFormat(
      "[quenlor/profile][indexed_dag_mask] total_ns=%d index_ns=%d eval_ns=%d indexed_nodes=%d upper_entries=%d "
      "lower_entries_added=%d lower_entries_total=%d segment_entries_added=%d segment_entries_total=%d "
      "accumulator_entries_added=%d accumulator_entries_total=%d upper_calls=%d upper_hits=%d lower_calls=%d "
      "lower_hits=%d segment_calls=%d segment_hits=%d memo_result_entries=%d memo_dense_words=%d "
      "memo_nonzero_words=%d memo_max_nonzero_words=%d",
      total_ns, p.index_ns, p.eval_ns, p.indexed_nodes, p.upper_entries, p.lower_entries_added, p.lower_entries_total,
      p.segment_entries_added, p.segment_entries_total, p.accumulator_entries_added, p.accumulator_entries_total,
      c.upper_calls, c.upper_hits, c.lower_calls, c.lower_hits, c.segment_calls, c.segment_hits,
      c.memo_result_entries, c.memo_dense_words, c.memo_nonzero_words, c.memo_max_nonzero_words);
}

}  // namespace quenlor::runtime::static_mask
