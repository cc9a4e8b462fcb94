// The single entry of parse-table construction: from an analysed grammar and
// a requested construction policy to a finished `GLRTable`, with the
// optimisation passes run in their fixed order. Nothing is kept between
// builds; the switches (quenlor/glr/settings.h) are the caller's value, or
// read once where the build starts.
#pragma once

#include <optional>

#include "quenlor/glr/analysis/analyzed_grammar.h"
#include "quenlor/glr/settings.h"
#include "quenlor/glr/table/glr_table.h"

namespace quenlor::glr {

// `allow_compact_table` permits the direct-regular compact table (never
// through the executable entry). A grammar without rules that no
// direct-regular road accepts raises InternalInvariantViolation; the
// canonical LR(1) limits raise CompilationResourceLimit.
GLRTable build_table_with_direct_regular_policy(const AnalyzedGrammar& grammar, GlrTableConstruction construction,
                                                bool allow_compact_table);
// The same under the caller's settings.
GLRTable build_table_with_direct_regular_policy(const AnalyzedGrammar& grammar, GlrTableConstruction construction,
                                                bool allow_compact_table, const Settings& settings);

}  // namespace quenlor::glr
