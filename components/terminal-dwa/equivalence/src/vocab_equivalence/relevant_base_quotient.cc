// The observation-cache quotient of a raw table whose transitions go
// straight into a raw-quotient analysis base: the state and vocabulary
// analyses of one view then share the base without a 256-wide table.
#include <chrono>

#include "quenlor/terminal_dwa/partition_settings.h"
#include "quenlor/terminal_dwa/tokenizer_view.h"
#include "quenlor/terminal_dwa/vocab_equivalence/analysis_dfa.h"

namespace quenlor::terminal_dwa {

std::optional<std::tuple<TokenizerView, vocab_equiv::SharedVocabDfaBase, double>>
TokenizerView::new_filtered_quotient_from_flat_trans_with_observation_cache_and_relevant_base(
    SharedFlatTable flat, const lexer::Tokenizer& tokenizer, TerminalMask mask, const artifact::ManyToOneIdMap& map,
    std::span<const std::uint32_t> observation_ids, std::span<const std::uint32_t> observation_representatives,
    const std::array<bool, 256>& relevant_bytes) {
  const std::uint32_t n = tokenizer.num_states();
  if (flat == nullptr || flat->size() != std::size_t{n} * 256 || observation_ids.size() != n ||
      map.original_to_internal.size() != n) {
    return std::nullopt;
  }
  const bool timed = profile_l2p_timing();
  const auto started = std::chrono::steady_clock::now();
  std::vector<FlatDfaState> cache;
  cache.reserve(observation_representatives.size());
  for (std::uint32_t r : observation_representatives) {
    if (r >= n) return std::nullopt;
    cache.push_back(filtered_flat_dfa_state(tokenizer, r, mask));
  }
  TokenizerView view;
  std::vector<bool> removed;
  for (std::uint32_t u : map.representative_original_ids) {
    if (u >= n || observation_ids[u] >= cache.size()) return std::nullopt;
    view.states.push_back(cache[observation_ids[u]]);
    removed.push_back(!view.states.back().relevant());
  }
  if (n == 0 || map.original_to_internal[0] == 0xFFFFFFFFu) return std::nullopt;
  vocab_equiv::RawStateQuotient quotient;
  quotient.raw_to_quotient = map.original_to_internal;
  quotient.raw_state_count = n;
  quotient.quotient_state_count = map.representative_original_ids.size();
  quotient.representatives = map.representative_original_ids;
  std::optional<vocab_equiv::SharedVocabDfaBase> base =
      vocab_equiv::SharedVocabDfaBase::build_from_raw_quotient_for_relevant_bytes(flat, quotient, relevant_bytes,
                                                                                  &removed);
  if (!base) return std::nullopt;
  view.flat_trans = std::make_shared<const std::vector<std::uint32_t>>();
  view.start_state = map.original_to_internal[0];
  double elapsed = 0.0;
  if (timed) elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  return std::make_tuple(std::move(view), std::move(*base), elapsed);
}

}  // namespace quenlor::terminal_dwa
