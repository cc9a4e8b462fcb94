// The general byte commit, the token commit with its special-token path, and
// the advance, admission and accumulator rules they are built from; see
// commit.h.
#include "runtime/commit/commit.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <tuple>

#include <absl/container/flat_hash_map.h>

#include "quenlor/fork_safe/mutex.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/glr/gss/top_pure_shifts.h"
#include "quenlor/glr/parser/lookahead_factor.h"
#include "quenlor/lexer/virtual/repeat_runtimes.h"
#include "runtime/commit/direct_regular_advance.h"
#include "runtime/commit/profile.h"
#include "runtime/commit/record_states.h"
#include "runtime/commit/runtime_product.h"
#include "runtime/commit/scoped_commit.h"
#include "runtime/commit/template_advance.h"
#include "quenlor/glr/parser/provider_traversal.h"
#include "runtime/parser_backend/composition.h"
#include "runtime/commit/tokenizer_scan.h"
#include "runtime/constraint/token_queries.h"
#include "runtime/constraint/direct_regular/direct_regular_runtime.h"
#include "runtime/constraint/horizon_class_table.h"
#include "runtime/static_mask/tables/static_tables.h"
#include "runtime/switches.h"

namespace quenlor::runtime::commit {
namespace {

bool has_controls(const glr::GLRTable& table) { return !table.control_terminals.empty(); }

bool empty_acc(const glr::TerminalsDisallowed& acc) { return acc.kind() == glr::TerminalsDisallowed::Kind::Empty; }

bool unguarded(const glr::DisallowAlternatives& acc) { return acc.is_unguarded(); }

bool only_empty_accumulators(const ParserGss& stacks) { return stacks.all_accs_satisfy(unguarded); }

// Deep graphs (glr::remembers_maps) are walked with the answers for their
// branch nodes kept across commits (CommitBuffers::unguarded_walks,
// pruned_walks).
bool remembers_walks(const ParserGss& stacks) { return glr::remembers_maps(*stacks.top()); }

bool only_empty_accumulators(const ParserGss& stacks, CommitBuffers& buffers) {
  if (!remembers_walks(stacks)) return only_empty_accumulators(stacks);
  return stacks.all_accs_satisfy(unguarded, buffers.unguarded_walks);
}

// A composed constraint in the scoped coordinate lexes in its leaves.
bool scoped(const Constraint& constraint) { return uses_scoped_state_coordinate(constraint); }

base::BitSet future_terminals(const Constraint& constraint, std::uint32_t state) {
  if (scoped(constraint)) return scoped_future_terminals(constraint, state);
  return constraint.tokenizer->possible_future_terminals(state);
}

bool is_reset_state(const Constraint& constraint, std::uint32_t e) {
  if (scoped(constraint)) return is_scoped_reset_state(constraint, e);
  return e == initial_tokenizer_state(constraint);
}

bool is_ignore_terminal(const Constraint& constraint, std::optional<std::uint32_t> ignore_terminal,
                        std::uint32_t terminal) {
  if (scoped(constraint)) return is_scoped_ignore_terminal(constraint, terminal);
  return ignore_terminal == terminal;
}

}  // namespace

const glr::GLRTable& lr_table(const Constraint& constraint) {
  return constraint.retained_table();
}

// ---- The template parser's road.

namespace {

// A terminal set in the template parser's candidate space (bit
// terminal_count is the end of input) and back.
base::BitSet to_parser_candidates(const TemplateParser& parser, const base::BitSet& terminals) {
  // A composed parser reads the ids past its terminals as its views: the
  // scoped terminals.
  if (parser.composition) return terminals;
  base::BitSet out(std::uint64_t{parser.terminal_count} + 1);
  for (const std::uint32_t t : terminals.to_u32_vec()) {
    if (t <= parser.terminal_count) out.set(t);
  }
  return out;
}

base::BitSet from_parser_candidates(const base::BitSet& admitted, std::uint64_t len) {
  base::BitSet out(len);
  for (const std::uint32_t t : admitted.to_u32_vec()) {
    if (t < len) out.set(t);
  }
  return out;
}

ParserGss template_advance_stacks(const Constraint& constraint, const ParserGss& stacks, std::uint32_t terminal) {
  const TemplateParser& parser = *constraint.template_parser;
  if (parser.composition) {
    const parser_backend::TemplateCompositionProvider provider{parser, *parser.composition};
    return glr::close_provider_control_stacks_budgeted(provider, provider.advance_relation(stacks, terminal),
                                                       glr::kProviderControlClosureBudget);
  }
  auto next = template_advance::advance_stacks_template_dfa(constraint.template_dfas_by_terminal,
                                                            constraint.fast_template_dfas_by_terminal, stacks, terminal,
                                                            template_advance::TemplateLiteralSwitches::once().validate);
  if (!next) fail_internal_invariant("terminal " + std::to_string(terminal) + " has no commit template");
  return std::move(*next);
}

bool template_may_advance_on(const Constraint& constraint, const ParserGss& stacks, std::uint32_t terminal) {
  const TemplateParser& parser = *constraint.template_parser;
  const std::uint32_t bit = terminal == kEndOfInputTerminal ? parser.terminal_count : terminal;
  if (bit > parser.terminal_count && !parser.composition) return false;
  base::BitSet one(std::max<std::uint64_t>(parser.terminal_count, bit) + 1);
  one.set(bit);
  return parser.admits_any(stacks, one);
}

}  // namespace

std::uint32_t parser_terminal_count(const Constraint& constraint) {
  if (constraint.template_parser) return constraint.template_parser->terminal_count;
  return lr_table(constraint).num_terminals;
}

// ---- One-terminal advance and admission.

ParserGss advance_parser_stacks(const Constraint& constraint, const ParserGss& stacks, std::uint32_t terminal) {
  if (constraint.template_parser) return template_advance_stacks(constraint, stacks, terminal);
  // A compact direct-regular table has no rows to step: the automaton does.
  if (uses_sparse_direct_regular_runtime(constraint)) {
    return advance_sparse_direct_regular_stacks(constraint, stacks, terminal);
  }
  const glr::GLRTable& table = lr_table(constraint);
  if (has_controls(table)) return glr::advance_control_closed_stacks(table, stacks, terminal);
  return glr::advance_stacks(table, stacks, terminal);
}

std::optional<ParserGss> advance_parser_stacks_if_possible(const Constraint& constraint, const ParserGss& stacks,
                                                           std::uint32_t terminal) {
  if (constraint.template_parser) {
    ParserGss next = template_advance_stacks(constraint, stacks, terminal);
    if (next.is_empty()) return std::nullopt;
    return next;
  }
  const glr::GLRTable& table = lr_table(constraint);
  if (table.admission_policy != glr::AdmissionPolicy::ExactSimulation &&
      !parser_may_advance_on(constraint, stacks, terminal)) {
    return std::nullopt;
  }
  ParserGss next = advance_parser_stacks(constraint, stacks, terminal);
  if (next.is_empty()) return std::nullopt;
  return next;
}

std::optional<ParserGss> advance_parser_stacks_table_exact(const Constraint& constraint, const ParserGss& stacks,
                                                           std::uint32_t terminal) {
  ParserGss next = advance_parser_stacks(constraint, stacks, terminal);
  if (next.is_empty()) return std::nullopt;
  return next;
}

bool parser_may_advance_on(const Constraint& constraint, const ParserGss& stacks, std::uint32_t terminal) {
  if (constraint.template_parser) return template_may_advance_on(constraint, stacks, terminal);
  const glr::GLRTable& table = lr_table(constraint);
  const std::uint32_t asked = terminal == kEndOfInputTerminal ? glr::kEndOfInput : terminal;
  if (has_controls(table)) return glr::stack_may_advance_on_control_closed(table, stacks, asked);
  return glr::stack_may_advance_on(table, stacks, asked);
}

namespace {

// The candidates the sparse direct-regular runtime admits; the end of input,
// numbered past the terminals, by acceptance. None off that runtime.
std::optional<base::BitSet> sparse_direct_regular_admitted(const Constraint& constraint, const ParserGss& stacks,
                                                            const base::BitSet& candidates) {
  const std::optional<base::BitSet> admissible = direct_regular_admissible_terminals(constraint, stacks);
  if (!admissible) return std::nullopt;
  base::BitSet admitted(candidates.len());
  for (const std::uint32_t t : admissible->to_u32_vec()) {
    if (t < candidates.len() && candidates.contains(t)) admitted.set(t);
  }
  const std::uint64_t end = admissible->len();
  if (end < candidates.len() && candidates.contains(end) &&
      sparse_direct_regular_gss_is_complete(constraint, stacks).value_or(false)) {
    admitted.set(end);
  }
  return admitted;
}

}  // namespace

bool parser_may_advance_on_any(const Constraint& constraint, const ParserGss& stacks, const base::BitSet& terminals) {
  if (const auto& parser = constraint.template_parser) {
    return parser->admits_any(stacks, to_parser_candidates(*parser, terminals));
  }
  if (const std::optional<base::BitSet> admitted = sparse_direct_regular_admitted(constraint, stacks, terminals)) {
    return !admitted->is_empty();
  }
  const glr::GLRTable& table = lr_table(constraint);
  if (const std::uint8_t answer = exact_simulation_prefilter_may_advance_on_any(constraint, stacks, terminals);
      answer != 2) {
    return answer == 1;
  }
  if (has_controls(table)) return glr::stack_may_advance_on_any_control_closed(table, stacks, terminals);
  return glr::stack_may_advance_on_any(table, stacks, terminals);
}

bool runtime_future_contains_ignore(const Constraint& constraint, const base::BitSet& terminals) {
  if (scoped(constraint)) {
    for (const std::uint64_t t : terminals.iter_ones()) {
      if (is_scoped_ignore_terminal(constraint, static_cast<std::uint32_t>(t))) return true;
    }
    return false;
  }
  return constraint.ignore_terminal.has_value() && terminals.contains(*constraint.ignore_terminal);
}

bool end_state_may_advance(const Constraint& constraint, const ParserGss& stacks, std::uint32_t end_state) {
  if (is_reset_state(constraint, end_state)) return true;
  const base::BitSet futures = future_terminals(constraint, end_state);
  return parser_may_advance_on_any(constraint, stacks, futures) ||
         runtime_future_contains_ignore(constraint, futures);
}

// ---- Exact admission.

namespace {

bool rows_cover_states(const glr::GLRTable& table) {
  return table.admission_policy == glr::AdmissionPolicy::ExactSimulation && !has_controls(table) &&
         table.unconditional_advance.size() >= table.num_states && table.advance.size() >= table.num_states;
}

// Advance rows number the end of input num_terminals; terminal sets here
// never hold it, so the rows compare word by word as they are.
bool row_intersects(const std::vector<base::BitSet>& rows, std::uint32_t s, const base::BitSet& set) {
  return !rows[s].is_disjoint(set);
}

}  // namespace

std::uint8_t exact_simulation_prefilter_may_advance_on_any(const Constraint& constraint, const ParserGss& stacks,
                                                           const base::BitSet& terminals) {
  const glr::GLRTable& table = lr_table(constraint);
  if (!rows_cover_states(table)) return 2;
  absl::InlinedVector<std::uint32_t, 8> tops;
  stacks.for_each_top_value([&](std::uint32_t s) { tops.push_back(s); });
  if (tops.empty()) return 0;
  bool possible = false;
  for (const std::uint32_t s : tops) {
    if (s >= table.num_states) return 2;
    if (row_intersects(table.unconditional_advance, s, terminals)) return 1;
    possible = possible || row_intersects(table.advance, s, terminals);
  }
  if (!possible) return 0;
  // No certain row met the set, so a top advances only on a terminal its
  // row has an action for. One such terminal per top is a disjoint per-top
  // question the bounded step answers without the general engine.
  absl::InlinedVector<std::pair<std::uint32_t, std::uint32_t>, 8> pairs;
  bool one_per_top = true;
  for (const std::uint32_t s : tops) {
    if (s >= table.action.size()) return 2;
    std::optional<std::uint32_t> only;
    for (const auto [x, action] : table.action[s]) {
      if (x >= terminals.len() || !terminals.contains(x) || table.unconditional_advance[s].contains(x)) continue;
      if (only.has_value()) {
        one_per_top = false;
        break;
      }
      only = x;
    }
    if (!one_per_top) break;
    if (only.has_value()) pairs.emplace_back(s, *only);
  }
  if (one_per_top && !pairs.empty()) {
    if (const std::uint8_t answer = glr::stack_may_advance_disjoint_top_terminals_bounded(table, stacks, pairs);
        answer != 2) {
      return answer;
    }
  }
  return glr::stack_may_advance_on_any(table, stacks, terminals) ? 1 : 0;
}

base::BitSet exact_simulation_prefiltered_admitted_terminals(const Constraint& constraint, const ParserGss& stacks,
                                                              const base::BitSet& candidates) {
  if (const auto& parser = constraint.template_parser) {
    return from_parser_candidates(parser->admitted(stacks, to_parser_candidates(*parser, candidates)),
                                  candidates.len());
  }
  if (std::optional<base::BitSet> admitted = sparse_direct_regular_admitted(constraint, stacks, candidates)) {
    return std::move(*admitted);
  }
  const glr::GLRTable& table = lr_table(constraint);
  if (!rows_cover_states(table)) return glr::stack_admissible_terminals(table, stacks, candidates);
  base::BitSet certain(candidates.len());
  base::BitSet undecided(candidates.len());
  bool missing_row = false;
  stacks.for_each_top_value([&](std::uint32_t s) {
    if (s >= table.num_states) {
      missing_row = true;
      return;
    }
    certain.union_with(table.unconditional_advance[s].intersection(candidates));
    undecided.union_with(table.advance[s].intersection(candidates));
  });
  if (missing_row) return glr::stack_admissible_terminals(table, stacks, candidates);
  certain.truncate(candidates.len());
  undecided.truncate(candidates.len());
  undecided = undecided.difference(certain);
  if (undecided.is_empty()) return certain;
  certain.union_with(glr::stack_admissible_terminals(table, stacks, undecided));
  return certain;
}

base::BitSet exact_admitted_terminals_for_candidates(const Constraint& constraint, const ParserGss& stacks,
                                                      const base::BitSet& candidates) {
  return exact_simulation_prefiltered_admitted_terminals(constraint, stacks, candidates);
}

// ---- End-state liveness through the admission cache.

namespace {

bool admits_or_ignores(const Constraint& constraint, const base::BitSet& futures, const base::BitSet& admitted) {
  return !futures.is_disjoint(admitted) || runtime_future_contains_ignore(constraint, futures);
}

// The union of the future terminals of the end states that need a parser
// answer, and how many did.
std::pair<base::BitSet, std::size_t> batched_futures(const Constraint& constraint,
                                                      std::span<const std::uint32_t> end_states) {
  base::BitSet all(scoped(constraint) ? scoped_terminal_count(constraint) : parser_terminal_count(constraint));
  std::size_t k = 0;
  for (const std::uint32_t e : end_states) {
    if (is_reset_state(constraint, e)) continue;
    ++k;
    all.union_with(future_terminals(constraint, e));
  }
  return {std::move(all), k};
}

}  // namespace

std::size_t admission_cache_entry_index(CommitBuffers& buffers, const ParserGss& stacks, std::uint64_t bits) {
  auto& cache = buffers.admission_cache;
  for (std::size_t i = 0; i < cache.size(); ++i) {
    if (cache[i].stacks.top().get() == stacks.top().get()) return i;
  }
  if (cache.size() == CommitBuffers::kAdmissionCacheEntries) cache.erase(cache.begin());
  cache.push_back(ParserAdmissionCacheEntry{stacks, base::BitSet(bits), base::BitSet(bits), {}});
  return cache.size() - 1;
}

std::pair<bool, std::size_t> cached_batched_end_state_admission(const Constraint& constraint, const ParserGss& stacks,
                                                                std::span<const std::uint32_t> end_states,
                                                                CommitBuffers& buffers) {
  auto [all, k] = batched_futures(constraint, end_states);
  if (k < 2) return {false, 0};
  const std::size_t i = admission_cache_entry_index(buffers, stacks, all.len());
  ParserAdmissionCacheEntry& entry = buffers.admission_cache[i];
  const base::BitSet fresh = all.difference(entry.tried);
  if (!fresh.is_empty()) {
    entry.admitted.union_with(exact_admitted_terminals_for_candidates(constraint, stacks, fresh));
    entry.tried.union_with(fresh);
  }
  return {true, i};
}

bool end_state_may_advance_from_cache_entry(const Constraint& constraint, std::uint32_t end_state,
                                            const ParserAdmissionCacheEntry& entry) {
  if (is_reset_state(constraint, end_state)) return true;
  return admits_or_ignores(constraint, future_terminals(constraint, end_state), entry.admitted);
}

namespace {

// The admission-cache test of a single non-reset end state whose future
// terminals are `futures`.
bool cached_futures_may_advance(const Constraint& constraint, const ParserGss& stacks, const base::BitSet& futures,
                                CommitBuffers& buffers) {
  ParserAdmissionCacheEntry& entry =
      buffers.admission_cache[admission_cache_entry_index(buffers, stacks, futures.len())];
  if (futures.is_subset(entry.tried)) return admits_or_ignores(constraint, futures, entry.admitted);
  for (const auto& [set, answer] : entry.single_results) {
    if (set == futures) return answer;
  }
  const bool answer = parser_may_advance_on_any(constraint, stacks, futures) ||
                      runtime_future_contains_ignore(constraint, futures);
  if (entry.single_results.size() == ParserAdmissionCacheEntry::kSingleResults) {
    entry.single_results.erase(entry.single_results.begin());
  }
  entry.single_results.emplace_back(futures, answer);
  return answer;
}

}  // namespace

bool cached_single_end_state_may_advance(const Constraint& constraint, const ParserGss& stacks,
                                         std::uint32_t end_state, CommitBuffers& buffers) {
  if (is_reset_state(constraint, end_state)) return true;
  return cached_futures_may_advance(constraint, stacks, future_terminals(constraint, end_state), buffers);
}

bool remembered_single_end_state_may_advance(const Constraint& constraint, const ParserGss& stacks,
                                             std::uint32_t end_state, CommitBuffers& buffers) {
  if (is_reset_state(constraint, end_state)) return true;
  const base::BitSet futures = future_terminals(constraint, end_state);
  if (const std::optional<bool> known = buffers.find_liveness(stacks, futures)) return *known;
  const bool alive = cached_futures_may_advance(constraint, stacks, futures, buffers);
  buffers.remember_liveness(stacks, futures, alive);
  return alive;
}

bool end_state_may_advance_with_batch(const Constraint& constraint, const ParserGss& stacks, std::uint32_t end_state,
                                      const std::optional<base::BitSet>& batch) {
  if (!batch.has_value()) return end_state_may_advance(constraint, stacks, end_state);
  if (is_reset_state(constraint, end_state)) return true;
  return admits_or_ignores(constraint, future_terminals(constraint, end_state), *batch);
}

std::optional<base::BitSet> batched_end_state_admitted_terminals(const Constraint& constraint,
                                                                  const ParserGss& stacks,
                                                                  std::span<const std::uint32_t> end_states) {
  auto [all, k] = batched_futures(constraint, end_states);
  if (k < 2) return std::nullopt;
  return exact_simulation_prefiltered_admitted_terminals(constraint, stacks, all);
}

// ---- Matches the stacks can act on.

std::optional<ActionableTerminals> ActionableTerminals::from_gss(const Constraint&, const ParserGss& stacks) {
  ActionableTerminals out;
  if (std::optional<std::uint32_t> single = stacks.single_top_value()) {
    out.form = Form::SingleState;
    out.states.push_back(*single);
    return out;
  }
  stacks.for_each_top_value([&](std::uint32_t value) {
    if (std::find(out.states.begin(), out.states.end(), value) == out.states.end()) out.states.push_back(value);
  });
  if (out.states.empty()) return std::nullopt;
  return out;
}

namespace {

bool actionable_at(const Constraint& constraint, std::uint32_t state, std::uint32_t terminal) {
  if (const auto& parser = constraint.template_parser) {
    // The top row of possible terminals; a composed parser has none.
    if (parser->composition) return true;
    const std::uint32_t bit = terminal == kEndOfInputTerminal ? parser->terminal_count : terminal;
    return state < parser->possible.size() && bit < parser->possible[state].len() &&
           parser->possible[state].contains(bit);
  }
  const glr::GLRTable& table = lr_table(constraint);
  if (table.advance.size() == table.num_states) {
    const std::uint32_t bit = terminal == kEndOfInputTerminal ? table.num_terminals : terminal;
    if (bit > table.num_terminals || state >= table.advance.size()) return false;
    return table.advance[state].contains(bit);
  }
  if (state >= table.action.size()) return false;
  return table.action[state].get(terminal) != nullptr;
}

}  // namespace

bool is_actionable_terminal(const std::optional<ActionableTerminals>& actionable, const Constraint& constraint,
                            std::uint32_t terminal) {
  if (!actionable.has_value()) return true;
  return std::any_of(actionable->states.begin(), actionable->states.end(),
                     [&](std::uint32_t s) { return actionable_at(constraint, s, terminal); });
}

absl::InlinedVector<NormalizedMatch, 16> collect_unique_actionable_matches(
    const Constraint& constraint, const std::optional<ActionableTerminals>& actionable,
    std::optional<std::uint32_t> ignore_terminal, std::span<const lexer::TokenizerMatch> matches) {
  absl::InlinedVector<NormalizedMatch, 16> out;
  for (const lexer::TokenizerMatch& m : matches) {
    const bool is_ignore = is_ignore_terminal(constraint, ignore_terminal, m.id);
    if (!is_ignore && !is_actionable_terminal(actionable, constraint, m.id)) continue;
    const std::size_t width = static_cast<std::size_t>(m.width);
    // Lists are short: a linear scan keeps the first occurrence and the order.
    const bool seen = std::any_of(out.begin(), out.end(),
                                  [&](const NormalizedMatch& o) { return o.width == width && o.terminal == m.id; });
    if (!seen) out.push_back(NormalizedMatch{width, m.id, is_ignore});
  }
  return out;
}

// ---- Record states.

namespace {

// Per terminal, the states `record_state` moves, ascending, each with its
// class's smallest state, and a unit repeat's band of counts that all move
// to one state (kept as a range: a counter may have 2^31 counts); empty when
// the terminal's classes are out of reach.
struct MovedStates {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  std::uint32_t band_first = 1;  // none while band_first > band_last
  std::uint32_t band_last = 0;
  std::uint32_t band_to = 0;

