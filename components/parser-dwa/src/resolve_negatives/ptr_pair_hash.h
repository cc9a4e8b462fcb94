// Hash of a pair of weight identities, the key of the resolution's pair memos.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "absl/hash/hash.h"

namespace quenlor::parser_dwa::resolve_negatives {

struct PtrPairHash {
  std::size_t operator()(const std::pair<std::uintptr_t, std::uintptr_t>& k) const {
    return absl::HashOf(k.first, k.second);
  }
};

}  // namespace quenlor::parser_dwa::resolve_negatives
