// The finite projected kernel: the radix trie of the distinct token strings,
// the subset scanner, the profile walks and the compaction of their runs.
//
// A raw state's behaviour over every token string is its row: the empty
// string's signature (when a token has no bytes), then one profile per
// child of the trie root, found by stepping the child's label from the
// state and walking the child's subtree from there. Profiles are memoised
// per (root child, scanner state) and interned by content, so states whose
// first labels reach one scanner state share a walk. Every number (scanner
// states, signatures, profiles, rows, classes) is given by first appearance
// in a fixed walk, so the result does not depend on hashing.
#include <absl/container/flat_hash_map.h>
#include <absl/container/node_hash_map.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "quenlor/base/mix.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/l1_residual.h"
#include "quenlor/terminal_dwa/l1_settings.h"
#include "quenlor/terminal_dwa/schedule.h"

namespace quenlor::terminal_dwa::l1::projected {
namespace {

using artifact::kUnmapped;
using Clock = std::chrono::steady_clock;

bool subset_of(const ByteSet& a, const ByteSet& b) {
  for (std::size_t w = 0; w < 4; ++w) {
    if ((a[w] & ~b[w]) != 0) return false;
  }
  return true;
}

void append_run(std::vector<ProfileRun>& runs, std::uint32_t start, std::uint32_t end, std::uint32_t signature) {
  if (!runs.empty() && runs.back().end == start && runs.back().signature == signature) {
    runs.back().end = end;
  } else {
    runs.push_back({start, end, signature});
  }
}

struct RunsHash {
  std::size_t operator()(const std::vector<ProfileRun>& runs) const {
    std::uint64_t h = runs.size() ^ 0x243F6A8885A308D3ull;
    for (const ProfileRun& r : runs) {
      h = (h ^ r.start) * 0x100000001B3ull;
      h = (h ^ r.end) * 0x100000001B3ull;
      h = (h ^ r.signature) * 0x100000001B3ull;
    }
    return static_cast<std::size_t>(h);
  }
};

}  // namespace

// ---- Trie.

FiniteTrie FiniteTrie::build(std::span<const std::string_view> strings) {
  FiniteTrie trie;
  if (strings.empty()) {
    trie.nodes.emplace_back();
    return trie;
  }
  // Ranges are built on an explicit stack: token strings can be long.
  struct Frame {
    std::uint32_t node;
    std::uint32_t next;  // the first string not yet given to a child
  };
  const auto add_node = [&](std::uint32_t start, std::uint32_t end, std::uint32_t depth) {
    const std::string_view first = strings[start], last = strings[end - 1];
    std::uint32_t node_depth = depth;
    while (node_depth < first.size() && node_depth < last.size() && first[node_depth] == last[node_depth]) ++node_depth;
    FiniteTrieNode node;
    if (first.size() == node_depth) node.terminal = start;
    node.representative = start;
    node.label_start = depth;
    node.label_end = node_depth;
    node.range_start = start;
    node.range_end = end;
    trie.nodes.push_back(std::move(node));
    return static_cast<std::uint32_t>(trie.nodes.size() - 1);
  };
  std::vector<Frame> stack;
  {
    const std::uint32_t root = add_node(0, static_cast<std::uint32_t>(strings.size()), 0);
    stack.push_back({root, trie.nodes[root].terminal == FiniteTrieNode::kNoTerminal ? 0u : 1u});
  }
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const std::uint32_t n = frame.node;
    if (frame.next >= trie.nodes[n].range_end) {
      // Every child is built: the node's bytes are its children's.
      ByteSet bytes{};
      for (std::uint32_t c : trie.nodes[n].children) {
        const FiniteTrieNode& child = trie.nodes[c];
        const std::string_view label = strings[child.representative];
        for (std::uint32_t i = child.label_start; i < child.label_end; ++i) {
          byte_set_add(bytes, static_cast<std::uint8_t>(label[i]));
        }
        for (std::size_t w = 0; w < 4; ++w) bytes[w] |= child.subtree_bytes[w];
      }
      trie.nodes[n].subtree_bytes = bytes;
      stack.pop_back();
      continue;
    }
    const std::uint32_t depth = trie.nodes[n].label_end;
    const std::uint32_t i = frame.next;
    QUENLOR_INVARIANT(depth < strings[i].size(), "finite trie string shorter than its node");
    const char c = strings[i][depth];
    std::uint32_t j = i + 1;
    while (j < trie.nodes[n].range_end && strings[j].size() > depth && strings[j][depth] == c) ++j;
    frame.next = j;
    const std::uint32_t child = add_node(i, j, depth);
    trie.nodes[n].children.push_back(child);
    stack.push_back({child, trie.nodes[child].terminal == FiniteTrieNode::kNoTerminal ? i : i + 1});
  }
  if (trie.nodes[0].label_end > 0) {
    // Every string shares a prefix: an empty root goes in front.
    for (FiniteTrieNode& node : trie.nodes) {
      for (std::uint32_t& c : node.children) ++c;
    }
    FiniteTrieNode root;
    root.children = {1};
    trie.nodes.insert(trie.nodes.begin(), std::move(root));
  }
  return trie;
}

// ---- Projection.

const FiniteTrie& FiniteVocabProjection::trie() const {
  return trie_.get_or_init([&] { return FiniteTrie::build(strings); });
}

