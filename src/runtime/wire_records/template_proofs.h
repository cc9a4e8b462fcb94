// The dynamic-mask proof data of a template-parser constraint (observation
// classes, projected terminal quotients, prepared master provers), carried
// in the runtime section of its saved body. It lives only between a save
// and the next load: captured from a finished constraint, consumed by
// `restore` on the loaded one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quenlor/error.h"
#include "quenlor/lexer/tokenizer/projected_quotient.h"
#include "quenlor/base/record.h"
#include "runtime/constraint/constraint.h"
#include "runtime/wire_records/master_proof_artifact.h"

namespace quenlor::runtime::dynamic_transfer {

struct TemplateDynamicProofs {
  std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> terminal_observation_classes;
  lexer::TerminalQuotientList projected_terminal_quotients;
  bool projected_terminal_quotients_prepared = false;
  PreparedMasterProofArtifact prepared_master_proofs;

  static TemplateDynamicProofs from_constraint(const Constraint& constraint);
  // Checks every part against the constraint's tokenizer before installing
  // it on its dynamic-mask vocabulary; Serialization errors otherwise.
  static std::optional<Error> restore(TemplateDynamicProofs proofs, Constraint& constraint);

  // The four fields in order (no tag byte: the optional form adds it).
  void write_record(base::RecordWriter& out) const;
  static Expected<TemplateDynamicProofs, std::string> read_record(base::RecordReader& in);
};

// Checks each quotient against the tokenizer and installs the whole list,
// an empty one too; the first failure's message otherwise, nothing installed.
std::optional<std::string> restore_projected_terminal_quotients(Constraint& constraint, lexer::TerminalQuotientList list);

// Installs stored observation classes on the constraint's dynamic-mask
// vocabulary (the run-time rebuild keeps installed ones) after checking them
// against its tokenizer; the first broken rule's message otherwise, and
// nothing installed. An empty list installs nothing.
std::optional<std::string> restore_terminal_observation_classes(
    Constraint& constraint, std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> classes);

}  // namespace quenlor::runtime::dynamic_transfer
