// Lossy UTF-8 decoding for display: valid sequences are kept and every
// maximal ill-formed subpart (the longest prefix that could still have begun
// a sequence, at least one byte) becomes U+FFFD, so the result is always
// valid UTF-8 and two different byte strings may display alike.
#pragma once

#include <string>
#include <string_view>

namespace quenlor::base {

// Appends the lossy decoding of `bytes` to `out`.
void append_utf8_lossy(std::string& out, std::string_view bytes);
std::string utf8_lossy(std::string_view bytes);

}  // namespace quenlor::base
