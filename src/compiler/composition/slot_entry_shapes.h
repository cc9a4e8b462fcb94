// Which parent terminals can be the entry of a statically linked child: the
// table cells of a slot terminal must be plain shifts or reductions (or a
// split that is one of the two), since the provider's Entry arm implements
// only those. Anything else is refused with its shape named, never guessed.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "quenlor/glr/table/glr_table.h"

namespace quenlor::compiler {

// The terminals below num_terminals whose every cell has an entry shape
// and that no forwarded shift names.
std::set<std::uint32_t> valid_slot_entry_terminals(const glr::GLRTable& table);
// Nothing, or the refusal of the first slot terminal (ascending) that is
// not a valid entry, naming its first failing state.
std::optional<std::string> validate_slot_entry_shapes(const glr::GLRTable& table,
                                                      const std::set<std::uint32_t>& slot_terminals);

}  // namespace quenlor::compiler
