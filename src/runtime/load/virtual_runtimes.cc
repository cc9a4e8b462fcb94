#include "runtime/load/virtual_runtimes.h"

namespace quenlor::runtime::load {

std::optional<std::string> restore_loaded_virtual_runtimes(
    lexer::Tokenizer& tokenizer, std::shared_ptr<const std::vector<lexer::Expr>> exprs,
    std::span<const lexer::VirtualTokenizerRuntimeMetadata> metadata, ConstraintRuntimeBackend backend) {
  if (metadata.empty()) return tokenizer.restore_terminal_exprs(std::move(exprs));
  if (backend == ConstraintRuntimeBackend::Static) {
    return std::string("virtual-runtime metadata of a static constraint cannot be loaded by this build");
  }
  return tokenizer.restore_terminal_exprs_with_virtual_runtime_metadata(std::move(exprs), metadata);
}

}  // namespace quenlor::runtime::load