  std::size_t size() const { return pairs.size() + (band_first <= band_last ? 1 : 0); }
  std::uint32_t written(std::uint32_t state) const {
    if (band_first <= state && state <= band_last) return band_to;
    const auto it = std::lower_bound(pairs.begin(), pairs.end(), std::pair(state, std::uint32_t{0}));
    return it != pairs.end() && it->first == state ? it->second : state;
  }
};

// A unit repeat's counts, for the closed form: which counts are read as
// states of their own, and where the others' rows lead.
//
// Count c of C{min,max} is a kill from max(min, 1) on; below it, its class
// is "a kill after exactly min - c body bytes", one class per distance. A
// physical state can share such a class only through a chain of as many
// physical states (no byte leads into the root, nor into a count but the
// root's into count 1), so the counts more than `physical + 2` below min keep
// classes of their own, none of them moved, and the root's target among
// them (count 1) stands for a class nothing else has: a sentinel. The
// kills past max(min, 1) + 1 and short of max read "body: a kill" as the
// first of them does and move with it. So the counts from `lo` to
// max(min, 1) + 1 and max itself are read, a few bytes each.
struct UnitRepeatCounts {
  const lexer::VirtualZeroMinUnitRepeatRuntime* runtime = nullptr;
  std::uint64_t lo = 1;   // the lowest count read
  std::uint64_t hi = 0;   // the highest count read below max (band's representative when < max)
  std::uint32_t state(std::uint64_t count) const {
    return static_cast<std::uint32_t>(runtime->physical_state_count() + count - 1);
  }
  std::uint64_t count(std::uint32_t state) const { return std::uint64_t{state} - runtime->physical_state_count() + 1; }
};

// The closed form applies to the terminal of a tokenizer's only virtual
// runtime when that is a unit repeat whose counts follow the physical
// states.
const lexer::VirtualZeroMinUnitRepeatRuntime* unit_repeat_of(const lexer::Tokenizer& tok, std::uint32_t terminal) {
  const auto& runtime = tok.virtual_unit_repeat();
  if (runtime == nullptr || runtime->terminal() != terminal || runtime->physical_state_count() != tok.num_states() ||
      !tok.virtual_residuals().empty() || !tok.virtual_repeat_intersections().empty()) {
    return nullptr;
  }
  return runtime.get();
}

// A record's pair (s, t) is read through the bytes after s alone: it dies at
// the first of them that completes t, lives on where t can still complete,
// and is dropped where it cannot. So a state reached after at least one byte
// is one of three things for t: a kill (t matches there: nothing after it is
// read), dead (t can no longer complete), or a state whose own bytes decide.
// The classes are those of the deterministic tokenizer with every kill made
// one absorbing state and every dead state one other, refined Moore-style;
// a record's state then belongs to the class of its byte row. Found for
// tokenizers without epsilon edges, or with them out of state 0 alone, and
// within the budgets.
MovedStates moved_record_states(const Constraint& constraint, std::uint32_t terminal, std::uint32_t reset,
                                const RecordClassRoad& road) {
  const lexer::Tokenizer& tok = *constraint.tokenizer;
  if (terminal >= tok.num_terminals()) return {};
  constexpr std::uint32_t kNone = 0xFFFFFFFF;
  constexpr std::uint32_t kKill = 0;  // the class of every kill; other classes count from 1
  const std::uint32_t n = tok.num_states();
  if (n > kRecordClassScanStates) return {};
  // Epsilon edges out of state 0 alone (its dispatch to the terminals'
  // roots) leave every other state's run a plain byte walk: 0 is never
  // moved, nothing moves onto it, and a byte into it refuses below.
  const bool start_epsilon = tok.has_epsilon_transitions();
  if (start_epsilon) {
    for (std::uint32_t s = 1; s < n; ++s) {
      if (tok.state_has_epsilon_transitions(s)) return {};
    }
  }
  std::vector<std::uint32_t> index(n, kNone);
  // The live states of virtual runtimes, met through the rows of live
  // states: a repeat's counter states lie there, one id per count.
  absl::flat_hash_map<std::uint32_t, std::uint32_t> virtual_index;
  // Physical live states ascending, then virtual ones as met (or the
  // counts the closed form reads, ascending, and its sentinel).
  std::vector<std::uint32_t> live;
  // kKill for a kill, 1 for another state, 2 for the closed form's
  // sentinel, which no state shares a class with.
  std::vector<std::uint8_t> kind;
  const auto add_live = [&](std::uint32_t s) {
    live.push_back(s);
    kind.push_back(tok.state_finalizers(s).contains(terminal) ? kKill : 1);
  };
  for (std::uint32_t s = 0; s < n; ++s) {
    const bool matches = tok.state_finalizers(s).contains(terminal);
    if (!matches && !tok.state_futures(s).contains(terminal)) continue;
    if (live.size() == kRecordClassMaxStates) return {};
    index[s] = static_cast<std::uint32_t>(live.size());
    add_live(s);
  }
  UnitRepeatCounts counts;
  std::uint32_t sentinel = kNone;
  // Where the closed form does not hold, the counts are read as any other
  // states are, within the same budgets.
  const RecordClassRoad reading{false, road.virtual_work_budget, road.work_budget};
  // A reset among the counts is read by number: every transition is read.
  if (road.unit_repeat_closed_form && reset < n) counts.runtime = unit_repeat_of(tok, terminal);
  if (counts.runtime != nullptr) {
    const std::uint64_t min = counts.runtime->min();
    const std::uint64_t max = counts.runtime->max();
    const std::uint64_t kills = std::max<std::uint64_t>(min, 1);
    const std::uint64_t reach = live.size() + 2;
    counts.lo = min > reach + 1 ? min - reach : 1;
    counts.hi = std::min(max, kills + 1);
    if (counts.hi == max) --counts.hi;
    if (live.size() + (counts.hi + 1 - counts.lo) + 2 > kRecordClassMaxStates) {
      return moved_record_states(constraint, terminal, reset, reading);
    }
    for (std::uint64_t c = counts.lo; c <= counts.hi; ++c) {
      virtual_index.emplace(counts.state(c), static_cast<std::uint32_t>(live.size()));
      add_live(counts.state(c));
    }
    virtual_index.emplace(counts.state(max), static_cast<std::uint32_t>(live.size()));
    add_live(counts.state(max));
    if (counts.lo > 1) {
      sentinel = static_cast<std::uint32_t>(live.size());
      live.push_back(kNone);
      kind.push_back(2);
    }
  }
  // The live index of a live target, kNone for a dead one; a virtual one
  // not met before is added. Refuses (nullopt) where the classes are out of
  // reach: past the budgets, a dynamic id, or a virtual state with epsilon
  // edges.
  const auto live_index = [&](std::uint32_t target) -> std::optional<std::uint32_t> {
    if (target < n) return index[target];
    if (target >= lexer::VIRTUAL_STATE_ID_LIMIT || !tok.state_is_virtual_runtime(target)) return std::nullopt;
    if (const auto it = virtual_index.find(target); it != virtual_index.end()) return it->second;
    if (counts.runtime != nullptr) {
      // A count not read: below `lo`, the root's count 1; else a kill
      // between the band's first count and max, read as that count.
      if (counts.count(target) < counts.lo) return sentinel;
      const auto band = virtual_index.find(counts.state(counts.hi));
      if (band == virtual_index.end()) return std::nullopt;
      return band->second;
    }
    if (!tok.state_finalizers(target).contains(terminal) && !tok.state_futures(target).contains(terminal)) {
      virtual_index.emplace(target, kNone);
      return kNone;
    }
    if (live.size() == kRecordClassMaxStates || tok.state_has_epsilon_transitions(target)) return std::nullopt;
    const auto at = static_cast<std::uint32_t>(live.size());
    virtual_index.emplace(target, at);
    add_live(target);
    return at;
  };
  // Each live state's byte row: (byte, live index of the target); dead
  // targets are left out.
  std::vector<std::vector<std::pair<std::uint8_t, std::uint32_t>>> rows;
  std::uint64_t work = 0;
  std::uint64_t virtual_work = 0;
  for (std::size_t i = 0; i < live.size(); ++i) {
    rows.emplace_back();
    if (i == sentinel) continue;
    const bool is_virtual = live[i] >= n;
    lexer::TokenizerTransitionsIter it = tok.transitions_from(live[i]);
    while (std::optional<lexer::CharTransition> c = it.next()) {
      if (++work > road.work_budget) return {};
      if (is_virtual && ++virtual_work > road.virtual_work_budget) return {};
      // A byte into state 0 goes on at its closure, which its row does not
      // show.
      if (start_epsilon && c->target == 0) return {};
      // The closed form holds while the counts are entered only at the
      // root's count 1 and nothing but state 0 leads into the root; else
      // every transition is read.
      if (counts.runtime != nullptr && !is_virtual &&
          (c->target == counts.runtime->root_state() ||
           (c->target >= n && (live[i] != counts.runtime->root_state() || c->target != counts.state(1))))) {
        return moved_record_states(constraint, terminal, reset, reading);
      }
      const std::optional<std::uint32_t> target = live_index(c->target);
      if (!target.has_value()) return {};
      if (*target != kNone) rows[i].emplace_back(c->byte, *target);
    }
  }
  // Moore refinement of the non-kill states as targets; a row reads its
  // targets' classes, kills all as kKill.
  std::vector<std::uint32_t> cls(live.size(), 1);
  for (std::size_t i = 0; i < live.size(); ++i) {
    if (kind[i] == kKill) cls[i] = kKill;
  }
  using Signature = std::pair<std::uint32_t, std::vector<std::pair<std::uint8_t, std::uint32_t>>>;
  const auto signature = [&](std::size_t i, bool as_target) {
    Signature sig{as_target ? kind[i] : 1, {}};
    sig.second.reserve(rows[i].size());
    for (const auto& [byte, target] : rows[i]) sig.second.emplace_back(byte, cls[target]);
    return sig;
  };
  std::size_t classes = 0;
  while (true) {
    absl::flat_hash_map<Signature, std::uint32_t> ids;
    std::vector<std::uint32_t> next(live.size(), kKill);
    for (std::size_t i = 0; i < live.size(); ++i) {
      if (kind[i] == kKill) continue;
      work += rows[i].size() + 1;
      if (work > road.work_budget) return {};
      next[i] = ids.try_emplace(signature(i, true), static_cast<std::uint32_t>(ids.size() + 1)).first->second;
    }
    cls = std::move(next);
    // Refinement only splits classes: an unchanged count is the fixed point.
    if (ids.size() == classes) break;
    classes = ids.size();
  }
  // A record's own state is read by its row, a kill's included.
  absl::flat_hash_map<Signature, std::uint32_t> smallest;
  std::vector<Signature> own(live.size());
  // State 0 starts its runs at the dispatch roots and the reset state is
  // read by number: both stay what they are, and nothing moves onto them.
  const auto kept = [&](std::size_t i) { return i == sentinel || live[i] == 0 || live[i] == reset; };
  for (std::size_t i = 0; i < live.size(); ++i) {
    if (kept(i)) continue;
    own[i] = signature(i, false);
    const auto [it, first] = smallest.try_emplace(own[i], live[i]);
    if (!first) it->second = std::min(it->second, live[i]);
  }
  MovedStates moved;
  for (std::size_t i = 0; i < live.size(); ++i) {
    if (kept(i)) continue;
    const std::uint32_t to = smallest.at(own[i]);
    if (to != live[i]) moved.pairs.emplace_back(live[i], to);
  }
  std::sort(moved.pairs.begin(), moved.pairs.end());
  if (counts.runtime != nullptr && counts.hi + 1 < counts.runtime->max()) {
    // The kills past `hi` and short of max row as `hi` does.
    const std::uint32_t hi = counts.state(counts.hi);
    moved.band_first = hi + 1;
    moved.band_last = counts.state(counts.runtime->max() - 1);
    moved.band_to = moved.written(hi);
  }
  return moved;
}

struct RecordClassEntry {
  std::uint64_t identity = 0;  // the tokenizer's process-unique identity
  std::uint32_t reset = 0;
  bool closed_form = true;  // the record's road (RecordClassRoad::unit_repeat_closed_form)
  std::weak_ptr<const lexer::Tokenizer> tokenizer;  // to drop the entry once the tokenizer is gone
  absl::flat_hash_map<std::uint32_t, std::shared_ptr<const MovedStates>> by_terminal;
  std::size_t pairs = 0;
};

struct RecordClassTable {
  fork_safe::SharedMutex mutex;
  std::vector<RecordClassEntry> entries;  // oldest first
  std::size_t pairs = 0;
};

RecordClassTable& record_class_table() {
  static RecordClassTable* table = new RecordClassTable();  // never destroyed: commits may run at exit
  return *table;
}

// Made as the library loads: a fork while a thread makes it on its first
// commit would leave the child waiting on the static's guard forever.
[[maybe_unused]] const bool record_class_table_made = (record_class_table(), true);

std::vector<RecordClassEntry>::iterator find_entry(RecordClassTable& table, std::uint64_t identity,
                                                  std::uint32_t reset, bool closed_form) {
  return std::find_if(table.entries.begin(), table.entries.end(), [&](const RecordClassEntry& e) {
    return e.identity == identity && e.reset == reset && e.closed_form == closed_form;
  });
}

void erase_entry(RecordClassTable& table, std::vector<RecordClassEntry>::iterator at) {
  table.pairs -= at->pairs;
  table.entries.erase(at);
}

std::shared_ptr<const MovedStates> moved_for(const Constraint& constraint, std::uint32_t terminal) {
  RecordClassTable& table = record_class_table();
  const std::uint64_t identity = constraint.tokenizer->identity();
  const std::uint32_t reset = initial_tokenizer_state(constraint);
  const RecordClassRoad road{constraint.unit_repeat_record_classes};
  {
    std::shared_lock lock(table.mutex);
    const auto entry = find_entry(table, identity, reset, road.unit_repeat_closed_form);
    if (entry != table.entries.end()) {
      if (auto it = entry->by_terminal.find(terminal); it != entry->by_terminal.end()) return it->second;
    }
  }
  auto made = std::make_shared<const MovedStates>(moved_record_states(constraint, terminal, reset, road));
  std::unique_lock lock(table.mutex);
  for (auto it = table.entries.begin(); it != table.entries.end();) {
    if (it->tokenizer.expired()) {
      table.pairs -= it->pairs;
      it = table.entries.erase(it);
    } else {
      ++it;
    }
  }
  auto entry = find_entry(table, identity, reset, road.unit_repeat_closed_form);
  if (entry != table.entries.end()) {
    if (auto it = entry->by_terminal.find(terminal); it != entry->by_terminal.end()) return it->second;
  } else {
    if (table.entries.size() >= kRecordClassTokenizers) erase_entry(table, table.entries.begin());
    table.entries.push_back(
        RecordClassEntry{identity, reset, road.unit_repeat_closed_form, constraint.tokenizer, {}, 0});
    entry = std::prev(table.entries.end());
  }
  // Room is made by dropping the oldest other tokenizers; a list that does
  // not fit even then is used once and not kept.
  while (table.pairs + made->size() > kRecordClassPairs && table.entries.front().identity != identity) {
    erase_entry(table, table.entries.begin());
  }
  entry = find_entry(table, identity, reset, road.unit_repeat_closed_form);
  if (table.pairs + made->size() <= kRecordClassPairs) {
    entry->by_terminal.emplace(terminal, made);
    entry->pairs += made->size();
    table.pairs += made->size();
  }
  return made;
}

bool record_states_movable(const Constraint& constraint) {
  return !scoped(constraint) && !constraint.composition.static_dynamic_overlay.has_value() &&
         !constraint.static_tables.runtime_source_state_offset.has_value() && constraint.tokenizer != nullptr;
}

}  // namespace

std::uint32_t record_state(const Constraint& constraint, std::uint32_t state, std::uint32_t terminal) {
  if (state == 0 || !record_states_movable(constraint)) return state;
  return moved_for(constraint, terminal)->written(state);
}

std::vector<std::uint32_t> record_states_on_road(const Constraint& constraint, std::uint32_t terminal,
                                                 std::span<const std::uint32_t> states, const RecordClassRoad& road) {
  std::vector<std::uint32_t> out(states.begin(), states.end());
  if (!record_states_movable(constraint)) return out;
  const MovedStates moved = moved_record_states(constraint, terminal, initial_tokenizer_state(constraint), road);
  for (std::uint32_t& s : out) {
    if (s != 0) s = moved.written(s);
  }
  return out;
}

// ---- Future-terminal accumulators.

namespace {

// The states written into the records for the end states from which the
// lexer can still complete `terminal`, in end-state order.
WrittenStates written_future_states(const Constraint& constraint, std::span<const std::uint32_t> end_states,
                                    std::uint32_t terminal) {
  WrittenStates written;
  for (const std::uint32_t s : end_states) {
    if (future_terminals(constraint, s).contains(terminal)) written.push_back(record_state(constraint, s, terminal));
  }
  return written;
}

glr::DisallowAlternatives with_disallowed(const glr::DisallowAlternatives& acc, std::span<const std::uint32_t> written,
                                          std::uint32_t terminal) {
  // Every record grows by the same pairs; none dies.
  return *acc.map_records([&](const glr::TerminalsDisallowed& record) -> std::optional<glr::TerminalsDisallowed> {
    glr::TerminalsDisallowed out = record;
    for (const std::uint32_t s : written) out = out.with_insert(s, terminal);
    return out;
  });
}

ParserGss with_disallowed_on_every_path(const ParserGss& stacks, std::span<const std::uint32_t> written,
                                        std::uint32_t terminal) {
  if (written.empty()) return stacks;
  return stacks.apply<glr::DisallowAlternatives>(
      [&](const glr::DisallowAlternatives& acc) { return with_disallowed(acc, written, terminal); });
}

}  // namespace

ParserGss apply_future_terminal_disallow_for_states(const Constraint& constraint,
                                                    std::span<const std::uint32_t> end_states,
                                                    std::uint32_t terminal, const ParserGss& stacks) {
  if (end_states.empty() || stacks.is_empty()) return stacks;
  return with_disallowed_on_every_path(stacks, written_future_states(constraint, end_states, terminal), terminal);
}

glr::DisallowAlternatives apply_future_terminal_disallow_to_accumulator(const Constraint& constraint,
                                                                       std::span<const std::uint32_t> end_states,
                                                                       std::uint32_t terminal,
                                                                       const glr::DisallowAlternatives& acc) {
  const WrittenStates written = written_future_states(constraint, end_states, terminal);
  return written.empty() ? acc : with_disallowed(acc, written, terminal);
}

std::optional<glr::TerminalsDisallowed> advance_terminals_disallowed_over_bytes(
    const Constraint& constraint, const glr::TerminalsDisallowed& acc, std::span<const std::uint8_t> bytes,
    const std::optional<CachedScan>& cached) {
  if (empty_acc(acc)) return acc;
  glr::TerminalMap next;
  bool dies = false;
  acc.for_each_group([&](std::uint32_t state, glr::TerminalSetRef terminals) {
    if (dies) return;
    lexer::TokenizerExecResult own;
    std::span<const std::uint32_t> end_states;
    std::span<const lexer::TokenizerMatch> matches;
    if (cached.has_value() && cached->state == state) {
      end_states = cached->end_states;
      matches = cached->matches;
    } else {
      own = execute_tokenizer_from_state_small(constraint, bytes, state);
      end_states = own.end_states;
      matches = own.matches;
    }
    for (const lexer::TokenizerMatch& m : matches) {
      if (terminals.contains(m.id)) {
        dies = true;
        return;
      }
    }
    for (const std::uint32_t e : end_states) {
      const base::BitSet futures = future_terminals(constraint, e);
      for (std::size_t i = 0; i < terminals.size(); ++i) {
        if (futures.contains(terminals[i])) next[record_state(constraint, e, terminals[i])].insert(terminals[i]);
      }
    }
  });
  if (dies) return std::nullopt;
  return glr::TerminalsDisallowed::from_map(std::move(next));
}

ParserGss prune_single_initial_state_for_parts(const Constraint& constraint, const ParserGss& stacks,
                                               std::uint32_t state, std::span<const std::uint8_t> bytes,
                                               std::span<const std::uint32_t> end_states,
                                               std::span<const lexer::TokenizerMatch> matches,
                                               CommitBuffers* buffers) {
  const std::optional<CachedScan> cached = CachedScan{state, end_states, matches};
  auto prune = [&](const glr::DisallowAlternatives& acc) {
    return acc.map_records([&](const glr::TerminalsDisallowed& record) {
      return advance_terminals_disallowed_over_bytes(constraint, record, bytes, cached);
    });
  };
  if (buffers == nullptr || !remembers_walks(stacks)) return stacks.apply_and_prune_keeping_unchanged(prune);
  // The map reads the state and the bytes (the scan is theirs): kept
  // results stand for the state while the bytes stay the same.
  if (!std::ranges::equal(bytes, buffers->pruned_over)) {
    buffers->pruned_walks.clear();
    buffers->pruned_over.assign(bytes.begin(), bytes.end());
  }
  return stacks.apply_and_prune_keeping_unchanged(prune, buffers->pruned_walks, state);
}

std::optional<glr::TerminalsDisallowed> prune_single_initial_state_for_terminal(
    const glr::TerminalsDisallowed& acc, std::uint32_t source_state, std::uint32_t terminal,
    std::optional<std::uint32_t> end_state) {
  if (empty_acc(acc)) return acc;
  const std::optional<glr::TerminalSetRef> group = acc.get(source_state);
  if (group.has_value() && group->contains(terminal)) return std::nullopt;
  if (!end_state.has_value() || !group.has_value()) return glr::TerminalsDisallowed();
  glr::TerminalMap moved;
  for (std::size_t i = 0; i < group->size(); ++i) moved[*end_state].insert((*group)[i]);
  return glr::TerminalsDisallowed::from_map(std::move(moved));
}

std::optional<glr::TerminalsDisallowed> advance_uniform_disallowed_interest_only(const Constraint& constraint,
                                                                                 const glr::TerminalsDisallowed& acc,
                                                                                 std::span<const std::uint8_t> bytes) {
  if (constraint.tokenizer_has_epsilon_transitions) return std::nullopt;
  if (empty_acc(acc)) return acc;
  glr::TerminalMap next;
  bool dies = false;
  acc.for_each_group([&](std::uint32_t state, glr::TerminalSetRef terminals) {
    if (dies) return;
    std::uint32_t c = state;
    for (const std::uint8_t byte : bytes) {
      const std::int32_t to = transition(constraint.tokenizer_fast_transitions, *constraint.tokenizer, c, byte);
      if (to < 0) return;  // the group's run dies, the path does not
      c = static_cast<std::uint32_t>(to);
      for (const std::uint32_t matched : constraint.tokenizer->matched_terminals_iter(c)) {
        if (terminals.contains(matched)) {
          dies = true;
          return;
        }
      }
    }
    const base::BitSet futures = future_terminals(constraint, c);
    for (std::size_t i = 0; i < terminals.size(); ++i) {
      if (futures.contains(terminals[i])) next[record_state(constraint, c, terminals[i])].insert(terminals[i]);
    }
  });
  if (dies) return std::nullopt;
  return glr::TerminalsDisallowed::from_map(std::move(next));
}

std::optional<glr::TerminalsDisallowed> prune_uniform_accumulator_for_parts(
    const Constraint& constraint, const std::optional<ActionableTerminals>& actionable,
    const glr::TerminalsDisallowed& acc, std::uint32_t source_state, std::span<const std::uint32_t> end_states,
    std::span<const lexer::TokenizerMatch> matches) {
  if (empty_acc(acc)) return acc;
  const std::optional<glr::TerminalSetRef> group = acc.get(source_state);
  if (group.has_value()) {
    for (const lexer::TokenizerMatch& m : matches) {
      if (constraint.ignore_terminal != m.id && is_actionable_terminal(actionable, constraint, m.id) &&
          group->contains(m.id)) {
        return std::nullopt;
      }
    }
  }
  if (std::optional<glr::TerminalsDisallowed> remapped = acc.try_remap_single_state_inline(source_state, end_states)) {
    return remapped;
  }
  if (!group.has_value() || end_states.empty() || group->size() == 0) return glr::TerminalsDisallowed();
  glr::TerminalMap moved;
  for (const std::uint32_t e : end_states) {
    for (std::size_t i = 0; i < group->size(); ++i) moved[e].insert((*group)[i]);
  }
  return glr::TerminalsDisallowed::from_map(std::move(moved));
}

BatchedAccumulators collect_batched_accumulators(const ParserGss& stacks) {
  BatchedAccumulators out;
  (void)stacks.all_accs_satisfy([&](const glr::DisallowAlternatives& acc) {
    if (acc.is_unguarded() || std::find(out.accs.begin(), out.accs.end(), acc) != out.accs.end()) return true;
    if (out.accs.size() == BatchedAccumulators::kMax) {
      out.overflow = true;
      return false;
    }
    out.accs.push_back(acc);
    return true;
  });
  return out;
}

ParserGss apply_batched_accumulator_successors(const ParserGss& stacks, const BatchedAccumulators& batch,
                                               std::span<const std::optional<glr::DisallowAlternatives>> successors) {
  return stacks.apply_and_prune_keeping_unchanged(
      [&](const glr::DisallowAlternatives& acc) -> std::optional<glr::DisallowAlternatives> {
        if (acc.is_unguarded()) return acc;
        const auto it = std::find(batch.accs.begin(), batch.accs.end(), acc);
        const std::size_t i = static_cast<std::size_t>(it - batch.accs.begin());
        if (it == batch.accs.end() || i >= successors.size()) return std::nullopt;
        return successors[i];
      });
}

// ---- Memoised advance and the per-offset queues.

std::optional<ParserGss> advance_terminal_match(const Constraint& constraint, const ParserGss& stacks,
                                                std::uint32_t terminal, const lexer::TokenizerExecResult& scan,
                                                CommitBuffers& buffers,
                                                AdvancesByTerminal& advance_memo_by_terminal) {
  for (const auto& [known, advanced] : advance_memo_by_terminal) {
    if (known != terminal) continue;
    if (advanced.is_empty()) return std::nullopt;
    return advanced;
  }
  const auto key = std::make_pair(static_cast<const void*>(stacks.top().get()), terminal);
  CommitBuffers::AdvanceMemoEntry* entry = buffers.find_advance(key);
  if (entry == nullptr) {
    entry = &buffers.remember_advance(key, {stacks, advance_parser_stacks(constraint, stacks, terminal), {}, {}});
  }
  // The records depend on the end states only through the states written
  // for them, which the count states of one counted terminal share.
  WrittenStates written;
  if (!entry->advanced.is_empty()) written = written_future_states(constraint, scan.end_states, terminal);
  if (!entry->guarded.has_value() || entry->written != written) {
    entry->guarded = with_disallowed_on_every_path(entry->advanced, written, terminal);
    entry->written = std::move(written);
  }
  ParserGss result = *entry->guarded;
  advance_memo_by_terminal.emplace_back(terminal, result);
  if (result.is_empty()) return std::nullopt;
  return result;
}

void merge_parser_state(StateGraphs& map, std::uint32_t state, ParserGss stacks,
                        glr::UpperUnionMemo<glr::DisallowAlternatives>* across) {
  // States mostly arrive in ascending order (a flush's groups, a map's
  // entries): a state past the last one is appended without a search.
  if (map.empty() || std::prev(map.end())->first < state) {
    map.emplace_hint(map.end(), state, std::move(stacks));
    return;
  }
  // try_emplace leaves `stacks` as it was when the state is already there.
  auto [it, inserted] = map.try_emplace(state, std::move(stacks));
  if (!inserted) merge_stack_graphs_into(it->second, stacks, across);
}

void StagedMerges::add(std::size_t target, std::uint32_t state, ParserGss stacks) {
  const std::uint32_t depth = stacks.max_depth();
  s_->arrivals.push_back(Arrival{target, state, depth, std::move(stacks)});
}

void StagedMerges::sort_arrivals() {
  std::vector<Arrival>& arrivals = s_->arrivals;
  if (arrivals.size() < kKeyedSortFrom) {
    std::stable_sort(arrivals.begin(), arrivals.end(), [](const Arrival& a, const Arrival& b) {
      return std::tie(a.target, a.state, a.depth) < std::tie(b.target, b.state, b.depth);
    });
    return;
  }
  // Sorting plain keys that end in the arrival's index gives the stable
  // order, and each graph then moves once instead of through every sort
  // step.
  s_->order.clear();
  s_->order.reserve(arrivals.size());
  for (std::size_t i = 0; i < arrivals.size(); ++i) {
    const Arrival& a = arrivals[i];
    s_->order.push_back(SortKey{a.target, a.state, a.depth, i});
  }
  sort_keys(s_->order, s_->order_piles, s_->order_scratch);
  bool moved = false;
  for (std::size_t i = 0; i < s_->order.size() && !moved; ++i) moved = s_->order[i].index != i;
  if (!moved) return;
  s_->sorted.clear();
  s_->sorted.reserve(arrivals.size());
  for (const SortKey& key : s_->order) s_->sorted.push_back(std::move(arrivals[key.index]));
  arrivals.swap(s_->sorted);
  s_->sorted.clear();
}

void StagedMerges::sort_keys(std::vector<SortKey>& keys, std::vector<std::uint8_t>& piles,
                             std::vector<SortKey>& scratch) {
  // First by pair, then each pair's arrivals by depth: a counted run sends
  // the restart state one graph per count, each a level shallower than the
  // last, between the count states' own arrivals.
  sort_by_piles(keys, piles, scratch, [](const SortKey& a, const SortKey& b) {
    return std::tie(a.target, a.state) < std::tie(b.target, b.state);
  });
  const auto by_depth = [](const SortKey& a, const SortKey& b) {
    return std::tie(a.depth, a.index) < std::tie(b.depth, b.index);
  };
  for (std::size_t i = 0; i < keys.size();) {
    std::size_t j = i + 1;
    while (j < keys.size() && keys[j].target == keys[i].target && keys[j].state == keys[i].state) ++j;
    const auto begin = keys.begin() + static_cast<std::ptrdiff_t>(i);
    const auto end = keys.begin() + static_cast<std::ptrdiff_t>(j);
    i = j;
    if (std::is_sorted(begin, end, by_depth)) continue;
    if (!std::is_sorted(begin, end, [](const SortKey& a, const SortKey& b) { return a.depth > b.depth; })) {
      std::sort(begin, end, by_depth);
      continue;
    }
    // Deepest first: reversed, only each depth's arrivals need ordering.
    std::reverse(begin, end);
    for (auto run = begin; run != end;) {
      auto next = std::find_if(run, end, [&](const SortKey& k) { return k.depth != run->depth; });
      if (next - run > 1) std::sort(run, next, by_depth);
      run = next;
    }
  }
}

void StagedMerges::fold_equal_accumulators(std::size_t begin, std::size_t end) {
  std::vector<Arrival>& arrivals = s_->arrivals;
  // The first interface of each accumulator takes the union of the lower
  // nodes of the later ones, whose graphs are emptied; candidates are found
  // by accumulator hash, and the order of arrival stays.
  auto& by_hash = s_->fold_by_hash;
  auto& unions = s_->fold_unions;
  by_hash.clear();
  unions.clear();
  for (std::size_t i = begin; i < end; ++i) {
    if (arrivals[i].stacks.is_empty()) continue;
    const glr::UpperPtr<glr::DisallowAlternatives>& top = arrivals[i].stacks.top();
    if (!top->is_interface()) continue;
    const auto& face = top->interface();
    auto& candidates = by_hash[face.acc.hash()];
    bool joined = false;
    for (const std::size_t u : candidates) {
      if (arrivals[unions[u].first].stacks.top()->interface().acc == face.acc) {
        unions[u].nodes.push_back(face.lower);
        arrivals[i].stacks = ParserGss();
        joined = true;
        break;
      }
    }
    if (!joined) {
      candidates.push_back(unions.size());
      unions.push_back(FoldUnion{i, {face.lower}});
    }
  }
  for (FoldUnion& u : unions) {
    if (u.nodes.size() < 2) continue;
    glr::LowerPtr lower = memo_ != nullptr ? memo_->unite(u.nodes) : unite_lower_nodes(u.nodes);
    const auto& face = arrivals[u.first].stacks.top()->interface();
    if (lower == face.lower) continue;
    arrivals[u.first].stacks = ParserGss(glr::new_interface<glr::DisallowAlternatives>(std::move(lower), face.acc));
  }
  // The scratch keeps its capacity, not the lower nodes.
  unions.clear();
}

void StagedMerges::flush(OffsetQueues& offset_queues, StateGraphs& pending, std::size_t n) {
  std::vector<Arrival>& arrivals = s_->arrivals;
  if (unions_ != nullptr) unions_->arrivals(arrivals.size());
  sort_arrivals();
  for (std::size_t i = 0; i < arrivals.size();) {
    std::size_t j = i + 1;
    while (j < arrivals.size() && arrivals[j].target == arrivals[i].target &&
           arrivals[j].state == arrivals[i].state) {
      ++j;
    }
    StateGraphs& into = arrivals[i].target == n ? pending : offset_queues[arrivals[i].target];
    const std::uint32_t state = arrivals[i].state;
    if (j - i >= kFoldArrivalsFrom) fold_equal_accumulators(i, j);
    for (; i < j; ++i) {
      // An empty graph (one the fold emptied) adds no stack.
      if (arrivals[i].stacks.is_empty()) continue;
      merge_parser_state(into, state, std::move(arrivals[i].stacks), unions_);
    }
  }
  s_->reset();
}

bool queue_parser_reset_state(const Constraint& constraint, StagedMerges& staged, std::size_t target,
                              ParserGss stacks) {
  if (scoped(constraint)) {
    return for_each_scoped_reset_part(constraint, stacks, [&](std::uint32_t reset, ParserGss part) {
      staged.add(target, reset, std::move(part));
    });
  }
  staged.add(target, initial_tokenizer_state(constraint), std::move(stacks));
  return true;
}

bool queue_parser_ignored_reset_state(const Constraint& constraint, StagedMerges& staged, std::size_t target,
                                      ParserGss stacks) {
  // The ignored terminal moved no stack, but the stacks restart in their
  // leaves only once closed over the moves between components.
  if (scoped(constraint)) {
    if (std::optional<ParserGss> closed = constraint.close_compact_segmented_parser(stacks)) stacks = std::move(*closed);
  }
  return queue_parser_reset_state(constraint, staged, target, std::move(stacks));
}

ParserStateMap finalize_pending_state(StateGraphs& pending) {
  ParserStateMap out;
  // `pending` holds each state once, in ascending order: the map's order.
  for (auto& [state, stacks] : pending) {
    ParserGss fused = stacks.fuse(1);
    if (!fused.is_empty()) out.push_back_unordered(state, std::move(fused));
  }
  pending.clear();
  // The seal and the in-place splice trust this order; an append out of it
  // set the map's unordered mark.
  QUENLOR_INVARIANT(!out.unordered(), "finalize_pending_state: the scan's states are not ascending and unique");
  return out;
}

std::optional<std::vector<std::pair<std::uint32_t, std::vector<std::vector<std::uint32_t>>>>> final_stacks(
    const ParserStateMap& map) {
  std::map<std::uint32_t, std::vector<std::vector<std::uint32_t>>> lists;
  for (const auto& [state, stacks] : map) {
    std::optional<std::vector<ParserGss::Stack>> all = stacks.to_stacks(4096);
    if (!all.has_value()) return std::nullopt;
    auto& list = lists[state];
    for (auto& [values, acc] : *all) list.push_back(std::move(values));
  }
  std::vector<std::pair<std::uint32_t, std::vector<std::vector<std::uint32_t>>>> out;
  for (auto& [state, list] : lists) {
    std::stable_sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    out.emplace_back(state, std::move(list));
  }
  return out;
}

// ---- Single-top actions.

namespace {

constexpr std::size_t kReduceChainStates = 256;

// A flat view popped by `pop` and pushed `pushes`; none when the pops reach
// below the view's single path.
std::optional<ParserGss> pop_push_flat(const ParserGss& stacks, std::uint32_t pop,
                                       std::span<const std::uint32_t> pushes) {
  std::optional<glr::VirtualStack<glr::DisallowAlternatives>> view = stacks.try_virtual_stack();
  if (!view.has_value() || view->pop(pop) != 0) return std::nullopt;
  for (const std::uint32_t p : pushes) view->push(p);
  return std::move(*view).into_gss();
}

// Reductions on one concrete stack until the cell asks to shift or skip.
std::optional<ParserGss> reduce_chain(const glr::GLRTable& table, ParserGss::Stack stack, std::uint32_t terminal) {
  std::vector<std::uint32_t>& values = stack.first;
  while (true) {
    const std::uint32_t s = values.back();
    if (s >= table.action.size()) return std::nullopt;
    const glr::Action* action = table.action[s].get(terminal);
    if (action == nullptr) return std::nullopt;
    if (const auto* reduce = action->as<glr::action::Reduce>()) {
      if (reduce->pop_len >= values.size()) return std::nullopt;
      values.resize(values.size() - reduce->pop_len);
      const std::uint32_t exposed = values.back();
      if (exposed >= table.goto_.size()) return std::nullopt;
      const glr::GotoTarget* target = table.goto_[exposed].get(reduce->lhs_nt);
      if (target == nullptr) return std::nullopt;
      if (target->replace) values.back() = target->target;
      else values.push_back(target->target);
      if (values.size() > kReduceChainStates) return std::nullopt;
      continue;
    }
    if (const auto* shift = action->as<glr::action::Shift>()) {
      if (shift->replace) values.back() = shift->target;
      else values.push_back(shift->target);
      return ParserGss::from_single_stack(std::move(values), std::move(stack.second));
    }
    if (action->as<glr::action::Skip>() != nullptr) {
      return ParserGss::from_single_stack(std::move(values), std::move(stack.second));
    }
    return std::nullopt;
  }
}

}  // namespace

std::optional<ParserGss> apply_single_top_action_fast(const Constraint& constraint, const ParserGss& stacks,
                                                      std::uint32_t, std::uint32_t terminal,
                                                      const glr::Action& action) {
  if (const auto* shift = action.as<glr::action::Shift>()) {
    if (!shift->replace) return stacks.push(shift->target);
    const std::uint32_t target[1] = {shift->target};
    if (std::optional<ParserGss> flat = pop_push_flat(stacks, 1, target)) return flat;
    return stacks.popn(1).push(shift->target);
  }
  if (const auto* shifts = action.as<glr::action::StackShifts>()) {
    if (shifts->shifts.size() != 1) return std::nullopt;
    return pop_push_flat(stacks, shifts->shifts[0].pop, shifts->shifts[0].pushes);
  }
  if (action.as<glr::action::Reduce>() != nullptr) {
    std::optional<ParserGss::Stack> single = stacks.try_single_stack_bounded(kReduceChainStates);
    if (!single.has_value()) return std::nullopt;
    return reduce_chain(lr_table(constraint), std::move(*single), terminal);
  }
  if (action.as<glr::action::Skip>() != nullptr) return stacks;
  return std::nullopt;
}

void maybe_normalize_lookahead_invariant_reductions(const Constraint& constraint, ParserStateMap& map, bool eager) {
  if (constraint.template_parser || !constraint.composition.static_dynamic_overlay ||
      constraint.uses_compact_segmented_parser_runtime() || !eager) {
    return;
  }
  const glr::GLRTable& table = lr_table(constraint);
  ParserStateMap::Entries entries = map.take_entries();
  for (auto& [state, stacks] : entries) {
    map.push_back_unordered(state, glr::normalize_lookahead_invariant_reductions(table, stacks));
  }
}

namespace {

// The cell of the stacks' one top state for `terminal` where the single-top
// shortcut may take it, else none.
std::optional<std::pair<std::uint32_t, const glr::Action*>> single_top_cell(const Constraint& constraint,
                                                                            const ParserGss& stacks,
                                                                            std::uint32_t terminal) {
  const glr::GLRTable& table = lr_table(constraint);
  if (has_controls(table)) return std::nullopt;
  const std::optional<std::uint32_t> top = stacks.single_top_value();
  if (!top.has_value() || *top >= table.action.size()) return std::nullopt;
  const glr::Action* action = table.action[*top].get(terminal);
  if (action == nullptr) return std::nullopt;
  return std::pair(*top, action);
}

// The single-top shortcut when the table has a cell for the stacks' one top
// state, else none.
std::optional<ParserGss> single_top_advance(const Constraint& constraint, const ParserGss& stacks,
                                            std::uint32_t terminal) {
  const auto cell = single_top_cell(constraint, stacks, terminal);
  if (!cell.has_value()) return std::nullopt;
  return apply_single_top_action_fast(constraint, stacks, cell->first, terminal, *cell->second);
}

// The shortcut where it applies, else the step engine (possibly empty).
template <typename Sink>
ParserGss fast_path_advance(const Constraint& constraint, const ParserGss& stacks, std::uint32_t terminal,
                            Sink& sink, std::size_t path_field, const AdvanceSite& site) {
  if (const auto cell = single_top_cell(constraint, stacks, terminal)) {
    std::optional<ParserGss> next =
        shortcut_advance(constraint, stacks, cell->first, terminal, *cell->second, sink, path_field, site);
    if (next.has_value()) return *std::move(next);
  }
  return engine_advance(constraint, stacks, terminal, sink, path_field, site);
}

}  // namespace

// ---- The commit fast path.

template <typename Sink>
PathOutcome commit_bytes_fast_path_with(const Constraint& constraint, ParserStateMap& map,
                                        std::span<const std::uint8_t> bytes, std::uint32_t start,
                                        const lexer::TokenizerExecResult& scan, Sink& sink) {
  QUENLOR_INVARIANT(!map.empty(), "the commit fast path needs an entry");
  const std::uint64_t path_start = sink_clock<Sink>();
  const ParserGss& entry = map.begin()->second;
  std::optional<std::uint32_t> taken;
  for (const lexer::TokenizerMatch& m : scan.matches) {
    if (m.width != bytes.size() || constraint.ignore_terminal == m.id) return PathOutcome::Declined;
    if (!parser_may_advance_on(constraint, entry, m.id)) continue;
    if (taken.has_value() && *taken != m.id) return PathOutcome::Declined;
    taken = m.id;
  }
  if (!taken.has_value()) return PathOutcome::Declined;
  const bool guarded = !only_empty_accumulators(entry);
  if (guarded && constraint.tokenizer_has_epsilon_transitions) return PathOutcome::Declined;
  add_elapsed(sink, kFastPathMatchScanNs, path_start);
  const auto finish = [&](PathOutcome outcome) {
    add_elapsed(sink, kFastPathTotalNs, path_start);
    return outcome;
  };

  ParserGss stacks = map.take_entries().front().second;
  if (guarded) {
    stacks = timed(sink, [&] {
      return prune_single_initial_state_for_parts(constraint, stacks, start, bytes, scan.end_states, scan.matches);
    }, kFastPathPruneNs, kPruneNs);
    if (stacks.is_empty()) return finish(PathOutcome::Rejected);
  }
  const absl::InlinedVector<std::uint32_t, 4> continuing = timed(sink, [&] {
    absl::InlinedVector<std::uint32_t, 4> alive;
    for (const std::uint32_t e : scan.end_states) {
      if (end_state_may_advance(constraint, stacks, e)) alive.push_back(e);
    }
    return alive;
  }, kFastPathEndStateCheckNs);
  const ParserGss advanced =
      fast_path_advance(constraint, stacks, *taken, sink, kFastPathAdvanceNs, AdvanceSite{start, 0, bytes.size(), bytes});
  bool inserted = false;
  if (!advanced.is_empty()) {
    const ParserGss disallowed = timed(sink, [&] {
      return apply_future_terminal_disallow_for_states(constraint, scan.end_states, *taken, advanced);
    }, kFastPathFutureDisallowNs, kAdvanceFutureDisallowNs, kAdvanceNs);
    ParserGss guarded_advance = timed(sink, [&] { return disallowed.fuse(1); }, kFastPathFuseNs, kFuseNs);
    if (!guarded_advance.is_empty()) {
      timed(sink, [&] {
        map.insert(initial_tokenizer_state(constraint), std::move(guarded_advance));
        return true;
      }, kFastPathStateUpdateNs);
      inserted = true;
    }
  }
  if (!continuing.empty()) {
    const ParserGss fused = timed(sink, [&] { return stacks.fuse(1); }, kFastPathFuseNs, kFuseNs);
    if (!fused.is_empty()) {
      timed(sink, [&] {
        for (const std::uint32_t e : continuing) map.merge_insert(e, fused);
        return true;
      }, kFastPathStateUpdateNs);
      return finish(PathOutcome::Committed);
    }
  }
  return finish(inserted ? PathOutcome::Committed : PathOutcome::Rejected);
}

template PathOutcome commit_bytes_fast_path_with(const Constraint&, ParserStateMap&, std::span<const std::uint8_t>,
                                                 std::uint32_t, const lexer::TokenizerExecResult&, CommitProfileSink&);

PathOutcome commit_bytes_fast_path(const Constraint& constraint, ParserStateMap& map,
                                   std::span<const std::uint8_t> bytes, std::uint32_t start,
                                   const lexer::TokenizerExecResult& scan) {
  NoCommitProfile none;
  return commit_bytes_fast_path_with(constraint, map, bytes, start, scan, none);
}

// ---- Linear fast path.

template <typename Sink>
LinearFastPathResult commit_bytes_linear_fast_path_with(const Constraint& constraint, ParserGss stacks,
                                                        std::span<const std::uint8_t> bytes, std::uint32_t start,
                                                        lexer::TokenizerExecResult scan, Sink& sink) {
  using Kind = LinearFastPathResult::Kind;
  const std::uint64_t path_start = sink_clock<Sink>();
  const std::uint32_t reset = initial_tokenizer_state(constraint);
  std::size_t consumed = 0;
  std::uint32_t from = start;
  const auto finish = [&](LinearFastPathResult result) {
    add_elapsed(sink, kLinearFastPathTotalNs, path_start);
    return result;
  };
  const auto stop = [&] {
    if (consumed == 0) return finish(LinearFastPathResult{});
    return finish(LinearFastPathResult{Kind::Continue, std::move(stacks), consumed});
  };
  const auto rejected = [&] { return finish(LinearFastPathResult{Kind::Rejected, {}, 0}); };
  while (true) {
    if constexpr (Sink::kOn) ++sink.profile[kLinearFastPathSteps];
    const std::optional<lexer::TokenizerMatch> candidate = timed(sink, [&]() -> std::optional<lexer::TokenizerMatch> {
      const std::optional<ActionableTerminals> actionable = ActionableTerminals::from_gss(constraint, stacks);
      std::optional<lexer::TokenizerMatch> agreed;
      for (const lexer::TokenizerMatch& m : scan.matches) {
        if (constraint.ignore_terminal != m.id && !is_actionable_terminal(actionable, constraint, m.id)) continue;
        if (agreed.has_value() && (agreed->id != m.id || agreed->width != m.width)) return std::nullopt;
        agreed = m;
      }
      return agreed;
    }, kLinearFastPathMatchScanNs);
    if (!candidate.has_value() || scan.end_states.size() > 1) return stop();
    const bool end_alive = timed(sink, [&] {
      return scan.end_states.size() == 1 && end_state_may_advance(constraint, stacks, scan.end_states[0]);
    }, kLinearFastPathEndStateCheckNs);
    if (end_alive) return stop();
    const std::uint32_t terminal = candidate->id;
    if (constraint.ignore_terminal != terminal) {
      const AdvanceSite site{from, consumed, consumed + candidate->width, bytes};
      std::optional<ParserGss> advanced;
      if (const auto cell = single_top_cell(constraint, stacks, terminal)) {
        advanced = shortcut_advance(constraint, stacks, cell->first, terminal, *cell->second, sink,
                                    kLinearFastPathAdvanceNs, site);
        if (advanced.has_value() && advanced->is_empty()) return rejected();
      }
      if (!advanced.has_value()) {
        advanced = engine_advance(constraint, stacks, terminal, sink, kLinearFastPathAdvanceNs, site);
        if (advanced->is_empty()) return stop();
      }
      ParserGss guarded = timed(sink, [&] {
        return apply_future_terminal_disallow_for_states(constraint, scan.end_states, terminal, *advanced);
      }, kLinearFastPathFutureDisallowNs, kAdvanceFutureDisallowNs, kAdvanceNs);
      if (guarded.is_empty()) return rejected();
      stacks = std::move(guarded);
    }
    consumed += candidate->width;
    if (consumed == bytes.size()) {
      ParserGss fused = timed(sink, [&] { return stacks.fuse(1); }, kLinearFastPathFuseNs, kFuseNs);
      if (fused.is_empty()) return rejected();
      return finish(LinearFastPathResult{Kind::Committed, std::move(fused), consumed});
    }
    from = reset;
    scan = timed(sink, [&] { return execute_tokenizer_from_state_small(constraint, bytes.subspan(consumed), reset); },
                 kLinearFastPathExecNs, kExecNs);
  }
}

template LinearFastPathResult commit_bytes_linear_fast_path_with(const Constraint&, ParserGss,
                                                                 std::span<const std::uint8_t>, std::uint32_t,
                                                                 lexer::TokenizerExecResult, CommitProfileSink&);

LinearFastPathResult commit_bytes_linear_fast_path(const Constraint& constraint, ParserGss stacks,
                                                   std::span<const std::uint8_t> bytes,
                                                   lexer::TokenizerExecResult scan) {
  NoCommitProfile none;
  return commit_bytes_linear_fast_path_with(constraint, std::move(stacks), bytes, 0, std::move(scan), none);
}

// ---- Full-width commit.

PathOutcome commit_bytes_full_width(const Constraint& constraint, ParserStateMap& map,
                                    std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  const std::size_t m = map.size();
  if (m > 2) return PathOutcome::Declined;
  for (const auto& [state, stacks] : map) {
    const bool plain = only_empty_accumulators(stacks);
    if (!plain && (constraint.tokenizer_has_epsilon_transitions || (n >= 5 && m == 2))) return PathOutcome::Declined;
  }
  const bool controls = constraint.parser_has_controls();
  const std::uint32_t reset = initial_tokenizer_state(constraint);
  StateGraphs pending;
  for (const auto& [state, stacks] : map) {
    const lexer::TokenizerExecResult scan = execute_tokenizer_from_state_small(constraint, bytes, state);
    std::optional<ActionableTerminals> actionable;
    if (!controls) actionable = ActionableTerminals::from_gss(constraint, stacks);
    std::optional<std::uint32_t> taken;
    for (const lexer::TokenizerMatch& m : scan.matches) {
      if (m.width != n || constraint.ignore_terminal == m.id) return PathOutcome::Declined;
      if (!is_actionable_terminal(actionable, constraint, m.id)) continue;
      if (taken.has_value() && *taken != m.id) return PathOutcome::Declined;
      taken = m.id;
    }
    ParserGss pruned = stacks;
    if (!only_empty_accumulators(stacks)) {
      pruned = prune_single_initial_state_for_parts(constraint, stacks, state, bytes, scan.end_states, scan.matches);
      if (pruned.is_empty()) continue;
    }
    if (taken.has_value()) {
      std::optional<ParserGss> advanced;
      if (!controls) advanced = single_top_advance(constraint, pruned, *taken);
      if (!advanced.has_value()) {
        advanced = advance_parser_stacks_if_possible(constraint, pruned, *taken);
        if (!advanced.has_value()) return PathOutcome::Declined;
      }
      if (advanced->is_empty()) continue;
      ParserGss guarded = apply_future_terminal_disallow_for_states(constraint, scan.end_states, *taken, *advanced);
      if (!guarded.is_empty()) merge_parser_state(pending, reset, std::move(guarded));
    }
    const std::optional<base::BitSet> batch = batched_end_state_admitted_terminals(constraint, pruned, scan.end_states);
    for (const std::uint32_t e : scan.end_states) {
      if (end_state_may_advance_with_batch(constraint, pruned, e, batch)) merge_parser_state(pending, e, pruned);
    }
  }
  map = finalize_pending_state(pending);
  return map.empty() ? PathOutcome::Rejected : PathOutcome::Committed;
}

// ---- Lexer-only commits.

namespace {

constexpr std::size_t kLexerOnlyResults = 64;

}  // namespace

PathOutcome try_commit_single_state_lexer_only(const Constraint& constraint, ParserStateMap& map,
                                               std::span<const std::uint8_t> bytes, CommitBuffers& buffers) {
  if (map.size() != 1) return PathOutcome::Declined;
  const auto& [state, stacks] = *map.begin();
  if (!only_empty_accumulators(stacks)) return PathOutcome::Declined;
  ReusableTokenizerExecScratch& scan = buffers.scan_a;
  if (!execute_tokenizer_reusable(constraint, bytes, state, scan)) return PathOutcome::Declined;
  for (const lexer::TokenizerMatch& m : scan.matches) {
    if (is_ignore_terminal(constraint, constraint.ignore_terminal, m.id) ||
        parser_may_advance_on(constraint, stacks, m.id)) {
      return PathOutcome::Declined;
    }
  }
  absl::InlinedVector<std::uint32_t, kLexerOnlyResults> kept;
  for (const std::uint32_t e : scan.states) {
    if (!end_state_may_advance(constraint, stacks, e)) continue;
    if (kept.size() == kLexerOnlyResults) return PathOutcome::Declined;
    kept.push_back(e);
  }
  // No survivor: the general commit words the rejection.
  if (kept.empty()) return PathOutcome::Declined;
  ParserGss shared = stacks;
  map.clear();
  for (const std::uint32_t e : kept) map.push_back_unordered(e, shared);
  return PathOutcome::Committed;
}

PathOutcome try_commit_multi_state_lexer_only(const Constraint& constraint, ParserStateMap& map,
                                              std::span<const std::uint8_t> bytes, CommitBuffers& buffers) {
  if (map.size() < 2 || map.size() > kLexerOnlyResults) return PathOutcome::Declined;
  for (const auto& [state, stacks] : map) {
    if (!only_empty_accumulators(stacks)) return PathOutcome::Declined;
  }
  absl::InlinedVector<std::pair<std::uint32_t, std::size_t>, kLexerOnlyResults> results;
  ReusableTokenizerExecScratch& scan = buffers.scan_a;
  const ParserStateMap::Entries& entries = map.entries();
  for (std::size_t run = 0; run < entries.size();) {
    const std::uint32_t state = entries[run].first;
    std::size_t end = run;
    while (end < entries.size() && entries[end].first == state) ++end;
    if (!execute_tokenizer_reusable(constraint, bytes, state, scan)) return PathOutcome::Declined;
    for (const lexer::TokenizerMatch& m : scan.matches) {
      if (constraint.ignore_terminal == m.id) return PathOutcome::Declined;
    }
    for (std::size_t i = run; i < end; ++i) {
      const ParserGss& stacks = entries[i].second;
      if (!scan.matches.empty()) {
        const std::optional<ActionableTerminals> actionable = ActionableTerminals::from_gss(constraint, stacks);
        for (const lexer::TokenizerMatch& m : scan.matches) {
          if (is_actionable_terminal(actionable, constraint, m.id)) return PathOutcome::Declined;
        }
      }
      bool full = false;
      for_each_live_end_state(constraint, stacks, scan.states, buffers, [&](std::uint32_t e) {
        if (results.size() == kLexerOnlyResults) full = true;
        else results.emplace_back(e, i);
      });
      if (full) return PathOutcome::Declined;
    }
    run = end;
  }
  if (results.empty()) {
    map.clear();
    return PathOutcome::Rejected;
  }
  // The (end state, source) pairs are distinct, so the order is total; a
  // stable sort would take a heap buffer.
  std::sort(results.begin(), results.end());
  ParserStateMap::Entries old = map.take_entries();
  for (const auto& [e, i] : results) map.push_back_unordered(e, old[i].second);
  return PathOutcome::Committed;
}

// ---- Small commit queue.

namespace {

constexpr std::size_t kSmallQueueBytes = 16;
constexpr std::size_t kSmallQueueEntries = 8;

using SmallPair = std::pair<std::uint32_t, ParserGss>;
using SmallQueue = absl::InlinedVector<SmallPair, 64>;

void merge_small_parser_state(SmallQueue& queue, std::uint32_t state, ParserGss stacks) {
  for (SmallPair& pair : queue) {
    if (pair.first == state) {
      pair.second = merge_stack_graphs(pair.second, stacks);
      return;
    }
  }
  queue.emplace_back(state, std::move(stacks));
}

// The advance by one terminal: the single-top shortcut when exactly one top
// has a cell for it (the other tops die on it), else the general advance.
std::optional<ParserGss> small_queue_advance(const Constraint& constraint, const ParserGss& stacks,
                                             std::uint32_t terminal, bool controls) {
  if (!controls) {
    const glr::GLRTable& table = lr_table(constraint);
    std::optional<std::uint32_t> only;
    const glr::Action* action = nullptr;
    bool several = false;
    stacks.for_each_top_value([&](std::uint32_t s) {
      if (several || s >= table.action.size()) return;
      if (const glr::Action* a = table.action[s].get(terminal)) {
        if (only.has_value()) several = true;
        only = s;
        action = a;
      }
    });
    if (!several && only.has_value()) {
      const ParserGss isolated = stacks.single_top_value().has_value() ? stacks : stacks.isolate(*only);
      if (!isolated.is_empty()) {
        if (std::optional<ParserGss> fast =
                apply_single_top_action_fast(constraint, isolated, *only, terminal, *action)) {
          if (fast->is_empty()) return std::nullopt;
          return fast;
        }
      }
    }
  }
  return advance_parser_stacks_if_possible(constraint, stacks, terminal);
}

// Matches of one width whose terminals no end state can still complete,
// advanced together: pure shifts in one rewrite of the top level, else one
// terminal per top through the bounded per-top step. None: advance one by one.
std::optional<ParserGss> try_batch_same_width(const Constraint& constraint, const ParserGss& stacks,
                                              std::span<const NormalizedMatch> matches, std::size_t width,
                                              std::span<const std::uint32_t> end_states) {
  const glr::GLRTable& table = lr_table(constraint);
  absl::InlinedVector<std::uint32_t, 16> terminals;
  for (const NormalizedMatch& m : matches) {
    if (!m.is_ignore && m.width == width) terminals.push_back(m.terminal);
  }
  if (terminals.size() < 2) return std::nullopt;
  for (const std::uint32_t e : end_states) {
    const base::BitSet futures = future_terminals(constraint, e);
    for (const std::uint32_t x : terminals) {
      if (futures.contains(x)) return std::nullopt;
    }
  }
  absl::InlinedVector<std::uint32_t, 8> tops;
  stacks.for_each_top_value([&](std::uint32_t s) { tops.push_back(s); });
  absl::InlinedVector<glr::PureShift, 32> shifts;
  bool pure = true;
  const auto add = [&](glr::PureShift shift) {
    if (std::find(shifts.begin(), shifts.end(), shift) == shifts.end()) shifts.push_back(shift);
  };
  for (const std::uint32_t s : tops) {
    if (s >= table.action.size()) continue;
    for (const std::uint32_t x : terminals) {
      const glr::Action* action = table.action[s].get(x);
      if (action == nullptr) continue;
      if (const auto* shift = action->as<glr::action::Shift>()) {
        add({s, shift->target, shift->replace});
      } else if (const auto* stack_shifts = action->as<glr::action::StackShifts>()) {
        for (const auto& effect : stack_shifts->shifts) {
          if (effect.pushes.size() != 1 || effect.pop > 1) pure = false;
          else add({s, effect.pushes[0], effect.pop == 1});
        }
      } else if (const auto* replace = action->as<glr::action::ReplaceShifts>()) {
        for (const std::uint32_t v : replace->list()) add({s, v, true});
      } else {
        pure = false;
      }
    }
  }
  if (pure && !shifts.empty()) {
    ParserGss shifted = glr::apply_top_pure_shifts(stacks, std::span<const glr::PureShift>(shifts));
    if (!shifted.is_empty()) return shifted;
    return std::nullopt;
  }
  absl::InlinedVector<std::pair<std::uint32_t, std::uint32_t>, 8> pairs;
  for (const std::uint32_t s : tops) {
    if (s >= table.action.size()) continue;
    std::optional<std::uint32_t> only;
    for (const std::uint32_t x : terminals) {
      if (table.action[s].get(x) == nullptr) continue;
      if (only.has_value()) return std::nullopt;
      only = x;
    }
    if (only.has_value()) pairs.emplace_back(s, *only);
  }
  if (pairs.size() < 2) return std::nullopt;
  return glr::advance_stacks_disjoint_top_terminals_bounded(table, stacks, pairs);
}

// The terminals the stacks certainly take among the end states' futures,
// when the certain and possible rows decide every one of them; none when
// some terminal is undecided or the table has no such rows.
std::optional<base::BitSet> small_queue_certain_admission(const Constraint& constraint, const ParserGss& stacks,
                                                           std::span<const std::uint32_t> end_states) {
  const glr::GLRTable& table = lr_table(constraint);
  if (!rows_cover_states(table) || table.num_terminals > 2048) return std::nullopt;
  base::BitSet futures(table.num_terminals);
  for (const std::uint32_t e : end_states) {
    if (!is_reset_state(constraint, e)) futures.union_with(future_terminals(constraint, e));
  }
  base::BitSet admitted(futures.len());
  bool any_top = false;
  bool decided = true;
  stacks.for_each_top_value([&](std::uint32_t s) {
    any_top = true;
    if (!decided) return;
    if (s >= table.num_states) {
      decided = false;
      return;
    }
    const base::BitSet certain = table.unconditional_advance[s].intersection(futures);
    if (!table.advance[s].intersection(futures).is_subset(certain)) {
      decided = false;
      return;
    }
    admitted.union_with(certain);
  });
  if (!any_top || !decided) return std::nullopt;
  return admitted;
}

// One group at offset 0 whose guarded paths each carry one record of one
// pair, from states whose futures are disjoint: every record advanced by one
// joint scan. None when the batch does not apply.
std::optional<ParserGss> prune_batched(const Constraint& constraint, const ParserGss& stacks,
                                       std::span<const std::uint8_t> bytes, CommitBuffers& buffers) {
  const BatchedAccumulators batch = collect_batched_accumulators(stacks);
  if (batch.overflow || batch.accs.size() < 2) return std::nullopt;
  absl::InlinedVector<std::uint32_t, BatchedAccumulators::kMax> states;
  for (const glr::DisallowAlternatives& acc : batch.accs) {
    if (acc.size() != 1 || acc.records()[0].len() != 1) return std::nullopt;
    states.push_back(acc.records()[0].pairs()[0].first);
  }
  for (std::size_t i = 0; i < states.size(); ++i) {
    const base::BitSet futures = future_terminals(constraint, states[i]);
    for (std::size_t j = i + 1; j < states.size(); ++j) {
      if (!futures.is_disjoint(future_terminals(constraint, states[j]))) return std::nullopt;
    }
  }
  std::sort(states.begin(), states.end());
  states.erase(std::unique(states.begin(), states.end()), states.end());
  ReusableTokenizerExecScratch& scan = buffers.scan_b;
  if (!execute_tokenizer_reusable_from_states(constraint, bytes, states, scan)) return std::nullopt;
  absl::InlinedVector<std::optional<glr::DisallowAlternatives>, BatchedAccumulators::kMax> successors;
  for (const glr::DisallowAlternatives& acc : batch.accs) {
    const std::uint32_t x = acc.records()[0].pairs()[0].second;
    const bool dies = std::any_of(scan.matches.begin(), scan.matches.end(),
                                  [&](const lexer::TokenizerMatch& m) { return m.id == x; });
    if (dies) {
      successors.push_back(std::nullopt);
      continue;
    }
    glr::TerminalsDisallowed next;
    for (const std::uint32_t e : scan.states) {
      if (future_terminals(constraint, e).contains(x)) next = next.with_insert(record_state(constraint, e, x), x);
    }
    successors.push_back(glr::DisallowAlternatives(std::move(next)));
  }
  return apply_batched_accumulator_successors(stacks, batch, successors);
}

// The stacks alive at the end: fused once per graph, split per accumulator
// when two to four distinct ones share a graph, keyed in state order (equal
// keys in arrival order).
ParserStateMap assemble_small_final(const SmallQueue& final_pairs) {
  ParserStateMap::Entries out;
  const auto insert = [&](std::uint32_t state, ParserGss stacks) {
    auto at = std::upper_bound(out.begin(), out.end(), state,
                               [](std::uint32_t key, const ParserStateMap::Entry& e) { return key < e.first; });
    out.insert(at, ParserStateMap::Entry(state, std::move(stacks)));
  };
  absl::InlinedVector<std::pair<const void*, ParserGss>, 8> fused_memo;
  for (const auto& [state, stacks] : final_pairs) {
    ParserGss fused;
    const auto hit = std::find_if(fused_memo.begin(), fused_memo.end(),
                                  [&](const auto& p) { return p.first == stacks.top().get(); });
    if (hit != fused_memo.end()) {
      fused = hit->second;
    } else {
      fused = stacks.fuse(1);
      fused_memo.emplace_back(stacks.top().get(), fused);
    }
    if (fused.is_empty()) continue;
    if (fused.uniform_accumulator().has_value()) {
      insert(state, std::move(fused));
      continue;
    }
    absl::InlinedVector<glr::DisallowAlternatives, 4> accs;
    bool overflow = false;
    (void)fused.all_accs_satisfy([&](const glr::DisallowAlternatives& acc) {
      if (std::find(accs.begin(), accs.end(), acc) != accs.end()) return true;
      if (accs.size() == 4) {
        overflow = true;
        return false;
      }
      accs.push_back(acc);
      return true;
    });
    if (overflow || accs.size() < 2) {
      insert(state, std::move(fused));
      continue;
    }
    for (const glr::DisallowAlternatives& kept : accs) {
      ParserGss part = fused.apply_and_prune_keeping_unchanged(
          [&](const glr::DisallowAlternatives& acc) -> std::optional<glr::DisallowAlternatives> {
            if (acc == kept) return acc;
            return std::nullopt;
          });
      if (!part.is_empty()) insert(state, std::move(part));
    }
  }
  ParserStateMap map;
  for (auto& [state, stacks] : out) map.push_back_unordered(state, std::move(stacks));
  return map;
}

}  // namespace

PathOutcome commit_bytes_small_queue_fast_path(const Constraint& constraint, ParserStateMap& map,
                                               std::span<const std::uint8_t> bytes, CommitBuffers& buffers) {
  const std::size_t n = bytes.size();
  if (n > kSmallQueueBytes || map.size() > kSmallQueueEntries) return PathOutcome::Declined;
  const bool controls = constraint.parser_has_controls();
  const std::uint32_t reset = initial_tokenizer_state(constraint);
  std::array<SmallQueue, kSmallQueueBytes + 1> queues;
  SmallQueue final_pairs;
  for (const auto& [state, stacks] : map) merge_small_parser_state(queues[0], state, stacks);
  ReusableTokenizerExecScratch& scan = buffers.scan_a;

  for (std::size_t o = 0; o <= n; ++o) {
    if (queues[o].empty()) continue;
    SmallQueue pairs = std::move(queues[o]);
    queues[o].clear();
    // States sharing one unguarded graph whose futures are disjoint scan in
    // one run: no terminal can come from two of them.
    struct Group {
      ParserGss stacks;
      absl::InlinedVector<std::uint32_t, 8> states;
    };
    absl::InlinedVector<Group, 8> groups;
    for (auto& [state, stacks] : pairs) {
      Group* joined = nullptr;
      if (only_empty_accumulators(stacks)) {
        const base::BitSet futures = future_terminals(constraint, state);
        for (Group& g : groups) {
          if (g.stacks.top() != stacks.top()) continue;
          const bool disjoint = std::all_of(g.states.begin(), g.states.end(), [&](std::uint32_t t) {
            return futures.is_disjoint(future_terminals(constraint, t));
          });
          if (disjoint) {
            joined = &g;
            break;
          }
        }
      }
      if (joined != nullptr) joined->states.push_back(state);
      else groups.push_back(Group{std::move(stacks), {state}});
    }
    const std::span<const std::uint8_t> rest = bytes.subspan(o);
    for (Group& group : groups) {
      if (!execute_tokenizer_reusable_from_states(constraint, rest, group.states, scan)) return PathOutcome::Declined;
      ParserGss stacks = std::move(group.stacks);
      if (o == 0 && !only_empty_accumulators(stacks)) {
        std::optional<ParserGss> pruned = prune_batched(constraint, stacks, bytes, buffers);
        if (!pruned.has_value()) {
          pruned = prune_single_initial_state_for_parts(constraint, stacks, group.states[0], bytes, scan.states,
                                                        scan.matches);
        }
        stacks = std::move(*pruned);
        if (stacks.is_empty()) continue;
      }
      std::optional<ActionableTerminals> actionable;
      if (!controls) actionable = ActionableTerminals::from_gss(constraint, stacks);
      const auto matches = collect_unique_actionable_matches(constraint, actionable, constraint.ignore_terminal,
                                                             scan.matches);
      absl::InlinedVector<std::size_t, 4> handled_widths;
      absl::InlinedVector<std::pair<std::size_t, ParserGss>, 4> queued;
      const auto queue = [&](std::size_t target, ParserGss advanced) {
        SmallQueue& into = target == n ? final_pairs : queues[target];
        merge_small_parser_state(into, reset, std::move(advanced));
      };
      for (const NormalizedMatch& m : matches) {
        const std::size_t target = o + m.width;
        if (target > n) return PathOutcome::Declined;
        if (m.is_ignore) {
          queue(target, stacks);
          continue;
        }
        if (std::find(handled_widths.begin(), handled_widths.end(), m.width) != handled_widths.end()) continue;
        std::optional<ParserGss> advanced;
        if (!controls) {
          advanced = try_batch_same_width(constraint, stacks, matches, m.width, scan.states);
          if (advanced.has_value()) handled_widths.push_back(m.width);
        }
        if (!advanced.has_value()) {
          advanced = small_queue_advance(constraint, stacks, m.terminal, controls);
          if (!advanced.has_value()) continue;
          advanced = apply_future_terminal_disallow_for_states(constraint, scan.states, m.terminal, *advanced);
          if (advanced->is_empty()) continue;
        }
        const bool seen = std::any_of(queued.begin(), queued.end(), [&](const auto& q) {
          return q.first == target && q.second == *advanced;
        });
        if (seen) continue;
        queued.emplace_back(target, *advanced);
        queue(target, std::move(*advanced));
      }
      if (const std::optional<base::BitSet> certain =
              small_queue_certain_admission(constraint, stacks, scan.states)) {
        for (const std::uint32_t e : scan.states) {
          if (is_reset_state(constraint, e) || admits_or_ignores(constraint, future_terminals(constraint, e), *certain)) {
            merge_small_parser_state(final_pairs, e, stacks);
          }
        }
      } else {
        for_each_live_end_state(constraint, stacks, scan.states, buffers, [&](std::uint32_t e) {
          merge_small_parser_state(final_pairs, e, stacks);
        });
      }
    }
  }
  ParserStateMap next = assemble_small_final(final_pairs);
  if (next.empty()) return PathOutcome::Rejected;
  map = std::move(next);
  return PathOutcome::Committed;
}

// ---- The byte driver.

namespace {

// A single entry whose bytes loop back to its own state without completing
// anything leaves the map as it is.
bool is_noop_commit(const Constraint& constraint, const ParserStateMap& map, std::span<const std::uint8_t> bytes) {
  if (constraint.tokenizer_has_epsilon_transitions || map.size() != 1) return false;
  const std::uint32_t start = map.begin()->first;
  std::uint32_t state = start;
  for (const std::uint8_t byte : bytes) {
    const std::int32_t next = transition(constraint.tokenizer_fast_transitions, *constraint.tokenizer, state, byte);
    if (next < 0) return false;
    state = static_cast<std::uint32_t>(next);
    if (!constraint.tokenizer->matched_terminals_iter(state).empty()) return false;
  }
  return state == start;
}

void print_commit_input(diag::Sink lines, const ParserStateMap& map) {
  std::string keys;
  for (const auto& [state, stacks] : map) {
    if (!keys.empty()) keys += ", ";
    keys += "(" + std::to_string(state) + ", " + std::to_string(stacks.path_count_at_most(17)) + ")";
  }
  lines.line("[quenlor/debug][commit_input] entries=%zu keys_paths=[%s]", map.size(), keys.c_str());
}

std::vector<std::vector<std::uint32_t>> listed_stacks_top_first(const ParserGss& stacks) {
  std::vector<std::vector<std::uint32_t>> out;
  if (stacks.is_empty()) return out;
  std::optional<std::vector<ParserGss::Stack>> all = stacks.to_stacks(kPerAdvanceStackLimit);
  if (!all) fail_internal_invariant("stack enumeration exceeded explicit limit");
  for (auto& [values, acc] : *all) out.emplace_back(values.rbegin(), values.rend());
  return out;
}

}  // namespace

std::uint64_t record_per_advance_entry(std::vector<tooling::PerAdvanceEntry>& entries, std::uint32_t tokenizer_state,
                                       std::uint32_t terminal, const ParserGss& before, const ParserGss& after,
                                       std::uint64_t match_start, std::uint64_t match_end, std::uint64_t token_bound,
                                       std::span<const std::uint8_t> match, const glr::AdvanceProfile& advance) {
  const std::uint64_t start = glr::monotonic_ns();
  tooling::PerAdvanceEntry entry;
  entry.terminal_id = terminal;
  entry.tokenizer_state = tokenizer_state;
  entry.gss_stacks_before = listed_stacks_top_first(before);
  entry.gss_before = before.summary();
  entry.gss = after.summary();
  entry.gss_stacks_after = listed_stacks_top_first(after);
  entry.match_start = match_start;
  entry.match_end = match_end;
  entry.token_bound = token_bound;
  entry.match_bytes.assign(match.begin(), match.end());
  entry.advance = advance;
  entry.summary_ns = glr::monotonic_ns() - start;
  entries.push_back(std::move(entry));
  return entries.back().summary_ns;
}

std::pair<ParserGss, glr::AdvanceProfile> advance_parser_stacks_profiled(const Constraint& constraint,
                                                                         const ParserGss& stacks,
                                                                         std::uint32_t terminal) {
  if (uses_sparse_direct_regular_runtime(constraint)) {
    return {advance_sparse_direct_regular_stacks(constraint, stacks, terminal), glr::AdvanceProfile{}};
  }
  const glr::GLRTable& table = lr_table(constraint);
  if (!has_controls(table)) return glr::advance_stacks_profiled(table, stacks, terminal);
  auto [out, record] = glr::advance_stacks_profiled_core(table, stacks, terminal);
  return {glr::close_control_stacks(table, out), std::move(record)};
}

void note_fast_path_advance(CommitProfileSink& sink, std::size_t path_field, std::uint64_t elapsed,
                            const AdvanceSite& site, std::uint32_t terminal, const ParserGss& before,
                            const ParserGss& after, const glr::AdvanceProfile& advance) {
  CommitProfile& p = sink.profile;
  p[path_field] += elapsed;
  p[kAdvanceCoreNs] += elapsed;
  p[kAdvanceNs] += elapsed;
  ++p[kNAdvances];
  apply_advance_profile(p, advance);
  if (sink.entries != nullptr) {
    p[kAdvSummaryNs] += record_per_advance_entry(*sink.entries, site.tokenizer_state, terminal, before, after,
                                                 site.match_start, site.match_end, site.bytes.size(),
                                                 site.bytes.subspan(site.match_start, site.match_end - site.match_start),
                                                 advance);
  }
}

namespace {

// `advance_parser_stacks_if_possible`, profiled: the admission check, then
// the profiled step; none when nothing survives.
std::optional<ParserGss> advance_parser_stacks_profiled_if_possible(const Constraint& constraint,
                                                                    const ParserGss& stacks, std::uint32_t terminal,
                                                                    CommitProfile& profile,
                                                                    glr::AdvanceProfile& advance) {
  const glr::GLRTable& table = lr_table(constraint);
  if (table.admission_policy != glr::AdmissionPolicy::ExactSimulation) {
    const std::uint64_t check_start = glr::monotonic_ns();
    const bool may = parser_may_advance_on(constraint, stacks, terminal);
    const std::uint64_t check_ns = glr::monotonic_ns() - check_start;
    profile[kAdvanceMayCheckNs] += check_ns;
    profile[kAdvanceNs] += check_ns;
    if (!may) return std::nullopt;
  }
  const std::uint64_t core_start = glr::monotonic_ns();
  ParserGss next;
  std::tie(next, advance) = advance_parser_stacks_profiled(constraint, stacks, terminal);
  const std::uint64_t core_ns = glr::monotonic_ns() - core_start;
  profile[kAdvanceCoreNs] += core_ns;
  profile[kAdvanceNs] += core_ns;
  ++profile[kNAdvances];
  apply_advance_profile(profile, advance);
  if (next.is_empty()) return std::nullopt;
  return next;
}

// One terminal match of the queue: the plain commit through the commit's
// memos, the profiled one advancing every time (and recording the advance).
template <typename Sink>
std::optional<ParserGss> advance_match(const Constraint& constraint, const ParserGss& stacks, std::uint32_t state,
                                       std::uint32_t terminal, const lexer::TokenizerExecResult& scan,
                                       CommitBuffers& buffers, AdvancesByTerminal& memo_by_terminal,
                                       std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t width,
                                       Sink& sink) {
  if constexpr (!Sink::kOn) {
    return advance_terminal_match(constraint, stacks, terminal, scan, buffers, memo_by_terminal);
  } else {
    glr::AdvanceProfile advance;
    std::optional<ParserGss> advanced =
        advance_parser_stacks_profiled_if_possible(constraint, stacks, terminal, sink.profile, advance);
    if (sink.entries != nullptr) {
      sink.profile[kAdvSummaryNs] +=
          record_per_advance_entry(*sink.entries, state, terminal, stacks, advanced.value_or(ParserGss()), offset,
                                   offset + width, bytes.size(), bytes.subspan(offset, width), advance);
    }
    if (!advanced) return std::nullopt;
    ParserGss result = timed(sink, [&] {
      return apply_future_terminal_disallow_for_states(constraint, scan.end_states, terminal, *advanced);
    }, kAdvanceFutureDisallowNs, kAdvanceNs);
    if (result.is_empty()) return std::nullopt;
    return result;
  }
}

// ---- A counted terminal's run of count states, moved on as a whole.

// Shorter runs are cheaper one state at a time.
constexpr std::size_t kCountedRunMin = 16;
// After a failed look for a run, the commits to wait double up to this.
constexpr std::uint32_t kCountedRunMaxWait = 1024;

// Counts 1..counts of the map's run move on by the commit's one byte as a
// whole; `scan` is count 1's, standing for every one of them.
struct CountedShift {
  std::size_t counts = 0;
  CountedTerminals terminals;
  lexer::TokenizerExecResult scan;
  // Set by the scan when no other stacks reached the moved counts' states:
  // the map holds the run's graphs as they were, one count on.
  bool intact = false;
};

const lexer::VirtualZeroMinUnitRepeatRuntime* unit_repeat(const Constraint& constraint) {
  if (scoped(constraint) || constraint.tokenizer == nullptr) return nullptr;
  return constraint.tokenizer->virtual_unit_repeat().get();
}

// What a run's counts count in (CountedRun::runtime): the virtual unit
// repeat, or without one the tokenizer's physical states; null where no
// run is looked for.
const void* count_owner(const Constraint& constraint) {
  if (scoped(constraint) || constraint.tokenizer == nullptr) return nullptr;
  if (const auto* repeat = constraint.tokenizer->virtual_unit_repeat().get()) return repeat;
  return constraint.tokenizer.get();
}

// Whether physical count k + 1 (run.state_of(k)) reads `byte` as count 1
// reads it in `scan`: into the next count's state alone, with the same
// matches one count on each, and that state's futures `futures` (count
// 1's). The general road then does for the count what it does for count
// 1, k counts on, and a graph admitted where it stands stays admitted a
// count on.
bool reads_as_count_one(const Constraint& constraint, const lexer::TokenizerExecResult& scan,
                        const base::BitSet& futures, const CountedRun& run, std::uint32_t k, std::uint8_t byte) {
  const std::uint32_t state = run.state_of(k);
  const std::uint32_t next = run.state_of(k + 1);
  const std::uint8_t one[1] = {byte};
  const lexer::TokenizerExecResult own = execute_tokenizer_from_state_small(constraint, one, state);
  if (own.end_states.size() != 1 || own.end_states[0] != next || own.matches.size() != scan.matches.size()) {
    return false;
  }
  for (std::size_t i = 0; i < own.matches.size(); ++i) {
    const lexer::TokenizerMatch& a = own.matches[i];
    const lexer::TokenizerMatch& b = scan.matches[i];
    const std::uint32_t moved = run.downward ? b.end_state - k : b.end_state + k;
    if (a.id != b.id || a.width != b.width || a.end_state != moved) return false;
  }
  return future_terminals(constraint, next) == futures;
}

// The counts from 1 of a physical run, at most `cap`, that read `byte` as
// count 1 does; each count is checked once (CountedRun::checked_steps).
std::size_t checked_physical_counts(const Constraint& constraint, CountedRun& run, std::uint8_t byte,
                                    std::size_t cap) {
  if (run.checked_first != run.first || run.checked_downward != run.downward) {
    run.checked_first = run.first;
    run.checked_downward = run.downward;
    run.checked_steps.fill(0);
    run.checked_stops.reset();
  }
  std::uint32_t& checked = run.checked_steps[byte];
  if (checked < cap && !run.checked_stops[byte]) {
    const std::uint8_t one[1] = {byte};
    const lexer::TokenizerExecResult scan = execute_tokenizer_from_state_small(constraint, one, run.first);
    const base::BitSet futures = future_terminals(constraint, run.first);
    // Every terminal a count's lexeme can still complete is one the step
    // completes, on which the counts' other stacks are inert.
    if (checked == 0) {
      std::size_t matched = 0;
      for (const std::uint32_t t : run.terminals) matched += t < futures.len() && futures.contains(t) ? 1 : 0;
      if (matched != run.terminals.size() || futures.count_ones() != matched) {
        run.checked_stops.set(byte);
        return 0;
      }
    }
    while (checked < cap && reads_as_count_one(constraint, scan, futures, run, checked, byte)) ++checked;
    if (checked < cap) run.checked_stops.set(byte);
  }
  return std::min<std::size_t>(checked, cap);
}

// The counted terminals when `scan`, from `state`, is what a count inside
// the run reads: the next count (a state up, or down when `downward`) its
// one end state, and the terminals completing at width 1 its only matches
// (at most `most` of them, none ignored).
std::optional<CountedTerminals> counted_step_terminals(const Constraint& constraint,
                                                       const lexer::TokenizerExecResult& scan, std::uint32_t state,
                                                       std::size_t most = 1, bool downward = false) {
  if (scan.end_states.size() != 1 || scan.end_states[0] != (downward ? state - 1 : state + 1)) return std::nullopt;
  const auto matches =
      collect_unique_actionable_matches(constraint, std::nullopt, constraint.ignore_terminal, scan.matches);
  if (matches.empty() || matches.size() > most) return std::nullopt;
  CountedTerminals terminals;
  for (const NormalizedMatch& m : matches) {
    if (m.is_ignore || m.width != 1) return std::nullopt;
    terminals.push_back(m.terminal);
  }
  return terminals;
}

// Terminals a physical count may complete at once (overlapping terminals
// read through the same product states).
constexpr std::size_t kPhysicalCountedTerminals = 4;

// Whether `stacks` may advance on any of `terminals`.
bool may_advance_on_some(const Constraint& constraint, const ParserGss& stacks, std::span<const std::uint32_t> terminals) {
  return std::ranges::any_of(terminals, [&](std::uint32_t t) { return parser_may_advance_on(constraint, stacks, t); });
}

// The records the end states write for each of `terminals`, each list
// after its length.
WrittenStates written_for_terminals(const Constraint& constraint, std::span<const std::uint32_t> end_states,
                                    std::span<const std::uint32_t> terminals) {
  WrittenStates all;
  for (const std::uint32_t t : terminals) {
    const WrittenStates one = written_future_states(constraint, end_states, t);
    all.push_back(static_cast<std::uint32_t>(one.size()));
    all.insert(all.end(), one.begin(), one.end());
  }
  return all;
}

// A count state's stacks topped by `value`: the ones the chain of the run
// relates. The others must be inert on the terminal (no stack of theirs
// advances on it), as the stacks a completion at the bound leaves behind
// are: they ride along until the terminal completes and drop there.
ParserGss chained_part(const ParserGss& stacks, std::uint32_t value) { return stacks.isolate(value); }

bool rest_is_inert(const Constraint& constraint, const ParserGss& stacks, std::uint32_t value,
                   std::span<const std::uint32_t> terminals) {
  if (!stacks.isolate(std::nullopt).is_empty()) return false;
  bool inert = true;
  stacks.for_each_top_value([&](std::uint32_t top) {
    if (inert && top != value) inert = !may_advance_on_some(constraint, stacks.isolate(top), terminals);
  });
  return inert;
}

// Whether `stacks` may stand at the count below one whose graph is `above`:
// accumulator-free, the rest inert, and the chained part `above`'s pushed.
bool chains_onto(const Constraint& constraint, const ParserGss& stacks, const ParserGss& above, std::uint32_t value,
                 std::span<const std::uint32_t> terminals) {
  return only_empty_accumulators(stacks) && rest_is_inert(constraint, stacks, value, terminals) &&
         chained_part(stacks, value) == chained_part(above, value).push(value);
}

// Whether the static mask seeds a graph at `state` as it seeds it at
// count 1's `first`: the same table state, or with `by_tsids` the same
// TSIDs, all a seed reads of its state. A physical count has a table state
// of its own, yet far from the bound it lexes every token as count 1 does.
bool seeds_as_count_one(const static_mask::StaticMaskTables& tables, std::uint32_t first, std::uint32_t state,
                        bool by_tsids) {
  if (tables.table_state(state) == tables.table_state(first)) return true;
  return by_tsids && std::ranges::equal(tables.seed_tsids(state), tables.seed_tsids(first));
}

// Whether the run's band, reaching its united counts, takes in count n
// (its graph about to join the union): the static mask seeds it as count 1.
bool band_takes_count(const Constraint& constraint, const CountedRun& run, std::size_t n, bool by_tsids) {
  return seeds_as_count_one(*constraint.static_tables.static_mask_tables, run.first, run.state_of(n - 1), by_tsids);
}

// The vocabulary the dynamic mask reads states through, when it is built;
// null before (a commit does not build it).
const artifact::DynamicMaskVocab* built_mask_vocab(const Constraint& constraint) {
  if (!constraint.eager_dynamic_mask_vocab_serves() && constraint.dynamic_tables.lazy_dynamic_mask_vocab.get() == nullptr) {
    return nullptr;
  }
  return &constraint.dynamic_mask_vocab_for_runtime();
}

// The union of the chained parts of counts 1..n of a chain whose count n
// holds `nth`: counts a..n unite count n with counts a+1..n pushed.
ParserGss chain_union(const ParserGss& nth, std::size_t n, std::uint32_t value) {
  const ParserGss last = chained_part(nth, value);
  ParserGss all = last;
  for (std::size_t k = n - 1; k-- > 0;) all = merge_stack_graphs(last, all.push(value));
  return all;
}

// Grows `prefix` over the counts whose key (`key_of` a count's state)
// equals count 1's, and keeps its union apart while it stops short of the
// run's united counts, past `beyond` counts only: a union the mask does not
// read would hold the counts' stacks for nothing.
template <typename KeyOf>
void extend_prefix(CountedRun& run, CountPrefix& prefix, const KeyOf& key_of, std::size_t beyond) {
  while (prefix.counts < run.united_counts && key_of(run.state_of(prefix.counts)) == prefix.key) ++prefix.counts;
  const std::size_t apart = prefix.counts < run.united_counts && prefix.counts >= kCountedRunMin &&
                                    prefix.counts > beyond
                                ? prefix.counts
                                : 0;
  if (prefix.apart_counts != apart) {
    prefix.apart = apart == 0 ? ParserGss() : chain_union(run.graphs[apart - 1], apart, run.value);
    prefix.apart_counts = apart;
  }
}

// Brings the run's counts by mask state up to its united counts (the whole
// run the first time the vocabulary is there, then the counts the union
// took in: counts past the bound's reach read through other mask states),
// then its counts by horizon class, once a mask has read the classes.
void extend_mask_counts(const Constraint& constraint, CountedRun& run) {
  CountPrefix& by_state = run.by_mask_state;
  if (by_state.source == nullptr) {
    const artifact::DynamicMaskVocab* vocab = built_mask_vocab(constraint);
    if (vocab == nullptr) return;
    by_state.source = vocab;
    by_state.key = vocab->mask_runtime_state(run.first);
    by_state.counts = 0;
  }
  const auto& vocab = *static_cast<const artifact::DynamicMaskVocab*>(by_state.source);
  extend_prefix(run, by_state, [&](std::uint32_t state) { return vocab.mask_runtime_state(state); }, 0);

  CountPrefix& by_class = run.by_class;
  const auto class_of = [&](std::uint32_t state, const dynamic_mask::HorizonClasses& classes) {
    const std::optional<std::uint32_t> m = vocab.find_mask_runtime_state(state);
    return m && *m < classes.of_state.size() ? std::optional<std::uint32_t>(classes.of_state[*m]) : std::nullopt;
  };
  if (by_class.source == nullptr) {
    const std::shared_ptr<const dynamic_mask::HorizonClasses>* kept = constraint.horizon_classes.get();
    if (kept == nullptr || *kept == nullptr) return;
    const std::optional<std::uint32_t> one = class_of(run.first, **kept);
    if (!one.has_value()) return;
    by_class.source = kept->get();
    by_class.key = *one;
    by_class.counts = 0;
  }
  const auto& classes = *static_cast<const dynamic_mask::HorizonClasses*>(by_class.source);
  extend_prefix(run, by_class, [&](std::uint32_t state) { return class_of(state, classes); }, by_state.counts);
}

// Whether the commit of `bytes` may move the kept run on as a whole: one
// byte of the counter's body, the map holding the run's graphs where the
// last commit left them, counts 1..n far enough from the bound that each
// reads the byte alike (the next count, alive for the same futures, the
// terminal completing) and writes the same records. Every count's graph
// was admitted for those futures where it stands, so it is alive at the
// next count too.
std::optional<CountedShift> plan_counted_shift(const Constraint& constraint, const ParserStateMap& map,
                                               std::span<const std::uint8_t> bytes, CommitBuffers& buffers) {
  CountedRun& run = buffers.counted_run;
  if (!buffers.settings.counted_run_shift || run.runtime == nullptr || bytes.size() != 1) return std::nullopt;
  if (count_owner(constraint) != run.runtime) return std::nullopt;
  const lexer::VirtualZeroMinUnitRepeatRuntime* repeat = unit_repeat(constraint);
  if (repeat != nullptr &&
      (!repeat->body().contains(bytes[0]) || repeat->min() > 2 || repeat->max() < 3)) {
    return std::nullopt;
  }
  // Count n reads into n + 1, whose futures must still hold the terminal.
  const std::size_t n =
      repeat != nullptr
          ? static_cast<std::size_t>(std::min<std::uint64_t>(run.graphs.size(), repeat->max() - 2))
          : checked_physical_counts(constraint, run, bytes[0], run.graphs.size());
  if (n < kCountedRunMin || run.united_counts > n || run.united_counts + 1 < n) return std::nullopt;
  if (!run.counts_in(map, n).has_value()) return std::nullopt;
  CountedShift shift{n, {}, execute_tokenizer_from_state_small(constraint, bytes, run.first)};
  const std::size_t most = repeat != nullptr ? 1 : kPhysicalCountedTerminals;
  std::optional<CountedTerminals> terminals =
      counted_step_terminals(constraint, shift.scan, run.first, most, run.downward);
  if (!terminals.has_value() || *terminals != run.terminals) return std::nullopt;
  if (repeat != nullptr) {
    const std::uint32_t last = run.state_of(n - 1);
    if (counted_step_terminals(constraint, execute_tokenizer_from_state_small(constraint, bytes, last), last) !=
        terminals) {
      return std::nullopt;
    }
  }
  shift.terminals = std::move(*terminals);
  if (run.written_counts == 0) {
    run.written = written_for_terminals(constraint, shift.scan.end_states, shift.terminals);
    run.written_counts = 1;
  }
  for (; run.written_counts < n; ++run.written_counts) {
    const std::uint32_t end = run.state_of(run.written_counts + 1);
    if (written_for_terminals(constraint, std::span(&end, 1), shift.terminals) != run.written) return std::nullopt;
  }
  if (run.united_counts + 1 == n) {
    if (run.band > 0 && run.band == run.united_counts) {
      // Checked count by count as the run grows, as the records are.
      if (band_takes_count(constraint, run, n, buffers.settings.counted_band_by_tsids)) ++run.band;
      else run.banded = run.united;
    }
    run.united = merge_stack_graphs(run.united, chained_part(run.graphs[n - 1], run.value));
    run.united_counts = n;
  }
  extend_mask_counts(constraint, run);
  return shift;
}

// The run's counts from count 1, at most `cap`, that the static mask seeds
// as count 1 (seeds_as_count_one), with count 1's table state; none
// without static tables or when too few to seed as one.
std::pair<std::size_t, std::uint32_t> counted_band(const Constraint& constraint, const CountedRun& run,
                                                   std::size_t cap, bool by_tsids) {
  const static_mask::StaticMaskTables* tables = constraint.static_tables.static_mask_tables.get();
  if (tables == nullptr) return {0, 0};
  const std::uint32_t table_state = tables->table_state(run.first);
  std::size_t band = 1;
  while (band < cap && seeds_as_count_one(*tables, run.first, run.state_of(band), by_tsids)) ++band;
  if (band < kCountedRunMin) return {0, 0};
  return {band, table_state};
}

// Where a physical run may start: count 1's entry, the counts the stretch
// holds from it, a byte count 1 reads into count 2, the terminals it
// completes, and whether the counts go down from count 1.
struct PhysicalRunStart {
  ParserStateMap::Entries::const_iterator at;
  std::size_t n = 0;
  std::optional<std::uint8_t> byte;
  std::optional<CountedTerminals> terminals;
  bool downward = false;
};

// Without a virtual unit repeat, where a run of physical count states may
// sit in `entries`: the first stretch of at least kCountedRunMin entries on
// consecutive states whose first state reads a byte into the next state
// alone, only terminals completing at width 1 as its matches (the step of
// every count, checked count by count later). The counts go up from the
// stretch's lowest state or, where the DFA numbers them downwards, down
// from its highest; states of a stretch's end that do not step so may be
// another terminal's next to it.
PhysicalRunStart physical_counted_run(const Constraint& constraint, const ParserStateMap::Entries& entries) {
  constexpr std::size_t kLeadingTries = 4;
  for (std::size_t i = 0; i < entries.size();) {
    std::size_t stretch = 1;
    while (i + stretch < entries.size() && entries[i + stretch].first == entries[i].first + stretch) ++stretch;
    for (const bool downward : {false, true}) {
      for (std::size_t lead = 0; lead < kLeadingTries && stretch - lead >= kCountedRunMin; ++lead) {
        const std::size_t at = downward ? i + stretch - 1 - lead : i + lead;
        const std::uint32_t state = entries[at].first;
        if (is_reset_state(constraint, state)) continue;
        base::U8SetIter bytes = constraint.tokenizer->state_first_bytes(state).iter();
        for (std::optional<std::uint8_t> b = bytes.next(); b.has_value(); b = bytes.next()) {
          const std::uint8_t one[1] = {*b};
          std::optional<CountedTerminals> terminals =
              counted_step_terminals(constraint, execute_tokenizer_from_state_small(constraint, one, state), state,
                                     kPhysicalCountedTerminals, downward);
          if (terminals.has_value()) {
            return {entries.begin() + static_cast<std::ptrdiff_t>(at), stretch - lead, *b, std::move(terminals),
                    downward};
          }
        }
      }
    }
    i += stretch;
  }
  return {entries.end()};
}

// The run of count states in `map`, if long enough, as the next commit's:
// from count 1, as long as each graph chains onto the next count's (the
// value the one top of count 1's stacks that advances on the terminal).
// The union of the chained parts is built along the chain: counts a..n
// unite count n with counts a+1..n pushed.
void find_counted_run(const Constraint& constraint, const ParserStateMap& map, CommitBuffers& buffers) {
  CountedRun& run = buffers.counted_run;
  run.drop();
  const void* owner = count_owner(constraint);
  const lexer::VirtualZeroMinUnitRepeatRuntime* repeat = unit_repeat(constraint);
  if (owner == nullptr || (repeat != nullptr && repeat->max() < 3)) return;
  const ParserStateMap::Entries& entries = map.entries();
  ParserStateMap::Entries::const_iterator at = entries.end();
  std::size_t n = 0;
  std::optional<std::uint8_t> byte;
  std::optional<CountedTerminals> terminals;
  bool downward = false;
  if (repeat != nullptr) {
    const std::uint32_t first = repeat->physical_state_count();
    at = std::lower_bound(entries.begin(), entries.end(), first,
                          [](const ParserStateMap::Entry& e, std::uint32_t s) { return e.first < s; });
    while (at + n != entries.end() && at[n].first == first + n) ++n;
    byte = repeat->body().iter().next();
    if (n < kCountedRunMin || !byte.has_value()) return;
    const std::uint8_t one[1] = {*byte};
    terminals = counted_step_terminals(constraint, execute_tokenizer_from_state_small(constraint, one, first), first);
  } else {
    PhysicalRunStart start = physical_counted_run(constraint, entries);
    at = start.at;
    n = start.n;
    byte = start.byte;
    terminals = std::move(start.terminals);
    downward = start.downward;
  }
  if (!terminals.has_value()) return;
  // Count k + 1's graph.
  const auto count = [&](std::size_t k) -> const ParserGss& {
    return (downward ? at - static_cast<std::ptrdiff_t>(k) : at + static_cast<std::ptrdiff_t>(k))->second;
  };
  const std::uint32_t first = at->first;
  std::optional<std::uint32_t> value;
  bool several = false;
  at->second.for_each_top_value([&](std::uint32_t top) {
    if (!may_advance_on_some(constraint, at->second.isolate(top), *terminals)) return;
    several |= value.has_value();
    value = top;
  });
  if (!value.has_value() || several) return;
  std::size_t chained = 1;
  while (chained < n && chains_onto(constraint, count(chained - 1), count(chained), *value, *terminals)) {
    ++chained;
  }
  if (chained < kCountedRunMin || !only_empty_accumulators(count(chained - 1)) ||
      !rest_is_inert(constraint, count(chained - 1), *value, *terminals)) {
    return;
  }
  // The records were checked for these terminals from this first count.
  if (run.terminals != *terminals || run.first != first || run.downward != downward) run.written_counts = 0;
  run.first = first;
  run.downward = downward;
  run.terminals = std::move(*terminals);
  const std::size_t united = repeat != nullptr ? std::min<std::uint64_t>(chained, repeat->max() - 2)
                                               : checked_physical_counts(constraint, run, *byte, chained);
  if (united < kCountedRunMin) {
    run.drop();
    return;
  }
  ParserGss all = chain_union(count(united - 1), united, *value);
  const auto [band, band_table_state] =
      counted_band(constraint, run, united, buffers.settings.counted_band_by_tsids);
  run.band = band;
  run.band_table_state = band_table_state;
  if (run.band > 0 && run.band < united) run.banded = chain_union(count(run.band - 1), run.band, *value);
  run.runtime = owner;
  run.value = *value;
  for (std::size_t k = chained; k-- > 0;) run.graphs.push_front(count(k));
  run.united = std::move(all);
  run.united_counts = united;
  extend_mask_counts(constraint, run);
}

// The run as the commit left it: after a shift, count 1's new graph goes
// in front (its chain checked against the old count 1's), the counts past
// the shifted ones are read again from the map, and the union is pushed
// once. Otherwise the map is looked at anew, waiting longer after each
// look that found nothing.
void note_counted_run(const Constraint& constraint, ParserStateMap& map, CommitBuffers& buffers,
                      const std::optional<CountedShift>& shift) {
  CountedRun& run = buffers.counted_run;
  if (!buffers.settings.counted_run_shift) return;
  // A run has to serve this many shifts before a commit that cannot shift
  // ends it; fewer, and the look (a union over every count) cost more than
  // the shifts saved, so the next look waits as after a miss. A run that
  // serves them clears the misses.
  constexpr std::uint32_t paying_shifts = 4;
  if (shift.has_value() && run.runtime != nullptr) {
    const ParserStateMap::Entries& entries = map.entries();
    auto at = std::lower_bound(entries.begin(), entries.end(), run.first,
                               [](const ParserStateMap::Entry& e, std::uint32_t s) { return e.first < s; });
    const auto one = static_cast<std::size_t>(at - entries.begin());
    const auto count = [&](std::size_t k) { return run.count_entry(entries, one, k); };
    bool kept = at != entries.end() && at->first == run.first &&
                chains_onto(constraint, at->second, run.graphs.front(), run.value, shift->terminals);
    const std::size_t n = shift->counts;
    // An intact shift left the counts as they were, one count on.
    for (std::size_t k = 0; kept && !shift->intact && k < n; ++k) {
      const ParserStateMap::Entry* moved = count(1 + k);
      kept = moved != nullptr && moved->second.top() == run.graphs[k].top();
    }
    if (kept) {
      ParserGss united = run.united.push(run.value);
      ParserGss banded = run.banded_apart() ? run.banded.push(run.value) : ParserGss();
      ParserGss by_state = run.by_mask_state.pushed(run.value);
      ParserGss by_class = run.by_class.pushed(run.value);
      run.united = std::move(united);
      run.banded = std::move(banded);
      run.by_mask_state.apart = std::move(by_state);
      run.by_class.apart = std::move(by_class);
      run.graphs.resize(n);
      run.graphs.push_front(at->second);
      for (std::size_t k = n + 1; count(k) != nullptr && count(k - 1) != nullptr &&
                                  only_empty_accumulators(count(k)->second) &&
                                  rest_is_inert(constraint, count(k)->second, run.value, shift->terminals) &&
                                  chains_onto(constraint, count(k - 1)->second, count(k)->second, run.value,
                                              shift->terminals);
           ++k) {
        run.graphs.push_back(count(k)->second);
      }
      if (++run.shifts == paying_shifts) run.misses = 0;
      run.map_seal = map.seal();
      return;
    }
  }
  // Tokens of several bytes, or one that broke the chain, end the run: one
  // that served too few shifts counts as a look that found nothing.
  const bool wasted = run.runtime != nullptr && run.shifts < paying_shifts;
  run.drop();
  if (!wasted && run.wait > 0) {
    --run.wait;
    return;
  }
  if (!wasted) {
    find_counted_run(constraint, map, buffers);
    run.shifts = 0;
    if (run.runtime != nullptr) {
      run.map_seal = map.seal();
      return;
    }
  }
  run.misses = std::min<std::uint32_t>(run.misses + 1, 10);
  run.wait = std::min<std::uint32_t>(kCountedRunMaxWait, std::uint32_t{1} << run.misses);
}

// The index of the lowest of the run's first `counts` counts, which the
// plan found in `entries`.
std::size_t counted_entries_begin(const ParserStateMap::Entries& entries, const CountedRun& run, std::size_t counts) {
  const std::optional<std::size_t> lo = run.counts_begin(entries, counts);
  QUENLOR_INVARIANT(lo.has_value(), "counted_entries_begin: the shifted counts are not in the map");
  return *lo;
}

// The scan's map (`map`, ascending) with the shifted counts, entries
// [lo, hi) of `entries` (the map the scan started from, its other entries
// taken), each moved to the next count's state (a state up, or down when
// `downward`); a state that other stacks reached too holds the union,
// fused as the scan's own are. The counts stay where they are in
// `entries` unless the scan's entries below them changed in number;
// returns whether no scanned state fell among them.
bool splice_moved_counts(ParserStateMap& map, ParserStateMap::Entries& entries, std::size_t lo, std::size_t hi,
                         bool downward) {
  ParserStateMap::Entries scanned = map.take_entries();
  const std::uint32_t low = downward ? entries[lo].first - 1 : entries[lo].first + 1;
  const std::uint32_t high = downward ? entries[hi - 1].first - 1 : entries[hi - 1].first + 1;
  const auto below_end = std::lower_bound(scanned.begin(), scanned.end(), low,
                                          [](const ParserStateMap::Entry& e, std::uint32_t s) { return e.first < s; });
  const auto above = std::upper_bound(below_end, scanned.end(), high,
                                      [](std::uint32_t s, const ParserStateMap::Entry& e) { return s < e.first; });
  const std::size_t below = static_cast<std::size_t>(below_end - scanned.begin());
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(hi), entries.end());
  // The scanned states around the counts, which lie where they go.
  const auto around = [&] {
    std::move(scanned.begin(), below_end, entries.begin());
    entries.insert(entries.end(), std::make_move_iterator(above), std::make_move_iterator(scanned.end()));
    map.adopt_ascending(std::move(entries));
    return true;
  };
  if (!downward && below_end == above && below == lo + 1) {
    // Counting up, most often one new state comes in below the counts (the
    // next count 1): one slot to the right, each count lands on the slot whose state
    // is already its own, so only the graphs move.
    entries.emplace_back(high, ParserGss());
    ParserStateMap::Entry* slots = entries.data();
    // Each count keeps its slot's state only if the counts sit on
    // consecutive states, as the plan found them.
    bool consecutive = true;
    for (std::size_t i = hi; i > lo; --i) {
      consecutive &= slots[i].first == slots[i - 1].first + 1;
      slots[i].second.swap(slots[i - 1].second);
    }
    QUENLOR_INVARIANT(consecutive, "splice_moved_counts: the shifted counts are not on consecutive states");
    return around();
  }
  // Counting down, the next count 1 comes in above the counts, which move
  // in place.
  bool consecutive = true;
  for (std::size_t i = lo; i < hi; ++i) {
    if (downward) --entries[i].first;
    else ++entries[i].first;
    consecutive &= i == lo || entries[i].first == entries[i - 1].first + 1;
  }
  QUENLOR_INVARIANT(consecutive, "splice_moved_counts: the shifted counts are not on consecutive states");
  if (below_end == above) {
    if (below < lo) {
      entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(below), entries.begin() + static_cast<std::ptrdiff_t>(lo));
    } else if (below > lo) {
      entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(lo), below - lo, ParserStateMap::Entry());
    }
    return around();
  }
  // Thousands of counts: growing by doubling would move them all again.
  ParserStateMap::Entries merged;
  merged.reserve(scanned.size() + (hi - lo));
  auto a = scanned.begin();
  auto b = entries.begin() + static_cast<std::ptrdiff_t>(lo);
  const auto b_end = entries.begin() + static_cast<std::ptrdiff_t>(hi);
  while (a != scanned.end() || b != b_end) {
    // Both sides ascend, so each entry lands above the one before.
    QUENLOR_INVARIANT(merged.empty() || ((a == scanned.end() || merged.back().first < a->first) &&
                                             (b == b_end || merged.back().first < b->first)),
                      "splice_moved_counts: the entries are not ascending and unique");
    if (b == b_end || (a != scanned.end() && a->first < b->first)) {
      merged.emplace_back(a->first, std::move(a->second));
      ++a;
    } else if (a == scanned.end() || b->first < a->first) {
      merged.emplace_back(b->first, std::move(b->second));
      ++b;
    } else {
      merged.emplace_back(a->first, merge_stack_graphs(a->second, b->second).fuse(1));
      ++a;
      ++b;
    }
  }
  map.adopt_ascending(std::move(merged));
  return false;
}

