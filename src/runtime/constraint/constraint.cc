// The constraint record's own operations: the small record codecs, parser
// backend routing over the retained LR table, the end-token and
// start-nullability mutators, and the dynamic runtime-cache rebuild with the
// tokenizer's fast-transition form rule.
//
// The rebuild runs on the owner's thread with the record to itself; its two
// independent parts (vocabulary, fast transitions) run as a fork-join on the
// current pool unless the record is small or the pool has one thread. Each
// part writes only its own result, so the outcome never depends on the
// schedule.
#include "runtime/constraint/constraint.h"
#include "runtime/constraint/token_queries.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <string_view>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/task_arena.h>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/tokenizer/transition_rows.h"
#include "runtime/parser_backend/composition.h"
#include "runtime/parser_backend/embedding.h"
#include "runtime/parser_backend/start_nullable.h"
#include "runtime/constraint/direct_regular/direct_regular_runtime.h"
#include "runtime/constraint/dynamic_rebuild_steps.h"
#include "runtime/artifact/tokenizer_rows.h"
#include "runtime/artifact/slices/slice_leftovers.h"
#include "runtime/switches.h"

namespace quenlor::runtime {
namespace {

void write_text(base::RecordWriter& out, std::string_view text) {
  out.u64(text.size());
  for (char c : text) out.u8(static_cast<std::uint8_t>(c));
}

Expected<std::string, std::string> read_text(base::RecordReader& in) {
  auto len = in.u64();
  if (!len) return Unexpected(len.error());
  if (*len > in.remaining()) return Unexpected(std::string(base::RecordReader::UNEXPECTED_END));
  std::string text;
  text.reserve(static_cast<std::size_t>(*len));
  for (std::uint64_t i = 0; i < *len; ++i) text.push_back(static_cast<char>(*in.u8()));
  return text;
}

bool single_thread_pool() { return fork_safe::max_concurrency() <= 1; }

// `first` and `second` side by side; a failure of `first` is raised before
// one of `second`, whatever the timing. Each catches its own, so neither
// cancels the other's nested work.
template <typename First, typename Second>
void side_by_side(First&& first, Second&& second) {
  std::exception_ptr first_error, second_error;
  fork_safe::parallel_invoke(
      [&] {
        try {
          first();
        } catch (...) {
          first_error = std::current_exception();
        }
      },
      [&] {
        try {
          second();
        } catch (...) {
          second_error = std::current_exception();
        }
      });
  if (first_error) std::rethrow_exception(first_error);
  if (second_error) std::rethrow_exception(second_error);
}

// Most byte transitions of a tokenizer state answered without a dense row.
constexpr std::size_t kSparseRowMaxTransitions = 8;

// Rows of `states` (in the given order), each a full 256-cell row; parallel
// unless the pool has one thread. Row k belongs to states[k].
FastTokenizerTransitions::Rows transition_rows(const lexer::Tokenizer& tokenizer,
                                               const std::vector<std::uint32_t>& states) {
  // Left unwritten here: fill_transition_row writes all 256 cells.
  FastTokenizerTransitions::Rows rows(states.size());
  const auto fill = [&](std::size_t k) { tokenizer.fill_transition_row(states[k], rows[k]); };
  if (single_thread_pool()) {
    for (std::size_t k = 0; k < states.size(); ++k) fill(k);
  } else {
    // Uncancelled: the rows stay with the constraint, and a loop a failing
    // sibling task cancelled would leave them unwritten.
    fork_safe::uncancelled([&] { fork_safe::parallel_for(std::size_t{0}, states.size(), fill); });
  }
  return rows;
}

// The rows of `flat16_transitions_only_for` (the caller keeps below 16,384
// states), each written straight from the state's transitions, a
// compressed state's from its class row, instead of through a per-state
// list of its bytes.
FastTokenizerTransitions flat16_transition_rows(const lexer::Tokenizer& tokenizer) {
  using Flat16 = FastTokenizerTransitions::Flat16;
  const std::uint32_t n = tokenizer.num_states();
  const bool plain = lexer::direct_rows_apply(tokenizer);
  std::vector<std::uint16_t> cells(std::size_t{n} * 256, Flat16::kNone);
  fast_transitions_detail::for_each_state(n, [&](std::uint32_t state) {
    std::uint16_t* row = cells.data() + std::size_t{state} * 256;
    lexer::visit_byte_transitions(tokenizer, plain, state, [&](std::uint8_t byte, std::uint32_t target) {
      QUENLOR_INVARIANT(target < n, "tokenizer transition target " + std::to_string(target) + " outside " +
                                        std::to_string(n) + " states");
      row[byte] = static_cast<std::uint16_t>(target);
    });
  });
  return FastTokenizerTransitions{Flat16{Table<std::uint16_t>(std::move(cells)),
                                         Table<std::int32_t>(std::vector<std::int32_t>{}),
                                         Table<std::uint8_t>(std::vector<std::uint8_t>{})}};
}

}  // namespace

const char* runtime_backend_name(ConstraintRuntimeBackend backend) {
  return backend == ConstraintRuntimeBackend::Static ? "Static" : "Dynamic";
}

void LateGrammarSlot::write_record(base::RecordWriter& out) const {
  write_text(out, name);
  out.u32(terminal_id);
}

Expected<LateGrammarSlot, std::string> LateGrammarSlot::read_record(base::RecordReader& in) {
  auto name = read_text(in);
  if (!name) return Unexpected(name.error());
  auto terminal = in.u32();
  if (!terminal) return Unexpected(terminal.error());
  return LateGrammarSlot{std::move(*name), *terminal};
}

void SpecialTokenTerminal::write_record(base::RecordWriter& out) const {
  out.u32(terminal_id);
  out.u32(token_id);
}

std::span<const SpecialTokenTerminal> special_token_pairs_of(std::span<const SpecialTokenTerminal> pairs,
                                                             std::uint32_t token_id) {
  const auto first = std::lower_bound(pairs.begin(), pairs.end(), token_id,
                                      [](const SpecialTokenTerminal& p, std::uint32_t t) { return p.token_id < t; });
  const auto last = std::upper_bound(first, pairs.end(), token_id,
                                     [](std::uint32_t t, const SpecialTokenTerminal& p) { return t < p.token_id; });
  return {first, last};
}

Expected<SpecialTokenTerminal, std::string> SpecialTokenTerminal::read_record(base::RecordReader& in) {
  auto terminal = in.u32();
  if (!terminal) return Unexpected(terminal.error());
  auto token = in.u32();
  if (!token) return Unexpected(token.error());
  return SpecialTokenTerminal{*terminal, *token};
}

DynamicParserBackend ordinary_dynamic() {
  return dynamic_template_dfa_requested() ? DynamicParserBackend::TemplateDfa : DynamicParserBackend::Ordinary;
}

const std::shared_ptr<const std::vector<lexer::Expr>>& Constraint::retained_terminal_exprs() const {
  const std::shared_ptr<const std::vector<lexer::Expr>>& own = tokenizer->exprs();
  if (own != nullptr || saved.saved_terminal_exprs == nullptr) return own;
  return saved.saved_terminal_exprs->get();
}

// ---- Parser backend routing.

const glr::GLRTable& Constraint::retained_table() const {
  if (!table.table) fail_internal_invariant(kLrAccessForbidden);
  return *table.table;
}

bool Constraint::parser_has_controls() const {
  if (template_parser) {
    const auto& composition = template_parser->composition;
    return composition && composition->control_start < composition->programs.size();
  }
  return !retained_table().control_terminals.empty();
}

bool Constraint::empty_byte_path_rejects() const {
  return template_parser != nullptr || runtime_backend == ConstraintRuntimeBackend::Dynamic;
}

std::set<std::uint32_t> Constraint::parser_control_terminals() const {
  if (template_parser) return template_link_grammar ? template_link_grammar->control_terminals : std::set<std::uint32_t>{};
  return retained_table().control_terminals;
}

const std::set<std::uint32_t>& Constraint::parser_skip_terminals() const {
  if (template_parser) return template_parser->skip_terminals;
  return retained_table().skip_terminals;
}

bool Constraint::parser_is_control_terminal(std::uint32_t terminal) const {
  if (template_parser) return template_link_grammar && template_link_grammar->control_terminals.contains(terminal);
  return retained_table().control_terminals.contains(terminal);
}

const base::BitSet* Constraint::parser_advance_row(std::uint32_t state) const {
  if (template_parser) {
    if (template_parser->composition || state >= template_parser->possible.size()) return nullptr;
    return &template_parser->possible[state];
  }
  const glr::GLRTable& lr = retained_table();
  if (lr.advance.size() != lr.num_states || state >= lr.num_states) return nullptr;
  return &lr.advance[state];
}

bool Constraint::parser_advance_row_intersects(std::uint32_t state, const base::BitSet& terminals) const {
  if (template_parser) {
    if (template_parser->composition) return state < template_parser->state_count && !terminals.is_empty();
    if (state >= template_parser->possible.size()) return false;
    const base::BitSet& row = template_parser->possible[state];
    const std::size_t words = std::min(row.word_count(), terminals.word_count());
    for (std::size_t k = 0; k < words; ++k) {
      if ((row.word(k) & terminals.word(k)) != 0) return true;
    }
    return false;
  }
  return retained_table().advance_row_intersects(state, terminals);
}

// ---- Mutators.

Result<Constraint> Constraint::with_end_tokens(Constraint constraint, std::vector<std::uint32_t> ids) {
  std::sort(ids.begin(), ids.end());
  if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) {
    return Unexpected(Error::compilation("duplicate end-token ID"));
  }
  constraint.end_tokens = Table<std::uint32_t>(std::move(ids));
  return constraint;
}