std::shared_ptr<const ReverseVocabTrie> FiniteVocabProjection::reverse_trie(const L1Settings& settings) const {
  if (strings.size() < settings.reverse_vocab_trie_min_tokens) return nullptr;
  return reverse_trie_.get(strings, settings);
}

std::shared_ptr<const FiniteVocabProjection> build_finite_vocab_projection(const vocab::Vocab& vocab,
                                                                          const L1Settings& settings) {
  auto projection = std::make_shared<FiniteVocabProjection>();
  const bool ordered_pairs = !settings.ordered_token_pairs_disabled;
  UniqueVocab unique = unique_vocab(vocab, settings, nullptr, ordered_pairs);
  projection->order = std::move(unique.order);
  projection->strings = std::move(unique.strings);
  projection->token_groups = std::move(unique.token_groups);
  if (ordered_pairs) {
    projection->token_to_string = std::move(unique.token_to_string);
  } else {
    for (std::uint32_t g = 0; g < projection->token_groups.size(); ++g) {
      for (std::uint32_t token : projection->token_groups[g]) projection->token_to_string.emplace_back(token, g);
    }
    std::sort(projection->token_to_string.begin(), projection->token_to_string.end());
  }
  projection->relevant_bytes = *vocab.relevant_bytes();
  if (settings.lazy_finite_trie_disabled) (void)projection->trie();
  std::shared_ptr<const FiniteVocabProjection> shared = std::move(projection);
  vocab.vocab_derived_cache_set_internal(shared);
  return shared;
}

std::shared_ptr<const FiniteVocabProjection> finite_vocab_projection(const vocab::Vocab& vocab, bool* hit) {
  // A cached projection needs no settings.
  if (auto cached = vocab.vocab_derived_cache_get_internal<FiniteVocabProjection>()) {
    if (hit != nullptr) *hit = true;
    return cached;
  }
  return finite_vocab_projection(vocab, L1Settings::read(), hit);
}

std::shared_ptr<const FiniteVocabProjection> finite_vocab_projection(const vocab::Vocab& vocab,
                                                                    const L1Settings& settings, bool* hit) {
  if (auto cached = vocab.vocab_derived_cache_get_internal<FiniteVocabProjection>()) {
    if (hit != nullptr) *hit = true;
    return cached;
  }
  if (hit != nullptr) *hit = false;
  build_finite_vocab_projection(vocab, settings);
  // The first stored projection wins; every caller reads that one.
  return vocab.vocab_derived_cache_get_internal<FiniteVocabProjection>();
}

// ---- Scanner.

struct Scanner::Maps {
  absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t> states;
  absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t> signatures;
};

Scanner::Scanner(const BuildContext& context)
    : context_(context),
      tokenizer_(*context.tokenizer),
      flat_steps_(context.flat.size() == std::size_t{context.tokenizer->num_states()} * 256 &&
                  !context.tokenizer->has_epsilon_transitions() && !context.tokenizer->has_virtual_runtime()),
      closure_steps_(!flat_steps_ && context.flat.size() == std::size_t{context.tokenizer->num_states()} * 256 &&
                     !context.tokenizer->has_virtual_runtime()),
      singleton_(context.tokenizer->num_states(), kNotComputed),
      signature_terminals_{{}},
      maps_(std::make_shared<Maps>()) {
  byte_column_.fill(0xFFFF);
  for (std::uint8_t b : *context.vocab->relevant_bytes()) byte_column_[b] = static_cast<std::uint16_t>(columns_++);
  if (closure_steps_) closures_ = tokenizer_.all_singleton_epsilon_closures();
}

std::uint32_t Scanner::closure_step(std::span<const std::uint32_t> members, std::uint8_t byte) {
  const std::uint32_t* flat = context_.flat.data();
  if (members.size() == 1) {
    // A state without epsilon moves into one without: one table read.
    const std::span<const std::uint32_t> from = closures_->index(members[0]);
    if (from.size() == 1) {
      const std::uint32_t t = flat[std::size_t{from[0]} * 256 + byte];
      if (t == lexer::NO_TRANSITION) return kDead;
      const std::span<const std::uint32_t> to = closures_->index(t);
      if (to.size() == 1) return intern_singleton(to[0]);
    }
  }
  std::vector<std::uint32_t> next;
  for (std::uint32_t s : members) {
    for (std::uint32_t x : closures_->index(s)) {
      const std::uint32_t t = flat[std::size_t{x} * 256 + byte];
      if (t == lexer::NO_TRANSITION) continue;
      for (std::uint32_t u : closures_->index(t)) next.push_back(u);
    }
  }
  return intern(std::move(next));
}

std::uint32_t Scanner::intern_signature(std::vector<std::uint32_t> terminals) {
  if (terminals.empty()) return 0;
  auto [it, inserted] = maps_->signatures.try_emplace(terminals, static_cast<std::uint32_t>(signature_terminals_.size()));
  if (inserted) signature_terminals_.push_back(std::move(terminals));
  return it->second;
}

std::uint32_t Scanner::add_state(std::vector<std::uint32_t> members) {
  std::vector<std::uint32_t> terminals;
  for (std::uint32_t m : members) {
    const std::vector<std::uint32_t> one = collect_active_terminal_signature(tokenizer_, m, context_.active);
    terminals.insert(terminals.end(), one.begin(), one.end());
  }
  if (members.size() > 1) {
    std::sort(terminals.begin(), terminals.end());
    terminals.erase(std::unique(terminals.begin(), terminals.end()), terminals.end());
  }
  const auto id = static_cast<std::uint32_t>(members_.size());
  QUENLOR_INVARIANT(id < kNotComputed, "finite L1 scanner state count overflows");
  state_signature_.push_back(intern_signature(std::move(terminals)));
  members_.push_back(std::move(members));
  transition_cache_.resize(transition_cache_.size() + columns_, kNotComputed);
  self_loops_.emplace_back();
  loops_known_.push_back(0);
  return id;
}