// A long commit's scan reads every lexeme from every offset a lexeme may end
// at; where lexemes overlap without end (an identifier that any prefix of a
// run of letters matches) that is quadratic in the bytes. The scan counts
// what it reads and gives up past `work_max`; the commit then takes its
// bytes one at a time, which folds the readings that sit mid-lexeme in one
// tokenizer state after every byte, as the token road does.
struct ScanBound {
  std::uint64_t work_max = 0;
  std::uint64_t work = 0;
  bool exceeded = false;
};

// The bytes one scan read (to the end when a lexeme is still open there)
// and the matches it hands on.
std::uint64_t scan_work(const lexer::TokenizerExecResult& scan, std::size_t rest) {
  std::uint64_t read = scan.end_states.empty() ? 0 : rest;
  for (const lexer::TokenizerMatch& m : scan.matches) read = std::max<std::uint64_t>(read, m.width);
  return read + scan.matches.size();
}

// The breadth-first scan from offset `start`: the map's entries are queued
// there and the map receives the survivors. `initial` scans from `exec_cache`
// at offset 0 and prunes the accumulators the map brought; a resumption scan
// starts behind a fast path and does neither. With `shift`, the counted
// run's counts skip the queue: each moves to the next count as it is, and
// their union advances once on their terminal. With `bound`, a scan that
// reads more than it allows stops with the map empty and `exceeded` set.
template <typename Sink>
Expected<void, std::string> general_scan(const Constraint& constraint, ParserStateMap& map,
                                         std::span<const std::uint8_t> bytes, CommitBuffers& buffers,
                                         std::size_t start, bool initial, Sink& sink,
                                         CountedShift* shift = nullptr, ScanBound* bound = nullptr) {
  const std::size_t n = bytes.size();
  [[maybe_unused]] const std::uint64_t queue_start = Sink::kOn ? glr::monotonic_ns() : 0;
  // The shifted counts are consecutive entries (the plan found them so):
  // they stay in `entries` while the others are queued.
  ParserStateMap::Entries entries = map.take_entries();
  const std::size_t run_lo =
      shift != nullptr ? counted_entries_begin(entries, buffers.counted_run, shift->counts) : entries.size();
  const std::size_t run_hi = shift != nullptr ? run_lo + shift->counts : run_lo;
  StateGraphs& queued = buffers.offset_queues[start];
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i == run_lo) i = run_hi;
    if (i == entries.size()) break;
    merge_parser_state(queued, entries[i].first, std::move(entries[i].second));
  }
  StateGraphs& pending = buffers.pending;
  pending.clear();

  AdvancesByTerminal memo_by_terminal;
  StagedMerges staged(&buffers.fold_memo, &buffers.union_memo, &buffers.staged);
  // Offsets in increasing order, each once: stacks queued at an offset
  // already done are dropped.
  std::size_t next_offset = start;
  while (!buffers.offset_queues.empty()) {
    auto first = buffers.offset_queues.begin();
    const std::size_t o = first->first;
    StateGraphs queue = std::move(first->second);
    buffers.offset_queues.erase(first);
    if (o < next_offset) continue;
    next_offset = o + 1;
    const std::span<const std::uint8_t> rest = bytes.subspan(o);
    for (auto& [state, source] : queue) {
      if constexpr (Sink::kOn) ++sink.profile[kNQueueEntries];
      // The map's scans stay in `exec_cache`: the next commit of these bytes
      // takes them from there.
      lexer::TokenizerExecResult fresh;
      const lexer::TokenizerExecResult* kept = nullptr;
      if (initial && o == 0) {
        if (auto it = buffers.exec_cache.find(state); it != buffers.exec_cache.end()) kept = &it->second;
        else fresh = execute_tokenizer_from_state_small(constraint, rest, state);
      } else {
        fresh = timed(sink, [&] { return execute_tokenizer_from_state_small(constraint, rest, state); },
                      kQueueExecNs, kExecNs);
      }
      const lexer::TokenizerExecResult& scan = kept != nullptr ? *kept : fresh;
      if (bound != nullptr && (bound->work += scan_work(scan, rest.size())) > bound->work_max) {
        bound->exceeded = true;
        buffers.offset_queues.clear();
        pending.clear();
        buffers.end_scan();
        map.clear();
        return Unexpected(std::string(kCommitRejected));
      }
      ParserGss stacks = source;
      // Only graphs taken from the map carry accumulators in the coordinates
      // of these bytes: pairs added during this commit already name states
      // at the end of the input.
      if (initial && o == 0 && !only_empty_accumulators(stacks, buffers)) {
        stacks = timed(sink, [&] {
          return prune_single_initial_state_for_parts(constraint, stacks, state, bytes, scan.end_states, scan.matches,
                                                      &buffers);
        }, kPruneNs);
        if (stacks.is_empty()) continue;
      }
      const std::optional<ActionableTerminals> actionable =
          timed(sink, [&] { return ActionableTerminals::from_gss(constraint, stacks); }, kActionableNs);
      memo_by_terminal.clear();
      const auto matches = timed(sink, [&] {
        return collect_unique_actionable_matches(constraint, actionable, constraint.ignore_terminal, scan.matches);
      }, kQueueMatchNs);
      for (const NormalizedMatch& m : matches) {
        const std::size_t target = o + m.width;
        bool routed = true;
        if (m.is_ignore) {
          routed = timed(sink, [&] { return queue_parser_ignored_reset_state(constraint, staged, target, stacks); },
                         kQueueEnqueueNs);
        } else {
          std::optional<ParserGss> advanced = advance_match(constraint, stacks, state, m.terminal, scan, buffers,
                                                            memo_by_terminal, bytes, o, m.width, sink);
          if (!advanced.has_value()) continue;
          routed = timed(sink, [&] { return queue_parser_reset_state(constraint, staged, target, std::move(*advanced)); },
                         kQueueEnqueueNs);
        }
        if (!routed) {
          buffers.offset_queues.clear();
          pending.clear();
          return Unexpected(std::string(kResetRoutingFailed));
        }
      }
      timed(sink, [&] {
        for_each_live_end_state(constraint, stacks, scan.end_states, buffers,
                                [&](std::uint32_t e) { staged.add(n, e, stacks); }, /*across_scans=*/true);
        return true;
      }, kMayAdvanceNs);
    }
    if (shift != nullptr && o == start) {
      memo_by_terminal.clear();
      for (const std::uint32_t terminal : shift->terminals) {
        std::optional<ParserGss> advanced = advance_terminal_match(constraint, buffers.counted_run.united, terminal,
                                                                   shift->scan, buffers, memo_by_terminal);
        if (advanced.has_value() && !queue_parser_reset_state(constraint, staged, o + 1, std::move(*advanced))) {
          buffers.offset_queues.clear();
          pending.clear();
          return Unexpected(std::string(kResetRoutingFailed));
        }
      }
    }
    timed(sink, [&] {
      staged.flush(buffers.offset_queues, pending, n);
      return true;
    }, kQueueEnqueueNs);
  }
  if constexpr (Sink::kOn) {
    CommitProfile& p = sink.profile;
    p[kQueueNs] += glr::monotonic_ns() - queue_start;
    const std::uint64_t measured = p[kQueueExecNs] + p[kQueueMatchNs] + p[kQueueEnqueueNs] + p[kAdvanceNs] +
                                   p[kActionableNs] + p[kMayAdvanceNs] + p[kPruneNs] + p[kAdvSummaryNs];
    p[kQueueBookkeepingNs] = p[kQueueNs] > measured ? p[kQueueNs] - measured : 0;
  }
  map = timed(sink, [&] { return finalize_pending_state(pending); }, kFuseNs);
  if (run_hi > run_lo) {
    shift->intact = splice_moved_counts(map, entries, run_lo, run_hi, buffers.counted_run.downward);
  }
  buffers.end_scan();
  if (map.empty()) return Unexpected(std::string(kCommitRejected));
  return {};
}

