// The query footprint (reference and fast forms), the view over it and the
// borrowed preparation. Both footprint forms walk the sorted distinct token
// strings as a trie with one frame (first set, reset set) per byte.
#include "compiler/boundary/crossing/query_view.h"

#include <algorithm>
#include <chrono>
#include <string_view>

#include "compiler/boundary/crossing/token_support.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::compiler::boundary_query_view {
namespace {

using Clock = std::chrono::steady_clock;
using terminal_dwa::scope::BoundaryAnalysisScope;
using States = std::vector<std::uint32_t>;

// The common guards and the sorted distinct token strings.
std::optional<std::vector<std::string_view>> query_strings(const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab,
                                                           const BoundaryAnalysisScope& scope) {
  const std::uint32_t n = tokenizer.num_states();
  if (n < kMinStates || n > kMaxStates || !tokenizer.virtual_residuals().empty() || !scope.crossing_only) {
    return std::nullopt;
  }
  return boundary_token_support::sorted_token_strings(vocab, kMaxTokenBytes);
}

// Sets the flag of every closure member of the set states, in one ascending
// pass; nothing for a member past the state count. `strict` turns a missing
// closure entry into an invariant failure instead of nothing.
bool close_flags(const lexer::SingletonEpsilonClosures& closures, std::vector<bool>& flags, bool strict) {
  for (std::size_t s = 0; s < flags.size(); ++s) {
    if (!flags[s]) continue;
    const std::optional<std::span<const std::uint32_t>> closure = closures.get(s);
    if (!closure) {
      QUENLOR_INVARIANT(!strict, "singleton epsilon closure state out of range");
      return false;
    }
    for (std::uint32_t c : *closure) {
      if (c >= flags.size()) return false;
      flags[c] = true;
    }
  }
  return true;
}

bool mark(std::vector<bool>& flags, const States& states) {
  for (std::uint32_t s : states) {
    if (s >= flags.size()) return false;
    flags[s] = true;
  }
  return true;
}

struct Frame {
  States first;
  States reset;
};

// The trie walk; `step(top, byte, next)` fills the next frame and adds its
// steps, false past a limit.
template <typename Step>
std::optional<QueryFootprint> walk(std::span<const std::string_view> strings, std::vector<bool> first_flags,
                                   std::vector<bool> reset_flags, Clock::time_point start, Step&& step) {
  QueryFootprint out;
  States first;
  for (std::uint32_t s = 0; s < first_flags.size(); ++s) {
    if (first_flags[s]) first.push_back(s);
  }
  std::vector<Frame> stack{{std::move(first), {}}};
  std::uint64_t live = stack[0].first.size();
  std::string_view previous;
  for (std::string_view bytes : strings) {
    const std::size_t p = boundary_token_support::common_prefix(bytes, previous);
    while (stack.size() > p + 1) {
      live -= stack.back().first.size() + stack.back().reset.size();
      stack.pop_back();
    }
    for (std::size_t i = p; i < bytes.size(); ++i) {
      Frame next;
      if (!step(stack.back(), static_cast<std::uint8_t>(bytes[i]), next, out.counts.steps)) return std::nullopt;
      if (!mark(first_flags, next.first) || !mark(reset_flags, next.reset)) return std::nullopt;
      live += next.first.size() + next.reset.size();
      if (live > kMaxLive) return std::nullopt;
      stack.push_back(std::move(next));
    }
    previous = bytes;
  }
  const std::size_t n = first_flags.size();
  out.keep.assign(n, false);
  std::size_t kept = 0;
  for (std::size_t s = 0; s < n; ++s) {
    out.counts.first_states += first_flags[s];
    out.counts.reset_states += reset_flags[s];
    out.keep[s] = first_flags[s] || reset_flags[s];
    kept += out.keep[s];
  }
  if (kept >= n) return std::nullopt;
  out.counts.footprint_ms = ms_since(start);
  return out;
}

}  // namespace

