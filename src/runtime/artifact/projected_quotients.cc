// The vocabulary's terminal-projected quotients: the installed list, the
// run-time list built once for a candidate set and the per-terminal cache
// filled on demand.
#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "quenlor/fork_safe/mutex.h"
#include "quenlor/invariant/diagnostics.h"
#include "runtime/artifact/dynamic_mask_vocab.h"
#include "runtime/switches.h"

namespace quenlor::runtime::artifact {
namespace {

DynamicMaskVocab::ProjectedQuotientList shared_sorted(lexer::TerminalQuotientList list) {
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  list.erase(std::unique(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
             list.end());
  DynamicMaskVocab::ProjectedQuotientList out;
  out.reserve(list.size());
  for (auto& [t, q] : list) out.emplace_back(t, std::make_shared<const lexer::TerminalProjectedQuotient>(std::move(q)));
  return out;
}

}  // namespace

void DynamicMaskVocab::set_projected_terminal_quotients(lexer::TerminalQuotientList list) {
  projected_terminal_quotients_ = shared_sorted(std::move(list));
  runtime_projected_terminal_quotients_ = std::make_shared<RuntimeProjectedQuotients>();
  runtime_projected_terminal_quotient_cache_ = std::make_shared<RuntimeProjectedQuotientCache>();
  projected_terminal_quotients_prepared_ = true;
  // In place: copies sharing the memos must not keep answers of the old
  // quotients either.
  {
    std::lock_guard<fork_safe::Mutex> lock(projected_quotient_memos_->partition_mutex);
    projected_quotient_memos_->partition.clear();
  }
  {
    std::lock_guard<fork_safe::Mutex> lock(projected_quotient_memos_->radius_mutex);
    projected_quotient_memos_->radius.clear();
  }
  std::lock_guard<fork_safe::Mutex> lock(projected_quotient_memos_->bounded_mutex);
  projected_quotient_memos_->bounded.clear();
}

lexer::TerminalQuotientList DynamicMaskVocab::projected_terminal_quotients_for_artifact() const {
  lexer::TerminalQuotientList out;
  out.reserve(projected_terminal_quotients_.size());
  for (const auto& [t, q] : projected_terminal_quotients_) out.emplace_back(t, *q);
  return out;
}

void DynamicMaskVocab::prepare_runtime_projected_terminal_quotients(const lexer::Tokenizer& tokenizer,
                                                                    const base::U8Set& slice_bytes,
                                                                    std::optional<std::uint64_t> max_states) const {
  if (projected_terminal_quotients_prepared_) return;
  RuntimeProjectedQuotients& cell = *runtime_projected_terminal_quotients_;
  // Held while building: the list is filled at most once, and a reader
  // waits for it rather than seeing half of it.
  std::lock_guard<fork_safe::Mutex> lock(cell.mutex);
  if (cell.initialized) return;
  const std::span<const base::U8Set> alphabets = tokenizer.dfa().group_id_to_u8set();
  std::vector<std::uint32_t> candidates;
  for (std::uint32_t t = 0; t < tokenizer.num_terminals() && t < alphabets.size(); ++t) {
    if (alphabets[t].intersection(slice_bytes) == slice_bytes) candidates.push_back(t);
  }
  std::optional<lexer::QuotientLimits> limits;
  if (max_states) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    limits = lexer::QuotientLimits{*max_states, *max_states > kMax / 256 ? kMax : *max_states * 256};
  }
  ProjectedQuotientList list = shared_sorted(lexer::build_containment_candidates_with_limits(tokenizer, candidates, limits));
  if (limits) {
    // Candidates are ascending and the list sorted by terminal.
    auto built = list.begin();
    for (const std::uint32_t t : candidates) {
      while (built != list.end() && built->first < t) ++built;
      if (built == list.end() || built->first != t) cell.lacking.push_back(t);
    }
  }
  cell.list = std::make_shared<const ProjectedQuotientList>(std::move(list));
  cell.initialized = true;
}

namespace {

// One terminal's quotient built within `states` and `edges`, shared, or
// null where the build gave up; with `diag`, one line saying so (`lacking`
// marks a build of a candidate the run-time list lacks).
std::shared_ptr<const lexer::TerminalProjectedQuotient> build_bounded_quotient(const lexer::Tokenizer& tokenizer,
                                                                                std::uint32_t terminal,
                                                                                std::uint64_t states,
                                                                                std::uint64_t edges, bool diag,
                                                                                bool lacking) {
  std::optional<lexer::TerminalProjectedQuotient> built =
      lexer::build_terminal_projected_quotient_for_containment_bounded(tokenizer, terminal, states, edges);
  const diag::Sink cap_lines = diag::Sink::when(diag);
  if (cap_lines.on()) {
    cap_lines.line("[demand_proof_cap] terminal=%u%s state_cap=%llu edge_cap=%llu built=%s", terminal,
                   lacking ? " lacking=true" : "", static_cast<unsigned long long>(states),
                   static_cast<unsigned long long>(edges), built ? "true" : "false");
  }
  if (!built) return nullptr;
  return std::make_shared<const lexer::TerminalProjectedQuotient>(std::move(*built));
}

// The demand build of a candidate the bounded run-time list lacks: once per
// terminal, within the caps' own state limit and what is left of the
// cell's total, into the list's cell.
void prepare_lacking_quotient(DynamicMaskVocab::RuntimeProjectedQuotients& cell, const lexer::Tokenizer& tokenizer,
                              std::uint32_t terminal, const DemandProofCaps& caps) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t states = caps.uncapped ? kMax : caps.lacking_states;
  {
    std::lock_guard<fork_safe::Mutex> lock(cell.mutex);
    if (!std::binary_search(cell.lacking.begin(), cell.lacking.end(), terminal)) return;
    if (cell.lacking_built.contains(terminal)) return;
    if (!caps.uncapped) {
      states = std::min(states, caps.lacking_total_states - std::min(caps.lacking_total_states, cell.lacking_built_states));
    }
  }
  const std::uint64_t edges = states > kMax / 128 ? kMax : states * 128;
  // Built without the lock; a racing build of the same terminal loses below.
  std::shared_ptr<const lexer::TerminalProjectedQuotient> entry =
      build_bounded_quotient(tokenizer, terminal, states, edges, caps.diag, /*lacking=*/true);
  std::lock_guard<fork_safe::Mutex> lock(cell.mutex);
  const std::uint64_t size = entry ? entry->full_states.size() : 0;
  if (cell.lacking_built.try_emplace(terminal, std::move(entry)).second) cell.lacking_built_states += size;
}

}  // namespace