Expected<bool, std::string> Constraint::composition_start_nullable() const {
  if (template_parser != nullptr) {
    if (!template_parser->embedding) return Unexpected(std::string("template parser has no embedding nullability"));
    return template_parser->embedding->nullable;
  }
  if (uses_compact_segmented_parser_runtime() && composition.composition_grammar_summary) {
    return composition.composition_grammar_summary->root_nullable;
  }
  QUENLOR_INVARIANT(table.table.has_value(), "composition start nullability: no parser to ask");
  return table.table->embedded_start_nullable();
}

void Constraint::set_composition_start_nullable(bool nullable) {
  if (template_parser) {
    if (template_parser.use_count() > 1) {
      fail_internal_invariant("source nullability must be set before sharing the native parser");
    }
    // Unique, and built mutable by its preparation.
    auto& parser = const_cast<TemplateParser&>(*template_parser);
    if (nullable) parser_backend::preserve_start_nullable(parser);
    if (parser.embedding) parser.embedding = parser_backend::with_start_nullable(*parser.embedding, nullable);
    if (template_link_grammar) {
      auto grammar = std::make_shared<parser_backend::LinkGrammar>(*template_link_grammar);
      auto flat = std::make_shared<parser_backend::FlatLinkGrammar>(*grammar->flat);
      grammar->root_nullable = flat->root_nullable = nullable;
      grammar->flat = std::move(flat);
      template_link_grammar = std::move(grammar);
    }
    return;
  }
  if (!table.table) {
    fail_internal_invariant(
        "source nullability cannot be set: constraint has neither a template parser nor a retained LR table");
  }
  table.table->set_embedded_start_nullable(nullable);
}

