// Hand-made tables for the table tests.
#pragma once

#include <cstdint>

#include "quenlor/glr/table/glr_table.h"

namespace quenlor::glr::testing {

// A table of `n` states over `terminals` terminals with empty action and
// goto rows and no advance rows.
inline GLRTable empty_rows_table(std::uint32_t n, std::uint32_t terminals) {
  GLRTable t;
  t.num_states = n;
  t.num_terminals = terminals;
  t.action.resize(n);
  t.goto_.resize(n);
  return t;
}

// The same with complete advance rows.
inline GLRTable blank_table(std::uint32_t n, std::uint32_t terminals = 4) {
  GLRTable t = empty_rows_table(n, terminals);
  t.advance.assign(n, base::BitSet(terminals + 1));
  return t;
}

}  // namespace quenlor::glr::testing