void DynamicMaskVocab::prepare_runtime_projected_terminal_quotient(const lexer::Tokenizer& tokenizer,
                                                                   std::uint32_t terminal,
                                                                   const DemandProofCaps& caps) const {
  if (projected_terminal_quotients_prepared_) return;
  {
    // By pointer, as the cache below.
    const std::shared_ptr<RuntimeProjectedQuotients> cell = runtime_projected_terminal_quotients_;
    bool initialized = false;
    {
      std::lock_guard<fork_safe::Mutex> lock(cell->mutex);
      initialized = cell->initialized;
    }
    if (initialized) {
      if (caps.lacking) prepare_lacking_quotient(*cell, tokenizer, terminal, caps);
      return;
    }
  }
  // Held by pointer: a reinstall while building replaces the cell, and the
  // result must land in the cell it was asked for.
  const std::shared_ptr<RuntimeProjectedQuotientCache> cache = runtime_projected_terminal_quotient_cache_;
  {
    std::lock_guard<fork_safe::Mutex> lock(cache->mutex);
    if (cache->entries.contains(terminal)) return;
  }
  // Built without the lock; a racing build of the same terminal loses below.
  std::shared_ptr<const lexer::TerminalProjectedQuotient> entry;
  if (caps.uncapped) {
    const std::uint32_t asked[1] = {terminal};
    lexer::TerminalQuotientList list = lexer::build_containment_candidates_with_limits(tokenizer, asked, std::nullopt);
    for (auto& [t, q] : list) {
      if (t != terminal) continue;
      entry = std::make_shared<const lexer::TerminalProjectedQuotient>(std::move(q));
      break;
    }
  } else {
    entry = build_bounded_quotient(tokenizer, terminal, caps.states, caps.edges, caps.diag, /*lacking=*/false);
  }
  std::lock_guard<fork_safe::Mutex> lock(cache->mutex);
  cache->entries.try_emplace(terminal, std::move(entry));
}

std::shared_ptr<const DynamicMaskVocab::ProjectedQuotientList> DynamicMaskVocab::runtime_projected_terminal_quotients()
    const {
  std::lock_guard<fork_safe::Mutex> lock(runtime_projected_terminal_quotients_->mutex);
  return runtime_projected_terminal_quotients_->list;
}

bool DynamicMaskVocab::projected_terminal_quotient_available() const {
  if (projected_terminal_quotients_prepared_) return !projected_terminal_quotients_.empty();
  if (const auto list = runtime_projected_terminal_quotients(); list && !list->empty()) return true;
  {
    RuntimeProjectedQuotients& cell = *runtime_projected_terminal_quotients_;
    std::lock_guard<fork_safe::Mutex> lock(cell.mutex);
    if (std::any_of(cell.lacking_built.begin(), cell.lacking_built.end(),
                    [](const auto& entry) { return entry.second != nullptr; })) {
      return true;
    }
  }
  std::lock_guard<fork_safe::Mutex> lock(runtime_projected_terminal_quotient_cache_->mutex);
  return std::any_of(runtime_projected_terminal_quotient_cache_->entries.begin(),
                     runtime_projected_terminal_quotient_cache_->entries.end(),
                     [](const auto& entry) { return entry.second != nullptr; });
}

}  // namespace quenlor::runtime::artifact