void debug_commit_path(diag::Sink lines, const char* path, const ParserStateMap& map) {
  lines.line("[quenlor/debug][commit_path] %s states=%zu", path, map.size());
}

}  // namespace

namespace {

// Bytes from which a general commit may give up its scan for byte steps:
// above every token of a real vocabulary (and every kept scan), so token
// commits take the road they always took.
constexpr std::size_t kByteStepMinBytes = CommitBuffers::kLastScanBytes + 1;
// What that scan may read per byte, and on top: far above what texts of
// real grammars read (a few bytes per byte), far below the quadratic shape.
constexpr std::uint64_t kByteStepWorkPerByte = 32;
constexpr std::uint64_t kByteStepWorkSlack = 16384;

// The bytes committed one at a time through the whole driver: each byte's
// commit folds the readings that end in one tokenizer state, and a counted
// run moves on as a whole.
Expected<void, std::string> commit_byte_steps(const Constraint& constraint, ParserStateMap& map,
                                              std::span<const std::uint8_t> bytes, CommitBuffers& buffers) {
  buffers.clear_all();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (Expected<void, std::string> done = commit_bytes_impl(constraint, map, bytes.subspan(i, 1), buffers); !done) {
      return done;
    }
  }
  return {};
}

// The general commit, reusing a scan of all the bytes from `known->first`
// that a declined path already made.
template <typename Sink>
Expected<void, std::string> general_commit(const Constraint& constraint, ParserStateMap& map,
                                           std::span<const std::uint8_t> bytes, CommitBuffers& buffers,
                                           std::optional<std::pair<std::uint32_t, lexer::TokenizerExecResult>> known,
                                           Sink& sink) {
  if (bytes.empty()) return {};
  map.normalize_duplicate_keys();
  buffers.clear_all();
  std::optional<CountedShift> shift = plan_counted_shift(constraint, map, bytes, buffers);
  if (shift.has_value()) buffers.path_lines.line("[quenlor/debug][commit_path] counted_run_shift counts=%zu terminals=%zu", shift->counts, shift->terminals.size());
  // A scan is a function of its start state and the bytes alone.
  const bool keep = bytes.size() <= CommitBuffers::kLastScanBytes;
  // States past the kept scans' bound, whose scans are not kept.
  absl::InlinedVector<std::uint32_t, 4> unkept;
  timed(sink, [&] {
    if (!keep || !std::ranges::equal(bytes, buffers.last_scan_bytes)) buffers.last_scans.clear();
    // The shifted counts are consecutive entries (the plan found them so):
    // the loop jumps over them instead of testing each.
    const ParserStateMap::Entries& entries = map.entries();
    const std::size_t run_lo =
        shift.has_value() ? counted_entries_begin(entries, buffers.counted_run, shift->counts) : entries.size();
    const std::size_t run_hi = shift.has_value() ? run_lo + shift->counts : run_lo;
    // Room for the states scanned only: a table sized for thousands of
    // counts is freed by the clear below and built again on every commit.
    buffers.exec_cache.reserve(entries.size() - (run_hi - run_lo));
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i == run_lo) {
        i = run_hi;
        if (i == entries.size()) break;
      }
      const std::uint32_t state = entries[i].first;
      lexer::TokenizerExecResult scan;
      if (known.has_value() && known->first == state) {
        scan = std::move(known->second);
        known.reset();
      } else if (auto last = buffers.last_scans.extract(state)) {
        scan = std::move(last.mapped());
      } else {
        scan = execute_tokenizer_from_state_small(constraint, bytes, state);
      }
      if (keep && buffers.exec_cache.size() >= CommitBuffers::kLastScansKept) unkept.push_back(state);
      buffers.exec_cache.insert_or_assign(state, std::move(scan));
    }
    // Only this commit's start states keep their scans.
    buffers.last_scans.clear();
    if (keep) buffers.last_scan_bytes.assign(bytes.begin(), bytes.end());
    return true;
  }, kScanNs, kExecNs);
  // The map the scan takes, kept for the byte steps should it give up.
  std::optional<ParserStateMap> before;
  ScanBound bound{.work_max = kByteStepWorkPerByte * bytes.size() + kByteStepWorkSlack};
  if (!Sink::kOn && buffers.settings.byte_step_commit && bytes.size() >= kByteStepMinBytes) before.emplace(map);
  Expected<void, std::string> done =
      general_scan(constraint, map, bytes, buffers, 0, /*initial=*/true, sink, shift.has_value() ? &*shift : nullptr,
                   before.has_value() ? &bound : nullptr);
  if (done.has_value()) note_counted_run(constraint, map, buffers, shift);
  if (keep) {
    for (const std::uint32_t state : unkept) buffers.exec_cache.erase(state);
    std::swap(buffers.last_scans, buffers.exec_cache);
  }
  buffers.exec_cache.clear();
  if (bound.exceeded) {
    buffers.path_lines.line("[quenlor/debug][commit_path] byte_steps bytes=%zu work=%llu", bytes.size(),
                            static_cast<unsigned long long>(bound.work));
    map = std::move(*before);
    return commit_byte_steps(constraint, map, bytes, buffers);
  }
  return done;
}

