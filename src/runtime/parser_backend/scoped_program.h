// A commit program placed in a range of a composed parser's label space:
// it reads and admits only labels of [offset, offset + symbols), moved down
// by the offset before its domain steps.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "quenlor/error.h"
#include "quenlor/glr/parser/step.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/parser_dwa/templates/commit_template.h"
#include "quenlor/parser_dwa/templates/template_domain.h"
#include "runtime/parser_backend/template_forms.h"

namespace quenlor::runtime::parser_backend {

// Whether some stack of the graph, read from the top down with labels
// outside [offset, offset + symbols) ending a branch, reaches an accepting
// state of the domain. Each (graph node, domain state) pair is expanded
// once, with an explicit stack.
bool matches_gss(const glr::ParserGss& gss, const parser_dwa::templates::TemplateDomain& domain, std::uint32_t offset,
                 std::uint64_t symbols);

// The same for a graph that is one stack, given as its values top first
// (the bottom one last; none for the empty stack): the answer
// `matches_gss` gives that graph.
bool matches_top_first(std::span<const std::uint32_t> values, const parser_dwa::templates::TemplateDomain& domain,
                       std::uint32_t offset, std::uint64_t symbols);

struct ScopedProgram {
  std::shared_ptr<const parser_dwa::templates::CommitTemplateDfas> source;
  std::shared_ptr<const parser_dwa::templates::TemplateDomain> domain;
  std::shared_ptr<const template_advance::FastCommitTemplateDfas> fast;  // may hold a read shift
  std::uint32_t offset = 0;
  std::uint32_t symbols = 0;
  bool guard_owner = true;  // runs only on stacks whose top lies in its range
  std::optional<std::uint32_t> append_push;

  // Offset 0 over the whole label space, with the fast form; validation
  // errors as compilation errors.
  static Expected<ScopedProgram, Error> prepare(std::shared_ptr<const parser_dwa::templates::CommitTemplateDfas> source,
                                                std::uint32_t state_count);
  // "scoped program offset overflow", "CALL output offset overflow",
  // "scoped program lies outside parser coordinate".
  Expected<ScopedProgram, Error> relocated(std::uint32_t delta) const;
  // Nothing, or "scoped program lies outside parser coordinate".
  std::optional<Error> validate_coordinate(std::uint32_t state_count) const;
  bool admits(const glr::ParserGss& gss) const;
  // The stacks after the program ran on the graph (a guard owner only on
  // the stacks whose top lies in its range), then `append_push` pushed. One
  // top in range whose read shift is known pushes without a walk.
  glr::ParserGss advance(const glr::ParserGss& gss) const;
};

// The program run on every stack of the graph with labels seen relative to
// `offset`: a label outside [offset, offset + symbols) matches no edge, not
// even the catch-all; pushed labels are moved up by the offset.
glr::ParserGss advance_within(const parser_dwa::templates::CommitTemplateDfas& program, const glr::ParserGss& gss,
                              std::uint32_t offset, std::uint64_t symbols);

}  // namespace quenlor::runtime::parser_backend
