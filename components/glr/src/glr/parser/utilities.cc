// Small operations every road of the parser step shares: uniting partial
// results, pushing runs of states, popping only stacks deep enough, the
// switch reader, and the work budgets with their process-wide counters.
//
// `pop_exactly` exists because the graph's own pop keeps a stack that was
// one value short as the empty stack; a stack effect that pops n values
// applies only to stacks of at least n values, so that rule must not leak
// into the successor.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "glr/parser/engine.h"
#include "quenlor/fork_safe/mutex.h"
#include "quenlor/glr/settings.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::glr {
namespace {

std::atomic<std::uint64_t> advance_steps_total{0};
std::atomic<std::uint64_t> admission_steps_total{0};
std::atomic<std::uint64_t> wave_steps_total{0};

const char* budget_variable(BudgetKind kind) {
  return kind == BudgetKind::Advance ? "QUENLOR_GLR_MAX_ADVANCE_STEPS" : "QUENLOR_GLR_MAX_ADMISSION_STEPS";
}

std::uint64_t budget_limit(BudgetKind kind) {
  const StepSettings& settings = step_settings();
  return kind == BudgetKind::Advance ? settings.max_advance_steps : settings.max_admission_steps;
}

// The stacks of the graph that hold at least one value.
ParserGss without_empty_stacks(const ParserGss& stacks) {
  const auto& top = stacks.top();
  if (top->is_interface()) {
    const auto& iface = top->interface();
    const LowerNode& lower = *iface.lower;
    if (lower.is_segment() || !lower.general().is_end) return stacks;
    if (lower.general().children.empty()) return ParserGss();
    return ParserGss(new_interface<DisallowAlternatives>(new_lower(lower.general().children, false), iface.acc));
  }
  const auto& branch = top->branch();
  if (!branch.end_acc) return stacks;
  if (branch.children.empty()) return ParserGss();
  return ParserGss(try_promote(new_branch<DisallowAlternatives>(branch.children, std::nullopt)));
}

using RoadHits = std::array<std::uint64_t, static_cast<std::size_t>(AdvanceRoad::kCount)>;

// Every live thread's block of road counts, and the counts of threads gone.
using LiveRoadHits = std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(AdvanceRoad::kCount)>;
struct RoadHitRegistry {
  fork_safe::Mutex mutex;
  std::vector<const LiveRoadHits*> live;
  RoadHits retired{};
};

RoadHitRegistry& road_hit_registry() {
  static RoadHitRegistry* registry = new RoadHitRegistry();  // outlives every thread
  return *registry;
}

struct ThreadRoadHits {
  LiveRoadHits hits{};
  ThreadRoadHits() {
    auto& registry = road_hit_registry();
    std::lock_guard lock(registry.mutex);
    registry.live.push_back(&hits);
  }
  ~ThreadRoadHits() {
    auto& registry = road_hit_registry();
    std::lock_guard lock(registry.mutex);
    for (std::size_t i = 0; i < hits.size(); ++i) registry.retired[i] += hits[i].load(std::memory_order_relaxed);
    std::erase(registry.live, &hits);
  }
};

}  // namespace

