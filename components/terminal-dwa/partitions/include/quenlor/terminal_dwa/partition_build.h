// One vocabulary partition built whole: its terminals classified (untouched,
// single-terminal, crossing), the two terminal masks formed, the crossing
// side's tokens routed into boundary, single and irrelevant tokens, and the
// single-terminal branch run beside the multi-terminal branch, itself the
// boundary build beside the single-terminal build of the routed-apart
// tokens. The branch with the longest wall gives the partition's durations.
//
// Both builders are the scalar references: the single-terminal scan and the
// exact multi-terminal stand-in, so a partition's members together hold, for
// every raw state s and token w, exactly the label words of the readings of
// w from s. State maps handed to them change no weight. The multi-terminal
// builder folds interchangeable terminals first when it can
// (l2p_interchange.h), with the family's output index as `ti_output_cache`.
//
// Switches read at each call: QUENLOR_FORCE_ALL_L2P (exactly "1"),
// QUENLOR_COMBINE_L1_SINGLE (label "p1" only), QUENLOR_USE_PREBUILT_L1_TOKEN_TRIE
// and QUENLOR_DERIVE_L1_SUBSET_ORDER (default-on; the structures they turn on
// are not built yet), QUENLOR_DUMP_L2P_MASKS, QUENLOR_DUMP_L2P_BOUNDARY_VOCAB
// (labels "p7" and "p8"), and the profile switches. QUENLOR_SPLIT_L2P_VOCAB
// and the routing settings are read once per process.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "quenlor/artifact/equiv_types.h"
#include "quenlor/dwa_merge/settings.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/terminal_dwa/classify_bytesets.h"
#include "quenlor/terminal_dwa/flat_column_classes.h"
#include "quenlor/terminal_dwa/flat_transition_cache.h"
#include "quenlor/terminal_dwa/grammar_helpers.h"
#include "quenlor/terminal_dwa/l1_settings.h"
#include "quenlor/terminal_dwa/l2p_routing.h"
#include "quenlor/terminal_dwa/l2p_settings.h"
#include "quenlor/terminal_dwa/partition_results.h"
#include "quenlor/terminal_dwa/partitions/switches.h"
#include "quenlor/terminal_dwa/terminal_paths.h"
#include "quenlor/vocab/vocab.h"

