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
#include "runtime/parser_backend/wire/compact.h"
#include "runtime/save/body_container.h"
#include "runtime/static_mask/static_tables.h"

namespace quenlor::runtime::load {

// The decoded template program of a version-37/38 table section.
using TemplateTable = parser_backend::wire::ParserSeed;
Expected<TemplateTable, std::string> decode_template_table(save::ByteView section, std::uint16_t version,
                                                           const vocab::Vocab* vocab);
// Installs the parser on the constraint whose core record is in place.
std::optional<Error> install_template_table(TemplateTable table, Constraint& constraint);

// Fills the tables the core record keyed with the weights section's pool
// attached under the recorded ids (canonical order), the parser DWA and the
// TSID relation (the stored inverse, else the state map's), and installs
// them. Answers whether the packed DWA's dense rows were installed too.
Expected<bool, std::string> install_static_tables(Constraint& constraint,
                                                  std::shared_ptr<static_mask::StaticMaskTables> tables,
                                                  std::vector<std::uint32_t> ids,
                                                  std::shared_ptr<const weight::PackedRuntimeWeightPool> pool,
                                                  std::optional<std::vector<std::vector<std::uint32_t>>> inverse,
                                                  std::shared_ptr<const weighted_automata::PackedRuntimeDwa> dwa);

}  // namespace quenlor::runtime::load
