#include "runtime/dynamic_transfer/transfer_metadata.h"

#include "quenlor/grammar/grammar_record.h"
#include "quenlor/invariant/env.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/expr_record.h"
#include "quenlor/lexer/virtual/virtual_state_space.h"
#include "quenlor/lexer/virtual/residual_runtime.h"
#include "runtime/load/section_readers.h"
#include "runtime/load/terminal_checks.h"
#include "runtime/save/dynamic_vocab_artifact.h"
#include "runtime/switches.h"

namespace quenlor::runtime::dynamic_transfer {
namespace {

using base::RecordReader;
using base::RecordWriter;

template <typename T>
using Read = Expected<T, std::string>;

void write_bytes(std::span<const std::uint8_t> bytes, RecordWriter& out, std::vector<std::uint8_t>& raw) {
  out.u64(bytes.size());
  raw.insert(raw.end(), bytes.begin(), bytes.end());
}

Read<bool> read_tag(RecordReader& in, const char* what) {
  auto byte = in.u8();
  if (!byte) return Unexpected(std::move(byte.error()));
  if (*byte > 1) return Unexpected("invalid value: integer `" + std::to_string(*byte) + "`, expected " + what);
  return *byte == 1;
}

Read<std::vector<std::uint8_t>> read_bytes(RecordReader& in) {
  auto count = in.count(1);
  if (!count) return Unexpected(std::move(count.error()));
  auto bytes = in.bytes(*count);
  if (!bytes) return Unexpected(std::move(bytes.error()));
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

Read<std::string> read_text(RecordReader& in) {
  auto bytes = read_bytes(in);
  if (!bytes) return Unexpected(std::move(bytes.error()));
  std::string text(bytes->begin(), bytes->end());
  if (!env::is_valid_utf8(text)) return Unexpected(std::string("invalid value: string is not valid UTF-8"));
  return text;
}

MetadataFailure broken(std::string text) { return MetadataFailure{std::move(text), false}; }
MetadataFailure unsupported(const char* field) {
  return MetadataFailure{std::string(field) + " cannot be loaded by this build", true};
}

}  // namespace

std::size_t TransferMetadata::record_size() const {
  std::size_t size = 8;
  for (const std::string& name : terminal_display_names) size += 8 + name.size();
  size += 1 + (ignore_terminal ? 4 : 0);
  size += grammar::optional_direct_regular_record_size(direct_regular_automaton);
  size += 8 + 8 * special_token_terminals.size();
  size += 1 + (ignore_expr ? lexer::expr_record_size(*ignore_expr) : 0);
  size += 1;                                      // 6
  size += 8 + 4 * full_to_mask_state.size();      // 7
  size += 8 + 12 * virtual_runtime_metadata.size();  // 8
  size += 8;                                      // 9
  for (const auto& [terminal, oracle] : residual_runtime_oracles) size += 4 + 8 + oracle.size();
  size += 8;                                      // 10
  for (const auto& [terminal, classes] : terminal_observation_classes) size += 4 + 8 + 4 * classes.size();
  size += lexer::quotient_list_record_size(projected_terminal_quotients) + 1;  // 11, 12
  size += trigger_wire_size(boundary_trigger);    // 13
  size += 1 + (dynamic_mask_vocab_record.empty() ? 0 : dynamic_mask_vocab_record.size());  // 14
  size += prepared_master_proofs.record_size();   // 15
  size += lexer::master_slice_artifacts_size(virtual_residual_master_slices);  // 16
  return size;
}

void TransferMetadata::write_record(std::vector<std::uint8_t>& raw) const {
  RecordWriter out(raw);
  out.u64(terminal_display_names.size());
  for (const std::string& name : terminal_display_names) {
    write_bytes(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()), out, raw);
  }
  out.u8(ignore_terminal ? 1 : 0);
  if (ignore_terminal) out.u32(*ignore_terminal);
  grammar::write_optional_direct_regular_record(direct_regular_automaton, out);
  out.u64(special_token_terminals.size());
  for (const SpecialTokenTerminal& special : special_token_terminals) special.write_record(out);
  out.u8(ignore_expr ? 1 : 0);
  if (ignore_expr) {
    if (auto written = lexer::write_expr_record(*ignore_expr, out); !written) {
      fail_internal_invariant("dynamic v12 transfer metadata serialization should succeed");
    }
  }
  out.u8(0);  // 6
  write_u32_list(full_to_mask_state, out);
  lexer::write_virtual_runtime_metadata(virtual_runtime_metadata, out);
  base::write_terminal_pairs(residual_runtime_oracles, out,
                             [&raw](const auto& oracle, RecordWriter& w) { write_bytes(oracle, w, raw); });
  base::write_terminal_pairs(terminal_observation_classes, out, write_u32_list);
  lexer::write_quotient_list_record(projected_terminal_quotients, out);
  out.u8(projected_terminal_quotients_prepared ? 1 : 0);
  write_trigger_wire(boundary_trigger, out);
  out.u8(dynamic_mask_vocab_record.empty() ? 0 : 1);  // 14
  raw.insert(raw.end(), dynamic_mask_vocab_record.begin(), dynamic_mask_vocab_record.end());
  prepared_master_proofs.write_record(out);
  lexer::write_master_slice_artifacts(virtual_residual_master_slices, out);
}

Expected<TransferMetadata, MetadataFailure> read_transfer_metadata(std::span<const std::uint8_t> bytes) {
  RecordReader in(bytes);
  TransferMetadata m;
#define QNL_TRY(var, expr)                                   \
  auto var = (expr);                                         \
  if (!var) return Unexpected(broken(std::move(var.error())))
  QNL_TRY(name_count, in.count(8));
  m.terminal_display_names.reserve(static_cast<std::size_t>(*name_count));
  for (std::uint64_t i = 0; i < *name_count; ++i) {
    QNL_TRY(name, read_text(in));
    m.terminal_display_names.push_back(std::move(*name));
  }
  QNL_TRY(has_ignore, read_tag(in, "option"));
  if (*has_ignore) {
    QNL_TRY(ignore, in.u32());
    m.ignore_terminal = *ignore;
  }
  QNL_TRY(direct, grammar::read_optional_direct_regular_record(in));
  m.direct_regular_automaton = std::move(*direct);
  QNL_TRY(special_count, in.count(8));
  for (std::uint64_t i = 0; i < *special_count; ++i) {
    QNL_TRY(special, SpecialTokenTerminal::read_record(in));
    m.special_token_terminals.push_back(*special);
  }
  QNL_TRY(ignore_expr, lexer::read_optional_expr_record(in));
  m.ignore_expr = std::move(*ignore_expr);
  QNL_TRY(has_mask_tokenizer, read_tag(in, "option"));
  if (*has_mask_tokenizer) return Unexpected(unsupported("mask tokenizer quotient"));
  QNL_TRY(full_to_mask, read_u32_list(in));
  m.full_to_mask_state = std::move(*full_to_mask);
  QNL_TRY(runtimes, lexer::read_virtual_runtime_metadata(in));
  m.virtual_runtime_metadata = std::move(*runtimes);
  QNL_TRY(oracles, base::read_terminal_pairs(in, 12, read_bytes));
  m.residual_runtime_oracles = std::move(*oracles);
  QNL_TRY(classes, base::read_terminal_pairs(in, 12, read_u32_list));
  m.terminal_observation_classes = std::move(*classes);
  QNL_TRY(quotients, lexer::read_quotient_list_record(in));
  m.projected_terminal_quotients = std::move(*quotients);
  QNL_TRY(prepared, read_tag(in, "a bool"));
  m.projected_terminal_quotients_prepared = *prepared;
  bool trigger_unsupported = false;
  auto trigger = read_trigger_wire(in, trigger_unsupported);
  if (!trigger) return Unexpected(MetadataFailure{std::move(trigger.error()), trigger_unsupported});
  m.boundary_trigger = std::move(*trigger);
  QNL_TRY(has_vocab_artifact, read_tag(in, "option"));
  if (*has_vocab_artifact) {
    QNL_TRY(index, load::read_stored_vocab_index(in));
    m.dynamic_mask_vocab = std::move(*index);
  }
  QNL_TRY(proofs, PreparedMasterProofArtifact::read_record(in));
  m.prepared_master_proofs = std::move(*proofs);
  QNL_TRY(slices, lexer::read_master_slice_artifacts(in));
  m.virtual_residual_master_slices = std::move(*slices);
#undef QNL_TRY
  return m;
}

TransferMetadata transfer_metadata_of(const Constraint& constraint, bool oracle_sidecar) {
  TransferMetadata m;
  m.terminal_display_names = constraint.terminal_display_names;
  m.ignore_terminal = constraint.ignore_terminal;
  m.direct_regular_automaton = constraint.direct_regular_automaton;
  m.special_token_terminals = constraint.special_token_terminals;
  m.ignore_expr = constraint.ignore_expr;
  m.virtual_runtime_metadata = constraint.tokenizer->virtual_runtime_metadata();
  m.boundary_trigger = trigger_wire_from_trigger(constraint.composition.boundary_trigger);
  m.terminal_observation_classes = constraint.dynamic_tables.dynamic_mask_vocab.terminal_observation_classes_for_artifact();
  m.projected_terminal_quotients = constraint.dynamic_tables.dynamic_mask_vocab.projected_terminal_quotients_for_artifact();
  m.projected_terminal_quotients_prepared = constraint.dynamic_tables.dynamic_mask_vocab.projected_terminal_quotients_prepared();
  m.virtual_residual_master_slices = lexer::virtual_residual_master_slice_artifacts(*constraint.tokenizer);
  if (oracle_sidecar) {
    for (const auto& runtime : constraint.tokenizer->virtual_residuals()) {
      if (!runtime->has_bounded_code_liveness_oracle()) continue;
      m.residual_runtime_oracles.emplace_back(runtime->terminal(), runtime->serialized_bounded_code_oracle());
    }
  }
  m.prepared_master_proofs = prepared_master_proof_artifact(constraint.dynamic_tables.dynamic_mask_vocab);
  if (const auto quotient = save::template_external_dynamic_vocab_artifact(constraint.dynamic_tables.dynamic_mask_vocab)) {
    base::RecordWriter out(m.dynamic_mask_vocab_record);
    quotient->write_record(out);
  }
  return m;
}

}  // namespace quenlor::runtime::dynamic_transfer

