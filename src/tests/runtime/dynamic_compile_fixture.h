// Shared by the runtime tests: a grammar source compiled for the dynamic
// engine with a chosen parse-table construction. A fixture that does not
// compile is a broken test, not a case, so the compile's error comes back as
// an exception naming it, which fails the test that asked.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "compiler/import/source_import.h"
#include "quenlor/glr/table/glr_table.h"
#include "runtime/constraint/dynamic_constraint.h"

namespace quenlor::runtime::test_fixtures {

inline DynamicConstraint compile_dynamic_fixture(std::string_view source, const vocab::Vocab& vocab,
                                                 glr::GlrTableConstruction construction,
                                                 compiler::ParseFunction parse = compiler::parse_lark_to_named,
                                                 std::span<const std::uint32_t> end_tokens = {}) {
  Result<DynamicConstraint> compiled =
      compiler::compile_dynamic_from_source(source, vocab, construction, parse, nullptr, end_tokens);
  if (!compiled) throw std::runtime_error(compiled.error().display());
  return std::move(*compiled);
}

}  // namespace quenlor::runtime::test_fixtures
