// Null-production inlining under the settings of a normalization that has
// read them; the public entry (quenlor/glr/analysis/normalize.h) reads its
// own.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quenlor/glr/settings.h"
#include "quenlor/grammar/grammar_def.h"

namespace quenlor::glr {

std::vector<grammar::Rule> inline_null_productions(std::span<const grammar::Rule> rules, std::uint32_t bound,
                                                   const Settings& settings);

}  // namespace quenlor::glr
