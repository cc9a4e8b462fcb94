// Expansion time per mask: dense internal-token sets of 1 %, 50 % and 99 %
// of the internal tokens written into a u32 mask over the 131k Tekken
// vocabulary, through the token-mask caches, beside the token-by-token
// expansion over the same flat entries.
//
//   bench_token_mask_expand TEKKEN_JSON
//
// Internal tokens stand in for a grammar's classes: tokens grouped by a byte
// signature, coarse (character kinds of the first and last byte and a
// length bucket) or fine (the first two bytes and the length bucket). Per
// class map and density the bench prints the cache build time and the
// microseconds per mask of: a fresh expansion into an empty mask, an
// expansion into a non-empty mask with a scratch buffer, a delta from a
// set of the same density, and the token-by-token reference. It reports;
// it asserts nothing.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "runtime/constraint/token_masks/token_mask_caches.h"
#include "runtime/switches.h"
#include "tekken_vocab.h"

namespace {

using quenlor::runtime::compute_buf_masks;
using quenlor::runtime::rebuild_token_mask_derived_caches;
using quenlor::runtime::TokenMaskCaches;

int kind(unsigned char b) {
  if (b == ' ') return 0;
  if ((b | 0x20) >= 'a' && (b | 0x20) <= 'z') return 1;
  if (b >= '0' && b <= '9') return 2;
  if (b >= 0x80) return 3;
  return 4 + (b < 0x20);
}

int length_bucket(std::size_t len) { return len <= 1 ? 0 : len <= 2 ? 1 : len <= 4 ? 2 : len <= 8 ? 3 : 4; }

struct ClassMap {
  std::vector<std::vector<std::uint32_t>> groups;
  std::vector<std::uint32_t> original_to_internal;
  std::uint64_t width = 0;
};

template <typename Key>
ClassMap classes_by(const quenlor::bench::Tekken& tekken, Key&& key) {
  ClassMap m;
  std::map<std::uint64_t, std::uint32_t> ids;
  std::uint32_t max_id = 0;
  for (const auto& [id, bytes] : tekken.pairs) max_id = std::max(max_id, id);
  m.original_to_internal.assign(max_id + 1, 0xFFFFFFFF);
  // Classes numbered by first appearance in id order, as a compile would.
  std::vector<std::pair<std::uint32_t, const std::string*>> sorted;
  for (const auto& [id, bytes] : tekken.pairs) sorted.push_back({id, &bytes});
  std::sort(sorted.begin(), sorted.end());
  for (const auto& [id, bytes] : sorted) {
    const auto [it, fresh] = ids.try_emplace(key(*bytes), static_cast<std::uint32_t>(ids.size()));
    if (fresh) m.groups.emplace_back();
    m.groups[it->second].push_back(id);
    m.original_to_internal[id] = it->second;
  }
  m.width = max_id / 32 + 1;
  return m;
}

std::vector<std::uint64_t> random_set(std::mt19937_64& rng, std::size_t n, double density) {
  std::vector<std::uint64_t> out((n + 63) / 64, 0);
  std::bernoulli_distribution pick(density);
  for (std::size_t t = 0; t < n; ++t) {
    if (pick(rng)) out[t / 64] |= 1ull << (t % 64);
  }
  return out;
}

void token_by_token(const TokenMaskCaches& c, const std::vector<std::uint64_t>& set, std::vector<std::uint32_t>& dst) {
  for (std::size_t w = 0; w < set.size(); ++w) {
    for (std::uint64_t bits = set[w]; bits != 0; bits &= bits - 1) {
      for (const auto& e : c.token_entries(w * 64 + std::countr_zero(bits))) dst[e.word_idx] |= e.mask;
    }
  }
}

void run(const char* name, const ClassMap& m) {
  const auto t0 = std::chrono::steady_clock::now();
  TokenMaskCaches c;
  const auto settings = quenlor::runtime::TokenMaskCacheSettings::read();
  const auto nested = compute_buf_masks(m.groups, m.original_to_internal, settings.grouped);
  rebuild_token_mask_derived_caches(c, nested, m.width, false, false, settings);
  const double build_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  const std::size_t n = c.internal_token_count();
  std::printf("%s: %zu internal tokens, W=%llu, %zu heavy, build %.2f ms\n", name, n,
              static_cast<unsigned long long>(c.width), c.heavy_token_indices.size(), build_ms);
  std::mt19937_64 rng(7);
  constexpr int kMasks = 64;
  for (double density : {0.01, 0.5, 0.99}) {
    std::vector<std::vector<std::uint64_t>> sets;
    for (int i = 0; i <= kMasks; ++i) sets.push_back(random_set(rng, n, density));
    std::vector<std::uint32_t> dst(c.width), scratch;
    std::uint64_t sink = 0;
    auto per_mask_us = [&](auto&& one) {
      return quenlor::bench::median_ms([&] {
               for (int i = 0; i < kMasks; ++i) {
                 one(i);
                 sink += dst[i % dst.size()];
               }
             }) *
             1000.0 / kMasks;
    };
    const double fresh = per_mask_us([&](int i) {
      std::fill(dst.begin(), dst.end(), 0);
      c.or_internal_dense_to_buf_fast(sets[i], dst, true, nullptr);
    });
    const double onto = per_mask_us([&](int i) {
      std::fill(dst.begin(), dst.end(), 1);
      c.or_internal_dense_to_buf_fast(sets[i], dst, false, &scratch);
    });
    const double delta = per_mask_us([&](int i) {
      std::fill(dst.begin(), dst.end(), 0);
      c.or_internal_dense_to_buf_fast(sets[i], dst, true, nullptr);
      c.apply_internal_dense_delta_to_buf(sets[i], sets[i + 1], dst);
    }) - fresh;
    const double naive = per_mask_us([&](int i) {
      std::fill(dst.begin(), dst.end(), 0);
      token_by_token(c, sets[i], dst);
    });
    std::printf("  %4.0f%%: fresh %8.2f us  onto %8.2f us  delta %8.2f us  token-by-token %8.2f us  (estimate %llu)%s\n",
                density * 100, fresh, onto, delta, naive,
                static_cast<unsigned long long>(c.estimate_internal_dense_to_buf_cost(sets[0])), sink == 42 ? " " : "");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_token_mask_expand TEKKEN_JSON\n");
    return 2;
  }
  try {
    const quenlor::bench::Tekken tekken = quenlor::bench::load_tekken(argv[1]);
    run("coarse", classes_by(tekken, [](const std::string& b) -> std::uint64_t {
          if (b.empty()) return 0;
          return static_cast<std::uint64_t>(kind(b.front()) * 64 + kind(b.back()) * 8 + length_bucket(b.size()));
        }));
    run("fine", classes_by(tekken, [](const std::string& b) -> std::uint64_t {
          const std::uint64_t a = b.empty() ? 256 : static_cast<unsigned char>(b[0]);
          const std::uint64_t second = b.size() < 2 ? 256 : static_cast<unsigned char>(b[1]);
          return (a * 257 + second) * 8 + length_bucket(b.size());
        }));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_token_mask_expand: %s\n", e.what());
    return 1;
  }
  return 0;
}
