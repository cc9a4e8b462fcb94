// Vocabulary-exact state certification and the lift of state maps through
// a certified full-to-synthesized map.
#include "quenlor/terminal_dwa/vocab_exact_certification.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <type_traits>

#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/lexer/tokenizer/disjoint_union.h"
#include "quenlor/terminal_dwa/equivalence_analysis/token_based_states.h"
#include "quenlor/terminal_dwa/state_equivalence/switches.h"

namespace quenlor::terminal_dwa {

static_assert(std::is_same_v<decltype(&certify_vocabulary_exact_state_candidates), lexer::VocabularyExactStateCertifier>,
              "the certifier must keep the shape the lexer's hook stores");

std::optional<CertifiedVocabularyExactStateCandidates> certify_vocabulary_exact_state_candidates(
    const lexer::Tokenizer& full, const lexer::Tokenizer& synthesized, const vocab::Vocab& vocab,
    std::optional<TerminalMask> active) {
  if (full.has_epsilon_transitions() || synthesized.has_epsilon_transitions()) return std::nullopt;
  const bool profile = StateEquivalenceSettings::read().vocab_certification_profile;
  const auto start = std::chrono::steady_clock::now();
  const lexer::AnalysisUnion u = lexer::disjoint_union_for_analysis(full, synthesized);
  const std::uint32_t full_states = u.second_offset - u.first_offset;
  const std::uint32_t synthesized_states = u.tokenizer.num_states() - u.second_offset;

  const std::vector<std::uint8_t> every_terminal(full.num_terminals(), 1);
  const TokenizerView view = FlatDfa::from_tokenizer_filtered(u.tokenizer, active ? *active : every_terminal);
  const vocab::VocabEntries& entries = vocab.entries();
  std::vector<std::string> tokens;
  tokens.reserve(entries.size());
  for (std::size_t k = 0; k < entries.size(); ++k) tokens.emplace_back(entries.bytes_at(k));  // ascending ids
  const std::vector<base::BitSet> no_follow_limits(full.num_terminals(), base::BitSet(full.num_terminals()));

  // The synthesized block first, so that a class holding one of its states
  // is labelled by a synthesized state.
  std::vector<std::uint64_t> states, resets;
  states.reserve(std::size_t{full_states} + synthesized_states);
  resets.reserve(states.capacity());
  for (std::uint32_t k = 0; k < synthesized_states; ++k) {
    states.push_back(std::uint64_t{u.second_offset} + k);
    resets.push_back(u.second_offset);
  }
  for (std::uint32_t l = 0; l < full_states; ++l) {
    states.push_back(std::uint64_t{u.first_offset} + l);
    resets.push_back(u.first_offset);
  }
  // A token may end the lexeme a state is already in: the state's own
  // matches count as matches at position 0.
  const std::vector<std::uint64_t> labels = equivalence_analysis::find_state_equivalence_classes_with_state_resets(
      view, tokens, states, no_follow_limits, resets, true);
  if (labels.size() != states.size()) return std::nullopt;

  std::map<std::uint64_t, std::vector<std::uint32_t>> members;
  for (std::uint32_t k = 0; k < synthesized_states; ++k) members[labels[k]].push_back(k);
  std::map<std::uint64_t, std::shared_ptr<const std::vector<std::uint32_t>>> groups;
  for (auto& [label, list] : members) groups.emplace(label, std::make_shared<const std::vector<std::uint32_t>>(std::move(list)));

  const auto counts = [&] {
    return std::to_string(full.num_states()) + " synthesized_states=" + std::to_string(synthesized.num_states()) +
           " tokens=" + std::to_string(vocab.size());
  };
  CertifiedVocabularyExactStateCandidates out;
  out.preferred.reserve(full_states);
  out.candidates.reserve(full_states);
  for (std::uint32_t l = 0; l < full_states; ++l) {
    const std::uint64_t label = labels[std::size_t{synthesized_states} + l];
    if (label < u.second_offset || label >= std::uint64_t{u.second_offset} + synthesized_states) {
      if (profile) {
        diag::line("[quenlor/profile][tokenizer] vocabulary_certification_rejected full_states=%s elapsed_ms=%.3f",
                   counts().c_str(), ms_since(start));
      }
      return std::nullopt;
    }
    const auto group = groups.find(label);
    if (group == groups.end()) return std::nullopt;
    out.preferred.push_back(group->second->front());
    out.candidates.push_back(group->second);
  }
  if (profile) {
    std::size_t flexible = 0, most = 0;
    for (const auto& list : out.candidates) {
      flexible += list->size() > 1 ? 1 : 0;
      most = std::max(most, list->size());
    }
    diag::line("[quenlor/profile][tokenizer] vocabulary_certification_accepted full_states=%s flexible_states=%zu "
               "max_candidates=%zu elapsed_ms=%.3f",
               counts().c_str(), flexible, most, ms_since(start));
  }
  return out;
}

std::optional<artifact::ManyToOneIdMap> CertifiedFullToSynthesizedStateMap::lift_internal_tsid_map(
    const artifact::ManyToOneIdMap& internal) const {
  const std::size_t classes = internal.internal_to_originals.size();
  std::vector<std::uint32_t> lifted;
  lifted.reserve(full_to_synthesized.size());
  for (const std::uint32_t s : full_to_synthesized) {
    if (s >= internal.original_to_internal.size()) return std::nullopt;
    const std::uint32_t c = internal.original_to_internal[s];
    if (c == artifact::kUnmapped || c >= classes) return std::nullopt;
    lifted.push_back(c);
  }
  return artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(std::move(lifted),
                                                                          static_cast<std::uint32_t>(classes));
}

}  // namespace quenlor::terminal_dwa
