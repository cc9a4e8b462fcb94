#include "runtime/load/virtual_runtimes.h"

#include <algorithm>
#include <string>
#include <utility>

#include "quenlor/lexer/repeat_runtimes.h"
#include "runtime/artifact/dynamic_mask_vocab.h"
#include "runtime/artifact/runtime_dynamic_vocab.h"

namespace quenlor::runtime::load {

std::optional<std::string> restore_loaded_virtual_runtimes(
    lexer::Tokenizer& tokenizer, std::shared_ptr<const std::vector<lexer::Expr>> exprs,
    std::span<const lexer::VirtualTokenizerRuntimeMetadata> metadata, ConstraintRuntimeBackend backend) {
  if (metadata.empty()) return tokenizer.restore_terminal_exprs(std::move(exprs));
  const bool residual = std::any_of(metadata.begin(), metadata.end(), [](const lexer::VirtualTokenizerRuntimeMetadata& m) {
    return m.kind == lexer::VirtualTokenizerRuntimeKind::Residual;
  });
  if (backend == ConstraintRuntimeBackend::Static && residual) {
    return std::string("virtual-runtime metadata of a static constraint cannot be loaded by this build");
  }
  return tokenizer.restore_terminal_exprs_with_virtual_runtime_metadata(std::move(exprs), metadata);
}

std::optional<std::string> restore_static_repeat_projection(Constraint& c, const vocab::Vocab& vocab) {
  auto built = lexer::virtual_repeat_mask_tokenizer(*c.tokenizer, vocab.max_token_byte_len());
  if (!built) return std::string("static constraint virtual runtimes have no mask-time tokenizer");
  // The tables are keyed by the compile tokenizer's states: one TSID entry
  // per state.
  const std::size_t states = built->first.num_states();
  if (c.state_to_internal_tsid.size() != states) {
    return "static constraint mask-time tokenizer has " + std::to_string(states) + " states, its tables " +
           std::to_string(c.state_to_internal_tsid.size());
  }
  c.dynamic_mask_vocab = artifact::runtime_dynamic_vocab_for_vocab(vocab);
  c.dynamic_mask_vocab.set_virtual_repeats_mask_projection(std::move(built->first), std::move(built->second));
  return std::nullopt;
}

}  // namespace quenlor::runtime::load
