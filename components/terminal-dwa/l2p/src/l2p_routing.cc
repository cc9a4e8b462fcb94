// L2P routing of one partition's tokens and the exact boundary test behind
// it. The batch test shares prefix work between candidates: one trie over
// their proper prefixes is scanned once for all active start states
// together; a node records which active terminals end at its prefix and the
// union of their allowed followers; only there does a suffix test run.
#include "quenlor/terminal_dwa/l2p_routing.h"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdio>
#include <limits>
#include <map>
#include <string>

#include "boundary_prefixes.h"
#include "quenlor/terminal_dwa/classify_vocab.h"
#include "quenlor/terminal_dwa/equivalence_analysis/shared.h"
#include "quenlor/terminal_dwa/l1_identity_order.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/vocab_equivalence/common_atom.h"
#include "quenlor/terminal_dwa/l2p_settings.h"

namespace quenlor::terminal_dwa {

namespace {

using base::BitSet;
using lexer::NO_TRANSITION;
using lexer::Tokenizer;
using Clock = std::chrono::steady_clock;
using boundary_prefixes::allowed_followers;

bool future_meets(const Tokenizer& tokenizer, std::uint32_t state, const BitSet& set) {
  return !tokenizer.state_futures(state).is_disjoint(set);
}

bool matched_meets(const Tokenizer& tokenizer, std::uint32_t state, const BitSet& set) {
  return !tokenizer.state_finalizers(state).is_disjoint(set);
}

bool suffix_follows_from(const Tokenizer& tokenizer, std::string_view suffix, const BitSet& allowed,
                         lexer::StateList set) {
  if (allowed.is_empty()) return false;
  for (char c : suffix) {
    if (std::none_of(set.begin(), set.end(), [&](std::uint32_t s) { return future_meets(tokenizer, s, allowed); })) {
      return false;
    }
    set = tokenizer.step_all(set, static_cast<std::uint8_t>(c));
    if (set.empty()) return false;
    if (std::any_of(set.begin(), set.end(), [&](std::uint32_t s) { return matched_meets(tokenizer, s, allowed); })) {
      return true;
    }
  }
  return std::any_of(set.begin(), set.end(), [&](std::uint32_t s) { return future_meets(tokenizer, s, allowed); });
}

}  // namespace

bool suffix_has_allowed_l2p_follow_from_reset(const Tokenizer& tokenizer, std::string_view suffix,
                                              const BitSet& allowed) {
  return suffix_follows_from(tokenizer, suffix, allowed, tokenizer.execute_from_state_end_only(std::string_view(), 0));
}

bool suffix_has_allowed_l2p_follow_deterministic(const Tokenizer& tokenizer, std::span<const std::uint32_t> flat,
                                                 std::string_view suffix, const BitSet& allowed) {
  if (allowed.is_empty()) return false;
  std::uint32_t state = 0;
  for (char c : suffix) {
    if (!future_meets(tokenizer, state, allowed)) return false;
    state = flat[static_cast<std::size_t>(state) * 256 + static_cast<std::uint8_t>(c)];
    if (state == NO_TRANSITION) return false;
    if (matched_meets(tokenizer, state, allowed)) return true;
  }
  return future_meets(tokenizer, state, allowed);
}

namespace {

// The closed set of every start state, ascending.
lexer::StateList closed_start_set(const Tokenizer& tokenizer, std::span<const std::uint32_t> start_states) {
  lexer::StateList set;
  for (std::uint32_t s : start_states) {
    for (std::uint32_t u : tokenizer.execute_from_state_end_only(std::string_view(), s)) set.push_back(u);
  }
  std::sort(set.begin(), set.end());
  set.erase(std::unique(set.begin(), set.end()), set.end());
  return set;
}

// What the scalar test reads for every token of one call.
struct ScalarBoundaryContext {
  const Tokenizer& tokenizer;
  const BitSet& active;
  lexer::StateList initial;  // the closed start set
  lexer::StateList reset;    // the closure of state 0
  std::vector<BitSet> allowed;  // per active terminal, A \ D(h)

