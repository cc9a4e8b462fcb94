// Vocabulary construction and prefix-tree build on a synthetic vocabulary of
// the size of current model tokenizers (about 150k byte-level tokens).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "quenlor/vocab/prefix_tree.h"
#include "quenlor/vocab/vocab.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::vector<std::pair<std::uint32_t, std::string>> synthetic_vocab(std::size_t n) {
  std::mt19937_64 rng(42);
  const std::string alphabet = "etaoinshrdlucmfwypvbgkjqxz ETAOINSHRDLU_{}\":,.0123456789";
  std::geometric_distribution<int> length(0.2);
  std::vector<std::pair<std::uint32_t, std::string>> pairs;
  pairs.reserve(n);
  for (std::uint32_t b = 0; b < 256; ++b) pairs.emplace_back(b, std::string(1, static_cast<char>(b)));
  while (pairs.size() < n) {
    std::string token;
    const int len = 2 + length(rng);
    for (int i = 0; i < len; ++i) token += alphabet[rng() % alphabet.size()];
    pairs.emplace_back(static_cast<std::uint32_t>(pairs.size()), std::move(token));
  }
  return pairs;
}

}  // namespace

int main() {
  constexpr std::size_t kTokens = 150000;
  auto pairs = synthetic_vocab(kTokens);

  auto start = Clock::now();
  auto vocab = quenlor::vocab::Vocab::create(pairs);
  std::printf("[bench] vocab_create tokens=%zu ms=%.3f\n", vocab.size(), ms_since(start));

  start = Clock::now();
  auto relevant = vocab.relevant_bytes();
  std::printf("[bench] vocab_relevant_bytes bytes=%zu ms=%.3f\n", relevant->size(), ms_since(start));

  std::vector<quenlor::vocab::VocabPrefixTree::OwnedEntry> entries;
  entries.reserve(pairs.size());
  for (auto& [id, bytes] : pairs) entries.emplace_back(id, bytes);
  start = Clock::now();
  auto tree = quenlor::vocab::VocabPrefixTree::build_owned(std::move(entries));
  std::printf("[bench] prefix_tree_build_owned tokens=%zu ms=%.3f children=%zu\n", kTokens, ms_since(start),
              tree.root.children.size());
  return 0;
}
