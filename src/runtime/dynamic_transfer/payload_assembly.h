// Building a `DynamicConstraint` from a decoded "QNLDYN" payload of
// versions 1 to 20 (payload_records.h).
//
// Each alternative becomes one compiled constraint: its stored terminal ids
// are checked against its tokenizer, its virtual runtimes are rebuilt, its
// runtime parts are assembled (`constraint_from_runtime_parts`, without a
// vocabulary object: the token bytes come from the payload) and completed
// by what the newer versions add (late grammar slots, observation classes,
// projected quotients, a shared dynamic-mask vocabulary, the boundary
// trigger, a whole replacement constraint), then its dynamic runtime caches
// are rebuilt. Alternatives are handled one after another in payload order;
// the first failure drops everything built so far. Every refusal made here
// is a Serialization error; the constraint loader's errors pass unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "quenlor/error.h"
#include "runtime/constraint/dynamic_constraint.h"
#include "runtime/dynamic_transfer/payload_records.h"

namespace quenlor::runtime::dynamic_transfer {

// Loads the whole constraint artifact a version-20 alternative may carry,
// without a vocabulary.
using RecursiveArtifactLoader = std::function<Result<Constraint>(std::span<const std::uint8_t>)>;

Result<DynamicConstraint> assemble_dynamic_payload(DynamicPayload payload, const RecursiveArtifactLoader& load);

}  // namespace quenlor::runtime::dynamic_transfer
