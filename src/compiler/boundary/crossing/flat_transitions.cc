// The boundary flat transition table, filled row by row in place.
#include "compiler/boundary/crossing/flat_transitions.h"

#include <algorithm>
#include <array>
#include <span>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "quenlor/fork_safe/fork_safe.h"

namespace quenlor::compiler::boundary_flat_transitions {
namespace {

void fill_row(const lexer::Tokenizer& tokenizer, std::uint32_t state, std::uint32_t* out) {
  std::array<std::uint32_t, 256> row;
  row.fill(kNoTransition);
  tokenizer.fill_transition_row(state, std::span<std::uint32_t, 256>(row));
  std::copy(row.begin(), row.end(), out);
}

}  // namespace

SharedTable build(const lexer::Tokenizer& tokenizer, bool allow_parallel) {
  return build_bounded(tokenizer, allow_parallel, kMaxStates);
}

SharedTable build_bounded(const lexer::Tokenizer& tokenizer, bool allow_parallel, std::uint32_t max_states) {
  if (tokenizer.has_virtual_runtime()) return nullptr;
  const std::uint32_t n = tokenizer.num_states();
  if (n > max_states) return nullptr;
  auto table = std::make_shared<std::vector<std::uint32_t>>(std::size_t{n} * 256);
  std::uint32_t* cells = table->data();
  if (allow_parallel && n >= kParallelMinStates && fork_safe::max_concurrency() > 1) {
    fork_safe::parallel_for(tbb::blocked_range<std::uint32_t>(0, n, 2 * 256), [&](const tbb::blocked_range<std::uint32_t>& rows) {
      for (std::uint32_t s = rows.begin(); s != rows.end(); ++s) fill_row(tokenizer, s, cells + std::size_t{s} * 256);
    });
  } else {
    for (std::uint32_t s = 0; s < n; ++s) fill_row(tokenizer, s, cells + std::size_t{s} * 256);
  }
  return table;
}

}  // namespace quenlor::compiler::boundary_flat_transitions