std::uint32_t Scanner::intern_singleton(std::uint32_t state) {
  QUENLOR_INVARIANT(state < singleton_.size(), "singleton epsilon closure state out of range");
  std::uint32_t& known = singleton_[state];
  if (known == kNotComputed) known = add_state({state});
  return known;
}

std::uint32_t Scanner::intern(std::vector<std::uint32_t> members) {
  if (members.empty()) return kDead;
  std::sort(members.begin(), members.end());
  members.erase(std::unique(members.begin(), members.end()), members.end());
  if (members.size() == 1 && members[0] < singleton_.size()) return intern_singleton(members[0]);
  if (const auto it = maps_->states.find(members); it != maps_->states.end()) return it->second;
  const std::uint32_t id = add_state(members);
  maps_->states.emplace(std::move(members), id);
  return id;
}

std::uint32_t Scanner::first_step(std::uint32_t raw, std::uint8_t byte) {
  if (flat_steps_) {
    const std::uint32_t t = context_.flat[std::size_t{raw} * 256 + byte];
    return t == lexer::NO_TRANSITION ? kDead : intern_singleton(t);
  }
  if (raw == 0) {
    // The run from state 0 may start at the dispatch roots: the tokenizer's
    // own run says where.
    const char c = static_cast<char>(byte);
    const lexer::StateList after = tokenizer_.execute_from_state_end_only(std::string_view(&c, 1), raw);
    return intern(std::vector<std::uint32_t>(after.begin(), after.end()));
  }
  // Any other run starts at the state's epsilon closure and steps it, as
  // the tokenizer's one-byte run does: through the flat table and the
  // singleton closures when it can, else with the closure kept for the next
  // first byte from the same state.
  if (closure_steps_) {
    const std::uint32_t one[1] = {raw};
    return closure_step(one, byte);
  }
  if (closure_of_ != raw) {
    const std::uint32_t one[1] = {raw};
    closure_ = tokenizer_.epsilon_closure_states(one);
    closure_of_ = raw;
  }
  const lexer::StateList after = tokenizer_.step_all(closure_, byte);
  return intern(std::vector<std::uint32_t>(after.begin(), after.end()));
}

std::uint32_t Scanner::step(std::uint32_t state, std::uint8_t byte) {
  if (state == kDead) return kDead;
  QUENLOR_INVARIANT(state < members_.size(), "finite L1 scanner state out of range");
  const std::uint16_t column = byte_column_[byte];
  if (column != 0xFFFF) {
    const std::uint32_t known = transition_cache_[std::size_t{state} * columns_ + column];
    if (known != kNotComputed) return known;
  }
  std::uint32_t next;
  const std::vector<std::uint32_t>& members = members_[state];
  if (flat_steps_ && members.size() == 1) {
    const std::uint32_t t = context_.flat[std::size_t{members[0]} * 256 + byte];
    next = t == lexer::NO_TRANSITION ? kDead : intern_singleton(t);
  } else if (closure_steps_) {
    next = closure_step(members, byte);
  } else {
    const lexer::StateList after = tokenizer_.step_all(members, byte);
    next = intern(std::vector<std::uint32_t>(after.begin(), after.end()));
  }
  if (column != 0xFFFF) transition_cache_[std::size_t{state} * columns_ + column] = next;
  return next;
}

std::uint32_t Scanner::step_bytes(std::uint32_t state, std::string_view bytes) {
  for (char c : bytes) {
    if (state == kDead) return kDead;
    state = step(state, static_cast<std::uint8_t>(c));
  }
  return state;
}

std::uint32_t Scanner::start(std::uint32_t raw) {
  const std::vector<std::uint32_t> closure = tokenizer_.singleton_epsilon_closure(raw);
  QUENLOR_INVARIANT(!closure.empty(), "singleton epsilon closure state out of range");
  return closure.size() == 1 ? intern_singleton(closure[0]) : intern(closure);
}

std::uint32_t Scanner::empty_signature(std::uint32_t raw) {
  const lexer::StateList end = tokenizer_.execute_from_state_end_only(std::string_view(), raw);
  const std::uint32_t state = intern(std::vector<std::uint32_t>(end.begin(), end.end()));
  return state == kDead ? 0 : state_signature_[state];
}

bool Scanner::loops_on(std::uint32_t state, const ByteSet& bytes) {
  if (loops_known_[state] == 0) {
    ByteSet loops{};
    for (std::uint32_t b = 0; b < 256; ++b) {
      if (byte_column_[b] == 0xFFFF) continue;
      if (step(state, static_cast<std::uint8_t>(b)) == state) byte_set_add(loops, static_cast<std::uint8_t>(b));
    }
    self_loops_[state] = loops;
    loops_known_[state] = 1;
  }
  return subset_of(bytes, self_loops_[state]);
}

// ---- Profile walk.