Expected<void, std::string> general_commit(const Constraint& constraint, ParserStateMap& map,
                                           std::span<const std::uint8_t> bytes, CommitBuffers& buffers,
                                           std::optional<std::pair<std::uint32_t, lexer::TokenizerExecResult>> known) {
  NoCommitProfile none;
  return general_commit(constraint, map, bytes, buffers, std::move(known), none);
}

}  // namespace

Expected<void, std::string> commit_bytes_general(const Constraint& constraint, ParserStateMap& map,
                                                 std::span<const std::uint8_t> bytes, CommitBuffers& buffers) {
  return general_commit(constraint, map, bytes, buffers, std::nullopt);
}

namespace {

// The outcome of a linear walk installed in the map: its stacks under the
// reset state, and after a partial walk the rest of the bytes committed by
// the resumption scan (one byte left: by the plain driver). None for a
// decline.
template <typename Sink>
std::optional<Expected<void, std::string>> install_linear_result(const Constraint& constraint, ParserStateMap& map,
                                                                 std::span<const std::uint8_t> bytes,
                                                                 CommitBuffers& buffers, LinearFastPathResult linear,
                                                                 const std::string& path, Sink& sink) {
  const std::uint32_t reset = initial_tokenizer_state(constraint);
  switch (linear.kind) {
    case LinearFastPathResult::Kind::Declined:
      return std::nullopt;
    case LinearFastPathResult::Kind::Rejected:
      debug_commit_path(buffers.path_lines, path.c_str(), map);
      map.clear();
      return Unexpected(std::string(kCommitRejected));
    case LinearFastPathResult::Kind::Committed:
      timed(sink, [&] {
        map.clear();
        map.insert(reset, std::move(linear.stacks));
        return true;
      }, kLinearFastPathStateUpdateNs);
      debug_commit_path(buffers.path_lines, path.c_str(), map);
      return Expected<void, std::string>();
    case LinearFastPathResult::Kind::Continue:
      break;
  }
  debug_commit_path(buffers.path_lines, (path + "_continue").c_str(), map);
  timed(sink, [&] {
    buffers.clear_all();
    map.clear();
    map.insert(reset, std::move(linear.stacks));
    return true;
  }, kLinearFastPathStateUpdateNs);
  if (!Sink::kOn && bytes.size() - linear.consumed == 1) {
    return commit_bytes_impl(constraint, map, bytes.subspan(linear.consumed), buffers);
  }
  return general_scan(constraint, map, bytes, buffers, linear.consumed, /*initial=*/false, sink);
}

// The single entry's stacks walk the bytes by the linear fast path unless
// some end state of the whole-input scan may still grow; none leaves the
// map to the general commit.
template <typename Sink>
std::optional<Expected<void, std::string>> linear_prelude(const Constraint& constraint, ParserStateMap& map,
                                                          std::span<const std::uint8_t> bytes, CommitBuffers& buffers,
                                                          const lexer::TokenizerExecResult& scan, Sink& sink) {
  const auto& [state, stacks] = *map.begin();
  const bool growing = timed(sink, [&] {
    for (const std::uint32_t e : scan.end_states) {
      if (end_state_may_advance(constraint, stacks, e)) return true;
    }
    return false;
  }, kLinearFastPathEligibilityNs);
  if (growing) return std::nullopt;
  ParserGss pruned = stacks;
  if (!only_empty_accumulators(stacks)) {
    pruned = timed(sink, [&] {
      return prune_single_initial_state_for_parts(constraint, stacks, state, bytes, scan.end_states, scan.matches);
    }, kLinearFastPathSetupNs);
    if (pruned.is_empty()) {
      map.clear();
      return Unexpected(std::string(kCommitRejected));
    }
  }
  LinearFastPathResult linear =
      commit_bytes_linear_fast_path_with(constraint, std::move(pruned), bytes, state, scan, sink);
  return install_linear_result(constraint, map, bytes, buffers, std::move(linear), "linear", sink);
}

// A fast road of the profiled commit, tried on a copy of the record: when it
// answers (commits or rejects) the copy becomes the record and its entries
// are kept; when it declines only its time counts, as a failed probe.
template <typename Road>
std::optional<Expected<void, std::string>> try_profiled_road(CommitProfileSink& sink, Road&& road) {
  CommitProfile trial = sink.profile;
  std::vector<tooling::PerAdvanceEntry> trial_entries;
  CommitProfileSink trial_sink{trial, sink.entries != nullptr ? &trial_entries : nullptr};
  const std::uint64_t start = glr::monotonic_ns();
  std::optional<Expected<void, std::string>> done = road(trial_sink);
  if (!done.has_value()) {
    sink.profile[kFailedFastPathProbeNs] += glr::monotonic_ns() - start;
    return std::nullopt;
  }
  sink.profile = trial;
  if (sink.entries != nullptr) {
    std::move(trial_entries.begin(), trial_entries.end(), std::back_inserter(*sink.entries));
  }
  return done;
}

// The fast roads of the plain driver a single entry may take, in its order:
// the fast path, the direct-linear walk, the linear walk. None leaves the map
// to the general scan; `known` then holds the entry's scan of all the bytes.
std::optional<Expected<void, std::string>> profiled_fast_roads(
    const Constraint& constraint, ParserStateMap& map, std::span<const std::uint8_t> bytes, CommitBuffers& buffers,
    std::optional<std::pair<std::uint32_t, lexer::TokenizerExecResult>>& known, CommitProfileSink& sink) {
  const std::uint32_t start = map.begin()->first;
  const std::uint64_t exec_start = glr::monotonic_ns();
  known.emplace(start, execute_tokenizer_from_state_small(constraint, bytes, start));
  const std::uint64_t exec_ns = glr::monotonic_ns() - exec_start;
  sink.profile[kInitialExecNs] += exec_ns;
  sink.profile[kExecNs] += exec_ns;
  const lexer::TokenizerExecResult& scan = known->second;
  const auto fast_path = [&](CommitProfileSink& trial) -> std::optional<Expected<void, std::string>> {
    const PathOutcome outcome = commit_bytes_fast_path_with(constraint, map, bytes, start, scan, trial);
    if (outcome == PathOutcome::Declined) return std::nullopt;
    trial.profile[kFastPathTokenizerExecNs] += exec_ns;
    if (outcome == PathOutcome::Committed) return Expected<void, std::string>();
    map.clear();
    return Unexpected(std::string(kCommitRejected));
  };
  if (auto done = try_profiled_road(sink, fast_path)) return done;
  if (map.begin()->second.single_exclusive_top_value().has_value()) {
    const auto direct = [&](CommitProfileSink& trial) {
      LinearFastPathResult walk =
          commit_bytes_direct_linear_fast_path_with(constraint, map.begin()->second, bytes, start, trial);
      return install_linear_result(constraint, map, bytes, buffers, std::move(walk), "direct_linear_walk", trial);
    };
    if (auto done = try_profiled_road(sink, direct)) return done;
  }
  if (constraint.tokenizer_has_epsilon_transitions) return std::nullopt;
  return try_profiled_road(sink, [&](CommitProfileSink& trial) {
    trial.profile[kLinearFastPathExecNs] += exec_ns;
    return linear_prelude(constraint, map, bytes, buffers, scan, trial);
  });
}

}  // namespace

