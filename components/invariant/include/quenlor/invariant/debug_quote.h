// Strings as debug texts show them, for messages that name user input.
#pragma once

#include <string>
#include <string_view>

namespace quenlor {

// The text in double quotes with \" \\ \n \r \t \0 escaped and \u{..} for
// other control characters; other bytes (UTF-8 included) pass through.
std::string debug_quote(std::string_view text);

}  // namespace quenlor
