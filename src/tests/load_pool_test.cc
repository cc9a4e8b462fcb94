// Loads fork only on the compile pool: while saved constraints are read, no
// oneTBB worker joins the process-wide implicit arena (as wide as the
// machine), so QUENLOR_COMPILE_THREADS bounds a load as it bounds a compile.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_scheduler_observer.h>

#include "quenlor/constraint.h"
#include "quenlor/dynamic_transfer.h"
#include "quenlor/grammar.h"
#include "quenlor/compile_context/pools.h"
#include "quenlor/unlinked.h"

namespace quenlor {
namespace {

// Counts the workers that join the implicit arena of the thread that builds
// it outside every arena.
class WorkerEntries : public tbb::task_scheduler_observer {
 public:
  WorkerEntries() { observe(true); }
  ~WorkerEntries() override { observe(false); }
  void on_scheduler_entry(bool worker) override {
    if (worker) count.fetch_add(1, std::memory_order_relaxed);
  }
  std::atomic<int> count{0};
};

// Every one- and two-byte string over 60 characters: 3,660 tokens, so that
// the tables the loaders read are past their parallel thresholds.
Vocab wide_vocab() {
  const std::string chars = "abcdefghijklmnopqrstuvwxyz0123456789{}[],:\" ABCDEFGHIJKLMNOPQ";
  std::vector<std::pair<TokenId, std::string>> pairs;
  for (char a : chars) {
    pairs.emplace_back(static_cast<TokenId>(pairs.size()), std::string(1, a));
    for (char b : chars) pairs.emplace_back(static_cast<TokenId>(pairs.size()), std::string{a, b});
  }
  return Vocab::create(std::move(pairs));
}

constexpr const char* kJsonLike = R"g(start: value
value: object | array | STRING | NUMBER
object: "{" (pair ("," pair)*)? "}"
pair: STRING ":" value
array: "[" (value ("," value)*)? "]"
STRING: /"[a-z0-9 ]*"/
NUMBER: /[0-9]+/)g";

// Spins long enough that idle workers come to take part.
void busy_fork() {
  tbb::parallel_for(0, 4096, [](int) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
    while (std::chrono::steady_clock::now() < until) {
    }
  });
}

TEST(LoadPool, LoadsForkOnlyOnTheCompilePool) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one hardware thread: no worker to watch";
  const Vocab vocab = wide_vocab();
  const Grammar grammar(GrammarSourceKind::Lark, kJsonLike);
  auto compiled = compile_shared(grammar, vocab, BuildOptions{});
  ASSERT_TRUE(compiled.has_value());
  auto owned = save_constraint(**compiled, false);
  auto external = save_constraint(**compiled, true);
  auto dynamic = compile_dynamic_shared(grammar, vocab);
  ASSERT_TRUE(dynamic.has_value());
  auto dynamic_bytes = save_dynamic_constraint(**dynamic);
  auto unlinked = grammar.compile_unlinked_with(vocab, BuildOptions{});
  ASSERT_TRUE(unlinked.has_value());
  auto unlinked_bytes = unlinked->save();
  ASSERT_TRUE(owned && external && dynamic_bytes && unlinked_bytes);
  if (compile_context::COMPILE_THREAD_POOL.get() == nullptr) {
    GTEST_SKIP() << "no compile pool: loads run on the calling thread";
  }

  // Workers leave an arena once it runs out of work: those of the compiles
  // are gone before the watch starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  WorkerEntries implicit;
  for (int round = 0; round < 3; ++round) {
    EXPECT_TRUE(load_constraint(*owned, nullptr).has_value());
    EXPECT_TRUE(load_constraint(*external, &vocab).has_value());
    EXPECT_TRUE(load_dynamic_constraint(*dynamic_bytes, vocab).has_value());
    EXPECT_TRUE(UnlinkedConstraint::load(*unlinked_bytes).has_value());
    EXPECT_TRUE(UnlinkedConstraint::load_with_vocab(*unlinked_bytes, vocab).has_value());
  }
  EXPECT_EQ(implicit.count.load(), 0) << "a load forked on the machine-wide arena";

  // The watch sees a fork on the implicit arena.
  busy_fork();
  EXPECT_GT(implicit.count.load(), 0);
}

}  // namespace
}  // namespace quenlor
