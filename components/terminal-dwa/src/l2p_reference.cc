// Readings are enumerated with an explicit stack of partial readings; the
// words of every (state, token) pair go into one label trie whose edges
// carry the pairs of the words through them and whose nodes carry, as final
// weight, the pairs of the words ending there. Ordered containers keep the
// trie, and so the minimised DWA, reproducible.
#include "quenlor/terminal_dwa/l2p_reference.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <vector>

#include "quenlor/invariant/env.h"
#include "quenlor/terminal_dwa/boundary_token_classes.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/weight/weight.h"
#include "quenlor/weighted_automata/minimize_acyclic.h"

namespace quenlor::terminal_dwa::l2p_reference {
namespace {

using artifact::ManyToOneIdMap;
using weight::Weight;
using Word = std::vector<std::int32_t>;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kNone = 0xFFFFFFFFu;

bool allowed(const DisallowedFollows* disallowed, std::uint32_t prev, std::uint32_t next) {
  if (prev == kNone || disallowed == nullptr) return true;
  auto it = disallowed->find(prev);
  return it == disallowed->end() || next >= it->second.len() || !it->second.contains(next);
}

struct Partial {
  std::size_t pos;
  std::uint32_t prev;  // terminal of the last lexeme, kNone before the first
  Word word;
};

class Reader {
 public:
  Reader(const Inputs& in, std::uint64_t max_readings) : in_(in), max_(max_readings) {
    reset_ = in.tokenizer->execute_from_state_end_only(std::string_view(), 0);
  }

  // The distinct label words of w read from `state`.
  std::set<Word> words(std::string_view w, std::uint32_t state) {
    std::set<Word> out;
    std::uint64_t count = 0;
    auto tick = [&] {
      if (++count > max_) {
        fail_compilation_resource_limit("token of " + std::to_string(w.size()) + " bytes has more than " +
                                        std::to_string(max_) + " readings from tokenizer state " +
                                        std::to_string(state) + " (QUENLOR_L2P_REFERENCE_MAX_READINGS_PER_TOKEN)");
      }
    };
    const lexer::Tokenizer& tk = *in_.tokenizer;
    std::vector<Partial> stack{{0, kNone, {}}};
    std::vector<std::uint32_t> last_match;
    while (!stack.empty()) {
      Partial p = std::move(stack.back());
      stack.pop_back();
      lexer::StateList set = p.pos == 0 ? tk.execute_from_state_end_only(std::string_view(), state) : reset_;
      // Per terminal the last width at which it matches within the rest of w.
      last_match.assign(in_.mask.size(), 0);
      for (std::size_t i = p.pos; i < w.size() && !set.empty(); ++i) {
        set = tk.step_all(set, static_cast<std::uint8_t>(w[i]));
        for (std::uint32_t s : set) {
          for (std::uint64_t t : tk.state_finalizers(s).iter()) {
            if (t < last_match.size()) last_match[t] = static_cast<std::uint32_t>(i + 1);
          }
        }
      }
      auto extended = [&](std::uint32_t t) {
        Word word = p.word;
        if (word.empty() || !in_.ignore || t != *in_.ignore) word.push_back(static_cast<std::int32_t>(t));
        return word;
      };
      auto usable = [&](std::uint64_t t) { return t < in_.mask.size() && in_.mask[t] == 1 && allowed(in_.disallowed, p.prev, static_cast<std::uint32_t>(t)); };
      if (!set.empty()) {
        std::set<std::uint32_t> ending;
        for (std::uint32_t s : set) {
          for (std::uint64_t t : tk.state_finalizers(s).iter()) ending.insert(static_cast<std::uint32_t>(t));
          for (std::uint64_t t : tk.state_futures(s).iter()) ending.insert(static_cast<std::uint32_t>(t));
        }
        for (std::uint32_t t : ending) {
          if (!usable(t)) continue;
          tick();
          out.insert(extended(t));
        }
      }
      // Descending terminal order on the stack pops ascending: a fixed order.
      for (std::size_t t = last_match.size(); t-- > 0;) {
        const std::uint32_t end = last_match[t];
        if (end == 0 || end >= w.size() || !usable(t)) continue;
        tick();
        stack.push_back({end, static_cast<std::uint32_t>(t), extended(static_cast<std::uint32_t>(t))});
      }
    }
    return out;
  }

