// The prefix seeds of one composed component read from its certified
// completion context instead of walking the vocabulary through the
// tokenizer: the states of the component's block from which some candidate
// token can run to a crossing, in composed-tokenizer coordinates. A state
// whose closure already touches another component's terminal is a seed by
// itself; the others are seeds when a non-empty prefix of a token, read from
// them, completes a terminal. Nothing whenever a precondition fails or the
// index does not cover the vocabulary; the shard walk then computes the
// seeds the ordinary way.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "runtime/prepared_completion/completion_index.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/terminal_dwa/core.h"
#include "quenlor/vocab/vocab.h"

namespace quenlor::compiler::boundary_precomputed_completion::prefix_span_support {

// One flag per composed state. `mask` holds the source states (one flag per
// composed state); every masked state must lie in offset .. offset + G - 1.
std::optional<std::vector<bool>> in_verified_span(const CompletionContext& context, std::uint32_t offset,
                                                  const lexer::Tokenizer& composed, const vocab::Vocab& vocab,
                                                  const std::vector<bool>& mask,
                                                  const terminal_dwa::scope::BoundaryOwnership& ownership,
                                                  std::uint32_t component);

}  // namespace quenlor::compiler::boundary_precomputed_completion::prefix_span_support
