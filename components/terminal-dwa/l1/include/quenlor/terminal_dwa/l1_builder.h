// The single-terminal (L1) terminal DWA of one vocabulary partition: the
// entry, the builder plan, the scalar reference builder and the cross-check
// every faster builder answers to.
//
// For every raw tokenizer state s, token w and active terminal t, the pair
// (class of s, class of w) lies in the weight of the transition labelled t
// exactly when reading w from s stays alive and some end state has t matched
// or still possible. The DWA has start state 0 and state 1 (final weight:
// everything), one transition 0 -> 1 per terminal some token can continue.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quenlor/artifact/equiv_types.h"
#include "quenlor/dwa_merge/types.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/terminal_dwa/l1_identity_order.h"
#include "quenlor/terminal_dwa/l1_settings_fwd.h"
#include "quenlor/vocab/vocab.h"

namespace quenlor::terminal_dwa {
class FlatColumnClasses;  // quenlor/terminal_dwa/flat_column_classes.h
}  // namespace quenlor::terminal_dwa

namespace quenlor::terminal_dwa::l1 {

using dwa_merge::LocalIdMapTerminalDwa;

enum class Implementation : std::uint8_t { Projected, Quotient, Auto, Scalar, Trie, Bulk, Dense, Frontier };

// "Projected", "Quotient", "Auto", "Scalar", "Trie", "Bulk", "Dense", "Frontier".
std::string_view implementation_name(Implementation implementation);
// A display name, trimmed and compared ASCII case-insensitively.
std::optional<Implementation> parse_implementation(std::string_view text);

// Whether `label` equals an item of the comma-separated `list` (items
// ASCII-trimmed, compared exactly).
bool in_partition_list(std::string_view list, std::string_view label);

// The raw states a build profiles: the exact domain's representatives in
// class order, else every raw state.
std::vector<std::uint32_t> seed_states(const artifact::ManyToOneIdMap* exact_domain, std::uint32_t num_states);
// The raw states' classes from the classes of those seeds (one per seed):
// through the exact domain, whose unclassed states stay unmapped, else the
// seeds' own list.
std::vector<std::uint32_t> states_from_seed_classes(const artifact::ManyToOneIdMap* exact_domain,
                                                    std::vector<std::uint32_t> seed_class, std::uint32_t num_states);

// One partition's inputs, borrowed from the caller.
struct BuildContext {
  std::string label;
  const lexer::Tokenizer* tokenizer = nullptr;
  const vocab::Vocab* vocab = nullptr;
  std::uint32_t num_terminals = 0;
  std::span<const std::uint8_t> active;  // one 0/1 flag per terminal id
  std::span<const std::uint32_t> flat;   // state * 256 + byte, u32::MAX for none
  // The compile's shared classes of `flat`'s byte columns, or null; read
  // only when they describe `flat` itself.
  const FlatColumnClasses* column_classes = nullptr;
  const artifact::ManyToOneIdMap* exact_domain = nullptr;  // u32::MAX = outside
  bool exact_domain_binding = false;
  bool vocab_only = false;
  // The token map comes lists-only (no table over every token id): set by a
  // family build whose merge reads members only; vocabulary-only builds keep
  // the table.
  bool lists_only_vocab_map = false;
  // The partition's order when `vocab` is one of its sub-vocabularies: the
  // production builder filters it instead of sorting the tokens again.
  std::shared_ptr<const L1IdentityVocabOrder> parent_order;