bool try_direct_linear_step_in_place(const Constraint& constraint, ParserStateMap& map,
                                     std::span<const std::uint8_t> bytes) {
  if (constraint.template_parser != nullptr || map.size() != 1) return false;
  const auto& [t, stacks] = *map.begin();
  if (t != initial_tokenizer_state(constraint) || !only_empty_accumulators(stacks)) return false;
  const std::optional<std::uint32_t> k = stacks.single_exclusive_top_value();
  if (!k.has_value()) return false;
  const DirectLinearStep step = choose_direct_linear_step(constraint, stacks, bytes, t, k);
  if (step.kind == DirectLinearStep::Kind::Undecided || step.width != bytes.size() || step.ignore) return false;
  if (step.kind == DirectLinearStep::Kind::Exhausted &&
      (end_state_may_advance(constraint, stacks, step.tokenizer_state) ||
       constraint.tokenizer->state_futures(step.tokenizer_state).contains(step.terminal))) {
    return false;
  }
  const glr::GLRTable& table = lr_table(constraint);
  if (*k >= table.action.size()) return false;
  const glr::Action* action = table.action[*k].get(step.terminal);
  const auto* shift = action != nullptr ? action->as<glr::action::Shift>() : nullptr;
  if (shift == nullptr) return false;
  // The graph leaves the map so that its root is held once; it comes back
  // whatever happens (a refused or throwing rewrite leaves it unchanged).
  ParserStateMap::Entries entries = map.take_entries();
  const std::uint32_t push[1] = {shift->target};
  bool applied = false;
  try {
    applied = glr::try_apply_single_segment_stack_effect_in_place(entries.front().second, shift->replace ? 1 : 0, push);
  } catch (...) {
    map.push_back_unordered(entries.front().first, std::move(entries.front().second));
    throw;
  }
  map.push_back_unordered(entries.front().first, std::move(entries.front().second));
  return applied;
}

