// Readers of the JSON forms of bit sets and byte sets from an already parsed
// document, for readers of enclosing documents.
#pragma once

#include <string>

#include "quenlor/base/bitset.h"
#include "quenlor/base/json_value.h"
#include "quenlor/base/u8set.h"

namespace quenlor::base::json {

Expected<BitSet, std::string> read_bitset(const Value& value);
Expected<U8Set, std::string> read_u8set(const Value& value);

}  // namespace quenlor::base::json
