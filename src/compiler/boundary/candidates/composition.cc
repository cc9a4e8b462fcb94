// Composition boundary tails and deferred composition summaries; see
// compiler/boundary/candidates/composition.h.
#include "compiler/boundary/candidates/composition.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string_view>

#include <tbb/parallel_for.h>

#include "compiler/boundary/candidates/summary.h"
#include "compiler/boundary/candidates/tail.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/elapsed.h"

namespace quenlor::compiler::boundary_candidates {
namespace {

using boundary_tail::BytePhaseSummary;
using boundary_tail::PhaseSummary2;
using boundary_tail::Tail2Language;
using Clock = std::chrono::steady_clock;

std::uint64_t pair_count(const Tail2Language& tail) {
  std::uint64_t n = 0;
  for (const base::U8Set& row : tail.pairs) n += static_cast<std::uint64_t>(row.count());
  return n;
}

}  // namespace

// The tokens cut after a byte other than their last such that what comes
// before the cut can end the tail: the first byte as a one-byte tail, or
// the two bytes before a later cut as a pair.
std::vector<std::uint32_t> candidate_ids_for_r2(const vocab::Vocab& vocab, const Tail2Language& tail) {
  std::vector<std::uint32_t> ids;
  const vocab::VocabEntries& entries = vocab.entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string_view text = entries.bytes_at(i);
    if (text.size() < 2) continue;
    bool crosses = tail.single.contains(static_cast<std::uint8_t>(text[0]));
    for (std::size_t k = 1; !crosses && k + 1 < text.size(); ++k) {
      crosses = tail.pairs[static_cast<std::uint8_t>(text[k - 1])].contains(static_cast<std::uint8_t>(text[k]));
    }
    if (crosses) ids.push_back(entries.id_at(i));
  }
  sort_unique_ids(ids);
  return ids;
}

Expected<CompositionBoundaryTailR1, std::string> build_composition_boundary_tail_r1(
    const runtime::Constraint& parent, std::span<const BoundChild> children, const vocab::Vocab& vocab,
    const BoundarySettings& settings) {
  Clock::time_point start = Clock::now();
  std::map<std::uint32_t, BytePhaseSummary> summaries;
  std::set<std::uint32_t> slots;
  for (const auto& [slot, child] : children) {
    // Any byte may end a child; only whether it has events of its own is read.
    const boundary_tail::ByteLanguage any = boundary_tail::ByteLanguage::full();
    const boundary_tail::ByteLanguage events =
        boundary_tail::has_recursive_public_exit(*child) ? any : boundary_tail::ByteLanguage::empty();
    slots.insert(slot);
    summaries[slot] = {true, any, events, any, events};
  }
  auto summary = boundary_tail::summarize_rules_module_r1(parent, summaries, slots, settings);
  if (!summary) return Unexpected(std::move(summary.error()));
  CompositionBoundaryTailR1 out;
  out.summary_ms = ms_since(start);
  start = Clock::now();
  base::U8Set tail = summary->summary.tail_to_return.bytes;
  tail.union_with(summary->summary.tail_to_event.bytes);
  out.candidate_ids = candidate_ids_for_r1(vocab, tail, settings);
  out.map_ms = ms_since(start);
  out.tail_byte_count = static_cast<std::uint64_t>(tail.count());
  out.iterations = summary->iterations;
  out.widened = summary->widened;
  return out;
}

Expected<CompositionBoundaryTailR2, std::string> build_composition_boundary_tail_r2(
    const runtime::Constraint& parent, std::span<const BoundChild> children, const vocab::Vocab& vocab,
    const BoundarySettings& settings) {
  if (parent.ignore_terminal || !parent.parser_skip_terminals().empty()) {
    return Unexpected(std::string("r2 interface-tail summary declines parent skip/ignore; use r1"));
  }
  const Clock::time_point start = Clock::now();
  // One group per distinct child, in first-binding order.
  std::vector<const runtime::Constraint*> distinct;
  std::vector<std::vector<std::uint32_t>> group_slots;
  for (const auto& [slot, child] : children) {
    const auto it = std::find(distinct.begin(), distinct.end(), child);
    if (it == distinct.end()) {
      distinct.push_back(child);
      group_slots.push_back({slot});
    } else {
      group_slots[static_cast<std::size_t>(it - distinct.begin())].push_back(slot);
    }
  }
  // Each job reads only its child. A job after a failed group is skipped;
  // the failure of the first group in order is reported, whatever ran first.
  std::vector<std::optional<Expected<boundary_tail::ModuleSummaryR1, std::string>>> results(distinct.size());
  std::atomic<std::size_t> first_failure{distinct.size()};
  const Clock::time_point child_start = Clock::now();
  fork_safe::parallel_for(std::size_t{0}, distinct.size(), [&](std::size_t i) {
    if (i > first_failure.load(std::memory_order_relaxed)) return;
    results[i] = boundary_tail::summarize_constraint_module_r1(*distinct[i], settings);
    if (!*results[i]) {
      std::size_t seen = first_failure.load(std::memory_order_relaxed);
      while (i < seen && !first_failure.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
      }
    }
  });
  CompositionBoundaryTailR2 out;
  out.child_ms = ms_since(child_start);
  if (const std::size_t failed = first_failure.load(); failed < distinct.size()) {
    return Unexpected(std::move(results[failed]->error()));
  }
  std::map<std::uint32_t, PhaseSummary2> summaries;
  std::set<std::uint32_t> slots;
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    PhaseSummary2 loose = PhaseSummary2::from_r1_upper((*results[i])->summary);
    if ((*results[i])->widened) loose.historical_productive = true;
    for (const std::uint32_t slot : group_slots[i]) {
      slots.insert(slot);
      summaries[slot] = loose;
    }
  }
  auto summary = boundary_tail::summarize_rules_module_r2(parent, summaries, slots, settings);
  if (!summary) return Unexpected(std::move(summary.error()));
  Tail2Language tail = summary->summary.tail_to_return;
  tail.join(summary->summary.tail_to_event);
  out.summary_ms = ms_since(start);
  const Clock::time_point map_start = Clock::now();
  out.candidate_ids = candidate_ids_for_r2(vocab, tail);
  out.map_ms = ms_since(map_start);
  out.tail_byte_count = static_cast<std::uint64_t>(tail.last.count());
  out.tail_pair_count = pair_count(tail);
  out.iterations = summary->iterations;
  out.widened = summary->widened;
  return out;
}