  ScalarBoundaryContext(const Tokenizer& t, const BitSet& a, const DisallowedFollows& disallowed,
                        std::span<const std::uint32_t> start_states)
      : tokenizer(t), active(a), initial(closed_start_set(t, start_states)),
        reset(t.execute_from_state_end_only(std::string_view(), 0)), allowed(a.len()) {
    for (std::uint64_t h : a.iter()) allowed[h] = allowed_followers(a, disallowed, static_cast<std::uint32_t>(h));
  }
};

bool token_has_boundary_from(const ScalarBoundaryContext& ctx, std::string_view token) {
  const Tokenizer& tokenizer = ctx.tokenizer;
  const BitSet& active = ctx.active;
  if (token.size() < 2) return false;
  lexer::StateList set = ctx.initial;
  // Terminals already tested at the current split (a false answer; a true
  // one ends the token).
  std::vector<std::uint32_t> tested;
  for (std::size_t p = 0; p + 1 < token.size(); ++p) {
    set = tokenizer.step_all(set, static_cast<std::uint8_t>(token[p]));
    if (set.empty()) return false;
    tested.clear();
    for (std::uint32_t s : set) {
      for (std::uint32_t h : tokenizer.matched_terminals_iter(s)) {
        if (h >= active.len() || !active.contains(h)) continue;
        if (std::find(tested.begin(), tested.end(), h) != tested.end()) continue;
        if (suffix_follows_from(tokenizer, token.substr(p + 1), ctx.allowed[h], ctx.reset)) return true;
        tested.push_back(h);
      }
    }
  }
  return false;
}

}  // namespace

bool token_has_exact_active_l2p_boundary(const Tokenizer& tokenizer, std::string_view token, const BitSet& active,
                                         const DisallowedFollows& disallowed,
                                         std::span<const std::uint32_t> start_states) {
  if (token.size() < 2) return false;
  return token_has_boundary_from(ScalarBoundaryContext(tokenizer, active, disallowed, start_states), token);
}

namespace {

void check_batch_against_scalar_reference(const Tokenizer& tokenizer, std::span<const std::string_view> viable,
                                          const BitSet& active, const DisallowedFollows& disallowed,
                                          std::span<const std::uint32_t> start_states,
                                          std::span<const std::uint8_t> flags) {
  for (std::size_t i = 0; i < viable.size(); ++i) {
    const bool reference = token_has_exact_active_l2p_boundary(tokenizer, viable[i], active, disallowed, start_states);
    const bool fast = flags[i] != 0;
    if (reference == fast) continue;
    std::string bytes = "[";
    for (std::size_t k = 0; k < viable[i].size(); ++k) {
      bytes += (k == 0 ? "" : ", ") + std::to_string(static_cast<std::uint8_t>(viable[i][k]));
    }
    bytes += "]";
    fail_internal_invariant("exact L2P boundary batch differed from scalar reference at token index " +
                            std::to_string(i) + ": bytes=" + bytes + " fast=" + (fast ? "true" : "false") +
                            " reference=" + (reference ? "true" : "false"));
  }
}

}  // namespace

void assert_exact_boundary_batch_matches_scalar_reference(const Tokenizer& tokenizer,
                                                          std::span<const std::string_view> viable,
                                                          const BitSet& active, const DisallowedFollows& disallowed,
                                                          std::span<const std::uint32_t> start_states,
                                                          std::span<const std::uint8_t> flags) {
  if (L2pSettings::read().exact_l2p_boundary_strict_reference) {
    check_batch_against_scalar_reference(tokenizer, viable, active, disallowed, start_states, flags);
  }
}

namespace {

// The trie, population and evaluation of the batch over the viable tokens:
// over the tokenizer's own states (`view` null; the deterministic suffix
// test) or over a bounded view (the suffix test from the reset set). With
// the tokens' byte-order ranks (`ranks`, else empty) the trie is built in
// one pass.
std::vector<std::uint8_t> evaluate_boundary_prefixes(const Tokenizer& tokenizer, std::span<const std::uint32_t> flat,
                                                     const SharedClassifyBytesets& bytesets,
                                                     const BoundedAnalysisView* view, const BitSet& active,
                                                     const DisallowedFollows& disallowed,
                                                     std::span<const std::uint32_t> scan_starts,
                                                     std::span<const std::string_view> viable,
                                                     std::span<const std::uint32_t> ranks, bool profile) {
  namespace bp = boundary_prefixes;
  const bp::FollowerGroups groups = bp::follower_groups(active, disallowed, bytesets.num_terminals);
  std::uint64_t checks = 0, with_terminals = 0;
  const auto follows = [&](std::string_view suffix, const BitSet& followers) {
    ++checks;
    const bool yes = view ? suffix_has_allowed_l2p_follow_from_reset(tokenizer, suffix, followers)
                          : suffix_has_allowed_l2p_follow_deterministic(tokenizer, flat, suffix, followers);
    with_terminals += yes ? 1 : 0;
    return yes;
  };
  std::vector<std::uint8_t> flags(viable.size(), 0);
  // A token's prefixes are tried shortest first, and most tokens have their
  // boundary after the first byte: a trie of the first bytes alone settles
  // those, and only the others get the trie of every prefix.
  const auto first_start = Clock::now();
  std::array<std::uint32_t, 256> first_rank{};
  std::vector<std::string> firsts;  // a byte and a stand-in, so that the trie keeps the byte
  for (std::string_view d : viable) {
    const auto b = d.size() >= 2 ? static_cast<std::uint8_t>(d[0]) : 0;
    if (d.size() >= 2 && first_rank[b] == 0) {
      firsts.push_back(std::string{d[0], '\0'});
      first_rank[b] = static_cast<std::uint32_t>(firsts.size());
    }
  }
  const std::vector<std::string_view> first_views(firsts.begin(), firsts.end());
  bp::PrefixTrie first_trie = bp::build_prefix_trie(first_views);
  bp::PopulateCounters counters =
      bp::populate_exact_boundary_prefixes(tokenizer, bytesets, flat, view, active, groups, first_trie, scan_starts);
  std::vector<std::string_view> rest;
  std::vector<std::uint32_t> rest_ranks;
  std::vector<std::size_t> rest_of;
  for (std::size_t v = 0; v < viable.size(); ++v) {
    const std::string_view d = viable[v];
    if (d.size() < 2) continue;
    const std::uint32_t first = first_rank[static_cast<std::uint8_t>(d[0])] - 1;
    const BitSet* followers = first_trie.followers(first_trie.nodes[first_trie.prefix_nodes[first_trie.offsets[first]]]);
    if (followers != nullptr && follows(d.substr(1), *followers)) {
      flags[v] = 1;
      continue;
    }
    rest.push_back(d);
    if (!ranks.empty()) rest_ranks.push_back(ranks[v]);
    rest_of.push_back(v);
  }
  const double first_ms = classify_ms_since(first_start);
  const auto trie_start = Clock::now();
  bp::PrefixTrie trie = ranks.empty() ? bp::build_prefix_trie(rest) : bp::build_prefix_trie_ranked(rest, rest_ranks);
  const double trie_ms = classify_ms_since(trie_start);
  const auto populate_start = Clock::now();
  const bp::PopulateCounters rest_counters =
      bp::populate_exact_boundary_prefixes(tokenizer, bytesets, flat, view, active, groups, trie, scan_starts);
  counters.states_scanned += rest_counters.states_scanned;
  counters.reached_states += rest_counters.reached_states;
  counters.finalizer_terminals_scanned += rest_counters.finalizer_terminals_scanned;
  const double populate_ms = classify_ms_since(populate_start);
  const auto evaluate_start = Clock::now();
  for (std::size_t r = 0; r < rest.size(); ++r) {
    const std::string_view d = rest[r];
    for (std::size_t k = 1; k < d.size(); ++k) {
      const BitSet* followers = trie.followers(trie.nodes[trie.prefix_nodes[trie.offsets[r] + k - 1]]);
      if (followers != nullptr && follows(d.substr(k), *followers)) {
        flags[rest_of[r]] = 1;
        break;
      }
    }
  }
  const double evaluate_ms = classify_ms_since(evaluate_start);
  if (profile) {
    std::fprintf(stderr,
                 "[quenlor/profile][exact_boundary_batch] tokens=%zu scanner_states=%zu start_states=%zu nodes=%zu "
                 "follow_classes=%zu states_scanned=%llu reached_states=%llu finalizer_terminals_scanned=%llu "
                 "prefix_allowed_checks=%llu suffixes_evaluated=%llu suffixes_with_terminals=%llu first_byte_ms=%.3f "
                 "rest_tokens=%zu trie_ms=%.3f populate_ms=%.3f evaluate_ms=%.3f total_ms=%.3f\n",
                 viable.size(), view ? view->states.size() : std::size_t{bytesets.num_states}, scan_starts.size(),
                 trie.nodes.size(), groups.sets.size(), static_cast<unsigned long long>(counters.states_scanned),
                 static_cast<unsigned long long>(counters.reached_states),
                 static_cast<unsigned long long>(counters.finalizer_terminals_scanned),
                 static_cast<unsigned long long>(checks), static_cast<unsigned long long>(checks),
                 static_cast<unsigned long long>(with_terminals), first_ms, rest.size(), trie_ms, populate_ms,
                 evaluate_ms, first_ms + trie_ms + populate_ms + evaluate_ms);
  }
  return flags;
}

// The batch on a tokenizer with epsilon transitions: every candidate is
// viable; the prefixes are scanned on the bounded view of the start states'
// combined configuration. A view over its size limit leaves the scalar
// reference, one candidate at a time.
void nfa_batch(const Tokenizer& tokenizer, const SharedClassifyBytesets& bytesets, const BitSet& active,
               const DisallowedFollows& disallowed, std::span<const std::uint32_t> start_states,
               const TokenBoundedAnalysisTrie* trie, std::span<const L2pCandidate> candidates,
               std::span<const std::uint32_t> ranks, ExactL2pBoundaryBatch& out, const L2pSettings& settings) {
  const bool profile = settings.core.compile_profile_enabled;
  const auto start = Clock::now();
  out.viable = candidates.size();
  std::vector<std::string_view> viable;
  viable.reserve(candidates.size());
  for (const auto& candidate : candidates) viable.push_back(candidate.second);
  std::vector<std::uint8_t> active_flags(bytesets.num_terminals, 0);
  for (std::uint64_t t : active.iter()) {
    if (t < active_flags.size()) active_flags[t] = 1;
  }
  std::uint64_t trie_limit = 0;
  if (__builtin_mul_overflow(std::uint64_t{8}, static_cast<std::uint64_t>(viable.size()), &trie_limit)) {
    trie_limit = std::numeric_limits<std::uint64_t>::max();
  }
  trie_limit = std::max<std::uint64_t>(trie_limit, 256);
  const TokenBoundedAnalysisTrie* handed = trie != nullptr && trie->size() <= trie_limit ? trie : nullptr;
  const std::vector<std::size_t> raw_starts(start_states.begin(), start_states.end());
  const BoundedAnalysisViewBuild built = build_bounded_analysis_view_from_combined_starts_prefix_only_with_trie(
      tokenizer, raw_starts, viable, TerminalMask(active_flags), handed);
  const double view_build_ms = classify_ms_since(start);
  if (!built.view) {
    const ScalarBoundaryContext ctx(tokenizer, active, disallowed, start_states);
    for (std::size_t i = 0; i < candidates.size(); ++i) out.flags[i] = token_has_boundary_from(ctx, viable[i]);
    out.batch_ms = classify_ms_since(start);
    return;
  }
  const std::vector<std::uint32_t> view_starts = boundary_prefixes::view_start_states(*built.view, start_states);
  const auto batch_start = Clock::now();
  out.flags = evaluate_boundary_prefixes(tokenizer, {}, bytesets, &*built.view, active, disallowed, view_starts, viable,
                                         ranks, profile);
  const double batch_ms = classify_ms_since(batch_start);
  if (settings.exact_l2p_boundary_strict_reference) {
    check_batch_against_scalar_reference(tokenizer, viable, active, disallowed, start_states, out.flags);
  }
  if (profile) {
    std::fprintf(stderr,
                 "[quenlor/profile][exact_boundary_nfa_batch] raw_states=%u raw_start_states=%zu view_states=%zu "
                 "view_start_states=%zu view_build_ms=%.3f transition_index_ms=0.000 batch_ms=%.3f total_ms=%.3f\n",
                 tokenizer.num_states(), start_states.size(), built.view->states.size(), view_starts.size(),
                 view_build_ms, batch_ms, classify_ms_since(start));
  }
  out.batch_ms = classify_ms_since(start);
}

}  // namespace

ExactL2pBoundaryBatch tokens_have_exact_active_l2p_boundary(
    const Tokenizer& tokenizer, std::span<const std::uint32_t> flat, const SharedClassifyBytesets& bytesets,
    const BitSet& active, const DisallowedFollows& disallowed, std::span<const std::uint32_t> start_states,
    const std::array<std::uint8_t, 256>& start_bytes, std::span<const L2pCandidate> candidates,
    const TokenBoundedAnalysisTrie* trie) {
  return tokens_have_exact_active_l2p_boundary(tokenizer, flat, bytesets, active, disallowed, start_states, start_bytes,
                                               candidates, trie, L2pSettings::read(), {});
}

ExactL2pBoundaryBatch tokens_have_exact_active_l2p_boundary(
    const Tokenizer& tokenizer, std::span<const std::uint32_t> flat, const SharedClassifyBytesets& bytesets,
    const BitSet& active, const DisallowedFollows& disallowed, std::span<const std::uint32_t> start_states,
    const std::array<std::uint8_t, 256>& start_bytes, std::span<const L2pCandidate> candidates,
    const TokenBoundedAnalysisTrie* trie, const L2pSettings& settings, std::span<const std::uint32_t> ranks) {
  QUENLOR_INVARIANT(ranks.empty() || ranks.size() == candidates.size(), "candidate ranks must cover the candidates");
  const bool strict_reference = settings.exact_l2p_boundary_strict_reference;
  ExactL2pBoundaryBatch out;
  out.flags.assign(candidates.size(), 0);
  if (tokenizer.has_virtual_runtime()) {
    // The flat table and the byte sets stop at the physical states: keep
    // every candidate rather than judge lexemes they cannot follow.
    out.viable = candidates.size();
    std::fill(out.flags.begin(), out.flags.end(), 1);
    return out;
  }
  if (tokenizer.has_epsilon_transitions()) {
    nfa_batch(tokenizer, bytesets, active, disallowed, start_states, trie, candidates, ranks, out, settings);
    return out;
  }
  const auto prefilter_start = Clock::now();
  const std::uint32_t S = bytesets.num_states;
  if (S == 0 || start_states.empty()) return out;  // nothing can be read: no boundary
  std::vector<std::uint8_t> active_match;
  if (candidates.size() > (static_cast<std::size_t>(S) + 15) / 16) {
    active_match.assign(S, 0);
    for (std::uint64_t t : active.iter()) {
      if (t >= bytesets.terminal_matching_states->size()) continue;
      for (std::uint32_t s : (*bytesets.terminal_matching_states)[t]) active_match[s] = 1;
    }
  }
  auto matches_active = [&](std::uint32_t s) {
    return active_match.empty() ? matched_meets(tokenizer, s, active) : active_match[s] != 0;
  };
  auto suffix_viable = [&](std::string_view d) {
    std::uint32_t state = 0;
    for (char c : d) {
      if (!bytesets.future_meets(state, active)) return false;
      state = flat[static_cast<std::size_t>(state) * 256 + static_cast<std::uint8_t>(c)];
      if (state == NO_TRANSITION) return false;
      if (matches_active(state)) return true;
    }
    return bytesets.future_meets(state, active);
  };
  std::vector<std::size_t> viable;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::string_view d = candidates[i].second;
    for (std::size_t k = 1; k < d.size(); ++k) {
      if (start_bytes[static_cast<std::uint8_t>(d[k])] != 0 && suffix_viable(d.substr(k))) {
        viable.push_back(i);
        break;
      }
    }
  }
  out.viable = viable.size();
  out.prefilter_ms = classify_ms_since(prefilter_start);

