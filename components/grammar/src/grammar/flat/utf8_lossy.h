// Lossy UTF-8 decoding for display names: valid sequences are kept and every
// maximal ill-formed subpart becomes U+FFFD, so a name is always valid UTF-8
// and two different byte strings may display alike.
#pragma once

#include <string>
#include <string_view>


namespace quenlor::grammar::detail {

std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

}  // namespace quenlor::grammar::detail