bool collect_finite_profile(Scanner& scanner, const FiniteTrie& trie, std::span<const std::string_view> strings,
                            std::uint32_t node, std::uint32_t state, std::vector<ProfileRun>& runs,
                            ProfileCounters& counters, std::uint64_t max_runs, std::uint64_t max_visits) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stack{{node, state}};
  while (!stack.empty()) {
    const auto [n, q] = stack.back();
    stack.pop_back();
    if (++counters.pair_visits > max_visits) return false;
    const FiniteTrieNode& at = trie.nodes[n];
    const std::uint32_t signature = scanner.signature(q);
    if (scanner.loops_on(q, at.subtree_bytes)) {
      // Every string below ends where it starts.
      if (signature != 0 && at.range_start < at.range_end) append_run(runs, at.range_start, at.range_end, signature);
      ++counters.uniform_subtrees;
      counters.uniform_tokens += at.range_end - at.range_start;
      if (runs.size() > max_runs) return false;
      continue;
    }
    if (at.terminal != FiniteTrieNode::kNoTerminal && signature != 0) {
      append_run(runs, at.terminal, at.terminal + 1, signature);
    }
    if (runs.size() > max_runs) return false;
    // Siblings lie apart in the node list (each after its elder sibling's
    // subtree): their loads are started together instead of one by one.
    for (std::uint32_t c : at.children) __builtin_prefetch(&trie.nodes[c]);
    for (auto c = at.children.rbegin(); c != at.children.rend(); ++c) {
      const FiniteTrieNode& child = trie.nodes[*c];
      const std::string_view label =
          strings[child.representative].substr(child.label_start, child.label_end - child.label_start);
      const std::uint32_t next = scanner.step_bytes(q, label);
      if (next != Scanner::kDead) stack.emplace_back(*c, next);
    }
  }
  return true;
}

FrozenFiniteScanner FrozenFiniteScanner::build(Scanner& scanner, const BuildContext& context,
                                               std::uint64_t max_states) {
  FrozenFiniteScanner out;
  std::vector<std::uint8_t> bytes = *context.vocab->relevant_bytes();
  std::sort(bytes.begin(), bytes.end());
  ByteClasses classes;
  if (context.tokenizer->has_virtual_runtime()) {
    // Runtime states are not in the raw columns: every byte is its own class.
    classes.representatives = bytes;
    for (std::uint8_t b : bytes) classes.rep_of[b] = b;
  } else {
    classes = quotient_input_bytes(context, bytes);
  }
  std::array<std::uint16_t, 256> column_of_rep{};
  for (std::size_t k = 0; k < classes.representatives.size(); ++k) {
    column_of_rep[classes.representatives[k]] = static_cast<std::uint16_t>(k);
  }
  out.columns = static_cast<std::uint32_t>(classes.representatives.size());
  out.byte_column.fill(0xFFFF);
  for (std::uint8_t b : bytes) out.byte_column[b] = column_of_rep[classes.rep_of[b]];
  for (std::uint32_t j = 0; j < scanner.num_states(); ++j) {
    if (scanner.num_states() > max_states) {
      fail_compilation_resource_limit("the frozen finite L1 scanner of partition " + context.label + " has more than " +
                                      std::to_string(max_states) +
                                      " states (QUENLOR_L1_FINITE_FROZEN_MAX_STATES)",
                                      {"QUENLOR_L1_FINITE_FROZEN_MAX_STATES"});
    }
    for (std::uint8_t rep : classes.representatives) out.transitions.push_back(scanner.step(j, rep));
  }
  const auto states = static_cast<std::uint32_t>(scanner.num_states());
  out.signatures.resize(states);
  out.self_loops.assign(states, ByteSet{});
  for (std::uint32_t j = 0; j < states; ++j) {
    out.signatures[j] = scanner.signature(j);
    for (std::uint8_t b : bytes) {
      if (out.step(j, b) == j) byte_set_add(out.self_loops[j], b);
    }
  }
  return out;
}

void collect_finite_profile_frozen(const FrozenFiniteScanner& frozen, const FiniteTrie& trie,
                                   std::span<const std::string_view> strings, std::uint32_t node,
                                   std::uint32_t state, std::vector<ProfileRun>& runs, ProfileCounters& counters) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stack{{node, state}};
  while (!stack.empty()) {
    const auto [n, q] = stack.back();
    stack.pop_back();
    ++counters.pair_visits;
    const FiniteTrieNode& at = trie.nodes[n];
    const std::uint32_t signature = frozen.signatures[q];
    if (subset_of(at.subtree_bytes, frozen.self_loops[q])) {
      if (signature != 0 && at.range_start < at.range_end) append_run(runs, at.range_start, at.range_end, signature);
      ++counters.uniform_subtrees;
      counters.uniform_tokens += at.range_end - at.range_start;
      continue;
    }
    if (at.terminal != FiniteTrieNode::kNoTerminal && signature != 0) {
      append_run(runs, at.terminal, at.terminal + 1, signature);
    }
    for (auto c = at.children.rbegin(); c != at.children.rend(); ++c) {
      const FiniteTrieNode& child = trie.nodes[*c];
      const std::string_view label =
          strings[child.representative].substr(child.label_start, child.label_end - child.label_start);
      std::uint32_t next = q;
      for (std::size_t i = 0; i < label.size() && next != Scanner::kDead; ++i) {
        next = frozen.step(next, static_cast<std::uint8_t>(label[i]));
      }
      if (next != Scanner::kDead) stack.emplace_back(*c, next);
    }
  }
}

// ---- Compact runs.

