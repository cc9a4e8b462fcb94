// The DWA merge's environment switches and limits; see switches.h.
#include "switches.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "quenlor/dwa_merge/global_id_map.h"
#include "quenlor/dwa_merge/merge.h"
#include "quenlor/dwa_merge/token_remap.h"
#include "quenlor/invariant/env.h"

namespace quenlor::dwa_merge {

namespace detail {

std::uint64_t product_state_budget() {
  const std::uint64_t v = env::number(kMaxProductStatesVariable, kDefaultMaxProductStates, env::kUnicode);
  return v == 0 ? kDefaultMaxProductStates : std::min<std::uint64_t>(v, 0xFFFFFFFEull);
}

}  // namespace detail

bool merge_profiling_enabled() {
  return env::present("QUENLOR_PROFILE_COMPILE") || env::present("QUENLOR_PROFILE_COMPILE_SUMMARY");
}

namespace {

// The phase rule: unset or not UTF-8 gives `fallback`; a trimmed "", "0" or
// "false" (any case) is off; anything else is on.
bool merged_terminal_dwa_phase_enabled(const char* name, bool fallback) {
  const auto v = env::value(name, env::kUnicode);
  if (!v) return fallback;
  return !(v->empty() || *v == "0" || *v == "false");
}

}  // namespace

bool minimize_merged_terminal_dwa(bool fallback) {
  return merged_terminal_dwa_phase_enabled("QUENLOR_MINIMIZE_MERGED_TERMINAL_DWA", fallback);
}

bool compact_merged_terminal_dwa(bool fallback) {
  return merged_terminal_dwa_phase_enabled("QUENLOR_COMPACT_MERGED_TERMINAL_DWA", fallback);
}

TokenLayoutKind first_token_layout() {
  auto on = [](const char* name) {
    const auto v = env::value(name, env::kUnicode);
    return !(v && (*v == "0" || *v == "false"));
  };
  if (!on("QUENLOR_TWO_SOURCE_TOKEN_MERGE")) return TokenLayoutKind::kSparse;
  return on("QUENLOR_PACKED_TWO_SOURCE_TOKEN_MERGE") ? TokenLayoutKind::kPackedTwoSource
                                                     : TokenLayoutKind::kTwoSource;
}

std::optional<std::vector<std::size_t>> experimental_tsid_order(std::size_t n) {
  const auto raw = env::value("QUENLOR_EXPERIMENTAL_TOKEN_NWA_TSID_ORDER", env::kExact);
  if (!raw) return std::nullopt;
  std::vector<std::size_t> order;
  std::vector<bool> seen(n, false);
  std::string_view rest = *raw;
  while (true) {
    const std::size_t comma = rest.find(',');
    const auto v = env::parse_number(rest.substr(0, comma), env::Trim::Unicode);
    if (!v) return std::nullopt;
    if (*v >= n || seen[*v]) return std::nullopt;
    seen[*v] = true;
    order.push_back(static_cast<std::size_t>(*v));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (order.size() != n) return std::nullopt;
  return order;
}

std::optional<std::uint64_t> token_nwa_tsid_order_source() {
  return env::number("QUENLOR_EXPERIMENTAL_ORDER_TOKEN_NWA_TSID_BY_SOURCE", env::kUnicode);
}

bool proven_disjoint_token_nwa_domains_asserted() {
  return env::present("QUENLOR_ASSERT_PROVEN_DISJOINT_TOKEN_NWA_DOMAINS");
}

bool fast_disjoint_terminal_nwa_id_map_forced() {
  return env::present("QUENLOR_EXPERIMENTAL_FAST_DISJOINT_TERMINAL_NWA_ID_MAP");
}

bool token_nwa_remap_detail_profile_enabled() { return env::present("QUENLOR_PROFILE_TOKEN_NWA_REMAP_DETAIL"); }

bool quotient_token_nwa_by_source() { return env::present("QUENLOR_EXPERIMENTAL_QUOTIENT_TOKEN_NWA_BY_SOURCE"); }

bool refine_token_nwa_after_source_quotient() {
  return env::present("QUENLOR_EXPERIMENTAL_REFINE_TOKEN_NWA_AFTER_SOURCE_QUOTIENT");
}

bool minimize_token_deterministic_terminal_nwa() {
  return env::present("QUENLOR_EXPERIMENTAL_MINIMIZE_TOKEN_DETERMINISTIC_TERMINAL_NWA");
}

bool direct_global_terminal_dwa_merge_asserted() {
  return env::present("QUENLOR_ASSERT_DIRECT_GLOBAL_TERMINAL_DWA_MERGE_EQUIVALENCE");
}

bool direct_two_parser_union_disabled() { return env::present("QUENLOR_DISABLE_DIRECT_TWO_PARSER_UNION"); }

bool direct_two_parser_union_forced() { return env::present("QUENLOR_EXPERIMENTAL_DIRECT_TWO_PARSER_UNION"); }

bool direct_two_parser_union_validated() { return env::present("QUENLOR_VALIDATE_DIRECT_TWO_PARSER_UNION"); }

}  // namespace quenlor::dwa_merge
