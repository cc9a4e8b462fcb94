// The environment switches and limits of terminal interchangeability; see
// quenlor/terminal_dwa/terminal_interchange/switches.h.
#include "quenlor/terminal_dwa/terminal_interchange/switches.h"

#include <optional>
#include <string>

#include "quenlor/invariant/env.h"
#include "quenlor/terminal_dwa/settings.h"

namespace quenlor::terminal_dwa {
namespace {

// The TI budget rule: 0 (the default) when unset, unparsable or 0.
std::uint64_t ti_limit(const char* name) { return env::number(name, 0, env::kUnicode); }

std::uint64_t ti_number(const char* name, std::uint64_t fallback) { return env::number(name, fallback, env::kUnicode); }

// Nothing when unset; on for "", "1" and "true", off for anything else.
std::optional<bool> ti_affirmative(const char* name) {
  const std::optional<std::string> value = env::value(name, env::kUnicode);
  if (!value) return std::nullopt;
  return value->empty() || *value == "1" || *value == "true";
}

}  // namespace

InterchangeSettings InterchangeSettings::read() {
  InterchangeSettings s;
  s.parallel_output_index_min_states = ti_number("QUENLOR_TI_PARALLEL_OUTPUT_INDEX_MIN_STATES", 4096);
  s.nfa_powerset_max_configurations_set = ti_limit("QUENLOR_TI_NFA_POWERSET_MAX_CONFIGURATIONS");
  s.nfa_powerset_max_edges_set = ti_limit("QUENLOR_TI_NFA_POWERSET_MAX_EDGES");
  s.parallel_dfa_min_states = ti_number("QUENLOR_TI_PARALLEL_DFA_MIN_STATES", 4096);
  s.disable_fine_support_quotient_reuse = env::present("QUENLOR_TI_DISABLE_FINE_SUPPORT_QUOTIENT_REUSE");
  s.identity_from_support_quotient =
      !env::one_of("QUENLOR_TI_IDENTITY_FROM_SUPPORT_QUOTIENT", env::kUnicode, {"0", "false"});
  s.validate_support_identity_map = env::present("QUENLOR_TI_VALIDATE_SUPPORT_IDENTITY_MAP");
  s.sparse_worklist_quotient_verify = env::present("QUENLOR_TI_SPARSE_WORKLIST_QUOTIENT_VERIFY");
  if (const std::uint64_t set = ti_limit("QUENLOR_TI_SMALL_CONE_MAX_ASSIGNMENTS")) s.small_cone_max_assignments = set;
  s.exact_pair_fallback = ti_affirmative("QUENLOR_TI_EXACT_PAIR_FALLBACK");
  s.parallel_min_members = ti_number("QUENLOR_TI_PARALLEL_MIN_MEMBERS", 256);
  s.all_pairs_batch_min = ti_number("QUENLOR_TI_ALL_PAIRS_BATCH_MIN", 16);
  s.all_pairs_batch_max = ti_number("QUENLOR_TI_ALL_PAIRS_BATCH_MAX", 96);
  s.support_quotient_fallback = ti_affirmative("QUENLOR_TI_SUPPORT_QUOTIENT_FALLBACK");
  s.support_quotient_max_states = ti_number("QUENLOR_TI_SUPPORT_QUOTIENT_MAX_STATES", 16384);
  s.support_quotient_max_edges = ti_number("QUENLOR_TI_SUPPORT_QUOTIENT_MAX_EDGES", 300000);
  s.petal_batch = ti_affirmative("QUENLOR_TI_PETAL_BATCH").value_or(true);
  s.disable_raw_small_batch = env::present("QUENLOR_DISABLE_TI_RAW_SMALL_BATCH");
  s.raw_small_cone_max_states = ti_number("QUENLOR_TI_RAW_SMALL_CONE_MAX_STATES", 8);
  s.direct_batch_min_terminals = ti_number("QUENLOR_TI_DIRECT_BATCH_MIN_TERMINALS", 64);
  s.parallel_petal_min_terminals = ti_number("QUENLOR_TI_PARALLEL_PETAL_MIN_TERMINALS", 64);
  s.dump_cone_components = env::present("QUENLOR_DUMP_TI_CONE_COMPONENTS");
  s.profile_l2p_timing = terminal_dwa::profile_l2p_timing();
  return s;
}

}  // namespace quenlor::terminal_dwa