namespace quenlor::terminal_dwa {

namespace terminal_interchange {
class SharedTiTokenizerOutputCache;
}  // namespace terminal_interchange
namespace scope {
struct BoundaryAnalysisScope;
}  // namespace scope

struct PartitionLocalSynthesisPlan;
struct SpeculativeWitness;
class PreparedPartitionLocalTokenizers;
struct PartitionLocalLexerServices;

// One partition's inputs, borrowed from the caller for the call.
struct PartitionBuildInputs {
  std::string label;
  const lexer::Tokenizer* tokenizer = nullptr;
  const vocab::Vocab* vocab = nullptr;
  std::uint32_t num_terminals = 0;
  // The relation of the classification and the routing.
  std::shared_ptr<const DisallowedFollows> disallowed;
  // The ignore-transparent relation of the multi-terminal builder; null for
  // none.
  const DisallowedFollows* l2p_disallowed = nullptr;
  std::optional<std::uint32_t> ignore;
  std::span<const std::uint32_t> flat;  // state * 256 + byte
  SharedFlatTable flat_table;           // the table `flat` views, when shared; or null
  // The classes of the family table's byte columns, shared by the
  // partitions of a family build; or null. A build over another table
  // (a local tokenizer's, a branch's) passes them by.
  const FlatColumnClasses* flat_columns = nullptr;
  const artifact::ManyToOneIdMap* inherited_state_map = nullptr;
  const SharedClassifyCell* classify_cell = nullptr;  // null: byte sets per call
  // Terminals outside it are untouched; its length must be num_terminals.
  std::optional<std::span<const std::uint8_t>> restricted_mask;
  // Replaces the classification; its length must be num_terminals.
  std::optional<std::span<const std::uint8_t>> precomputed_lengths;
  const TerminalPathProbe* probe = nullptr;
  // The speculative p2 road's witness and its hit test (speculative_p2.h).
  SpeculativeWitness* witness = nullptr;
  bool speculative = false;
  bool map_only = false;
  // The L1 members' token maps come lists-only (`ManyToOneIdMap::lists_only`):
  // a family build sets it, and its merge spells out what it needs.
  bool lists_only_token_maps = false;
  // Terminal interchangeability's output index, one per family build; null
  // outside a family build.
  const terminal_interchange::SharedTiTokenizerOutputCache* ti_output_cache = nullptr;
  // A boundary scope: readings start only from its initial states, which
  // `inherited_state_map` must be the domain map of; the branches keep the
  // partition's tokenizer and map.
  const scope::BoundaryAnalysisScope* scope = nullptr;
};

// The switches of one partition build, read where it starts:
// QUENLOR_SPLIT_L2P_VOCAB (on when unset; set, on only for a trimmed empty
// value, "1" or a case-insensitive "true"), the routing settings, the
// room's value and the L1 room's, which the build's branches and tasks take
// (a family build reads the L1 value once, not once per partition), and
// the L2P room's, which the classification, the routing and the L2P builds
// of every partition take.
struct PartitionBuildSettings {
  bool split_l2p_vocab = true;
  L2pRouteSettings route;
  PartitionSettings room;
  L1Settings l1;
  L2pSettings l2p;
  // The DWA merge's value, for the family merges.
  dwa_merge::Settings merge;
  static PartitionBuildSettings from_env();
  // The same, around the lexer and DWA-merge values the compile entry has
  // read already.
  static PartitionBuildSettings from_env(const lexer::Settings& lexer, const dwa_merge::Settings& merge);
};

// Whether the single-terminal tokens of the crossing side ride with the
// single-terminal branch: only for "p1" with such tokens and a
// single-terminal terminal; QUENLOR_COMBINE_L1_SINGLE decides when set,
// else they do unless keeping them apart avoids at least 1,500,000
// (terminal, token) pairs while they are at most a sixteenth of the tokens.
struct CombineDecision {
  bool considered = false;  // the three conditions hold
  bool combined = false;
  bool auto_separate = false;
  std::uint64_t avoided_pairs = 0;
};
CombineDecision decide_combine_l1_single(std::string_view label, bool has_single, bool any_l1,
                                         std::uint64_t vocab_tokens, std::uint64_t single_tokens,
                                         std::uint64_t l2p_terminals, std::optional<bool> forced);
// The pairs keeping `single_tokens` of `vocab_tokens` apart avoids
// (saturating), and whether that pays: at least 1,500,000 of them, with the
// single tokens at most a sixteenth of the tokens.
std::uint64_t single_split_avoided_pairs(std::uint64_t vocab_tokens, std::uint64_t single_tokens,
                                         std::uint64_t l2p_terminals);
bool single_split_pays(std::uint64_t avoided_pairs, std::uint64_t vocab_tokens, std::uint64_t single_tokens);

// The critical-path member among (present, wall) in the order single-terminal,
// boundary, split single-terminal: the largest wall, the earlier on ties;
// nothing when none is present.
std::optional<std::size_t> critical_path_member(const std::array<std::pair<bool, double>, 3>& members);

// The walls and phase times of one build, for benches and the profile line.
struct PartitionBuildTimings {
  std::uint64_t length0 = 0, length1 = 0, length2plus = 0;
  double pre_classify_setup_ms = 0, classify_ms = 0, routing_ms = 0, branch_build_wall_ms = 0;
  double l1_branch_wall_ms = 0, l2p_branch_wall_ms = 0, l2p_boundary_wall_ms = 0, l2p_single_l1_wall_ms = 0;
  double post_branch_ms = 0, profile_bookkeeping_ms = 0, total_ms = 0;
  double parallel_critical_path_ms = 0, l2p_parallel_critical_path_ms = 0;
  const char* dominant_branch = "l1";
  std::optional<L2pVocabBoundarySplit> split;
};

// The partition's members, or nothing for an empty partition or one where
// no branch built anything. With `inputs.speculative`, a witness equal to
// the crossing terminals is a hit (`*speculative_hit`): the multi-terminal
// branch is left to the speculative worker, and the members are returned
// even when the single-terminal branch built nothing.
std::optional<PartitionTerminalDwas> build_partition_id_map_and_terminal_dwa_impl(
    const PartitionBuildInputs& inputs, const PartitionBuildSettings& settings,
    PartitionBuildTimings* timings = nullptr, bool* speculative_hit = nullptr);
// The same under the process's settings; partition "p2" takes the
// speculative road under QUENLOR_SPECULATIVE_P2_L2P (speculative_p2.h),
// except for id-map-only requests.
std::optional<PartitionTerminalDwas> build_partition_id_map_and_terminal_dwa(const PartitionBuildInputs& inputs);

// What the family build has for partition-local tokenizers
// (partition_local_tokenizers.h); every member may be null.
struct PartitionLocalInputs {
  const PartitionLocalSynthesisPlan* plan = nullptr;
  PreparedPartitionLocalTokenizers* prepared = nullptr;
  const PartitionLocalLexerServices* services = nullptr;  // null: the process's
};

// The family build's per-partition step: `inputs` carry the partition's
// sub-vocabulary; the label is the partition's name. With a plan or
// prepared work, the partition first tries its local tokenizer (when
// QUENLOR_PARTITION_LOCAL_SYNTHESIS_FILTER selects it): built there, its
// members' tokenizer-state classes are lifted onto the full tokenizer's
// states through the certified map. A build or lift that fails leaves the
// partition to the full tokenizer, as without local tokenizers.
PartitionBuildOutcome build_vocab_partition(std::size_t index, PartitionBuildInputs inputs,
                                            const PartitionLocalInputs& local = {});
// The same on the settings its family build read where it started.
PartitionBuildOutcome build_vocab_partition(std::size_t index, PartitionBuildInputs inputs,
                                            const PartitionLocalInputs& local, const PartitionBuildSettings& settings);

}  // namespace quenlor::terminal_dwa