namespace {

// Per row, its profiles' runs (after the empty string's signature when the
// root is a token) merged into one list; `total_runs` counts them.
std::vector<std::vector<ProfileRun>> merged_row_runs(
    bool root_terminal, std::uint32_t empty_index, const std::vector<std::vector<std::uint32_t>>& rows,
    const std::vector<std::shared_ptr<const std::vector<ProfileRun>>>& profiles, std::uint32_t token_count,
    std::uint64_t& total_runs) {
  std::vector<std::vector<ProfileRun>> merged(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::size_t at = 0;
    if (root_terminal) {
      QUENLOR_INVARIANT(!rows[r].empty(), "finite L1 row without the empty string's signature");
      if (const std::uint32_t s = rows[r][at++]; s != 0) append_run(merged[r], empty_index, empty_index + 1, s);
    }
    for (; at < rows[r].size(); ++at) {
      QUENLOR_INVARIANT(rows[r][at] < profiles.size(), "finite L1 profile id out of range");
      for (const ProfileRun& run : *profiles[rows[r][at]]) {
        if (run.start >= run.end || run.signature == 0) continue;
        QUENLOR_INVARIANT(run.end <= token_count, "finite L1 run beyond the token count");
        append_run(merged[r], run.start, run.end, run.signature);
      }
    }
    total_runs += merged[r].size();
  }
  return merged;
}

}  // namespace

FiniteCompactRuns finite_compact_runs(bool root_terminal, std::uint32_t empty_index,
                                      const std::vector<std::vector<std::uint32_t>>& rows,
                                      const std::vector<std::shared_ptr<const std::vector<ProfileRun>>>& profiles,
                                      std::uint32_t token_count, bool build_rows, const L1Settings& settings) {
  FiniteCompactRuns out;
  const auto num_rows = static_cast<std::uint32_t>(rows.size());
  const std::vector<std::vector<ProfileRun>> merged =
      merged_row_runs(root_terminal, empty_index, rows, profiles, token_count, out.total_runs);
  out.token_class.assign(token_count, 0);
  // Columns of a class, stored once per class (row-major in `stored`).
  std::vector<std::uint32_t> stored;
  const auto new_class = [&](std::uint32_t representative, std::span<const std::uint32_t> column) {
    out.class_representatives.push_back(representative);
    stored.insert(stored.end(), column.begin(), column.end());
    return out.class_count++;
  };
  // The class among `list` whose stored column is `column`, else a new one
  // (added to `list`) represented by token `t`.
  const auto class_among = [&](std::vector<std::uint32_t>& list, std::span<const std::uint32_t> column,
                               std::uint32_t t) {
    for (std::uint32_t candidate : list) {
      if (std::equal(column.begin(), column.end(), stored.begin() + std::size_t{candidate} * num_rows)) {
        return candidate;
      }
    }
    const std::uint32_t c = new_class(t, column);
    list.push_back(c);
    return c;
  };

  std::uint64_t cells = std::uint64_t{num_rows} * token_count;
  if (token_count != 0 && cells / token_count != num_rows) cells = ~std::uint64_t{0};
  if (cells <= settings.finite_dense_compact_max_cells && !settings.finite_dense_compact_disabled) {
    std::vector<std::uint32_t> columns(cells, 0);  // token-major
    for (std::uint32_t r = 0; r < num_rows; ++r) {
      for (const ProfileRun& run : merged[r]) {
        for (std::uint32_t t = run.start; t < run.end; ++t) columns[std::size_t{t} * num_rows + r] = run.signature;
      }
    }
    // Classes by first token: a column equal to the one before takes its
    // class, any other is looked up by its hash among the stored columns.
    absl::flat_hash_map<std::uint64_t, std::vector<std::uint32_t>> candidates;
    for (std::uint32_t t = 0; t < token_count; ++t) {
      const std::span<const std::uint32_t> column(columns.data() + std::size_t{t} * num_rows, num_rows);
      if (t > 0 && std::equal(column.begin(), column.end(), column.begin() - num_rows)) {
        out.token_class[t] = out.token_class[t - 1];
        continue;
      }
      std::uint64_t h = 0x9E3779B97F4A7C15ull ^ num_rows;
      for (std::uint32_t v : column) h = base::splitmix_finalize(h ^ v);
      out.token_class[t] = class_among(candidates[h], column, t);
    }
  } else {
    // Events by position: ends before starts, each in generation order.
    struct Event {
      std::uint32_t row;
      std::uint32_t value;
    };
    std::vector<std::uint32_t> ends(std::size_t{token_count} + 2, 0), starts(std::size_t{token_count} + 2, 0);
    for (const std::vector<ProfileRun>& runs : merged) {
      for (const ProfileRun& run : runs) ++starts[run.start + 1], ++ends[run.end + 1];
    }
    std::vector<std::uint32_t> offset(std::size_t{token_count} + 2, 0);
    for (std::size_t p = 1; p < offset.size(); ++p) offset[p] = offset[p - 1] + ends[p] + starts[p];
    std::vector<std::uint32_t> end_fill(offset.begin(), offset.end());
    std::vector<std::uint32_t> start_fill(offset.size());
    for (std::size_t p = 0; p + 1 < offset.size(); ++p) start_fill[p] = offset[p] + ends[p + 1];
    std::vector<Event> events(offset.back());
    for (std::uint32_t r = 0; r < num_rows; ++r) {
      for (const ProfileRun& run : merged[r]) {
        events[start_fill[run.start]++] = {r, run.signature};
        events[end_fill[run.end]++] = {r, 0};
      }
    }
    out.events = events.size();
    std::vector<std::uint32_t> current(num_rows, 0);
    const auto next_position = [&](std::uint32_t v) {
      std::uint32_t u = v + 1;
      while (u < token_count && offset[u + 1] == offset[u]) ++u;
      return std::min(u, token_count);
    };
    if (settings.finite_exact_fingerprint_sweep) {
      std::uint64_t h1 = 0, h2 = 0;
      const auto toggle = [&](std::uint32_t row, std::uint32_t value) {
        if (value == 0) return;
        const std::uint64_t p = value + (std::uint64_t{row} << 32);
        h1 ^= base::splitmix_finalize(p ^ 0x243f6a8885a308d3ull);
        h2 ^= base::splitmix_finalize(p ^ 0x13198a2e03707344ull);
      };
      absl::flat_hash_map<std::pair<std::uint64_t, std::uint64_t>, std::vector<std::uint32_t>> candidates;
      for (std::uint32_t v = 0; v < token_count;) {
        for (std::uint32_t e = offset[v]; e < offset[v + 1]; ++e) {
          const Event& event = events[e];
          if (current[event.row] == event.value) continue;
          toggle(event.row, current[event.row]);
          toggle(event.row, event.value);
          current[event.row] = event.value;
        }
        const std::uint32_t u = next_position(v);
        const std::uint32_t c = class_among(candidates[{h1, h2}], current, v);
        std::fill(out.token_class.begin() + v, out.token_class.begin() + u, c);
        v = u;
      }
    } else {
      // A hash-consed tree over the rows: its root id names the column.
      std::uint32_t leaves = 1;
      while (leaves < num_rows) leaves <<= 1;
      std::vector<std::uint32_t> tree(2 * std::size_t{leaves}, 0);
      absl::flat_hash_map<std::uint32_t, std::uint32_t> value_ids{{0, 0}};
      absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> pair_ids;
      std::uint32_t next_id = 1;
      const auto pair_id = [&](std::uint32_t a, std::uint32_t b) {
        auto [it, inserted] = pair_ids.try_emplace(std::pair{a, b}, next_id);
        if (inserted) ++next_id;
        return it->second;
      };
      for (std::uint32_t i = leaves - 1; i >= 1; --i) tree[i] = pair_id(tree[2 * i], tree[2 * i + 1]);
      absl::flat_hash_map<std::uint32_t, std::uint32_t> root_class;
      for (std::uint32_t v = 0; v < token_count;) {
        for (std::uint32_t e = offset[v]; e < offset[v + 1]; ++e) {
          const Event& event = events[e];
          current[event.row] = event.value;
          auto [vit, vnew] = value_ids.try_emplace(event.value, next_id);
          if (vnew) ++next_id;
          std::uint32_t i = leaves + event.row;
          if (tree[i] == vit->second) continue;
          tree[i] = vit->second;
          for (i >>= 1; i >= 1; i >>= 1) {
            const std::uint32_t id = pair_id(tree[2 * i], tree[2 * i + 1]);
            if (tree[i] == id) break;
            tree[i] = id;
          }
        }
        const std::uint32_t u = next_position(v);
        auto [it, inserted] = root_class.try_emplace(tree[1], out.class_count);
        if (inserted) new_class(v, current);
        std::fill(out.token_class.begin() + v, out.token_class.begin() + u, it->second);
        v = u;
      }
    }
  }
  if (build_rows) {
    out.class_rows.assign(num_rows, std::vector<std::uint32_t>(out.class_count, 0));
    for (std::uint32_t c = 0; c < out.class_count; ++c) {
      for (std::uint32_t r = 0; r < num_rows; ++r) out.class_rows[r][c] = stored[std::size_t{c} * num_rows + r];
    }
  }
  return out;
}

