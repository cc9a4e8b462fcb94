// The parts of a loaded body that only static-engine constraints carry: the
// template-program table section and the static mask tables (parser DWA,
// non-DWA weights, TSID relation) installed before the run-time rebuild.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quenlor/error.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/vocab/vocab.h"
#include "quenlor/weight/runtime_pool.h"
#include "quenlor/weighted_automata/packed_runtime_dwa.h"
#include "runtime/constraint/constraint.h"
#include "runtime/load/token_mask_cache_section.h"
#include "runtime/parser_backend/wire/compact.h"
#include "runtime/save/body_container.h"
#include "runtime/static_mask/tables/static_tables.h"

namespace quenlor::runtime::load {

// The decoded template program of a version-37/38 table section.
using TemplateTable = parser_backend::wire::ParserSeed;
Expected<TemplateTable, std::string> decode_template_table(save::ByteView section, std::uint16_t version,
                                                           const vocab::Vocab* vocab);
// Installs the parser on the constraint whose core record is in place.
std::optional<Error> install_template_table(TemplateTable table, Constraint& constraint);

// What a static body adds to the core record's constraint.
struct StaticParts {
  std::shared_ptr<static_mask::StaticMaskTables> tables;  // the keys of the weight maps
  std::vector<std::uint32_t> weight_ids;                  // canonical order
  std::shared_ptr<const weight::PackedRuntimeWeightPool> pool;
  std::optional<std::vector<std::vector<std::uint32_t>>> internal_tsid_to_states;
  std::shared_ptr<const weighted_automata::PackedRuntimeDwa> dwa;
  std::optional<TokenMaskCacheArtifact> token_mask_cache;
  std::vector<std::uint32_t> dense_mask_token_set_ids;
  std::vector<std::uint64_t> dense_mask_rows;
  // Set when the dwa section was "DWP6" bytes inside the artifact backing.
  std::optional<static_mask::StaticMaskTables::PackedDwaSource> dwa_source = std::nullopt;
};

// Fills the tables with the pool attached under the recorded ids, the
// parser DWA, the TSID relation (the stored inverse, else the state map's),
// the stored token-mask caches and the packed DWA's dense rows, and installs
// them. Runs once the parser, token tables and buffer masks are in place.
// Answers whether the dense rows were installed.
Expected<bool, std::string> install_static_tables(Constraint& constraint, StaticParts parts);

}  // namespace quenlor::runtime::load