namespace quenlor::runtime::dynamic_transfer {

std::optional<std::string> stored_terminal_ids_fault(const StoredTerminalIds& ids) {
  const std::uint32_t n = ids.tokenizer.num_terminals();
  const std::optional<load::TerminalFault> fault =
      load::check_terminal_refs({.tokenizer_terminals = n,
                                 .table_terminals = ids.table.num_terminals,
                                 .display_names = ids.display_names,
                                 .ignore_terminal = ids.ignore_terminal,
                                 .special_token_terminals = ids.special_token_terminals,
                                 .late_grammar_slots = ids.late_grammar_slots});
  if (fault) {
    switch (*fault) {
      case load::TerminalFault::TableCount:
        return "table has " + std::to_string(ids.table.num_terminals) + " terminals, tokenizer " + std::to_string(n);
      case load::TerminalFault::DisplayNames:
        return std::to_string(ids.display_names) + " display names for " + std::to_string(n) + " terminals";
      case load::TerminalFault::IgnoreTerminal:
        return "ignore terminal out of range";
      case load::TerminalFault::SpecialTokenTerminal:
        return "special-token terminal out of range";
      case load::TerminalFault::SpecialTokenOrder:
        return "special-token pairs not in ascending order";
      case load::TerminalFault::LateGrammarSlot:
        return "late grammar slot terminal out of range";
    }
  }
  if (ids.direct_regular_automaton) {
    for (const grammar::DirectRegularState& state : ids.direct_regular_automaton->states) {
      for (const auto& [terminal, targets] : state.transitions) {
        if (terminal >= n) return "direct-regular terminal out of range";
      }
    }
  }
  return std::nullopt;
}

}  // namespace quenlor::runtime::dynamic_transfer
