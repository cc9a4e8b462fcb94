// Null-production inlining under the settings of a normalization that has
// read them; the public entry (quenlor/glr/analysis/normalize.h) reads its
// own.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "quenlor/glr/settings.h"
#include "quenlor/grammar/grammar_def.h"

namespace quenlor::glr {

std::vector<grammar::Rule> inline_null_productions(std::span<const grammar::Rule> rules, std::uint32_t bound,
                                                   const Settings& settings);
// The same, with `admit` called, before any variant is written, with the
// number of rules the expansion would write: an upper bound, since empty and
// repeated variants are dropped as they are written. It refuses by raising,
// so a power set past a caller's bound never takes its memory.
using AdmitVariants = std::function<void(std::uint64_t variants)>;
std::vector<grammar::Rule> inline_null_productions(std::span<const grammar::Rule> rules, std::uint32_t bound,
                                                   const Settings& settings, const AdmitVariants& admit);

}  // namespace quenlor::glr
