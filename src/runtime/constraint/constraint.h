// The compiled constraint: everything the run-time engines read for one
// grammar compiled against one vocabulary, as a small core (the parser, the
// lexer, the token bytes and the mask route) beside one record per engine
// (the static tables, the dynamic tables), the composition data and the
// saved form (engine_records.h). An engine reads the core and its record.
//
// The compile pipeline (and later composition, linking and loading) builds
// the record field by field; the runtime-cache rebuild derives its run-time
// tables; then it is finished. A finished `Constraint` is immutable and shared
// between threads by reference counting (`std::shared_ptr<const
// Constraint>`); states borrow it for their whole life.
//
// Ownership. Fields held through `std::shared_ptr` or `Table` (end tokens,
// tokenizer, token bytes, empty-byte ids) are shared read-only: a copy of the
// record shares their pointee. Everything else is owned and copied deeply.
// The only writes after the record is finished are the first fill of a
// lazily filled cell (one initialiser runs, concurrent readers wait); a copy
// gets its own cells, filled when the source's were.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/functional/function_ref.h>

#include "quenlor/error.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/glr/table/glr_table.h"
#include "quenlor/grammar/grammar_def.h"
#include "quenlor/base/bitset.h"
#include "quenlor/lexer/expr.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/vocab/vocab.h"
#include "runtime/artifact/direct_regular_caches.h"
#include "runtime/artifact/dynamic_mask_vocab.h"
#include "runtime/constraint/composition/composition_records.h"
#include "runtime/constraint/engine_records.h"
#include "runtime/constraint/mask_plan.h"
#include "runtime/constraint/composition/recursive_layout_queries.h"
#include "runtime/constraint/token_masks/token_mask_caches.h"
#include "runtime/parser_backend/prepared_parser.h"
#include "runtime/fast_transitions.h"
#include "runtime/once_cell.h"
#include "runtime/storage.h"
#include "runtime/switches.h"

namespace quenlor::vocab {
class PackedOriginalTokenMap;
class PackedTokenBytes;
}  // namespace quenlor::vocab
namespace quenlor::glr::artifact_serde {
class DeferredRuleBytes;
}  // namespace quenlor::glr::artifact_serde
namespace quenlor::runtime::static_mask {
struct StaticMaskTables;
}  // namespace quenlor::runtime::static_mask
namespace quenlor::runtime::dynamic_mask {
struct HorizonClasses;
}  // namespace quenlor::runtime::dynamic_mask
namespace quenlor::compiler::boundary_precomputed_completion {
class PreparedCompletion;
}  // namespace quenlor::compiler::boundary_precomputed_completion
namespace quenlor::parser_dwa::templates {
struct TerminalCharacterization;
}  // namespace quenlor::parser_dwa::templates

namespace quenlor::runtime {

struct DynamicRebuildSettings;
struct ForcedByteWitnesses;

enum class ConstraintRuntimeBackend : std::uint32_t {
  // Masks from the parser DWA walked over the parser stacks.
  Static = 0,
  // Masks from the dynamic-mask vocabulary walk.
  Dynamic = 1,
};
const char* runtime_backend_name(ConstraintRuntimeBackend backend);

// A model token bound directly to a lexer terminal.
struct SpecialTokenTerminal {
  std::uint32_t terminal_id = 0;
  std::uint32_t token_id = 0;
  bool operator==(const SpecialTokenTerminal&) const = default;
  void write_record(base::RecordWriter& out) const;
  static Expected<SpecialTokenTerminal, std::string> read_record(base::RecordReader& in);
};

// The pairs of `pairs` (ascending by token id) that bind `token_id`.
std::span<const SpecialTokenTerminal> special_token_pairs_of(std::span<const SpecialTokenTerminal> pairs,
                                                             std::uint32_t token_id);

// The parser backend of a dynamic constraint.
enum class DynamicParserBackend : std::uint8_t {
  TemplateDfa = 0,
  Ordinary = 1,
};
// QUENLOR_DYNAMIC_TEMPLATE_DFA, read at every call: trimmed and exactly "1",
// "on", "yes" or "true" (case-sensitive) gives TemplateDfa, else Ordinary.
DynamicParserBackend ordinary_dynamic();

// The stop of every operation that needs the retained LR table of a
// constraint that has none.
inline constexpr char kLrAccessForbidden[] =
    "LR CONSTRAINT RUNTIME ACCESS IS FORBIDDEN: this parser has no retained LR table; route this operation through "
    "native parser programs";

// The retained LR table of a constraint; absent on a template-only one.
// A loaded table keeps only its start rule; the others stay undecoded bytes
// in the loaded artifact until a save needs them.
struct ParserTableStorage {
  std::optional<glr::GLRTable> table;
  std::shared_ptr<const glr::artifact_serde::DeferredRuleBytes> deferred_rules;
};

struct Constraint {
  // Copies, moves and the destructor are defined once, in constraint.cc: defined
  // implicitly, every unit using the record compiled its own copy of them.
  Constraint() = default;
  Constraint(const Constraint&);
  Constraint(Constraint&&) noexcept;
  Constraint& operator=(const Constraint&);
  Constraint& operator=(Constraint&&);
  ~Constraint();

