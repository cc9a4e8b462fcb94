// Link programs: commit programs turned into action automata (READ x as
// POP x, PUSH x), united, determinized and split back into one program, so
// that linking can offer "this program or that action". Every step runs
// under fixed state, edge and work budgets, so a degenerate grammar cannot
// make linking run away. Errors are plain texts; callers wrap them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "quenlor/error.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/parser_dwa/templates/commit_template.h"

namespace quenlor::runtime::parser_backend {

using parser_dwa::templates::CommitTemplateDfas;
using parser_dwa::templates::NFA;

struct LinkBudgets {
  std::size_t states = 131'072;
  std::size_t edges = 1'048'576;
  std::uint64_t work = 32'000'000;
};

// The program's action language. Chains of READs of one symbol collapse
// into one READ (they test the same stack top).
Expected<NFA, std::string> action_nfa(const CommitTemplateDfas& program, const LinkBudgets& budgets = {});
// Accepts exactly the one action [label].
NFA nullable_return(std::int32_t label);
// The program whose action sequences are those of any of the NFAs.
Expected<CommitTemplateDfas, std::string> compile_link_program(std::span<const NFA> programs,
                                                               const LinkBudgets& budgets = {});
// The finish program, or an immediate POP of symbol 0.
Expected<CommitTemplateDfas, Error> with_nullable_return(const CommitTemplateDfas& finish);

}  // namespace quenlor::runtime::parser_backend