  // Whether `build` (its name in the invariant failure) has anything to
  // build: the tokenizer and vocabulary must be set and the tokenizer have
  // states; an empty vocabulary builds nothing.
  bool has_work(std::string_view build) const;
};

// The exact domain a kernel seeds from, widened where a raw state outside it
// is read with its own row (the domain does not bind a full build): each
// such state joins, in state order, as a class of its own, else it would
// end unmapped and tell no tokens apart. Nothing where no state is outside.
std::optional<artifact::ManyToOneIdMap> domain_with_outside_states(const BuildContext& context);

inline constexpr std::uint16_t kExactDomainFlag = 1u << 0;
inline constexpr std::uint16_t kVocabOnlyFlag = 1u << 8;

// The builder and the optional checker of a partition, from
// QUENLOR_L1_EXPERIMENT_PARTITIONS (a partition list: outside a set list the
// default plan holds), QUENLOR_L1_IMPLEMENTATION (a display name; the
// projected builder by default) and QUENLOR_L1_CHECK_AGAINST (none, or
// "1"/"true"/"other" for the quotient builder, the projected one when the
// quotient builder is selected, or a display name), as `settings` holds them.
struct Plan {
  Implementation selected = Implementation::Projected;
  std::optional<Implementation> checker;
  static Plan of(std::string_view label, const L1Settings& settings);
};

// The ascending active terminals matched at or still possible from `state`.
std::vector<std::uint32_t> collect_active_terminal_signature(const lexer::Tokenizer& tokenizer, std::uint32_t state,
                                                             std::span<const std::uint8_t> active);
// The same list written over `out`, whose room loops over every state reuse.
void collect_active_terminal_signature_into(const lexer::Tokenizer& tokenizer, std::uint32_t state,
                                            std::span<const std::uint8_t> active, std::vector<std::uint32_t>& out);
// Every state's list, each allocated at its size.
std::vector<std::vector<std::uint32_t>> collect_active_terminal_signatures(const lexer::Tokenizer& tokenizer,
                                                                           std::span<const std::uint8_t> active);

// Every unmapped original gets a class of its own, in ascending order.
void complete_with_continuation_singletons(artifact::ManyToOneIdMap& map);

// One builder. "Quotient" runs the production builder, "Scalar" the
// reference and "Projected" and "Auto" the projected front (l1_projected.h);
// the scan builders are not built and stop the compile.
std::optional<LocalIdMapTerminalDwa> run(const BuildContext& context, Implementation implementation,
                                        const L1Settings& settings);
// The selected builder, cross-checked against the checker when there is one.
std::optional<LocalIdMapTerminalDwa> build_with_plan(const BuildContext& context, const Plan& plan,
                                                    const L1Settings& settings);
// The entry: bit 0 of `flags` binds the exact domain (unclassed raw states
// become singletons afterwards), bit 8 asks for the token map only. The
// room's settings are read here, once per build.
std::optional<LocalIdMapTerminalDwa> build_l1_id_map_and_terminal_dwa_mode(BuildContext context, std::uint16_t flags);
// The same with the room's settings as the caller read them, once for all
// the partitions of its build.
std::optional<LocalIdMapTerminalDwa> build_l1_id_map_and_terminal_dwa_mode(BuildContext context, std::uint16_t flags,
                                                                           const L1Settings& settings);

namespace scalar {
// Every token from every raw state, one at a time. Limits:
// QUENLOR_L1_SCALAR_MAX_WORK (raw states x tokens, default 2^31) and
// QUENLOR_L1_SCALAR_MAX_CELLS (distinct rows x tokens, default 2^27).
std::optional<LocalIdMapTerminalDwa> build(const BuildContext& context, const L1Settings& settings);
}  // namespace scalar

namespace production {
// Exact state classes from first-target profiles over the identity order,
// one token class per token in that order (compacted), and the DWA
// assembled from the profiles of the class representatives. Limit:
// QUENLOR_L1_PRODUCTION_MAX_PROFILE_RUNS (interned profile runs, 2^27).
std::optional<LocalIdMapTerminalDwa> build(const BuildContext& context, const L1Settings& settings);
// Whether a build of `seeds` seed states over `tokens` tokens skips the
// max-length map: horizon quotients on, partitions p1, p4, p5, p6 or those
// the skip lists name, fewer than QUENLOR_L1_MAX_LENGTH_MIN_STATES (128) or
// at least QUENLOR_L1_MAX_LENGTH_LARGE_STATE_SKIP_THRESHOLD (16384) seeds,
// or at most 8192 seeds of a domain that already merges states.
bool skips_max_length_map(const std::string& label, std::uint64_t seeds, std::uint64_t tokens, bool domain_merges,
                          const L1Settings& settings);
// Whether an exact domain of `classes` classes whose map covers `covered`
// of the tokenizer's `states` raw states is taken as the state map without
// merging (QUENLOR_L1_FAST_PROJECTED_ID_MAP forces either way; automatic:
// fewer classes than states, every state covered, at most
// QUENLOR_L1_FAST_PROJECTED_ID_MAP_MAX_TSIDS classes, and not partition p2
// with 1024 classes or more over 50000 tokens or more).
bool takes_fast_projected_id_map(const std::string& label, std::uint64_t classes, std::uint64_t states,
                                 std::uint64_t covered, std::uint64_t tokens, const L1Settings& settings);
}  // namespace production

namespace verify {
// Stops the compile unless both results are absent, or both present with
// every vocabulary token mapped and equal observed terminal sets for every
// raw state and token.
void assert_equivalent(const BuildContext& context, Implementation actual_impl,
                       const std::optional<LocalIdMapTerminalDwa>& actual, Implementation expected_impl,
                       const std::optional<LocalIdMapTerminalDwa>& expected, const L1Settings& settings);
}  // namespace verify

}  // namespace quenlor::terminal_dwa::l1