  // ---- Identity and backend.
  Table<std::uint32_t> end_tokens;  // strictly ascending
  ConstraintRuntimeBackend runtime_backend = ConstraintRuntimeBackend::Static;
  // Commit-scratch stacks a new state reserves; computed at the first start
  // (it scans every action row of the parse table) and kept.
  CopyableOnceCell<std::size_t> commit_scratch_reservation;
  // The per-first-byte witness tokens `forced` probes with (at most four a
  // byte, about 20 KB), found at the first forced run; they name the token
  // store and end tokens they were read from, and serve only while those
  // are still this constraint's.
  CopyableOnceCell<std::shared_ptr<const ForcedByteWitnesses>> forced_byte_witnesses;
  // The lexer states no token tells apart, read at the first dynamic mask
  // over many lexer entries (null when the tokenizer is past the reading's
  // bound); they name the tokenizer and horizon they were read for.
  CopyableOnceCell<std::shared_ptr<const dynamic_mask::HorizonClasses>> horizon_classes;

  // ---- Parser.
  // A constraint with a template parser and no retained LR table is a native
  // template component; only those compose.
  std::shared_ptr<const TemplateParser> template_parser;
  // Beside an installed template parser: each terminal's commit program and
  // its fast form (terminals sharing a program share both), and the link
  // grammar the parser was built from.
  std::vector<std::shared_ptr<const parser_dwa::templates::CommitTemplateDfas>> template_dfas_by_terminal;
  std::vector<std::shared_ptr<const template_advance::FastCommitTemplateDfas>> fast_template_dfas_by_terminal;
  std::shared_ptr<const parser_backend::LinkGrammar> template_link_grammar;
  std::optional<grammar::DirectRegularAutomaton> direct_regular_automaton;
  ParserTableStorage table;
  bool parser_runtime_caches_prebuilt = false;

  // ---- Lexer.
  std::vector<std::string> terminal_display_names;
  std::shared_ptr<const lexer::Tokenizer> tokenizer = std::make_shared<const lexer::Tokenizer>();
  // The certified prepared completion a loaded artifact carried, shared;
  // it names the tokenizer it was certified against, and serves (and is
  // saved again) only while that is still this constraint's effective
  // tokenizer (`effective_tokenizer`, token_queries.h).
  std::shared_ptr<const compiler::boundary_precomputed_completion::PreparedCompletion> boundary_completion_index;
  bool tokenizer_has_epsilon_transitions = false;
  FastTokenizerTransitions tokenizer_fast_transitions;
  std::optional<std::uint32_t> ignore_terminal;
  std::optional<lexer::Expr> ignore_expr;
  // Ascending by (token_id, terminal_id); one terminal may take many tokens
  // (an external token bound to many ids).
  std::vector<SpecialTokenTerminal> special_token_terminals;
  // The road of the lexer states its disallow records are written with
  // (commit/record_states.h), read from its switch as the record is made
  // (compiled or loaded; a copy keeps it), so that no earlier compile
  // decides it. Not saved.
  bool unit_repeat_record_classes = commit::RecordClassSwitches::read().unit_repeat_closed_form;

  // ---- Token bytes.
  // Model token id -> bytes: the vocabulary's own entry table, shared.
  std::shared_ptr<const vocab::VocabEntries> token_bytes = std::make_shared<const vocab::VocabEntries>();
  // A loaded constraint's token bytes read in place from its artifact; when
  // set it is the store and `token_bytes` is empty. Read either store only
  // through the queries of token_queries.h.
  std::shared_ptr<const vocab::PackedTokenBytes> packed_token_bytes;
  Table<std::uint32_t> empty_byte_token_ids;  // ascending