std::optional<QueryFootprint> reference_footprint(const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab,
                                                  const BoundaryAnalysisScope& scope) {
  const Clock::time_point start = Clock::now();
  const std::optional<std::vector<std::string_view>> strings = query_strings(tokenizer, vocab, scope);
  if (!strings) return std::nullopt;
  const std::uint32_t n = tokenizer.num_states();
  const std::shared_ptr<const lexer::SingletonEpsilonClosures> closures = tokenizer.all_singleton_epsilon_closures();
  std::vector<bool> first_flags = *scope.initial_domain.mask;
  if (first_flags.size() != n || !close_flags(*closures, first_flags, true)) return std::nullopt;
  const lexer::StateList resets = boundary_token_support::sorted_reset_states(tokenizer);
  std::vector<bool> reset_flags(n, false);
  for (std::uint32_t r : resets) {
    const std::optional<std::span<const std::uint32_t>> closure = closures->get(r);
    QUENLOR_INVARIANT(closure.has_value(), "singleton epsilon closure state out of range");
    for (std::uint32_t c : *closure) {
      if (c >= n) return std::nullopt;
      reset_flags[c] = true;
    }
  }
  return walk(*strings, std::move(first_flags), std::move(reset_flags), start,
              [&](const Frame& top, std::uint8_t byte, Frame& next, std::uint64_t& steps) {
                States v;
                std::set_union(top.reset.begin(), top.reset.end(), resets.begin(), resets.end(), std::back_inserter(v));
                steps += top.first.size() + v.size();
                if (steps > kMaxSteps) return false;
                const lexer::StateList a = tokenizer.step_all(top.first, byte);
                const lexer::StateList b = tokenizer.step_all(v, byte);
                next.first.assign(a.begin(), a.end());
                next.reset.assign(b.begin(), b.end());
                return true;
              });
}

std::optional<QueryView> view_of(const lexer::Tokenizer& tokenizer, const BoundaryAnalysisScope& scope,
                                 const QueryFootprint& footprint) {
  const Clock::time_point start = Clock::now();
  std::optional<lexer::InducedObservationView> view = lexer::induced_observation_view(tokenizer, footprint.keep);
  if (!view) return std::nullopt;
  const lexer::StateList resets = view->view.deterministic_reset_states();
  Expected<BoundaryAnalysisScope, std::string> moved = scope.relocate_query_view(
      view->to_view, view->view.num_states(), std::vector<std::uint32_t>(resets.begin(), resets.end()));
  if (!moved) return std::nullopt;
  std::optional<QueryView> out(std::in_place);
  out->scope = std::move(moved).value();
  out->view.to_view = std::move(view->to_view);
  out->view.from_view = std::move(view->from_view);
  out->view.view = std::move(view->view);
  out->counts = footprint.counts;
  out->materialize_ms = ms_since(start);
  return out;
}

std::optional<QueryView> prepare(const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab,
                                 const BoundaryAnalysisScope& scope) {
  const std::optional<QueryFootprint> footprint = reference_footprint(tokenizer, vocab, scope);
  if (!footprint) return std::nullopt;
  return view_of(tokenizer, scope, *footprint);
}

std::optional<BorrowedQuery> prepare_borrowed(const lexer::Tokenizer& tokenizer, const BoundaryAnalysisScope& scope,
                                              QueryFootprint footprint) {
  std::vector<bool>& keep = footprint.keep;
  if (keep.empty()) return std::nullopt;
  keep[0] = true;
  const std::shared_ptr<const lexer::SingletonEpsilonClosures> closures = tokenizer.all_singleton_epsilon_closures();
  std::uint64_t charged = 0;
  for (std::size_t s = 0; s < keep.size(); ++s) {
    if (!keep[s]) continue;
    const std::optional<std::span<const std::uint32_t>> closure = closures->get(s);
    QUENLOR_INVARIANT(closure.has_value(), "singleton epsilon closure state out of range");
    charged += closure->size();
    if (charged > kMaxBorrowedClosure) return std::nullopt;
    for (std::uint32_t c : *closure) {
      if (c >= keep.size()) return std::nullopt;
      keep[c] = true;
    }
  }
  BorrowedQuery out;
  out.raw_to_view.assign(keep.size(), 0xFFFFFFFFu);
  out.raw_to_view[0] = 0;
  out.view_to_raw.push_back(0);
  for (std::uint32_t s = 1; s < keep.size(); ++s) {
    if (!keep[s]) continue;
    out.raw_to_view[s] = static_cast<std::uint32_t>(out.view_to_raw.size());
    out.view_to_raw.push_back(s);
  }
  if (out.view_to_raw.size() >= kMaxBorrowedStates) return std::nullopt;
  std::vector<std::uint32_t> resets;
  for (std::uint32_t r : *scope.reset_states) {
    if (r >= keep.size() || !keep[r]) return std::nullopt;
    resets.push_back(out.raw_to_view[r]);
  }
  Expected<BoundaryAnalysisScope, std::string> moved =
      scope.relocate_query_view(out.raw_to_view, out.view_to_raw.size(), std::move(resets));
  if (!moved) return std::nullopt;
  out.scope = std::move(moved).value();
  return out;
}

