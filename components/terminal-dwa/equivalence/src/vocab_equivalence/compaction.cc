// Token-reachability compaction of the analysis view and DFA, and the
// singleton probe on a view cut down to its own walks.
#include "quenlor/terminal_dwa/vocab_equivalence/compaction.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>

#include <absl/container/flat_hash_set.h>

#include "quenlor/terminal_dwa/vocab_equivalence/driver.h"
#include "quenlor/terminal_dwa/vocab_equivalence/signature.h"
#include "signature_internal.h"

namespace quenlor::terminal_dwa::vocab_equiv {
namespace {

using detail::Clock;
using detail::ms_since;

constexpr double kMaxKeptRatio = 0.85;
constexpr std::size_t kProbeStates = 16;

std::array<bool, 256> used_bytes(std::span<const std::string> tokens) {
  std::array<bool, 256> used{};
  for (const std::string& t : tokens) {
    for (char c : t) used[static_cast<std::uint8_t>(c)] = true;
  }
  return used;
}

// Marks the states reachable from `roots` (those below n) breadth-first;
// `targets(s, visit)` visits the targets of s in a fixed order.
template <typename Targets>
std::vector<std::uint8_t> reachable(std::uint64_t n, std::initializer_list<std::span<const std::uint64_t>> roots,
                                    Targets targets) {
  std::vector<std::uint8_t> marked(n, 0);
  std::deque<std::uint64_t> queue;
  const auto visit = [&](std::uint64_t s) {
    if (s < n && !marked[s]) {
      marked[s] = 1;
      queue.push_back(s);
    }
  };
  for (std::span<const std::uint64_t> list : roots) {
    for (std::uint64_t s : list) visit(s);
  }
  while (!queue.empty()) {
    const std::uint64_t s = queue.front();
    queue.pop_front();
    targets(s, visit);
  }
  return marked;
}

// Kept ids in ascending order and the old-to-new map; nothing above the
// ratio (1 keeps everything).
std::optional<std::pair<std::vector<std::uint64_t>, std::vector<std::int32_t>>> renumber(
    const std::vector<std::uint8_t>& marked, double max_ratio = kMaxKeptRatio) {
  std::vector<std::uint64_t> kept;
  std::vector<std::int32_t> new_id(marked.size(), -1);
  for (std::uint64_t s = 0; s < marked.size(); ++s) {
    if (marked[s]) {
      new_id[s] = static_cast<std::int32_t>(kept.size());
      kept.push_back(s);
    }
  }
  // Exactly 85% still compacts; only more keeps the input.
  if (static_cast<double>(kept.size()) > max_ratio * static_cast<double>(marked.size())) return std::nullopt;
  return std::make_pair(std::move(kept), std::move(new_id));
}

std::vector<std::uint64_t> mapped(std::span<const std::uint64_t> states, const std::vector<std::int32_t>& new_id) {
  std::vector<std::uint64_t> out;
  out.reserve(states.size());
  for (std::uint64_t s : states) out.push_back(static_cast<std::uint64_t>(new_id[s]));
  return out;
}

// The view restricted to `kept` (ascending) with only the listed bytes'
// transitions of each kept state; `bytes_of(k)` gives the bytes of kept
// state k. Targets are kept states by construction.
template <typename BytesOf>
TokenizerView restricted_view(const TokenizerView& view, const std::vector<std::uint64_t>& kept,
                              const std::vector<std::int32_t>& new_id, BytesOf bytes_of) {
  const std::vector<std::uint32_t>& flat = *view.flat_trans;
  TokenizerView out;
  out.states.reserve(kept.size());
  std::vector<std::uint32_t> table(kept.size() * 256, kNoTarget);
  for (std::size_t k = 0; k < kept.size(); ++k) {
    out.states.push_back(view.states[kept[k]]);
    for (std::uint8_t b : bytes_of(k)) {
      const std::uint32_t t = flat[kept[k] * 256 + b];
      if (t != kNoTarget && t < view.states.size() && new_id[t] >= 0) table[k * 256 + b] = static_cast<std::uint32_t>(new_id[t]);
    }
  }
  out.flat_trans = std::make_shared<const std::vector<std::uint32_t>>(std::move(table));
  out.start_state = new_id[view.start_state] >= 0 ? static_cast<std::size_t>(new_id[view.start_state]) : 0;
  return out;
}

}  // namespace

bool view_compaction_applies(std::size_t tokens, std::size_t view_states) {
  return tokens >= 1 && tokens <= 16 && view_states >= 512;
}

bool dfa_compaction_applies(std::size_t tokens, std::size_t analysed_states) {
  return analysed_states >= 500 && (tokens == 0 ? 0 : analysed_states >= (10'000'000 + tokens - 1) / tokens);
}

bool singleton_probe_applies(std::size_t tokens, std::size_t analysed_states, std::size_t view_states) {
  return tokens >= 1 && tokens <= 64 && analysed_states >= 64 && tokens * analysed_states >= 8192 &&
         view_states >= 512;
}

std::optional<Compacted<TokenizerView>> compact_tokenizer_view_for_tokens(const TokenizerView& view,
                                                                          std::span<const std::string> tokens,
                                                                          std::span<const std::uint64_t> states) {
  const std::vector<std::uint8_t> bytes = flagged_bytes(used_bytes(tokens));
  if (bytes.empty()) return std::nullopt;
  const std::vector<std::uint32_t>& flat = *view.flat_trans;
  const std::uint64_t start = view.start_state;
  const std::vector<std::uint8_t> marked =
      reachable(view.states.size(), {std::span<const std::uint64_t>(&start, 1), states}, [&](std::uint64_t s, auto& visit) {
        for (std::uint8_t b : bytes) {
          const std::uint32_t t = flat[s * 256 + b];
          if (t != kNoTarget) visit(t);
        }
      });
  auto numbering = renumber(marked);
  if (!numbering) return std::nullopt;
  auto& [kept, new_id] = *numbering;
  TokenizerView out = restricted_view(view, kept, new_id, [&](std::size_t) -> const std::vector<std::uint8_t>& {
    return bytes;
  });
  return Compacted<TokenizerView>{std::move(out), mapped(states, new_id), std::move(kept)};
}

std::optional<Compacted<Dfa>> compact_dfa_for_tokens(const Dfa& dfa, std::span<const std::string> tokens,
                                                     std::span<const std::uint64_t> states) {
  const std::array<bool, 256> used = used_bytes(tokens);
  const std::uint64_t k = dfa.num_classes();
  std::vector<std::uint8_t> class_used(k, 0);
  for (int b = 0; b < 256; ++b) {
    if (used[b]) class_used[dfa.byte_to_class[b]] = 1;
  }
  std::vector<std::uint64_t> classes;
  for (std::uint64_t c = 0; c < k; ++c) {
    if (class_used[c]) classes.push_back(c);
  }
  const std::uint64_t n = dfa.num_states;
  const std::vector<std::uint32_t>& table = *dfa.transitions_by_class;
  // The start state is a root: suffix runs restart there after a match.
  const std::vector<std::uint8_t> marked =
      reachable(n, {std::span<const std::uint64_t>(&dfa.start_state, 1), states}, [&](std::uint64_t s, auto& visit) {
        for (std::uint64_t c : classes) {
          const std::uint32_t t = table[c * n + s];
          if (t != kNoTarget) visit(t);
        }
      });
  auto numbering = renumber(marked);
  if (!numbering) return std::nullopt;
  auto& [kept, new_id] = *numbering;
  const std::uint64_t m = kept.size();
  Dfa out;
  std::vector<std::uint32_t> compact(k * m, kNoTarget);
  std::vector<base::U8Set> loops;
  loops.reserve(m);
  for (std::uint64_t j = 0; j < m; ++j) {
    const std::uint64_t s = kept[j];
    for (std::uint64_t c = 0; c < k; ++c) {
      const std::uint32_t t = table[c * n + s];
      if (t != kNoTarget && new_id[t] >= 0) compact[c * m + j] = static_cast<std::uint32_t>(new_id[t]);
    }
    out.groups.push_back(dfa.groups[s]);
    out.matches.push_back(dfa.matches[s]);
    out.no_future.push_back(dfa.no_future[s]);
    out.state_codes.push_back(dfa.state_codes[s]);
    out.future_groups.push_back(dfa.future_groups[s]);
    loops.push_back((*dfa.self_loops)[s]);
  }
  out.transitions_by_class = std::make_shared<const std::vector<std::uint32_t>>(std::move(compact));
  out.self_loops = std::make_shared<const std::vector<base::U8Set>>(std::move(loops));
  out.disallowed_follows = dfa.disallowed_follows;
  out.start_state = static_cast<std::uint64_t>(new_id[dfa.start_state]);
  out.num_states = m;
  out.byte_to_class = dfa.byte_to_class;
  out.num_groups = dfa.num_groups;
  out.dead_code = dfa.dead_code;
  return Compacted<Dfa>{std::move(out), mapped(states, new_id), std::move(kept)};
}

std::vector<std::uint64_t> raw_states_by_transition_diversity(const TokenizerView& view,
                                                              std::span<const std::uint64_t> states,
                                                              const std::array<bool, 256>& used) {
  const std::vector<std::uint8_t> bytes = flagged_bytes(used);
  const std::vector<std::uint32_t>& flat = *view.flat_trans;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> keyed;  // (diversity, state)
  keyed.reserve(states.size());
  std::vector<std::uint32_t> targets;
  for (std::uint64_t s : states) {
    targets.clear();
    for (std::uint8_t b : bytes) targets.push_back(flat[s * 256 + b]);
    std::sort(targets.begin(), targets.end());
    keyed.emplace_back(static_cast<std::uint64_t>(std::unique(targets.begin(), targets.end()) - targets.begin()), s);
  }
  return states_by_diversity_key(std::move(keyed));
}

std::optional<ProbeAnswer> try_pre_dfa_singleton_identity_probe(const TokenizerView& view,
                                                                std::span<const std::string> tokens,
                                                                std::span<const std::uint64_t> states,
                                                                const DisallowedFollows& disallowed,
                                                                const std::optional<std::vector<bool>>& group_filter,
                                                                bool profile, bool ungrouped) {
  if (!singleton_probe_applies(tokens.size(), states.size(), view.states.size())) return std::nullopt;
  const Clock::time_point total = Clock::now();
  const std::array<bool, 256> used = used_bytes(tokens);
  const Clock::time_point order = Clock::now();
  std::vector<std::uint64_t> probe = raw_states_by_transition_diversity(view, states, used);
  probe.resize(std::min(probe.size(), kProbeStates));
  const double state_order_ms = ms_since(order);

  const Clock::time_point view_start = Clock::now();
  const std::size_t n = view.states.size();
  const std::vector<std::uint32_t>& flat = *view.flat_trans;
  std::vector<std::uint8_t> marked(n, 0);
  std::vector<base::U8Set> taken(n);
  if (view.start_state < n) marked[view.start_state] = 1;
  // Walks `bytes` from `s` until a transition is missing, recording the
  // states passed and the bytes taken from them.
  const auto walk = [&](std::uint64_t s, std::string_view bytes) {
    marked[s] = 1;
    for (char c : bytes) {
      const auto b = static_cast<std::uint8_t>(c);
      const std::uint32_t t = flat[s * 256 + b];
      if (t == kNoTarget || t >= n) break;
      taken[s].insert(b);
      s = t;
      marked[s] = 1;
    }
  };
  for (std::uint64_t s : probe) {
    for (const std::string& t : tokens) walk(s, t);
  }
  for (const std::string& t : tokens) {
    for (std::size_t i = 0; i < t.size() && view.start_state < n; ++i) {
      walk(view.start_state, std::string_view(t).substr(i));
    }
  }
  auto [kept, new_id] = *renumber(marked, 1.0);
  const TokenizerView small = restricted_view(view, kept, new_id, [&](std::size_t k) {
    std::vector<std::uint8_t> bytes;
    for (int b = 0; b < 256; ++b) {
      if (taken[kept[k]].contains(static_cast<std::uint8_t>(b))) bytes.push_back(static_cast<std::uint8_t>(b));
    }
    return bytes;
  });
  const double view_ms = ms_since(view_start);

  const Clock::time_point build = Clock::now();
  const Dfa dfa = build_dfa_with_group_filter(small, disallowed, std::nullopt, group_filter, nullptr);
  const double build_dfa_ms = ms_since(build);

  const Clock::time_point sign = Clock::now();
  const std::vector<std::uint64_t> batch = mapped(probe, new_id);
  Scratch scratch(batch.size(), dfa.num_groups);
  const std::uint64_t step = vocab_state_group_size(batch.size(), dfa.num_groups, ungrouped);
  absl::flat_hash_set<std::uint64_t> seen;
  bool distinct = true;
  for (const std::string& t : tokens) {
    if (!seen.insert(token_signature(dfa, t, batch, step, scratch)).second) {
      distinct = false;
      break;
    }
  }
  const double signature_ms = ms_since(sign);
  if (profile) {
    std::fprintf(stderr,
                 "[quenlor/profile][vocab_identity_probe] strings=%zu probe_states=%zu finite_states=%zu distinct=%s "
                 "state_order_ms=%.3f view_ms=%.3f build_dfa_ms=%.3f signature_ms=%.3f total_ms=%.3f\n",
                 tokens.size(), probe.size(), kept.size(), distinct ? "true" : "false", state_order_ms, view_ms,
                 build_dfa_ms, signature_ms, ms_since(total));
  }
  if (!distinct) return std::nullopt;
  ProbeAnswer answer;
  for (std::uint32_t t = 0; t < tokens.size(); ++t) answer.classes.push_back({t});
  answer.build_dfa_ms = build_dfa_ms;
  return answer;
}

}  // namespace quenlor::terminal_dwa::vocab_equiv
