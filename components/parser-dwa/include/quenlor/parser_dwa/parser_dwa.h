// The parser DWA: the PUSH-resolved parser NWA made deterministic over stack
// labels, read top first.
//
// Labels: 0 .. label_count-1 read that stack symbol; 0x7FFFFFFE is the
// default label. In the supports DWA and until the fallback determinization
// a default edge applies on top of a row's explicit labels; afterwards it
// is a fallback taken only by symbols without an explicit edge. A stack's
// answer is the union over its top-first prefixes of path weight meet the
// final weight of the state reached.
//
// The stages, in the driver's order: supports determinization (each DWA
// state keeps the NWA states it stands for), the guaranteed-read rewrite of
// the start row, possible outgoing ids, default edges, subtraction of final
// weights from outgoing weights, the fallback determinization, final-leaf
// collapse with trim, and optional minimisation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quenlor/glr/table/glr_table.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/parser_dwa/parser_nwa.h"
#include "quenlor/weighted_automata/dwa.h"
#include "quenlor/weighted_automata/nwa.h"

namespace quenlor::parser_dwa {

inline constexpr std::int32_t kParserDefaultLabel = 0x7FFFFFFE;

// Upper bound on the states of either determinization; above it the build
// raises CompilationResourceLimit. Read once per determinization.
inline constexpr char kParserDwaMaxStatesVariable[] = "QUENLOR_PARSER_DWA_MAX_STATES";
inline constexpr std::uint64_t kDefaultParserDwaMaxStates = 20'000'000;
// The same for their transitions. A transition costs about 30 bytes while
// built and as much again in the merge that follows; grammars of a few rules
// reach 2^23 within a second or two and over a gigabyte soon after, while
// the suites' and benches' largest stay well below it.
inline constexpr char kParserDwaMaxTransitionsVariable[] = "QUENLOR_PARSER_DWA_MAX_TRANSITIONS";
inline constexpr std::uint64_t kDefaultParserDwaMaxTransitions = std::uint64_t{1} << 23;

// ---- Switches (quenlor/parser_dwa/switches.h) ---------------------------------

struct Settings;

// Deferred edge unions: off with QUENLOR_DISABLE_PARSER_SUPPORT_DEFER_EDGE_UNIONS
// or a one-thread pool; on with QUENLOR_PARSER_SUPPORT_DEFER_EDGE_UNIONS or
// from 512 NWA states.
bool parser_support_defer_edge_unions_enabled(std::size_t nwa_states, const Settings& settings);

// ---- Supports determinization ------------------------------------------------

struct DeterminizedDwaWithSupports {
  DWA dwa;
  // Per DWA state, the NWA states of its support, ascending.
  std::vector<std::vector<std::uint32_t>> supports;
};

// Weighted subset construction of the resolved parser NWA. Absent modes are
// decided by the environment (QUENLOR_[DISABLE_]PARSER_SUPPORT_NORMALIZE_SINGLETONS,
// ..._NORMALIZE_SINGLETON_MIN_NWA_STATES (4096), ..._NORMALIZE_SUBSETS and
// the deferred-union switches). Every mode gives the same weighted
// language; deferred and eager unions give the same supports in the same
// order. State 0 is the start state. On a pool of two threads or more, from
// QUENLOR_PARSER_SUPPORT_PARALLEL_MIN_NWA_STATES (8192) NWA states and
// unless QUENLOR_DISABLE_PARSER_SUPPORT_PARALLEL_FRONTIER, supports are
// scanned in parallel waves of up to QUENLOR_PARSER_SUPPORT_PARALLEL_WAVE
// (2048) states once QUENLOR_PARSER_SUPPORT_PARALLEL_MIN_FRONTIER (16) wait;
// state numbers then follow the waves but stay reproducible.
DeterminizedDwaWithSupports determinize_with_supports_mode(const NWA& nwa, std::uint32_t label_count,
                                                           std::optional<bool> defer_edge_unions,
                                                           std::optional<bool> normalize_singletons,
                                                           std::optional<bool> normalize_subsets);
// The same with the settings a build read where it started.
DeterminizedDwaWithSupports determinize_with_supports_mode(const NWA& nwa, std::uint32_t label_count,
                                                           std::optional<bool> defer_edge_unions,
                                                           std::optional<bool> normalize_singletons,
                                                           std::optional<bool> normalize_subsets,
                                                           const Settings& settings);

// ---- Possible outgoing ids ---------------------------------------------------

// The stack labels a DWA state can be asked to read: none, all of
// [0, label_count), or a proper non-empty subset (ascending).
struct PossibleOutgoingIds {
  enum class Kind : std::uint8_t { kEmpty, kAll, kSet };
  Kind kind = Kind::kEmpty;
  std::vector<std::uint32_t> ids;  // kSet only