  // ---- The mask route: the road and the engine, decided by
  // `finish_mask_plan` when the record is finished (compiled, loaded or
  // rebuilt); read through `route_plan`.
  MaskRoutePlan mask_route;

  // ---- The records beside the core (engine_records.h), each with the
  // plan made over it.
  StaticEngineTables static_tables;
  DynamicEngineTables dynamic_tables;
  CompositionData composition;
  SavedFormCache saved;
  using DeferredCompositionMetadataBytes = CompositionData::DeferredCompositionMetadataBytes;
  using RuntimeMaskVocab = DynamicEngineTables::RuntimeMaskVocab;

  // The terminals' expressions: the tokenizer's, else the stored record's
  // (decoded on the first call); null when there are none or the record
  // does not decode.
  const std::shared_ptr<const std::vector<lexer::Expr>>& retained_terminal_exprs() const;

  // ---- Parser routing: the template parser when one is installed, else the
  // retained LR table; with neither they raise the LR-forbidden invariant
  // failure.
  bool parser_has_controls() const;
  // A token with an empty byte string moves only through its special-token
  // path on a template parser or the dynamic engine; on a retained LR table
  // its empty byte path keeps every stack. Commit and the mask's empty-byte
  // pass answer alike through this.
  bool empty_byte_path_rejects() const;
  std::set<std::uint32_t> parser_control_terminals() const;
  const std::set<std::uint32_t>& parser_skip_terminals() const;
  bool parser_is_control_terminal(std::uint32_t terminal) const;
  // The state's advance row, only when the table holds one per state.
  const base::BitSet* parser_advance_row(std::uint32_t state) const;
  bool parser_advance_row_intersects(std::uint32_t state, const base::BitSet& terminals) const;
  // The retained LR table, for operations that have no template road;
  // without one they stop with kLrAccessForbidden.
  const glr::GLRTable& retained_table() const;

  // ---- Template parser installation (on a constraint nobody shares yet).
  // None when a template parser is installed already. Errors (compilation):
  // "template-only parser composition/control closure is not implemented;
  // no LR fallback is permitted" for a table with control terminals, and
  // those of the preparation. `saved_with_start_nullable`: the parser is to
  // be saved as prepared once that start nullability is set
  // (CompilerParts::refuse_past_load_budget and start_nullable_after). The
  // finish is characterized first (CompilerParts::finish_first).
  Result<std::optional<parser_backend::PreparedTemplateParser>> prepare_template_parser(
      std::optional<bool> saved_with_start_nullable = std::nullopt) const;
  // Drops the LR table for the prepared parser; "prepared template parser
  // no longer matches its source constraint" unless the table it came from
  // has this table's state and terminal counts and skip terminals. None on
  // success.
  std::optional<Error> install_prepared_template_parser(parser_backend::PreparedTemplateParser prepared);
  // Both; nothing to do with a parser installed.
  std::optional<Error> install_template_parser_from_compile();
  // The same for a parser that must keep this constraint's state numbering
  // (a component of a composed parser): with `preserve_state_coordinate`, a
  // preparation that would renumber the parser states is refused ("template
  // conversion would change a composed parser's stack coordinate").
  std::optional<Error> install_template_parser_in_coordinate(bool preserve_state_coordinate);

  // ---- Mutators for the owner building the record.
  // End tokens sorted ascending; a repeated id is the Compilation error
  // "duplicate end-token ID". The saved body cache stays: end tokens travel
  // outside the body.
  static Result<Constraint> with_end_tokens(Constraint constraint, std::vector<std::uint32_t> ids);
  // Records the composed start's nullability in the parser the record
  // carries (the LR table's start marker).
  void set_composition_start_nullable(bool nullable);
  // Whether the start derives the empty text inside a composition: the
  // template parser's embedding, else a table-free composition's grammar
  // summary, else the LR table's start marker.
  Expected<bool, std::string> composition_start_nullable() const;

