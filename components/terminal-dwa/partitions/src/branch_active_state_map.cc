#include "quenlor/terminal_dwa/branch_active_state_map.h"

#include <chrono>
#include <cstdio>
#include <limits>
#include <string>

#include "quenlor/invariant/elapsed.h"
#include "quenlor/terminal_dwa/branch_tokenizers.h"
#include "quenlor/terminal_dwa/schedule.h"
#include "quenlor/terminal_dwa/state_equivalence/passes.h"
#include "quenlor/terminal_dwa/state_equivalence/state_maps.h"
#include "quenlor/terminal_dwa/partitions/switches.h"

namespace quenlor::terminal_dwa {

namespace {

bool within(std::uint64_t v, std::uint64_t lo, std::uint64_t hi) { return lo <= v && v <= hi; }

std::uint64_t saturating_cells(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

const char* active_map_mode_name(BranchActiveStateMapMode mode) {
  switch (mode) {
    case BranchActiveStateMapMode::Structural: return "structural";
    case BranchActiveStateMapMode::Stable: return "stable";
    case BranchActiveStateMapMode::KBounded: return "kbounded";
  }
  return "stable";
}

const char* yes_no_word(bool b) { return b ? "true" : "false"; }

}  // namespace

BranchActiveSelection default_branch_active_selection(std::string_view branch, std::uint64_t active,
                                                      std::uint64_t tokens, std::uint64_t source_reps,
                                                      std::uint64_t longest_token) {
  if (branch.size() < 3 || !branch.ends_with(".l1") || active < 128) return {};
  const std::uint64_t cells = saturating_cells(source_reps, tokens);
  if (source_reps <= 16'384 && active <= 512 && tokens >= 50'000 && cells >= 400'000'000) return {true, false};
  if (within(active, 220, 240) && within(tokens, 2, 4) && source_reps >= 60'000) {
    return {within(longest_token, 24, 48), true};
  }
  if (within(active, 180, 512) && within(tokens, 2'000, 30'000) && source_reps >= 40'000 && cells >= 50'000'000) {
    return {true, true};
  }
  return {};
}

bool branch_active_map_kept(std::uint64_t source_reps, std::uint64_t reps, bool requires_fast_projected,
                            std::uint64_t fast_projected_max_tsids) {
  return reps < source_reps && source_reps - reps >= 512 &&
         (!requires_fast_projected || reps <= fast_projected_max_tsids);
}

std::optional<std::pair<artifact::ManyToOneIdMap, double>> build_branch_active_state_map(
    const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab, std::span<const std::uint8_t> active,
    const artifact::ManyToOneIdMap* source, std::string_view branch, bool forced, const PartitionSettings& settings) {
  if (!settings.branch_active_state_map) return std::nullopt;
  const std::uint64_t source_reps = source != nullptr ? source->num_classes() : tokenizer.num_states();
  if (vocab.size() == 0 || source_reps < 2) return std::nullopt;
  std::uint64_t active_count = 0;
  for (std::uint8_t flag : active) active_count += flag;
  const std::shared_ptr<const MaxLengthStatistic> statistic = max_length::cached_statistic(vocab);

  BranchActiveSelection selection;
  if (const std::optional<std::string>& filter = settings.branch_active_state_map_filter; filter) {
    selection.selected = branch_filter_selects(filter, branch);
  } else if (forced) {
    selection.selected = true;
  } else {
    selection = default_branch_active_selection(branch, active_count, vocab.size(), source_reps,
                                                statistic->max_token_len);
  }
  if (!selection.selected) return std::nullopt;

  const BranchActiveStateMapMode mode = settings.branch_active_state_map_mode();
  const auto start = std::chrono::steady_clock::now();
  std::optional<artifact::ManyToOneIdMap> map;
  if (mode == BranchActiveStateMapMode::Structural) {
    if (source == nullptr) map = inactive_dispatch_component_state_map(tokenizer, active, settings);
  } else {
    map = max_length::compute_state_map(tokenizer, *statistic, source, TerminalMask(active),
                                        mode == BranchActiveStateMapMode::KBounded, nullptr, nullptr);
  }
  if (!map) return std::nullopt;
  const double ms = ms_since(start);
  const std::uint64_t reps = map->num_classes();
  const std::uint64_t limit = settings.fast_projected_l1_id_map_max_tsids;
  const bool enters_fast_projected = reps <= limit;
  const bool kept = branch_active_map_kept(source_reps, reps, selection.requires_fast_projected, limit);
  if (settings.compile_profile_enabled) {
    const double reduction = reps > source_reps ? 0.0 : double(source_reps - reps) * 100.0 / double(source_reps);
    std::fprintf(stderr,
                 "[quenlor/profile][branch_active_state_map] branch=%.*s mode=%s active_terminals=%llu "
                 "vocab_tokens=%zu horizon=%zu source_reps=%llu reps=%llu reduction_pct=%.2f ms=%.3f "
                 "requires_fast_projected=%s enters_fast_projected=%s fast_projected_max_tsids=%llu selected=%s\n",
                 static_cast<int>(branch.size()), branch.data(), active_map_mode_name(mode),
                 static_cast<unsigned long long>(active_count), vocab.size(), statistic->max_token_len,
                 static_cast<unsigned long long>(source_reps), static_cast<unsigned long long>(reps), reduction, ms,
                 yes_no_word(selection.requires_fast_projected), yes_no_word(enters_fast_projected),
                 static_cast<unsigned long long>(limit), yes_no_word(kept));
  }
  if (!kept) return std::nullopt;
  return std::make_pair(std::move(*map), ms);
}

}  // namespace quenlor::terminal_dwa