  const auto batch_start = Clock::now();
  std::vector<std::string_view> viable_bytes;
  std::vector<std::uint32_t> viable_ranks;
  viable_bytes.reserve(viable.size());
  viable_ranks.reserve(ranks.empty() ? 0 : viable.size());
  for (std::size_t i : viable) {
    viable_bytes.push_back(candidates[i].second);
    if (!ranks.empty()) viable_ranks.push_back(ranks[i]);
  }
  const std::vector<std::uint8_t> viable_flags = evaluate_boundary_prefixes(
      tokenizer, flat, bytesets, nullptr, active, disallowed, start_states, viable_bytes, viable_ranks,
      settings.core.compile_profile_enabled);
  if (strict_reference) {
    check_batch_against_scalar_reference(tokenizer, viable_bytes, active, disallowed, start_states, viable_flags);
  }
  for (std::size_t v = 0; v < viable.size(); ++v) out.flags[viable[v]] = viable_flags[v];
  out.batch_ms = classify_ms_since(batch_start);
  return out;
}

ActiveL2pRouteSetup build_active_l2p_route_setup(const Tokenizer& tokenizer, const SharedClassifyBytesets& bytesets,
                                                 const BitSet& active,
                                                 std::shared_ptr<const DisallowedFollows> disallowed,
                                                 const L2pSettings& settings) {
  const auto start = Clock::now();
  ActiveL2pRouteSetup setup;
  const std::uint32_t S = bytesets.num_states;
  const std::uint32_t T = bytesets.num_terminals;
  const std::uint64_t active_count = active.count_ones();
  const bool shortcut = active_count >= (static_cast<std::uint64_t>(T) + 1) / 2;
  auto starts = std::make_shared<std::vector<std::uint32_t>>();
  for (std::uint32_t s = 0; s < S; ++s) {
    const std::uint32_t first = bytesets.state_first_future_terminal[s];
    if (shortcut && first != NO_TRANSITION && first < active.len() && active.contains(first)) {
      starts->push_back(s);
      continue;
    }
    ++setup.start_full_checks;
    if (bytesets.future_meets(s, active)) starts->push_back(s);
  }
  const double starts_ms = classify_ms_since(start);
  const auto pairs_start = Clock::now();
  std::vector<std::uint32_t> terms;
  for (std::uint64_t t : active.iter()) {
    if (t < T) terms.push_back(static_cast<std::uint32_t>(t));
  }
  base::U8Set active_bytes, all_first, unrestricted_last;
  for (std::uint32_t t : terms) {
    active_bytes.union_with(bytesets.terminal_bytes[t]);
    all_first.union_with(bytesets.terminal_first_bytes[t]);
  }
  for (std::uint32_t b = 0; b < 256; ++b) setup.active_bytes[b] = active_bytes.contains(static_cast<std::uint8_t>(b));
  if (S > 0 && bytesets.future_meets(0, active)) {
    for (std::uint32_t b = 0; b < 256; ++b) {
      const std::uint32_t t = bytesets.dense_step(0, static_cast<std::uint8_t>(b));
      setup.start_bytes[b] = t != NO_TRANSITION && (bytesets.future_meets(t, active) || matched_meets(tokenizer, t, active));
    }
  }
  auto or_row = [&](std::uint8_t a, const base::U8Set& bytes) {
    for (int k = 0; k < 4; ++k) setup.boundary_pairs[a][k] |= bytes.word(k);
  };
  std::map<std::vector<std::uint64_t>, base::U8Set> memo;
  for (std::uint32_t t : terms) {
    const base::U8Set last = bytesets.terminal_last_bytes[t];
    if (last.is_empty()) continue;
    const BitSet* restricted = nullptr;
    if (disallowed) {
      auto it = disallowed->find(t);
      if (it != disallowed->end() && !it->second.is_empty()) restricted = &it->second;
    }
    if (restricted != nullptr) {
      auto [slot, inserted] = memo.try_emplace(restricted->words());
      if (inserted) {
        for (std::uint32_t u : terms) {
          if (u >= restricted->len() || !restricted->contains(u)) {
            slot->second.union_with(bytesets.terminal_first_bytes[u]);
          }
        }
      }
      for (base::U8SetIter xs = last.iter(); std::optional<std::uint8_t> x = xs.next();) or_row(*x, slot->second);
    } else {
      unrestricted_last.union_with(last);
    }
  }
  for (base::U8SetIter xs = unrestricted_last.iter(); std::optional<std::uint8_t> x = xs.next();) or_row(*x, all_first);
  setup.disallowed_follows = std::move(disallowed);
  setup.start_states = std::move(starts);
  if (settings.core.compile_profile_enabled) {
    std::fprintf(stderr,
                 "[quenlor/profile][l2p_route_setup] active=%llu starts=%zu start_full_checks=%llu "
                 "start_states_ms=%.3f boundary_pairs_ms=%.3f total_ms=%.3f\n",
                 static_cast<unsigned long long>(active_count), setup.start_states->size(),
                 static_cast<unsigned long long>(setup.start_full_checks), starts_ms, classify_ms_since(pairs_start),
                 classify_ms_since(start));
  }
  return setup;
}