Expected<void, std::string> commit_bytes_impl_inner(const Constraint& constraint, ParserStateMap& map,
                                                    std::span<const std::uint8_t> bytes, CommitBuffers& buffers) {
  const std::size_t n = bytes.size();
  if (n == 0) return {};
  if (buffers.path_lines.on()) print_commit_input(buffers.path_lines, map);
  if (map.size() <= 1) buffers.admission_cache.clear();
  // The specialised paths read the LR table's rows; a template parser and
  // the sparse direct-regular runtime take the general commit.
  const bool sparse_direct_regular = uses_sparse_direct_regular_runtime(constraint);
  const bool forced_general =
      constraint.template_parser != nullptr || constraint.parser_has_controls() || sparse_direct_regular;
  // A path that completes answers here; a declining one left the map alone.
  const auto finish = [&](PathOutcome outcome, const char* path) -> std::optional<Expected<void, std::string>> {
    if (outcome == PathOutcome::Declined) return std::nullopt;
    debug_commit_path(buffers.path_lines, path, map);
    if (outcome == PathOutcome::Committed) return Expected<void, std::string>();
    map.clear();
    return Unexpected(std::string(kCommitRejected));
  };
  // The in-place roads and the early small queue; a dynamic direct-regular
  // constraint has its own road and goes on at the no-op test.
  const bool in_place = !forced_general && !(constraint.mask_engine() == MaskEngine::Dynamic &&
                                             constraint.direct_regular_automaton.has_value());
  if (in_place && map.size() == 1) {
    if (auto done = finish(try_commit_direct_linear_in_place(constraint, map, bytes, buffers), "direct_linear")) {
      return *done;
    }
  }
  if (in_place) {
    if (auto done = finish(try_commit_multi_state_lexer_only(constraint, map, bytes, buffers), "multi_state_lexer_only")) {
      return *done;
    }
  }
  if (in_place && n <= kSmallQueueBytes && map.size() <= kSmallQueueEntries &&
      lr_table(constraint).admission_policy == glr::AdmissionPolicy::ExactSimulation) {
    if (auto done = finish(commit_bytes_small_queue_fast_path(constraint, map, bytes, buffers), "early_small_queue")) {
      return *done;
    }
  }
  if (in_place && !map.empty() && map.size() <= FlatFrontierScratch::kBranches) {
    if (auto done = finish(try_commit_flat_frontier_in_place(constraint, map, bytes, buffers), "flat_frontier")) {
      return *done;
    }
  }
  map.normalize_duplicate_keys();
  if (!forced_general && is_noop_commit(constraint, map, bytes)) {
    debug_commit_path(buffers.path_lines, "no_op", map);
    return {};
  }
  if (auto done = finish(try_commit_single_state_lexer_only(constraint, map, bytes, buffers), "single_state_lexer_only")) {
    return *done;
  }
  std::optional<std::pair<std::uint32_t, lexer::TokenizerExecResult>> known;
  if (!forced_general && try_direct_linear_step_in_place(constraint, map, bytes)) {
    debug_commit_path(buffers.path_lines, "direct_linear_step", map);
    return {};
  }
  if (!forced_general && map.size() == 1) {
    const std::uint32_t start = map.begin()->first;
    known.emplace(start, execute_tokenizer_from_state_small(constraint, bytes, start));
    if (auto done = finish(commit_bytes_fast_path(constraint, map, bytes, start, known->second), "fast_path")) {
      return *done;
    }
    if (const ParserGss& stacks = map.begin()->second; stacks.single_exclusive_top_value().has_value()) {
      NoCommitProfile none;
      if (auto done = install_linear_result(constraint, map, bytes, buffers,
                                            commit_bytes_direct_linear_fast_path(constraint, stacks, bytes, start),
                                            "direct_linear_walk", none)) {
        return *done;
      }
    }
  }
  // Highly ambiguous stacks under a short token that lexes several ways:
  // interned languages of the commit templates stand in for the graphs. A
  // composed parser advances by its provider, not by the templates.
  if (constraint.template_parser && !constraint.template_parser->composition && !constraint.parser_has_controls() &&
      !constraint.template_dfas_by_terminal.empty() && !constraint.uses_compact_segmented_parser_runtime() &&
      n >= 2 && n <= kLanguageSimulationBytes && map.size() <= 2) {
    if (commit_bytes_language_small_queue_fast_path(constraint, map, bytes, buffers) == PathOutcome::Committed) {
      return {};
    }
  }
  if (constraint.template_parser || sparse_direct_regular) {
    return general_commit(constraint, map, bytes, buffers, std::move(known));
  }
  if (auto done = finish(commit_bytes_small_queue_fast_path(constraint, map, bytes, buffers), "small_queue")) {
    return *done;
  }
  if (auto done = finish(commit_bytes_full_width(constraint, map, bytes), "full_width")) return *done;
  if (known.has_value() && !constraint.tokenizer_has_epsilon_transitions) {
    NoCommitProfile none;
    if (auto done = linear_prelude(constraint, map, bytes, buffers, known->second, none)) return *done;
  }
  return general_commit(constraint, map, bytes, buffers, std::move(known));
}

