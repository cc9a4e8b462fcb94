// Shared by the mask and union tests: compile a Lark source for the dynamic
// engine over a small vocabulary, optionally with end tokens on every
// alternative.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "compiler/import/source_import.h"
#include "runtime/constraint/dynamic_constraint.h"

namespace quenlor::runtime::test_fixtures {

using Pairs = std::vector<std::pair<std::uint32_t, std::string>>;
using Words = std::vector<std::uint32_t>;

inline bool has(const Words& mask, std::uint32_t id) { return id / 32 < mask.size() && (mask[id / 32] >> (id % 32) & 1u); }

// A vocabulary whose token 40 lies past the first mask word.
inline const Pairs kAbTokens = {{0, "a"}, {1, "b"}, {2, "ab"}, {3, "c"}, {40, "ba"}};

inline DynamicConstraint compile_union(const std::string& source, const Pairs& tokens,
                                       std::vector<std::uint32_t> ends = {}) {
  const vocab::Vocab vocab = vocab::Vocab::create(tokens);
  auto compiled = compiler::compile_dynamic_from_source(source, vocab, glr::GlrTableConstruction::LegacyRowBisim,
                                                        compiler::parse_lark_to_named, nullptr, {});
  if (!compiled) throw std::runtime_error(compiled.error().display());
  if (!ends.empty()) {
    compiled->constraints_mut([&](Constraint& c) { c = *Constraint::with_end_tokens(std::move(c), ends); });
  }
  return std::move(*compiled);
}

}  // namespace quenlor::runtime::test_fixtures
