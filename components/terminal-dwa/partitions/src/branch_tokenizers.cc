#include "quenlor/invariant/elapsed.h"
#include "quenlor/terminal_dwa/branch_tokenizers.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <variant>

#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/tokenizer/tokenizer_views.h"
#include "quenlor/terminal_dwa/relevant_powerset.h"
#include "quenlor/terminal_dwa/schedule.h"
#include "quenlor/terminal_dwa/state_equivalence/state_maps.h"
#include "quenlor/terminal_dwa/partitions/switches.h"
#include "report_text.h"

namespace quenlor::terminal_dwa {

namespace {

std::string_view trim_view(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

bool in(std::uint64_t v, std::uint64_t lo, std::uint64_t hi) { return lo <= v && v <= hi; }

bool structural_default(std::string_view branch, std::uint64_t tokens, std::uint64_t active, std::uint32_t states) {
  if (branch == "p0.l1") return tokens >= 2000 && states >= 5000 && active <= 4;
  if (branch == "p4.l1") {
    return in(tokens, 15000, 30000) &&
           ((in(active, 160, 208) && in(states, 30000, 60000)) || (in(active, 24, 64) && in(states, 50000, 80000)));
  }
  if (branch == "p2.l1") return in(tokens, 60000, 100000) && in(active, 24, 64) && in(states, 50000, 80000);
  if (branch.size() < 3) return false;
  return branch.ends_with(".l1") && in(tokens, 8000, 30000) && in(active, 128, 224) && in(states, 10000, 24000);
}

bool flag_on(std::span<const std::uint8_t> flags, std::uint32_t t) { return t < flags.size() && flags[t] != 0; }

std::string_view bool_word(bool b) { return b ? "true" : "false"; }

}  // namespace

bool branch_filter_selects(const std::optional<std::string>& filter, std::string_view branch) {
  if (!filter) return true;
  std::string_view rest = *filter;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view piece = trim_view(rest.substr(0, comma));
    if (!piece.empty() && branch.find(piece) != std::string_view::npos) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

bool structural_branch_tokenizer_selected(std::string_view branch, std::uint64_t tokens, std::uint64_t active,
                                          std::uint32_t states, const PartitionSettings& settings) {
  const std::optional<bool> on = settings.structural_branch_tokenizer;
  if (!on) return structural_default(branch, tokens, active, states);
  return *on && branch_filter_selects(settings.structural_branch_tokenizer_filter, branch);
}

bool materialize_branch_active_tokenizer_selected(std::string_view branch, const PartitionSettings& settings) {
  return settings.materialize_branch_active_tokenizer.value_or(false) &&
         branch_filter_selects(settings.materialize_branch_active_tokenizer_filter, branch);
}

bool vocab_partition_exact_l2p_selected(std::string_view label, std::uint64_t count, std::uint64_t default_minimum,
                                        const PartitionSettings& settings) {
  const std::optional<std::string>& value = settings.vocab_partition_exact_l2p;
  if (!value) return count >= settings.vocab_partition_exact_l2p_min_tokens.value_or(default_minimum);
  if (value->empty() || *value == "0" || *value == "off" || *value == "false") return false;
  if (*value == "1" || *value == "on" || *value == "true") return true;
  // A list of labels, compared as written.
  std::string_view rest = settings.vocab_partition_exact_l2p_labels;
  while (true) {
    const std::size_t comma = rest.find(',');
    if (trim_view(rest.substr(0, comma)) == label) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

std::optional<artifact::ManyToOneIdMap> inactive_dispatch_component_state_map(
    const lexer::Tokenizer& tokenizer, std::optional<std::span<const std::uint8_t>> active,
    const PartitionSettings& settings) {
  if (settings.inactive_component_state_map_disabled) return std::nullopt;
  const auto components = tokenizer.shared_disjoint_dispatch_components();
  if (!*components) return std::nullopt;
  const auto is_active = [&](std::uint32_t t) { return !active || flag_on(*active, t); };
  return fold_inactive_components(tokenizer.num_states(), **components, [&](std::uint32_t s) {
    for (std::uint32_t t : tokenizer.matched_terminals_iter(s)) {
      if (is_active(t)) return true;
    }
    for (std::uint32_t t : tokenizer.possible_future_terminals_iter(s)) {
      if (is_active(t)) return true;
    }
    return false;
  });
}

std::optional<std::pair<artifact::ManyToOneIdMap, double>> inactive_component_branch_state_map(
    const lexer::Tokenizer& tokenizer, std::span<const std::uint8_t> active,
    const artifact::ManyToOneIdMap* inherited, std::string_view branch, const PartitionSettings& settings) {
  if (!settings.inactive_component_branch_state_map.value_or(false) ||
      !branch_filter_selects(settings.inactive_component_branch_state_map_filter, branch)) {
    return std::nullopt;
  }
  const auto start = std::chrono::steady_clock::now();
  if (settings.inactive_components_profile) profile_dispatch_component_activity(tokenizer, active, branch);
  std::optional<artifact::ManyToOneIdMap> map = inactive_dispatch_component_state_map(tokenizer, active, settings);
  if (!map) return std::nullopt;
  if (inherited != nullptr &&
      static_cast<std::uint32_t>(map->num_classes()) >= static_cast<std::uint32_t>(inherited->num_classes())) {
    return std::nullopt;
  }
  const double ms = ms_since(start);
  if (settings.compile_profile_enabled) {
    std::fprintf(stderr,
                 "[quenlor/profile][inactive_component_branch_state_map] branch=%.*s source_states=%u "
                 "inherited_reps=%zu structural_reps=%zu build_ms=%.3f\n",
                 static_cast<int>(branch.size()), branch.data(), tokenizer.num_states(),
                 inherited != nullptr ? inherited->num_classes() : std::size_t{tokenizer.num_states()},
                 map->num_classes(), ms);
  }
  return std::make_pair(std::move(*map), ms);
}

void profile_dispatch_component_activity(const lexer::Tokenizer& tokenizer, std::span<const std::uint8_t> active,
                                         std::string_view branch) {
  const int bl = static_cast<int>(branch.size());
  const auto shared = tokenizer.shared_disjoint_dispatch_components();
  const std::optional<std::vector<std::vector<std::uint32_t>>>& components = *shared;
  if (!components) {
    std::fprintf(stderr, "[quenlor/profile][dispatch_component_activity] branch=%.*s available=false\n", bl,
                 branch.data());
    return;
  }
  std::vector<std::uint32_t> active_ids;
  for (std::uint32_t t = 0; t < active.size(); ++t) {
    if (active[t] != 0) active_ids.push_back(t);
  }
  std::fprintf(stderr,
               "[quenlor/profile][dispatch_component_activity] branch=%.*s available=true components=%zu "
               "active_terminal_count=%zu active_terminal_ids=%s\n",
               bl, branch.data(), components->size(), active_ids.size(), id_list(active_ids).c_str());
  for (std::size_t c = 0; c < components->size(); ++c) {
    std::vector<std::uint8_t> seen;
    for (std::uint32_t s : (*components)[c]) {
      const auto mark = [&](std::uint32_t t) {
        if (t >= seen.size()) seen.resize(t + 1, 0);
        seen[t] = 1;
      };
      for (std::uint32_t t : tokenizer.matched_terminals_iter(s)) mark(t);
      for (std::uint32_t t : tokenizer.possible_future_terminals_iter(s)) mark(t);
    }
    std::vector<std::uint32_t> observed, observed_active;
    for (std::uint32_t t = 0; t < seen.size(); ++t) {
      if (!seen[t]) continue;
      observed.push_back(t);
      if (flag_on(active, t)) observed_active.push_back(t);
    }
    std::fprintf(stderr,
                 "[quenlor/profile][dispatch_component_activity_component] branch=%.*s component=%zu states=%zu "
                 "observed_terminals=%s active_observed_terminals=%s active=%s\n",
                 bl, branch.data(), c, (*components)[c].size(), id_list(observed).c_str(),
                 id_list(observed_active).c_str(), bool_word(!observed_active.empty()).data());
  }
}

namespace {

// The compact tokenizer of an epsilon tokenizer: the relevant-powerset view
// over the map's classes, restricted to the active terminals and the bytes
// the vocabulary uses, assembled as a deterministic tokenizer. The
// per-source map goes through each source state's view state.
std::optional<std::pair<lexer::Tokenizer, std::vector<std::uint32_t>>> materialize_epsilon_view(
    const lexer::Tokenizer& source, const MaxLengthStatistic& statistic, std::span<const std::uint8_t> active,
    const std::vector<bool>& active_flags, const artifact::ManyToOneIdMap& map) {
  std::variant<RelevantPowersetView, RelevantPowersetWork> built = try_build_relevant_powerset_view(
      source, statistic.byte_present, TerminalMask(active), &map, RelevantPowersetBudget::unbounded());
  RelevantPowersetView* view = std::get_if<RelevantPowersetView>(&built);
  QUENLOR_INVARIANT(view != nullptr, "unbounded relevant-powerset construction cannot abort");
  const std::size_t n = view->states.size();
  std::vector<std::vector<std::size_t>> finals(n), futures(n);
  for (std::size_t d = 0; d < n; ++d) {
    finals[d] = std::move(view->states[d].finalizers);
    futures[d] = std::move(view->states[d].possible_future_group_ids);
  }
  std::vector<lexer::CharTransition> entries;
  entries.reserve(view->edges.size());
  for (const RelevantPowersetEdge& e : view->edges) entries.push_back({e.byte, e.target});
  std::optional<std::pair<lexer::Tokenizer, std::vector<std::uint32_t>>> compact = lexer::materialize_deterministic_view(
      source, view->start, finals, futures, view->edge_offsets, entries, active_flags);
  if (!compact) return std::nullopt;
  const std::vector<std::uint32_t>& to_view = *view->raw_to_config;
  std::vector<std::uint32_t> full_to_compact(source.num_states(), kNoState);
  for (std::uint32_t s = 0; s < full_to_compact.size(); ++s) {
    if (s >= to_view.size() || to_view[s] >= compact->second.size()) return std::nullopt;
    const std::uint32_t c = compact->second[to_view[s]];
    if (c == kNoState) return std::nullopt;
    full_to_compact[s] = c;
  }
  return std::make_pair(std::move(compact->first), std::move(full_to_compact));
}

// The compact tokenizer of an epsilon-free tokenizer: the map's quotient,
// once the start state has a class of its own numbered first.
std::optional<std::pair<lexer::Tokenizer, std::vector<std::uint32_t>>> materialize_quotient(
    const lexer::Tokenizer& source, const MaxLengthStatistic& statistic, const std::vector<bool>& active_flags,
    artifact::ManyToOneIdMap map) {
  map.isolate_original(0);
  map.reorder_internal_by_representative_key(
      [](std::uint32_t representative) { return std::make_pair(representative != 0, representative); });
  if (map.original_to_internal.empty() || map.original_to_internal[0] != 0) return std::nullopt;
  std::optional<lexer::Tokenizer> compact = lexer::materialize_active_quotient(
      source, map.original_to_internal, map.representative_original_ids, active_flags, statistic.byte_present);
  if (!compact) return std::nullopt;
  return std::make_pair(std::move(*compact), std::move(map.original_to_internal));
}

}  // namespace

bool materialized_tokenizer_accepted(std::uint64_t source_states, std::uint64_t compact_states,
                                     std::uint64_t map_classes) {
  const std::uint64_t s = source_states, c = compact_states, k = map_classes;
  return c < s && s - c >= 1024 && 10 * c <= 9 * s && 4 * c <= 5 * k;
}

std::optional<MaterializedActiveTokenizer> materialize_active_tokenizer(const lexer::Tokenizer& source,
                                                                        const vocab::Vocab& vocab,
                                                                        std::span<const std::uint8_t> active,
                                                                        artifact::ManyToOneIdMap map) {
  if (map.original_to_internal.size() != source.num_states() || map.num_classes() >= source.num_states()) {
    return std::nullopt;
  }
  const auto start = std::chrono::steady_clock::now();
  const std::size_t classes = map.num_classes();
  const std::shared_ptr<const MaxLengthStatistic> statistic = max_length::cached_statistic(vocab);
  std::vector<bool> active_flags(source.num_terminals(), false);
  for (std::uint32_t t = 0; t < active_flags.size(); ++t) active_flags[t] = flag_on(active, t);
  std::optional<std::pair<lexer::Tokenizer, std::vector<std::uint32_t>>> compact =
      source.has_epsilon_transitions() ? materialize_epsilon_view(source, *statistic, active, active_flags, map)
                                       : materialize_quotient(source, *statistic, active_flags, std::move(map));
  if (!compact || !materialized_tokenizer_accepted(source.num_states(), compact->first.num_states(), classes)) {
    return std::nullopt;
  }
  return MaterializedActiveTokenizer{std::move(compact->first), {std::move(compact->second)}, ms_since(start)};
}

dwa_merge::LocalIdMapTerminalDwa singleton_id_map_only_artifact_from_token_ids(
    const lexer::Tokenizer& tokenizer, std::span<const std::uint32_t> token_ids,
    const artifact::ManyToOneIdMap* state_map) {
  dwa_merge::LocalIdMapTerminalDwa out;
  if (state_map != nullptr) {
    out.id_map.tokenizer_states = *state_map;
  } else {
    std::vector<std::uint32_t> identity(tokenizer.num_states());
    for (std::uint32_t s = 0; s < identity.size(); ++s) identity[s] = s;
    out.id_map.tokenizer_states =
        artifact::ManyToOneIdMap::from_singleton_original_to_internal_with_representatives(identity, identity);
  }
  // Internal token i is the i-th id; the forward table stays empty.
  std::vector<std::vector<std::uint32_t>> members;
  members.reserve(token_ids.size());
  for (std::uint32_t id : token_ids) members.push_back({id});
  out.id_map.vocab_tokens.internal_to_originals = std::move(members);
  out.id_map.vocab_tokens.representative_original_ids.assign(token_ids.begin(), token_ids.end());
  return out;
}

}  // namespace quenlor::terminal_dwa