bool L2pRouteSettings::exact_test_runs(std::uint64_t candidates, std::uint64_t start_states) const {
  switch (mode) {
    case ExactL2pBoundaryFilterMode::On:
      return true;
    case ExactL2pBoundaryFilterMode::Off:
      return false;
    case ExactL2pBoundaryFilterMode::Auto:
      break;
  }
  std::uint64_t work = 0;
  if (__builtin_mul_overflow(candidates, start_states, &work)) work = std::numeric_limits<std::uint64_t>::max();
  return candidates >= min_candidates && work <= work_limit;
}

namespace {

// Positions in `entries` of the ascending `ids` it holds.
std::vector<std::size_t> positions_of(const vocab::VocabEntries& entries, std::span<const std::uint32_t> ids) {
  std::vector<std::size_t> positions;
  positions.reserve(ids.size());
  const std::span<const vocab::TokenId> all = entries.ids();
  std::size_t at = 0;
  for (std::uint32_t id : ids) {
    while (at < all.size() && all[at] < id) ++at;
    if (at == all.size()) break;
    if (all[at] == id) positions.push_back(at++);
  }
  return positions;
}

}  // namespace

vocab::Vocab L2pVocabBoundarySplit::boundary_vocab(const vocab::Vocab& vocab) const {
  std::vector<std::size_t> parent_positions = positions_of(vocab.entries(), boundary_token_ids);
  vocab::Vocab child = vocab.subset_at(parent_positions);
  equivalence_analysis::inherit_lexical_entry_order(vocab, child, parent_positions);
  vocab_equiv::inherit_vocab_suffix_index(vocab, child, std::move(parent_positions));
  return child;
}