FastTokenizerTransitions Constraint::compute_tokenizer_fast_transitions(const lexer::Tokenizer& tokenizer) {
  using F = FastTokenizerTransitions;
  const std::uint32_t n = tokenizer.num_states();
  if (tokenizer.has_virtual_runtime()) return F{F::Fallback{n}};
  if (n <= 16384) return flat16_transition_rows(tokenizer);
  if (tokenizer.has_packed_runtime_transitions()) return F{F::Fallback{n}};
  // A 1 KiB row pays off only for a state with many transitions; the chains
  // of long literals and big alternations have one per state and ask the
  // tokenizer, which keeps the table linear in the transitions.
  std::span<const lexer::DFAState> states = tokenizer.dfa().states();
  std::vector<std::uint32_t> dense_states;
  for (std::uint32_t s = 0; s < n; ++s) {
    const bool sparse = s < states.size() && states[s].transitions.size() <= kSparseRowMaxTransitions;
    if (!sparse && !tokenizer.has_compressed_transition_state(s)) dense_states.push_back(s);
  }
  if (dense_states.size() == n) return F{F::Dense{transition_rows(tokenizer, dense_states)}};
  F::Hybrid hybrid;
  hybrid.state_to_dense_row.assign(n, F::kNoRow);
  for (std::size_t k = 0; k < dense_states.size(); ++k) {
    hybrid.state_to_dense_row[dense_states[k]] = static_cast<std::uint32_t>(k);
  }
  hybrid.dense_rows = transition_rows(tokenizer, dense_states);
  return F{std::move(hybrid)};
}

