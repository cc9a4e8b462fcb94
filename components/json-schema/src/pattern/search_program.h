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

// Whether the consuming instruction `inst` steps over code point `cp`.
inline bool consumes(const SearchRegex::Program& prog, const Inst& inst, std::uint32_t cp) {
  return (inst.op == Op::Char && inst.arg == cp) || (inst.op == Op::Class && prog.classes[inst.arg].contains(cp));
}

// One instruction of a closure walk: its epsilon targets go onto `stack`
// (an assertion's only when `holds(assertion)`), and the walk learns whether
// it met the match state or a consuming instruction.
enum class ClosureStep : std::uint8_t { kFollowed, kMatch, kConsumes };
template <typename Holds>
ClosureStep closure_step(const Inst& inst, std::vector<std::uint32_t>& stack, Holds&& holds) {
  switch (inst.op) {
    case Op::Match: return ClosureStep::kMatch;
    case Op::Split:
      stack.push_back(inst.out1);
      stack.push_back(inst.out);
      return ClosureStep::kFollowed;
    case Op::Assert:
      if (holds(inst.assertion)) stack.push_back(inst.out);
      return ClosureStep::kFollowed;
    case Op::Char:
    case Op::Class: return ClosureStep::kConsumes;
  }
  return ClosureStep::kFollowed;
}

}  // namespace quenlor::json_schema::pattern
