// The terminals a query vocabulary can reach from a boundary scope: every
// terminal some state completes while a token is lexed from the scope's
// initial states or the reset states (the lexer may restart after any
// byte), and every terminal still possible where a token ends. The caller
// adds the ignore and follow-transparent terminals and passes the set to the
// scoped build as its terminal filter. Every guard and limit gives nothing:
// the build then runs without a filter.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/vocab/vocab.h"

namespace quenlor::compiler::boundary_query_terminals {

inline constexpr std::uint32_t kMaxStates = 200000;
inline constexpr std::uint64_t kMaxWork = 12000000;
inline constexpr std::uint64_t kMaxLiveStates = 8000000;

struct QueryTerminalSupport {
  std::vector<bool> terminals;  // one flag per terminal id
  std::uint64_t work = 0;       // state steps spent
};

// Nothing for a token without bytes, reset states whose closures already
// match a terminal, a flag list of another length than the state count,
// virtual residual runtimes, or past a limit.
std::optional<QueryTerminalSupport> query_support(const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab,
                                                  const std::vector<bool>& initial);

}  // namespace quenlor::compiler::boundary_query_terminals
