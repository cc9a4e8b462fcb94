// The transition bound shared by the parser DWA's two subset constructions: a
// few thousand subsets over a large stack alphabet can carry tens of millions
// of edges long before the state bound is near.
#pragma once

#include <cstdint>

#include "absl/strings/str_cat.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/parser_dwa/parser_dwa.h"

namespace quenlor::parser_dwa::detail {

class TransitionBudget {
 public:
  // `what` names the construction in the resource-limit message; `max` is
  // Settings::parser_dwa_max_transitions.
  TransitionBudget(const char* what, std::uint64_t max) : what_(what), max_(max) {}

  void add(std::uint64_t transitions) {
    used_ += transitions;
    if (used_ > max_) {
      fail_compilation_resource_limit(
          absl::StrCat(what_, " exceeded ", max_, " transitions (", kParserDwaMaxTransitionsVariable, ")"),
          {kParserDwaMaxTransitionsVariable});
    }
  }
  std::uint64_t used() const { return used_; }

 private:
  const char* what_;
  std::uint64_t max_;
  std::uint64_t used_ = 0;
};

}  // namespace quenlor::parser_dwa::detail
