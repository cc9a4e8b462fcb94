// The verified span support of a component whose terminals all belong to
// the source component: then no closure can touch a foreign terminal, and
// the context answers for the span's slice of the mask unchanged. Otherwise
// the general span support answers (uniform = false).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/prepared_completion/completion_index.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/terminal_dwa/core.h"
#include "quenlor/vocab/vocab.h"

namespace quenlor::compiler::boundary_precomputed_completion::prefix_uniform {

struct UniformSpanSupport {
  std::vector<bool> flags;  // one per composed state
  bool uniform = false;
};

std::optional<UniformSpanSupport> in_verified_uniform_span(const CompletionContext& context, std::uint32_t offset,
                                                           std::uint32_t terminal_offset,
                                                           const lexer::Tokenizer& composed, const vocab::Vocab& vocab,
                                                           const std::vector<bool>& mask,
                                                           const terminal_dwa::scope::BoundaryOwnership& ownership,
                                                           std::uint32_t component);

}  // namespace quenlor::compiler::boundary_precomputed_completion::prefix_uniform
