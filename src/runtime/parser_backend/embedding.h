// How a template parser embeds as a child in a parent: the terminals at
// which the parent enters it, how many labels its return pops, whether its
// start may match nothing, and the program that finishes it.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "quenlor/invariant/expected.h"
#include "quenlor/parser_dwa/templates/native_index.h"
#include "quenlor/parser_dwa/templates/native_program.h"
#include "runtime/parser_backend/scoped_program.h"

namespace quenlor::runtime::parser_backend {

struct TemplateEmbedding {
  bool nullable = false;
  std::uint32_t return_pop = 0;
  std::set<std::uint32_t> entries;
  std::shared_ptr<const parser_dwa::templates::CommitTemplateDfas> finish;
  ScopedProgram finish_view;  // `finish` over the whole label space

  // Errors are texts: a finish program that does not prepare gives that
  // error's display text ("Compilation error: ...").
  static Expected<TemplateEmbedding, std::string> create(
      bool nullable, std::uint32_t return_pop, std::set<std::uint32_t> entries,
      std::shared_ptr<const parser_dwa::templates::CommitTemplateDfas> finish, std::uint32_t state_count);
  // The finish of the indexed table (its start state 0 nullable when
  // `nullable`), compiled; the entries are the index's selected terminals.
  // Characterization and compile errors pass through unchanged.
  static Expected<TemplateEmbedding, std::string> from_index(const parser_dwa::templates::NativeTableIndex& index,
                                                             const parser_dwa::templates::ProgramCompiler& compiler,
                                                             bool nullable, std::uint32_t return_pop);
};

// The embedding with `nullable` recorded (a copy; the original may be shared).
// Made nullable for the first time, its finish also accepts popping the
// start state; the finish is never narrowed again, so clearing the flag
// keeps it. Broken invariants: "validated finite finish relation",
// "nullable return must remain finite", "nullable FINISH must remain within
// its component".
std::shared_ptr<const TemplateEmbedding> with_start_nullable(const TemplateEmbedding& embedding, bool nullable);

}  // namespace quenlor::runtime::parser_backend