Expected<void, std::string> commit_bytes_impl(const Constraint& constraint, ParserStateMap& map,
                                              std::span<const std::uint8_t> bytes, CommitBuffers& buffers) {
  // Residual liveness has no runtime yet: it leaves every map of today's
  // constraints alone.
  const diag::Sink product_lines = diag::Sink::when(buffers.settings.runtime_product_debug);
  expand_runtime_product_states(constraint, map, product_lines);
  Expected<void, std::string> done = commit_bytes_impl_inner(constraint, map, bytes, buffers);
  if (done) coalesce_uniform_runtime_source_states(constraint, map, product_lines);
  return done;
}

template <typename Sink>
std::optional<ParserGss> advance_special_token_paths_with(const Constraint& constraint, const ParserStateMap& map,
                                                          std::uint32_t token_id, Sink& sink);

namespace {

// The token commit around a byte path: the special-token stacks are taken
// from the map before the bytes run, and the token survives when either
// road does.

template <typename BytePath, typename Sink = NoCommitProfile>
Expected<void, std::string> commit_token_with(const Constraint& constraint, ParserStateMap& map,
                                              CommitBuffers& buffers, std::uint32_t token_id, BytePath&& byte_path,
                                              Sink&& special_sink = Sink()) {
  const std::optional<std::string_view> token = token_bytes_for_id(constraint, token_id);
  const diag::Sink product_lines = diag::Sink::when(buffers.settings.runtime_product_debug);
  expand_runtime_product_states(constraint, map, product_lines);
  std::optional<ParserGss> special;
  if (has_usable_special_token(constraint, token_id)) {
    special = advance_special_token_paths_with(constraint, map, token_id, special_sink);
  }

  bool byte_path_ok = true;
  if (!token.has_value()) {
    map.clear();
  } else if (!token->empty()) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(token->data());
    byte_path_ok = byte_path(std::span(data, token->size())).has_value();
  } else if (constraint.empty_byte_path_rejects()) {
    map.clear();
  } else {
    byte_path_ok = byte_path(std::span<const std::uint8_t>()).has_value();
  }
  if (!byte_path_ok) {
    map.clear();
    buffers.clear_all();
    buffers.admission_cache.clear();
    buffers.mask_eq_cache.clear();
  }
  if (Expected<void, std::string> merged = merge_special_token_paths(constraint, map, special); !merged) return merged;
  if (map.empty()) return Unexpected(std::string(kCommitRejected));
  maybe_normalize_lookahead_invariant_reductions(constraint, map, buffers.settings.eager_invariant_reductions);
  coalesce_uniform_runtime_source_states(constraint, map, product_lines);
  return {};
}

}  // namespace

Expected<void, std::string> commit_token_impl(const Constraint& constraint, ParserStateMap& map,
                                              CommitBuffers& buffers, std::uint32_t token_id) {
  return commit_token_with(constraint, map, buffers, token_id, [&](std::span<const std::uint8_t> bytes) {
    return commit_bytes_impl(constraint, map, bytes, buffers);
  });
}

Expected<void, std::string> commit_bytes_profiled(const Constraint& constraint, ParserStateMap& map,
                                                  std::span<const std::uint8_t> bytes, CommitBuffers& buffers,
                                                  CommitProfile& profile,
                                                  std::vector<tooling::PerAdvanceEntry>* entries,
                                                  bool allow_fast_paths) {
  const std::uint64_t start = glr::monotonic_ns();
  map.normalize_duplicate_keys();
  profile = {};
  profile[kNTokenizerStates] = map.size();
  if (bytes.empty()) {
    profile[kTotalNs] = glr::monotonic_ns() - start;
    return {};
  }
  CommitProfileSink sink{profile, entries};
  std::optional<std::pair<std::uint32_t, lexer::TokenizerExecResult>> known;
  if (allow_fast_paths && map.size() == 1 && !constraint.parser_has_controls() &&
      !uses_sparse_direct_regular_runtime(constraint)) {
    if (auto done = profiled_fast_roads(constraint, map, bytes, buffers, known, sink)) {
      profile[kTotalNs] = glr::monotonic_ns() - start;
      return *std::move(done);
    }
  }
  Expected<void, std::string> result = general_commit(constraint, map, bytes, buffers, std::move(known), sink);
  profile[kTotalNs] = glr::monotonic_ns() - start;
  return result;
}

Expected<void, std::string> commit_token_profiled_impl(const Constraint& constraint, ParserStateMap& map,
                                                       CommitBuffers& buffers, std::uint32_t token_id,
                                                       CommitProfile& profile,
                                                       std::vector<tooling::PerAdvanceEntry>* entries,
                                                       bool allow_fast_paths) {
  const std::uint64_t start = glr::monotonic_ns();
  CommitProfile special{};
  profile = {};
  Expected<void, std::string> result = commit_token_with(
      constraint, map, buffers, token_id,
      [&](std::span<const std::uint8_t> bytes) {
        Expected<void, std::string> done = commit_bytes_profiled(constraint, map, bytes, buffers, profile, entries, allow_fast_paths);
        // A failed byte path counts nothing: the special path may still
        // carry the token.
        if (!done) profile = {};
        return done;
      },
      CommitProfileSink{special, entries});
  // The special path's advances join the byte path's; the depths and the
  // exit of the latest advance are the byte path's when it advanced.
  const bool bytes_advanced = profile[kNAdvances] != 0;
  for (std::size_t f = 0; f < profile.size(); ++f) {
    const bool latest = f == kAdvVstackLen || f == kAdvGssDepth || f == kAdvDetExitReason || f == kAdvDetExitState;
    if (!latest) {
      profile[f] += special[f];
    } else if (!bytes_advanced) {
      profile[f] = special[f];
    }
  }
  profile[kTotalNs] = glr::monotonic_ns() - start;
  return result;
}

Expected<void, std::string> commit_token_no_fast_path_reference(const Constraint& constraint, ParserStateMap& map,
                                                                std::uint32_t token_id) {
  CommitBuffers buffers = CommitBuffers::with_flat_frontier_preallocation(256);
  return commit_token_with(constraint, map, buffers, token_id, [&](std::span<const std::uint8_t> bytes) {
    return commit_bytes_general(constraint, map, bytes, buffers);
  });
}

// ---- Special tokens.

namespace {

// The stacks with the pending guards that forbid starting `terminal` at
// tokenizer state `state` pruned away.
ParserGss pruned_for_terminal(const ParserGss& stacks, std::uint32_t state, std::uint32_t terminal) {
  if (only_empty_accumulators(stacks)) return stacks;
  return stacks.apply_and_prune_keeping_unchanged([&](const glr::DisallowAlternatives& acc) {
    return acc.map_records([&](const glr::TerminalsDisallowed& record) {
      return prune_single_initial_state_for_terminal(record, state, terminal, std::nullopt);
    });
  });
}

}  // namespace

template <typename Sink>
std::optional<ParserGss> advance_special_token_paths_with(const Constraint& constraint, const ParserStateMap& map,
                                                          std::uint32_t token_id, Sink& sink) {
  std::optional<ParserGss> merged;
  for (const auto& [state, stacks] : map) {
    if (!is_reset_state(constraint, state)) continue;
    for (const SpecialTokenTerminal& pair : special_token_pairs_of(constraint.special_token_terminals, token_id)) {
      const ParserGss pruned = pruned_for_terminal(stacks, state, pair.terminal_id);
      if (pruned.is_empty()) continue;
      std::optional<ParserGss> advanced;
      if constexpr (!Sink::kOn) {
        advanced = advance_parser_stacks_if_possible(constraint, pruned, pair.terminal_id);
      } else {
        glr::AdvanceProfile advance;
        advanced = advance_parser_stacks_profiled_if_possible(constraint, pruned, pair.terminal_id, sink.profile,
                                                              advance);
        if (sink.entries != nullptr) {
          sink.profile[kAdvSummaryNs] += record_per_advance_entry(
              *sink.entries, state, pair.terminal_id, pruned, advanced.value_or(ParserGss()), 0, 0, 0, {}, advance);
        }
      }
      if (!advanced.has_value()) continue;
      merged = merged.has_value() ? merge_stack_graphs(*merged, *advanced) : std::move(*advanced);
    }
  }
  return merged;
}

std::optional<ParserGss> advance_special_token_paths(const Constraint& constraint, const ParserStateMap& map,
                                                     std::uint32_t token_id) {
  NoCommitProfile none;
  return advance_special_token_paths_with(constraint, map, token_id, none);
}

namespace {

template <typename IsReset>
bool special_terminal_advances_where(const Constraint& constraint, const ParserStateMap& map, std::uint32_t terminal,
                                     IsReset is_reset) {
  for (const auto& [state, stacks] : map) {
    if (!is_reset(state)) continue;
    const ParserGss pruned = pruned_for_terminal(stacks, state, terminal);
    if (!pruned.is_empty() && advance_parser_stacks_if_possible(constraint, pruned, terminal).has_value()) return true;
  }
  return false;
}

}  // namespace

bool special_terminal_advances(const Constraint& constraint, const ParserStateMap& map, std::uint32_t terminal) {
  // The exact path asks this of its map, whose one reset state is the
  // initial one whatever the constraint's own coordinate.
  const std::uint32_t reset = initial_tokenizer_state(constraint);
  return special_terminal_advances_where(constraint, map, terminal,
                                         [reset](std::uint32_t state) { return state == reset; });
}

bool special_terminal_advances_at_own_resets(const Constraint& constraint, const ParserStateMap& map,
                                             std::uint32_t terminal) {
  return special_terminal_advances_where(constraint, map, terminal,
                                         [&](std::uint32_t state) { return is_reset_state(constraint, state); });
}

Expected<void, std::string> merge_special_token_paths(const Constraint& constraint, ParserStateMap& map,
                                                      const std::optional<ParserGss>& stacks) {
  if (!stacks.has_value() || stacks->is_empty()) return {};
  if (scoped(constraint)) {
    const bool routed = for_each_scoped_reset_part(
        constraint, *stacks, [&](std::uint32_t reset, ParserGss part) { map.merge_insert(reset, std::move(part)); });
    if (!routed) return Unexpected(std::string(kResetRoutingFailed));
    return {};
  }
  map.merge_insert(initial_tokenizer_state(constraint), *stacks);
  return {};
}

// ---- Token lookup.

std::optional<std::string_view> token_bytes_for_id(const Constraint& constraint, std::uint32_t token_id) {
  return lookup_token_bytes(constraint, token_id);
}

bool has_usable_special_token(const Constraint& constraint, std::uint32_t token_id) {
  for (const SpecialTokenTerminal& pair : special_token_pairs_of(constraint.special_token_terminals, token_id)) {
    const bool placeholder =
        std::any_of(constraint.composition.late_grammar_slots.begin(), constraint.composition.late_grammar_slots.end(),
                    [&](const LateGrammarSlot& slot) { return slot.terminal_id == pair.terminal_id; });
    if (!placeholder) return true;
  }
  return false;
}

std::string format_token_bytes(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "b\"";
  for (const std::uint8_t b : bytes) {
    switch (b) {
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '"': out += "\\\""; break;
      case '\'': out += "\\'"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (b >= 0x20 && b < 0x7F) {
          out.push_back(static_cast<char>(b));
        } else {
          out += "\\x";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 15]);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string format_optional_token_bytes(std::optional<std::span<const std::uint8_t>> bytes) {
  return bytes.has_value() ? format_token_bytes(*bytes) : "<no vocabulary bytes>";
}

}  // namespace quenlor::runtime::commit
