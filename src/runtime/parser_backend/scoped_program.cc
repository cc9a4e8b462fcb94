// Scoped programs and the prefix search over stack graphs shared with the
// flat parser.
#include "runtime/parser_backend/scoped_program.h"

#include <set>
#include <utility>
#include <vector>

#include "runtime/parser_backend/prepare.h"

namespace quenlor::runtime::parser_backend {

using parser_dwa::templates::ProbeOutcome;
using parser_dwa::templates::TemplateDomain;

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

Expected<ScopedProgram, Error> ScopedProgram::prepare(
    std::shared_ptr<const parser_dwa::templates::CommitTemplateDfas> source, std::uint32_t state_count) {
  auto program = prepare_program(std::move(source), state_count);
  if (!program) return Unexpected(Error::compilation(program.error()));
  ScopedProgram out;
  out.source = std::move(program->source);
  out.domain = std::move(program->domain);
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

}  // namespace quenlor::runtime::parser_backend
