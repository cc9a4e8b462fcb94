// Readings are enumerated per token: the first lexeme once per set of
// states the token's first byte reaches, the rest once per (width, terminal)
// it follows, with an explicit work list; what follows a lexeme is numbered
// by its shape over the whole build, so tokens whose first lexemes are
// followed alike share one spelt word list. The words of every (state, token)
// pair go into one label trie whose edges carry the pairs of the words
// through them and whose nodes carry, as final weight, the pairs of the words
// ending there; the trie's nodes are made state by state, token by token.
// A pair reads one word list, so the pairs are spread per (state, list) over
// the classes of nodes that lie on the same lists (label_trie_rows.h), not
// per word and label. Ordered containers keep the trie, and so the minimised
// DWA, reproducible.
#include "quenlor/terminal_dwa/l2p_reference.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>

#include <algorithm>
#include <limits>
#include <array>
#include <bit>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "label_trie_rows.h"
#include "quenlor/invariant/elapsed.h"
#include "reading_words.h"
#include "quenlor/terminal_dwa/l2p_settings.h"
#include "quenlor/base/held_failures.h"
#include "quenlor/terminal_dwa/native_boundary/l2p_road.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/memory_reserve.h"
#include "quenlor/lexer/bounded_state_classes.h"
#include "quenlor/terminal_dwa/boundary_token_classes.h"
#include "quenlor/terminal_dwa/equivalence_analysis/combined.h"
#include "quenlor/terminal_dwa/first_steps.h"
#include "quenlor/terminal_dwa/global_token_position.h"
#include "quenlor/terminal_dwa/partition_settings.h"
#include "quenlor/terminal_dwa/schedule.h"
#include "quenlor/terminal_dwa/set_walker.h"
#include "quenlor/weight/weight.h"
#include "quenlor/weighted_automata/minimize_acyclic.h"

