// Giving a loaded tokenizer back its terminal expressions and virtual
// runtimes, by what the artifact holds: without stored runtime records the
// repeat runtimes are found by scanning the expressions, with them the one
// family they name is rebuilt and checked against the physical tables.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quenlor/lexer/expr.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/vocab/vocab.h"
#include "runtime/constraint/constraint.h"
#include "runtime/save/static_residual_mask_wire.h"

namespace quenlor::runtime::load {

// None on success, else the error text. Residual runtimes of a dynamic
// constraint run on direct coordinates: with a stored mask-time tokenizer
// (`mask`) each takes its projection's stored oracle (checked against its
// expression), without one it is rebuilt from the expression. A static
// constraint's tables read its runtimes through a mask-time tokenizer: a
// repeat family's is rebuilt after the restore
// (`restore_static_repeat_projection`), a residual one travels as the
// static residual mask (`mask`). With a mask whose projections carry every
// residual runtime's expression, the runtimes are rebuilt from the stored
// oracles (the tokenizer keeps no expressions); otherwise from the
// expressions, keeping their oracle coordinates, on the projections' stored
// oracles when every one carries its own. Static residual records without a
// mask are refused: every static compile that installs residual runtimes
// stores their mask. The tokenizer must not be shared yet; after a failure
// it is to be discarded.
std::optional<std::string> restore_loaded_virtual_runtimes(
    lexer::Tokenizer& tokenizer, std::shared_ptr<const std::vector<lexer::Expr>> exprs,
    std::span<const lexer::VirtualTokenizerRuntimeMetadata> metadata, ConstraintRuntimeBackend backend,
    const save::DecodedStaticVirtualResidualMask* mask = nullptr);
// The same from the stored record of the expressions (or none), decoded only
// where a runtime is rebuilt from them: otherwise the tokenizer keeps the
// record, undecoded, as its expressions. A record that does not decode fails
// only where it is decoded here.
std::optional<std::string> restore_loaded_virtual_runtimes(
    lexer::Tokenizer& tokenizer, std::shared_ptr<const lexer::DeferredTerminalExprs> stored,
    std::span<const lexer::VirtualTokenizerRuntimeMetadata> metadata, ConstraintRuntimeBackend backend,
    const save::DecodedStaticVirtualResidualMask* mask = nullptr);

// Whether a stored mask-time tokenizer can be installed for a dynamic
// constraint's restored residual runtimes: each keeps exact oracle
// coordinates. Without the liveness oracle (switched off where the load
// runs) they have none, and the rebuild serves them without the projection.
bool residual_runtimes_keep_coordinates(const lexer::Tokenizer& tokenizer);

// A static constraint whose restored tokenizer runs residual runtimes: the
// stored mask-time tokenizer and projections are paired with them and
// installed in a mask vocabulary of `vocab`, whose token bytes are the
// body's. None on success, else the error text.
std::optional<std::string> restore_static_residual_projection(Constraint& c, const vocab::Vocab& vocab,
                                                              save::DecodedStaticVirtualResidualMask mask);

// A static constraint whose restored tokenizer runs one repeat family: its
// mask-time tokenizer and projections are built again as the compile built
// them (over the longest token of the body's vocabulary), checked against
// the tables' state coordinates, and installed in a mask vocabulary of
// `vocab`, whose token bytes are the body's. None on success, else the
// error text.
std::optional<std::string> restore_static_repeat_projection(Constraint& c, const vocab::Vocab& vocab);

}  // namespace quenlor::runtime::load
