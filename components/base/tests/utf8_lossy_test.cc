// Lossy UTF-8 decoding: each maximal ill-formed subpart becomes one U+FFFD.
#include "quenlor/base/utf8_lossy.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace quenlor::base {
namespace {

TEST(Utf8Lossy, MaximalSubparts) {
  const std::string r = "\xEF\xBF\xBD";
  // (bytes, their display form)
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"ab\xC3\xA9", "ab\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\x80", r},                          // a lone continuation byte
      {"\xC0\xAF", r + r},                  // never a lead byte
      {"\xE0\x80\x80", r + r + r},          // overlong: the second byte is out of range
      {"\xED\xA0\x80", r + r + r},          // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {"\xE2\x82", r},                      // cut short: one replacement for the subpart
      {"\xE2\x82x", r + "x"},
      {"\xF0\x9F\x98", r},
  };
  for (const auto& [bytes, shown] : cases) EXPECT_EQ(utf8_lossy(bytes), shown) << testing::PrintToString(bytes);
  std::string out = "x";
  append_utf8_lossy(out, "\xFFy");
  EXPECT_EQ(out, "x" + r + "y");
}

}  // namespace
}  // namespace quenlor::base
