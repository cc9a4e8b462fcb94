// A word set is a trie node: whether it holds the empty word, and per first
// terminal the set of the rest. Nodes are interned by their content, so a
// set has one id however it was assembled, and a token's row (its reading
// set per raw state) is a list of ids compared as a whole.
//
// Per token, positions are taken from the end backwards: the readings of
// the bytes from position i on (in state 0) depend only on the sets of later
// positions, so each is built once. The first lexeme is the only part that
// depends on the raw state, and only through the state set it steps to on
// the token's first byte: raw states that step alike are read once.
#include "quenlor/terminal_dwa/boundary_token_classes.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/first_steps.h"
#include "quenlor/terminal_dwa/l2p_settings.h"

namespace quenlor::terminal_dwa::l2p_reference {
namespace {

using artifact::kUnmapped;
using artifact::ManyToOneIdMap;
using Children = std::vector<std::pair<std::int32_t, std::uint32_t>>;  // ascending first terminal

class WordSets {
 public:
  static constexpr std::uint32_t kNoWord = 0;     // the empty set
  static constexpr std::uint32_t kEmptyWord = 1;  // the set of the empty word

  explicit WordSets(std::uint64_t max_nodes) : max_nodes_(max_nodes) {
    (void)intern(false, {});
    (void)intern(true, {});
  }

  std::uint32_t make(bool empty, const Children& children) {
    if (!empty && children.empty()) return kNoWord;
    return intern(empty, children);
  }

  std::size_t size() const { return nodes_.size(); }

  // The union, by an explicit stack (word length is bounded only by the
  // token's length); results are memoised on the pair.
  std::uint32_t unite(std::uint32_t a, std::uint32_t b) {
    if (std::optional<std::uint32_t> quick = trivial_union(a, b)) return *quick;
    struct Frame {
      std::uint32_t a, b;
      std::size_t i = 0, j = 0;
      Children out;
      std::int32_t pending = 0;
    };
    std::vector<Frame> stack;
    stack.push_back(Frame{a, b, 0, 0, {}, 0});
    std::uint32_t result = kNoWord;
    bool returned = false;
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (returned) {
        f.out.emplace_back(f.pending, result);
        returned = false;
      }
      bool descended = false;
      while (!descended) {
        const Children& ca = nodes_[f.a].children;
        const Children& cb = nodes_[f.b].children;
        if (f.i == ca.size() && f.j == cb.size()) break;
        if (f.j == cb.size() || (f.i < ca.size() && ca[f.i].first < cb[f.j].first)) {
          f.out.push_back(ca[f.i++]);
        } else if (f.i == ca.size() || cb[f.j].first < ca[f.i].first) {
          f.out.push_back(cb[f.j++]);
        } else {
          const std::int32_t symbol = ca[f.i].first;
          const std::uint32_t x = ca[f.i++].second, y = cb[f.j++].second;
          if (std::optional<std::uint32_t> quick = trivial_union(x, y)) {
            f.out.emplace_back(symbol, *quick);
          } else {
            f.pending = symbol;
            stack.push_back(Frame{x, y, 0, 0, {}, 0});
            descended = true;
          }
        }
      }
      if (descended) continue;
      Frame done = std::move(stack.back());
      stack.pop_back();
      result = intern(nodes_[done.a].empty || nodes_[done.b].empty, done.out);
      unions_.emplace(key(done.a, done.b), result);
      if (unions_.size() > max_nodes_) over_limit("memoised unions");
      returned = true;
    }
    return result;
  }

 private:
  struct Node {
    bool empty = false;
    Children children;
  };

  static std::uint64_t key(std::uint32_t a, std::uint32_t b) {
    if (a > b) std::swap(a, b);
    return (std::uint64_t{a} << 32) | b;
  }

  std::optional<std::uint32_t> trivial_union(std::uint32_t a, std::uint32_t b) const {
    if (a == b || b == kNoWord) return a;
    if (a == kNoWord) return b;
    if (auto it = unions_.find(key(a, b)); it != unions_.end()) return it->second;
    return std::nullopt;
  }

  std::uint32_t intern(bool empty, const Children& children) {
    std::vector<std::uint32_t> k;
    k.reserve(1 + 2 * children.size());
    k.push_back(empty ? 1 : 0);
    for (const auto& [symbol, child] : children) {
      k.push_back(static_cast<std::uint32_t>(symbol));
      k.push_back(child);
    }
    auto [it, inserted] = index_.try_emplace(std::move(k), static_cast<std::uint32_t>(nodes_.size()));
    if (inserted) {
      if (nodes_.size() >= max_nodes_) over_limit("distinct reading-set nodes");
      nodes_.push_back({empty, children});
    }
    return it->second;
  }