// ---- The kernel.

namespace {

// The scanner state after each root child's label, per seed (seed-major),
// the empty string's signature per seed when the root is a token, and the
// distinct (root child, state) pairs: the profile jobs, in first appearance.
struct RootJobs {
  std::vector<std::uint32_t> after;
  std::vector<std::uint32_t> empty_signature;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> jobs;
  absl::flat_hash_map<std::uint64_t, std::uint32_t> job_of;
};

void print_budget_abort(const std::string& label, const char* what, std::uint64_t runs, std::uint64_t max_runs,
                        std::uint64_t visits, std::uint64_t max_visits, double spent_ms) {
  std::fprintf(stderr,
               "[quenlor/profile][l1_finite_budget_abort] partition=%s reason=%s profile_runs=%llu "
               "max_profile_runs=%llu pair_visits=%llu max_pair_visits=%llu spent_ms=%.3f action=residual\n",
               label.c_str(), what, static_cast<unsigned long long>(runs), static_cast<unsigned long long>(max_runs),
               static_cast<unsigned long long>(visits), static_cast<unsigned long long>(max_visits), spent_ms);
}

RootJobs finite_root_jobs(Scanner& scanner, const FiniteTrie& trie, std::span<const std::string_view> strings,
                          const std::vector<std::uint32_t>& seeds, std::uint32_t num_states, bool root_terminal) {
  const FiniteTrieNode& root = trie.nodes[0];
  const auto children = static_cast<std::uint32_t>(root.children.size());
  RootJobs out;
  out.after.assign(seeds.size() * std::size_t{children}, Scanner::kDead);
  out.empty_signature.assign(root_terminal ? seeds.size() : 0, 0);
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    const std::uint32_t s = seeds[i];
    if (s == kUnmapped) continue;
    QUENLOR_INVARIANT(s < num_states, "L1 seed state out of range");
    if (root_terminal) out.empty_signature[i] = scanner.empty_signature(s);
    for (std::uint32_t c = 0; c < children; ++c) {
      const FiniteTrieNode& child = trie.nodes[root.children[c]];
      const std::string_view label =
          strings[child.representative].substr(child.label_start, child.label_end - child.label_start);
      QUENLOR_INVARIANT(!label.empty(), "finite trie root child without a label");
      const std::uint32_t q =
          scanner.step_bytes(scanner.first_step(s, static_cast<std::uint8_t>(label[0])), label.substr(1));
      out.after[i * children + c] = q;
      if (q == Scanner::kDead) continue;
      const std::uint64_t key = (std::uint64_t{c} << 32) | q;
      if (out.job_of.try_emplace(key, static_cast<std::uint32_t>(out.jobs.size())).second) out.jobs.emplace_back(c, q);
    }
  }
  return out;
}

}  // namespace