namespace quenlor::terminal_dwa::l2p_reference {
namespace {

using artifact::ManyToOneIdMap;
using weight::Weight;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kNone = 0xFFFFFFFFu;

bool follow_allowed(const DisallowedFollows* disallowed, std::uint32_t prev, std::uint32_t next) {
  if (prev == kNone || disallowed == nullptr) return true;
  auto it = disallowed->find(prev);
  return it == disallowed->end() || next >= it->second.len() || !it->second.contains(next);
}

bool in_mask(const Inputs& in, std::uint64_t t) { return t < in.mask.size() && in.mask[t] == 1; }

// Appends the terminals of the mask that state `s` matches to `matched`, and
// those of the mask that end or may continue there to `ending`.
void append_mask_labels(const Inputs& in, std::uint32_t s, std::vector<std::uint32_t>& matched,
                        std::vector<std::uint32_t>& ending) {
  const lexer::Tokenizer& tk = *in.tokenizer;
  for (std::uint32_t t : tk.matched_terminals_slice(s)) {
    if (in_mask(in, t)) matched.push_back(t);
  }
  for (std::uint64_t t : tk.state_finalizers(s).iter()) {
    if (in_mask(in, t)) ending.push_back(static_cast<std::uint32_t>(t));
  }
  for (std::uint64_t t : tk.state_futures(s).iter()) {
    if (in_mask(in, t)) ending.push_back(static_cast<std::uint32_t>(t));
  }
}

void sort_unique(std::vector<std::uint32_t>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

// One walk over the bytes of a token from `pos` on, starting after its first
// byte in `set`: per terminal of the mask the last width at which it matches
// within the rest of the token, and those that end or may continue at its end
// (none when the walk dies). A walk marks the terminals it met, so that
// neither its start nor its readers go over every terminal.
struct Walk {
  std::vector<std::uint32_t> last_match;  // read only where `met` has the bit
  std::vector<std::uint64_t> met;         // one bit per terminal
  std::vector<std::uint32_t> ending;

  void reset(std::size_t num_terminals) {
    last_match.resize(num_terminals);
    met.assign((num_terminals + 63) / 64, 0);
    ending.clear();
  }
  void match(std::uint32_t t, std::size_t width) {
    last_match[t] = static_cast<std::uint32_t>(width);
    met[t / 64] |= std::uint64_t{1} << (t % 64);
  }
};

// The readings of one token. A reading's lexemes after the first all start
// from the reset states, so what follows a lexeme ending at width e with
// terminal t depends on (e, t) only: it is computed once per token and
// shared by every start state, and the first lexeme only by the set of
// states its first byte reaches. Continuations are evaluated from the end
// of the token backwards, so no recursion follows the token's length.
class TokenReader {
 public:
  TokenReader(const Inputs& in, std::uint64_t max_readings, std::uint64_t max_labels, const lexer::StateList& reset)
      : in_(in),
        max_(max_readings),
        max_labels_(max_labels),
        num_terminals_(in.mask.size()),
        flat_steps_(in.flat.size() == std::size_t{in.tokenizer->num_states()} * 256 &&
                    !in.tokenizer->has_epsilon_transitions() && !in.tokenizer->has_virtual_runtime()),
        walker_(*in.tokenizer, 1u << 12, 1u << 16),
        reset_(walker_.intern(reset)) {
    // Only terminals some reading may use are marked: a reader asks of a
    // walk the usable terminals alone.
    if (flat_steps_) {
      const std::uint32_t states = in.tokenizer->num_states();
      flat_matched_at_.reserve(std::size_t{states} + 1);
      flat_matched_at_.push_back(0);
      for (std::uint32_t s = 0; s < states; ++s) {
        for (std::uint32_t t : in.tokenizer->matched_terminals_slice(s)) {
          if (in_mask(in, t)) flat_matched_.push_back(t);
        }
        flat_matched_at_.push_back(static_cast<std::uint32_t>(flat_matched_.size()));
      }
      loops_.assign(states, {});
      for (std::uint32_t s = 0; s < states; ++s) {
        for (std::size_t b = 0; b < 256; ++b) {
          if (in.flat[std::size_t{s} * 256 + b] == s) loops_[s][b / 64] |= std::uint64_t{1} << (b % 64);
        }
      }
      loop_outcomes_.assign(states, std::nullopt);
    }
  }

  // The id of a set of tokenizer states, for `from_first_step`.
  std::uint32_t set_id(const lexer::StateList& set) { return walker_.intern(set); }

  // Starts a token; forgets the continuations of the previous one.
  void start(std::string_view w) {
    w_ = w;
    if (flat_steps_) {
      // The running set stays in registers: reading back the entry just
      // written would stall on every byte.
      suffix_bytes_.resize(w.size() + 1);
      std::uint64_t low = 0, mid = 0, high = 0, top = 0;
      suffix_bytes_[w.size()] = {};
      for (std::size_t i = w.size(); i-- > 0;) {
        const auto b = static_cast<std::uint8_t>(w[i]);
        const std::uint64_t bit = std::uint64_t{1} << (b % 64);
        low |= b < 64 ? bit : 0;
        mid |= b / 64 == 1 ? bit : 0;
        high |= b / 64 == 2 ? bit : 0;
        top |= b / 64 == 3 ? bit : 0;
        suffix_bytes_[i] = {low, mid, high, top};
      }
    }
    // A later lexeme's walk is found by the token's stamp, so that its
    // buffers serve the next tokens.
    ++token_stamp_;
    if (walks_.size() < w.size()) {
      walks_.resize(w.size());
      walked_.resize(w.size(), 0);
    }
    continuations_.clear();
    continuations_used_ = 0;
    token_shapes_.clear();
    // The shared keys hold up to a few words per terminal each: past their
    // budget they are dropped together (shape numbers live in both), which
    // costs only sharing.
    if (memo_words_ > kMemoWordsBudget) {
      shape_ids_.clear();
      loop_shapes_.clear();
      outcomes_.clear();
      memo_words_ = 0;
    }
  }

  // The readings of the token whose first byte took the start states to
  // the set `after_first` (non-empty), as an index into `lists` (which
  // `intern` extends), kNoWords, kOver or kOverLabels. They follow from the
  // first lexeme's walk alone, and from it only through the terminals
  // ending with the token and the shape after each usable terminal ending
  // inside it: walks of any tokens that agree there share them.
  template <typename Intern>
  std::uint32_t from_first_step(std::uint32_t after_first, const Intern& intern) {
    // A lone state that every later byte of the token keeps matches its
    // terminals only at the token's end: nothing ends inside, and the
    // readings follow from the state alone, whatever the token.
    std::optional<std::uint32_t>* loop = nullptr;
    if (const std::optional<std::uint32_t> state = looping_state(after_first, 1)) {
      loop = &loop_outcomes_[*state];
      if (*loop) return **loop;
    }
    const std::uint32_t list = walked_outcome(after_first, intern);
    if (loop != nullptr) *loop = list;
    return list;
  }

  static constexpr std::uint32_t kNoWords = 0xFFFFFFFFu;
  static constexpr std::uint32_t kOver = 0xFFFFFFFEu;
  static constexpr std::uint32_t kOverLabels = 0xFFFFFFFDu;  // lists are numbered below it

 private:
  // The lone state of the set `id` when the bytes of the token from `pos` on
  // all keep it there, so that a walk from it matches only at the end.
  std::optional<std::uint32_t> looping_state(std::uint32_t id, std::size_t pos) const {
    if (!flat_steps_) return std::nullopt;
    const lexer::StateList& set = walker_.states(id);
    if (set.size() != 1) return std::nullopt;
    const std::array<std::uint64_t, 4>& kept = loops_[set[0]];
    const std::array<std::uint64_t, 4>& rest = suffix_bytes_[pos];
    for (std::size_t k = 0; k < 4; ++k) {
      if ((rest[k] & ~kept[k]) != 0) return std::nullopt;
    }
    return set[0];
  }

  template <typename Intern>
  std::uint32_t walked_outcome(std::uint32_t after_first, const Intern& intern) {
    walk_from(after_first, 1, first_walk_);
    outcome_key_.clear();
    append_shape_key(first_walk_, kNone, [&](std::uint32_t end, std::uint32_t t) { return shape(end, t); },
                     outcome_key_);
    if (const auto known = outcomes_.find(outcome_key_); known != outcomes_.end()) return known->second;
    const std::uint32_t list = readings_of(first_walk_, intern);
    outcomes_.emplace(outcome_key_, list);
    memo_words_ += outcome_key_.size() + kEntryWords;
    return list;
  }

  // What one token reads from one set of tokenizer states: kOver past the
  // readings limit, kOverLabels past the labels limit (over all words),
  // else kNoWords or the list `intern` numbers for its distinct label words,
  // sorted. The readings are counted before they are spelt, so none is
  // spelt past either limit. The first lexeme keeps its label, the ignore
  // terminal's too.
  template <typename Intern>
  std::uint32_t readings_of(const Walk& walk, const Intern& intern) {
    Continuation& top = top_;
    top.leaves.clear();
    top.branches.clear();
    top.readings = 0;
    top.labels = 0;
    for (std::uint32_t t : walk.ending) {
      if (usable(kNone, t)) add_leaf(top, static_cast<std::int32_t>(t));
    }
    for_each_inner_end(walk, kNone, [&](std::uint32_t end, std::uint32_t t) {
      add_branch(top, static_cast<std::int32_t>(t), continuation(end, t));
    });
    if (top.readings > max_) return kOver;
    if (top.labels > max_labels_) return kOverLabels;
    const WordList& words = speller_.spell(top);
    return words.empty() ? kNoWords : intern(words);
  }

  // Counts stop one past the larger limit; neither the cap nor the sum may
  // wrap, whatever limits the caller set.
  std::uint64_t saturated(std::uint64_t a, std::uint64_t b) const {
    constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t most = std::max(max_, max_labels_);
    const std::uint64_t cap = most == kMost ? kMost : most + 1;
    a = std::min(a, cap);
    b = std::min(b, cap);
    return a > cap - b ? cap : a + b;
  }

  void add_leaf(Continuation& c, std::int32_t label) {
    c.leaves.push_back(label);
    c.readings = saturated(c.readings, 1);
    c.labels = saturated(c.labels, label == Continuation::kNoLabel ? 0 : 1);
  }

  void add_branch(Continuation& c, std::int32_t label, const Continuation& rest) {
    if (rest.readings == 0) return;
    c.branches.emplace_back(label, &rest);
    c.readings = saturated(c.readings, rest.readings);
    std::uint64_t own = 0;
    if (label != Continuation::kNoLabel) own = rest.readings;
    c.labels = saturated(c.labels, saturated(own, rest.labels));
  }

  using Key = std::pair<std::uint32_t, std::uint32_t>;  // (width, terminal of the lexeme ending there)

  bool usable(std::uint32_t prev, std::uint64_t t) const {
    return in_mask(in_, t) && follow_allowed(in_.disallowed, prev, static_cast<std::uint32_t>(t));
  }

  // Calls f(end, t) per terminal t usable after `prev` whose lexeme, as
  // `walk` reads it, ends inside the token at width `end`, by terminal.
  template <typename F>
  void for_each_inner_end(const Walk& walk, std::uint32_t prev, const F& f) {
    for (std::size_t word = 0; word < walk.met.size(); ++word) {
      for (std::uint64_t bits = walk.met[word]; bits != 0; bits &= bits - 1) {
        const auto t = static_cast<std::uint32_t>(word * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
        const std::uint32_t end = walk.last_match[t];
        if (end < w_.size() && usable(prev, t)) f(end, t);
      }
    }
  }

  // Appends what a shape holds of a walk after `prev`: the terminals ending
  // with the token, then per lexeme ending inside it its terminal and
  // `after(end, terminal)`, the shape that follows it.
  template <typename After>
  void append_shape_key(const Walk& walk, std::uint32_t prev, const After& after, std::vector<std::uint32_t>& key) {
    key.push_back(static_cast<std::uint32_t>(walk.ending.size()));
    key.insert(key.end(), walk.ending.begin(), walk.ending.end());
    for_each_inner_end(walk, prev, [&](std::uint32_t end, std::uint32_t t) {
      key.push_back(t);
      key.push_back(after(end, t));
    });
  }

  // Walks the token from byte `pos` on, from the set `id`, which the byte
  // before `pos` reached (its matches count at width pos).
  void walk_from(std::uint32_t id, std::size_t pos, Walk& walk) {
    walk.reset(num_terminals_);
    std::size_t i = pos;
    const lexer::StateList& set = walker_.states(id);
    if (flat_steps_ && set.size() == 1) {
      std::uint32_t state = set[0];
      while (true) {
        for (std::uint32_t k = flat_matched_at_[state]; k < flat_matched_at_[state + 1]; ++k) {
          walk.match(flat_matched_[k], i);
        }
        if (i == w_.size()) break;
        state = in_.flat[std::size_t{state} * 256 + static_cast<std::uint8_t>(w_[i])];
        ++i;
        if (state == lexer::NO_TRANSITION) return;
      }
      if (state >= single_sets_.size()) single_sets_.resize(std::size_t{state} + 1, kNone);
      if (single_sets_[state] == kNone) single_sets_[state] = walker_.intern(lexer::StateList{state});
      walk.ending = labels(single_sets_[state]).ending;
      return;
    }
    while (true) {
      for (std::uint32_t t : labels(id).matched) walk.match(t, i);
      if (i == w_.size()) break;
      id = walker_.step(id, static_cast<std::uint8_t>(w_[i]));
      ++i;
      if (id == SetWalker::kDead) return;
    }
    walk.ending = labels(id).ending;
  }

  // Per set: the terminals of the mask its states match, and those of the
  // mask that end or may continue there.
  struct SetLabels {
    std::vector<std::uint32_t> matched, ending;
  };
  const SetLabels& labels(std::uint32_t id) {
    std::optional<SetLabels>* cell = &transient_labels_;
    if (id == SetWalker::kTransient) {
      transient_labels_.reset();
    } else {
      if (id >= labels_.size()) labels_.resize(std::size_t{id} + 1);
      cell = &labels_[id];
    }
    std::optional<SetLabels>& slot = *cell;
    if (!slot) {
      slot.emplace();
      for (std::uint32_t s : walker_.states(id)) append_mask_labels(in_, s, slot->matched, slot->ending);
      sort_unique(slot->matched);
      sort_unique(slot->ending);
    }
    return *slot;
  }

  // The walk of a later lexeme starting at byte pos (0 < pos < size).
  const Walk& walk_at(std::size_t pos) {
    Walk& walk = walks_[pos];
    if (walked_[pos] != token_stamp_) {
      walked_[pos] = token_stamp_;
      const std::uint32_t first = walker_.step(reset_, static_cast<std::uint8_t>(w_[pos]));
      if (first == SetWalker::kDead) {
        walk.reset(num_terminals_);
      } else {
        walk_from(first, pos + 1, walk);
      }
    }
    return walk;
  }

  // The keys below `root` (itself included) that `known` does not hold,
  // found with an explicit stack, in decreasing width: each comes after
  // every key it reads.
  // The list returned is this reader's scratch: valid until the next call,
  // which no caller makes while it reads the list.
  template <typename Known>
  const std::vector<Key>& needed_below(const Key& root, const Known& known) {
    std::vector<Key>& needed = below_needed_;
    needed.clear();
    std::vector<Key>& stack = below_stack_;
    absl::flat_hash_set<Key>& seen = below_seen_;
    stack.assign(1, root);
    seen.clear();
    seen.insert(root);
    while (!stack.empty()) {
      const Key key = stack.back();
      stack.pop_back();
      needed.push_back(key);
      const Walk& walk = walk_at(key.first);
      for_each_inner_end(walk, key.second, [&](std::uint32_t end, std::uint32_t t) {
        const Key child{end, t};
        if (!known(child) && seen.insert(child).second) stack.push_back(child);
      });
    }
    std::sort(needed.begin(), needed.end(), [](const Key& a, const Key& b) {
      return a.first > b.first || (a.first == b.first && a.second < b.second);
    });
    return needed;
  }

  // The readings of the rest of the token after a lexeme with terminal
  // `prev` ending at width `pos`, evaluated in decreasing width.
  const Continuation& continuation(std::uint32_t pos, std::uint32_t prev) {
    const Key root{pos, prev};
    if (auto it = continuations_.find(root); it != continuations_.end()) return continuation_pool_[it->second];
    for (const Key& key : needed_below(root, [&](const Key& k) { return continuations_.contains(k); })) {
      const std::uint32_t slot = fresh_continuation();
      evaluate(key, continuation_pool_[slot]);
      continuations_.emplace(key, slot);
    }
    return continuation_pool_[continuations_.at(root)];
  }

  // An empty continuation of the pool; the slots of earlier tokens are
  // reused, so that their buffers serve again.
  std::uint32_t fresh_continuation() {
    if (continuations_used_ == continuation_pool_.size()) continuation_pool_.emplace_back();
    Continuation& c = continuation_pool_[continuations_used_];
    c.leaves.clear();
    c.branches.clear();
    c.readings = 0;
    c.labels = 0;
    return static_cast<std::uint32_t>(continuations_used_++);
  }

  // The shape of that continuation, shared by every token: a number for
  // `prev`, the terminals ending with the token after it and, per terminal
  // usable after `prev` whose lexeme ends inside the rest, the shape after
  // that one. `evaluate` reads nothing else (the widths only as positions in
  // the same rest), so equal shapes spell equal readings.
  std::uint32_t shape(std::uint32_t pos, std::uint32_t prev) {
    const auto packed = [](const Key& k) { return (std::uint64_t{k.first} << 32) | k.second; };
    const Key root{pos, prev};
    if (auto it = token_shapes_.find(packed(root)); it != token_shapes_.end()) return it->second;
    // A later lexeme that runs in one looping state to the end has the
    // shape of that state after `prev`, in any token.
    std::optional<std::uint64_t> loop;
    if (const std::uint32_t first = walker_.step(reset_, static_cast<std::uint8_t>(w_[pos]));
        first != SetWalker::kDead) {
      if (const std::optional<std::uint32_t> state = looping_state(first, pos + 1)) {
        loop = (std::uint64_t{*state} << 32) | prev;
        if (auto it = loop_shapes_.find(*loop); it != loop_shapes_.end()) {
          token_shapes_.emplace(packed(root), it->second);
          return it->second;
        }
      }
    }
    for (const Key& key : needed_below(root, [&](const Key& k) { return token_shapes_.contains(packed(k)); })) {
      shape_key_.assign(1, key.second);
      append_shape_key(
          walk_at(key.first), key.second,
          [&](std::uint32_t end, std::uint32_t t) { return token_shapes_.at(packed(Key{end, t})); }, shape_key_);
      const auto [it, fresh] = shape_ids_.try_emplace(shape_key_, static_cast<std::uint32_t>(shape_ids_.size()));
      if (fresh) memo_words_ += shape_key_.size() + kEntryWords;
      token_shapes_.emplace(packed(key), it->second);
    }
    const std::uint32_t id = token_shapes_.at(packed(root));
    if (loop) loop_shapes_.emplace(*loop, id);
    return id;
  }

  // One continuation from those of larger widths, already evaluated. Later
  // lexemes drop the ignore terminal's label.
  void evaluate(const Key& key, Continuation& out) {
    const auto [pos, prev] = key;
    const Walk& walk = walk_at(pos);
    const auto label_of = [&](std::uint32_t t) {
      return in_.ignore && t == *in_.ignore ? Continuation::kNoLabel : static_cast<std::int32_t>(t);
    };
    for (std::uint32_t t : walk.ending) {
      if (usable(prev, t)) add_leaf(out, label_of(t));
    }
    for_each_inner_end(walk, prev, [&](std::uint32_t end, std::uint32_t t) {
      add_branch(out, label_of(t), continuation_pool_[continuations_.at({end, t})]);
    });
  }

  const Inputs& in_;
  std::uint64_t max_;
  std::uint64_t max_labels_;
  std::size_t num_terminals_;
  bool flat_steps_;
  SetWalker walker_;
  std::uint32_t reset_;
  std::vector<std::optional<SetLabels>> labels_;
  std::optional<SetLabels> transient_labels_;  // of the transient set, found anew each time
  std::vector<std::uint32_t> single_sets_;  // per state where a flat walk ends: its set's id
  // Per state of a flat walk, the terminals of the mask it matches.
  std::vector<std::uint32_t> flat_matched_at_;  // offsets, one past the last state
  std::vector<std::uint32_t> flat_matched_;
  std::vector<std::array<std::uint64_t, 4>> loops_;  // per state, the bytes that keep it
  std::vector<std::optional<std::uint32_t>> loop_outcomes_;  // per state, once a token looped in it
  std::vector<std::array<std::uint64_t, 4>> suffix_bytes_;   // per position, the bytes of the token from it
  std::string_view w_;
  std::vector<Walk> walks_;             // by position; current where `walked_` holds the token's stamp
  std::vector<std::uint64_t> walked_;
  std::uint64_t token_stamp_ = 0;
  Walk first_walk_;  // scratch of the first lexeme's walk
  Continuation top_;  // scratch of the first lexeme's readings
  WordSpeller speller_;
  // This token's continuations, by key, as slots of the pool; the pool's
  // elements stay put as it grows, so branches may point into it.
  absl::flat_hash_map<Key, std::uint32_t> continuations_;
  std::deque<Continuation> continuation_pool_;
  std::size_t continuations_used_ = 0;
  std::vector<Key> below_stack_, below_needed_;  // needed_below's scratch
  absl::flat_hash_set<Key> below_seen_;
  // Continuation shapes: numbered over the build by their content (until
  // the budget drops them), and per token by (width, terminal).
  static constexpr std::size_t kMemoWordsBudget = std::size_t{1} << 23;  // about 32 MiB
  static constexpr std::size_t kEntryWords = 16;  // a key's own allocation and slot
  std::size_t memo_words_ = 0;
  absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t> shape_ids_;
  absl::flat_hash_map<std::uint64_t, std::uint32_t> token_shapes_;
  absl::flat_hash_map<std::uint64_t, std::uint32_t> loop_shapes_;  // by (looping state, prev)
  std::vector<std::uint32_t> shape_key_;
  // The readings of every first-lexeme walk met, by from_first_step's key.
  absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t> outcomes_;
  std::vector<std::uint32_t> outcome_key_;
};

// Per state the tokens, both ascending: the trie is filled state by state
// and, within a state, token by token.
using PairRows = std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>>;

using TrieNode = ReadingTrieNode;

Weight weight_of(std::span<const NodeRow> rows, const std::vector<weight::SharedTokenSet>& sets) {
  weight::CompactRangeBuilder builder;
  for (const NodeRow& row : rows) builder.push(row.tsid, row.tsid, sets[row.set]);
  return std::move(builder).finish();
}

PairRows rows_of(std::span<const NodeRow> rows, const TokenSetPool& pool) {
  PairRows out;
  for (const NodeRow& row : rows) out.emplace_back(row.tsid, pool.tokens(row.set));
  return out;
}

// The rows of the words through the trie's nodes, or ending there: per node
// class, with the class of every node.
struct ClassRows {
  NodeClasses classes;
  OwnerRows rows;
  std::span<const NodeRow> of(std::uint32_t node) const { return rows.of(classes.of[node]); }
};

// The label trie as the walk leaves it: children in the nodes, the rows
// beside them.
struct LabelTrie {
  std::vector<TrieNode> nodes;
  TokenSetPool sets;
  ClassRows through;
  ClassRows ending;
};

// Classes of lone tokenizer states for the first lexeme's walk, which sees
// at each byte the terminals of the mask matched and, where the token ends,
// those of the mask that end or may continue. Only the states the first
// steps reach alone, and what they reach, are classed.
std::optional<ReachableLoneStateClasses> first_lexeme_classes(const Inputs& in, const vocab::VocabEntries& entries,
                                                              const FirstSteps& steps) {
  const lexer::Tokenizer& tk = *in.tokenizer;
  std::vector<std::uint32_t> roots;
  for (int b = 0; b < 256; ++b) {
    for (const FirstStepGroup& group : steps.groups(static_cast<std::uint8_t>(b))) {
      if (group.after.size() == 1) roots.push_back(group.after[0]);
    }
  }
  absl::flat_hash_map<std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>, std::uint32_t> ids{{{}, 0}};
  return lone_state_classes(tk, entries, [&](std::uint32_t s) {
    std::vector<std::uint32_t> matched, ending;
    append_mask_labels(in, s, matched, ending);
    sort_unique(matched);
    sort_unique(ending);
    return ids.try_emplace({std::move(matched), std::move(ending)}, static_cast<std::uint32_t>(ids.size()))
        .first->second;
  }, roots, in.flat);
}

// Whether classing the lone after-states can save more than it costs. The
// classes only share outcomes that are equal anyway, so the table is the
// same either way. Refining costs 2-4 us a tokenizer state, while a shared
// outcome saves little: the reader already memoises outcomes by the first
// walk's shape, so a (token, group) pair the classes spare costs about
// 0.1 us. Over the 700-schema corpus the classes lost in 447 of 452 builds
// that passed 32 bytes a state (the boundary partitions' 2,000-6,000 states
// at 50-1,700 bytes a state: 2-9 ms each) and won only above 11,000 bytes a
// state (a few hundred states read by 100k+ tokens), hence 4,096
// (QUENLOR_L2P_REFERENCE_LONE_CLASSES_MIN_BYTES).
bool lone_classes_pay(const vocab::VocabEntries& entries, const FirstSteps& steps, std::uint32_t num_states,
                      std::uint64_t min_bytes) {
  const std::uint64_t enough = min_bytes * num_states;
  if (enough == 0) return true;
  std::uint64_t walked = 0;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const std::string_view w = entries.bytes_at(k);
    if (w.empty()) continue;
    for (const FirstStepGroup& group : steps.groups(static_cast<std::uint8_t>(w[0]))) {
      if (group.after.size() == 1) walked += w.size();
    }
    if (walked >= enough) return true;
  }
  return false;
}

// The classes the build reads through: per TSID its representative raw
// state (ascending TSIDs), and the tokens it reads, one per token class of
// `token_map` (entry k stands for class k).
struct ReadingClasses {
  ManyToOneIdMap state_map;
  std::vector<std::uint32_t> tsid_state;
  std::optional<vocab::Vocab> representatives;  // none: every token of the vocabulary
  std::optional<ManyToOneIdMap> token_map;       // token id -> entry of `representatives`
  double analysis_ms = 0;
};

// The analysis serves tokenizers without virtual runtimes, of at least
// QUENLOR_L2P_REFERENCE_ANALYSIS_MIN_STATES states: on smaller ones reading
// every token from every state costs less than the analysis.
bool analysis_serves(const Inputs& in, const L2pSettings& settings) {
  const lexer::Tokenizer& tk = *in.tokenizer;
  return !settings.reference_identity_maps && !tk.has_virtual_runtime() && in.vocab->size() > 0 &&
         tk.num_states() >= settings.reference_analysis_min_states;
}

// Partitions "p7" and "p8" are analysed on one raw state per class of
// their token-position quotient, unless QUENLOR_DISABLE_L2P_GLOBAL_TOKEN_POSITION
// says otherwise or a boundary scope fixes the states read.
std::optional<GlobalTokenPositionStateViews> token_position_views(const Inputs& in, const L2pSettings& settings) {
  if ((in.label != "p7" && in.label != "p8") || in.domain != nullptr || settings.global_token_position_disabled) {
    return std::nullopt;
  }
  const bool full = in.flat.size() == std::size_t{in.tokenizer->num_states()} * 256;
  return compute_global_token_position_state_views(*in.tokenizer, *in.vocab,
                                                   full ? std::optional(in.flat) : std::nullopt, settings);
}

// `cache` carries the shared flat table for the call (only its table is
// read); `positions` holds the token-position quotient the request borrows.
equivalence_analysis::AnalysisRequest analysis_request(const Inputs& in, FlatTransitionCache& cache,
                                                       std::optional<GlobalTokenPositionStateViews>& positions,
                                                       const L2pSettings& settings) {
  equivalence_analysis::AnalysisRequest request;
  positions = token_position_views(in, settings);
  if (positions) request.token_position_quotient = &positions->quotient;
  cache.flat_trans = in.flat_table;
  if (cache.flat_trans) request.flat_transition_cache = &cache;
  request.partition_label = in.label;
  request.tokenizer = in.tokenizer;
  request.vocab = in.vocab;
  request.disallowed_follows = in.disallowed;
  request.ignored_terminal = in.ignore;
  request.skip_disallowed_normalization = true;  // the inputs' relation is already ignore-transparent
  request.terminal_mask = in.mask;
  return request;
}

// The combined analysis's classes where it serves; one TSID per raw state
// and every token read otherwise, or under QUENLOR_L2P_REFERENCE_IDENTITY_MAPS.
ReadingClasses reading_classes(const Inputs& in, const L2pSettings& settings) {
  const lexer::Tokenizer& tk = *in.tokenizer;
  const std::uint32_t n = tk.num_states();
  ReadingClasses out;
  if (!analysis_serves(in, settings)) {
    out.tsid_state.resize(n);
    for (std::uint32_t s = 0; s < n; ++s) out.tsid_state[s] = s;
    out.state_map = ManyToOneIdMap::from_singleton_original_to_internal_with_representatives(out.tsid_state,
                                                                                             out.tsid_state);
    return out;
  }
  const Clock::time_point start = Clock::now();
  FlatTransitionCache cache;
  std::optional<GlobalTokenPositionStateViews> positions;
  equivalence_analysis::CombinedEquivalenceAnalysis analysis =
      equivalence_analysis::analyze_equivalences_with_group_filter(analysis_request(in, cache, positions, settings),
                                                                   settings);
  base::stop_if_an_earlier_item_failed();
  out.state_map = std::move(analysis.id_map.tokenizer_states);
  QUENLOR_INVARIANT(out.state_map.original_to_internal.size() == n &&
                        std::none_of(out.state_map.original_to_internal.begin(),
                                     out.state_map.original_to_internal.end(),
                                     [](std::uint32_t c) { return c == artifact::kUnmapped; }),
                    "the equivalence analysis must class every tokenizer state");
  out.tsid_state = out.state_map.representative_original_ids;
  ManyToOneIdMap& tokens = analysis.id_map.vocab_tokens;
  std::vector<std::pair<vocab::TokenId, std::string>> pairs;
  pairs.reserve(tokens.num_classes());
  const vocab::VocabEntries& entries = in.vocab->entries();
  // A few representatives: each found by search, not through a table over every id.
  for (std::uint32_t id : tokens.representative_original_ids) {
    const std::optional<std::size_t> at = entries.find(id);
    QUENLOR_INVARIANT(at.has_value(), "a token class's representative lies outside the vocabulary");
    pairs.emplace_back(id, entries.bytes_at(*at));
  }
  // Classes are numbered by their representative, the smallest member, so
  // entry k of the representatives' vocabulary is class k.
  out.representatives = vocab::Vocab::create(std::move(pairs));
  out.token_map = std::move(tokens);
  out.analysis_ms = ms_since(start);
  return out;
}

TokenClasses token_classes_under(const Inputs& in, bool vocab_only, const L2pSettings& settings) {
  TokenClasses out;
  if (!analysis_serves(in, settings)) {
    out.map = boundary_token_classes(in, settings);
    return out;
  }
  FlatTransitionCache cache;
  std::optional<GlobalTokenPositionStateViews> positions;
  equivalence_analysis::AnalysisRequest request = analysis_request(in, cache, positions, settings);
  request.state_map = in.state_map;
  equivalence_analysis::CombinedEquivalenceAnalysis analysis =
      vocab_only ? equivalence_analysis::analyze_vocab_equivalences_with_group_filter(request, settings)
                 : equivalence_analysis::analyze_equivalences_with_group_filter(request, settings);
  out.map = std::move(analysis.id_map.vocab_tokens);
  out.vocab_equiv_ms = analysis.vocab_equiv_ms;
  out.exact_state_ms = analysis.exact_state_equiv_ms;
  out.analysis_view_ms = analysis.analysis_view_build_ms;
  return out;
}

// One build: the working state of its steps and one short function per
// step, called in order by run below.
struct ReferenceRun {
  static constexpr std::uint32_t kNoWords = TokenReader::kNoWords;
  static constexpr std::uint32_t kOver = TokenReader::kOver;
  static constexpr std::uint32_t kOverLabels = TokenReader::kOverLabels;

  const Inputs& in_full;
  const L2pSettings& settings;
  const Clock::time_point start = Clock::now();
  const lexer::Tokenizer& tokenizer;
  const std::uint32_t num_states;
  dwa_merge::LocalIdMapTerminalDwa out;
  // The classes read and the vocabulary read under them.
  ReadingClasses reading;
  std::optional<vocab::Vocab> class_tokens;
  Inputs in;
  const vocab::VocabEntries* entries = nullptr;
  std::span<const std::uint32_t> tsid_state;
  bool fixed = false;
  std::uint32_t tsid_count = 0;
  // The per-token word lists, by first-step group.
  native_boundary::NativeSwitches native_switches;
  std::uint64_t max_readings = 0, max_labels = 0, max_pairs = 0, max_words = 0;
  Clock::time_point dwa_start;
  std::optional<FirstSteps> first_steps;
  std::optional<TokenReader> reader;
  std::vector<WordList> word_lists;
  // The lists' ids, hashed and compared by the words they name, so that a
  // list of words finds its id.
  struct ListHash {
    using is_transparent = void;
    const std::vector<WordList>* lists;
    std::size_t operator()(std::uint32_t id) const { return (*this)((*lists)[id]); }
    std::size_t operator()(const WordList& words) const { return absl::Hash<WordList>()(words); }
  };
  struct ListEq {
    using is_transparent = void;
    const std::vector<WordList>* lists;
    const WordList& words(std::uint32_t id) const { return (*lists)[id]; }
    const WordList& words(const WordList& list) const { return list; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return words(a) == words(b);
    }
  };
  absl::flat_hash_set<std::uint32_t, ListHash, ListEq> list_ids{0, ListHash{&word_lists}, ListEq{&word_lists}};
  GroupOutcomes table;
  // The distinct words of the lists, numbered as first read and spelt one
  // after another (word i's labels from word_start[i] on), and per list the
  // numbers of its words (list i's from word_of_list_at[i] on). A word is
  // found by its labels through a node-based set of numbers: it may outgrow
  // the allocation-failure reserve, and a flat table that fails to grow
  // cannot be destroyed.
  std::vector<std::int32_t> word_labels;
  std::vector<std::size_t> word_start{0};
  std::string_view word_key(std::uint32_t id) const {
    return {reinterpret_cast<const char*>(word_labels.data() + word_start[id]),
            (word_start[id + 1] - word_start[id]) * sizeof(std::int32_t)};
  }
  struct WordHash {
    using is_transparent = void;
    const ReferenceRun* run;
    std::size_t operator()(std::string_view key) const { return absl::Hash<std::string_view>()(key); }
    std::size_t operator()(std::uint32_t id) const { return (*this)(run->word_key(id)); }
  };
  struct WordEq {
    using is_transparent = void;
    const ReferenceRun* run;
    std::string_view key(std::uint32_t id) const { return run->word_key(id); }
    std::string_view key(std::string_view key) const { return key; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return key(a) == key(b);
    }
  };
  std::unordered_set<std::uint32_t, WordHash, WordEq> word_ids{0, WordHash{this}, WordEq{this}};
  std::vector<std::uint32_t> word_of_list;
  std::vector<std::size_t> word_of_list_at;
  std::uint64_t pairs = 0;
  bool any_over = false;
  // Token classes.
  std::vector<std::uint32_t> token_class;
  std::uint32_t num_classes = 0;
  std::vector<bool> representative;  // first token of its class
  // Stage walls for the profile line: the state classes (the analysis
  // included) and the tokens' readings, the token classes, the label trie.
  double read_ms = 0, classes_ms = 0, trie_ms = 0;

  ReferenceRun(const Inputs& i, const L2pSettings& s)
      : in_full(i), settings(s), tokenizer(*i.tokenizer), num_states(tokenizer.num_states()), in(i) {}
  // The list set points into this run's own lists.
  ReferenceRun(const ReferenceRun&) = delete;

  // The TSID of the i-th read state: its rank, or its fixed class.
  std::uint32_t tsid_of(std::uint32_t i) const { return fixed ? in_full.fixed_reads[i].first : i; }

  // Only the token map is wanted: tokens that read alike share a class.
  dwa_merge::LocalIdMapTerminalDwa map_only() {
    std::vector<std::uint32_t> states(num_states);
    for (std::uint32_t s = 0; s < num_states; ++s) states[s] = s;
    out.id_map.tokenizer_states = ManyToOneIdMap::from_singleton_original_to_internal_with_representatives(states, states);
    out.id_map.vocab_tokens = token_classes_under(in_full, true, settings).map;
    out.profile.id_map_ms = ms_since(start);
    return std::move(out);
  }

  // The state classes read (fixed, the domain's or the analysis's) and the
  // vocabulary read under them.
  void read_classes() {
    // Fixed maps: one token per class, read under its class id.
    if (in_full.fixed_maps != nullptr) {
      const ManyToOneIdMap& classes = in_full.fixed_maps->vocab_tokens;
      const vocab::VocabEntries& all = in_full.vocab->entries();
      std::vector<std::pair<vocab::TokenId, std::string>> token_pairs;
      for (std::uint32_t k = 0; k < classes.num_classes(); ++k) {
        const std::optional<std::size_t> at = all.find(classes.representative_original_ids.at(k));
        QUENLOR_INVARIANT(at.has_value(), "fixed token class without its representative in the vocabulary");
        token_pairs.emplace_back(k, std::string(all.bytes_at(*at)));
      }
      class_tokens = vocab::Vocab::create(std::move(token_pairs));
      reading.state_map = in_full.fixed_maps->tokenizer_states;
      for (const auto& [tsid, state] : in_full.fixed_reads) reading.tsid_state.push_back(state);
    } else if (in_full.domain != nullptr) {
      QUENLOR_INVARIANT(in_full.domain->original_to_internal.size() == num_states,
                        "L2P reference domain does not cover the tokenizer states");
      reading.tsid_state = in_full.domain->representative_original_ids;
      reading.state_map = *in_full.domain;
    } else {
      reading = reading_classes(in_full, settings);
    }
    if (reading.representatives) in.vocab = &*reading.representatives;
    if (class_tokens) in.vocab = &*class_tokens;
    entries = &in.vocab->entries();
    tsid_state = reading.tsid_state;
    fixed = in_full.fixed_maps != nullptr;
    tsid_count = static_cast<std::uint32_t>(fixed ? reading.state_map.num_classes() : tsid_state.size());
    out.id_map.tokenizer_states = std::move(reading.state_map);
    out.profile.id_map_ms = ms_since(start);
  }

  // Tokens outer, so that a token's continuations are shared by all start
  // states: per token, one word list (or none, or over the limit) per group
  // of its first byte. The state-major walks below read them back through
  // each state's group.
  void read_tokens() {
    base::stop_if_an_earlier_item_failed();
    native_switches = settings.native;
    max_readings = settings.reference_max_readings_per_token;
    max_labels = settings.reference_max_labels_per_token;
    max_pairs = settings.reference_max_pairs;
    max_words = settings.reference_max_words;
    dwa_start = Clock::now();
    // A token's readings depend on its start state only through the set its
    // first byte reaches.
    std::vector<std::uint32_t> read_states(tsid_state.begin(), tsid_state.end());
    std::sort(read_states.begin(), read_states.end());
    if (read_states.size() == num_states) {
      for (std::uint32_t s = 0; s < num_states; ++s) read_states[s] = s;
    }
    first_steps.emplace(tokenizer_first_steps(tokenizer, read_states, *entries, in.flat));
    const lexer::StateList reset = tokenizer.execute_from_state_end_only(std::string_view(), 0);
    reader.emplace(in, max_readings, max_labels, reset);
    // Few distinct lists recur over many tokens: each is numbered when first
    // met, and found again by its words.
    const auto intern_list = [&](const WordList& words) {
      if (const auto known = list_ids.find(words); known != list_ids.end()) return *known;
      number_words(words);
      const auto id = static_cast<std::uint32_t>(word_lists.size());
      word_lists.push_back(words);
      list_ids.insert(id);
      return id;
    };
    std::array<std::vector<std::uint32_t>, 256> group_sets;  // per first byte, per group: its set's id
    for (int b = 0; b < 256; ++b) {
      for (const FirstStepGroup& step : first_steps->groups(static_cast<std::uint8_t>(b))) {
        group_sets[b].push_back(reader->set_id(step.after));
      }
    }
    const std::optional<ReachableLoneStateClasses> classes =
        lone_classes_pay(*entries, *first_steps, num_states, settings.reference_lone_classes_min_bytes)
            ? first_lexeme_classes(in, *entries, *first_steps)
            : std::nullopt;
    table = group_outcomes(
        *first_steps, *entries, classes ? &*classes : nullptr, num_states,
        [&](std::size_t k) {
          memory::throw_if_memory_exhausted();
          reader->start(entries->bytes_at(k));
        },
        [&](std::size_t k, std::size_t g) {
          return reader->from_first_step(group_sets[static_cast<std::uint8_t>(entries->bytes_at(k)[0])][g],
                                         intern_list);
        });
  }

  // Numbers the words of a new list. The distinct words are the trie's:
  // past their limit the build stops here, before it spells more.
  void number_words(const WordList& words) {
    word_of_list_at.push_back(word_of_list.size());
    for (std::size_t w = 0; w < words.size(); ++w) {
      const std::span<const std::int32_t> word = words.word(w);
      const std::string_view key(reinterpret_cast<const char*>(word.data()), word.size_bytes());
      auto it = word_ids.find(key);
      if (it == word_ids.end()) {
        if (word_ids.size() >= max_words) {
          fail_compilation_resource_limit("the L2P reference reads more than " + std::to_string(max_words) +
                                              " distinct words (QUENLOR_L2P_REFERENCE_MAX_WORDS)",
                                          {"QUENLOR_L2P_REFERENCE_MAX_WORDS"});
        }
        const auto id = static_cast<std::uint32_t>(word_ids.size());
        word_labels.insert(word_labels.end(), word.begin(), word.end());
        try {
          word_start.push_back(word_labels.size());
          it = word_ids.insert(id).first;
        } catch (...) {
          word_start.resize(id + 1);
          word_labels.resize(word_start.back());
          throw;
        }
      }
      word_of_list.push_back(*it);
    }
  }

  // The entries all (state, token) pairs hold, and whether any token is over
  // the readings limit.
  void count_pairs() {
    for (std::size_t k = 0; k < entries->size(); ++k) {
      if (table.column[k] < 0) continue;
      const std::span<const FirstStepGroup> groups =
          first_steps->groups(static_cast<std::uint8_t>(entries->bytes_at(k)[0]));
      for (std::size_t g = 0; g < groups.size(); ++g) {
        const std::uint32_t list = table.values[table.offset[k] + g];
        if (list == kOver || list == kOverLabels) any_over = true;
        if (list < kOverLabels) pairs += groups[g].states.size() * word_lists[list].size();
      }
    }
  }

  // When a limit is passed, the one a state-major walk meets first: a token
  // over the readings limit stops before its entries count.
  [[noreturn]] void fail_first_limit() const {
    std::uint64_t seen = 0;
    for (std::uint32_t s : tsid_state) {
      const std::span<const std::uint32_t> state_groups = first_steps->state_groups(s);
      for (std::size_t k = 0; k < entries->size(); ++k) {
        const std::uint32_t list = table.of(state_groups, k, kNoWords);
        if (list == kNoWords) continue;
        if (list == kOver) {
          fail_compilation_resource_limit("token of " + std::to_string(entries->bytes_at(k).size()) +
                                          " bytes has more than " + std::to_string(max_readings) +
                                          " readings from tokenizer state " + std::to_string(s) +
                                          " (QUENLOR_L2P_REFERENCE_MAX_READINGS_PER_TOKEN)",
                                          {"QUENLOR_L2P_REFERENCE_MAX_READINGS_PER_TOKEN"});
        }
        if (list == kOverLabels) {
          fail_compilation_resource_limit("the readings of a token of " + std::to_string(entries->bytes_at(k).size()) +
                                          " bytes from tokenizer state " + std::to_string(s) + " spell more than " +
                                          std::to_string(max_labels) +
                                          " labels (QUENLOR_L2P_REFERENCE_MAX_LABELS_PER_TOKEN)",
                                          {"QUENLOR_L2P_REFERENCE_MAX_LABELS_PER_TOKEN"});
        }
        seen += word_lists[list].size();
        if (seen > max_pairs) {
          fail_compilation_resource_limit("the L2P reference build holds more than " + std::to_string(max_pairs) +
                                          " (state, token, word) entries (QUENLOR_L2P_REFERENCE_MAX_PAIRS)",
                                          {"QUENLOR_L2P_REFERENCE_MAX_PAIRS"});
        }
      }
    }
    fail_internal_invariant("an L2P reference limit was passed but no state meets it");
  }

  // Tokens whose (state, word list) columns are equal read alike from every
  // state: they share one internal token, numbered by first token.
  void classify_tokens() {
    token_class.assign(entries->size(), 0);
    representative.assign(entries->size(), false);
    // A column follows from the first byte's column and the token's lists
    // per group; it is spelt out once per such pair.
    // Classes are numbered by first token, so both lookups may hash.
    absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t> class_of_cells;
    absl::flat_hash_map<std::vector<std::uint64_t>, std::uint32_t> class_of_column;
    std::vector<std::uint32_t> cells;
    std::vector<std::uint64_t> column;
    for (std::size_t k = 0; fixed && k < entries->size(); ++k) {
      token_class[k] = static_cast<std::uint32_t>(k);
      representative[k] = true;
      ++num_classes;
    }
    for (std::size_t k = 0; !fixed && k < entries->size(); ++k) {
      cells.assign(1, static_cast<std::uint32_t>(table.column[k]));
      if (table.column[k] >= 0) {
        const std::size_t n = first_steps->groups(static_cast<std::uint8_t>(entries->bytes_at(k)[0])).size();
        cells.insert(cells.end(), table.values.begin() + static_cast<std::ptrdiff_t>(table.offset[k]),
                     table.values.begin() + static_cast<std::ptrdiff_t>(table.offset[k] + n));
      }
      if (const auto known = class_of_cells.find(cells); known != class_of_cells.end()) {
        token_class[k] = known->second;
        continue;
      }
      column.clear();
      for (std::uint32_t tsid = 0; tsid < tsid_state.size(); ++tsid) {
        const std::uint32_t list = table.of(first_steps->state_groups(tsid_state[tsid]), k, kNoWords);
        if (list != kNoWords) column.push_back((std::uint64_t{tsid} << 32) | list);
      }
      const auto [it, fresh] = class_of_column.try_emplace(column, num_classes);
      class_of_cells.emplace(cells, it->second);
      if (fresh) {
        ++num_classes;
        representative[k] = true;
      }
      token_class[k] = it->second;
    }
  }

  void token_map() {
    if (fixed) {
      out.id_map.vocab_tokens = in_full.fixed_maps->vocab_tokens;
      return;
    }
    // Through the analysis's token classes when the representatives were read.
    std::vector<std::uint32_t> forward(std::size_t{in_full.vocab->max_token_id()} + 1, artifact::kUnmapped);
    if (reading.token_map) {
      const std::vector<std::uint32_t>& analysed = reading.token_map->original_to_internal;
      for (vocab::TokenId id : in_full.vocab->entries().ids()) forward[id] = token_class[analysed[id]];
    } else {
      for (std::size_t k = 0; k < entries->size(); ++k) forward[entries->id_at(k)] = token_class[k];
    }
    out.id_map.vocab_tokens = ManyToOneIdMap::from_original_to_internal_with_mapped(std::move(forward), num_classes,
                                                                                     in_full.vocab->entries().ids());
  }

  // A word list's trie nodes, word after word, found the first time the
  // list is met: nodes are numbered in the order the state-major walk first
  // reaches them. Only representatives are walked; their classes ascend with
  // the token. Then per TSID the tokens are grouped by the list they read,
  // and each group goes once to every node class of its list.
  LabelTrie label_trie() const {
    std::vector<std::size_t> representatives;
    for (std::size_t k = 0; k < entries->size(); ++k) {
      if (representative[k]) representatives.push_back(k);
    }
    LabelTrie out;
    std::vector<TrieNode>& trie = out.nodes;
    trie.emplace_back();
    // Per list met: the distinct nodes its words pass through, and those
    // they end at. A word's path is found in the trie once, however many
    // lists hold it.
    FlatLists through(word_lists.size()), ending(word_lists.size());
    std::vector<bool> met(word_lists.size(), false);
    struct Path {
      std::uint32_t offset, size;
    };
    std::vector<Path> path_of(word_ids.size(), Path{kNone, 0});  // by word number
    std::vector<std::uint32_t> paths;
    std::vector<std::uint32_t> last_list;  // per node: the last list it joined
    const auto meet = [&](std::uint32_t list) {
      memory::throw_if_memory_exhausted();
      met[list] = true;
      through.start(list);
      ending.start(list);
      const WordList& words = word_lists[list];
      for (std::size_t w = 0; w < words.size(); ++w) {
        const std::span<const std::int32_t> word = words.word(w);
        Path& known = path_of[word_of_list[word_of_list_at[list] + w]];
        if (known.offset == kNone) {
          known.offset = static_cast<std::uint32_t>(paths.size());
          std::uint32_t node = 0;
          for (std::int32_t label : word) {
            auto [child, inserted] = trie[node].children.try_emplace(label, static_cast<std::uint32_t>(trie.size()));
            if (inserted) trie.emplace_back();
            node = child->second;
            paths.push_back(node);
          }
          known.size = static_cast<std::uint32_t>(word.size());
          last_list.resize(trie.size(), kNone);
        }
        const std::span<const std::uint32_t> path(paths.data() + known.offset, known.size);
        for (std::uint32_t node : path) {
          if (last_list[node] == list) continue;
          last_list[node] = list;
          through.add(node);
        }
        ending.add(path.empty() ? 0 : path.back());
      }
    };
    const auto list_at = [&](std::span<const std::uint32_t> state_groups, std::size_t k) {
      return table.of(state_groups, k, kNoWords);
    };
    for (std::uint32_t i = 0; i < tsid_state.size(); ++i) {
      const std::span<const std::uint32_t> state_groups = first_steps->state_groups(tsid_state[i]);
      for (std::size_t k : representatives) {
        const std::uint32_t list = list_at(state_groups, k);
        if (list != kNoWords && !met[list]) meet(list);
      }
    }
    out.through.classes = node_classes(trie.size(), through);
    out.ending.classes = node_classes(trie.size(), ending);
    // Fixed maps may read several raw states under one TSID, one after
    // another: a node's row of that TSID unites their tokens.
    RowSpreader spreader(word_lists.size());
    for (std::uint32_t i = 0; i < tsid_state.size();) {
      const std::uint32_t tsid = tsid_of(i);
      for (; i < tsid_state.size() && tsid_of(i) == tsid; ++i) {
        const std::span<const std::uint32_t> state_groups = first_steps->state_groups(tsid_state[i]);
        for (std::size_t k : representatives) {
          const std::uint32_t list = list_at(state_groups, k);
          if (list != kNoWords) spreader.add_token(list, token_class[k]);
        }
      }
      spreader.spread(tsid, out.through.classes, out.sets, out.through.rows);
      spreader.spread(tsid, out.ending.classes, out.sets, out.ending.rows);
      spreader.next_tsid();
    }
    out.through.rows.finish(out.through.classes.count);
    out.ending.rows.finish(out.ending.classes.count);
    return out;
  }

  // States are the trie nodes in creation order; node 0 is the start. The
  // native roads minimise the trie on term ids; on a decline the ordinary
  // minimiser does.
  dwa_merge::LocalIdMapTerminalDwa minimize(const LabelTrie& label_trie, Stats* stats) {
    const std::vector<TrieNode>& trie = label_trie.nodes;
    const std::vector<weight::SharedTokenSet> sets = label_trie.sets.shared();
    // One weight per node class.
    const auto weights = [&](const ClassRows& rows) {
      std::vector<Weight> out;
      out.reserve(rows.classes.count);
      for (std::uint32_t c = 0; c < rows.classes.count; ++c) out.push_back(weight_of(rows.rows.of(c), sets));
      return out;
    };
    const Clock::time_point weights_start = Clock::now();
    const std::vector<Weight> through = weights(label_trie.through);
    const std::vector<Weight> ending = weights(label_trie.ending);
    weighted_automata::DWA dwa;
    std::size_t words = 0;
    for (std::size_t i = 1; i < trie.size(); ++i) dwa.add_state();
    for (std::uint32_t node = 0; node < trie.size(); ++node) {
      for (const auto& [label, child] : trie[node].children) {
        dwa.add_transition(node, label, child, through[label_trie.through.classes.of[child]]);
      }
      if (!label_trie.ending.of(node).empty()) {
        dwa.set_final_weight(node, ending[label_trie.ending.classes.of[node]]);
        ++words;
      }
    }
    const char* road = "ordinary";
    const double weights_ms = ms_since(weights_start);
    const Clock::time_point minimize_start = Clock::now();
    if (std::optional<native_boundary::L2pRoad> native = native_boundary::minimize_label_trie(
            dwa, tsid_count, static_cast<std::uint32_t>(in.mask.size()), in.ignore, native_switches)) {
      road = native->road;
      out.dwa = std::move(native->dwa);
      if (native_switches.validate_road) native_boundary::check_against_ordinary(out, std::move(dwa), in.label);
    } else {
      out.dwa = weighted_automata::minimize_owned(std::move(dwa));
    }
    if (stats != nullptr) *stats = {words, pairs, road};
    const double minimize_ms = ms_since(minimize_start);
    const double ms = ms_since(start);
    out.profile.terminal_dwa_ms = ms_since(dwa_start);
    if (settings.core.compile_profile_enabled || settings.core.profile_l2p_timing) {
      std::fprintf(stderr,
                   "[quenlor/profile][l2p_reference] partition=%s tokens=%zu words=%zu pairs=%llu dwa_states=%zu "
                   "road=%s tsids=%zu read_tokens=%zu analysis_ms=%.3f ms=%.3f read_ms=%.3f classes_ms=%.3f "
                   "trie_ms=%.3f weights_ms=%.3f minimize_ms=%.3f\n",
                   in.label.c_str(), in_full.vocab->size(), words, static_cast<unsigned long long>(pairs),
                   out.dwa.states.size(), road, tsid_state.size(), entries->size(), reading.analysis_ms, ms, read_ms,
                   classes_ms, trie_ms, weights_ms, minimize_ms);
    }
    return std::move(out);
  }
};

// The build; with `trie_out` it stops once the label trie is read and
// hands it over instead of a DWA.
std::optional<dwa_merge::LocalIdMapTerminalDwa> run(const Inputs& in_full, Stats* stats,
                                                    std::vector<TrieNode>* trie_out, const L2pSettings& settings) {
  QUENLOR_INVARIANT(in_full.tokenizer != nullptr && in_full.vocab != nullptr, "L2P reference without inputs");
  ReferenceRun r(in_full, settings);
  if (in_full.map_only) return r.map_only();
  Clock::time_point stage = Clock::now();
  const auto lap = [&stage] {
    const double ms = ms_since(stage);
    stage = Clock::now();
    return ms;
  };
  r.read_classes();
  r.read_tokens();
  r.count_pairs();
  if (r.any_over || r.pairs > r.max_pairs) r.fail_first_limit();
  r.read_ms = lap();
  r.classify_tokens();
  r.token_map();
  r.classes_ms = lap();
  LabelTrie trie = r.label_trie();
  r.trie_ms = lap();
  if (r.pairs == 0) return std::nullopt;
  if (trie_out != nullptr) {
    for (std::uint32_t node = 0; node < trie.nodes.size(); ++node) {
      trie.nodes[node].through = rows_of(trie.through.of(node), trie.sets);
      trie.nodes[node].ending = rows_of(trie.ending.of(node), trie.sets);
    }
    *trie_out = std::move(trie.nodes);
    return std::move(r.out);
  }
  return r.minimize(trie, stats);
}

}  // namespace

TokenClasses token_classes(const Inputs& in, bool vocab_only) {
  return token_classes_under(in, vocab_only, L2pSettings::read());
}

std::optional<dwa_merge::LocalIdMapTerminalDwa> build(const Inputs& inputs, Stats* stats) {
  return run(inputs, stats, nullptr, L2pSettings::read());
}

std::optional<dwa_merge::LocalIdMapTerminalDwa> build(const Inputs& inputs, Stats* stats,
                                                      const L2pSettings& settings) {
  return run(inputs, stats, nullptr, settings);
}

std::optional<std::vector<ReadingTrieNode>> reading_trie(const Inputs& inputs) {
  std::vector<ReadingTrieNode> trie;
  if (!run(inputs, nullptr, &trie, L2pSettings::read())) return std::nullopt;
  return trie;
}

}  // namespace quenlor::terminal_dwa::l2p_reference
