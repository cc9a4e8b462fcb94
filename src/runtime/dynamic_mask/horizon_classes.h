// The reading of a tokenizer's horizon classes (HorizonClasses).
#pragma once

#include <cstdint>
#include <optional>

#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "runtime/constraint/horizon_class_table.h"

namespace quenlor::runtime::dynamic_mask {

// The classes after `horizon` rounds of refinement (fewer when the
// partition settles first); none for a zero horizon, or when the rounds
// (counted as at least 16) could examine more than `max_work` states and
// transitions, or their first keys more than `max_work` words.
std::optional<HorizonClasses> horizon_classes(const lexer::Tokenizer& tokenizer, std::uint64_t horizon,
                                              std::uint64_t max_work);

}  // namespace quenlor::runtime::dynamic_mask