std::optional<LocalIdMapTerminalDwa> build_finite_projected_impl(BuildContext context, bool unbounded,
                                                                 const L1Settings& settings,
                                                                 bool after_residual_limit) {
  if (!context.has_work("finite L1 build")) return std::nullopt;
  const lexer::Tokenizer& tokenizer = *context.tokenizer;
  const vocab::Vocab& vocab = *context.vocab;
  const std::uint32_t num_states = tokenizer.num_states();
  const std::optional<artifact::ManyToOneIdMap> widened = domain_with_outside_states(context);
  // The entry keeps only the token map of a vocabulary-only build, after a
  // checker (when there is one) has compared the whole result.
  context.vocab_only = false;
  const Clock::time_point start = Clock::now();
  bool cache_hit = false;
  const std::shared_ptr<const FiniteVocabProjection> projection = finite_vocab_projection(vocab, settings, &cache_hit);
  const FiniteTrie& trie = projection->trie();
  const std::span<const std::string_view> strings = projection->strings;
  const auto token_count = static_cast<std::uint32_t>(strings.size());

  const bool budgeted = !unbounded && (context.label == "p1" || context.label == "p2");
  const bool p1 = context.label == "p1";
  const std::uint64_t max_runs =
      !budgeted ? ~std::uint64_t{0} : p1 ? settings.p1_finite_max_profile_runs : settings.p2_finite_max_profile_runs;
  const std::uint64_t max_visits = !budgeted ? settings.finite_unbounded_max_pair_visits
                                   : p1      ? settings.p1_finite_max_pair_visits
                                             : settings.p2_finite_max_pair_visits;

  const artifact::ManyToOneIdMap* domain = widened ? &*widened : context.exact_domain;
  const std::vector<std::uint32_t> seeds = seed_states(domain, num_states);

  const Clock::time_point scan_start = Clock::now();
  Scanner scanner(context);
  const FiniteTrieNode& root = trie.nodes[0];
  const bool root_terminal = root.terminal != FiniteTrieNode::kNoTerminal;
  std::vector<std::shared_ptr<const std::vector<ProfileRun>>> profiles{
      std::make_shared<const std::vector<ProfileRun>>()};
  absl::node_hash_map<std::vector<ProfileRun>, std::uint32_t, RunsHash> profile_ids{{{}, 0}};
  std::uint64_t stored_runs = 0;
  ProfileCounters counters;
  const auto over_budget = [&](const char* what) -> std::optional<LocalIdMapTerminalDwa> {
    if (!budgeted) {
      fail_compilation_resource_limit("the finite L1 kernel visited more than " + std::to_string(max_visits) +
                                      " (trie node, scanner state) pairs in partition " + context.label +
                                      " (QUENLOR_L1_FINITE_UNBOUNDED_MAX_PAIR_VISITS)",
                                      {"QUENLOR_L1_FINITE_UNBOUNDED_MAX_PAIR_VISITS"});
    }
    if (settings.implementations_profile) {
      print_budget_abort(context.label, what, stored_runs, max_runs, counters.pair_visits, max_visits, ms_since(start));
    }
    if (after_residual_limit) return build_finite_projected_impl(context, true, settings);
    return build_binary_impl(context, false, settings, Handover::FromFinite);
  };
  const auto children = static_cast<std::uint32_t>(root.children.size());
  RootJobs root_jobs = finite_root_jobs(scanner, trie, strings, seeds, num_states, root_terminal);
  const std::vector<std::uint32_t>& after = root_jobs.after;
  const std::vector<std::uint32_t>& empty_signature = root_jobs.empty_signature;
  const std::vector<std::pair<std::uint32_t, std::uint32_t>>& jobs = root_jobs.jobs;
  const absl::flat_hash_map<std::uint64_t, std::uint32_t>& job_of = root_jobs.job_of;

  // Profiles by job, interned by content in job order.
  std::vector<std::uint32_t> job_profile(jobs.size(), 0);
  const auto intern_profile = [&](std::vector<ProfileRun> runs) {
    auto [it, inserted] = profile_ids.try_emplace(std::move(runs), static_cast<std::uint32_t>(profiles.size()));
    if (inserted) {
      profiles.push_back(std::make_shared<const std::vector<ProfileRun>>(it->first));
      stored_runs += it->first.size();
    }
    return it->second;
  };
  const std::optional<bool> forced = settings.finite_parallel_profiles;
  const bool parallel = forced ? *forced : !budgeted && scanner.flat_steps() && jobs.size() >= 256;
  std::uint64_t job_weight_max = 0;
  if (parallel) {
    const FrozenFiniteScanner frozen = FrozenFiniteScanner::build(scanner, context, settings.finite_frozen_max_states);
    using JobResult = std::pair<std::vector<ProfileRun>, ProfileCounters>;
    auto job = [&](std::size_t j) {
      JobResult result;
      collect_finite_profile_frozen(frozen, trie, strings, root.children[jobs[j].first], jobs[j].second,
                                    result.first, result.second);
      return result;
    };
    terminal_dwa::detail::ItemSlots<JobResult> slots(jobs.size());
    terminal_dwa::detail::parallel_items(slots, 0, jobs.size(), job);
    std::vector<JobResult> results = slots.take();
    for (std::size_t j = 0; j < results.size(); ++j) {
      counters.pair_visits += results[j].second.pair_visits;
      counters.uniform_subtrees += results[j].second.uniform_subtrees;
      counters.uniform_tokens += results[j].second.uniform_tokens;
      job_weight_max = std::max(job_weight_max, results[j].second.pair_visits);
      job_profile[j] = intern_profile(std::move(results[j].first));
    }
    if (counters.pair_visits > max_visits) return over_budget("pair_visits");
  } else {
    for (std::size_t j = 0; j < jobs.size(); ++j) {
      std::vector<ProfileRun> runs;
      const std::uint64_t room = stored_runs >= max_runs ? 0 : max_runs - stored_runs;
      if (!collect_finite_profile(scanner, trie, strings, root.children[jobs[j].first], jobs[j].second, runs,
                                  counters, room, max_visits)) {
        return over_budget(counters.pair_visits > max_visits ? "pair_visits" : "profile_runs");
      }
      job_profile[j] = intern_profile(std::move(runs));
      if (stored_runs > max_runs) return over_budget("profile_runs");
    }
  }

  // Rows: a class per distinct row, numbered by its first seed.
  absl::node_hash_map<std::vector<std::uint32_t>, std::uint32_t> row_ids;
  std::vector<const std::vector<std::uint32_t>*> rows;
  std::vector<std::uint32_t> seed_class(seeds.size(), kUnmapped);
  std::vector<std::uint32_t> row;
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    if (seeds[i] == kUnmapped) continue;
    row.clear();
    if (root_terminal) row.push_back(empty_signature[i]);
    for (std::uint32_t c = 0; c < children; ++c) {
      const std::uint32_t q = after[i * children + c];
      row.push_back(q == Scanner::kDead ? 0 : job_profile[job_of.at((std::uint64_t{c} << 32) | q)]);
    }
    auto [it, inserted] = row_ids.try_emplace(row, static_cast<std::uint32_t>(rows.size()));
    if (inserted) rows.push_back(&it->first);
    seed_class[i] = it->second;
  }
  std::vector<std::uint32_t> state_map = states_from_seed_classes(domain, std::move(seed_class), num_states);
  const double scan_ms = ms_since(scan_start);

  const Clock::time_point compact_start = Clock::now();
  std::vector<std::vector<std::uint32_t>> class_lists;
  class_lists.reserve(rows.size());
  for (const std::vector<std::uint32_t>* r : rows) class_lists.push_back(*r);
  FiniteCompactRuns compact = finite_compact_runs(root_terminal, 0, class_lists, profiles, token_count, true, settings);
  const double compact_ms = ms_since(compact_start);
  std::vector<std::vector<std::uint32_t>> cells(scanner.num_signatures());
  for (std::uint32_t sig = 0; sig < cells.size(); ++sig) cells[sig] = scanner.terminals(sig);
  std::optional<common::Finished> finished = common::finish_compacted(
      context, projection->token_groups, cells, std::move(state_map), std::move(compact.class_rows),
      compact.token_class, start, scan_ms, compact_ms, settings, &projection->token_to_string);
  if (settings.implementations_profile) {
    std::fprintf(stderr,
                 "[quenlor/profile][l1_finite] partition=%s states=%u seeds=%zu tokens=%zu strings=%u "
                 "projection_cache_hit=%d scanner_states=%zu signatures=%zu profiles=%zu profile_runs=%llu "
                 "pair_visits=%llu uniform_subtrees=%llu uniform_tokens=%llu jobs=%zu parallel=%d job_weight_max=%llu "
                 "events=%llu state_classes=%u "
                 "token_classes=%u scan_ms=%.3f compact_ms=%.3f build_ms=%.3f total_ms=%.3f\n",
                 context.label.c_str(), num_states, seeds.size(), vocab.size(), token_count, cache_hit ? 1 : 0,
                 scanner.num_states(), scanner.num_signatures(), profiles.size(),
                 static_cast<unsigned long long>(stored_runs), static_cast<unsigned long long>(counters.pair_visits),
                 static_cast<unsigned long long>(counters.uniform_subtrees),
                 static_cast<unsigned long long>(counters.uniform_tokens), jobs.size(), parallel ? 1 : 0,
                 static_cast<unsigned long long>(job_weight_max), static_cast<unsigned long long>(compact.events), finished ? finished->state_classes : 0,
                 finished ? finished->token_classes : 0, scan_ms, compact_ms, finished ? finished->build_ms : 0.0,
                 ms_since(start));
  }
  if (!finished) return std::nullopt;
  return std::move(finished->result);
}

}  // namespace quenlor::terminal_dwa::l1::projected