  static PossibleOutgoingIds empty() { return {}; }
  static PossibleOutgoingIds all() { return {Kind::kAll, {}}; }
  friend bool operator==(const PossibleOutgoingIds&, const PossibleOutgoingIds&) = default;
};
// One entry per support, in order. The form without settings reads them.
std::vector<PossibleOutgoingIds> build_possible_outgoing_ids_by_state(
    const NWA& nwa, const std::vector<std::vector<std::uint32_t>>& supports, std::uint32_t label_count,
    const Settings& settings);
std::vector<PossibleOutgoingIds> build_possible_outgoing_ids_by_state(
    const NWA& nwa, const std::vector<std::vector<std::uint32_t>>& supports, std::uint32_t label_count);

// The labels a state's NWA support can read are the labels a parsed stack
// can show it only below the top and only when the table never reduces on a
// terminal it then rejects. Any parser state can be on top, where a state
// in which no terminal of the family acts has no NWA edge; and a merged
// (LALR-like) table reduces on such terminals, so a stack can show a state
// below whose continuation has no NWA edge. Either would take a default
// edge the other labels share. The start state gets All; with a table other
// than the canonical row-bisimulation one, every state does.
void widen_possible_outgoing_ids(std::vector<PossibleOutgoingIds>& possible, std::uint32_t start,
                                 glr::GlrTableConstruction construction);

// ---- Rewrites ------------------------------------------------------------------

// Rows covering exactly their possible ids with one target gain a default
// edge; with `hoist_finals` the final weight a default edge reaches at once
// moves into the source; explicit edges lose what a parallel default covers.
// States beyond `possible` are never collapsed.
void optimize_parser_dwa_defaults_mode(DWA& dwa, const std::vector<PossibleOutgoingIds>& possible,
                                       std::uint32_t label_count, bool hoist_finals);
// Removes each state's final weight from its outgoing weights; edges left
// empty go. `parallel` changes the road, never the result. The form
// without settings reads them.
void subtract_final_weights_from_outgoing_dwa_impl(DWA& dwa, bool parallel, const Settings& settings);
void subtract_final_weights_from_outgoing_dwa_impl(DWA& dwa, bool parallel);

// Edges into final leaves (no edges, non-empty final) are narrowed by the
// leaf's final and redirected to one new sink with the full final weight.
// Returns the number of edges touched; with none, no sink stays.
std::size_t collapse_final_leaf_targets(DWA& dwa);
// Keeps the states reachable over non-empty edges, renumbered in order.
void trim_unreachable_dwa(DWA& dwa);

// ---- Fallback determinization ----------------------------------------------

// Subset construction turning "default on top of explicit labels" into
// "default only where no explicit label": a symbol the default edge must
// not serve alone gets an explicit edge. With `normalize_singletons` a
// subset of one input state with the full weight copies its row; fixed ids
// (QUENLOR_FALLBACK_FIXED_SINGLETON_MIN_STATES, 16384, unless
// QUENLOR_DISABLE_FALLBACK_FIXED_SINGLETON_IDS) keep such states at their
// input ids. The forms without settings read them.
DWA determinize_parser_dwa_with_fallbacks(const DWA& dwa, const std::vector<PossibleOutgoingIds>& possible,
                                         std::uint32_t label_count, bool normalize_singletons,
                                         const Settings& settings);
DWA determinize_parser_dwa_with_fallbacks(const DWA& dwa, const std::vector<PossibleOutgoingIds>& possible,
                                         std::uint32_t label_count, bool normalize_singletons);

class PopLabelClasses;

// The same with POP-class labels (0x7FFFFFFD - k) in the input: without a
// table it cannot fail. With one, every class is published on concrete rows
// and the default edge, within a work budget, `class_edge_limit` edges and
// a million output states; the three budget messages are returned.
Expected<DWA, std::string> determinize_parser_dwa_with_fallbacks_and_classes_publication(
    const DWA& dwa, const std::vector<PossibleOutgoingIds>& possible, std::uint32_t label_count,
    bool normalize_singletons, const PopLabelClasses* pop_classes, std::uint64_t class_edge_limit,
    const Settings& settings);
Expected<DWA, std::string> determinize_parser_dwa_with_fallbacks_and_classes_publication(
    const DWA& dwa, const std::vector<PossibleOutgoingIds>& possible, std::uint32_t label_count,
    bool normalize_singletons, const PopLabelClasses* pop_classes, std::uint64_t class_edge_limit);
// The class publication over the table's alphabet, without possible ids.
Expected<DWA, std::string> determinize_parser_dwa_with_pop_classes(const DWA& dwa, const PopLabelClasses& pop_classes,
                                                                   std::uint64_t class_edge_limit);

// ---- Driver ----------------------------------------------------------------------

// Start edges on a symbol whose weight lies within that symbol's certificate
// (every pair completes a terminal the symbol's row acts on) lead to one new
// state accepting their union. Returns the number redirected.
std::size_t rewrite_guaranteed_reads(DWA& dwa, std::uint32_t symbols, const std::vector<Weight>& certificates);

// The parser NWA of one terminal family without a GLR table (the static
// template compiler's entry): the build's durations are dropped; nothing
// when the build returns nothing.
std::optional<NWA> build_parser_nwa_from_terminal_dwa_with_precomputed_templates_for_terminal_count_no_table(
    const TerminalAutomaton& automaton, std::uint32_t terminal_count, const Templates& templates,
    bool nondeterministic_bundles);

// Minimises the DWA unless should_skip_parser_dwa_minimization says skip;
// whether it skipped, and the minimisation's milliseconds.
struct MinimizeOutcome {
  bool skipped = false;
  double ms = 0;
};
MinimizeOutcome minimize_unless_skipped(DWA& dwa, const Settings& settings);

// A PUSH-resolved stack NWA over `symbol_count` labels as a deterministic,
// normalized DWA: supports determinization, default edges (unless
// QUENLOR_EXPERIMENT_LAZY_DIRECT_DISABLE_DEFAULT_OPT is present), final
// subtraction, the fallback determinization and, unless skipped, the
// minimisation; every state may read every label. With the compile profile
// switches one "[quenlor/profile][normalize_weighted_parser_stack_nwa]"
// line. The second is the first's stage body.
DWA normalize_weighted_stack_predicate_for_symbol_count(std::uint32_t symbol_count, const NWA& nwa);
DWA normalize_weighted_parser_stack_nwa_mode(std::uint32_t symbol_count, const NWA& nwa);

// The parser DWA of one terminal family. `tokenizer_epsilon_free` enables
// the guaranteed-read rewrite and the final-leaf collapse. The form
// without settings reads both tables; a compile reads them once and passes
// them to each build.
DWA build_parser_dwa_from_terminal_dwa_with_precomputed_templates(const glr::GLRTable& table,
                                                                  std::uint32_t terminal_count,
                                                                  const TerminalAutomaton& automaton,
                                                                  const Templates& templates,
                                                                  bool tokenizer_epsilon_free, const Settings& settings,
                                                                  const templates::Settings& template_settings);
DWA build_parser_dwa_from_terminal_dwa_with_precomputed_templates(const glr::GLRTable& table,
                                                                  std::uint32_t terminal_count,
                                                                  const TerminalAutomaton& automaton,
                                                                  const Templates& templates,
                                                                  bool tokenizer_epsilon_free);

}  // namespace quenlor::parser_dwa
