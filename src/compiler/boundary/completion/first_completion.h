// First-completion refinement of a crossing-only boundary scope: initial
// states that complete the same terminals at every prefix of every token
// read alike, so one representative per group is built and the others copy
// its classes.
//
// A state's signature is the sorted list of (token-trie node, class of the
// terminals matched there, and where a token ends the class of the
// terminals still possible there) over the prefixes it survives: a token
// ending inside a terminal reads as that terminal, so matched sets alone
// would group states that read the vocabulary differently. A state whose
// epsilon closure matches or can still reach a terminal another component
// owns is never grouped: it is kept as its own representative. Nothing is
// returned past a limit; the build then starts from every initial state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/terminal_dwa/core.h"
#include "quenlor/vocab/vocab.h"

namespace quenlor::compiler::boundary_first_completion {

inline constexpr std::uint32_t kMaxStates = 200000;
inline constexpr std::size_t kMaxTokens = 4096;
inline constexpr std::uint32_t kMaxTrieNodes = 65536;
inline constexpr std::uint32_t kMaxClasses = 65536;
inline constexpr std::uint64_t kMaxSteps = 16000000;
inline constexpr std::uint64_t kMaxCells = 4000000;

struct FirstRefinement {
  // Per tokenizer state, the kept state whose result it shares (its own id
  // when kept or outside the support).
  std::vector<std::uint32_t> representative;
  std::vector<bool> kept;  // per tokenizer state: queried itself
  std::uint64_t before = 0;    // support states examined
  std::uint64_t after = 0;     // states kept
  std::uint64_t steps = 0;     // frontier states stepped
  std::uint64_t prefixes = 0;  // trie nodes, the root included
  std::uint64_t cells = 0;     // signature entries of grouped states
};

// `table` is the flat transition table of `tokenizer` (states x 256 cells).
// Nothing unless the scope is crossing-only, the tokenizer has 1..200,000
// states and no residual runtimes, and the vocabulary 1..4,096 nonempty
// tokens; nothing past the trie, class, step or signature limits.
std::optional<FirstRefinement> prepare(const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab,
                                       const terminal_dwa::scope::BoundaryAnalysisScope& scope,
                                       std::span<const std::uint32_t> table);

}  // namespace quenlor::compiler::boundary_first_completion
