#include "quenlor/invariant/elapsed.h"
#include "quenlor/terminal_dwa/global_max_length.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/schedule.h"
#include "switches.h"

namespace quenlor::terminal_dwa {

namespace {

using artifact::ManyToOneIdMap;

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

ManyToOneIdMap identity_over(std::uint32_t n) {
  ManyToOneIdMap map;
  map.original_to_internal.resize(n);
  map.internal_to_originals.resize(n);
  map.representative_original_ids.resize(n);
  for (std::uint32_t s = 0; s < n; ++s) {
    map.original_to_internal[s] = s;
    map.internal_to_originals[s] = {s};
    map.representative_original_ids[s] = s;
  }
  return map;
}

// The vocabulary's max-length statistic as far as the cell estimate reads
// it: whether each byte occurs in some token, and the longest token.
struct ByteStatistic {
  std::uint64_t used_bytes = 0;
  std::size_t max_token_len = 0;
};

ByteStatistic byte_statistic(const vocab::Vocab& vocab) {
  std::array<bool, 256> used{};
  ByteStatistic out;
  const vocab::VocabEntries& entries = vocab.entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string_view bytes = entries.bytes_at(i);
    out.max_token_len = std::max(out.max_token_len, bytes.size());
    for (char c : bytes) used[static_cast<std::uint8_t>(c)] = true;
  }
  out.used_bytes = static_cast<std::uint64_t>(std::count(used.begin(), used.end(), true));
  return out;
}

bool has_max_length(std::vector<StateEquivalencePass> passes) {
  return std::find(passes.begin(), passes.end(), StateEquivalencePass::MaxLength) != passes.end();
}

}  // namespace

std::vector<StateEquivalencePass> resolve_state_equivalence_passes(const char* variable,
                                                                  std::vector<StateEquivalencePass> defaults) {
  const std::optional<std::string> text = state_equivalence_passes_text(variable);
  if (!text) return defaults;
  std::vector<StateEquivalencePass> out;
  if (text->empty()) return out;
  std::string_view rest = *text;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view name = trim(rest.substr(0, comma));
    if (name == "restricted_observation") {
      out.push_back(StateEquivalencePass::RestrictedObservation);
    } else if (name == "max_length") {
      out.push_back(StateEquivalencePass::MaxLength);
    } else {
      fail_internal_invariant("unknown state-equivalence pass `" + std::string(name) +
                              "`; expected one of: restricted_observation, max_length");
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

ManyToOneIdMap build_global_max_length_state_map_with_initial(const lexer::Tokenizer& tokenizer,
                                                              const vocab::Vocab& vocab,
                                                              const std::optional<ManyToOneIdMap>& initial) {
  const auto start = std::chrono::steady_clock::now();
  const std::uint32_t n = tokenizer.num_states();
  const std::optional<bool> override_on = global_max_length_env_override();
  const auto identity = [&] { return initial ? *initial : identity_over(n); };
  const auto without_restricted = [](std::vector<StateEquivalencePass> passes) {
    std::erase(passes, StateEquivalencePass::RestrictedObservation);
    return passes;
  };
  if (n <= kSmallGlobalEquivMaxStates && override_on != true &&
      !small_global_equiv_fast_path_disabled() &&
      !has_max_length(without_restricted(resolve_state_equivalence_passes("QUENLOR_GLOBAL_STATE_EQUIV_PASSES", {})))) {
    ManyToOneIdMap map = identity();
    if (compile_profile_enabled()) {
      diag::line("[quenlor/profile][global_max_length] mode=identity skipped=true states=%u reps=%zu "
                 "tokens_included=0 max_token_len=0 stable_signature_cells=0 stable_signature_cell_limit=%llu "
                 "fast_small=true ms=%.3f",
                 n, map.num_classes(), static_cast<unsigned long long>(global_max_length_stable_signature_cell_limit()),
                 ms_since(start));
    }
    return map;
  }
  const ByteStatistic statistic = byte_statistic(vocab);
  const std::uint64_t cells = std::uint64_t{n} * (1 + statistic.used_bytes);
  const std::uint64_t limit = global_max_length_stable_signature_cell_limit();
  std::vector<StateEquivalencePass> defaults;
  if (override_on == true || (!override_on && n > kSmallGlobalEquivMaxStates && cells <= limit)) {
    defaults.push_back(StateEquivalencePass::MaxLength);
  }
  const std::vector<StateEquivalencePass> passes =
      without_restricted(resolve_state_equivalence_passes("QUENLOR_GLOBAL_STATE_EQUIV_PASSES", defaults));
  // The max-length pass would run here when `passes` holds it; without it
  // the pipeline skips, and so does every run until the pass exists.
  (void)passes;
  ManyToOneIdMap map = identity();
  if (compile_profile_enabled()) {
    diag::line("[quenlor/profile][global_max_length] mode=identity skipped=true states=%u reps=%zu "
               "tokens_included=0 max_token_len=0 stable_signature_cells=%llu stable_signature_cell_limit=%llu "
               "ms=%.3f",
               n, map.num_classes(), static_cast<unsigned long long>(cells), static_cast<unsigned long long>(limit),
               ms_since(start));
  }
  return map;
}

}  // namespace quenlor::terminal_dwa
