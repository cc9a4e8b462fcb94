// Uniform verified span support: see prefix_uniform.h.
#include "compiler/boundary/completion/prefix_uniform.h"

#include <algorithm>

#include "compiler/boundary/completion/precomputed_completion.h"
#include "compiler/boundary/completion/prefix_span_support.h"

namespace quenlor::compiler::boundary_precomputed_completion::prefix_uniform {

std::optional<UniformSpanSupport> in_verified_uniform_span(const CompletionContext& context, std::uint32_t offset,
                                                           std::uint32_t terminal_offset,
                                                           const lexer::Tokenizer& composed, const vocab::Vocab& vocab,
                                                           const std::vector<bool>& mask,
                                                           const terminal_dwa::scope::BoundaryOwnership& ownership,
                                                           std::uint32_t component) {
  const std::uint32_t g = context.universe();
  const std::uint64_t end = std::uint64_t{offset} + g;
  const std::uint64_t terminal_end = std::uint64_t{terminal_offset} + context.tokenizer()->num_terminals();
  const std::vector<std::uint32_t>& owners = *ownership.terminal_owners;
  const std::optional<std::vector<std::string_view>> texts = nonempty_token_texts(vocab);
  if (terminal_end > 0xFFFFFFFFull || !texts || mask.size() != composed.num_states() ||
      mask.size() < end || owners.size() != composed.num_terminals() || owners.size() < terminal_end ||
      component >= ownership.component_count || !composed.virtual_residuals().empty()) {
    return std::nullopt;
  }
  for (std::uint32_t j = 0; j < mask.size(); ++j) {
    if (mask[j] && (j < offset || j >= end)) return std::nullopt;
  }
  // A span sharing its terminals with another component needs the closures.
  const auto first = owners.begin() + terminal_offset;
  const auto last = owners.begin() + static_cast<std::ptrdiff_t>(terminal_end);
  const bool shared_span = std::any_of(first, last, [&](std::uint32_t owner) { return owner != component; });
  if (shared_span) {
    std::optional<std::vector<bool>> flags =
        prefix_span_support::in_verified_span(context, offset, composed, vocab, mask, ownership, component);
    if (!flags) return std::nullopt;
    return UniformSpanSupport{std::move(*flags), false};
  }
  const std::vector<bool> span_mask(mask.begin() + offset, mask.begin() + static_cast<std::ptrdiff_t>(end));
  Expected<std::vector<bool>, CompletionError> support = context.prefix_support(span_mask, *texts);
  if (!support) return std::nullopt;
  UniformSpanSupport out{std::vector<bool>(mask.size(), false), true};
  for (std::uint32_t i = 0; i < g; ++i) out.flags[offset + i] = (*support)[i];
  return out;
}

}  // namespace quenlor::compiler::boundary_precomputed_completion::prefix_uniform
