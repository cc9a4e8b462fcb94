#include "runtime/constraint/composition/placeholder_token_domain.h"

#include <algorithm>
#include <set>
#include <vector>

#include "quenlor/vocab/original_token_map.h"
#include "runtime/constraint/token_queries.h"
#include "runtime/constraint/token_space.h"

namespace quenlor::runtime {
namespace {

constexpr std::uint32_t kNoInternalToken = 0xFFFFFFFFu;

// Byte-less tokens whose every special terminal is an open slot.
std::vector<std::uint32_t> open_slot_placeholder_tokens(const Constraint& c, const std::set<std::uint32_t>& slots) {
  std::vector<std::uint32_t> tokens;
  for (const SpecialTokenTerminal& special : c.special_token_terminals) {
    if (!slots.contains(special.terminal_id)) continue;
    if (lookup_token_bytes(c, special.token_id).has_value()) continue;
    const bool only_slots = std::all_of(c.special_token_terminals.begin(), c.special_token_terminals.end(),
                                        [&](const SpecialTokenTerminal& other) {
                                          return other.token_id != special.token_id ||
                                                 slots.contains(other.terminal_id);
                                        });
    if (only_slots) tokens.push_back(special.token_id);
  }
  std::sort(tokens.begin(), tokens.end());
  tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
  return tokens;
}

// Whether the original-to-internal map, owned or packed, gives `t` an
// internal token; read in place.
bool maps_to_internal_token(const Constraint& c, std::uint32_t t) {
  if (t < c.static_tables.original_token_to_internal.size()) return c.static_tables.original_token_to_internal[t] != kNoInternalToken;
  const vocab::PackedOriginalTokenMap* packed = c.static_tables.packed_original_token_to_internal.get();
  return packed != nullptr && packed->get(t).value_or(kNoInternalToken) != kNoInternalToken;
}

}  // namespace

bool sanitize_late_grammar_placeholder_token_domain(Constraint& c) {
  if (c.composition.late_grammar_slots.empty()) return false;
  if (c.static_tables.original_token_to_internal.empty() &&
      (c.static_tables.packed_original_token_to_internal == nullptr || c.static_tables.packed_original_token_to_internal->size() == 0)) {
    return false;
  }
  std::set<std::uint32_t> slots;
  for (const LateGrammarSlot& slot : c.composition.late_grammar_slots) slots.insert(slot.terminal_id);
  const std::vector<std::uint32_t> placeholders = open_slot_placeholder_tokens(c, slots);
  // The vocabulary-sized copy below is made only for a body that still maps
  // a placeholder: not for one without, nor for one a compile or load has
  // already cleaned.
  const bool mapped = std::any_of(placeholders.begin(), placeholders.end(),
                                  [&](std::uint32_t t) { return maps_to_internal_token(c, t); });
  if (!mapped) return false;
  std::vector<std::uint32_t> map = original_token_map_entries(c);

  const std::size_t count = internal_token_count(c);
  for (const std::uint32_t t : placeholders) {
    if (t < map.size()) map[t] = kNoInternalToken;
  }
  std::vector<std::vector<std::uint32_t>> inverse(count);
  for (std::size_t i = 0; i < map.size(); ++i) {
    if (map[i] != kNoInternalToken && map[i] < count) inverse[map[i]].push_back(static_cast<std::uint32_t>(i));
  }
  c.static_tables.original_token_to_internal = std::move(map);
  c.static_tables.packed_original_token_to_internal = nullptr;
  c.static_tables.internal_token_to_tokens = std::move(inverse);
  c.static_tables.deferred_internal_token_to_tokens = {};
  c.static_tables.internal_token_buf_masks.clear();
  c.static_tables.internal_token_buf_offsets.clear();
  c.static_tables.backed_internal_token_buf_flat.reset();
  c.static_tables.token_mask_caches = TokenMaskCaches{};
  c.parser_runtime_caches_prebuilt = false;
  c.saved.serialized_artifact_cache = nullptr;
  return true;
}

}  // namespace quenlor::runtime