void Constraint::rebuild_dynamic_runtime_caches() {
  tokenizer_has_epsilon_transitions = tokenizer->has_epsilon_transitions();
  // A template parser stands in for the LR table: its side indexes are not
  // built, and none may be read.
  glr::GLRTable* lr = nullptr;
  if (!template_parser) {
    if (!table.table) fail_internal_invariant(kLrAccessForbidden);
    lr = &*table.table;
    const bool fresh = lr->unconditional_advance.size() == lr->num_states &&
                       std::all_of(lr->unconditional_advance.begin(), lr->unconditional_advance.end(),
                                   [&](const base::BitSet& row) { return row.len() == lr->num_terminals; });
    if (!fresh) lr->rebuild_unconditional_advance_rows();
  }

  const DynamicRebuildSettings settings = DynamicRebuildSettings::read();
  const bool profile = settings.profile;
  const auto total_start = std::chrono::steady_clock::now();
  static_tables.terminal_live_states.clear();

  double guarded_shift_ms = 0;
  if (lr != nullptr) {
    const auto start = std::chrono::steady_clock::now();
    if (lr->guarded_shift_index.size() != lr->num_states) {
      if (lr->has_guarded_stack_shifts()) {
        lr->rebuild_guarded_shift_index();
      } else {
        lr->guarded_shift_index.clear();
      }
    }
    if (profile) guarded_shift_ms = ms_since(start);
  }

  // The vocabulary is moved out and worked on; it returns only at the end.
  // A failure puts the untouched record back (copies share its tables), so
  // no half-built vocabulary is left behind.
  artifact::DynamicMaskVocab backup = dynamic_tables.dynamic_mask_vocab;
  artifact::DynamicMaskVocab working = std::move(dynamic_tables.dynamic_mask_vocab);
  dynamic_tables.dynamic_mask_vocab = artifact::DynamicMaskVocab();
  try {
    rebuild_dynamic_runtime_caches_on(working, settings, total_start, guarded_shift_ms);
  } catch (...) {
    dynamic_tables.dynamic_mask_vocab = std::move(backup);
    throw;
  }
  finish_mask_plan();
}

