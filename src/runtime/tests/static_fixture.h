// Shared by the static mask tests: a compiled record switched to the Static
// backend with static tables made by hand.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "quenlor/weight/weight.h"
#include "quenlor/weighted_automata/dwa.h"
#include "runtime/constraint/constraint.h"
#include "runtime/switches.h"
#include "runtime/constraint/token_masks/token_mask_caches.h"
#include "runtime/state/constraint_state.h"
#include "runtime/static_mask/tables/static_tables.h"

namespace quenlor::runtime::test_fixtures {

// Internal token = model token id over at least `min_words` mask words (and
// the body's), one TSID for every tokenizer state, every token in the seed
// universe, and a one-state parser DWA whose final weight is `start_final`.
inline void switch_to_static_identity(Constraint& c, weight::Weight start_final, std::size_t min_words = 0) {
  c.runtime_backend = ConstraintRuntimeBackend::Static;
  const std::size_t width = body_mask_len(c);
  const auto n = static_cast<std::uint32_t>(std::max(width, min_words) * 32);
  std::vector<std::vector<std::uint32_t>> groups(n);
  std::vector<std::uint32_t> to_internal(n);
  for (std::uint32_t id = 0; id < n; ++id) {
    groups[id] = {id};
    to_internal[id] = id;
  }
  c.static_tables.original_token_to_internal = to_internal;
  c.static_tables.internal_token_to_tokens = groups;
  c.static_tables.token_mask_caches = {};
  rebuild_token_mask_derived_caches(c.static_tables.token_mask_caches, compute_buf_masks(groups, to_internal, true), width, false, false, {});

  auto tables = std::make_shared<static_mask::StaticMaskTables>();
  auto dwa = std::make_shared<weighted_automata::DWA>();
  dwa->set_final_weight(0, std::move(start_final));
  tables->parser_dwa = dwa;
  tables->state_to_internal_tsid.assign(c.tokenizer->num_states(), 0);
  tables->internal_token_dense_words = (n + 63) / 64;
  tables->seed_universe_dense = std::make_shared<const static_mask::Words>(tables->internal_token_dense_words, ~0ull);
  c.static_tables.static_mask_tables = tables;
}

}  // namespace quenlor::runtime::test_fixtures
