// The compiled form of a search pattern, shared by the search simulation and
// the intersection decision over two patterns.
#pragma once

#include <cstdint>
#include <vector>

#include "pattern/search.h"
#include "pattern/syntax.h"

namespace quenlor::json_schema::pattern {

enum class Op : std::uint8_t { Match, Char, Class, Split, Assert };

struct Inst {
  Op op = Op::Match;
  AssertionKind assertion = AssertionKind::Start;
  std::uint32_t arg = 0;   // Char: the code point; Class: the class index
  std::uint32_t out = 0;
  std::uint32_t out1 = 0;  // Split: the second target
};

struct SearchRegex::Program {
  std::vector<Inst> insts;
  std::vector<CharClass> classes;
  std::uint32_t start = 0;
};

}  // namespace quenlor::json_schema::pattern
