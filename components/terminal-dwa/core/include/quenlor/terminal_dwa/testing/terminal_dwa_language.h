// Test support: the language of a terminal DWA read in source coordinates
// (label word -> raw states x token ids), and the brute-force language of a
// vocabulary under the multi-terminal reading relation, for the builder and
// partition tests to compare.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "quenlor/dwa_merge/types.h"
#include "quenlor/terminal_dwa/testing/naive_readings.h"
#include "quenlor/weight/weight.h"

namespace quenlor::terminal_dwa::testing {

using Word = std::vector<std::int32_t>;
using Pairs = std::set<std::pair<std::uint32_t, std::uint32_t>>;  // (raw state, token id)

// (raw state, token id) pairs of a weight through the result's maps.
inline Pairs pairs_of(const dwa_merge::LocalIdMapTerminalDwa& r, const weight::Weight& w) {
  Pairs out;
  const auto& states = r.id_map.tokenizer_states.internal_to_originals;
  const auto& tokens = r.id_map.vocab_tokens.internal_to_originals;
  for (const weight::TsidMapEntry& e : w.range_entries()) {
    for (std::uint32_t c = e.start; c <= e.end; ++c) {
      for (const weight::U32Range& range : e.set->ranges()) {
        for (std::uint32_t k = range.start; k <= range.end; ++k) {
          for (std::uint32_t s : states.at(c)) {
            for (std::uint32_t id : tokens.at(k)) out.emplace(s, id);
          }
        }
      }
    }
  }
  return out;
}

// Every word with a final weight, by a walk over the acyclic DWA.
inline std::map<Word, Pairs> language(const dwa_merge::LocalIdMapTerminalDwa& r) {
  std::map<Word, Pairs> out;
  std::vector<std::pair<std::uint32_t, Word>> stack{{r.dwa.start_state, {}}};
  while (!stack.empty()) {
    auto [q, word] = stack.back();
    stack.pop_back();
    if (r.dwa.states[q].final_weight) {
      Pairs p = pairs_of(r, r.dwa.eval_word(word));
      if (!p.empty()) out[word] = std::move(p);
    }
    for (const auto& [label, arc] : r.dwa.states[q].transitions.view()) {
      Word next = word;
      next.push_back(label);
      stack.emplace_back(arc.target, std::move(next));
    }
  }
  return out;
}

// Whether terminal t, started at `from` (state set), matches at some width
// in (end, |w|].
inline bool matches_longer(const lexer::Tokenizer& tk, std::string_view w, lexer::StateList set, std::size_t from, std::size_t end,
                    std::uint32_t t) {
  for (std::size_t i = from; i < w.size() && !set.empty(); ++i) {
    set = tk.step_all(set, static_cast<std::uint8_t>(w[i]));
    if (i + 1 <= end) continue;
    for (std::uint32_t s : set) {
      if (t < tk.state_finalizers(s).len() && tk.state_finalizers(s).contains(t)) return true;
    }
  }
  return false;
}

// The brute-force relation: readings of the enumerator kept under the
// longest-completion rule, masked, as label words.
inline std::map<Word, Pairs> expected_language(const lexer::Tokenizer& tk, const vocab::Vocab& vocab, const RandomTerminalGrammar& g,
                                        const std::vector<std::uint8_t>& mask) {
  std::map<Word, Pairs> out;
  const lexer::StateList reset = tk.execute_from_state_end_only(std::string_view(), 0);
  for (std::uint32_t s = 0; s < tk.num_states(); ++s) {
    for (std::size_t k = 0; k < vocab.size(); ++k) {
      const std::string_view w = vocab.entries().bytes_at(k);
      for (const NaiveReading& reading : naive_token_readings(tk, w, s, g.disallowed)) {
        bool keep = true;
        Word word;
        for (std::size_t i = 0; i < reading.terminals.size() && keep; ++i) {
          const std::uint32_t t = reading.terminals[i];
          keep = mask[t] == 1;
          const std::size_t from = i == 0 ? 0 : reading.ends[i - 1];
          const lexer::StateList start = i == 0 ? tk.execute_from_state_end_only(std::string_view(), s) : reset;
          if (i + 1 < reading.terminals.size() && matches_longer(tk, w, start, from, reading.ends[i], t)) keep = false;
          if (word.empty() || !g.ignore || t != *g.ignore) word.push_back(static_cast<std::int32_t>(t));
        }
        if (keep) out[word].emplace(s, vocab.entries().id_at(k));
      }
    }
  }
  return out;
}

}  // namespace quenlor::terminal_dwa::testing
