// The label words a token reads from a set of tokenizer states, and the
// shared form they are counted in before they are spelt. A reading of L
// lexemes is kept as a chain of continuations (what may follow a lexeme
// ending at one width), so that the readings of a token cost one
// continuation per (width, terminal) rather than one word per reading.
// Spelling turns a continuation into its words, distinct and in
// lexicographic order, as the L2P reference's word lists hold them.
#pragma once

#include <absl/container/flat_hash_set.h>

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace quenlor::terminal_dwa::l2p_reference {

// Label words spelt flat, one after another: word i is the labels from
// starts[i] to starts[i + 1]. A reading's list holds its words distinct and
// in lexicographic order.
struct WordList {
  std::vector<std::int32_t> labels;
  std::vector<std::uint32_t> starts{0};

  std::size_t size() const { return starts.size() - 1; }
  bool empty() const { return size() == 0; }
  std::span<const std::int32_t> word(std::size_t i) const {
    return std::span<const std::int32_t>(labels).subspan(starts[i], starts[i + 1] - starts[i]);
  }
  void add(std::span<const std::int32_t> word);
  bool operator==(const WordList&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const WordList& list) {
    return H::combine(std::move(h), list.starts, list.labels);
  }
};

// The readings of the rest of a token after one lexeme: the words ending
// with the next lexeme (`leaves`, a label or none for the ignore terminal)
// and the words that go on from a later width (`branches`: the next
// lexeme's label, or none, and the continuation after it). `readings` and
// `labels` count the words and their labels, duplicates included,
// saturating past the caller's limits. The graph is acyclic: a branch leads
// to a later width.
struct Continuation {
  static constexpr std::int32_t kNoLabel = -1;
  std::vector<std::int32_t> leaves;
  std::vector<std::pair<std::int32_t, const Continuation*>> branches;
  std::uint64_t readings = 0;
  std::uint64_t labels = 0;
};

// Every word of `top`, distinct and in lexicographic order (a word before
// its extensions). The words are walked by the prefixes they share, as a
// trie would hold them: a prefix stands for the set of continuations it
// reaches, closed under unlabelled branches, and ends a word when one of
// them has an unlabelled leaf or the last label was a leaf. After the
// prefix itself come the words of each next label in ascending order, so
// equal prefixes are met once and no sort follows. An explicit stack keeps
// one frame per label of the prefix.
WordList spell_words(const Continuation& top);

// Spells continuations one after another, as spell_words does; its buffers
// serve every call, so a reader that spells many tokens allocates for the
// largest alone. The steps of every open frame lie in one buffer, a
// frame's after its parent's.
class WordSpeller {
 public:
  // The words of `top`; valid until the next call.
  const WordList& spell(const Continuation& top);

 private:
  // A label and the continuation after it; none when a leaf ends the word.
  using Step = std::pair<std::int32_t, const Continuation*>;
  struct Frame {
    std::size_t begin, next, end;  // its steps in `steps_`, and the next to descend
  };
  void reach(const Continuation* c);
  void open(bool ends);

  WordList words_;
  std::vector<std::int32_t> prefix_;
  std::vector<Step> steps_;
  std::vector<Frame> frames_;
  std::vector<const Continuation*> seeds_, members_;
  absl::flat_hash_set<const Continuation*> seen_;
};

}  // namespace quenlor::terminal_dwa::l2p_reference
