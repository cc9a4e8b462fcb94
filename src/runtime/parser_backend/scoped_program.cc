// Scoped programs and the prefix search over stack graphs shared with the
// flat parser.
#include "runtime/parser_backend/scoped_program.h"

#include <set>
#include <utility>
#include <vector>

#include "quenlor/invariant/invariant.h"
#include "quenlor/parser_dwa/templates/compile_dfa.h"
#include "runtime/parser_backend/prepare.h"

namespace quenlor::runtime::parser_backend {

using parser_dwa::templates::CommitTemplateDfas;
using parser_dwa::templates::DFA;
using parser_dwa::templates::ProbeOutcome;
using parser_dwa::templates::TemplateDomain;

namespace {

using template_advance::link_of;

// Per state of one phase, the union of the stacks that reached it.
using Pending = std::vector<std::optional<glr::ParserGss>>;

void reach(Pending& pending, std::size_t state, const glr::ParserGss& gss) {
  if (gss.is_empty()) return;
  QUENLOR_INVARIANT(state < pending.size(), "template program edge lies outside its phase");
  pending[state] = pending[state] ? pending[state]->merge(gss) : gss;
}

std::vector<parser_dwa::templates::StateId> order_of(const DFA& dfa) {
  auto order = parser_dwa::templates::topological(dfa);
  if (!order) fail_internal_invariant("prepared template program: " + order.error());
  return std::move(*order);
}

}  // namespace

glr::ParserGss advance_within(const CommitTemplateDfas& program, const glr::ParserGss& gss, std::uint32_t offset,
                              std::uint64_t symbols) {
  using parser_dwa::templates::kAnyStateLabel;
  glr::ParserGss out;
  if (gss.is_empty() || program.pop.states.empty()) return out;
  auto local = [&](std::uint32_t value) -> std::optional<std::int32_t> {
    if (value < offset || value - offset >= symbols) return std::nullopt;
    return template_advance::value_label(value - offset);
  };
  auto accept = [&](const DFA& dfa, std::size_t state, const glr::ParserGss& g) {
    if (dfa.states[state].is_accepting) out = out.merge(g);
  };
  // Each phase is acyclic and links only lead to later phases, so walking
  // the states in topological order sees every stack of a state at once.
  Pending pop(program.pop.states.size()), read(program.read.states.size()), push(program.push.states.size());
  reach(pop, program.pop.start_state, gss);
  for (const auto s : order_of(program.pop)) {
    if (!pop[s]) continue;
    const glr::ParserGss here = std::move(*pop[s]);
    accept(program.pop, s, here);
    if (const auto r = link_of(program.pop_to_read, s)) reach(read, *r, here);
    if (const auto p = link_of(program.pop_to_push, s)) reach(push, *p, here);
    const auto& edges = program.pop.states[s].transitions;
    const auto any = edges.find(kAnyStateLabel);
    here.for_each_decomposed([&](std::uint32_t value, const glr::ParserGss& below) {
      const auto label = local(value);
      if (!label) return;
      auto it = edges.find(*label);
      if (it == edges.end()) it = any;
      if (it != edges.end()) reach(pop, it->second, below);
    });
  }
  for (const auto s : order_of(program.read)) {
    if (!read[s]) continue;
    const glr::ParserGss here = std::move(*read[s]);
    accept(program.read, s, here);
    if (const auto p = link_of(program.read_to_push, s)) reach(push, *p, here);
    const auto& edges = program.read.states[s].transitions;
    here.for_each_decomposed([&](std::uint32_t value, const glr::ParserGss&) {
      const auto label = local(value);
      if (!label) return;
      if (const auto it = edges.find(*label); it != edges.end()) reach(read, it->second, here.isolate(value));
    });
  }
  for (const auto s : order_of(program.push)) {
    if (!push[s]) continue;
    const glr::ParserGss here = std::move(*push[s]);
    accept(program.push, s, here);
    for (const auto& [label, target] : program.push.states[s].transitions) {
      reach(push, target, here.push(parser_dwa::templates::pushed_symbol(label) + offset));
    }
  }
  return out;
}

bool matches_gss(const glr::ParserGss& gss, const TemplateDomain& domain, std::uint32_t offset,
                 std::uint64_t symbols) {
  if (gss.is_empty() || domain.start() >= domain.states().size()) return false;
  if (domain.states()[domain.start()].accepts_prefix) return true;
  // Every graph met stays alive for the walk, so node addresses in `seen`
  // are never reused by another graph.
  std::vector<std::pair<glr::ParserGss, std::uint32_t>> met{{gss, domain.start()}};
  std::vector<std::size_t> work{0};
  std::set<std::pair<const void*, std::uint32_t>> seen{{gss.top().get(), domain.start()}};
  while (!work.empty()) {
    const std::size_t at = work.back();
    work.pop_back();
    const std::uint32_t state = met[at].second;
    const glr::ParserGss graph = met[at].first;
    bool found = false;
    graph.for_each_decomposed([&](std::uint32_t value, const glr::ParserGss& below) {
      if (found || value < offset || value - offset >= symbols) return;
      const ProbeOutcome step = domain.probe_from(state, value - offset);
      if (step.kind == ProbeOutcome::kAdmitted) {
        found = true;
      } else if (step.kind == ProbeOutcome::kPending && seen.insert({below.top().get(), step.state}).second) {
        work.push_back(met.size());
        met.emplace_back(below, step.state);
      }
    });
    if (found) return true;
  }
  return false;
}

bool matches_top_first(std::span<const std::uint32_t> values, const TemplateDomain& domain, std::uint32_t offset,
                       std::uint64_t symbols) {
  if (domain.start() >= domain.states().size()) return false;
  if (domain.states()[domain.start()].accepts_prefix) return true;
  std::uint32_t state = domain.start();
  for (const std::uint32_t value : values) {
    if (value < offset || value - offset >= symbols) return false;
    const ProbeOutcome step = domain.probe_from(state, value - offset);
    if (step.kind == ProbeOutcome::kAdmitted) return true;
    if (step.kind != ProbeOutcome::kPending) return false;
    state = step.state;
  }
  return false;
}

Expected<ScopedProgram, Error> ScopedProgram::prepare(
    std::shared_ptr<const parser_dwa::templates::CommitTemplateDfas> source, std::uint32_t state_count) {
  auto program = prepare_program(std::move(source), state_count, true);
  if (!program) return Unexpected(Error::compilation(program.error()));
  ScopedProgram out;
  out.source = std::move(program->source);
  out.domain = std::move(program->domain);
  out.fast = std::move(program->fast);
  out.symbols = state_count;
  return out;
}

Expected<ScopedProgram, Error> ScopedProgram::relocated(std::uint32_t delta) const {
  constexpr std::uint64_t kMax = 0xFFFFFFFF;
  const std::uint64_t moved = std::uint64_t{offset} + delta;
  if (moved > kMax) return Unexpected(Error::compilation("scoped program offset overflow"));
  std::optional<std::uint64_t> push;
  if (append_push) {
    push = std::uint64_t{*append_push} + delta;
    if (*push > kMax) return Unexpected(Error::compilation("CALL output offset overflow"));
  }
  if (symbols == 0 || moved + symbols >= 0x7FFFFFFE || (push && *push >= 0x7FFFFFFD)) {
    return Unexpected(Error::compilation("scoped program lies outside parser coordinate"));
  }
  ScopedProgram out = *this;
  out.offset = static_cast<std::uint32_t>(moved);
  if (push) out.append_push = static_cast<std::uint32_t>(*push);
  return out;
}

std::optional<Error> ScopedProgram::validate_coordinate(std::uint32_t state_count) const {
  const std::uint64_t end = std::uint64_t{offset} + symbols;
  if (symbols == 0 || end > state_count || end >= 0x7FFFFFFE || (append_push && *append_push >= state_count)) {
    return Error::compilation("scoped program lies outside parser coordinate");
  }
  return std::nullopt;
}

bool ScopedProgram::admits(const glr::ParserGss& gss) const {
  if (gss.is_empty() || domain->start() >= domain->states().size()) return false;
  if (domain->states()[domain->start()].accepts_prefix) {
    if (!guard_owner) return true;
    bool owned = false;
    gss.for_each_top_value([&](std::uint32_t top) { owned = owned || (top >= offset && top - offset < symbols); });
    return owned;
  }
  return matches_gss(gss, *domain, offset, symbols);
}

glr::ParserGss ScopedProgram::advance(const glr::ParserGss& gss) const {
  const auto top = gss.single_top_value();
  if (top && *top >= offset && *top - offset < symbols && fast && fast->read_shift) {
    if (const auto shifted = fast->read_shift->symbol_for_top(*top - offset)) {
      glr::ParserGss out = gss.push(offset + *shifted);
      return append_push ? out.push(*append_push) : out;
    }
  }
  glr::ParserGss input = gss;
  if (guard_owner) {
    input = glr::ParserGss();
    gss.for_each_top_value([&](std::uint32_t top) {
      if (top >= offset && top - offset < symbols) input = input.merge(gss.isolate(top));
    });
  }
  glr::ParserGss out = advance_within(*source, input, offset, symbols);
  if (append_push && !out.is_empty()) out = out.push(*append_push);
  return out;
}

}  // namespace quenlor::runtime::parser_backend