void Constraint::rebuild_dynamic_runtime_caches_on(artifact::DynamicMaskVocab& working,
                                                   const DynamicRebuildSettings& settings,
                                                   std::chrono::steady_clock::time_point total_start,
                                                   double guarded_shift_ms) {
  const bool profile = settings.profile;
  // The tokenizer's rows read the tokenizer alone. They run beside the
  // vocabulary's build when there is one, else beside the slices, the
  // quotients and the projection, which never touch them.
  const bool single = single_thread_pool();
  const bool fast_beside_vocab = !single && !working.initialized();
  const bool fast_beside_rest = !single && working.initialized();

  double dynamic_vocab_ms = 0;
  double tokenizer_fast_ms = 0;
  std::optional<FastTokenizerTransitions> fast;
  const auto vocab_part = [&] {
    const auto start = std::chrono::steady_clock::now();
    if (!working.initialized()) working.materialize_pending_source();
    if (!working.initialized()) {
      artifact::DynamicMaskVocab built = build_dynamic_mask_vocab(*token_bytes_entries(*this), profile);
      built.inherit_dynamic_lexer_metadata_from(working);
      working = std::move(built);
    }
    if (profile) dynamic_vocab_ms = ms_since(start);
  };
  const auto fast_part = [&] {
    const auto start = std::chrono::steady_clock::now();
    fast.emplace(compute_tokenizer_fast_transitions(*tokenizer));
    if (profile) tokenizer_fast_ms = ms_since(start);
  };
  if (fast_beside_vocab) {
    fork_safe::parallel_invoke(vocab_part, fast_part);
  } else {
    vocab_part();
    if (!fast_beside_rest) fast_part();
  }
  // The scalar-dispatch proof of the mask preparation asks the lexer itself
  // when there is no walk tokenizer and none will come (the projection makes
  // one only for virtual runtimes). It is then proven here, beside the rest,
  // and the preparation reads the cached answer.
  const bool dispatch_is_lexer = !tokenizer->has_virtual_runtime() && working.walk_tokenizer() == nullptr;
  const auto fast_beside = [&] {
    fast_part();
    if (!dispatch_is_lexer) return;
    try {
      tokenizer->has_scalar_deterministic_dispatch();
    } catch (...) {
      // A failed proof caches nothing: the preparation runs it again and
      // fails in its old place.
    }
  };

  double slice_leftovers_ms = 0;
  const bool slices = !uses_compact_segmented_parser_runtime();
  const auto rest = [&] {
    // Slices, then the quotients that prove against them: the two run
    // together or not at all. A composition in the compact segmented runtime
    // needs neither: its masks come from its components' tables and the
    // recursive roads, never from the composed vocabulary's slices.
    if (slices) {
      const auto start = std::chrono::steady_clock::now();
      prepare_llg_slice_leftovers(*token_bytes_entries(*this), working, SliceLeftoverSwitches::from_env());
      if (profile) slice_leftovers_ms = ms_since(start);
    }
    // The containment quotients fill only their own cell from the tokenizer,
    // and the residual projection neither reads nor writes it, so the two run
    // side by side. The provers read more of the vocabulary: with them, or
    // with one thread, everything runs in turn.
    const auto quotients = [&] { prepare_eager_containment_quotients(*this, working, slices, settings); };
    if (single || settings.prepared_master_provers) {
      quotients();
      prepare_dynamic_mask_runtime_artifacts(working, profile, settings);
    } else {
      prepare_dynamic_mask_runtime_artifacts(working, profile, settings, quotients);
    }
  };
  if (fast_beside_rest) {
    // The rows' failure comes first, as when they were built before.
    side_by_side(fast_beside, rest);
  } else {
    rest();
  }

  double terminal_observation_ms = 0;
  {
    const auto start = std::chrono::steady_clock::now();
    install_terminal_observation_classes(*this, working, settings);
    if (profile) terminal_observation_ms = ms_since(start);
  }

  dynamic_tables.dynamic_mask_vocab = std::move(working);
  tokenizer_fast_transitions = std::move(*fast);

  // The sparse direct-regular runtime's support, then the hot frontiers
  // chosen by it.
  double direct_regular_support_ms = 0, hot_frontier_ms = 0;
  {
    const auto start = std::chrono::steady_clock::now();
    install_direct_regular_terminal_support(*this);
    if (profile) direct_regular_support_ms = ms_since(start);
  }
  {
    const auto start = std::chrono::steady_clock::now();
    dynamic_tables.direct_regular_dynamic_hot_frontiers = compute_direct_regular_dynamic_hot_frontiers(*this, profile);
    if (profile) hot_frontier_ms = ms_since(start);
  }

  if (const diag::Sink lines = diag::Sink::when(profile); lines.on()) {
    lines.line("[quenlor/profile][dynamic_runtime_finalize] guarded_shift_ms=%.3f dynamic_vocab_ms=%.3f "
               "tokenizer_fast_ms=%.3f direct_regular_support_ms=%.3f slice_leftovers_ms=%.3f "
               "terminal_observation_ms=%.3f hot_frontier_ms=%.3f hot_frontiers=%zu total_ms=%.3f",
               guarded_shift_ms, dynamic_vocab_ms, tokenizer_fast_ms, direct_regular_support_ms, slice_leftovers_ms,
               terminal_observation_ms, hot_frontier_ms, dynamic_tables.direct_regular_dynamic_hot_frontiers.size(),
               ms_since(total_start));
  }
}

