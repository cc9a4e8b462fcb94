// The DWA merge's environment switches and limits; see quenlor/dwa_merge/settings.h.
#include "quenlor/dwa_merge/settings.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "quenlor/invariant/env.h"

namespace quenlor::dwa_merge {
namespace {

// The phase rule: unset or not UTF-8 gives none; a trimmed "", "0" or
// "false" (any case) is off; anything else is on.
std::optional<bool> merged_terminal_dwa_phase(const char* name) {
  const auto v = env::value(name, env::kUnicode);
  if (!v) return std::nullopt;
  return !(v->empty() || *v == "0" || *v == "false");
}

bool token_merge_on(const char* name) {
  const auto v = env::value(name, env::kUnicode);
  return !(v && (*v == "0" || *v == "false"));
}

}  // namespace

Settings Settings::read() {
  Settings s;
  s.profile = env::present("QUENLOR_PROFILE_COMPILE") || env::present("QUENLOR_PROFILE_COMPILE_SUMMARY");
  const std::uint64_t budget =
      env::number(detail::kMaxProductStatesVariable, detail::kDefaultMaxProductStates, env::kUnicode);
  s.product_state_budget = budget == 0 ? detail::kDefaultMaxProductStates : std::min<std::uint64_t>(budget, 0xFFFFFFFEull);
  if (!token_merge_on("QUENLOR_TWO_SOURCE_TOKEN_MERGE")) {
    s.first_token_layout = TokenLayoutKind::kSparse;
  } else if (!token_merge_on("QUENLOR_PACKED_TWO_SOURCE_TOKEN_MERGE")) {
    s.first_token_layout = TokenLayoutKind::kTwoSource;
  }
  s.experimental_tsid_order = env::value("QUENLOR_EXPERIMENTAL_TOKEN_NWA_TSID_ORDER", env::kExact);
  s.minimize_merged_terminal_dwa = merged_terminal_dwa_phase("QUENLOR_MINIMIZE_MERGED_TERMINAL_DWA");
  s.compact_merged_terminal_dwa = merged_terminal_dwa_phase("QUENLOR_COMPACT_MERGED_TERMINAL_DWA");
  s.token_nwa_tsid_order_source = env::number("QUENLOR_EXPERIMENTAL_ORDER_TOKEN_NWA_TSID_BY_SOURCE", env::kUnicode);
  s.proven_disjoint_token_nwa_domains_asserted = env::present("QUENLOR_ASSERT_PROVEN_DISJOINT_TOKEN_NWA_DOMAINS");
  s.fast_disjoint_terminal_nwa_id_map_forced = env::present("QUENLOR_EXPERIMENTAL_FAST_DISJOINT_TERMINAL_NWA_ID_MAP");
  s.token_nwa_remap_detail_profile = env::present("QUENLOR_PROFILE_TOKEN_NWA_REMAP_DETAIL");
  s.quotient_token_nwa_by_source = env::present("QUENLOR_EXPERIMENTAL_QUOTIENT_TOKEN_NWA_BY_SOURCE");
  s.refine_token_nwa_after_source_quotient = env::present("QUENLOR_EXPERIMENTAL_REFINE_TOKEN_NWA_AFTER_SOURCE_QUOTIENT");
  s.minimize_token_deterministic_terminal_nwa =
      env::present("QUENLOR_EXPERIMENTAL_MINIMIZE_TOKEN_DETERMINISTIC_TERMINAL_NWA");
  s.direct_global_terminal_dwa_merge_asserted =
      env::present("QUENLOR_ASSERT_DIRECT_GLOBAL_TERMINAL_DWA_MERGE_EQUIVALENCE");
  s.direct_two_parser_union_disabled = env::present("QUENLOR_DISABLE_DIRECT_TWO_PARSER_UNION");
  s.direct_two_parser_union_forced = env::present("QUENLOR_EXPERIMENTAL_DIRECT_TWO_PARSER_UNION");
  s.direct_two_parser_union_validated = env::present("QUENLOR_VALIDATE_DIRECT_TWO_PARSER_UNION");
  const std::uint64_t wave =
      env::number("QUENLOR_PARSER_UNION_PARALLEL_WAVE", detail::kDefaultProductParallelWave, env::kUnicode);
  s.product_parallel_wave = wave == 0 ? detail::kDefaultProductParallelWave : wave;
  s.full_blocking_walk = env::present("QUENLOR_DWA_MERGE_FULL_BLOCKING_WALK");
  return s;
}

std::optional<std::vector<std::size_t>> experimental_tsid_order(const std::optional<std::string>& text, std::size_t n) {
  if (!text) return std::nullopt;
  std::vector<std::size_t> order;
  std::vector<bool> seen(n, false);
  std::string_view rest = *text;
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

}  // namespace quenlor::dwa_merge
