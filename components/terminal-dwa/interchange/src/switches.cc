// The environment switches and limits of terminal interchangeability; see
// switches.h.
#include "switches.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>
#include "quenlor/invariant/debug_quote.h"
#include "quenlor/invariant/env.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/char_type.h"
#include "quenlor/terminal_dwa/classify_bytesets.h"
#include "quenlor/terminal_dwa/partition_settings.h"
#include "quenlor/terminal_dwa/schedule.h"
#include "quenlor/terminal_dwa/single_terminal.h"
#include "quenlor/terminal_dwa/state_equivalence/kbounded.h"

namespace quenlor::terminal_dwa {

std::uint64_t ti_parallel_output_index_min_states() {
  return env::number("QUENLOR_TI_PARALLEL_OUTPUT_INDEX_MIN_STATES", 4096, env::kUnicode);
}

std::uint64_t ti_env_limit(const char* name, std::uint64_t fallback) {
  const std::uint64_t value = env::number(name, fallback, env::kUnicode);
  return value == 0 ? fallback : value;
}

std::uint64_t ti_nfa_powerset_max_configurations(std::uint64_t states) {
  const std::uint64_t scaled = states > UINT64_MAX / 8 ? UINT64_MAX : 8 * states;
  return ti_env_limit("QUENLOR_TI_NFA_POWERSET_MAX_CONFIGURATIONS",
                      std::min<std::uint64_t>(std::max<std::uint64_t>(scaled, 16384), 262144));
}

std::uint64_t ti_nfa_powerset_max_edges(std::uint64_t states, std::uint64_t selected_bytes) {
  // B is at most 256, so S x B x 8 stays far below 64 bits for u32 S.
  const std::uint64_t product = states * selected_bytes;
  const std::uint64_t fallback = product < 131072 ? 1048576 : std::min<std::uint64_t>(8 * product, 8388608);
  return ti_env_limit("QUENLOR_TI_NFA_POWERSET_MAX_EDGES", fallback);
}

std::uint64_t ti_parallel_dfa_min_states() {
  return env::number("QUENLOR_TI_PARALLEL_DFA_MIN_STATES", 4096, env::kUnicode);
}

bool ti_disable_fine_support_quotient_reuse() { return env::present("QUENLOR_TI_DISABLE_FINE_SUPPORT_QUOTIENT_REUSE"); }

bool ti_identity_from_support_quotient() {
  return !env::one_of("QUENLOR_TI_IDENTITY_FROM_SUPPORT_QUOTIENT", env::kUnicode, {"0", "false"});
}

bool ti_validate_support_identity_map() { return env::present("QUENLOR_TI_VALIDATE_SUPPORT_IDENTITY_MAP"); }

bool ti_sparse_worklist_quotient_verify() { return env::present("QUENLOR_TI_SPARSE_WORKLIST_QUOTIENT_VERIFY"); }

std::uint64_t ti_small_cone_max_assignments() {
  return ti_env_limit("QUENLOR_TI_SMALL_CONE_MAX_ASSIGNMENTS", 1000000);
}

namespace {

// Nothing when unset; on for "", "1" and "true", off for anything else.
std::optional<bool> ti_affirmative(const char* name) {
  const std::optional<std::string> value = env::value(name, env::kUnicode);
  if (!value) return std::nullopt;
  return value->empty() || *value == "1" || *value == "true";
}

}  // namespace

std::optional<bool> ti_exact_pair_fallback() { return ti_affirmative("QUENLOR_TI_EXACT_PAIR_FALLBACK"); }

std::uint64_t ti_parallel_min_members() { return env::number("QUENLOR_TI_PARALLEL_MIN_MEMBERS", 256, env::kUnicode); }

std::uint64_t ti_all_pairs_batch_min() { return env::number("QUENLOR_TI_ALL_PAIRS_BATCH_MIN", 16, env::kUnicode); }

std::uint64_t ti_all_pairs_batch_max() { return env::number("QUENLOR_TI_ALL_PAIRS_BATCH_MAX", 96, env::kUnicode); }

std::optional<bool> ti_support_quotient_fallback() { return ti_affirmative("QUENLOR_TI_SUPPORT_QUOTIENT_FALLBACK"); }

std::uint64_t ti_support_quotient_max_states() {
  return env::number("QUENLOR_TI_SUPPORT_QUOTIENT_MAX_STATES", 16384, env::kUnicode);
}

std::uint64_t ti_support_quotient_max_edges() {
  return env::number("QUENLOR_TI_SUPPORT_QUOTIENT_MAX_EDGES", 300000, env::kUnicode);
}

// ---- Terminal interchangeability's batch stages.

bool ti_petal_batch() { return ti_affirmative("QUENLOR_TI_PETAL_BATCH").value_or(true); }

bool ti_disable_raw_small_batch() { return env::present("QUENLOR_DISABLE_TI_RAW_SMALL_BATCH"); }

std::uint64_t ti_raw_small_cone_max_states() {
  return env::number("QUENLOR_TI_RAW_SMALL_CONE_MAX_STATES", 8, env::kUnicode);
}

std::uint64_t ti_direct_batch_min_terminals() {
  return env::number("QUENLOR_TI_DIRECT_BATCH_MIN_TERMINALS", 64, env::kUnicode);
}

std::uint64_t ti_parallel_petal_min_terminals() {
  return env::number("QUENLOR_TI_PARALLEL_PETAL_MIN_TERMINALS", 64, env::kUnicode);
}

bool dump_ti_cone_components() { return env::present("QUENLOR_DUMP_TI_CONE_COMPONENTS"); }

}  // namespace quenlor::terminal_dwa
