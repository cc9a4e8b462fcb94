#include "runtime/load/static_install.h"

#include <numeric>
#include <utility>

#include "runtime/parser_backend/wire/wire.h"
#include "runtime/save/constraint_save.h"
#include "runtime/constraint/token_space.h"
#include "runtime/static_mask/packed/packed_non_dwa_weights.h"

namespace quenlor::runtime::load {

Expected<TemplateTable, std::string> decode_template_table(save::ByteView section, std::uint16_t version,
                                                           const vocab::Vocab* vocab) {
  if (version == 38) {
    if (vocab == nullptr) return Unexpected(std::string("external template artifact requires the exact external vocabulary"));
    return parser_backend::wire::decode_external(section, *vocab);
  }
  return parser_backend::wire::compact::decode(section);
}

std::optional<Error> install_template_table(TemplateTable table, Constraint& constraint) {
  if (auto installed = std::move(table).install(constraint); !installed) {
    return Error::serialization(std::move(installed.error()));
  }
  return std::nullopt;
}

Expected<bool, std::string> install_static_tables(Constraint& c, StaticParts parts) {
  std::shared_ptr<static_mask::StaticMaskTables> tables = std::move(parts.tables);
  auto pool = std::move(parts.pool);
  auto ids = std::move(parts.weight_ids);
  auto inverse = std::move(parts.internal_tsid_to_states);
  auto dwa = std::move(parts.dwa);
  static_mask::StaticMaskTables& t = *tables;
  if (auto attached = static_mask::attach_packed_non_dwa_weights(t, std::move(pool), std::move(ids)); !attached) {
    return Unexpected(std::move(attached.error()));
  }
  t.possible_match_weights = t.possible_matches;
  t.possible_matches_complete = c.static_tables.possible_matches_complete;

  // With residual or repeat projections the tables are keyed by the
  // mask-time tokenizer's states.
  t.residual_projections = c.dynamic_tables.dynamic_mask_vocab.virtual_residual_projections();
  t.repeat_projections = c.dynamic_tables.dynamic_mask_vocab.virtual_repeat_projections();
  const std::uint32_t states = t.residual_projections || t.repeat_projections
                                   ? c.dynamic_tables.dynamic_mask_vocab.mask_tokenizer()->num_states()
                                   : c.tokenizer->num_states();
  // A TSID names a tokenizer state class: never more of them than states.
  // Observed, TSIDs and their groups are the observation's keys instead
  // (its validation proves them exactly).
  const std::uint32_t tsids = std::max(states, c.static_observation_key_count().value_or(0));
  for (const std::uint32_t tsid : c.static_tables.state_to_internal_tsid) {
    if (tsid != 0xFFFFFFFFu && tsid >= tsids) return Unexpected(std::string("loaded internal tokenizer-state id is out of range"));
  }
  if (inverse) {
    for (const auto& list : *inverse) {
      for (const std::uint32_t s : list) {
        if (s >= tsids) return Unexpected(std::string("loaded internal tokenizer-state inverse is out of range"));
      }
    }
    t.internal_tsid_to_states = std::move(*inverse);
  } else {
    t.internal_tsid_to_states = save::internal_tsid_inverse(c.static_tables.state_to_internal_tsid);
  }
  // Each tokenizer state is its own exclusion coordinate, as the compile
  // leaves it without virtual runtimes.
  t.static_exclusion_state.resize(states);
  std::iota(t.static_exclusion_state.begin(), t.static_exclusion_state.end(), 0u);
  t.parser_dwa = std::make_shared<const weighted_automata::DWA>();
  t.packed_parser_dwa = std::move(dwa);
  t.packed_parser_dwa_source = std::move(parts.dwa_source);
  bool dense_loaded = false;
  if (!parts.dense_mask_token_set_ids.empty()) {
    const std::uint64_t words = (internal_token_count(c) + 63) / 64;
    auto dense = static_mask::PackedDwaDenseWeightMaskCache::from_flat(
        t.packed_parser_dwa->token_set_count(), words, std::move(parts.dense_mask_token_set_ids),
        std::move(parts.dense_mask_rows));
    if (!dense) return Unexpected(std::move(dense.error()));
    t.packed_dwa_token_dense_masks = std::move(*dense);
    dense_loaded = true;
  }
  if (parts.token_mask_cache) {
    if (auto message = install_token_mask_cache(c, t, std::move(*parts.token_mask_cache))) {
      return Unexpected(std::move(*message));
    }
  }
  c.static_tables.static_mask_tables = std::move(tables);
  return dense_loaded;
}

}  // namespace quenlor::runtime::load
