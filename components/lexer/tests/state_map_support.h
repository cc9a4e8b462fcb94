// Brute-force check of state maps that are exact only for short strings: a
// full state and its image must read every string of at most `depth` bytes
// over the given bytes alike (both dead or both alive, with equal finalizer
// and future sets, at every position).
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <span>
#include <string>
#include <vector>

#include "quenlor/lexer/dfa.h"

namespace quenlor::lexer::testing {

// Every string when there are at most `budget` of them, else `budget`
// random ones (lengths 0..depth).
inline std::vector<std::string> strings_up_to(std::span<const std::uint8_t> bytes, std::size_t depth,
                                              std::size_t budget, std::mt19937& rng) {
  std::size_t total = 1;
  std::size_t width = 1;
  for (std::size_t len = 1; len <= depth && total <= budget; ++len) {
    width *= bytes.size();
    total += width;
  }
  std::vector<std::string> out{""};
  if (total <= budget) {
    std::vector<std::string> layer{""};
    for (std::size_t len = 1; len <= depth; ++len) {
      std::vector<std::string> next;
      for (const std::string& s : layer) {
        for (std::uint8_t b : bytes) next.push_back(s + static_cast<char>(b));
      }
      out.insert(out.end(), next.begin(), next.end());
      layer = std::move(next);
    }
    return out;
  }
  out.clear();
  for (std::size_t i = 0; i < budget; ++i) {
    std::string s(rng() % (depth + 1), '\0');
    for (char& c : s) c = static_cast<char>(bytes[rng() % bytes.size()]);
    out.push_back(std::move(s));
  }
  return out;
}

inline ::testing::AssertionResult reads_alike(const DFA& a, std::uint32_t from, const DFA& b, std::uint32_t to,
                                              const std::vector<std::string>& strings) {
  for (const std::string& s : strings) {
    std::uint32_t x = from;
    std::uint32_t y = to;
    for (std::size_t i = 0;; ++i) {
      const DFAState& sx = a.states()[x];
      const DFAState& sy = b.states()[y];
      if (sx.finalizers != sy.finalizers || sx.possible_future_group_ids != sy.possible_future_group_ids) {
        return ::testing::AssertionFailure() << "states " << from << " -> " << to << " differ after \""
                                             << s.substr(0, i) << "\"";
      }
      if (i == s.size()) break;
      const auto nx = a.step(x, static_cast<std::uint8_t>(s[i]));
      const auto ny = b.step(y, static_cast<std::uint8_t>(s[i]));
      if (nx.has_value() != ny.has_value()) {
        return ::testing::AssertionFailure() << "states " << from << " -> " << to << " part on \"" << s.substr(0, i + 1)
                                             << "\"";
      }
      if (!nx) break;
      x = *nx;
      y = *ny;
    }
  }
  return ::testing::AssertionSuccess();
}

// Every full state against its image.
inline ::testing::AssertionResult map_reads_alike(const DFA& full, const DFA& synthesized,
                                                  std::span<const std::uint32_t> map,
                                                  std::span<const std::uint8_t> bytes, std::size_t depth,
                                                  std::size_t budget, std::mt19937& rng) {
  if (map.size() != full.num_states()) return ::testing::AssertionFailure() << "map size " << map.size();
  for (std::uint32_t s = 0; s < full.num_states(); ++s) {
    if (map[s] >= synthesized.num_states()) return ::testing::AssertionFailure() << "image of " << s << " out of range";
    auto alike = reads_alike(full, s, synthesized, map[s], strings_up_to(bytes, depth, budget, rng));
    if (!alike) return alike;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace quenlor::lexer::testing