 private:
  const Inputs& in_;
  std::uint64_t max_;
  lexer::StateList reset_;
};

struct TrieNode {
  std::map<std::int32_t, std::uint32_t> children;
  std::map<std::uint32_t, std::vector<std::uint32_t>> through;  // state -> tokens (ascending)
  std::map<std::uint32_t, std::vector<std::uint32_t>> ending;
};

Weight weight_of(const std::map<std::uint32_t, std::vector<std::uint32_t>>& pairs) {
  std::vector<std::pair<std::uint32_t, weight::TokenSet>> sets;
  for (const auto& [state, tokens] : pairs) sets.emplace_back(state, weight::TokenSet::from_values(tokens));
  return Weight::from_per_tsid_token_sets(std::move(sets));
}

void add_pair(std::map<std::uint32_t, std::vector<std::uint32_t>>& pairs, std::uint32_t state, std::uint32_t token) {
  std::vector<std::uint32_t>& tokens = pairs[state];
  if (tokens.empty() || tokens.back() != token) tokens.push_back(token);
}

}  // namespace

std::optional<dwa_merge::LocalIdMapTerminalDwa> build(const Inputs& in, Stats* stats) {
  QUENLOR_INVARIANT(in.tokenizer != nullptr && in.vocab != nullptr, "L2P reference without inputs");
  const Clock::time_point start = Clock::now();
  const lexer::Tokenizer& tokenizer = *in.tokenizer;
  const vocab::VocabEntries& entries = in.vocab->entries();
  const std::uint32_t num_states = tokenizer.num_states();

  dwa_merge::LocalIdMapTerminalDwa out;
  {
    std::vector<std::uint32_t> states(num_states);
    for (std::uint32_t s = 0; s < num_states; ++s) states[s] = s;
    out.id_map.tokenizer_states = ManyToOneIdMap::from_singleton_original_to_internal_with_representatives(states, states);
    std::vector<std::uint32_t> forward(entries.size() == 0 ? 0 : std::size_t{in.vocab->max_token_id()} + 1,
                                       artifact::kUnmapped);
    std::vector<std::uint32_t> representatives(entries.ids().begin(), entries.ids().end());
    for (std::size_t k = 0; k < entries.size(); ++k) forward[entries.id_at(k)] = static_cast<std::uint32_t>(k);
    out.id_map.vocab_tokens = ManyToOneIdMap::from_singleton_original_to_internal_with_representatives(
        std::move(forward), std::move(representatives));
  }
  if (in.map_only) {
    // Only the token map is wanted: tokens that read alike share a class.
    out.id_map.vocab_tokens = boundary_token_classes(in);
    out.profile.id_map_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return out;
  }
  out.profile.id_map_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

  const std::uint64_t max_readings = env::number("QUENLOR_L2P_REFERENCE_MAX_READINGS_PER_TOKEN", 4096);
  const std::uint64_t max_pairs = env::number("QUENLOR_L2P_REFERENCE_MAX_PAIRS", std::uint64_t{1} << 28);
  Reader reader(in, max_readings);
  std::vector<TrieNode> trie(1);
  std::uint64_t pairs = 0;
  const Clock::time_point dwa_start = Clock::now();
  for (std::uint32_t s = 0; s < num_states; ++s) {
    for (std::size_t k = 0; k < entries.size(); ++k) {
      const std::string_view w = entries.bytes_at(k);
      if (w.empty()) continue;
      const auto token = static_cast<std::uint32_t>(k);
      for (const Word& word : reader.words(w, s)) {
        if (++pairs > max_pairs) {
          fail_compilation_resource_limit("the L2P reference build holds more than " + std::to_string(max_pairs) +
                                          " (state, token, word) entries (QUENLOR_L2P_REFERENCE_MAX_PAIRS)");
        }
        std::uint32_t node = 0;
        for (std::int32_t label : word) {
          auto [it, inserted] = trie[node].children.try_emplace(label, static_cast<std::uint32_t>(trie.size()));
          const std::uint32_t child = it->second;
          if (inserted) trie.emplace_back();
          add_pair(trie[child].through, s, token);
          node = child;
        }
        add_pair(trie[node].ending, s, token);
      }
    }
  }
  if (pairs == 0) return std::nullopt;
  // States are the trie nodes in creation order; node 0 is the start.
  weighted_automata::DWA dwa;
  for (std::size_t i = 1; i < trie.size(); ++i) dwa.add_state();
  for (std::uint32_t node = 0; node < trie.size(); ++node) {
    for (const auto& [label, child] : trie[node].children) {
      dwa.add_transition(node, label, child, weight_of(trie[child].through));
    }
    if (!trie[node].ending.empty()) dwa.set_final_weight(node, weight_of(trie[node].ending));
  }
  const std::size_t words = std::count_if(trie.begin(), trie.end(), [](const TrieNode& n) { return !n.ending.empty(); });
  if (stats != nullptr) *stats = {words, pairs};
  out.dwa = weighted_automata::minimize_owned(std::move(dwa));
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  out.profile.terminal_dwa_ms = std::chrono::duration<double, std::milli>(Clock::now() - dwa_start).count();
  if (env::present("QUENLOR_PROFILE_COMPILE") || env::present("QUENLOR_PROFILE_COMPILE_SUMMARY") ||
      env::present("QUENLOR_PROFILE_L2P_TIMING")) {
    std::fprintf(stderr,
                 "[quenlor/profile][l2p_reference] partition=%s tokens=%zu words=%zu pairs=%llu dwa_states=%zu "
                 "ms=%.3f\n",
                 in.label.c_str(), entries.size(), words, static_cast<unsigned long long>(pairs),
                 out.dwa.states.size(), ms);
  }
  return out;
}

}  // namespace quenlor::terminal_dwa::l2p_reference