  // ---- Composition (composition_layout.cc).
  // Fills `composition_reset_tokens_by_terminal` unless it has one list per
  // tokenizer terminal already (on a record nobody shares yet).
  void ensure_composition_reset_tokens_by_terminal();
  // How many stack entries this constraint's return pops in a parent: the
  // template parser's embedding, else (a table-free composition) its root
  // leaf's, else the LR table's. Errors: "native parser lacks a finite
  // return convention", "recursive composition layout is unavailable",
  // "recursive composition has no root leaf", "recursive composition root
  // leaf does not resolve", and those of the LR table's rule reading.
  Expected<std::uint32_t, std::string> composition_child_return_pop() const;
  // A composition run as one segmented parser: an overlay with links and
  // components whose masks the components give, none of them with a
  // terminal-trie boundary or a static boundary lacking its parser-level
  // automaton (overlay_uses_compact_segmented_parser_runtime).
  bool uses_compact_segmented_parser_runtime() const;
  // The parser of a composed constraint, in either of its two forms: a
  // template parser with composition data (which takes precedence), or the
  // components' own tables stitched together through the layout, which
  // needs `uses_compact_segmented_parser_runtime`. Every query answers none
  // for a constraint of neither form (compact_segmented_runtime.cc).
  // Terminals at or above the root's terminal count are scoped terminals.
  // The (component, local state) of a global parser state; compact form only.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> compact_segmented_parser_component(std::uint32_t state) const;
  // The stacks advanced over the terminal and closed over control symbols;
  // present but empty when nothing survives.
  std::optional<glr::ParserGss> advance_compact_segmented_parser(const glr::ParserGss& stacks,
                                                                 std::uint32_t terminal) const;
  std::optional<glr::ParserGss> close_compact_segmented_parser(const glr::ParserGss& stacks) const;
  // Whether the stacks accept at the end of the input; false when empty.
  std::optional<bool> compact_segmented_parser_is_finished(const glr::ParserGss& stacks) const;
  std::optional<bool> compact_segmented_parser_may_advance_on(const glr::ParserGss& stacks,
                                                              std::uint32_t terminal) const;
  // The candidates the stacks admit, in a set sized like `candidates`.
  std::optional<base::BitSet> compact_segmented_parser_admitted_terminals(const glr::ParserGss& stacks,
                                                                           const base::BitSet& candidates) const;
  std::optional<bool> compact_segmented_parser_may_advance_on_any(const glr::ParserGss& stacks,
                                                                  const base::BitSet& terminals) const;
  // The same over the terminals of the list the filter accepts.
  std::optional<bool> compact_segmented_parser_may_advance_on_any_matching(
      const glr::ParserGss& stacks, std::span<const std::uint32_t> terminals,
      absl::FunctionRef<bool(std::uint32_t)> filter) const;
  // The engine that masks, commits and the run-time rebuild take, from the
  // route plan (`plan_mask_engine`): the dynamic one for a Dynamic
  // constraint and for a Static segmented composition, which has no static
  // mask road of its own yet and keeps the road its composition gave.
  MaskEngine mask_engine() const { return route_plan().engine; }
  // The layout of the composition tree below this constraint, built once and
  // kept in the overlay; a failed build stores nothing. Without an overlay
  // it stops ("recursive segmented parser tree requires overlay").
  Expected<std::shared_ptr<const RecursiveParserLayout>, std::string> build_recursive_parser_layout_root_expanded()
      const;

