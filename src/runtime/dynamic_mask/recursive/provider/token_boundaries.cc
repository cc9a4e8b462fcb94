// Whether a vocabulary token may end while a provider branch stands in a
// coordinate under a parser node: the branch must still be able to complete
// a terminal the parser admits. Answers are memoised per (coordinate,
// node); the parser is asked through a closed scoped admission support of
// (node, leaf) while fewer than kMaxAdmissionSupports exist, else directly.
#include <utility>
#include <vector>

#include "quenlor/glr/parser/provider_traversal.h"
#include "quenlor/invariant/invariant.h"
#include "runtime/constraint/constraint.h"
#include "runtime/dynamic_mask/recursive/provider/transitions.h"
#include "runtime/parser_backend/composition.h"

namespace quenlor::runtime::dynamic_mask::recursive_provider {

const base::BitSet& RecursiveConfigTransitions::candidate_scoped_future(std::uint32_t c) {
  std::unique_ptr<base::BitSet>& slot = futures_[c];
  if (slot != nullptr) return *slot;
  const auto [leaf, local] = coords_[c];
  const base::BitSet& future = scans_[leaf]->config_future(scan_id(leaf, local));
  auto scoped = std::make_unique<base::BitSet>(scoped_terminals_);
  const std::uint32_t offset = leaves_[leaf].terminal_offset;
  for (const std::uint32_t t : future.to_u32_vec()) {
    if (std::uint64_t{offset} + t < scoped_terminals_) scoped->set(offset + t);
  }
  slot = std::move(scoped);
  return *slot;
}

std::optional<bool> RecursiveConfigTransitions::closed_support_answer(std::uint32_t c, std::uint32_t node,
                                                                      absl::FunctionRef<glr::ParserGss()> node_gss) {
  const std::size_t leaf = coords_[c].first;
  const bool counting = switches_.closed_support_profile;
  auto it = admission_supports_.find({node, leaf});
  if (it == admission_supports_.end()) {
    if (admission_supports_.size() >= kMaxAdmissionSupports) return std::nullopt;
    std::optional<scoped_admission_support::ScopedAdmissionSupport> support;
    const glr::ParserGss stacks = node_gss();
    if (const std::optional<glr::ParserVStack> cursor = stacks.try_virtual_stack()) {
      support = scoped_admission_support::prepare_scoped_admission_support(*root_, *cursor, leaf);
    }
    if (counting) {
      ++profile_.builds;
      if (!support.has_value()) ++profile_.declined;
    }
    it = admission_supports_.emplace(std::pair{node, leaf}, std::move(support)).first;
  } else if (counting) {
    ++profile_.hits;
  }
  if (!it->second.has_value()) return std::nullopt;
  const scoped_admission_support::ScopedAdmissionSupport& support = *it->second;
  const base::BitSet& future = candidate_scoped_future(c);
  if (counting) {
    ++profile_.queries;
    profile_.input_candidates += future.count_ones();
    profile_.retained_candidates += support.retained_count(future);
  }
  std::vector<std::uint32_t> candidates;
  for (const std::uint32_t t : support.admitted.to_u32_vec()) {
    const std::uint64_t scoped = std::uint64_t{support.terminal_base} + t;
    if (scoped < future.len() && future.contains(scoped)) candidates.push_back(static_cast<std::uint32_t>(scoped));
  }
  if (candidates.empty()) return false;
  const std::uint32_t local = coords_[c].second;
  FullWalkConfigTransitions& table = *tables_[leaf];
  const auto live = [&](std::uint32_t scoped) { return table.future_contains(local, scoped - support.terminal_base); };
  if (const auto& parser = root_->template_parser; parser && parser->composition) {
    // The support's stacks are closed already: the search adds no control
    // moves of its own.
    const parser_backend::TemplateCompositionProvider composed{*parser, *parser->composition};
    const scoped_admission_support::AlreadyClosed<parser_backend::TemplateCompositionProvider> closed(
        composed, *root_, *support.layout);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    for (const std::uint32_t t : candidates) pairs.emplace_back(t, t);
    return glr::find_admitted_symbol_with_provider(closed, support.closed, pairs, live).has_value();
  }
  const std::optional<bool> any = root_->compact_segmented_parser_may_advance_on_any_matching(
      support.closed, std::span<const std::uint32_t>(candidates), live);
  QUENLOR_INVARIANT(any.has_value(), "validated scoped support layout");
  return *any;
}

bool RecursiveConfigTransitions::boundary_answer(std::uint32_t c, std::uint32_t node,
                                                 absl::FunctionRef<glr::ParserGss()> node_gss) {
  const auto [leaf, local] = coords_[c];
  const bool dense = node < kDenseBoundaryNodes;
  if (dense && boundary_rows_[c].size() <= node) boundary_rows_[c].resize(std::size_t{node} + 1, kBoundaryUnknown);
  // A fresh reset stays one: its answer is kept like the others.
  if (scans_[leaf]->config_fresh_reset(scan_id(leaf, local))) {
    if (dense) boundary_rows_[c][node] = kBoundaryAllowed;
    return true;
  }
  const std::pair<std::uint32_t, std::uint32_t> key{c, node};
  if (!dense) {
    if (auto it = boundary_memo_.find(key); it != boundary_memo_.end()) return it->second;
  }

  const RecursiveFullWalkLeaf& l = leaves_[leaf];
  std::optional<bool> answer;
  if (l.constraint->ignore_terminal.has_value() && future_contains(c, *l.constraint->ignore_terminal + l.terminal_offset)) {
    answer = true;
  }
  if (!answer.has_value() && switches_.closed_admission_support) answer = closed_support_answer(c, node, node_gss);
  if (!answer.has_value()) {
    const std::vector<std::uint32_t> future = candidate_scoped_future(c).to_u32_vec();
    const std::optional<bool> any = root_->compact_segmented_parser_may_advance_on_any_matching(
        node_gss(), std::span<const std::uint32_t>(future), [&](std::uint32_t t) { return future_contains(c, t); });
    QUENLOR_INVARIANT(any.has_value(), "recursive composition parser has a segmented form");
    answer = *any;
  }
  if (dense) {
    boundary_rows_[c][node] = *answer ? kBoundaryAllowed : kBoundaryRefused;
  } else {
    boundary_memo_.emplace(key, *answer);
  }
  return *answer;
}

}  // namespace quenlor::runtime::dynamic_mask::recursive_provider