namespace fast {

std::uint64_t union_len(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
  std::uint64_t count = 0;
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    if (j == b.size() || (i < a.size() && a[i] < b[j])) {
      ++i;
    } else if (i == a.size() || b[j] < a[i]) {
      ++j;
    } else {
      ++i;
      ++j;
    }
    ++count;
  }
  return count;
}

namespace {

// Steps state lists over the flat table with generation stamps.
class Stepper {
 public:
  Stepper(std::span<const std::uint32_t> table, const lexer::SingletonEpsilonClosures& closures, std::size_t n)
      : table_(table), closures_(closures), marks_(n, 0) {}

  std::optional<States> step(const States& states, std::uint8_t byte, const States* extra) {
    if (generation_ == 0xFFFFFFFFu) {
      std::fill(marks_.begin(), marks_.end(), 0);
      generation_ = 0;
    }
    ++generation_;
    States out;
    out.reserve((extra != nullptr ? extra->size() : 0) + std::min<std::size_t>(states.size(), 4096));
    if (extra != nullptr) {
      for (std::uint32_t e : *extra) {
        if (e >= marks_.size()) return std::nullopt;
        if (marks_[e] != generation_) {
          marks_[e] = generation_;
          out.push_back(e);
        }
      }
    }
    for (std::uint32_t s : states) {
      const std::size_t cell = std::size_t{s} * 256 + byte;
      if (cell >= table_.size()) return std::nullopt;
      const std::uint32_t t = table_[cell];
      if (t == 0xFFFFFFFFu) continue;
      const std::optional<std::span<const std::uint32_t>> closure = closures_.get(t);
      if (!closure) return std::nullopt;
      for (std::uint32_t c : *closure) {
        if (c >= marks_.size()) return std::nullopt;
        if (marks_[c] != generation_) {
          marks_[c] = generation_;
          out.push_back(c);
        }
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::span<const std::uint32_t> table_;
  const lexer::SingletonEpsilonClosures& closures_;
  std::vector<std::uint32_t> marks_;
  std::uint32_t generation_ = 0;
};

}  // namespace

std::optional<QueryFootprint> footprint(const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab,
                                        const BoundaryAnalysisScope& scope, std::span<const std::uint32_t> table) {
  const std::uint32_t n = tokenizer.num_states();
  if (table.size() != std::size_t{n} * 256 || scope.initial_domain.raw_size() != n) return std::nullopt;
  const Clock::time_point start = Clock::now();
  const std::optional<std::vector<std::string_view>> strings = query_strings(tokenizer, vocab, scope);
  if (!strings) return std::nullopt;
  const std::shared_ptr<const lexer::SingletonEpsilonClosures> closures = tokenizer.all_singleton_epsilon_closures();
  std::vector<bool> first_flags = *scope.initial_domain.mask;
  if (!close_flags(*closures, first_flags, false)) return std::nullopt;
  const lexer::StateList resets = boundary_token_support::sorted_reset_states(tokenizer);
  std::vector<bool> reset_flags(n, false);
  for (std::uint32_t r : resets) {
    const std::optional<std::span<const std::uint32_t>> closure = closures->get(r);
    if (!closure) return std::nullopt;
    for (std::uint32_t c : *closure) {
      if (c >= n) return std::nullopt;
      reset_flags[c] = true;
    }
  }
  States closed_resets;
  for (std::uint32_t s = 0; s < n; ++s) {
    if (reset_flags[s]) closed_resets.push_back(s);
  }
  const States reset_list(resets.begin(), resets.end());
  Stepper stepper(table, *closures, n);
  std::vector<std::optional<States>> memo(256);
  return walk(*strings, std::move(first_flags), std::move(reset_flags), start,
              [&](const Frame& top, std::uint8_t byte, Frame& next, std::uint64_t& steps) {
                steps += top.first.size() + union_len(top.reset, reset_list);
                if (steps > kMaxSteps) return false;
                if (!memo[byte]) {
                  memo[byte] = stepper.step(closed_resets, byte, nullptr);
                  if (!memo[byte]) return false;
                }
                std::optional<States> a = stepper.step(top.first, byte, nullptr);
                if (!a) return false;
                std::optional<States> b = stepper.step(top.reset, byte, &*memo[byte]);
                if (!b) return false;
                next.first = std::move(*a);
                next.reset = std::move(*b);
                return true;
              });
}

}  // namespace fast

}  // namespace quenlor::compiler::boundary_query_view
