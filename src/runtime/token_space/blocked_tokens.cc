#include "runtime/token_space/blocked_tokens.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/token_space/nfa_scan_cache.h"
#include "runtime/switches.h"
#include "runtime/token_space/possible_match_tokens.h"
#include "runtime/constraint/token_space.h"

namespace quenlor::runtime {
namespace {

struct InternalSetter {
  const Constraint& constraint;
  std::span<std::uint64_t> seed;
  std::size_t count = internal_token_count(constraint);
  // Without any internal token map internal tokens are the original ids.
  bool identity = !has_internal_token_map(constraint) && internal_token_groups(constraint).empty();

  void set_original(std::uint32_t original) {
    std::optional<std::uint32_t> internal =
        identity ? std::optional<std::uint32_t>(original) : final_internal_token_for_original(constraint, original);
    if (!internal || *internal >= count || *internal / 64 >= seed.size()) return;
    seed[*internal / 64] |= std::uint64_t{1} << (*internal % 64);
  }
};

}  // namespace

Expected<void, std::string> scan_blocked_original_tokens(const lexer::Tokenizer& tokenizer,
                                                         const artifact::DynamicMaskVocab& vocab,
                                                         std::uint32_t source, std::uint32_t terminal,
                                                         const ScanCacheSettings& settings,
                                                         absl::FunctionRef<void(std::uint32_t)> blocked) {
  DynamicNfaScanCache scan(tokenizer, true, true, settings);
  Expected<std::uint32_t, std::string> start = scan.config_for_raw_start(source);
  if (!start) return Unexpected(std::move(start).error());
  auto matches = [&](std::uint32_t config) {
    std::uint32_t one = 0;
    for (std::uint32_t state : scan.physical_states_view(config, one)) {
      const std::span<const std::uint32_t> matched = tokenizer.matched_terminals_slice(state);
      if (std::find(matched.begin(), matched.end(), terminal) != matched.end()) return true;
    }
    return false;
  };
  const artifact::DynamicMaskTrie& trie = *vocab.trie();
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stack{{0, *start}};  // (node, configuration)
  while (!stack.empty()) {
    const auto [node, config] = stack.back();
    stack.pop_back();
    const artifact::DynamicMaskTrieNode& n = trie.nodes[node];
    for (std::uint32_t e = n.first_child; e < n.first_child + n.child_len; ++e) {
      const artifact::DynamicMaskTrieEdge& edge = trie.edges[e];
      std::optional<std::uint32_t> at = config;
      bool hit = false;
      for (std::uint32_t b = 0; b < edge.byte_len && at; ++b) {
        Expected<std::optional<std::uint32_t>, std::string> next =
            scan.step_config(*at, trie.edge_bytes[edge.byte_start + b]);
        if (!next) return Unexpected(std::move(next).error());
        at = *next;
        if (at && matches(*at)) {
          hit = true;
          break;
        }
      }
      if (hit) {
        for (std::uint32_t original : vocab.subtree_original_tokens(edge.child)) blocked(original);
      } else if (at) {
        stack.emplace_back(edge.child, *at);
      }
    }
  }
  return {};
}

Expected<void, std::string> or_blocked_internal_tokens_for_exclusions(const Constraint& constraint,
                                                                      const glr::TerminalsDisallowed& disallowed,
                                                                      std::span<std::uint64_t> seed,
                                                                      bool possible_matches,
                                                                      const ScanCacheSettings& scan) {
  if (disallowed.pairs().empty()) return {};
  const artifact::DynamicMaskVocab& vocab = constraint.dynamic_mask_vocab_for_runtime();
  InternalSetter setter{constraint, seed};
  const auto set = [&](std::uint32_t original) { setter.set_original(original); };
  for (const auto& [state, terminal] : disallowed.pairs()) {
    if (possible_matches && visit_possible_match_original_tokens(constraint, state, terminal, set)) continue;
    Expected<void, std::string> done = scan_blocked_original_tokens(*constraint.tokenizer, vocab, state, terminal, scan, set);
    if (!done) return done;
  }
  return {};
}

}  // namespace quenlor::runtime
