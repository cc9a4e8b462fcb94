// Terminal supports and cones over the support quotient. A state observes a
// terminal only through its transitions, so the support of t is the set of
// classes holding a predecessor of a state whose output contains t (with the
// component it is seen in), and its cone that set closed under class
// predecessors: every class from which such a state is reachable. Outside
// the cone a swap involving t changes nothing.
//
// Two caches: one filled with exclusive access before certification, and
// once-cells that the parallel certification loop fills on first read.
#include <algorithm>
#include <chrono>
#include <string>

#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/terminal_interchange/interchangeability_dfa.h"

namespace quenlor::terminal_dwa::terminal_interchange {

TerminalSupport InterchangeabilityDfa::compute_terminal_support(
    std::uint32_t t, const std::vector<std::uint32_t>& class_of_state) const {
  const U32Lists& first = *terminal_states_first_;
  const U32Lists& second = *terminal_states_second_;
  QUENLOR_INVARIANT(t < first.size() && t < second.size(), "TI terminal " + std::to_string(t) +
                                                               " out of range for " + std::to_string(first.size()) +
                                                               " terminals");
  const PredecessorLists& preds = *predecessors_;
  TerminalSupport support;
  auto add = [&](const std::vector<std::uint32_t>& states, std::uint8_t side) {
    for (std::uint32_t s : states) {
      QUENLOR_INVARIANT(s < preds.size(), "TI state " + std::to_string(s) + " has no predecessor list");
      for (std::uint32_t p : preds[s]) {
        QUENLOR_INVARIANT(p < class_of_state.size(), "TI state " + std::to_string(p) + " has no class");
        support.emplace_back(class_of_state[p], side);
      }
    }
  };
  add(first[t], 1);
  add(second[t], 2);
  std::sort(support.begin(), support.end());
  std::size_t out = 0;
  for (std::size_t i = 0; i < support.size(); ++i) {
    if (out > 0 && support[out - 1].first == support[i].first) {
      support[out - 1].second |= support[i].second;
    } else {
      support[out++] = support[i];
    }
  }
  support.resize(out);
  support.shrink_to_fit();
  return support;
}

void InterchangeabilityDfa::ensure_terminal_quotient_output_support(std::uint32_t t) {
  if (terminal_quotient_output_supports_ && t < terminal_quotient_output_supports_->size() &&
      (*terminal_quotient_output_supports_)[t].has_value()) {
    return;
  }
  const bool profiling = settings_.profile_l2p_timing;
  const auto started = std::chrono::steady_clock::now();
  ensure_support_quotient();
  QUENLOR_INVARIANT(support_quotient_ != nullptr, "support quotient initialized");
  TerminalSupport support = compute_terminal_support(t, *support_quotient_->class_of_state);
  if (!terminal_quotient_output_supports_) {
    terminal_quotient_output_supports_.emplace(terminal_states_first_->size());
  }
  QUENLOR_INVARIANT(t < terminal_quotient_output_supports_->size(), "TI terminal out of range for the support cache");
  (*terminal_quotient_output_supports_)[t] = std::move(support);
  if (profiling) {
    profile_.support_setup_ns += ns_since(started);
  }
}

std::vector<std::uint32_t> InterchangeabilityDfa::terminals_missing_quotient_output_support(
    std::span<const std::uint32_t> terminals) const {
  std::vector<std::uint32_t> out;
  for (std::uint32_t t : terminals) {
    if (!terminal_quotient_output_supports_) {
      out.push_back(t);
      continue;
    }
    QUENLOR_INVARIANT(t < terminal_quotient_output_supports_->size(),
                      "TI terminal " + std::to_string(t) + " out of range for the support cache");
    if (!(*terminal_quotient_output_supports_)[t].has_value()) out.push_back(t);
  }
  return out;
}

void InterchangeabilityDfa::prebuild_certification_state() {
  if (!parallel_terminal_supports_) parallel_terminal_supports_.emplace(terminal_states_first_->size());
}

const TerminalSupport& InterchangeabilityDfa::terminal_support_parallel(std::uint32_t t) const {
  QUENLOR_INVARIANT(parallel_terminal_supports_.has_value(),
                    "parallel terminal supports sized before certification loop");
  QUENLOR_INVARIANT(t < parallel_terminal_supports_->size(),
                    "TI terminal " + std::to_string(t) + " out of range for the parallel supports");
  return (*parallel_terminal_supports_)[t].get_or_init([&] {
    QUENLOR_INVARIANT(support_quotient_ != nullptr, "support quotient pre-built");
    return compute_terminal_support(t, *support_quotient_->class_of_state);
  });
}

TerminalCone InterchangeabilityDfa::support_quotient_terminal_cone(const SupportQuotient& quotient,
                                                                   std::uint32_t t) const {
  const U32Lists& first = *terminal_states_first_;
  const U32Lists& second = *terminal_states_second_;
  QUENLOR_INVARIANT(t < first.size() && t < second.size(), "TI terminal " + std::to_string(t) + " out of range");
  const PredecessorLists& preds = *predecessors_;
  const std::vector<std::uint32_t>& classes = *quotient.class_of_state;
  TerminalCone cone;
  // A mark per class keeps a wide cone linear; the order found is sorted
  // away at the end.
  std::vector<std::uint8_t> seen(quotient.class_count(), 0);
  auto add = [&](std::uint32_t c) {
    QUENLOR_INVARIANT(c < seen.size(), "TI class " + std::to_string(c) + " out of range");
    if (!seen[c]) {
      seen[c] = 1;
      cone.push_back(c);
    }
  };
  for (const std::vector<std::uint32_t>* states : {&first[t], &second[t]}) {
    for (std::uint32_t s : *states) {
      QUENLOR_INVARIANT(s < preds.size(), "TI state " + std::to_string(s) + " has no predecessor list");
      for (std::uint32_t p : preds[s]) {
        QUENLOR_INVARIANT(p < classes.size(), "TI state " + std::to_string(p) + " has no class");
        add(classes[p]);
      }
    }
  }
  for (std::size_t i = 0; i < cone.size(); ++i) {
    for (std::uint32_t c : quotient.class_predecessors[cone[i]]) add(c);
  }
  std::sort(cone.begin(), cone.end());
  return cone;
}

}  // namespace quenlor::terminal_dwa::terminal_interchange
