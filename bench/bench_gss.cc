// Push and pop through deep and wide graph-structured stacks, and the
// virtual stack's flat pushes and pops. Each figure is the time per
// operation and the heap kept per result graph (all results of a batch are
// held, so shared nodes count once); one line per figure.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "quenlor/glr/gss/leveled_gss.h"
#include "quenlor/glr/gss/virtual_stack.h"

namespace {

using quenlor::glr::LeveledGSS;
using quenlor::glr::TerminalsDisallowed;
using Gss = LeveledGSS<TerminalsDisallowed>;
using Clock = std::chrono::steady_clock;

std::size_t heap_in_use() { return mallinfo2().uordblks; }

// Runs `op` `count` times on `input`, keeping every result.
template <typename Op>
void measure(const char* name, const Gss& input, std::size_t count, Op op) {
  std::vector<Gss> kept;
  kept.reserve(count);
  const std::size_t heap_before = heap_in_use();
  const auto start = Clock::now();
  for (std::size_t i = 0; i < count; ++i) kept.push_back(op(input, i));
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  const double bytes = static_cast<double>(heap_in_use() - heap_before) - count * sizeof(Gss);
  std::printf("[bench] gss_%s ops=%zu ns_per_op=%.1f heap_bytes_per_result=%.1f depth=%u\n", name, count, ns / count,
              bytes / count, input.max_depth());
}

TerminalsDisallowed acc_of(std::uint32_t i) { return TerminalsDisallowed::from_pairs({{i, i}}); }

std::vector<std::uint32_t> values(std::size_t n, std::uint32_t salt) {
  std::vector<std::uint32_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = 1 + (i * 7 + salt) % 13;
  return v;
}

}  // namespace

int main() {
  const TerminalsDisallowed a = acc_of(1);
  const std::size_t kOps = 20000;

  // Deep: one stack of 10000 values in one segment.
  Gss deep = Gss::from_single_stack(values(10000, 0), a);
  measure("deep_single_push", deep, 2000, [](const Gss& g, std::size_t i) { return g.push(i % 17); });
  measure("deep_single_popn1", deep, 2000, [](const Gss& g, std::size_t) { return g.popn(1); });
  measure("deep_single_popn5000", deep, 2000, [](const Gss& g, std::size_t) { return g.popn(5000); });

  // Deep and branching in the upper levels: 64 stacks of 2000 values that
  // share their tops but carry different accumulators.
  Gss deep_branch;
  for (std::uint32_t s = 0; s < 64; ++s) {
    std::vector<std::uint32_t> v = values(2000, 0);
    v[0] = 100 + s;
    v[s % 50 + 1] = 200 + s;
    deep_branch = deep_branch.merge(Gss::from_single_stack(v, acc_of(s)));
  }
  measure("deep_branch_push", deep_branch, kOps, [](const Gss& g, std::size_t i) { return g.push(i % 17); });
  measure("deep_branch_popn1", deep_branch, 2000, [](const Gss& g, std::size_t) { return g.popn(1); });
  measure("deep_branch_popn1990", deep_branch, 200, [](const Gss& g, std::size_t) { return g.popn(1990); });
  measure("deep_branch_fuse1", deep_branch.push(3), 2000, [](const Gss& g, std::size_t) { return g.fuse(1); });

  // Wide: 1000 top values over one shared base, one accumulator.
  std::vector<Gss::Stack> wide_stacks;
  for (std::uint32_t t = 0; t < 1000; ++t) {
    std::vector<std::uint32_t> v = values(50, 0);
    v.push_back(1000 + t);
    wide_stacks.emplace_back(std::move(v), a);
  }
  Gss wide = Gss::from_stacks(wide_stacks);
  measure("wide_push", wide, kOps, [](const Gss& g, std::size_t i) { return g.push(i % 17); });
  measure("wide_popn1", wide, 200, [](const Gss& g, std::size_t) { return g.popn(1); });
  measure("wide_isolate", wide, kOps, [](const Gss& g, std::size_t i) { return g.isolate(1000 + i % 1000); });
  measure("wide_merge_single", wide, 2000, [&](const Gss& g, std::size_t i) {
    std::vector<std::uint32_t> v = values(50, 0);
    v.push_back(5000 + static_cast<std::uint32_t>(i));
    return g.merge(Gss::from_single_stack(std::move(v), a));
  });

  // Diamond: 40 levels, each leading to the next under two values (2^40
  // stacks), popped through the shared nodes.
  Gss diamond = Gss::from_single_stack({1}, a);
  for (int level = 0; level < 40; ++level) diamond = diamond.push(2).merge(diamond.push(3));
  measure("diamond_popn20", diamond, 2000, [](const Gss& g, std::size_t) { return g.popn(20); });
  measure("diamond_push_popn2", diamond, 2000, [](const Gss& g, std::size_t i) { return g.push(i % 5).popn(2); });

  // Virtual stack: flat pushes and pops on top of the deep stack.
  {
    const auto start = Clock::now();
    auto vs = *deep.try_virtual_stack();
    const std::size_t kFlat = 1000000;
    for (std::size_t i = 0; i < kFlat; ++i) {
      vs.push(static_cast<std::uint32_t>(i % 11));
      if (i % 3 == 2) vs.pop(2);
    }
    Gss back = std::move(vs).into_gss();
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    std::printf("[bench] gss_virtual_stack_push_pop ops=%zu ns_per_op=%.1f depth=%u\n", kFlat + kFlat / 3,
                ns / (kFlat + kFlat / 3), back.max_depth());
  }
  return 0;
}
