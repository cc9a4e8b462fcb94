// Verified span support: see prefix_span_support.h.
#include "compiler/boundary/completion/prefix_span_support.h"

#include "compiler/boundary/completion/precomputed_completion.h"

namespace quenlor::compiler::boundary_precomputed_completion::prefix_span_support {

std::optional<std::vector<bool>> in_verified_span(const CompletionContext& context, std::uint32_t offset,
                                                  const lexer::Tokenizer& composed, const vocab::Vocab& vocab,
                                                  const std::vector<bool>& mask,
                                                  const terminal_dwa::scope::BoundaryOwnership& ownership,
                                                  std::uint32_t component) {
  const std::optional<std::vector<std::string_view>> texts = nonempty_token_texts(vocab);
  if (!texts) return std::nullopt;
  const std::uint32_t g = context.universe();
  const std::uint64_t end = std::uint64_t{offset} + g;
  if (mask.size() != composed.num_states() || mask.size() < end ||
      ownership.terminal_owners->size() != composed.num_terminals() || component >= ownership.component_count ||
      !composed.virtual_residuals().empty()) {
    return std::nullopt;
  }
  std::vector<bool> out(mask.size(), false);
  std::vector<bool> span_mask(g, false);
  for (std::uint32_t j = 0; j < mask.size(); ++j) {
    if (!mask[j]) continue;
    if (j < offset || j >= end) return std::nullopt;
    if (closure_reaches_foreign(composed, j, ownership, component)) {
      out[j] = true;
    } else {
      span_mask[j - offset] = true;
    }
  }
  Expected<std::vector<bool>, CompletionError> support = context.prefix_support(span_mask, *texts);
  if (!support) return std::nullopt;
  for (std::uint32_t i = 0; i < g; ++i) {
    if ((*support)[i]) out[offset + i] = true;
  }
  return out;
}

}  // namespace quenlor::compiler::boundary_precomputed_completion::prefix_span_support
