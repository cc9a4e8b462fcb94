// Until the provider's configuration table is built, its road declines and
// the caller keeps the composition's exact path.
#include "runtime/dynamic_mask/recursive_provider/provider.h"

namespace quenlor::runtime::dynamic_mask::recursive_provider {

Expected<bool, std::string> fill_with_vocab(const RecursiveMaskRequest&, std::span<std::uint32_t>,
                                            const artifact::DynamicMaskVocab&) {
  return false;
}

Expected<bool, std::string> fill_with_vocab_additive(const RecursiveMaskRequest&, std::span<std::uint32_t>,
                                                     const artifact::DynamicMaskVocab&, std::span<const std::uint32_t>) {
  return false;
}

}  // namespace quenlor::runtime::dynamic_mask::recursive_provider
