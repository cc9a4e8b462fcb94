// Null-production inlining under the settings of a normalization that has
// read them; the public entry (quenlor/glr/analysis/normalize.h) reads its
// own.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quenlor/glr/normalization/normalization.h"
#include "quenlor/glr/settings.h"
#include "quenlor/grammar/grammar_def.h"

namespace quenlor::glr {

std::vector<grammar::Rule> inline_null_productions(std::span<const grammar::Rule> rules, std::uint32_t bound,
                                                   const Settings& settings);
// The same, refusing before any variant is written when `held` rules and
// the variants the expansion would write (an upper bound, since empty and
// repeated variants are dropped as they are written) pass `limits`
// (check_normalize_planned_rules), so a power set past the bound never takes
// its memory.
std::vector<grammar::Rule> inline_null_productions(std::span<const grammar::Rule> rules, std::uint32_t bound,
                                                   const Settings& settings, std::uint64_t held,
                                                   const NormalizeLimits& limits);

}  // namespace quenlor::glr