  [[noreturn]] void over_limit(const char* what) const {
    fail_compilation_resource_limit("the boundary-token class analysis keeps more than " + std::to_string(max_nodes_) +
                                    " " + what + " (QUENLOR_L2P_BOUNDARY_CLASSES_MAX_NODES)",
                                    {"QUENLOR_L2P_BOUNDARY_CLASSES_MAX_NODES"});
  }

  std::uint64_t max_nodes_;
  std::vector<Node> nodes_;
  absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t> index_;
  absl::flat_hash_map<std::uint64_t, std::uint32_t> unions_;
};

bool allowed(const DisallowedFollows* disallowed, std::uint32_t prev, std::uint32_t next) {
  if (disallowed == nullptr) return true;
  auto it = disallowed->find(prev);
  return it == disallowed->end() || next >= it->second.len() || !it->second.contains(next);
}

// One lexeme read from `set` over w[from..]: per terminal the last width at
// which it matches while the lexeme lives, and the terminals matched or
// still possible when it lives to the end of w.
class LexemeWalk {
 public:
  explicit LexemeWalk(const Inputs& in) : in_(in), last_match_(in.mask.size(), 0) {}

  // `set` is where the lexeme stands after reading at least one byte, up
  // to w[from - 1].
  void run(std::string_view w, std::size_t from, lexer::StateList set) {
    for (std::uint32_t t : candidates_) last_match_[t] = 0;
    candidates_.clear();
    const lexer::Tokenizer& tk = *in_.tokenizer;
    record_matches(set, from);
    for (std::size_t i = from; i < w.size() && !set.empty(); ++i) {
      set = tk.step_all(set, static_cast<std::uint8_t>(w[i]));
      record_matches(set, i + 1);
    }
    ending_.clear();
    if (!set.empty()) {
      for (std::uint32_t s : set) {
        for (std::uint64_t t : tk.state_finalizers(s).iter()) add_ending(t);
        for (std::uint64_t t : tk.state_futures(s).iter()) add_ending(t);
      }
      std::sort(ending_.begin(), ending_.end());
      ending_.erase(std::unique(ending_.begin(), ending_.end()), ending_.end());
    }
    for (std::uint32_t t : ending_) {
      if (last_match_[t] == 0) candidates_.push_back(t);
    }
    std::sort(candidates_.begin(), candidates_.end());
    candidates_.erase(std::unique(candidates_.begin(), candidates_.end()), candidates_.end());
  }

  // Ascending terminals with a match or an ending.
  const std::vector<std::uint32_t>& candidates() const { return candidates_; }
  std::uint32_t last_match(std::uint32_t t) const { return last_match_[t]; }
  bool ends_with(std::uint32_t t) const { return std::binary_search(ending_.begin(), ending_.end(), t); }

 private:
  void record_matches(const lexer::StateList& set, std::size_t width) {
    for (std::uint32_t s : set) {
      for (std::uint64_t t : in_.tokenizer->state_finalizers(s).iter()) {
        if (t >= last_match_.size() || in_.mask[t] != 1) continue;
        if (last_match_[t] == 0) candidates_.push_back(static_cast<std::uint32_t>(t));
        last_match_[t] = static_cast<std::uint32_t>(width);
      }
    }
  }

  void add_ending(std::uint64_t t) {
    if (t < in_.mask.size() && in_.mask[t] == 1) ending_.push_back(static_cast<std::uint32_t>(t));
  }

  const Inputs& in_;
  std::vector<std::uint32_t> last_match_;
  std::vector<std::uint32_t> candidates_;
  std::vector<std::uint32_t> ending_;
};

// The reading sets of one token's tails: position i (0 < i < |w|), after
// terminal prev, read from state 0.
class TokenTails {
 public:
  TokenTails(const Inputs& in, WordSets& sets, LexemeWalk& walk, const FirstSteps& first)
      : in_(in), sets_(sets), walk_(walk), first_(first) {}

  void load(std::string_view w) {
    w_ = w;
    parts_.assign(w.size(), {});
    tails_.clear();
    for (std::size_t pos = w.size(); pos-- > 1;) {
      const std::span<const FirstStepGroup> groups = first_.groups(static_cast<std::uint8_t>(w[pos]));
      if (groups.empty()) continue;
      walk_.run(w, pos + 1, groups.front().after);
      for (std::uint32_t t : walk_.candidates()) {
        const std::uint32_t rest = continuation(t);
        if (rest != WordSets::kNoWord) parts_[pos].emplace_back(static_cast<std::int32_t>(t), rest);
      }
    }
  }

