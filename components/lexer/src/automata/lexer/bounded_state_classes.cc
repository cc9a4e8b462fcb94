#include "quenlor/lexer/bounded_state_classes.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <vector>

#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::lexer {

BoundedStateClasses::BoundedStateClasses(std::span<const std::uint32_t> label, std::uint32_t dead_label,
                                         const std::function<std::uint32_t(std::uint32_t, std::uint8_t)>& next,
                                         std::span<const std::uint8_t> bytes, std::size_t max_length,
                                         std::uint64_t max_work) {
  // Moore refinement with the dead run as one more state, `sink`: after k
  // rounds two states share a class exactly when no word of up to k bytes
  // tells them apart. Class ids are numbered by first state, so nothing
  // depends on hashing.
  const std::size_t n = label.size();
  const std::size_t sink = n;
  const std::size_t width = bytes.size();
  const std::uint64_t round_work = std::uint64_t{n + 1} * (width + 1);
  if (round_work > max_work) return;
  std::uint64_t work = round_work;
  std::vector<std::uint32_t> successor((n + 1) * width, static_cast<std::uint32_t>(sink));
  for (std::size_t s = 0; s < n; ++s) {
    for (std::size_t i = 0; i < width; ++i) {
      const std::uint32_t t = next(static_cast<std::uint32_t>(s), bytes[i]);
      if (t != NO_TRANSITION && t < n) successor[s * width + i] = t;
    }
  }
  // Bytes whose successors agree in every state put equal entries in every
  // key, so one column of each such set decides alike; the work budget
  // still counts every byte.
  std::vector<std::uint32_t> columns;
  {
    absl::flat_hash_map<std::uint64_t, std::vector<std::uint32_t>> by_hash;
    for (std::size_t i = 0; i < width; ++i) {
      std::uint64_t h = 0;
      for (std::size_t s = 0; s < n; ++s) h = h * 0x100000001B3ull + successor[s * width + i];
      std::vector<std::uint32_t>& same_hash = by_hash[h];
      const bool repeated = std::any_of(same_hash.begin(), same_hash.end(), [&](std::uint32_t j) {
        for (std::size_t s = 0; s < n; ++s) {
          if (successor[s * width + i] != successor[s * width + j]) return false;
        }
        return true;
      });
      if (repeated) continue;
      same_hash.push_back(static_cast<std::uint32_t>(i));
      columns.push_back(static_cast<std::uint32_t>(i));
    }
  }
  std::vector<std::uint32_t> cls(n + 1), first(n + 1);
  std::size_t classes = 0;
  {
    absl::flat_hash_map<std::uint32_t, std::uint32_t> ids;
    for (std::size_t s = 0; s <= n; ++s) {
      const auto [it, fresh] = ids.try_emplace(s == sink ? dead_label : label[s], static_cast<std::uint32_t>(classes));
      if (fresh) first[classes++] = static_cast<std::uint32_t>(s);
      cls[s] = it->second;
    }
  }
  auto publish = [&] {
    std::vector<std::uint32_t> rep(n);
    for (std::size_t s = 0; s < n; ++s) rep[s] = first[cls[s]];
    levels_.push_back(std::move(rep));
  };
  publish();
  std::vector<std::uint32_t> key(columns.size() + 1), refined(n + 1);
  while (levels_.size() <= max_length) {
    work += round_work;
    if (work > max_work) return;
    absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t> ids;
    std::size_t count = 0;
    for (std::size_t s = 0; s <= n; ++s) {
      key[0] = cls[s];
      for (std::size_t i = 0; i < columns.size(); ++i) key[i + 1] = cls[successor[s * width + columns[i]]];
      const auto [it, fresh] = ids.try_emplace(key, static_cast<std::uint32_t>(count));
      if (fresh) first[count++] = static_cast<std::uint32_t>(s);
      refined[s] = it->second;
    }
    // A round that splits no class leaves every later round unchanged.
    if (count == classes) {
      stable_ = true;
      return;
    }
    classes = count;
    cls.swap(refined);
    publish();
  }
}

}  // namespace quenlor::lexer
