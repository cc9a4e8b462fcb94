// Saving a dynamic constraint without its vocabulary and loading it back
// against one: the public face of the dynamic transfer artifact.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "quenlor/error.h"
#include "quenlor/vocabulary.h"

namespace quenlor {

namespace runtime {
class DynamicConstraint;
}  // namespace runtime

// The cached artifact when the compile or load left one, else a fresh
// encoding. A Serialization error for a union that cannot be saved.
Result<std::vector<std::uint8_t>> save_dynamic_constraint(const runtime::DynamicConstraint& constraint);
// Reads a "QNLDXF" or "QNLDYN" artifact against `vocab`.
Result<std::shared_ptr<const runtime::DynamicConstraint>> load_dynamic_constraint(std::span<const std::uint8_t> bytes,
                                                                                 const Vocab& vocab);

}  // namespace quenlor
