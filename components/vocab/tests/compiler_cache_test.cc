// Tests of the per-vocabulary derived-data cache: first store wins, sharing
// across copies, racing stores, and the broken state after a failed insert.
#include "quenlor/vocab/compiler_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "quenlor/vocab/vocab.h"

// Allocation failure on demand, to drive the cache's insert into bad_alloc.
namespace {
thread_local bool fail_allocations = false;
}  // namespace

// Kept out of line: inlined into callers, the optimizer pairs the
// replacements with the standard forms and frees foreign pointers.
[[gnu::noinline]] void* operator new(std::size_t size) {
  if (fail_allocations) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace quenlor::vocab {
namespace {

struct First {
  int value;
};
struct Second {
  int value;
};
struct Third {
  int value;
};

TEST(VocabCompilerCache, FirstStoreWinsAndCountsOncePerType) {
  Vocab vocab = Vocab::create({{1, "a"}});
  EXPECT_EQ(vocab.vocab_derived_cache_get_internal<First>(), nullptr);
  EXPECT_EQ(vocab.compiler_cache_entry_count(), 0u);

  auto first = std::make_shared<const First>(First{1});
  vocab.vocab_derived_cache_set_internal(first);
  vocab.vocab_derived_cache_set_internal(std::make_shared<const First>(First{2}));
  EXPECT_EQ(vocab.vocab_derived_cache_get_internal<First>(), first);
  EXPECT_EQ(vocab.compiler_cache_entry_count(), 1u);
  EXPECT_EQ(vocab.vocab_derived_cache_get_internal<Second>(), nullptr);

  vocab.vocab_derived_cache_set_internal(std::make_shared<const Second>(Second{3}));
  vocab.vocab_derived_cache_set_internal(std::make_shared<const Third>(Third{4}));
  EXPECT_EQ(vocab.compiler_cache_entry_count(), 3u);
  EXPECT_EQ(vocab.vocab_derived_cache_get_internal<Second>()->value, 3);
  EXPECT_EQ(vocab.vocab_derived_cache_get_internal<Third>()->value, 4);
}

TEST(VocabCompilerCache, SharedByCopiesNotByRebuiltVocabularies) {
  Vocab vocab = Vocab::create({{1, "a"}});
  Vocab copy = vocab;
  copy.vocab_derived_cache_set_internal(std::make_shared<const First>(First{7}));
  Vocab later_copy = vocab;
  for (const Vocab* v : {&vocab, &copy, &later_copy}) {
    ASSERT_NE(v->vocab_derived_cache_get_internal<First>(), nullptr);
    EXPECT_EQ(v->vocab_derived_cache_get_internal<First>()->value, 7);
  }
  Vocab rebuilt = Vocab::create({{1, "a"}});
  EXPECT_EQ(rebuilt.vocab_derived_cache_get_internal<First>(), nullptr);
  EXPECT_EQ(rebuilt.compiler_cache_entry_count(), 0u);
}

TEST(VocabCompilerCache, RacingComputeAndShareAgreesOnOneValue) {
  Vocab vocab = Vocab::create({{1, "a"}});
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<const First>> seen(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      Vocab local = vocab;
      if (!local.vocab_derived_cache_get_internal<First>()) {
        local.vocab_derived_cache_set_internal(std::make_shared<const First>(First{t}));
      }
      seen[t] = local.vocab_derived_cache_get_internal<First>();
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& value : seen) EXPECT_EQ(value, seen[0]);
  EXPECT_EQ(vocab.compiler_cache_entry_count(), 1u);
}

TEST(VocabCompilerCache, FailedInsertBreaksTheCache) {
  VocabCompilerCache cache;
  auto value = std::make_shared<const First>(First{1});
  fail_allocations = true;
  cache.set(value);  // the first insert allocates the table and fails
  fail_allocations = false;
  EXPECT_EQ(cache.get<First>(), nullptr);
  EXPECT_EQ(cache.size(), 0u);
  // A broken cache forgets stores but keeps working.
  cache.set(std::make_shared<const Second>(Second{2}));
  EXPECT_EQ(cache.get<Second>(), nullptr);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(value.use_count(), 1);  // the offered value was released
}

}  // namespace
}  // namespace quenlor::vocab
