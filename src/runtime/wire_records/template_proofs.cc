#include "runtime/wire_records/template_proofs.h"

#include <memory>
#include <set>

namespace quenlor::runtime::dynamic_transfer {

TemplateDynamicProofs TemplateDynamicProofs::from_constraint(const Constraint& constraint) {
  const artifact::DynamicMaskVocab& vocab = constraint.dynamic_tables.dynamic_mask_vocab;
  TemplateDynamicProofs out;
  out.terminal_observation_classes = vocab.terminal_observation_classes_for_artifact();
  out.projected_terminal_quotients = vocab.projected_terminal_quotients_for_artifact();
  out.projected_terminal_quotients_prepared = vocab.projected_terminal_quotients_prepared();
  out.prepared_master_proofs = prepared_master_proof_artifact(vocab);
  return out;
}

std::optional<std::string> restore_projected_terminal_quotients(Constraint& constraint,
                                                                lexer::TerminalQuotientList list) {
  std::set<std::uint32_t> seen;
  for (const auto& [terminal, quotient] : list) {
    if (!seen.insert(terminal).second) return "projected-terminal quotient repeats terminal " + std::to_string(terminal);
    if (auto valid = quotient.validate_exact_projection(*constraint.tokenizer, terminal); !valid) {
      return std::move(valid.error());
    }
  }
  constraint.dynamic_tables.dynamic_mask_vocab.set_projected_terminal_quotients(std::move(list));
  return std::nullopt;
}

std::optional<Error> TemplateDynamicProofs::restore(TemplateDynamicProofs proofs, Constraint& constraint) {
  if (auto message = restore_terminal_observation_classes(constraint, std::move(proofs.terminal_observation_classes))) {
    return Error::serialization(std::move(*message));
  }
  if (proofs.projected_terminal_quotients_prepared) {
    if (auto message = restore_projected_terminal_quotients(constraint, std::move(proofs.projected_terminal_quotients))) {
      return Error::serialization(std::move(*message));
    }
  } else if (!proofs.projected_terminal_quotients.empty()) {
    return Error::serialization("unprepared projected-terminal certificate has quotient rows");
  }
  if (auto message = restore_prepared_master_proof_artifact(constraint.dynamic_tables.dynamic_mask_vocab,
                                                            std::move(proofs.prepared_master_proofs),
                                                            constraint.tokenizer->num_states())) {
    return Error::serialization(std::move(*message));
  }
  return std::nullopt;
}

void TemplateDynamicProofs::write_record(base::RecordWriter& out) const {
  base::write_terminal_pairs(terminal_observation_classes, out, write_u32_list);
  lexer::write_quotient_list_record(projected_terminal_quotients, out);
  out.u8(projected_terminal_quotients_prepared ? 1 : 0);
  prepared_master_proofs.write_record(out);
}

Expected<TemplateDynamicProofs, std::string> TemplateDynamicProofs::read_record(base::RecordReader& in) {
  TemplateDynamicProofs out;
  auto classes = base::read_terminal_pairs(in, 12, read_u32_list);
  if (!classes) return Unexpected(std::move(classes.error()));
  out.terminal_observation_classes = std::move(*classes);
  auto quotients = lexer::read_quotient_list_record(in);
  if (!quotients) return Unexpected(std::move(quotients.error()));
  out.projected_terminal_quotients = std::move(*quotients);
  auto prepared = in.u8();
  if (!prepared) return Unexpected(std::move(prepared.error()));
  if (*prepared > 1) return Unexpected(std::string("invalid boolean byte ") + std::to_string(*prepared));
  out.projected_terminal_quotients_prepared = *prepared == 1;
  auto proofs = PreparedMasterProofArtifact::read_record(in);
  if (!proofs) return Unexpected(std::move(proofs.error()));
  out.prepared_master_proofs = std::move(*proofs);
  return out;
}

std::optional<std::string> restore_terminal_observation_classes(
    Constraint& constraint, std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> classes) {
  if (classes.empty()) return std::nullopt;
  const std::uint64_t states = constraint.tokenizer->num_states();
  const std::uint64_t terminals = constraint.tokenizer->num_terminals();
  std::vector<bool> seen(terminals, false);
  for (const auto& [terminal, row] : classes) {
    if (terminal >= terminals) {
      return "terminal-observation certificate references terminal " + std::to_string(terminal) +
             ", but tokenizer has " + std::to_string(terminals) + " terminals";
    }
    if (seen[terminal]) return "terminal-observation certificate repeats terminal " + std::to_string(terminal);
    seen[terminal] = true;
    if (row.size() != states) {
      return "terminal-observation certificate for terminal " + std::to_string(terminal) + " has " +
             std::to_string(row.size()) + " states, expected " + std::to_string(states);
    }
  }
  artifact::DynamicMaskVocab::TerminalObservationClasses installed;
  installed.reserve(classes.size());
  for (auto& [terminal, row] : classes) {
    installed.emplace_back(terminal, std::make_shared<const std::vector<std::uint32_t>>(std::move(row)));
  }
  constraint.dynamic_tables.dynamic_mask_vocab.set_terminal_observation_classes(std::move(installed));
  return std::nullopt;
}

}  // namespace quenlor::runtime::dynamic_transfer
