#include "quenlor/terminal_dwa/flat_column_classes.h"

#include <array>

#include "quenlor/invariant/invariant.h"

namespace quenlor::terminal_dwa {

FlatColumnClasses::FlatColumnClasses(const lexer::Tokenizer& tokenizer, SharedFlatTable flat,
                                     const FlatTransitionCacheCell* compile)
    : tokenizer_(tokenizer), flat_(std::move(flat)), compile_(compile) {
  QUENLOR_INVARIANT(flat_ != nullptr, "column classes without their flat transition table");
}

std::vector<std::uint32_t> FlatColumnClasses::first_of_class(std::span<const std::uint8_t> bytes) const {
  const FlatTransitionCacheCell& cell = compile_ != nullptr ? *compile_ : own_;
  const FlatTransitionCache& cache = cell.get_or_init([&] { return derive_flat_transition_cache(tokenizer_, flat_); });
  QUENLOR_INVARIANT(cache.flat_trans == flat_, "the compile's flat-transition cache speaks of another table");
  std::array<std::uint32_t, 256> first;
  first.fill(0xFFFFFFFFu);
  std::vector<std::uint32_t> out(bytes.size());
  for (std::size_t k = 0; k < bytes.size(); ++k) {
    std::uint32_t& f = first[cache.byte_classes[bytes[k]]];
    if (f == 0xFFFFFFFFu) f = static_cast<std::uint32_t>(k);
    out[k] = f;
  }
  return out;
}

}  // namespace quenlor::terminal_dwa
