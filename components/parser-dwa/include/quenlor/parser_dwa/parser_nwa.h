// The parser NWA: the terminal automaton composed with the parser templates.
//
// A terminal edge from state s to state t carrying terminals x1..xk becomes
// a fragment reading stack labels: the template of the one terminal with
// its edge weight, or the bundle of all k (compile_bundle.h). The fragment's
// accepting states continue to the parser state of t by an epsilon edge; s
// links to the fragment's starts with the full weight. Parser states
// 0..P-1 stand for the P productive terminal-automaton states (those that
// can reach a non-empty final weight), in order, and keep their final
// weights; fragments follow.
//
// Terminal-automaton tags: kDwa; kNwa is token-deterministic (no epsilon
// edges); kNwaOther is a general NWA whose epsilon edges are kept.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "quenlor/glr/table/glr_table.h"
#include "quenlor/parser_dwa/pending_fragments.h"
#include "quenlor/parser_dwa/templates/compile_bundle.h"
#include "quenlor/weighted_automata/terminal_automaton.h"

namespace quenlor::parser_dwa {

using templates::Templates;
using templates::compile_bundle::OutgoingMap;
using weight::Weight;
using weighted_automata::DWA;
using weighted_automata::NWA;
using weighted_automata::TerminalAutomaton;

struct Settings;
namespace templates {
struct Settings;
}

// ---- Immediate parser DWAs ---------------------------------------------------

// Per target (ascending), the terminals in [0, terminal_count) leading there
// with the union of their non-empty edge weights. Nothing for a state
// outside the automaton.
std::map<std::uint32_t, OutgoingMap> group_terminal_edges_by_target(const TerminalAutomaton& automaton,
                                                                    std::uint32_t terminal_count, std::uint32_t state);
// Some terminal with a non-empty weight has a skeleton with a final state.
bool terminal_bundle_has_acceptance(const OutgoingMap& bundle, const Templates& templates);

// A DWA whose every token is one whole terminal: a non-final start whose
// non-empty edges lead to states without non-empty edges, final on at
// least the edge weight.
bool terminal_automaton_is_immediate_completion(const TerminalAutomaton& automaton, std::uint32_t terminal_count,
                                                bool exact_simulation);
// Per terminal, the tokens that complete it from a start state.
std::map<std::uint32_t, Weight> immediate_completion_weights_by_terminal(const TerminalAutomaton& automaton,
                                                                         std::uint32_t terminal_count);
std::optional<std::map<std::uint32_t, Weight>> try_build_immediate_terminal_completion_weights(
    const TerminalAutomaton& automaton, std::uint32_t terminal_count, const glr::GLRTable& table);

using CertificateParts = std::map<std::int32_t, std::vector<Weight>>;
// The completion weights of the terminals row `row` acts on, in row order.
std::optional<std::pair<std::int32_t, std::vector<Weight>>> immediate_acceptance_certificate_parts(
    std::uint32_t row_index, const glr::ActionRow& row, const std::map<std::uint32_t, Weight>& completion);
// Per LR state, the tokens accepted at once with that state on top. Unions
// are shared by the sorted identities of their parts unless
// QUENLOR_DISABLE_IMMEDIATE_ACCEPT_SIGNATURE_CACHE is set. The form without
// settings reads them.
std::vector<Weight> immediate_acceptance_certificates(const TerminalAutomaton& automaton, std::uint32_t terminal_count,
                                                      const glr::GLRTable& table, const Settings& settings);
std::vector<Weight> immediate_acceptance_certificates(const TerminalAutomaton& automaton, std::uint32_t terminal_count,
                                                      const glr::GLRTable& table);
// Start state 0 reads the top LR state X into state 1 (final, full) with
// X's certificate; nothing when the automaton is not immediate. The form
// without settings reads them.
std::optional<DWA> try_build_immediate_parser_dwa(const TerminalAutomaton& automaton, std::uint32_t terminal_count,
                                                  const glr::GLRTable& table, const Settings& settings);
std::optional<DWA> try_build_immediate_parser_dwa(const TerminalAutomaton& automaton, std::uint32_t terminal_count,
                                                  const glr::GLRTable& table);

// ---- State summaries ---------------------------------------------------------

struct StateSummary {
  std::vector<std::pair<std::uint32_t, Weight>> epsilons;      // general NWA form only
  std::vector<std::pair<std::uint64_t, std::uint32_t>> edges;  // (bundle id, target), ascending target
  std::optional<Weight> final_weight;
};
struct StateSummaries {
  std::vector<StateSummary> states;
  std::vector<std::uint32_t> start_states;
  std::vector<OutgoingMap> bundles;  // interned by value, in order of first appearance
  std::vector<char> accepting;       // per bundle
};
StateSummaries build_state_summaries(const TerminalAutomaton& automaton, std::uint32_t terminal_count,
                                     const Templates& templates);
// States that reach a non-empty final over non-empty epsilon edges and
// edges of accepting bundles.
std::vector<char> compute_productive_terminal_states(const StateSummaries& summaries);

using BundleSignature = std::vector<std::pair<std::uint32_t, Weight>>;
BundleSignature bundle_signature(const OutgoingMap& bundle);

// ---- Fragments -----------------------------------------------------------------

// Appends the bundle's states; each non-empty final becomes an epsilon edge
// carrying it to `redirect`. Returns the bundle's starts, renumbered.
std::vector<std::uint32_t> append_bundle_redirecting_finals(NWA& parser, const NWA& bundle, std::uint32_t redirect);
// The same for a template skeleton: every weight becomes `w`, and every
// final state continues to `redirect` with `w`.
std::vector<std::uint32_t> append_weighted_template_redirecting_finals(NWA& parser, const NWA& skeleton,
                                                                       const Weight& w, std::uint32_t redirect);

// ---- The parser NWA ------------------------------------------------------------

// Upper bound on the states of one parser NWA; above it the construction
// raises CompilationResourceLimit. Read once per construction.
inline constexpr char kParserNwaMaxStatesVariable[] = "QUENLOR_PARSER_NWA_MAX_STATES";
inline constexpr std::uint64_t kDefaultParserNwaMaxStates = 50'000'000;

struct BundleSignatureHash {
  std::size_t operator()(const BundleSignature& s) const;
};
using ReadyBundleAutomata = absl::flat_hash_map<BundleSignature, std::shared_ptr<const NWA>, BundleSignatureHash>;

struct ParserNwaBuild {
  NWA nwa;
  // Empty unless the build left its fragments pending (`fill_all` empties it).
  PendingFragments pending;
  double state_prep_ms = 0, graph_total_ms = 0, total_ms = 0;
};
// Nothing when no start state is productive. `nondeterministic_bundles`
// composes every bundle as the union of its weighted templates;
// QUENLOR_COMPILE_NONDETERMINISTIC_BUNDLE_MIN_TERMINALS (2 or more) does so
// from that size. Without `parallel_permitted` everything stays on the
// calling thread. The form without settings reads both tables.
std::optional<ParserNwaBuild> build_parser_nwa_from_terminal_dwa_for_terminal_count(
    const TerminalAutomaton& automaton, std::uint32_t terminal_count, const Templates& templates,
    const glr::GLRTable* table, bool nondeterministic_bundles, const ReadyBundleAutomata* ready,
    bool parallel_permitted, const Settings& settings, const templates::Settings& template_settings);
std::optional<ParserNwaBuild> build_parser_nwa_from_terminal_dwa_for_terminal_count(
    const TerminalAutomaton& automaton, std::uint32_t terminal_count, const Templates& templates,
    const glr::GLRTable* table, bool nondeterministic_bundles, const ReadyBundleAutomata* ready,
    bool parallel_permitted);
// The same NWA with every fragment state left empty and pending in
// `pending` (pending_fragments.h), for a reader that fills what it reads;
// the template skeletons stay borrowed from `templates`.
std::optional<ParserNwaBuild> build_parser_nwa_with_pending_fragments(
    const TerminalAutomaton& automaton, std::uint32_t terminal_count, const Templates& templates,
    const glr::GLRTable* table, bool nondeterministic_bundles, const ReadyBundleAutomata* ready,
    bool parallel_permitted, const Settings& settings, const templates::Settings& template_settings);

// The bundle automata built ahead of the walk (marked bundles: two or more
// terminals, accepting, on a productive edge), with the group DFA cache.
struct BundlePrebuild {
  std::vector<std::shared_ptr<const NWA>> automata;  // per bundle id
  std::uint64_t prebuilt_bundle_hits = 0;
  double repeated_group_cache_ms = 0, bundle_prebuild_ms = 0;
};
void prebuild_bundle_automata(const StateSummaries& summaries, const std::vector<char>& productive,
                              const Templates& templates, bool nondeterministic_bundles, bool parallel_permitted,
                              bool compose_detail, std::optional<std::uint64_t> nondeterministic_min,
                              BundlePrebuild& out, const Settings& settings,
                              const templates::Settings& template_settings);

}  // namespace quenlor::parser_dwa
