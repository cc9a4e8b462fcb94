// The per-alternative metadata record of the dynamic transfer artifact: the
// constraint's own small fields (display names, ignore terminal and
// expression, direct-regular automaton, special-token bindings, boundary
// trigger), the tokenizer's virtual-runtime list and the dynamic-mask
// vocabulary's stored parts, sixteen fields in a fixed order.
//
// The residual runtimes' oracle bytes are stored only under
// QUENLOR_DYNAMIC_TRANSFER_RESIDUAL_ORACLE_SIDECAR; a load checks them
// against the oracles it rebuilds from the expressions.
//
// A grammar-quotiented mask vocabulary travels as its stored record (trie,
// classes, quotient, digest; no slice tries, the loader takes those from the
// supplied vocabulary). The quotient mask tokenizer of field 6 is written
// empty: no compile of this build produces one outside such a vocabulary.
// Reading field 6 when it is not empty stops with "mask tokenizer quotient
// cannot be loaded by this build", flagged as unsupported so the reader
// reports it on its own rather than as a broken record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quenlor/glr/table/glr_table.h"
#include "quenlor/grammar/grammar_def.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/lexer/expr.h"
#include "quenlor/lexer/virtual/master_slice_artifact.h"
#include "quenlor/lexer/tokenizer/projected_quotient.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "runtime/constraint/constraint.h"
#include "runtime/load/vocab_index.h"
#include "runtime/wire_records/master_proof_artifact.h"
#include "runtime/wire_records/template_proofs.h"
#include "runtime/wire_records/trigger_wire.h"

namespace quenlor::runtime::dynamic_transfer {

struct TransferMetadata {
  std::vector<std::string> terminal_display_names;                               // 1
  std::optional<std::uint32_t> ignore_terminal;                                  // 2
  std::optional<grammar::DirectRegularAutomaton> direct_regular_automaton;       // 3
  std::vector<SpecialTokenTerminal> special_token_terminals;                     // 4
  std::optional<lexer::Expr> ignore_expr;                                        // 5
  // 6: the quotient mask tokenizer, always absent here.
  std::vector<std::uint32_t> full_to_mask_state;                                 // 7
  std::vector<lexer::VirtualTokenizerRuntimeMetadata> virtual_runtime_metadata;  // 8
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> residual_runtime_oracles;   // 9
  std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> terminal_observation_classes;  // 10
  lexer::TerminalQuotientList projected_terminal_quotients;                      // 11
  bool projected_terminal_quotients_prepared = false;                            // 12
  BoundaryTriggerWire boundary_trigger;                                          // 13
  // 14: the grammar-quotiented mask vocabulary: its record bytes when
  // written, its decoded index when read.
  std::vector<std::uint8_t> dynamic_mask_vocab_record;
  std::optional<load::StoredVocabIndex> dynamic_mask_vocab;
  PreparedMasterProofArtifact prepared_master_proofs;                            // 15
  std::vector<lexer::VirtualResidualMasterSliceArtifact> virtual_residual_master_slices;  // 16

  std::size_t record_size() const;
  // Fails (broken invariant) where a field cannot be stored.
  void write_record(std::vector<std::uint8_t>& out) const;
};

struct MetadataFailure {
  std::string text;
  bool unsupported = false;  // a field this build cannot load, not a broken record
};

Expected<TransferMetadata, MetadataFailure> read_transfer_metadata(std::span<const std::uint8_t> bytes);

// The metadata of one alternative's constraint; with `oracle_sidecar` it
// carries the residual runtimes' oracle bytes.
TransferMetadata transfer_metadata_of(const Constraint& constraint, bool oracle_sidecar);

// The terminal ids an alternative stores beside its table and tokenizer
// (the run time indexes per-terminal arrays by them unchecked): what is
// wrong with them, or none. Special-token pairs must be strictly ascending.
struct StoredTerminalIds {
  const glr::GLRTable& table;
  const lexer::Tokenizer& tokenizer;
  std::size_t display_names = 0;
  std::optional<std::uint32_t> ignore_terminal;
  std::span<const SpecialTokenTerminal> special_token_terminals;
  std::span<const LateGrammarSlot> late_grammar_slots;
  const std::optional<grammar::DirectRegularAutomaton>& direct_regular_automaton;
};
std::optional<std::string> stored_terminal_ids_fault(const StoredTerminalIds& ids);


}  // namespace quenlor::runtime::dynamic_transfer