std::optional<CompositionCandidateIds> composition_candidate_ids(const runtime::Constraint& parent,
                                                                 std::span<const BoundChild> children,
                                                                 const vocab::Vocab& vocab) {
  const BoundarySettings settings = BoundarySettings::read();
  CompositionCandidateIds out;
  if (auto r2 = build_composition_boundary_tail_r2(parent, children, vocab, settings)) {
    out = {std::move(r2->candidate_ids), r2->widened};
  } else if (auto r1 = build_composition_boundary_tail_r1(parent, children, vocab, settings)) {
    out = {std::move(r1->candidate_ids), r1->widened};
  } else {
    return std::nullopt;
  }
  sort_unique_ids(out.ids);
  return out;
}

// ---- Deferral.

std::string NativeCompositionBoundaryRecipe::debug_string() const {
  std::string out = "NativeCompositionBoundaryRecipe { components: " + std::to_string(components_.size()) +
                    ", slots: [";
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    out += i == 0 ? "[" : ", [";
    for (std::size_t j = 0; j < slots_[i].size(); ++j) out += (j == 0 ? "" : ", ") + std::to_string(slots_[i][j]);
    out += "]";
  }
  out += "], vocab: " + std::to_string(vocab_.size()) + " tokens, fingerprint: version " +
         std::to_string(fingerprint_.algorithm_version) + " }";
  return out;
}

std::optional<BoundaryCandidateSummary> NativeCompositionBoundaryRecipe::compute() const {
  if (components_.empty()) return std::nullopt;
  std::vector<BoundChild> pairs;
  for (std::size_t i = 0; i < slots_.size() && i + 1 < components_.size(); ++i) {
    for (const std::uint32_t t : slots_[i]) pairs.emplace_back(t, components_[i + 1].get());
  }
  std::optional<CompositionCandidateIds> found = composition_candidate_ids(*components_[0], pairs, vocab_);
  if (!found) return std::nullopt;
  return BoundaryCandidateSummary{BoundaryCandidateSummary::Known{
      fingerprint_, vocab::OriginalTokenSet::from_sorted_unique(std::move(found->ids), vocab_.max_token_id()),
      found->widened ? SummaryPrecision::BudgetWidenedUpperBound : SummaryPrecision::RegularUpperBound}};
}

bool defer_composition_boundary_candidate_summary_with_queries(
    const runtime::Constraint& composed, const vocab::Vocab& vocab,
    std::vector<std::shared_ptr<const runtime::Constraint>> components, std::vector<std::vector<std::uint32_t>> slots,
    ComponentQueries queries) {
  const auto fingerprint = fingerprint_for_constraint_with_component_queries(composed, vocab, queries);
  if (!fingerprint) return false;
  if (composed.template_parser == nullptr || composed.template_link_grammar == nullptr) return false;
  auto holder = std::make_shared<DeferredCompositionSummary>();
  holder->recipe = std::make_unique<const NativeCompositionBoundaryRecipe>(std::move(components), std::move(slots),
                                                                          vocab, *fingerprint);
  bool stored = false;
  composed.template_link_grammar->deferred_boundary_summary.get_or_init([&] {
    stored = true;
    return std::shared_ptr<const DeferredCompositionSummary>(std::move(holder));
  });
  return stored;
}

void materialize_deferred_composition_boundary_summary(const runtime::Constraint& constraint) {
  if (constraint.composition.boundary_candidate_summary.get() != nullptr) return;
  if (constraint.template_parser == nullptr || constraint.template_link_grammar == nullptr) return;
  const auto* held = constraint.template_link_grammar->deferred_boundary_summary.get();
  if (held == nullptr) return;
  const DeferredCompositionSummary& deferred = **held;
  const std::optional<BoundaryCandidateSummary>& completed =
      deferred.completed.get_or_init([&] { return deferred.recipe->compute(); });
  if (!completed) return;
  constraint.composition.boundary_candidate_summary.get_or_init([&] { return *completed; });
}

}  // namespace quenlor::compiler::boundary_candidates
