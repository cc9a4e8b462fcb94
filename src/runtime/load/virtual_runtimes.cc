#include "runtime/load/virtual_runtimes.h"

#include <algorithm>
#include <string>
#include <utility>

#include "quenlor/lexer/virtual/repeat_runtimes.h"
#include "quenlor/lexer/virtual/residual_runtime.h"
#include "runtime/artifact/dynamic_mask_vocab.h"
#include "runtime/artifact/runtime_dynamic_vocab.h"

namespace quenlor::runtime::load {

namespace {

using ExprList = std::shared_ptr<const std::vector<lexer::Expr>>;

// `exprs` () -> Expected<ExprList, std::string> gives the list, asked only
// on the roads that read it. Without runtime records `stored` (when given)
// stays deferred on the tokenizer wherever no runtime can come of a list.
template <typename Exprs>
std::optional<std::string> restore_with(lexer::Tokenizer& tokenizer, Exprs&& exprs,
                                        std::shared_ptr<const lexer::DeferredTerminalExprs> stored,
                                        std::span<const lexer::VirtualTokenizerRuntimeMetadata> metadata,
                                        ConstraintRuntimeBackend backend,
                                        const save::DecodedStaticVirtualResidualMask* mask) {
  if (metadata.empty() && stored != nullptr && !tokenizer.terminal_exprs_may_restore_runtimes()) {
    tokenizer.defer_terminal_exprs(std::move(stored));
    return std::nullopt;
  }
  const auto with_list = [&](auto&& restore) -> std::optional<std::string> {
    Expected<ExprList, std::string> list = exprs();
    if (!list) return std::move(list.error());
    return restore(std::move(*list));
  };
  if (metadata.empty()) return with_list([&](ExprList l) { return tokenizer.restore_terminal_exprs(std::move(l)); });
  const auto is_residual = [](const lexer::VirtualTokenizerRuntimeMetadata& m) {
    return m.kind == lexer::VirtualTokenizerRuntimeKind::Residual;
  };
  if (mask == nullptr && backend == ConstraintRuntimeBackend::Static &&
      std::any_of(metadata.begin(), metadata.end(), is_residual)) {
    return std::string("virtual-runtime metadata of a static constraint cannot be loaded by this build");
  }
  // A dynamic constraint's runtimes step on direct coordinates in the
  // numbering of the expression's compiled automata, which its stored
  // projections map. Without a stored mask they are rebuilt from the
  // expressions; with one, each projection's stored oracle (checked against
  // its expression) spares its runtime the oracle's relations. Where the
  // liveness oracle is switched off the load builds none, as the rebuild
  // would.
  const bool dynamic = backend == ConstraintRuntimeBackend::Dynamic;
  if (mask == nullptr || (dynamic && !lexer::residual_liveness_oracle_enabled())) {
    return with_list([&](ExprList l) {
      return tokenizer.restore_terminal_exprs_with_virtual_runtime_metadata(std::move(l), metadata);
    });
  }
  if (dynamic) {
    lexer::ResidualRuntimeOracles oracles;
    for (const lexer::VirtualResidualMaskProjectionArtifact& p : mask->projections) {
      if (!p.oracle_bytes.empty()) oracles.emplace_back(p.terminal, p.oracle_bytes);
    }
    return with_list([&](ExprList l) {
      return tokenizer.restore_terminal_exprs_with_virtual_runtime_metadata_and_oracles_preserving_coordinates(
          std::move(l), metadata, oracles, false);
    });
  }
  const std::vector<lexer::VirtualResidualMaskProjectionArtifact>& projections = mask->projections;
  const bool complete = projections.size() == metadata.size() &&
                        std::all_of(metadata.begin(), metadata.end(), is_residual) &&
                        std::all_of(projections.begin(), projections.end(),
                                    [](const auto& p) { return !p.expr_bytes.empty(); });
  if (complete) return tokenizer.restore_compiled_static_residual_runtimes(metadata, projections);
  const bool oracles = std::all_of(projections.begin(), projections.end(),
                                   [](const auto& p) { return !p.oracle_bytes.empty(); });
  return with_list([&](ExprList l) {
    if (oracles) return tokenizer.restore_terminal_exprs_with_precompiled_static_residual_oracles(std::move(l), metadata,
                                                                                                 projections);
    return tokenizer.restore_terminal_exprs_with_virtual_runtime_metadata_preserving_residual_coordinates(
        std::move(l), metadata);
  });
}

}  // namespace

std::optional<std::string> restore_loaded_virtual_runtimes(
    lexer::Tokenizer& tokenizer, std::shared_ptr<const std::vector<lexer::Expr>> exprs,
    std::span<const lexer::VirtualTokenizerRuntimeMetadata> metadata, ConstraintRuntimeBackend backend,
    const save::DecodedStaticVirtualResidualMask* mask) {
  const auto list = [&]() -> Expected<ExprList, std::string> { return std::move(exprs); };
  return restore_with(tokenizer, list, nullptr, metadata, backend, mask);
}

std::optional<std::string> restore_loaded_virtual_runtimes(
    lexer::Tokenizer& tokenizer, std::shared_ptr<const lexer::DeferredTerminalExprs> stored,
    std::span<const lexer::VirtualTokenizerRuntimeMetadata> metadata, ConstraintRuntimeBackend backend,
    const save::DecodedStaticVirtualResidualMask* mask) {
  const auto list = [&]() -> Expected<ExprList, std::string> {
    if (stored == nullptr) return ExprList();
    return stored->decode();
  };
  return restore_with(tokenizer, list, stored, metadata, backend, mask);
}

bool residual_runtimes_keep_coordinates(const lexer::Tokenizer& tokenizer) {
  const auto& runtimes = tokenizer.virtual_residuals();
  return !runtimes.empty() && std::all_of(runtimes.begin(), runtimes.end(), [](const auto& runtime) {
    return runtime->preserve_oracle_coordinate() || runtime->coordinate_runtime();
  });
}

std::optional<std::string> restore_static_residual_projection(Constraint& c, const vocab::Vocab& vocab,
                                                              save::DecodedStaticVirtualResidualMask mask) {
  artifact::DynamicMaskVocab installed = artifact::runtime_dynamic_vocab_for_vocab(vocab);
  if (auto error = std::move(mask).restore_projections(*c.tokenizer, installed)) return error;
  // The tables are keyed by the mask-time tokenizer's states: one TSID
  // entry per state.
  const std::size_t states = installed.mask_tokenizer()->num_states();
  if (c.static_tables.state_to_internal_tsid.size() != states) {
    return "static constraint mask-time tokenizer has " + std::to_string(states) + " states, its tables " +
           std::to_string(c.static_tables.state_to_internal_tsid.size());
  }
  c.dynamic_tables.dynamic_mask_vocab = std::move(installed);
  return std::nullopt;
}

std::optional<std::string> restore_static_repeat_projection(Constraint& c, const vocab::Vocab& vocab) {
  // The tables are keyed by the compile tokenizer's states: one TSID entry
  // per state. Constraints saved before the product projections were
  // quotiented, or under the switch that keeps them whole, number the whole
  // projections. The state count tells the two apart: the quotient numbers
  // its classes by their first member, so a quotient that merges nothing is
  // the whole numbering, and one that merges has fewer states.
  const std::size_t tables = c.static_tables.state_to_internal_tsid.size();
  auto built = lexer::virtual_repeat_mask_tokenizer(*c.tokenizer, vocab.max_token_byte_len(), true);
  if (built && built->first.num_states() != tables) {
    auto whole = lexer::virtual_repeat_mask_tokenizer(*c.tokenizer, vocab.max_token_byte_len(), false);
    if (whole && whole->first.num_states() == tables) built = std::move(whole);
  }
  if (!built) return std::string("static constraint virtual runtimes have no mask-time tokenizer");
  const std::size_t states = built->first.num_states();
  if (tables != states) {
    return "static constraint mask-time tokenizer has " + std::to_string(states) + " states, its tables " +
           std::to_string(tables);
  }
  c.dynamic_tables.dynamic_mask_vocab = artifact::runtime_dynamic_vocab_for_vocab(vocab);
  c.dynamic_tables.dynamic_mask_vocab.set_virtual_repeats_mask_projection(std::move(built->first), std::move(built->second));
  return std::nullopt;
}

}  // namespace quenlor::runtime::load
