// Final weights of the support states of the supports determinization.
#pragma once

#include <cstdint>
#include <vector>

#include "contributions.h"
#include "profile.h"
#include "quenlor/parser_dwa/switches.h"
#include "quenlor/weighted_automata/dwa.h"
#include "quenlor/weighted_automata/nwa.h"

namespace quenlor::parser_dwa::detail {

struct FinalRecord {
  std::uint32_t state;
  std::vector<Contribution> entries;  // (NWA state, support weight) with a final NWA state
};

// Each record's final weight is the union of w meet F(s) over its entries.
// Records with equal (F, w) identity signatures share one group, and groups
// share their (F, weights) components. `record` (detail profile) receives
// the final-weight counters.
void set_support_final_weights(const weighted_automata::NWA& nwa, const std::vector<FinalRecord>& records,
                               weighted_automata::DWA& dwa, ParserDwaDeterminizeDetail* record,
                               const Settings& settings);

}  // namespace quenlor::parser_dwa::detail
