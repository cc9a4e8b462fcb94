// Quotient lookup for a (terminal, lexer state) pair, the memoised slice
// containment and repeat radius over it, and the memoised radius over the
// full tokenizer.
#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <tuple>

#include "quenlor/fork_safe/mutex.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"
#include "runtime/artifact/dynamic_mask_vocab.h"
#include "runtime/artifact/quotient_radii.h"
#include "runtime/switches.h"

namespace quenlor::runtime::artifact {
namespace {

// Top bits of the memo's third key word: whose answer it is.
constexpr std::uint32_t kProductTag = 0x80000000;
constexpr std::uint32_t kDirectTag = 0xC0000000;
constexpr std::uint32_t kKeyMask = 0x3FFFFFFF;

std::uint32_t tagged(std::uint32_t tag, std::uint32_t key) {
  QUENLOR_INVARIANT((key & ~kKeyMask) == 0, "slice key wider than 30 bits");
  return tag | key;
}

using QuotientPtr = std::shared_ptr<const lexer::TerminalProjectedQuotient>;

QuotientPtr covering(QuotientPtr quotient, std::uint32_t state) {
  if (quotient && quotient->projected_state(state)) return quotient;
  return nullptr;
}

QuotientPtr find_in(const DynamicMaskVocab::ProjectedQuotientList& list, std::uint32_t terminal) {
  const auto it = std::lower_bound(list.begin(), list.end(), terminal,
                                   [](const auto& entry, std::uint32_t t) { return entry.first < t; });
  if (it == list.end() || it->first != terminal) return nullptr;
  return it->second;
}

}  // namespace

QuotientPtr DynamicMaskVocab::projected_terminal_quotient(std::uint32_t terminal, std::uint32_t state) const {
  if (projected_terminal_quotients_prepared_) return covering(find_in(projected_terminal_quotients_, terminal), state);
  {
    std::lock_guard<fork_safe::Mutex> lock(runtime_projected_terminal_quotients_->mutex);
    if (runtime_projected_terminal_quotients_->initialized) {
      const auto& list = runtime_projected_terminal_quotients_->list;
      if (QuotientPtr listed = list ? find_in(*list, terminal) : nullptr) return covering(std::move(listed), state);
      const auto& lacking = runtime_projected_terminal_quotients_->lacking_built;
      const auto it = lacking.find(terminal);
      return it != lacking.end() ? covering(it->second, state) : nullptr;
    }
  }
  QuotientPtr quotient;
  {
    std::lock_guard<fork_safe::Mutex> lock(runtime_projected_terminal_quotient_cache_->mutex);
    const auto& entries = runtime_projected_terminal_quotient_cache_->entries;
    if (const auto it = entries.find(terminal); it != entries.end()) quotient = it->second;
  }
  return covering(std::move(quotient), state);
}

bool DynamicMaskVocab::live_lengths_bounded(const QuotientPtr& quotient, std::uint32_t state) const {
  ProjectedQuotientMemos& memos = *projected_quotient_memos_;
  std::shared_ptr<const std::vector<std::uint8_t>> bounded;
  {
    std::lock_guard<fork_safe::Mutex> lock(memos.bounded_mutex);
    if (const auto it = memos.bounded.find(quotient.get()); it != memos.bounded.end()) bounded = it->second.second;
  }
  if (!bounded) {
    // Computed without the lock; a racing thread stores the same flags.
    bounded = std::make_shared<const std::vector<std::uint8_t>>(quotient_live_lengths_bounded(*quotient));
    std::lock_guard<fork_safe::Mutex> lock(memos.bounded_mutex);
    memos.bounded.try_emplace(quotient.get(), quotient, bounded);
  }
  const std::optional<std::uint32_t> q = quotient->projected_state(state);
  return q && *q < bounded->size() && (*bounded)[*q] != 0;
}

std::uint8_t DynamicMaskVocab::projected_terminal_slice_contained(std::uint32_t terminal, std::uint32_t state,
                                                                  std::uint32_t key,
                                                                  const lexer::VocabPartitionDfa& slice,
                                                                  bool refute_bounded) const {
  const std::array<std::uint32_t, 3> memo_key{terminal, state, tagged(kProductTag, key)};
  ProjectedQuotientMemos& memos = *projected_quotient_memos_;
  {
    std::lock_guard<fork_safe::Mutex> lock(memos.partition_mutex);
    if (const auto it = memos.partition.find(memo_key); it != memos.partition.end()) {
      return it->second ? kContainedYes : kContainedNo;
    }
  }
  const QuotientPtr quotient = projected_terminal_quotient(terminal, state);
  if (!quotient) return kContainedUnknown;
  // Searched without the lock; a racing thread stores the same answer.
  const bool refuted = refute_bounded && live_lengths_bounded(quotient, state) && !slice.has_finite_language();
  const bool contained =
      !refuted && terminal_partition_product_is_transparent(*quotient, slice, state) == kContainedYes;
  std::lock_guard<fork_safe::Mutex> lock(memos.partition_mutex);
  memos.partition.insert_or_assign(memo_key, contained);
  return contained ? kContainedYes : kContainedNo;
}

std::uint8_t DynamicMaskVocab::cached_direct_slice_contained(std::uint32_t terminal, std::uint32_t state,
                                                             std::uint32_t key) const {
  const std::array<std::uint32_t, 3> memo_key{terminal, state, tagged(kDirectTag, key)};
  std::lock_guard<fork_safe::Mutex> lock(projected_quotient_memos_->partition_mutex);
  const auto& partition = projected_quotient_memos_->partition;
  const auto it = partition.find(memo_key);
  if (it == partition.end()) return kContainedUnknown;
  return it->second ? kContainedYes : kContainedNo;
}

void DynamicMaskVocab::cache_direct_slice_contained(std::uint32_t terminal, std::uint32_t state, std::uint32_t key,
                                                    bool contained) const {
  const std::array<std::uint32_t, 3> memo_key{terminal, state, tagged(kDirectTag, key)};
  std::lock_guard<fork_safe::Mutex> lock(projected_quotient_memos_->partition_mutex);
  projected_quotient_memos_->partition.insert_or_assign(memo_key, contained);
}

std::optional<std::uint32_t> DynamicMaskVocab::projected_terminal_slice_repeat_radius(
    std::uint32_t terminal, std::uint32_t state, std::uint32_t key, const lexer::VocabPartitionDfa& slice,
    std::uint32_t cap, std::uint64_t budget) const {
  if (cap == 0 || slice.num_states() == 0 || slice.accepting[0]) return std::nullopt;
  const std::array<std::uint32_t, 4> memo_key{terminal, state, key, cap};
  ProjectedQuotientMemos& memos = *projected_quotient_memos_;
  {
    std::lock_guard<fork_safe::Mutex> lock(memos.radius_mutex);
    if (const auto it = memos.radius.find(memo_key); it != memos.radius.end()) return it->second;
  }
  const QuotientPtr quotient = projected_terminal_quotient(terminal, state);
  if (!quotient) return std::nullopt;
  const std::uint32_t start = *quotient->projected_state(state);
  const lexer::DFAState& st = quotient->dfa.states()[start];
  // A dead start is answered at once and not memoised.
  if (!st.finalizers.contains(0) && !st.possible_future_group_ids.contains(0)) return 0;
  const std::optional<std::uint32_t> radius = quotient_slice_repeat_radius(*quotient, slice, state, cap, budget);
  if (!radius) return std::nullopt;
  std::lock_guard<fork_safe::Mutex> lock(memos.radius_mutex);
  memos.radius.insert_or_assign(memo_key, *radius);
  return radius;
}

std::optional<std::uint32_t> DynamicMaskVocab::raw_terminal_slice_repeat_radius(
    const lexer::Tokenizer& tokenizer, std::uint32_t terminal, std::uint32_t state, std::uint32_t key,
    const lexer::VocabPartitionDfa& slice, std::uint32_t cap, std::size_t budget) const {
  const auto memo_key = std::make_tuple(terminal, state, key, cap, budget);
  RawRadiusMemo& memo = *raw_terminal_radius_memo_;
  {
    std::lock_guard<fork_safe::Mutex> lock(memo.mutex);
    if (const auto it = memo.radius.find(memo_key); it != memo.radius.end()) return it->second;
  }
  const RawRadiusSwitches& switches = RawRadiusSwitches::once();
  const bool profile = switches.profile;
  const diag::Sink lines = diag::Sink::when(profile);
  const auto start = profile ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  const std::optional<RawRadiusSearch> search =
      raw_slice_repeat_radius(tokenizer, terminal, state, slice, cap, budget, switches.batch_rows,
                              switches.batch_rows_checked);
  if (!search) return std::nullopt;
  if (profile) {
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    lines.line("[raw_terminal_radius] source=%u terminal=%u radius=%u complete=%s work=%llu states=%llu max=%u ms=%.3f",
               state, terminal, search->radius, search->complete ? "true" : "false",
               static_cast<unsigned long long>(search->work), static_cast<unsigned long long>(search->expanded), cap,
               ms);
  }
  std::lock_guard<fork_safe::Mutex> lock(memo.mutex);
  memo.radius.insert_or_assign(memo_key, search->radius);
  return search->radius;
}

}  // namespace quenlor::runtime::artifact
