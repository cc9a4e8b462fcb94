// Both DWAs move onto the common refinement of their id maps; a shortest
// word they weigh differently names the difference, and a pair of the
// symmetric difference of its two weights is read back through the common
// map's representatives.
#include "quenlor/terminal_dwa/terminal_dwa_equivalence.h"

#include "quenlor/artifact/reconcile.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/weighted_automata/equivalence.h"

namespace quenlor::terminal_dwa::terminal_dwa_equivalence {

std::string Mismatch::display() const {
  std::string out = "terminal DWAs differ on word [";
  for (std::size_t i = 0; i < word.size(); ++i) out += (i ? ", " : "") + std::to_string(word[i]);
  return out + "] at raw state " + std::to_string(raw_state) + ", token " + std::to_string(token) + " (only in the " +
         (in_first ? "first" : "second") + ")";
}

std::optional<Mismatch> compare(const dwa_merge::LocalIdMapTerminalDwa& first,
                                const dwa_merge::LocalIdMapTerminalDwa& second) {
  std::vector<artifact::MappedArtifact<weighted_automata::DWA>> inputs;
  inputs.push_back({first.dwa, first.id_map});
  inputs.push_back({second.dwa, second.id_map});
  artifact::MappedArtifact<std::vector<weighted_automata::DWA>> common =
      artifact::reconcile_vec_preserving_unmapped_tokenizer(std::move(inputs));
  auto difference = weighted_automata::find_difference(common.artifact[0], common.artifact[1]);
  if (!difference) fail_internal_invariant("terminal DWA comparison: " + difference.error().display());
  if (!difference->has_value()) return std::nullopt;
  Mismatch m;
  m.word = **difference;
  const weight::Weight a = common.artifact[0].eval_word(m.word);
  const weight::Weight b = common.artifact[1].eval_word(m.word);
  weight::Weight only = a.difference(b);
  m.in_first = !only.is_empty();
  if (!m.in_first) only = b.difference(a);
  QUENLOR_INVARIANT(!only.is_empty(), "terminal DWA comparison: a distinguishing word with equal weights");
  const weight::TsidMapEntry& entry = only.range_entries().front();
  const auto& states = common.id_map.tokenizer_states.representative_original_ids;
  QUENLOR_INVARIANT(entry.start < states.size(), "terminal DWA comparison: TSID outside the common map");
  m.raw_state = states[entry.start];
  const std::uint32_t token = entry.set->ranges().front().start;
  const auto& tokens = common.id_map.vocab_tokens.representative_original_ids;
  QUENLOR_INVARIANT(token < tokens.size(), "terminal DWA comparison: token outside the common map");
  m.token = tokens[token];
  return m;
}

}  // namespace quenlor::terminal_dwa::terminal_dwa_equivalence
