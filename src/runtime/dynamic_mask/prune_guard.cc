// The blocked mask of a pending guard: a cache lookup, then per guarded fact
// the constraint's possible-match data, or where that cannot answer one
// depth-first scan of the vocabulary trie over the constraint's own
// tokenizer (through a scan cache, so epsilon transitions are followed),
// stopping each branch at the first byte whose state matches the terminal.
#include "runtime/dynamic_mask/prune_guard.h"

#include <algorithm>
#include <bit>
#include <string>
#include <utility>

#include "quenlor/invariant/diagnostics.h"
#include "runtime/token_space/blocked_tokens.h"
#include "runtime/token_space/nfa_scan_cache.h"
#include "runtime/switches.h"
#include "runtime/token_space/possible_match_tokens.h"

namespace quenlor::runtime::dynamic_mask {
namespace {

using Fact = std::pair<std::uint32_t, std::uint32_t>;

}  // namespace

Expected<BlockedMask, std::string> blocked_output_mask(const InitialPruneGuard& guard, const Constraint& constraint,
                                                       const artifact::DynamicMaskVocab& vocab, std::size_t len,
                                                       diag::Sink lines, bool possible_matches,
                                                       const ScanCacheSettings& scan) {
  static const std::vector<InitialPruneGuard::Triple> kNone;
  const std::vector<InitialPruneGuard::Triple>& triples = guard.triples ? *guard.triples : kNone;
  if (lines.on()) {
    for (const InitialPruneGuard::Triple& t : triples) {
      lines.line("[quenlor/profile][pending_guard_self_loop] mask_state=%u source_state=%u terminal=%u "
                 "projection=none",
                 t.raw_state, t.committed_state, t.terminal);
    }
  }
  std::vector<Fact> key;
  for (const InitialPruneGuard::Triple& t : triples) key.emplace_back(t.committed_state, t.terminal);
  std::sort(key.begin(), key.end());
  key.erase(std::unique(key.begin(), key.end()), key.end());
  const std::shared_ptr<artifact::PendingGuardBlockedMaskCache>& cache = vocab.pending_guard_blocked_mask_cache();
  if (BlockedMask cached = cache->cached(key)) return cached;

  const lexer::Tokenizer& tokenizer = *constraint.tokenizer;
  // A terminal the mask state can no longer produce blocks nothing; the
  // shortcut is taken only where futures are exact per state.
  const bool plain = !tokenizer.has_epsilon_transitions() && !tokenizer.has_virtual_runtime();
  std::vector<std::uint32_t> mask(len, 0);
  std::vector<Fact> slow;
  for (const InitialPruneGuard::Triple& t : triples) {
    if (plain && t.raw_state < tokenizer.num_states()) {
      const base::BitSet& futures = tokenizer.state_futures(t.raw_state);
      if (t.terminal >= futures.len() || !futures.contains(t.terminal)) continue;
    }
    const Fact fact{t.committed_state, t.terminal};
    if (std::find(slow.begin(), slow.end(), fact) == slow.end()) slow.push_back(fact);
  }
  // The possible-match weights answer most facts without a trie scan.
  const auto set_bit = [&](std::uint32_t token) {
    if (token / 32 < mask.size()) mask[token / 32] |= std::uint32_t{1} << (token % 32);
  };
  for (const auto& [source, terminal] : slow) {
    if (possible_matches) {
      if (possible_match_original_tokens_definitely_empty(constraint, source, terminal, lines) == true) continue;
      if (visit_possible_match_original_tokens(constraint, source, terminal, set_bit)) continue;
    }
    Expected<void, std::string> done = scan_blocked_original_tokens(tokenizer, vocab, source, terminal, scan, set_bit);
    if (!done) return Unexpected(std::move(done).error());
  }
  if (lines.on()) {
    std::string memories = "[";
    for (std::size_t i = 0; i < key.size(); ++i) {
      if (i > 0) memories += ", ";
      memories += "(" + std::to_string(key[i].first) + ", " + std::to_string(key[i].second) + ")";
    }
    memories += "]";
    std::uint64_t blocked = 0;
    for (const std::uint32_t w : mask) blocked += std::popcount(w);
    lines.line("[quenlor/profile][pending_guard_blocked_mask] memories=%s blocked_tokens=%llu",
               memories.c_str(), static_cast<unsigned long long>(blocked));
  }
  return cache->cache(key, std::move(mask));
}

}  // namespace quenlor::runtime::dynamic_mask
