// For tests only: a case table of input texts and the text each one must
// read as (a parsed form, a token list, an error message), checked in one
// loop, so that a test holds only its cases and what reads them.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace quenlor::test_support {

struct TextCase {
  std::string text;
  std::string want;
};

// `read(text)` of every case is `prefix` (an error's fixed opening, or
// nothing) followed by the case's expected text.
template <typename Read>
void expect_reads(Read&& read, const std::string& prefix, std::initializer_list<TextCase> cases) {
  for (const TextCase& c : cases) EXPECT_EQ(read(c.text), prefix + c.want) << c.text;
}

}  // namespace quenlor::test_support
