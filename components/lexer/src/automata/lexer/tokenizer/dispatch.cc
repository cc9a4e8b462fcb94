// Dispatch analysis of the start state.
//
// A tokenizer assembled from components has a start state that reads no
// byte and only fans out by epsilon edges into the components' roots. These
// queries recognise that shape, split the DFA into the roots' components,
// find the one root from which a terminal can be matched, and prove a
// component scalar (physical, epsilon-free, owned by no runtime). Every walk
// uses an explicit stack, pushes a state once and reads a compressed state
// by its class row. Two process-wide switches, read once, turn the global
// scalar proofs (constant time for one terminal, a scan in state order for
// the whole dispatch) off or check them against the walks.
#include <algorithm>

#include "quenlor/lexer/settings.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/lexer/tokenizer/transition_rows.h"

namespace quenlor::lexer {
StateList Tokenizer::deterministic_reset_states() const {
  if (std::optional<std::span<const std::uint32_t>> roots = deterministic_dispatch_roots()) {
    return StateList(roots->begin(), roots->end());
  }
  return StateList{0};
}

std::shared_ptr<const std::vector<std::uint32_t>> Tokenizer::sorted_deterministic_dispatch_roots() const {
  return sorted_dispatch_roots_cache_.get_or_init([this]() -> std::shared_ptr<const std::vector<std::uint32_t>> {
    std::optional<std::span<const std::uint32_t>> roots = deterministic_dispatch_roots();
    if (!roots) return nullptr;
    std::vector<std::uint32_t> sorted(roots->begin(), roots->end());
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    return std::make_shared<const std::vector<std::uint32_t>>(std::move(sorted));
  });
}

std::shared_ptr<const std::optional<std::vector<std::vector<std::uint32_t>>>>
Tokenizer::shared_disjoint_dispatch_components() const {
  return dispatch_components_cache_.get_or_init([this] {
    return std::make_shared<const std::optional<std::vector<std::vector<std::uint32_t>>>>(
        disjoint_dispatch_components());
  });
}

std::optional<std::vector<std::vector<std::uint32_t>>> Tokenizer::disjoint_dispatch_components() const {
  std::optional<std::span<const std::uint32_t>> roots = deterministic_dispatch_roots();
  if (!roots) return std::nullopt;
  constexpr std::uint32_t kUnowned = 0xFFFFFFFF;
  constexpr std::uint32_t kStartOwner = 0xFFFFFFFE;
  const std::size_t n = num_states();
  QUENLOR_INVARIANT(n > 0, "dispatch components need state 0");
  std::vector<std::uint32_t> owner(n, kUnowned);
  owner[0] = kStartOwner;
  std::vector<std::vector<std::uint32_t>> components;
  std::vector<std::uint32_t> stack;
  // Whether a component is disjoint is a property of what its root
  // reaches, so the walk may read targets in any order: a state is owned
  // when first reached, and reaching one owned by another root (or the
  // start) or beyond the states ends the analysis.
  const bool plain = direct_rows_apply(*this);
  for (std::uint32_t i = 0; i < roots->size(); ++i) {
    const std::uint32_t root = (*roots)[i];
    if (root >= n || owner[root] != kUnowned) return std::nullopt;
    std::vector<std::uint32_t> members;
    bool shared = false;
    const auto reach = [&](std::uint32_t t) {
      if (t >= n) {
        shared = true;
      } else if (owner[t] == kUnowned) {
        owner[t] = i;
        members.push_back(t);
        stack.push_back(t);
      } else if (owner[t] != i) {
        shared = true;
      }
    };
    stack.clear();
    reach(root);
    while (!stack.empty()) {
      const std::uint32_t s = stack.back();
      stack.pop_back();
      visit_transition_targets(*this, plain, s, reach);
      for (std::uint32_t t : physical_epsilon_targets(s)) reach(t);
      if (shared) return std::nullopt;
    }
    std::sort(members.begin(), members.end());
    components.push_back(std::move(members));
  }
  return components;
}

std::optional<std::uint32_t> Tokenizer::terminal_dispatch_root_candidate(std::uint32_t terminal) const {
  if (num_states() == 0 || state_finalizers(0).contains(terminal)) return std::nullopt;
  if (!has_epsilon_transitions()) return 0;
  std::optional<std::span<const std::uint32_t>> roots = deterministic_dispatch_roots();
  if (!roots) return std::nullopt;
  std::optional<std::uint32_t> candidate;
  for (std::uint32_t root : *roots) {
    if (!contains_runtime_state(root)) continue;
    if (state_finalizers(root).contains(terminal) || state_futures(root).contains(terminal)) {
      if (candidate) return std::nullopt;
      candidate = root;
    }
  }
  return candidate;
}

std::optional<std::vector<std::uint32_t>> Tokenizer::scalar_physical_component_states_bounded(
    std::uint32_t root, std::uint64_t max_states, std::uint64_t max_transitions) const {
  if (max_states == 0) return std::nullopt;
  const std::uint32_t n = num_states();
  if (root >= n) return std::nullopt;
  // Every failure is a property of the whole component (a bad member, its
  // size, its transition count), so the order of the walk decides nothing.
  const bool plain = direct_rows_apply(*this);
  // Without packed tables, a state no runtime owns answers from its own row
  // (its compressed segment's or the DFA's) even beside runtimes, as
  // transitions_from reads it; the direct read skips the byte iterator.
  const bool own_rows = unpacked_physical_dfa() != nullptr;
  std::vector<bool> seen(n, false);
  std::vector<std::uint32_t> members;
  std::vector<std::uint32_t> stack{root};
  seen[root] = true;
  std::uint64_t examined = 0;
  bool outside = false;
  while (!stack.empty()) {
    const std::uint32_t s = stack.back();
    stack.pop_back();
    if (state_is_virtual_runtime(s) || state_has_epsilon_transitions(s)) return std::nullopt;
    if (members.size() + 1 > max_states) return std::nullopt;
    members.push_back(s);
    const bool direct = plain || (own_rows && residual_owner(s) == nullptr && repeat_intersection_owner(s) == nullptr &&
                                  unit_repeat_owner(s) == nullptr);
    examined += visit_transition_targets(*this, direct, s, [&](std::uint32_t t) {
      if (t >= n) {
        outside = true;
      } else if (!seen[t]) {
        seen[t] = true;
        stack.push_back(t);
      }
    });
    if (outside || examined > max_transitions) return std::nullopt;
  }
  std::sort(members.begin(), members.end());
  return members;
}

std::optional<std::vector<std::uint32_t>> Tokenizer::scalar_physical_component_states(std::uint32_t root) const {
  return scalar_physical_component_states_bounded(root, UINT64_MAX, UINT64_MAX);
}

std::optional<std::uint32_t> Tokenizer::terminal_scalar_dispatch_root(std::uint32_t terminal) const {
  return terminal_scalar_dispatch_root(terminal, TokenizerSettings::read());
}

std::optional<std::uint32_t> Tokenizer::terminal_scalar_dispatch_root(std::uint32_t terminal,
                                                                      const TokenizerSettings& settings) const {
  std::optional<std::uint32_t> candidate = terminal_dispatch_root_candidate(terminal);
  if (!candidate) return std::nullopt;
  const std::uint32_t c = *candidate;
  // Without runtimes and epsilon edges every physical state is scalar.
  const bool global_proof = !settings.global_scalar_proof_disabled && c < num_states() && is_plain_dfa() &&
                            !has_epsilon_transitions();
  const bool scalar = global_proof || scalar_physical_component_states(c).has_value();
  if (settings.global_scalar_proof_asserted && global_proof) {
    QUENLOR_INVARIANT(scalar_physical_component_states(c).has_value(),
                      "global scalar proof differs from exact component traversal at " + std::to_string(c));
  }
  return scalar ? candidate : std::nullopt;
}

namespace {

// Every state the roots reach is physical and epsilon-free or a virtual
// runtime state, and every transition stays inside the tokenizer.
bool scalar_dispatch_walk(const Tokenizer& tokenizer, std::span<const std::uint32_t> roots) {
  const std::uint32_t n = tokenizer.num_states();
  const bool plain = direct_rows_apply(tokenizer);
  std::vector<bool> seen(n, false);
  std::vector<std::uint32_t> stack;
  for (std::uint32_t root : roots) {
    if (root >= n) return false;
    if (!seen[root]) {
      seen[root] = true;
      stack.push_back(root);
    }
  }
  bool outside = false;
  while (!stack.empty()) {
    const std::uint32_t s = stack.back();
    stack.pop_back();
    if (!tokenizer.state_is_virtual_runtime(s) && tokenizer.state_has_epsilon_transitions(s)) return false;
    visit_transition_targets(tokenizer, plain, s, [&](std::uint32_t t) {
      if (t >= n) {
        outside = true;
      } else if (!seen[t]) {
        seen[t] = true;
        stack.push_back(t);
      }
    });
    if (outside) return false;
  }
  return true;
}

// Enough for the walk to answer true, read in state order without a seen
// set or a stack: every root and every transition target is a state other
// than the start, and no state but the start has epsilon edges. Then
// whatever the roots reach passes each of the walk's checks. A tokenizer
// with virtual runtimes is left to the walk, which lets their states keep
// epsilon edges.
bool every_state_past_the_start_is_scalar(const Tokenizer& tokenizer, std::span<const std::uint32_t> roots) {
  if (!direct_rows_apply(tokenizer)) return false;
  const std::uint32_t n = tokenizer.num_states();
  for (std::uint32_t root : roots) {
    if (root == 0 || root >= n) return false;
  }
  for (std::uint32_t s = 1; s < n; ++s) {
    if (tokenizer.state_has_epsilon_transitions(s)) return false;
    bool leaves = false;
    visit_transition_targets(tokenizer, true, s, [&](std::uint32_t t) { leaves |= t == 0 || t >= n; });
    if (leaves) return false;
  }
  return true;
}

}  // namespace

bool Tokenizer::has_scalar_deterministic_dispatch() const {
  return scalar_deterministic_dispatch_cache_.get_or_init([this] {
    std::optional<std::span<const std::uint32_t>> roots = deterministic_dispatch_roots();
    if (!roots) return false;
    const TokenizerSettings settings = TokenizerSettings::read();
    if (!settings.global_scalar_proof_disabled && every_state_past_the_start_is_scalar(*this, *roots)) {
      if (settings.global_scalar_proof_asserted) {
        QUENLOR_INVARIANT(scalar_dispatch_walk(*this, *roots), "scalar dispatch scan differs from the dispatch walk");
      }
      return true;
    }
    return scalar_dispatch_walk(*this, *roots);
  });
}

}  // namespace quenlor::lexer
