// Preparing a template parser from compiler parts. On the native route the
// work is two independent sides joined at the end: the terminal programs
// with their inventory, and the metadata (completion program, link grammar,
// embedding). Both read the table index only, so they run as a fork-join
// pair when the pool has threads to spare; the whole job goes to the compile
// pool unless the table is small.
#include "runtime/parser_backend/prepared_parser.h"

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "runtime/parser_backend/switches.h"
#include "quenlor/parser_dwa/templates/native_index.h"
#include "quenlor/parser_dwa/templates/native_program.h"
#include "quenlor/compile_context/pools.h"
#include "runtime/parser_backend/embedding.h"
#include "runtime/parser_backend/link_program.h"
#include "runtime/parser_backend/prepare.h"
#include "runtime/parser_backend/regular.h"
#include "runtime/parser_backend/start_nullable.h"
#include "runtime/parser_backend/wire/wire.h"

namespace quenlor::runtime::parser_backend {

namespace {

using compiler::boundary_stack_support::CompilerEffects;
using parser_dwa::templates::NativeCompileError;
using parser_dwa::templates::NativeTableIndex;
using parser_dwa::templates::ProgramCompiler;
using Programs = std::vector<std::shared_ptr<const CommitTemplateDfas>>;
using Clock = std::chrono::steady_clock;


// A lane's result, or what stopped it.
template <typename F>
std::pair<std::optional<std::invoke_result_t<F&>>, std::exception_ptr> held(F& lane) {
  try {
    return {lane(), nullptr};
  } catch (...) {
    return {std::nullopt, std::current_exception()};
  }
}

// Fork-join only where a second thread can take the other side. The sides
// charge one specialization bound, whose refusal is the answer once passed,
// however the sides ran (see `native_route`): so both always run to their
// end, also when the other stopped first or when they run one after the
// other, and the left side's stop wins over the right's.
template <typename A, typename B>
auto joined(bool serial, A&& left, B&& right) {
  auto [l, r] = compile_context::macro_join_decided(!serial && fork_safe::max_concurrency() >= 2,
                                                    "native_template_pipeline", [&] { return held(left); },
                                                    [&] { return held(right); });
  if (l.second) std::rethrow_exception(l.second);
  if (r.second) std::rethrow_exception(r.second);
  return std::pair(std::move(*l.first), std::move(*r.first));
}

// The link grammar with the parser's stack effects. A builder error only
// leaves the grammar without effects: what needs them is then skipped.
template <typename BuildEffects>
Expected<std::shared_ptr<const LinkGrammar>, Error> link_grammar(const CompilerParts& parts, BuildEffects&& build) {
  auto link = LinkGrammar::from_compiler_table(*parts.table, parts.extra_ignored_terminal, parts.root_marks);
  if (!link) return Unexpected(Error::compilation(link.error()));
  if (!*link) return std::shared_ptr<const LinkGrammar>();
  Expected<CompilerEffects, std::string> effects = build();
  if (!effects) return std::shared_ptr<const LinkGrammar>(std::move(**link));
  auto grammar = std::make_shared<LinkGrammar>(***link);
  grammar->set_stack_effects(std::make_shared<const CompilerEffects>(std::move(*effects)));
  return std::shared_ptr<const LinkGrammar>(std::move(grammar));
}

struct InventorySide {
  Inventory inventory;
  std::size_t action_groups = 0;
  std::size_t compiled_groups = 0;
  // The programs alone past `budget`: the inventory is not built, and these
  // are the programs' totals.
  std::optional<wire::compact::EncodedTotals> over_budget;
};

// Every terminal's program, from its retained DFA (or the program split
// from it ahead) or from the table, then the inventory with fast forms.
// Among failures the smallest terminal wins, the table's own on a tie.
Expected<InventorySide, Error> inventory_side(const NativeTableIndex& index, const ProgramCompiler& compiler,
                                              std::span<const std::optional<finite_automata::DFA>> retained,
                                              const parser_dwa::templates::RetainedSpecializations* specialized,
                                              const std::optional<wire::ProgramBudget>& budget, bool serial) {
  const std::uint32_t n = index.table().num_terminals;
  const std::uint32_t states = index.table().num_states;
  Programs programs(n);
  InventorySide out;
  std::optional<NativeCompileError> failure;
  const auto split_ahead = [&](std::size_t t) {
    return specialized != nullptr && t < specialized->programs.size() && specialized->programs[t] != nullptr;
  };
  auto [selection, from_retained] = joined(
      serial,
      [&] {
        return index.compile_selected(compiler);
      },
      [&] {
        std::vector<std::optional<Expected<CommitTemplateDfas, std::string>>> compiled(retained.size());
        // A terminal that stops cancels no other, serially too, and the
        // lowest one's stop is raised: they charge the parser's bound.
        std::vector<std::exception_ptr> stops(retained.size());
        auto one = [&](std::size_t t) {
          try {
            if (!retained[t] || split_ahead(t)) return;
            const auto* made = specialized && specialized->by_terminal[t] ? &*specialized->by_terminal[t] : nullptr;
            compiled[t].emplace(compiler.compile_raw(*retained[t], made));
          } catch (...) {
            stops[t] = std::current_exception();
          }
        };
        if (serial || fork_safe::max_concurrency() < 2) {
          for (std::size_t t = 0; t < retained.size(); ++t) one(t);
        } else {
          fork_safe::parallel_for(std::size_t{0}, retained.size(), one);
        }
        for (const std::exception_ptr& stop : stops) {
          if (stop) std::rethrow_exception(stop);
        }
        return compiled;
      });
  if (selection) {
    out.action_groups = selection->action_group_count;
    out.compiled_groups = selection->program_count;
    for (const auto& group : selection->groups) {
      for (const std::uint32_t t : group.terminals) programs[t] = group.program;
    }
  } else {
    failure = std::move(selection.error());
  }
  for (std::uint32_t t = 0; t < from_retained.size(); ++t) {
    if (split_ahead(t)) {
      programs[t] = specialized->programs[t];
      continue;
    }
    if (!from_retained[t]) continue;
    if (*from_retained[t]) {
      programs[t] = std::make_shared<const CommitTemplateDfas>(std::move(**from_retained[t]));
    } else if (!failure || t < failure->terminal) {
      failure = NativeCompileError{std::move(from_retained[t]->error()), t};
    }
  }
  if (failure) return Unexpected(Error::compilation(failure->text()));
  if (budget) {
    wire::compact::EncodedTotals totals;
    for (const auto& program : programs) {
      if (program) wire::compact::count_program(*program, totals);
    }
    if (wire::programs_over_budget(totals, *budget, "")) {
      out.over_budget = totals;
      return out;
    }
  }
  auto inventory = terminal_inventory(programs, states, true);
  if (!inventory) return Unexpected(std::move(inventory.error()));
  out.inventory = std::move(*inventory);
  return out;
}

struct Metadata {
  std::shared_ptr<const TemplateEmbedding> embedding;
  std::shared_ptr<const LinkGrammar> link;
};

// The link grammar, and the embedding when the table has a canonical
// return; a child whose finish cannot be built simply has no embedding.
// A parent enters at any terminal with a program: the index's selected ones
// and those whose programs come from retained DFAs (a static parent's grammar
// slots among them).
Expected<Metadata, Error> grammar_side(const NativeTableIndex& index, const ProgramCompiler& compiler,
                                       const CompilerParts& parts,
                                       std::span<const std::optional<finite_automata::DFA>> retained) {
  auto link = link_grammar(parts, [&] { return CompilerEffects::from_index(index); });
  if (!link) return Unexpected(std::move(link.error()));
  Metadata out{nullptr, std::move(*link)};
  const auto return_pop = index.canonical_return_pop();
  if (!return_pop) return out;
  auto embedding = TemplateEmbedding::from_index(index, compiler, parts.root_marks.root_nullable, *return_pop);
  if (!embedding) return out;
  for (std::uint32_t t = 0; t < retained.size(); ++t) {
    if (retained[t]) embedding->entries.insert(t);
  }
  out.embedding = std::make_shared<const TemplateEmbedding>(std::move(*embedding));
  return out;
}

Expected<Program, Error> completion_side(const NativeTableIndex& index, const ProgramCompiler& compiler) {
  auto characterization = index.completion();
  if (!characterization) return Unexpected(Error::compilation(characterization.error()));
  auto program = compiler.compile(*characterization);
  if (!program) return Unexpected(Error::compilation(program.error()));
  auto prepared = prepare_program(std::make_shared<const CommitTemplateDfas>(std::move(*program)),
                                  index.table().num_states);
  if (!prepared) return Unexpected(Error::compilation(prepared.error()));
  return std::move(*prepared);
}

// The whole parser's totals, as its save counts them (a native parser has
// no composition; the start nullability set later widens the completion
// and the finish as it will), in the save's refusal.
[[noreturn]] void refuse_over_budget(wire::compact::EncodedTotals totals, const Program& completion,
                                     const TemplateEmbedding* embedding, std::optional<bool> start_nullable,
                                     const wire::ProgramBudget& budget) {
  if (start_nullable.value_or(false) && !admits_start_stack(completion.domain.get())) {
    wire::compact::count_program(nullable_completion_program(*completion.source), totals);
  } else {
    wire::compact::count_program(*completion.source, totals);
  }
  if (embedding != nullptr) {
    wire::compact::count_program(
        start_nullable ? *with_start_nullable(*embedding, *start_nullable)->finish : *embedding->finish, totals);
  }
  std::optional<wire::ProgramsOverBudget> over = wire::programs_over_budget(totals, budget, "");
  QUENLOR_INVARIANT(over.has_value(), "more programs stay over the budget");
  fail_compilation_resource_limit(std::move(over->text), {over->variable});
}

// The finish the embedding asks for (see `grammar_side`), walked now and
// kept by the index; an error the walk returns leaves the embedding out
// later, as before, and only its stop is raised here.
void finish_before_terminals(NativeTableIndex& index, bool root_nullable) {
  const auto return_pop = index.canonical_return_pop();
  if (!return_pop) return;
  const parser_dwa::templates::FinishTransfer transfer{
      root_nullable ? std::optional<std::uint32_t>(0) : std::nullopt, *return_pop};
  auto finish = index.finish(transfer);
  index.adopt_finish(std::make_shared<const parser_dwa::templates::FinishAhead>(
      parser_dwa::templates::FinishAhead{transfer, std::move(finish)}));
}

Expected<PreparedTemplateParser, Error> native_route(const CompilerParts& parts,
                                                     const parser_dwa::templates::Settings& settings, bool serial,
                                                     Clock::time_point t0, const diag::Sink& lines) {
  const glr::GLRTable& table = *parts.table;
  const std::uint32_t n = table.num_terminals;
  std::span<const std::optional<finite_automata::DFA>> retained;
  const parser_dwa::templates::RetainedSpecializations* specialized = nullptr;
  if (parts.use_retained && parts.terminal_dfas.size() == n) {
    retained = parts.terminal_dfas;
    if (parts.specialized && parts.specialized->by_terminal.size() == n) specialized = parts.specialized;
  }
  std::vector<bool> selected(n, true);
  for (std::uint32_t t = 0; t < retained.size(); ++t) selected[t] = !retained[t].has_value();
  const auto t1 = Clock::now();
  auto index = NativeTableIndex::create(table, std::move(selected), settings);
  if (!index) return Unexpected(Error::compilation(index.error()));
  if (parts.finish_ahead) index->adopt_finish(parts.finish_ahead);
  const double index_ms = ms_since(t1);
  const ProgramCompiler compiler(index->settings());
  if (specialized) compiler.adopt(*specialized);

  std::optional<wire::ProgramBudget> budget;
  if (parts.refuse_past_load_budget) budget = wire::ProgramBudget::read();
  auto job = [&]() -> Expected<PreparedTemplateParser, Error> {
    auto [inventory, metadata] = joined(
        serial, [&] { return inventory_side(*index, compiler, retained, specialized, budget, serial); },
        [&] {
          return joined(serial, [&] { return completion_side(*index, compiler); },
                        [&] { return grammar_side(*index, compiler, parts, retained); });
        });
    if (!inventory) return Unexpected(std::move(inventory.error()));
    auto& [completion, grammar] = metadata;
    if (!completion) return Unexpected(std::move(completion.error()));
    if (!grammar) return Unexpected(std::move(grammar.error()));
    if (inventory->over_budget) refuse_over_budget(*inventory->over_budget, *completion, grammar->embedding.get(), parts.start_nullable_after,
                         *budget);
    PreparedTemplateParser prepared;
    prepared.fast_template_dfas_by_terminal = inventory->inventory.fast;
    prepared.template_dfas_by_terminal = inventory->inventory.sources;
    TemplateParser parser =
        assemble(table.num_states, n, table.skip_terminals, std::move(inventory->inventory), std::move(*completion));
    parser.embedding = std::move(grammar->embedding);
    prepared.parser = std::make_shared<TemplateParser>(std::move(parser));
    prepared.link_grammar = std::move(grammar->link);
    prepared.state_count = table.num_states;
    prepared.terminal_count = n;
    if (lines.on()) {
      std::size_t retained_count = 0;
      for (const auto& dfa : retained) retained_count += dfa.has_value() ? 1 : 0;
      lines.line(
          "[quenlor/profile][native_template_pipeline] terminals=%u logical_actions=%llu unique_actions=%llu "
          "action_groups=%zu exact_missing_groups=%zu retained=%zu index_ms=%.3f total_ms=%.3f",
          n, static_cast<unsigned long long>(index->logical_actions()),
          static_cast<unsigned long long>(index->unique_actions()), inventory->action_groups,
          inventory->compiled_groups, retained_count, index_ms, ms_since(t0));
    }
    return prepared;
  };
  // Once the specializations together passed their shared bound, that is
  // the answer, whichever lane failed first: lanes stop at other errors at
  // points of their own, but the sum is past the bound however they ran.
  auto budgeted = [&]() -> Expected<PreparedTemplateParser, Error> {
    const auto& budget = compiler.specialize_budget();
    try {
      if (parts.finish_first && !parts.finish_ahead) finish_before_terminals(*index, parts.root_marks.root_nullable);
      auto prepared = job();
      if (budget.exhausted()) budget.fail();
      return prepared;
    } catch (...) {
      if (budget.exhausted()) budget.fail();
      throw;
    }
  };
  if (serial || !hands_off_to_pool(n, table.num_states)) return budgeted();
  return compile_context::run_with_compile_thread_pool(budgeted);
}

Expected<PreparedTemplateParser, Error> regular_route(const CompilerParts& parts) {
  const glr::GLRTable& table = *parts.table;
  auto regular = sparse_regular_templates(*parts.direct_regular, table.num_terminals);
  if (!regular) return Unexpected(std::move(regular.error()));
  if (parts.preserve_state_coordinate && regular->label_count != table.num_states) {
    return Unexpected(Error::compilation("template conversion would change a composed parser's stack coordinate"));
  }
  // Built before the completion moves into the parser; its error is
  // reported where it always was.
  auto link = link_grammar(parts, [&] {
    return CompilerEffects::from_regular_programs(regular->programs, regular->completion.pop, regular->label_count);
  });
  auto compiled = compile_parser_with_fast_forms(regular->label_count, table.num_terminals, table.skip_terminals,
                                                 regular->programs, std::move(regular->completion));
  if (!compiled) return Unexpected(std::move(compiled.error()));
  TemplateParser& parser = compiled->parser;
  // The start item is accepting exactly when the grammar matches the empty
  // text; an embedded child then also finishes by popping it.
  const std::uint32_t start_stack[] = {0};
  const bool nullable =
      parts.root_marks.root_nullable ||
      parser.completion->probe_top_first(start_stack).kind == parser_dwa::templates::ProbeOutcome::kAdmitted;
  std::shared_ptr<const CommitTemplateDfas> finish = parser.completion_template;
  if (nullable) {
    auto widened = with_nullable_return(*finish);
    if (!widened) return Unexpected(std::move(widened.error()));
    finish = std::make_shared<const CommitTemplateDfas>(std::move(*widened));
  }
  std::set<std::uint32_t> entries;
  for (std::uint32_t t = 0; t < table.num_terminals; ++t) entries.insert(entries.end(), t);
  auto embedding = TemplateEmbedding::create(nullable, 1, std::move(entries), std::move(finish), parser.state_count);
  if (!embedding) return Unexpected(Error::compilation(embedding.error()));
  parser.embedding = std::make_shared<const TemplateEmbedding>(std::move(*embedding));
  if (!link) return Unexpected(std::move(link.error()));
  PreparedTemplateParser prepared;
  prepared.template_dfas_by_terminal = std::move(regular->programs);
  prepared.fast_template_dfas_by_terminal = std::move(compiled->fast);
  prepared.parser = std::make_shared<TemplateParser>(std::move(parser));
  prepared.link_grammar = std::move(*link);
  prepared.state_count = table.num_states;
  prepared.terminal_count = table.num_terminals;
  return prepared;
}

}  // namespace

bool hands_off_to_pool(std::uint32_t terminal_count, std::uint32_t state_count) {
  return terminal_count > kInlinePrepareTerminals || state_count > kInlinePrepareStates;
}

Expected<PreparedTemplateParser, Error> from_compiler_parts(const CompilerParts& parts) {
  const diag::Sink lines = diag::Sink::when(profile_compile_summary_set());
  const auto t0 = Clock::now();
  const glr::GLRTable& table = *parts.table;
  const bool regular = parts.direct_regular != nullptr && table.num_rules == 0 && table.action.empty();
  if (regular) return regular_route(parts);
  if (parts.templates != nullptr) return native_route(parts, *parts.templates, parts.macro_parallelism_disabled, t0, lines);
  return native_route(parts, parser_dwa::templates::Settings::read(), compile_context::macro_parallelism_disabled(), t0,
                      lines);
}

}  // namespace quenlor::runtime::parser_backend
