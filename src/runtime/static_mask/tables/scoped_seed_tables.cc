#include "runtime/static_mask/tables/scoped_seed_tables.h"

#include <algorithm>
#include <memory>
#include <numeric>
#include <vector>

#include "runtime/static_mask/packed/packed_dense_masks.h"
#include "runtime/static_mask/tables/static_tables.h"
#include "runtime/constraint/token_space.h"

namespace quenlor::runtime::static_mask {
namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFFu;

using Image = std::vector<std::vector<std::uint32_t>>;

// The image's relation in the tables' form: the single map when every state
// has one TSID, else offsets and lists too; and per TSID its states.
void install_relation(StaticMaskTables& t, const Image& image) {
  t.state_to_internal_tsid.assign(image.size(), kNone);
  t.state_internal_tsid_offsets.clear();
  t.state_internal_tsids.clear();
  t.internal_tsid_to_states.clear();
  const bool single = std::all_of(image.begin(), image.end(), [](const auto& l) { return l.size() == 1; });
  if (!single) t.state_internal_tsid_offsets.push_back(0);
  for (std::size_t s = 0; s < image.size(); ++s) {
    for (const std::uint32_t tsid : image[s]) {
      if (tsid == kNone) continue;
      if (t.state_to_internal_tsid[s] == kNone) t.state_to_internal_tsid[s] = tsid;
      if (!single) t.state_internal_tsids.push_back(tsid);
      if (tsid >= t.internal_tsid_to_states.size()) t.internal_tsid_to_states.resize(std::size_t{tsid} + 1);
      t.internal_tsid_to_states[tsid].push_back(static_cast<std::uint32_t>(s));
    }
    if (!single) t.state_internal_tsid_offsets.push_back(static_cast<std::uint32_t>(t.state_internal_tsids.size()));
  }
}

}  // namespace

void rebuild_scoped_static_tables(Constraint& c) {
  auto tables = std::make_shared<StaticMaskTables>(c.static_tables.static_mask_tables ? *c.static_tables.static_mask_tables : StaticMaskTables{});
  // The fallback cache is this table's own: the installed one may be shared.
  tables->seed_terminal_dense_fallback = std::make_shared<SeedTerminalFallbackCache>();
  tables->seed_universe_dense = std::make_shared<const Words>();
  tables->seed_terminal_dense.clear();
  const RecursiveParserLayout* layout = c.recursive_parser_layout_ref();
  const auto* cell = c.composition.static_dynamic_overlay ? c.composition.static_dynamic_overlay->recursive_tokenizer_internal_tsids.get()
                                              : nullptr;
  const Image* image = cell != nullptr ? cell->get() : nullptr;
  if (layout == nullptr || image == nullptr || image->size() != layout->total_tokenizer_states) {
    c.install_static_tables(std::move(tables));
    return;
  }
  install_relation(*tables, *image);
  // Observed, the TSIDs are the observation's keys and the exclusion states
  // too: the seeds are keyed by exclusion state, so each TSID's group is
  // itself, over every key (those only virtual states reach included).
  if (const std::optional<std::uint32_t> keys = c.static_observation_key_count()) {
    tables->internal_tsid_to_states.resize(*keys);
    for (std::uint32_t key = 0; key < *keys; ++key) tables->internal_tsid_to_states[key] = {key};
  }
  const auto states = static_cast<std::uint32_t>(image->size());
  tables->static_exclusion_state.resize(states);
  for (std::uint32_t s = 0; s < states; ++s) tables->static_exclusion_state[s] = c.static_exclusion_state(s).value_or(kNone);
  tables->residual_projections.reset();
  tables->repeat_projections.reset();
  tables->possible_matches_complete = c.static_tables.possible_matches_complete;
  tables->possible_match_weights = tables->possible_matches;
  const std::size_t n = internal_token_count(c);
  tables->internal_token_dense_words = (n + 63) / 64;
  build_seed_terminal_dense_masks(*tables, n, tables->internal_token_dense_words);
  c.install_static_tables(std::move(tables));
}

}  // namespace quenlor::runtime::static_mask