vocab::Vocab L2pVocabBoundarySplit::single_vocab(const vocab::Vocab& vocab) const {
  return vocab.subset_at(positions_of(vocab.entries(), single_token_ids));
}

L2pVocabBoundarySplit split_vocab_for_active_l2p_terminals(const Tokenizer& tokenizer,
                                                           std::span<const std::uint32_t> flat,
                                                           const vocab::Vocab& vocab,
                                                           const std::shared_ptr<const DisallowedFollows>& disallowed,
                                                           std::uint32_t num_terminals,
                                                           std::span<const std::uint8_t> active,
                                                           const SharedClassifyCell* cell,
                                                           const L2pRouteSettings& settings,
                                                           const L2pSettings& l2p,
                                                           const TokenBoundedAnalysisTrie* trie) {
  const auto total_start = Clock::now();
  if (!l2p.use_prebuilt_l2p_route_trie) trie = nullptr;
  std::optional<SharedClassifyBytesets> own;
  const SharedClassifyBytesets& bytesets = cell != nullptr
                                               ? shared_classify_bytesets(*cell, tokenizer, num_terminals)
                                               : own.emplace(SharedClassifyBytesets::build(tokenizer, num_terminals));
  BitSet A(num_terminals);
  for (std::uint32_t t = 0; t < num_terminals && t < active.size(); ++t) {
    if (active[t] != 0) A.set(t);
  }
  static const DisallowedFollows kNone;
  const DisallowedFollows& D = disallowed ? *disallowed : kNone;

  const auto setup_start = Clock::now();
  RouteSetupCache::Key key{A.words(), A.len(), disallowed.get()};
  std::shared_ptr<const ActiveL2pRouteSetup> setup = bytesets.route_setup_cache->find(key);
  if (setup == nullptr) {
    auto built = std::make_shared<const ActiveL2pRouteSetup>(
        build_active_l2p_route_setup(tokenizer, bytesets, A, disallowed, l2p));
    setup = bytesets.route_setup_cache->insert(std::move(key), std::move(built));
  }
  const double setup_ms = classify_ms_since(setup_start);

  const auto scan_start = Clock::now();
  L2pVocabBoundarySplit split;
  std::vector<L2pCandidate> candidates;
  // The candidates' places in the vocabulary's byte order, when the
  // vocabulary keeps one: the exact test's prefix trie is then built in one
  // pass instead of by lookups.
  const std::shared_ptr<const l1::L1IdentityVocabOrder> order = l1::cached_l1_identity_vocab_order(vocab);
  const std::span<const std::uint32_t> sorted_position =
      order != nullptr && order->entry_position().size() == vocab.size() ? order->entry_position()
                                                                         : std::span<const std::uint32_t>();
  std::vector<std::uint32_t> candidate_ranks;
  std::size_t entry = 0;
  std::vector<std::uint32_t> scanned_single;
  auto touches_active = [&](std::string_view bytes) {
    return std::any_of(bytes.begin(), bytes.end(),
                       [&](char c) { return setup->active_bytes[static_cast<std::uint8_t>(c)] != 0; });
  };
  vocab.for_each([&](vocab::TokenId id, std::string_view bytes) {
    const std::size_t k_entry = entry++;
    if (bytes.empty()) {
      ++split.irrelevant_tokens;
      return;
    }
    for (std::size_t k = 1; k < bytes.size(); ++k) {
      if (setup->boundary_pair(static_cast<std::uint8_t>(bytes[k - 1]), static_cast<std::uint8_t>(bytes[k]))) {
        candidates.emplace_back(id, bytes);
        if (!sorted_position.empty()) candidate_ranks.push_back(sorted_position[k_entry]);
        return;
      }
    }
    if (touches_active(bytes)) {
      scanned_single.push_back(id);
    } else {
      ++split.irrelevant_tokens;
    }
  });
  const double scan_ms = classify_ms_since(scan_start);

  const std::uint64_t starts = setup->start_states->size();
  const bool run = settings.exact_test_runs(candidates.size(), starts);
  if (l2p.exact_l2p_boundary_filter_profile) {
    std::uint64_t work = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(candidates.size()), starts, &work)) {
      work = std::numeric_limits<std::uint64_t>::max();
    }
    std::fprintf(stderr,
                 "[quenlor/profile][exact_l2p_boundary_filter] vocab_tokens=%zu active_terminals=%llu "
                 "active_start_states=%llu adjacent_candidates=%zu estimated_work=%llu enabled=%s\n",
                 vocab.size(), static_cast<unsigned long long>(A.count_ones()),
                 static_cast<unsigned long long>(starts), candidates.size(), static_cast<unsigned long long>(work),
                 run ? "true" : "false");
  }
  const auto exact_start = Clock::now();
  ExactL2pBoundaryBatch batch;
  if (run) {
    batch = tokens_have_exact_active_l2p_boundary(tokenizer, flat, bytesets, A, D, *setup->start_states,
                                                  setup->start_bytes, candidates, trie, l2p, candidate_ranks);
  }
  const double exact_ms = classify_ms_since(exact_start);

  const auto finalize_start = Clock::now();
  split.adjacent_tokens = candidates.size();
  std::vector<std::uint32_t> downgraded;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!run || batch.flags[i] != 0) {
      split.boundary_token_ids.push_back(candidates[i].first);
    } else if (touches_active(candidates[i].second)) {
      downgraded.push_back(candidates[i].first);
    } else {
      ++split.irrelevant_tokens;
    }
  }
  if (downgraded.empty()) {
    split.single_token_ids = std::move(scanned_single);
  } else if (scanned_single.empty()) {
    split.single_token_ids = std::move(downgraded);
  } else {
    split.single_token_ids.resize(scanned_single.size() + downgraded.size());
    std::merge(scanned_single.begin(), scanned_single.end(), downgraded.begin(), downgraded.end(),
               split.single_token_ids.begin());
  }
  split.boundary_tokens = split.boundary_token_ids.size();
  split.single_tokens = split.single_token_ids.size();
  const double finalize_ms = classify_ms_since(finalize_start);
  if (l2p.core.compile_profile_enabled) {
    std::fprintf(stderr,
                 "[quenlor/profile][l2p_vocab_route] tokens=%zu active=%llu starts=%llu adjacent=%zu exact_viable=%llu "
                 "setup_ms=%.3f pairs_ms=0.000 scan_ms=%.3f exact_prefilter_ms=%.3f exact_batch_ms=%.3f "
                 "exact_ms=%.3f finalize_ms=%.3f total_ms=%.3f\n",
                 vocab.size(), static_cast<unsigned long long>(A.count_ones()),
                 static_cast<unsigned long long>(starts), candidates.size(),
                 static_cast<unsigned long long>(run ? batch.viable : 0), setup_ms, scan_ms, batch.prefilter_ms,
                 batch.batch_ms, exact_ms, finalize_ms, classify_ms_since(total_start));
  }
  return split;
}

}  // namespace quenlor::terminal_dwa
