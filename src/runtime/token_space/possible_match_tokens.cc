// Possible-match original tokens; see possible_match_tokens.h.
#include "runtime/token_space/possible_match_tokens.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <vector>

#include "quenlor/invariant/diagnostics.h"
#include "quenlor/weight/range_set.h"
#include "runtime/constraint/token_queries.h"
#include "runtime/static_mask/constraint_queries.h"
#include "runtime/switches.h"
#include "runtime/constraint/token_space.h"

namespace quenlor::runtime {
namespace {

bool contains(const base::BitSet& set, std::uint32_t terminal) {
  return terminal < set.len() && set.contains(terminal);
}

bool matches(const lexer::Tokenizer& tokenizer, std::uint32_t state, std::uint32_t terminal) {
  const std::span<const std::uint32_t> matched = tokenizer.matched_terminals_slice(state);
  return std::find(matched.begin(), matched.end(), terminal) != matched.end();
}

const char* verdict_name(std::optional<bool> verdict) {
  if (!verdict) return "None";
  return *verdict ? "Some(true)" : "Some(false)";
}

// Breadth-first search to depth L = the longest token: true when no state
// within L bytes matches the terminal, false at the first that does, none
// when the search met a state it cannot follow exactly.
std::optional<bool> bounded_reachability(const lexer::Tokenizer& tokenizer, std::size_t longest,
                                         std::uint32_t state, std::uint32_t terminal, bool& epsilon,
                                         bool& is_virtual) {
  is_virtual = tokenizer.state_is_virtual_runtime(state);
  const std::uint32_t states = tokenizer.num_states();
  if (longest == 0 || (!is_virtual && state >= states)) return true;
  epsilon = !is_virtual && tokenizer.state_has_epsilon_transitions(state);
  if (epsilon || is_virtual) return std::nullopt;
  if (!contains(tokenizer.state_futures(state), terminal)) return true;

  constexpr std::uint32_t kFar = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> distance(states, kFar);
  distance[state] = 0;
  std::deque<std::uint32_t> queue{state};
  bool unsure = false;
  while (!queue.empty()) {
    const std::uint32_t u = queue.front();
    queue.pop_front();
    const std::uint32_t d = distance[u];
    if (d >= longest) continue;
    lexer::TokenizerTransitionsIter it = tokenizer.transitions_from(u);
    while (const std::optional<lexer::CharTransition> edge = it.next()) {
      const std::uint32_t t = edge->target;
      if (matches(tokenizer, t, terminal)) return false;
      if (!contains(tokenizer.state_futures(t), terminal)) continue;
      if (t >= states || tokenizer.state_is_virtual_runtime(t) || tokenizer.state_has_epsilon_transitions(t)) {
        unsure = true;
        continue;
      }
      if (d + 1 < distance[t]) {
        distance[t] = d + 1;
        queue.push_back(t);
      }
    }
  }
  if (unsure) return std::nullopt;
  return true;
}

// The internal TSIDs of a state, through the mask projection where the
// static tables are keyed by projected states: over every kind of virtual
// runtime (residuals, repeat intersections, the unit repeat), as the static
// tables' own TSID query projects. A raw runtime state used as a projected
// one reads another state's TSIDs, so without a projection at hand (mask
// vocabulary not prepared) there is no answer and the caller declines.
std::optional<std::vector<std::uint32_t>> projected_tsids(const Constraint& constraint, std::uint32_t state) {
  const artifact::DynamicMaskVocab& vocab = constraint.dynamic_tables.dynamic_mask_vocab;
  if (constraint.runtime_backend == ConstraintRuntimeBackend::Static && constraint.tokenizer->has_virtual_runtime()) {
    if (!vocab.initialized() || !vocab.mask_tokenizer()) return std::nullopt;
    state = vocab.mask_projection_state(state);
  }
  return internal_tsids_for_state(constraint, state);
}

std::size_t flat_buffer_len(const Constraint& constraint) {
  const auto& flat = constraint.static_tables.backed_internal_token_buf_flat;
  return flat ? static_cast<std::size_t>(flat->len) : 0;
}

// Stage 2: whether some internal token of the weight's sets at the
// state's TSIDs owns original tokens, judged by the mask-expansion tables'
// sizes alone.
// An installed segmented composition keys its possible matches by the
// segmented terminal coordinate (outer terminals first, then the leaves'),
// which its own tokenizer's terminal ids do not index; until its static
// roads read them, its callers take their trie scans.
bool weights_answer_tokenizer_terminals(const Constraint& constraint) {
  return constraint.static_tables.possible_matches_complete && !constraint.uses_compact_segmented_parser_runtime();
}

std::optional<bool> weight_proof(const Constraint& constraint, std::uint32_t state, std::uint32_t terminal,
                                 bool profile) {
  if (!weights_answer_tokenizer_terminals(constraint)) return std::nullopt;
  const std::optional<RuntimeWeightRef> weight = static_mask::runtime_possible_match_weight(constraint, terminal);
  if (!weight) return true;
  const std::size_t n = internal_token_count(constraint);
  const std::vector<std::uint32_t>& offsets = constraint.static_tables.internal_token_buf_offsets;
  const std::size_t flat_len = flat_buffer_len(constraint);
  const bool flat_ready = offsets.size() == n + 1 && offsets.back() == flat_len;
  const bool materialized_ready = constraint.static_tables.internal_token_buf_masks.size() == n;
  if (const diag::Sink lines = diag::Sink::when(profile); lines.on()) {
    lines.line("[quenlor/profile][possible_match_public_empty] internal_count=%zu offsets=%zu flat_len=%zu "
               "materialized=%zu flat_ready=%s materialized_ready=%s",
               n, offsets.size(), flat_len, constraint.static_tables.internal_token_buf_masks.size(),
               flat_ready ? "true" : "false", materialized_ready ? "true" : "false");
  }
  if (!flat_ready && !materialized_ready) return std::nullopt;
  const auto owns_original = [&](std::uint32_t i) {
    if (flat_ready) return offsets[i] != offsets[i + 1];
    return !constraint.static_tables.internal_token_buf_masks[i].empty();
  };
  const std::optional<std::vector<std::uint32_t>> tsids = projected_tsids(constraint, state);
  if (!tsids) return std::nullopt;
  for (const std::uint32_t tsid : *tsids) {
    const std::optional<RuntimeTokenSetRef> set = weight->token_set_for_tsid(tsid);
    if (!set) continue;
    bool found = false;
    set->for_each_range([&](std::uint32_t first, std::uint32_t last) {
      if (found || n == 0 || first >= n) return;
      const std::uint32_t end = std::min<std::uint32_t>(last, static_cast<std::uint32_t>(n - 1));
      for (std::uint32_t i = first; i <= end && !found; ++i) found = owns_original(i);
    });
    if (found) return false;
  }
  return true;
}

}  // namespace

std::optional<bool> possible_match_original_tokens_definitely_empty(const Constraint& constraint, std::uint32_t state,
                                                                    std::uint32_t terminal, diag::Sink lines) {
  const bool profile = lines.on();
  const std::size_t longest = max_token_byte_len(constraint);
  bool epsilon = false;
  bool is_virtual = false;
  const std::optional<bool> reachable =
      bounded_reachability(*constraint.tokenizer, longest, state, terminal, epsilon, is_virtual);
  if (profile) {
    lines.line("[quenlor/profile][pending_guard_bounded_reachability] state=%u terminal=%u impossible=%s "
               "epsilon=%s virtual=%s max_token_len=%zu",
               state, terminal, verdict_name(reachable), epsilon ? "true" : "false", is_virtual ? "true" : "false",
               longest);
  }
  if (reachable == true) return true;
  return weight_proof(constraint, state, terminal, profile);
}

bool visit_possible_match_original_tokens(const Constraint& constraint, std::uint32_t state, std::uint32_t terminal,
                                          absl::FunctionRef<void(std::uint32_t)> visit) {
  if (!weights_answer_tokenizer_terminals(constraint)) return false;
  const std::optional<RuntimeWeightRef> weight = static_mask::runtime_possible_match_weight(constraint, terminal);
  if (!weight) return true;
  const std::optional<std::vector<std::uint32_t>> tsids = projected_tsids(constraint, state);
  if (!tsids) return false;
  std::vector<weight::U32Range> ranges;
  for (const std::uint32_t tsid : *tsids) {
    if (const std::optional<RuntimeTokenSetRef> set = weight->token_set_for_tsid(tsid)) {
      set->for_each_range([&](std::uint32_t first, std::uint32_t last) { ranges.push_back({first, last}); });
    }
  }
  const weight::TokenSet internal = weight::TokenSet::from_ranges(ranges);
  const std::vector<std::vector<std::uint32_t>>& groups = internal_token_groups(constraint);
  for (const weight::U32Range& range : internal.ranges()) {
    for (std::uint64_t g = range.start; g <= range.end; ++g) {
      if (groups.empty()) {
        visit(static_cast<std::uint32_t>(g));
        continue;
      }
      if (g >= groups.size()) break;
      for (const std::uint32_t original : groups[g]) visit(original);
    }
  }
  return true;
}

}  // namespace quenlor::runtime