// The mask tokenizer and the walk's flat rows. Residual runtimes get their
// mask-time tokenizer first, which the walk then reads. A dispatch tokenizer with
// epsilon moves whose dispatch is not proven scalar-deterministic is
// determinized eagerly up to the longest token, so the walk gets flat rows
// and same-parser branches can merge into one subset state; past the
// determinization caps it keeps the configuration road.
void Constraint::prepare_dynamic_mask_runtime_artifacts(artifact::DynamicMaskVocab& working, bool profile,
                                                        const DynamicRebuildSettings& settings,
                                                        const std::function<void()>& beside) const {
  const bool prepare_profile = profile || settings.profile_all;
  const diag::Sink lines = diag::Sink::when(prepare_profile);
  auto start = std::chrono::steady_clock::now();
  const std::size_t longest = working.trie()->nodes.empty() ? 0 : working.trie()->nodes[0].subtree_max_byte_len;
  if (prepare_profile) {
    lines.line("[quenlor/profile][dynamic_mask_runtime_prepare] max_token_len_ms=%.3f value=%zu", ms_since(start),
               longest);
  }
  double projection_ms = 0;
  const auto projection = [&] {
    const auto projection_start = std::chrono::steady_clock::now();
    prepare_dynamic_virtual_residual_mask_projection(working, settings);
    projection_ms = ms_since(projection_start);
  };
  if (beside) {
    // A failure of `beside` comes first, as when it ran before.
    side_by_side(beside, projection);
  } else {
    projection();
  }
  if (prepare_profile) {
    lines.line("[quenlor/profile][dynamic_mask_runtime_prepare] virtual_residual_projection_ms=%.3f", projection_ms);
  }
  const auto dispatch_tokenizer = [&]() -> const lexer::Tokenizer& {
    const lexer::Tokenizer* walk = working.walk_tokenizer();
    return walk ? *walk : *tokenizer;
  };
  start = std::chrono::steady_clock::now();
  const lexer::Tokenizer& dispatch = dispatch_tokenizer();
  const bool scalar = dispatch.has_scalar_deterministic_dispatch();
  if (prepare_profile) {
    lines.line("[quenlor/profile][dynamic_mask_runtime_prepare] scalar_dispatch_proof_ms=%.3f result=%s",
               ms_since(start), scalar ? "true" : "false");
  }
  if (settings.eager_mask_execution && dispatch.has_epsilon_transitions() &&
      !dispatch.has_virtual_runtime() && !scalar) {
    working.prepare_mask_execution(*tokenizer, longest);
  }
  start = std::chrono::steady_clock::now();
  if (!working.mask_tokenizer_fast_transitions()) {
    working.set_mask_tokenizer_fast_transitions(
        artifact::DynamicMaskVocab::build_full_walk_fast_transitions(artifact::TokenizerRows{&dispatch_tokenizer()}));
  }
  if (prepare_profile) {
    lines.line("[quenlor/profile][dynamic_mask_runtime_prepare] full_walk_fast_ms=%.3f", ms_since(start));
  }
  start = std::chrono::steady_clock::now();
  prepare_virtual_residual_master_slices(working);
  if (prepare_profile) {
    lines.line("[quenlor/profile][dynamic_mask_runtime_prepare] master_slice_artifacts_ms=%.3f", ms_since(start));
  }
}

namespace {

const lexer::Tokenizer& walked_tokenizer(const Constraint& c, const artifact::DynamicMaskVocab& vocab) {
  return vocab.walk_tokenizer() != nullptr ? *vocab.walk_tokenizer() : *c.tokenizer;
}

}  // namespace

bool Constraint::eager_dynamic_mask_vocab_serves() const {
  return dynamic_tables.dynamic_mask_vocab.initialized() && (!tokenizer->has_virtual_runtime() || dynamic_tables.dynamic_mask_vocab.mask_tokenizer());
}

void Constraint::finish_mask_plan() {
  mask_route = plan_mask_route(*this);
  static_tables.rungs_plan = plan_static_rungs(*this);
  const artifact::DynamicMaskVocab& vocab = dynamic_tables.dynamic_mask_vocab;
  dynamic_tables.kernel_plan =
      eager_dynamic_mask_vocab_serves() ? plan_mask_kernel(walked_tokenizer(*this, vocab), vocab) : MaskKernelPlan{};
}

void Constraint::install_static_tables(std::shared_ptr<const static_mask::StaticMaskTables> tables) {
  static_tables.static_mask_tables = std::move(tables);
  static_tables.rungs_plan = plan_static_rungs(*this);
}

MaskPlan Constraint::route_plan() const {
  MaskPlan plan;
  const MaskRouteKey key = mask_route_key(*this);
  static_cast<MaskRoutePlan&>(plan) =
      mask_route.route_planned && mask_route.route_for == key ? mask_route : plan_mask_route(*this);
  const StaticRungsPlan& rungs = static_tables.rungs_plan;
  plan.rungs = rungs.planned && rungs.for_route == key && rungs.for_tables == static_tables.static_mask_tables.get()
                   ? rungs.rungs
                   : plan_static_rungs(*this).rungs;
  return plan;
}

