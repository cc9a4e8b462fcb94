// The mask plan's rules (see the header). The order is the dispatcher's:
// the scalar dispatch road for a tokenizer with epsilon moves whose
// dispatch is scalar-deterministic, then the flat rows of an epsilon-free
// tokenizer (dense up to trie depth 254, the generic flat walk beyond), the
// configuration kernel otherwise. Trie depth 254 is the limit of the dense
// kernels and of scalar dispatch.
#include "runtime/constraint/mask_plan.h"

#include <variant>

#include "quenlor/lexer/tokenizer.h"
#include "runtime/artifact/dynamic_mask_trie.h"
#include "runtime/artifact/dynamic_mask_vocab.h"
#include "runtime/fast_transitions.h"

namespace quenlor::runtime {

const char* mask_kernel_road_name(MaskKernelRoad road) {
  switch (road) {
    case MaskKernelRoad::ScalarDispatch: return "scalar_dispatch";
    case MaskKernelRoad::DenseFlat16: return "dense_flat16";
    case MaskKernelRoad::DenseFlat32: return "dense_flat32";
    case MaskKernelRoad::TrieFlat16: return "trie_flat16";
    case MaskKernelRoad::TrieFlat32: return "trie_flat32";
    case MaskKernelRoad::ConfigTransitions: return "config_transitions";
  }
  return "unknown";
}

MaskPlan plan_dynamic_masks(MaskEngine engine, const lexer::Tokenizer& walk, const artifact::DynamicMaskVocab& vocab) {
  MaskPlan plan;
  plan.planned = true;
  plan.engine = engine;
  plan.for_trie = vocab.trie().get();
  plan.for_walk = &walk;
  if (vocab.mask_tokenizer_fast_transitions()) {
    const auto& form = vocab.mask_tokenizer_fast_transitions()->form;
    if (std::holds_alternative<FastTokenizerTransitions::Flat16>(form)) plan.table = MaskTableKind::Flat16;
    if (std::holds_alternative<FastTokenizerTransitions::Flat32>(form)) plan.table = MaskTableKind::Flat32;
  }
  const bool epsilon_free = !walk.has_epsilon_transitions();
  const bool shallow = vocab.trie() != nullptr && vocab.trie()->full_walk_max_parent_depth <= 254;
  if (!epsilon_free && walk.has_scalar_deterministic_dispatch() && shallow) {
    plan.road = MaskKernelRoad::ScalarDispatch;
  } else if (epsilon_free && plan.table == MaskTableKind::Flat16) {
    plan.road = shallow ? MaskKernelRoad::DenseFlat16 : MaskKernelRoad::TrieFlat16;
  } else if (epsilon_free && plan.table == MaskTableKind::Flat32) {
    plan.road = shallow ? MaskKernelRoad::DenseFlat32 : MaskKernelRoad::TrieFlat32;
  } else {
    plan.road = MaskKernelRoad::ConfigTransitions;
  }
  return plan;
}

}  // namespace quenlor::runtime
