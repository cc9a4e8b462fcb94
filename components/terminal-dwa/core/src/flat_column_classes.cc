#include "quenlor/terminal_dwa/flat_column_classes.h"

#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/flat_transition_cache.h"

namespace quenlor::terminal_dwa {

FlatColumnClasses::FlatColumnClasses(std::span<const std::uint32_t> flat)
    : flat_(flat), states_(static_cast<std::uint32_t>(flat.size() / 256)) {
  QUENLOR_INVARIANT(flat.size() % 256 == 0, "flat transition table of a partial row");
  class_of_.fill(kUnclassed);
}

void FlatColumnClasses::hash_columns(std::span<const std::uint8_t> bytes) const {
  // Row by row, so that each state's row is read once for all new bytes.
  std::vector<std::uint8_t> fresh;
  for (std::uint8_t b : bytes) {
    if (!hashed_[b]) hashed_[b] = true, fresh.push_back(b);
  }
  if (fresh.empty()) return;
  std::vector<std::uint64_t> h(fresh.size(), 0);
  for (std::uint32_t s = 0; s < states_; ++s) {
    const std::uint32_t* row = flat_.data() + std::size_t{s} * 256;
    for (std::size_t k = 0; k < fresh.size(); ++k) h[k] = h[k] * kColumnHashBase + row[fresh[k]];
  }
  for (std::size_t k = 0; k < fresh.size(); ++k) hash_[fresh[k]] = h[k];
}

bool FlatColumnClasses::same_column(std::uint8_t a, std::uint8_t b) const {
  for (std::uint32_t s = 0; s < states_; ++s) {
    const std::uint32_t* row = flat_.data() + std::size_t{s} * 256;
    if (row[a] != row[b]) return false;
  }
  return true;
}

std::vector<std::uint32_t> FlatColumnClasses::first_of_class(std::span<const std::uint8_t> bytes) const {
  std::vector<std::uint32_t> out(bytes.size());
  const std::lock_guard<std::mutex> lock(mutex_);
  hash_columns(bytes);
  for (std::uint8_t b : bytes) {
    if (class_of_[b] != kUnclassed) continue;
    // A class is the class of an earlier byte with an equal column; a hash
    // shared by unequal columns only costs the comparison.
    std::uint16_t joined = b;
    for (std::uint8_t c : classed_) {
      if (class_of_[c] == c && hash_[c] == hash_[b] && same_column(b, c)) {
        joined = c;
        break;
      }
    }
    class_of_[b] = joined;
    classed_.push_back(b);
  }
  // The first position of each class among `bytes`.
  std::array<std::uint32_t, 256> first;
  first.fill(0xFFFFFFFFu);
  for (std::size_t k = 0; k < bytes.size(); ++k) {
    std::uint32_t& f = first[class_of_[bytes[k]]];
    if (f == 0xFFFFFFFFu) f = static_cast<std::uint32_t>(k);
    out[k] = f;
  }
  return out;
}

}  // namespace quenlor::terminal_dwa