  // The words after terminal t of the lexeme `walk_` last read: the empty
  // one when it ends w, and the tail from its longest match inside w.
  std::uint32_t continuation(std::uint32_t t) {
    std::uint32_t out = walk_.ends_with(t) ? WordSets::kEmptyWord : WordSets::kNoWord;
    const std::uint32_t end = walk_.last_match(t);
    if (end != 0 && end < w_.size()) out = sets_.unite(out, tail(end, t));
    return out;
  }

  std::uint32_t tail(std::size_t pos, std::uint32_t prev) {
    const std::uint64_t k = (std::uint64_t{prev} << 32) | pos;
    if (auto it = tails_.find(k); it != tails_.end()) return it->second;
    Children children;
    std::uint32_t ignored = WordSets::kNoWord;
    for (const auto& [t, rest] : parts_[pos]) {
      if (!allowed(in_.disallowed, prev, static_cast<std::uint32_t>(t))) continue;
      // Past the first lexeme the ignore terminal leaves no label.
      if (in_.ignore && static_cast<std::uint32_t>(t) == *in_.ignore) {
        ignored = rest;
      } else {
        children.emplace_back(t, rest);
      }
    }
    const std::uint32_t out = sets_.unite(sets_.make(false, children), ignored);
    tails_.emplace(k, out);
    return out;
  }

 private:
  const Inputs& in_;
  WordSets& sets_;
  LexemeWalk& walk_;
  const FirstSteps& first_;  // of state 0 alone
  std::string_view w_;
  std::vector<Children> parts_;
  absl::flat_hash_map<std::uint64_t, std::uint32_t> tails_;
};

}  // namespace

ManyToOneIdMap boundary_token_classes(const Inputs& in) { return boundary_token_classes(in, L2pSettings::read()); }

ManyToOneIdMap boundary_token_classes(const Inputs& in, const L2pSettings& settings) {
  QUENLOR_INVARIANT(in.tokenizer != nullptr && in.vocab != nullptr, "boundary-token classes without inputs");
  const lexer::Tokenizer& tk = *in.tokenizer;
  const vocab::VocabEntries& entries = in.vocab->entries();
  const std::uint32_t num_states = tk.num_states();
  WordSets sets(settings.boundary_classes_max_nodes);
  const std::uint64_t max_cells = settings.boundary_classes_max_cells;
  LexemeWalk walk(in);
  // A lexeme's readings depend on its start state only through the set its
  // first byte steps to.
  const FirstSteps::After after = step_after_start_set(tk);
  const FirstSteps from_any(num_states, entries, after);
  const std::uint32_t reset[] = {0};
  const FirstSteps from_reset(reset, after);
  TokenTails tails(in, sets, walk, from_reset);

  std::vector<std::uint32_t> forward(entries.size() == 0 ? 0 : std::size_t{in.vocab->max_token_id()} + 1, kUnmapped);
  absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t> rows;
  std::vector<std::uint32_t> row(num_states);
  Children children;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const std::string_view w = entries.bytes_at(k);
    std::fill(row.begin(), row.end(), WordSets::kNoWord);
    const std::span<const FirstStepGroup> firsts =
        w.empty() ? std::span<const FirstStepGroup>() : from_any.groups(static_cast<std::uint8_t>(w[0]));
    if (!firsts.empty()) {
      tails.load(w);
      for (const auto& [set, states] : firsts) {
        walk.run(w, 1, set);
        children.clear();
        // The first lexeme keeps its terminal, the ignore one too.
        for (std::uint32_t t : walk.candidates()) {
          const std::uint32_t rest = tails.continuation(t);
          if (rest != WordSets::kNoWord) children.emplace_back(static_cast<std::int32_t>(t), rest);
        }
        const std::uint32_t cell = sets.make(false, children);
        for (std::uint32_t s : states) row[s] = cell;
      }
    }
    auto [it, inserted] = rows.try_emplace(row, static_cast<std::uint32_t>(rows.size()));
    if (inserted && rows.size() * std::uint64_t{num_states} > max_cells) {
      fail_compilation_resource_limit("the boundary-token class analysis keeps " + std::to_string(rows.size()) +
                                      " distinct rows of " + std::to_string(num_states) +
                                      " tokenizer states, above the limit " + std::to_string(max_cells) +
                                      " cells (QUENLOR_L2P_BOUNDARY_CLASSES_MAX_CELLS)",
                                      {"QUENLOR_L2P_BOUNDARY_CLASSES_MAX_CELLS"});
    }
    forward[entries.id_at(k)] = it->second;
  }
  return ManyToOneIdMap::from_original_to_internal_allowing_unmapped(std::move(forward),
                                                                     static_cast<std::uint32_t>(rows.size()));
}

}  // namespace quenlor::terminal_dwa::l2p_reference
