// The dynamic rebuild's virtual-runtime artifacts: the mask-time tokenizer
// of the residual runtimes (a finite tokenizer in which each runtime's
// coordinates project onto a bounded window, so the vocabulary walk runs on
// flat rows) or of a repeat family (counts far from both bounds collapse
// into shared states), and the residual runtimes' slice caches for the
// vocabulary's safe and whitespace slices.
//
// Neither changes a mask: a projection answers every lexer state as the
// runtime does for tokens up to the longest one, and the slice caches hold
// answers the dense walk would otherwise compute on first use.
#include <string>
#include <vector>

#include "quenlor/lexer/virtual/bounded_code_oracle.h"
#include "quenlor/lexer/virtual/repeat_runtimes.h"
#include "quenlor/lexer/virtual/residual_direct_coordinates.h"
#include "quenlor/lexer/virtual/residual_mask_projection.h"
#include "runtime/artifact/dynamic_mask_vocab.h"
#include "runtime/constraint/constraint.h"
#include "runtime/constraint/token_queries.h"
#include "runtime/switches.h"

namespace quenlor::runtime {
namespace {

// The longest token the walk will read: the vocabulary's trie when it is
// built, else the bound vocabulary, else the constraint's own token bytes.
std::uint64_t longest_token(const Constraint& c, const artifact::DynamicMaskVocab& vocab) {
  if (vocab.initialized()) {
    const auto& trie = vocab.trie();
    return trie == nullptr || trie->nodes.empty() ? 0 : trie->nodes[0].subtree_max_byte_len;
  }
  if (const vocab::Vocab* bound = c.composition.late_bind_vocab.get()) return bound->max_token_byte_len();
  return max_token_byte_len(c);
}

// The cache ids of the safe ("llg-safe+") and whitespace slices.
constexpr std::uint32_t kMasterSliceIds[] = {0, 3};

}  // namespace

void Constraint::prepare_dynamic_virtual_residual_mask_projection(artifact::DynamicMaskVocab& vocab,
                                                                  const DynamicRebuildSettings& settings) const {
  const std::uint64_t horizon = longest_token(*this, vocab);
  if (horizon == 0 || vocab.mask_tokenizer() != nullptr) return;
  if (!tokenizer->has_virtual_runtime()) return;
  if (tokenizer->virtual_residuals().empty()) {
    // Repeat runtimes: the walk reads the repeat family's mask-time
    // tokenizer, as the static roads' do, rather than stepping a fresh
    // runtime state per count.
    if (!settings.repeat_mask_projection) return;
    std::optional<std::pair<lexer::Tokenizer, lexer::VirtualRepeatMaskProjections>> repeats =
        lexer::virtual_repeat_mask_tokenizer(*tokenizer, horizon);
    if (repeats) vocab.set_virtual_repeats_mask_projection(std::move(repeats->first), std::move(repeats->second));
    return;
  }
  if (!settings.residual_mask_projection) return;
  const std::uint64_t bound = settings.residual_mask_projection_max_dense_states;
  const std::optional<std::uint64_t> work = lexer::virtual_residual_mask_projection_build_state_work(*tokenizer, horizon);
  if (!work || *work > bound) return;
  std::optional<std::pair<lexer::Tokenizer, std::vector<lexer::VirtualResidualMaskProjection>>> built;
  if (const vocab::Vocab* bound_vocab = composition.late_bind_vocab.get()) {
    // The vocabulary bounds how many body words one token can cross.
    const std::vector<std::string_view> tokens = bound_vocab->entry_bytes();
    built = lexer::virtual_residuals_mask_tokenizer_with_vocab(*tokenizer, horizon, lexer::RepeatHorizonTokens(tokens));
  } else {
    built = lexer::virtual_residuals_mask_tokenizer(*tokenizer, horizon);
  }
  if (built) vocab.set_virtual_residuals_mask_projection(std::move(built->first), std::move(built->second));
}

void Constraint::prepare_dynamic_virtual_residual_mask_projections_for_artifact() {
  const auto& projections = dynamic_tables.dynamic_mask_vocab.virtual_residual_projections();
  if (projections && !projections->empty() && dynamic_tables.dynamic_mask_vocab.mask_tokenizer() != nullptr) return;
  if (!tokenizer->has_virtual_runtime()) return;
  const DynamicRebuildSettings settings = DynamicRebuildSettings::read();
  if (!settings.transfer_residual_projections) return;
  artifact::DynamicMaskVocab vocab = std::move(dynamic_tables.dynamic_mask_vocab);
  dynamic_tables.dynamic_mask_vocab = artifact::DynamicMaskVocab();
  prepare_dynamic_virtual_residual_mask_projection(vocab, settings);
  dynamic_tables.dynamic_mask_vocab = std::move(vocab);
}

void Constraint::prepare_virtual_residual_master_slices(const artifact::DynamicMaskVocab& vocab) const {
  if (tokenizer->virtual_residuals().empty()) return;
  for (const std::uint32_t id : kMasterSliceIds) {
    const artifact::DynamicMaskSliceTrie* slice = vocab.llg_slice(id);
    if (slice == nullptr || slice->dfa == nullptr) continue;
    const lexer::VocabPartitionDfa& dfa = *slice->dfa;
    const lexer::SliceAtomAutomaton atom{0, dfa.byte_to_class, dfa.class_count, dfa.transitions, dfa.accepting,
                                         dfa.can_reach_accepting};
    lexer::prepare_virtual_residual_master_slice_artifacts(*tokenizer, atom, vocab.llg_master_max_safe_chars());
  }
}

}  // namespace quenlor::runtime