MaskPlan Constraint::mask_plan() const {
  MaskPlan plan;
  plan.engine = mask_route.route_planned && mask_route.route_for == mask_route_key(*this) ? mask_route.engine
                                                                                           : plan_mask_engine(*this);
  MaskKernelPlan& kernel = plan;
  if (!eager_dynamic_mask_vocab_serves()) {
    dynamic_mask_vocab_for_runtime();
    kernel = dynamic_tables.lazy_dynamic_mask_vocab.get()->plan;
    return plan;
  }
  const artifact::DynamicMaskVocab& vocab = dynamic_tables.dynamic_mask_vocab;
  const lexer::Tokenizer& walk = walked_tokenizer(*this, vocab);
  const MaskKernelPlan& eager = dynamic_tables.kernel_plan;
  kernel = eager.planned && eager.for_trie == vocab.trie().get() && eager.for_walk == &walk
               ? eager
               : plan_mask_kernel(walk, vocab);
  return plan;
}

const artifact::DynamicMaskVocab& Constraint::dynamic_mask_vocab_for_runtime() const {
  if (eager_dynamic_mask_vocab_serves()) return dynamic_tables.dynamic_mask_vocab;
  return dynamic_tables.lazy_dynamic_mask_vocab.get_or_init([&] {
    const DynamicRebuildSettings settings = DynamicRebuildSettings::read();
    const bool profile = settings.profile_all;
    const diag::Sink lines = diag::Sink::when(profile);
    const auto total = std::chrono::steady_clock::now();
    artifact::DynamicMaskVocab vocab = dynamic_tables.dynamic_mask_vocab.clone();
    auto start = std::chrono::steady_clock::now();
    vocab.materialize_pending_source();
    if (!vocab.initialized()) vocab = build_dynamic_mask_vocab(*token_bytes_entries(*this), false);
    if (profile) lines.line("[quenlor/profile][dynamic_mask_first_use] vocab_materialize_ms=%.3f", ms_since(start));
    start = std::chrono::steady_clock::now();
    if (!uses_compact_segmented_parser_runtime()) {
      prepare_llg_slice_leftovers(*token_bytes_entries(*this), vocab, SliceLeftoverSwitches::from_env());
    }
    if (profile) lines.line("[quenlor/profile][dynamic_mask_first_use] slice_prepare_ms=%.3f", ms_since(start));
    start = std::chrono::steady_clock::now();
    prepare_dynamic_mask_runtime_artifacts(vocab, false, settings);
    if (profile) {
      lines.line("[quenlor/profile][dynamic_mask_first_use] lexer_runtime_prepare_ms=%.3f", ms_since(start));
      lines.line("[quenlor/profile][dynamic_mask_first_use] total_ms=%.3f", ms_since(total));
    }
    const MaskKernelPlan plan = plan_mask_kernel(walked_tokenizer(*this, vocab), vocab);
    return RuntimeMaskVocab{std::move(vocab), plan};
  }).vocab;
}

namespace {
// The derived-data cache entry of `vocab_empty_byte_token_ids`.
struct VocabEmptyByteTokenIds {
  Table<std::uint32_t> ids;
};
}  // namespace

Table<std::uint32_t> vocab_empty_byte_token_ids(const vocab::Vocab& vocab) {
  if (auto cached = vocab.vocab_derived_cache_get_internal<VocabEmptyByteTokenIds>()) return cached->ids;
  std::vector<std::uint32_t> ids;
  vocab.for_each([&](std::uint32_t id, std::string_view bytes) {
    if (bytes.empty()) ids.push_back(id);
  });
  auto built = std::make_shared<const VocabEmptyByteTokenIds>(VocabEmptyByteTokenIds{Table<std::uint32_t>(std::move(ids))});
  vocab.vocab_derived_cache_set_internal<VocabEmptyByteTokenIds>(built);
  if (auto cached = vocab.vocab_derived_cache_get_internal<VocabEmptyByteTokenIds>()) return cached->ids;
  return built->ids;
}

Constraint::Constraint(const Constraint&) = default;
Constraint::Constraint(Constraint&&) noexcept = default;
Constraint& Constraint::operator=(const Constraint&) = default;
Constraint& Constraint::operator=(Constraint&&) = default;
Constraint::~Constraint() = default;
// Vectors of constraints move them when they grow, instead of copying.
static_assert(std::is_nothrow_move_constructible_v<Constraint>);

}  // namespace quenlor::runtime
