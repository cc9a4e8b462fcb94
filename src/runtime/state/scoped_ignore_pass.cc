// The scoped-ignore pass of a composed constraint's static mask: a token
// made only of a skip terminal's text is allowed where the stacks may skip
// that terminal, which the parser-DWA roads do not see (they read terminals
// the lexer completes at the start of a token, and a skip terminal moves no
// stack). A token whose bytes are such a text followed by another token's
// bytes (a fused token) is a candidate when that suffix token is allowed
// from the same stacks; the dynamic engine decides which candidates stay.
#include <algorithm>
#include <set>
#include <vector>

#include "runtime/commit/commit.h"
#include "runtime/dynamic_mask/entry.h"
#include "runtime/state/constraint_state.h"
#include "runtime/position/mask_bits.h"
#include "runtime/switches.h"
#include "runtime/token_space/possible_match_tokens.h"

namespace quenlor::runtime {
namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFFu;

// Where special tokens and skip terminals apply.
std::uint32_t scoped_ignore_initial_state(const Constraint& c) {
  if (c.static_tables.runtime_source_state_offset && !c.static_tables.state_to_internal_tsid.empty() && c.static_tables.state_to_internal_tsid[0] != kNone) {
    return c.static_tables.state_to_internal_tsid[0] + *c.static_tables.runtime_source_state_offset;
  }
  return 0;
}

const std::set<std::uint32_t>& skip_terminals(const Constraint& c) {
  if (c.template_parser) return c.template_parser->skip_terminals;
  return c.retained_table().skip_terminals;
}

bool unguarded(const ParserGss& graph) {
  return graph.all_accs_satisfy([](const glr::DisallowAlternatives& acc) { return acc.is_unguarded(); });
}

}  // namespace

void ConstraintState::add_admissible_scoped_ignore_tokens(std::span<std::uint32_t> body,
                                                          const StaticMaskSettings& settings) const {
  const Constraint& c = *constraint_;
  const bool fusions = settings.scoped_ignore_fusions;
  const bool residual = settings.scoped_ignore_residual;
  std::vector<std::uint32_t> suffix;
  std::vector<std::uint32_t> candidates;
  if (fusions && !body.empty()) {
    suffix.assign(body.size(), 0u);
    candidates.assign(body.size(), 0u);
  }
  const std::uint32_t initial = scoped_ignore_initial_state(c);
  for (const auto& [state, graph] : parser_states_) {
    // The suffix mask depends on the entry only: filled at the first fusion
    // that asks for it.
    bool suffix_ready = false;
    const std::uint32_t key = state;
    if (residual && key != initial && unguarded(graph)) {
      for (const std::uint32_t skip : skip_terminals(c)) {
        if (!commit::parser_may_advance_on(c, graph, skip)) continue;
        visit_possible_match_original_tokens(c, key, skip, [&](std::uint32_t token) { mask_bits::set_bit(body, token); });
      }
    }
    if (state != initial || !unguarded(graph)) continue;
    for (const auto& [skip, tokens] : c.static_tables.scoped_ignore_only_tokens) {
      const std::uint32_t terminal = skip;
      if (!commit::parser_may_advance_on(c, graph, terminal)) continue;
      for (const std::uint32_t token : tokens) mask_bits::set_bit(body, token);
      if (!fusions || suffix.empty()) continue;
      const auto entry = std::find_if(c.static_tables.scoped_ignore_prefix_fusions.begin(), c.static_tables.scoped_ignore_prefix_fusions.end(),
                                      [&](const auto& e) { return e.first == terminal; });
      if (entry == c.static_tables.scoped_ignore_prefix_fusions.end()) continue;
      if (!suffix_ready) {
        std::fill(suffix.begin(), suffix.end(), 0u);
        // The suffix tokens the same stacks allow, read as the static road
        // reads them.
        ParserStateMap single;
        single.push_back_unordered(state, graph);
        ConstraintState copy(constraint_, std::move(single), CommitBuffers::for_mask_only_shadow(commit_settings()));
        copy.generation_ = generation_;
        copy.indexed_dag_scratch_ = indexed_dag_scratch_;
        copy.fill_static_rungs(suffix, settings, /*boundary=*/false);
        copy.update_control_special_token_mask(suffix);
        suffix_ready = true;
      }
      for (const auto& [fused, suffix_token] : entry->second) {
        if (mask_bits::bit_set(suffix, suffix_token)) mask_bits::set_bit(candidates, fused);
      }
    }
  }
  if (std::any_of(candidates.begin(), candidates.end(), [](std::uint32_t w) { return w != 0; })) {
    dynamic_mask::or_mask_dynamic_candidate_additions(*this, body, candidates);
  }
}

}  // namespace quenlor::runtime