  // ---- Recursive layout queries (recursive_layout_queries.cc): between the
  // scoped coordinate of a recursive composition (one that uses the compact
  // segmented runtime) and its leaves' own ids. Every query answers none
  // (false, empty) for any other constraint, and for ids that leave the
  // layout's tables; only `recursive_parser_layout` tells a failed build.
  // The layout: null for a constraint that is not a recursive composition,
  // else built on first use; or the build's error.
  Expected<std::shared_ptr<const RecursiveParserLayout>, std::string> recursive_parser_layout() const;
  const RecursiveParserLayout* recursive_parser_layout_ref() const;
  // The layout of a root still being assembled: asks only for an overlay
  // with components and links.
  Expected<std::shared_ptr<const RecursiveParserLayout>, std::string> recursive_parser_layout_for_pending_root()
      const;
  // The leaf's constraint, found along its component path.
  const Constraint* recursive_leaf_constraint(std::size_t leaf) const;
  // (leaf, local state) of a scoped parser state.
  std::optional<std::pair<std::size_t, std::uint32_t>> recursive_parser_leaf_state(std::uint32_t scoped) const;
  // (leaf, local state) of a scoped tokenizer state, physical or virtual.
  std::optional<std::pair<std::size_t, std::uint32_t>> recursive_tokenizer_leaf_state(std::uint32_t scoped) const;
  // The inverse: a physical local state by the leaf's offset, a state of a
  // leaf's virtual runtime interned in the overlay's virtual-state table
  // (which may raise its resource limit).
  std::optional<std::uint32_t> recursive_tokenizer_scoped_state(std::size_t leaf, std::uint32_t local) const;
  // The scoped form of the leaf's own start tokenizer state.
  std::optional<std::uint32_t> recursive_tokenizer_reset_state(std::size_t leaf) const;
  // Whether a physical scoped state is its leaf's start state (never for a
  // virtual one).
  bool recursive_tokenizer_is_reset_state(std::uint32_t scoped) const;
  // Scoped terminals are the root's own below `outer_terminal_count`, then
  // the leaves' terminals in leaf order.
  std::optional<std::uint32_t> recursive_terminal_scoped_id(std::size_t leaf, std::uint32_t local) const;
  std::optional<std::pair<std::size_t, std::uint32_t>> recursive_terminal_leaf_local(std::uint32_t scoped) const;
  // A root-scoped terminal or tokenizer state in the scoped space of the
  // root's top-level component `component`.
  std::optional<std::uint32_t> recursive_terminal_for_component(std::size_t component, std::uint32_t scoped) const;
  std::optional<std::uint32_t> recursive_tokenizer_state_for_component(std::size_t component,
                                                                       std::uint32_t scoped) const;
  // The future terminals of a scoped tokenizer state as scoped terminals:
  // a physical state's from its layout cell, a virtual state's built anew.
  RecursiveFutureTerminals recursive_tokenizer_future_scoped_terminals(std::uint32_t scoped) const;
  // The stack graph split by the leaf its top states lie in, ascending by
  // leaf; none when a top state lies in no leaf.
  std::optional<RecursiveLeafGraphs> partition_recursive_parser_gss_by_active_leaf(const glr::ParserGss& stacks) const;
  // The parser symbols of a scoped terminal: its leaf-local terminal, then
  // the explicit control table's symbols for it not listed yet; whether
  // there are any.
  bool recursive_parser_symbols_for_runtime_terminal(const RecursiveExplicitControlTable& table,
                                                     std::uint32_t terminal, ScopedParserSymbols& out) const;
  // The tokenizer coordinate of static exclusions for a scoped tokenizer
  // state: the state itself without a recursive static observation, else
  // its observation key (none without one).
  std::optional<std::uint32_t> static_exclusion_state(std::uint32_t scoped_state) const;
  // How many keys the recursive static observation has (its TSIDs and
  // exclusion states are exactly these); none without one.
  std::optional<std::uint32_t> static_observation_key_count() const;
  // Recomputes the dynamic engine's run-time tables that are missing or
  // stale: the epsilon flag, the table's unconditional advance rows and
  // guarded-shift index, the dynamic-mask vocabulary, the tokenizer's fast
  // transitions and the full-walk fast transitions of the vocabulary.
  // Then it prepares the compatibility-mode slices, the quotients and the
  // observation classes; the vocabulary is installed only at the end.
  void rebuild_dynamic_runtime_caches();
  // The run-time rebuild of a body just compiled, loaded or changed. A
  // Static constraint rebuilds its static mask tables (from the installed
  // ones, else from empty ones) together with the record's own caches, then
  // starts a throw-away state on the result to prime the first commits; a
  // Dynamic one takes `rebuild_dynamic_runtime_caches`.
  // `packed_dense_masks_loaded` keeps the packed-DWA dense rows a loader
  // installed; `loaded_fast_template_dfas` installs a loader's fast template
  // forms as they are. A stop leaves the record partly rebuilt (the
  // installed tables stay the old ones): it must not be handed out.
  void rebuild_runtime_caches_impl(
      bool packed_dense_masks_loaded = false,
      std::optional<std::vector<std::shared_ptr<const template_advance::FastCommitTemplateDfas>>>
          loaded_fast_template_dfas = std::nullopt);
  // The vocabulary the dynamic engine uses: the eager one when it is
  // initialized and either the tokenizer has no virtual runtime or a mask
  // tokenizer is installed; otherwise one built once on first use from a
  // clone of it (materialized or built from the token bytes, with slices and
  // the mask-tokenizer tables).
  const artifact::DynamicMaskVocab& dynamic_mask_vocab_for_runtime() const;
  // The plan of the run-time vocabulary's masks: the eager plan when the
  // eager vocabulary serves, else the plan decided with the vocabulary
  // built on first use. A record no finish planned gets a plan made now.
  MaskPlan mask_plan() const;
  // The road, the engine and the static rungs: the finished plan, else (a
  // record assembled by hand, or changed after its finish) a plan made now
  // by the same rules.
  MaskPlan route_plan() const;
  bool eager_dynamic_mask_vocab_serves() const;
  // Decides the mask plan (the route in the core, the static rungs beside
  // the static tables, the eager vocabulary's kernel road beside it); the
  // last step of every run-time rebuild, so that compiled and loaded
  // records carry it.
  void finish_mask_plan();
  // Installs `tables` as the static tables and plans the static rungs over
  // them: every swap of a finished record's tables goes through here, so the
  // stored rungs always describe the tables a request reads.
  void install_static_tables(std::shared_ptr<const static_mask::StaticMaskTables> tables);
  // The tokenizer's fast transitions by the constraint's form rule:
  // `Fallback` with virtual runtimes, transitions-only `Flat16` up to 16,384
  // states, `Fallback` with packed transitions, else `Dense`, or `Hybrid`
  // when some states have compressed transitions or at most eight byte
  // transitions (those ask the tokenizer).
  static FastTokenizerTransitions compute_tokenizer_fast_transitions(const lexer::Tokenizer& tokenizer);
  // Installs in `vocab` the mask-time tokenizer of the tokenizer's residual
  // runtimes, or of its one repeat family, with their projections, for
  // tokens up to the longest one, unless it has a mask tokenizer already,
  // the projection is switched off, or its estimated dense work passes the
  // bound (residual_mask_preparation.cc).
  void prepare_dynamic_virtual_residual_mask_projection(artifact::DynamicMaskVocab& vocab,
                                                        const DynamicRebuildSettings& settings) const;
  // The same on the constraint's own vocabulary, before a save, unless it
  // holds projections already or the transfer switch is off.
  void prepare_dynamic_virtual_residual_mask_projections_for_artifact();
  // Fills the residual runtimes' caches for the vocabulary's safe and
  // whitespace slices, which the dense walk asks and a save stores.
  void prepare_virtual_residual_master_slices(const artifact::DynamicMaskVocab& vocab) const;
  // Gives the static tables' non-DWA weight maps back their weights from
  // the packed form, which is dropped (also on failure), and drops the saved
  // body. Errors: the weight pool reader's, "packed non-DWA Weight id {} is
  // out of range". On a record nobody shares yet.
  Expected<void, std::string> materialize_non_dwa_weights_for_compilation();