void count_road_hit(AdvanceRoad road) {
  thread_local ThreadRoadHits local;
  // Only this thread writes its block (no read-modify-write needed); readers
  // may see a count one behind.
  auto& cell = local.hits[static_cast<std::size_t>(road)];
  cell.store(cell.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

const char* advance_road_name(AdvanceRoad road) {
  switch (road) {
    case AdvanceRoad::SingleTop: return "single_top";
    case AdvanceRoad::SelectiveTopShifts: return "selective_top_shifts";
    case AdvanceRoad::PureFrontierShifts: return "pure_frontier_shifts";
    case AdvanceRoad::MixedTopReplaceWave: return "mixed_top_replace_wave";
    case AdvanceRoad::SingleTopPop1ReduceFrontier: return "single_top_pop1_reduce_frontier";
    case AdvanceRoad::SmallReduceFanout: return "small_reduce_fanout";
    case AdvanceRoad::FlatStackShifts: return "flat_stack_shifts";
    case AdvanceRoad::BoundedConcretePaths: return "bounded_concrete_paths";
    case AdvanceRoad::GuardedFlat: return "guarded_flat";
    case AdvanceRoad::GuardedPredecessorRemap: return "guarded_predecessor_remap";
    case AdvanceRoad::GuardedBoundedPaths: return "guarded_bounded_paths";
    case AdvanceRoad::UniformDeterministicFrontier: return "uniform_deterministic_frontier";
    case AdvanceRoad::Pop1ReduceGuardedStackShiftWave: return "pop1_reduce_guarded_stackshift_wave";
    case AdvanceRoad::SingleActivePop1StackShiftWave: return "single_active_pop1_stackshift_wave";
    case AdvanceRoad::SingleActivePop1ReduceWave: return "single_active_pop1_reduce_wave";
    case AdvanceRoad::Pop1CommonBaseReduceWave: return "pop1_common_base_reduce_wave";
    case AdvanceRoad::MixedTopPop1ShiftReduceWave: return "mixed_top_pop1_shift_reduce_wave";
    case AdvanceRoad::Pop1StackShiftShiftWave: return "pop1_stackshift_shift_wave";
    case AdvanceRoad::Pop1ReducePlusStackShiftWave: return "pop1_reduce_plus_stackshift_wave";
    case AdvanceRoad::SingleAltPop1CommonSuffixWave: return "single_alt_pop1_common_suffix_wave";
    case AdvanceRoad::PredecessorRewrite: return "predecessor_rewrite";
    case AdvanceRoad::PredecessorSequenceRewrite: return "predecessor_sequence_rewrite";
    case AdvanceRoad::SingleStackStackShifts: return "single_stack_stack_shifts";
    case AdvanceRoad::GuardedSingleStack: return "guarded_single_stack";
    case AdvanceRoad::Deterministic: return "deterministic";
    case AdvanceRoad::Nondeterministic: return "nondeterministic";
    case AdvanceRoad::kCount: break;
  }
  return "?";
}

RoadHits parser_road_hits() {
  auto& registry = road_hit_registry();
  std::lock_guard lock(registry.mutex);
  RoadHits total = registry.retired;
  for (const LiveRoadHits* block : registry.live) {
    for (std::size_t i = 0; i < total.size(); ++i) {
      total[i] += (*block)[i].load(std::memory_order_relaxed);
    }
  }
  return total;
}

void merge_into(ParserGss& target, ParserGss other) {
  if (other.is_empty()) return;
  if (target.is_empty()) {
    target = std::move(other);
    return;
  }
  target = ParserGss(merge_upper(target.top(), other.top()));
}

GssUnion::GssUnion(ParserGss& target) : target_(target), pairwise_(step_settings().nondet_pairwise_unions) {}

bool GssUnion::joins(const ParserGss& other) const {
  if (!other.top()->is_interface()) return false;
  const ParserGss& held = runs_.empty() ? target_ : runs_.front().first;
  if (held.is_empty()) return true;
  return held.top()->is_interface() && held.top()->interface().acc == other.top()->interface().acc;
}

void GssUnion::add(ParserGss other) {
  if (other.is_empty()) return;
  if (!pairwise_ || !joins(other)) {
    finish();
    merge_into(target_, std::move(other));
    return;
  }
  runs_.emplace_back(std::move(other), 1);
  while (runs_.size() >= 2 && runs_[runs_.size() - 2].second == runs_.back().second) {
    auto [last, count] = std::move(runs_.back());
    runs_.pop_back();
    merge_into(runs_.back().first, std::move(last));
    runs_.back().second += count;
  }
}

void GssUnion::finish() {
  if (runs_.empty()) return;
  ParserGss all = std::move(runs_.back().first);
  runs_.pop_back();
  while (!runs_.empty()) {
    merge_into(runs_.back().first, std::move(all));
    all = std::move(runs_.back().first);
    runs_.pop_back();
  }
  merge_into(target_, std::move(all));
}

ParserGss push_states(ParserGss stacks, std::span<const std::uint32_t> states) {
  for (std::uint32_t state : states) stacks = stacks.push(state);
  return stacks;
}

ParserGss pop_exactly(const ParserGss& stacks, std::uint32_t n) {
  if (n == 0) return stacks;
  return without_empty_stacks(stacks.popn(static_cast<std::int64_t>(n) - 1)).popn(1);
}

bool top_is_flat_run(const ParserGss& stacks) {
  return stacks.top()->is_interface() && stacks.top()->interface().lower->is_segment();
}

std::optional<std::uint32_t> vstack_top(const ParserVStack& stack) {
  if (stack.pending_top()) return stack.pending_top();
  if (!stack.values().empty()) return stack.values().top();
  return std::nullopt;
}

const GuardedShiftCellIndex* guarded_shift_cell(const GLRTable& table, std::uint32_t state, std::uint32_t terminal) {
  if (state >= table.guarded_shift_index.size()) return nullptr;
  return table.guarded_shift_index[state].find(terminal);
}

WorkBudget::WorkBudget(BudgetKind kind) : kind_(kind), limit_(budget_limit(kind)) {}

WorkBudget::~WorkBudget() {
  auto& total = kind_ == BudgetKind::Advance ? advance_steps_total : admission_steps_total;
  total.fetch_add(used_, std::memory_order_relaxed);
}

void WorkBudget::exhausted() const {
  const char* variable = budget_variable(kind_);
  fail_compilation_resource_limit(std::string(kind_ == BudgetKind::Advance ? "parser advance" : "parser admission") +
                                  " exceeded " + variable + "=" + std::to_string(limit_), {variable});
}

void count_wave_steps(std::uint64_t steps) { wave_steps_total.fetch_add(steps, std::memory_order_relaxed); }

ParserWorkCounters parser_work_counters() {
  return {advance_steps_total.load(std::memory_order_relaxed), admission_steps_total.load(std::memory_order_relaxed),
          gss_operation_steps_total(), wave_steps_total.load(std::memory_order_relaxed)};
}

}  // namespace quenlor::glr