 private:
  // With `with_terminal_dfas`, the kept composition templates spare their
  // terminals a native compile.
  Result<parser_backend::PreparedTemplateParser> prepare_template_parser_impl(
      bool with_terminal_dfas, bool preserve_state_coordinate,
      std::optional<bool> saved_with_start_nullable = std::nullopt, bool finish_first = false) const;
  void rebuild_dynamic_runtime_caches_on(artifact::DynamicMaskVocab& working, const DynamicRebuildSettings& settings,
                                         std::chrono::steady_clock::time_point total_start, double guarded_shift_ms);
  // `profile`: the rebuild's step lines (the preparation's print under
  // them or `settings.profile_all`). `beside`, when given, runs beside the
  // residual projection and must touch none of what it reads or writes.
  void prepare_dynamic_mask_runtime_artifacts(artifact::DynamicMaskVocab& working, bool profile,
                                              const DynamicRebuildSettings& settings,
                                              const std::function<void()>& beside = {}) const;
};

// Whether a composed constraint keeps its states in the scoped coordinate
// of its layout: a composed template parser under a compact overlay with at
// least one boundary shard, whatever the shards' backends (direct from
// linking, static from the template-boundary installation) and the
// constraint's runtime backend. The offset union's coordinate (the exact
// path) is left to the tests' references.
bool uses_scoped_state_coordinate(const Constraint& constraint);


// The ids of the vocabulary's tokens whose byte string is empty, ascending;
// computed once per vocabulary and kept in its derived-data cache.
Table<std::uint32_t> vocab_empty_byte_token_ids(const vocab::Vocab& vocab);

}  // namespace quenlor::runtime
