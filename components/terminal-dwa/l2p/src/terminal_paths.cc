// Terminal-path classification: heuristic candidates from byte pairs, then
// one exact layer. The finite-literal test reads every candidate token once,
// split by split, keeping a suffix-trie cursor for the first lexeme (which
// may start inside a literal) and a list of literal-trie cursors for
// lexemes started at earlier boundaries; a boundary at p needs a lexeme of
// some candidate a to end at p and the rest of the token to start a literal
// of an allowed follower of a.
#include "quenlor/terminal_dwa/terminal_paths.h"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>

#include "boundary_prefixes.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/bounded_analysis_view.h"
#include "quenlor/terminal_dwa/candidate_dfa.h"
#include "quenlor/terminal_dwa/l2p_settings.h"

namespace quenlor::terminal_dwa {

namespace {

using base::BitSet;
using lexer::Expr;
using lexer::Tokenizer;

std::size_t words_for(std::uint32_t bits) { return (static_cast<std::size_t>(bits) + 63) / 64; }

// Above either size the generic reference reads the bounded view instead of
// its fused powerset.
constexpr std::uint64_t kFusedMaxCandidates = 256;
constexpr std::size_t kFusedMaxTokens = 4096;

bool any_future_in(const Tokenizer& tokenizer, std::span<const std::uint32_t> states, const BitSet& set) {
  for (std::uint32_t s : states) {
    if (!tokenizer.state_futures(s).is_disjoint(set)) return true;
  }
  return false;
}

const BitSet* disallowed_set(const DisallowedFollows& disallowed, std::uint32_t t) {
  auto it = disallowed.find(t);
  return it == disallowed.end() ? nullptr : &it->second;
}

bool is_disallowed(const DisallowedFollows& disallowed, std::uint32_t a, std::uint32_t b) {
  const BitSet* set = disallowed_set(disallowed, a);
  return set != nullptr && b < set->len() && set->contains(b);
}

// ---- Finite literal languages.

struct LiteralWalk {
  std::size_t leaves = 0;
  std::size_t bytes = 0;
};

constexpr std::size_t kMaxLiteralStrings = 256;
constexpr std::size_t kMaxLiteralBytes = 16384;
constexpr std::size_t kMaxLiteralDepth = 256;

void sort_unique(std::vector<std::string>& strings) {
  std::sort(strings.begin(), strings.end());
  strings.erase(std::unique(strings.begin(), strings.end()), strings.end());
}

std::optional<std::vector<std::string>> literal_strings(const Expr& expr, LiteralWalk& walk, std::size_t depth) {
  if (depth > kMaxLiteralDepth) return std::nullopt;
  auto leaf = [&](std::string text) -> std::optional<std::vector<std::string>> {
    ++walk.leaves;
    walk.bytes += text.size();
    if (walk.leaves > kMaxLiteralStrings || walk.bytes > kMaxLiteralBytes) return std::nullopt;
    return std::vector<std::string>{std::move(text)};
  };
  const Expr::Node& node = expr.node();
  if (const auto* seq = std::get_if<Expr::U8Seq>(&node)) return leaf(std::string(seq->bytes.begin(), seq->bytes.end()));
  if (std::holds_alternative<Expr::Epsilon>(node)) return leaf(std::string());
  if (const auto* shared = std::get_if<Expr::Shared>(&node)) return literal_strings(*shared->expr, walk, depth + 1);
  if (const auto* seq = std::get_if<Expr::Seq>(&node)) {
    std::vector<std::string> current{std::string()};
    for (const Expr& item : seq->items) {
      std::optional<std::vector<std::string>> part = literal_strings(item, walk, depth + 1);
      if (!part || current.size() * part->size() > kMaxLiteralStrings) return std::nullopt;
      std::vector<std::string> next;
      next.reserve(current.size() * part->size());
      for (const std::string& head : current) {
        for (const std::string& tail : *part) next.push_back(head + tail);
      }
      current = std::move(next);
    }
    sort_unique(current);
    return current;
  }
  if (const auto* choice = std::get_if<Expr::Choice>(&node)) {
    std::vector<std::string> all;
    for (const Expr& item : choice->items) {
      std::optional<std::vector<std::string>> part = literal_strings(item, walk, depth + 1);
      if (!part || all.size() + part->size() > kMaxLiteralStrings) return std::nullopt;
      all.insert(all.end(), part->begin(), part->end());
    }
    sort_unique(all);
    return all;
  }
  return std::nullopt;
}

// ---- Byte tries with u16 node ids and dense 256-entry child rows.

constexpr std::uint16_t kNoChild = 0xFFFF;
constexpr std::size_t kMaxTrieNodes = 65535;  // ids 0..65534

struct ByteTrie {
  std::vector<std::array<std::uint16_t, 256>> children;
  std::vector<std::uint64_t> mask;

  ByteTrie() { add_node(); }
  void add_node() {
    children.emplace_back();
    children.back().fill(kNoChild);
    mask.push_back(0);
  }
  // The node of `text`, created as needed; nothing past the node limit.
  std::optional<std::uint16_t> insert(std::string_view text) {
    std::uint16_t node = 0;
    for (char c : text) {
      const auto b = static_cast<std::uint8_t>(c);
      if (children[node][b] == kNoChild) {
        if (children.size() >= kMaxTrieNodes) return std::nullopt;
        children[node][b] = static_cast<std::uint16_t>(children.size());
        add_node();
      }
      node = children[node][b];
    }
    return node;
  }
  std::uint16_t child(std::uint16_t node, std::uint8_t b) const { return children[node][b]; }
  std::size_t size() const { return children.size(); }
};

}  // namespace

std::string TerminalBoundaryWitness::debug_string() const {
  std::ostringstream out;
  out << "TerminalBoundaryWitness { token_id: " << token_id << ", token_bytes: [";
  for (std::size_t i = 0; i < token_bytes.size(); ++i) {
    out << (i == 0 ? "" : ", ") << static_cast<unsigned>(static_cast<std::uint8_t>(token_bytes[i]));
  }
  out << "], split_position: " << split_position << ", terminal_1: " << terminal_1 << ", terminal_2: " << terminal_2
      << " }";
  return out.str();
}

ExactTerminalPathTwoPlus ExactTerminalPathTwoPlus::empty(std::uint32_t num_terminals) {
  return ExactTerminalPathTwoPlus{std::vector<std::optional<TerminalBoundaryWitness>>(num_terminals),
                                  BitSet(num_terminals)};
}

std::optional<std::vector<std::string>> collect_finite_literal_strings(const Expr& expr) {
  LiteralWalk walk;
  std::optional<std::vector<std::string>> strings = literal_strings(expr, walk, 0);
  if (!strings) return std::nullopt;
  sort_unique(*strings);
  if (!strings->empty() && strings->front().empty()) return std::nullopt;
  return strings;
}

void suffix_terminal_candidates_nfa(const Tokenizer& tokenizer, std::string_view suffix, const BitSet& candidates,
                                    BitSet& out) {
  out = BitSet(candidates.len());
  lexer::StateList set = tokenizer.execute_from_state_end_only(std::string_view(), 0);
  auto add = [&](const BitSet& terminals) {
    BitSet hit = terminals.intersection(candidates);
    hit.truncate(candidates.len());
    out.union_with(hit);
  };
  for (char c : suffix) {
    if (!any_future_in(tokenizer, set, candidates)) return;
    set = tokenizer.step_all(set, static_cast<std::uint8_t>(c));
    if (set.empty()) return;
    for (std::uint32_t s : set) add(tokenizer.state_finalizers(s));
  }
  for (std::uint32_t s : set) add(tokenizer.state_futures(s));
}

std::uint64_t accumulate_terminal_path_boundaries(std::span<const std::uint64_t> prefix_row,
                                                  std::span<const std::uint64_t> suffix_set,
                                                  std::span<const std::uint64_t> allowed_matrix,
                                                  std::size_t words_per_row, std::uint32_t num_terminals,
                                                  std::span<std::uint64_t> two_plus, std::span<std::uint64_t> scratch,
                                                  const WitnessContext* witness) {
  std::fill(scratch.begin(), scratch.end(), 0);
  std::uint64_t pairs = 0;
  for (std::size_t k = 0; k < prefix_row.size(); ++k) {
    for (std::uint64_t w = prefix_row[k]; w != 0; w &= w - 1) {
      const std::uint64_t a = k * 64 + static_cast<std::uint64_t>(std::countr_zero(w));
      if (a >= num_terminals) continue;
      bool any = false;
      for (std::size_t i = 0; i < words_per_row && i < suffix_set.size(); ++i) {
        const std::uint64_t t = suffix_set[i] & allowed_matrix[a * words_per_row + i];
        if (t == 0) continue;
        any = true;
        scratch[i] |= t;
        two_plus[i] |= t;
        pairs += static_cast<std::uint64_t>(std::popcount(t));
        if (witness == nullptr) continue;
        auto& slots = *witness->slots;
        for (std::uint64_t bits = t; bits != 0; bits &= bits - 1) {
          const std::uint64_t b = i * 64 + static_cast<std::uint64_t>(std::countr_zero(bits));
          if (b >= num_terminals || (slots[a] && slots[b])) continue;
          const TerminalBoundaryWitness found{witness->token_id, std::string(witness->token_bytes),
                                              witness->split_position, static_cast<std::uint32_t>(a),
                                              static_cast<std::uint32_t>(b)};
          if (!slots[a]) slots[a] = found;
          if (!slots[b]) slots[b] = found;
        }
      }
      if (any) two_plus[a / 64] |= std::uint64_t{1} << (a % 64);
    }
  }
  return pairs;
}

namespace {

// Subsets of the active tokenizer states reached by token prefixes, interned
// and stepped lazily; u32::MAX is the dead (empty) set.
class ActivePrefixPowerset {
 public:
  static constexpr std::uint32_t kDead = 0xFFFFFFFF;
  static constexpr std::uint32_t kUnknown = 0xFFFFFFFE;

  ActivePrefixPowerset(const Tokenizer& tokenizer, const BitSet& candidates, std::uint32_t num_terminals)
      : tokenizer_(tokenizer), candidates_(candidates), words_(words_for(num_terminals)) {
    active_.assign(tokenizer.num_states(), 0);
    for (std::uint32_t s = 0; s < tokenizer.num_states(); ++s) {
      active_[s] = !tokenizer.state_finalizers(s).is_disjoint(candidates) ||
                   !tokenizer.state_futures(s).is_disjoint(candidates);
    }
  }

  bool active(std::uint32_t s) const { return s < active_.size() ? active_[s] != 0 : true; }

  std::uint32_t intern(std::vector<std::uint32_t> members) {
    if (members.empty()) return kDead;
    std::sort(members.begin(), members.end());
    members.erase(std::unique(members.begin(), members.end()), members.end());
    auto [it, inserted] = ids_.try_emplace(members, static_cast<std::uint32_t>(members_.size()));
    if (!inserted) return it->second;
    std::vector<std::uint64_t> row(words_, 0);
    for (std::uint32_t s : members) {
      const BitSet matched = tokenizer_.state_finalizers(s).intersection(candidates_);
      matched.for_each_nonzero_word([&](std::size_t k, std::uint64_t w) {
        if (k < row.size()) row[k] |= w;
      });
    }
    members_.push_back(std::move(members));
    next_.emplace_back();
    next_.back().fill(kUnknown);
    matched_.insert(matched_.end(), row.begin(), row.end());
    return it->second;
  }

  std::uint32_t step(std::uint32_t id, std::uint8_t byte) {
    if (const std::uint32_t known = next_[id][byte]; known != kUnknown) return known;
    std::vector<std::uint32_t> kept;
    for (std::uint32_t s : tokenizer_.step_all(members_[id], byte)) {
      if (active(s)) kept.push_back(s);
    }
    const std::uint32_t target = intern(std::move(kept));
    next_[id][byte] = target;
    return target;
  }

  std::span<const std::uint64_t> matched_row(std::uint32_t id) const {
    return std::span<const std::uint64_t>(matched_).subspan(id * words_, words_);
  }
  std::size_t size() const { return members_.size(); }

 private:
  const Tokenizer& tokenizer_;
  const BitSet& candidates_;
  std::size_t words_;
  std::vector<std::uint8_t> active_;
  std::vector<std::vector<std::uint32_t>> members_;
  std::vector<std::array<std::uint32_t, 256>> next_;
  std::vector<std::uint64_t> matched_;
  std::map<std::vector<std::uint32_t>, std::uint32_t> ids_;
};

}  // namespace

std::optional<ExactTerminalPathTwoPlus> exact_terminal_path_two_plus_bounded_view_from_starts(
    const Tokenizer& tokenizer, const vocab::Vocab& vocab, const DisallowedFollows& disallowed,
    const BitSet& candidates, std::span<const std::uint32_t> raw_starts, std::uint32_t num_terminals,
    const L2pSettings& settings) {
  namespace bp = boundary_prefixes;
  const auto view_start = std::chrono::steady_clock::now();
  std::vector<std::pair<vocab::TokenId, std::string_view>> tokens;
  std::vector<std::string_view> bytes_of;
  vocab.for_each([&](vocab::TokenId id, std::string_view bytes) {
    tokens.emplace_back(id, bytes);
    bytes_of.push_back(bytes);
  });
  std::vector<std::uint8_t> flags(candidates.len(), 0);
  for (std::uint64_t t : candidates.iter()) flags[t] = 1;
  const std::vector<std::size_t> starts(raw_starts.begin(), raw_starts.end());
  const BoundedAnalysisViewBuild built =
      build_token_bounded_analysis_view_from_combined_starts(tokenizer, starts, bytes_of, TerminalMask(flags));
  if (!built.view) return std::nullopt;
  const BoundedAnalysisView& view = *built.view;
  const double view_build_ms = classify_ms_since(view_start);
  const std::vector<std::uint32_t> view_starts = bp::view_start_states(view, raw_starts);

  const auto trie_start = std::chrono::steady_clock::now();
  bp::PrefixTrie trie = bp::build_prefix_trie(bytes_of);
  const double trie_ms = classify_ms_since(trie_start);
  const auto populate_start = std::chrono::steady_clock::now();
  const bp::FollowerGroups groups = bp::follower_groups(candidates, disallowed, num_terminals);
  const SharedClassifyBytesets unused;
  const bp::PopulateCounters counters = bp::populate_exact_boundary_prefixes(
      tokenizer, unused, {}, &view, candidates, groups, trie, view_starts);
  const double populate_ms = classify_ms_since(populate_start);

  const auto evaluate_start = std::chrono::steady_clock::now();
  ExactTerminalPathTwoPlus result = ExactTerminalPathTwoPlus::empty(num_terminals);
  std::uint64_t suffixes = 0, allowed_pairs = 0;
  BitSet suffix(num_terminals);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const auto [id, bytes] = tokens[i];
    for (std::size_t k = 1; k < bytes.size(); ++k) {
      const std::span<const std::uint32_t> ends = trie.ends(trie.nodes[trie.prefix_nodes[trie.offsets[i] + k - 1]]);
      if (ends.empty()) continue;
      ++suffixes;
      suffix_terminal_candidates_nfa(tokenizer, bytes.substr(k), candidates, suffix);
      if (suffix.is_empty()) continue;
      for (std::uint32_t a : ends) {
        const BitSet* d = disallowed_set(disallowed, a);
        for (std::uint64_t b : suffix.iter()) {
          if (b >= num_terminals || (d != nullptr && b < d->len() && d->contains(b))) continue;
          ++allowed_pairs;
          result.two_plus.set(a);
          result.two_plus.set(b);
          auto& slots = result.witnesses;
          if (slots[a] && slots[b]) continue;
          const TerminalBoundaryWitness found{id, std::string(bytes), static_cast<std::uint32_t>(k), a,
                                              static_cast<std::uint32_t>(b)};
          if (!slots[a]) slots[a] = found;
          if (!slots[b]) slots[b] = found;
        }
      }
    }
  }
  const double evaluate_ms = classify_ms_since(evaluate_start);
  if (settings.core.compile_profile_enabled) {
    std::fprintf(stderr,
                 "[quenlor/profile][terminal_path_exact] tokens=%zu active=%llu scanner_states=%zu start_states=%zu "
                 "nodes=%zu states_scanned=%llu reached_states=%llu finalizer_terminals_scanned=%llu "
                 "suffixes_evaluated=%llu allowed_pairs=%llu two_plus=%llu trie_ms=%.3f populate_ms=%.3f "
                 "evaluate_ms=%.3f total_ms=%.3f\n",
                 tokens.size(), static_cast<unsigned long long>(candidates.count_ones()), view.states.size(),
                 view_starts.size(), trie.nodes.size(), static_cast<unsigned long long>(counters.states_scanned),
                 static_cast<unsigned long long>(counters.reached_states),
                 static_cast<unsigned long long>(counters.finalizer_terminals_scanned),
                 static_cast<unsigned long long>(suffixes), static_cast<unsigned long long>(allowed_pairs),
                 static_cast<unsigned long long>(result.two_plus.count_ones()), trie_ms, populate_ms, evaluate_ms,
                 classify_ms_since(trie_start));
    std::fprintf(stderr,
                 "[quenlor/profile][terminal_path_exact_view] raw_states=%u raw_start_states=%zu view_states=%zu "
                 "view_start_states=%zu view_build_ms=%.3f total_ms=%.3f\n",
                 tokenizer.num_states(), raw_starts.size(), view.states.size(), view_starts.size(), view_build_ms,
                 classify_ms_since(view_start));
  }
  return result;
}

ExactTerminalPathTwoPlus exact_terminal_path_two_plus(const Tokenizer& tokenizer, const vocab::Vocab& vocab,
                                                      const DisallowedFollows& disallowed, const BitSet& candidates,
                                                      const SharedClassifyBytesets& bytesets) {
  return exact_terminal_path_two_plus(tokenizer, vocab, disallowed, candidates, bytesets, L2pSettings::read());
}

ExactTerminalPathTwoPlus exact_terminal_path_two_plus(const Tokenizer& tokenizer, const vocab::Vocab& vocab,
                                                      const DisallowedFollows& disallowed, const BitSet& candidates,
                                                      const SharedClassifyBytesets& bytesets,
                                                      const L2pSettings& settings) {
  const std::uint32_t T = bytesets.num_terminals;
  ExactTerminalPathTwoPlus result = ExactTerminalPathTwoPlus::empty(T);
  if (candidates.is_empty() || vocab.size() == 0) return result;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::uint32_t> raw_starts;
  for (std::uint32_t s = 0; s < bytesets.num_states; ++s) {
    if (bytesets.future_meets(s, candidates)) raw_starts.push_back(s);
  }
  if (raw_starts.empty()) return result;
  // Large inputs read the bounded view; a view over its size limit leaves
  // the fused form.
  if (candidates.count_ones() > kFusedMaxCandidates || vocab.size() > kFusedMaxTokens) {
    if (auto bounded =
            exact_terminal_path_two_plus_bounded_view_from_starts(tokenizer, vocab, disallowed, candidates, raw_starts, T,
                                                                  settings)) {
      return std::move(*bounded);
    }
  }
  ActivePrefixPowerset powerset(tokenizer, candidates, T);
  std::vector<std::uint32_t> initial;
  const std::shared_ptr<const lexer::SingletonEpsilonClosures> closures = tokenizer.all_singleton_epsilon_closures();
  for (std::uint32_t s : raw_starts) {
    for (std::uint32_t u : closures->index(s)) {
      if (powerset.active(u)) initial.push_back(u);
    }
  }
  const std::uint32_t root = powerset.intern(std::move(initial));
  const std::size_t W = words_for(T);
  std::vector<std::uint64_t> allowed(static_cast<std::size_t>(T) * W, 0);
  for (std::uint64_t a : candidates.iter()) {
    if (a >= T) continue;
    BitSet row = candidates;
    if (const BitSet* d = disallowed_set(disallowed, static_cast<std::uint32_t>(a))) {
      for (std::uint64_t b : d->iter()) {
        if (b < row.len()) row.clear(b);
      }
    }
    row.for_each_nonzero_word([&](std::size_t k, std::uint64_t w) {
      if (k < W) allowed[a * W + k] = w;
    });
  }
  std::vector<std::uint64_t> two_plus(W, 0), scratch(W, 0), suffix_words(W, 0);
  std::uint64_t split_checks = 0, allowed_pairs = 0;
  BitSet suffix(T);
  vocab.for_each([&](vocab::TokenId id, std::string_view bytes) {
    if (bytes.size() < 2 || root == ActivePrefixPowerset::kDead) return;
    std::uint32_t current = root;
    for (std::size_t k = 1; k < bytes.size(); ++k) {
      current = powerset.step(current, static_cast<std::uint8_t>(bytes[k - 1]));
      if (current == ActivePrefixPowerset::kDead) return;
      const std::span<const std::uint64_t> matched = powerset.matched_row(current);
      if (std::all_of(matched.begin(), matched.end(), [](std::uint64_t w) { return w == 0; })) continue;
      ++split_checks;
      suffix_terminal_candidates_nfa(tokenizer, bytes.substr(k), candidates, suffix);
      if (suffix.is_empty()) continue;
      std::fill(suffix_words.begin(), suffix_words.end(), 0);
      suffix.for_each_nonzero_word([&](std::size_t i, std::uint64_t w) {
        if (i < W) suffix_words[i] = w;
      });
      const WitnessContext context{&result.witnesses, id, bytes, static_cast<std::uint32_t>(k)};
      allowed_pairs +=
          accumulate_terminal_path_boundaries(matched, suffix_words, allowed, W, T, two_plus, scratch, &context);
    }
  });
  for (std::size_t k = 0; k < W; ++k) {
    for (std::uint64_t w = two_plus[k]; w != 0; w &= w - 1) {
      const std::uint64_t t = k * 64 + static_cast<std::uint64_t>(std::countr_zero(w));
      if (t < T) result.two_plus.set(t);
    }
  }
  if (settings.core.compile_profile_enabled) {
    std::fprintf(stderr,
                 "[quenlor/profile][terminal_path_fused_nfa] tokens=%zu active=%llu raw_start_states=%zu configs=%zu "
                 "split_checks=%llu allowed_pairs=%llu two_plus=%llu total_ms=%.3f\n",
                 vocab.size(), static_cast<unsigned long long>(candidates.count_ones()), raw_starts.size(),
                 powerset.size(), static_cast<unsigned long long>(split_checks),
                 static_cast<unsigned long long>(allowed_pairs),
                 static_cast<unsigned long long>(result.two_plus.count_ones()), classify_ms_since(start));
  }
  if (settings.terminal_path_fused_nfa_strict_reference) {
    if (const auto bounded = exact_terminal_path_two_plus_bounded_view_from_starts(tokenizer, vocab, disallowed,
                                                                                   candidates, raw_starts, T,
                                                                                   settings)) {
      QUENLOR_INVARIANT(bounded->two_plus == result.two_plus,
                        "fused NFA terminal-path classification differed from bounded-view reference");
    }
  }
  return result;
}

BitSet heuristic_terminal_path_two_plus(const VocabClassificationFacts& facts, const SharedClassifyBytesets& bytesets,
                                        const DisallowedFollows& disallowed, std::uint32_t num_terminals) {
  BitSet out(num_terminals);
  for (std::uint32_t i = 0; i < num_terminals; ++i) {
    const base::U8Set last = bytesets.terminal_last_bytes[i];
    if (last.intersection(facts.present_bytes).is_empty()) continue;
    base::U8Set follow;
    for (base::U8SetIter it = last.iter(); std::optional<std::uint8_t> c = it.next();) {
      follow.union_with(facts.successor_bytes[*c]);
    }
    if (follow.is_empty()) continue;
    for (std::uint32_t j = 0; j < num_terminals; ++j) {
      if (follow.intersection(bytesets.terminal_first_bytes[j]).is_empty() || is_disallowed(disallowed, i, j)) {
        continue;
      }
      out.set(i);
      out.set(j);
    }
  }
  return out;
}

namespace {

// The literal lists of the candidates (candidate order); nothing when a
// candidate has no finite literal language or the tokenizer no expressions.
std::optional<std::vector<std::vector<std::string>>> candidate_literals(const Tokenizer& tokenizer,
                                                                        std::span<const std::uint32_t> terminals) {
  const auto& exprs = tokenizer.exprs();
  if (exprs == nullptr) return std::nullopt;
  std::vector<std::vector<std::string>> out;
  for (std::uint32_t t : terminals) {
    if (t >= exprs->size()) return std::nullopt;
    std::optional<std::vector<std::string>> strings = collect_finite_literal_strings((*exprs)[t]);
    if (!strings) return std::nullopt;
    out.push_back(std::move(*strings));
  }
  return out;
}

std::vector<std::uint32_t> members(const BitSet& set) {
  std::vector<std::uint32_t> out;
  for (std::uint64_t t : set.iter()) out.push_back(static_cast<std::uint32_t>(t));
  return out;
}

std::string_view token_bytes_or_fail(const vocab::Vocab& vocab, std::uint32_t id) {
  std::optional<std::string_view> bytes = vocab.get(id);
  if (!bytes) fail_internal_invariant("prepared adjacent-pair index returned a token absent from its vocabulary");
  return *bytes;
}

}  // namespace

std::optional<ExactTerminalPathTwoPlus> exact_terminal_path_two_plus_finite_literals(
    const Tokenizer& tokenizer, const vocab::Vocab& vocab, const DisallowedFollows& disallowed,
    const BitSet& candidates, const L2pSettings& settings) {
  const std::vector<std::uint32_t> terms = members(candidates);
  const std::size_t n = terms.size();
  if (n == 0 || n > 64) return std::nullopt;
  std::optional<std::vector<std::vector<std::string>>> literals = candidate_literals(tokenizer, terms);
  if (!literals) return std::nullopt;
  ByteTrie literal_trie, suffix_trie;
  for (std::size_t c = 0; c < n; ++c) {
    for (const std::string& lit : (*literals)[c]) {
      std::optional<std::uint16_t> node = literal_trie.insert(lit);
      if (!node) return std::nullopt;
      literal_trie.mask[*node] |= std::uint64_t{1} << c;
      for (std::size_t i = 0; i < lit.size(); ++i) {
        std::optional<std::uint16_t> end = suffix_trie.insert(std::string_view(lit).substr(i));
        if (!end) return std::nullopt;
        suffix_trie.mask[*end] |= std::uint64_t{1} << c;
      }
    }
  }
  // Children have higher ids than their parent: one downward pass.
  const std::size_t nodes = literal_trie.size();
  std::vector<std::uint64_t> subtree(literal_trie.mask), strict(nodes, 0);
  for (std::size_t v = nodes; v-- > 0;) {
    for (std::uint16_t child : literal_trie.children[v]) {
      if (child != kNoChild) strict[v] |= subtree[child];
    }
    subtree[v] |= strict[v];
  }
  std::vector<std::uint64_t> allowed(n, 0);
  for (std::size_t a = 0; a < n; ++a) {
    for (std::size_t b = 0; b < n; ++b) {
      if (!is_disallowed(disallowed, terms[a], terms[b])) allowed[a] |= std::uint64_t{1} << b;
    }
  }
  std::array<base::U8Set, 256> pair_table{};
  for (std::size_t a = 0; a < n; ++a) {
    if (allowed[a] == 0) continue;
    for (const std::string& lit_a : (*literals)[a]) {
      const auto x = static_cast<std::uint8_t>(lit_a.back());
      for (std::size_t b = 0; b < n; ++b) {
        if (((allowed[a] >> b) & 1) == 0) continue;
        for (const std::string& lit_b : (*literals)[b]) pair_table[x].insert(static_cast<std::uint8_t>(lit_b.front()));
      }
    }
  }
  const std::vector<std::uint32_t> tokens = vocab_tokens_with_adjacent_pairs(vocab, pair_table);
  const auto walk_start = std::chrono::steady_clock::now();
  const std::uint64_t all = n == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
  std::uint64_t two_plus = 0, checked = 0;
  ExactTerminalPathTwoPlus result = ExactTerminalPathTwoPlus::empty(static_cast<std::uint32_t>(candidates.len()));
  std::vector<std::pair<std::uint16_t, std::uint64_t>> pending, next;
  auto add_pending = [&](std::uint16_t node, std::uint64_t mask) {
    for (auto& entry : next) {
      if (entry.first == node) {
        entry.second |= mask;
        return;
      }
    }
    next.emplace_back(node, mask);
  };
  for (std::uint32_t id : tokens) {
    if (two_plus == all) break;
    const std::string_view t = token_bytes_or_fail(vocab, id);
    if (t.size() < 2) continue;
    pending.clear();
    std::uint16_t cursor = 0;
    bool alive = true;
    for (std::size_t p = 1; p < t.size() && two_plus != all; ++p) {
      const auto c = static_cast<std::uint8_t>(t[p - 1]);
      std::uint64_t completions = 0;
      if (alive) {
        cursor = suffix_trie.child(cursor, c);
        if (cursor == kNoChild) {
          alive = false;
        } else {
          completions = suffix_trie.mask[cursor];
        }
      }
      next.clear();
      for (const auto& [node, mask] : pending) {
        const std::uint16_t child = literal_trie.child(node, c);
        if (child == kNoChild) continue;
        completions |= literal_trie.mask[child] & mask;
        if ((mask & strict[child]) != 0) add_pending(child, mask & strict[child]);
      }
      if (completions != 0) {
        ++checked;
        std::uint64_t rest = 0;
        std::uint16_t node = 0;
        bool whole = true;
        for (std::size_t i = p; i < t.size(); ++i) {
          node = literal_trie.child(node, static_cast<std::uint8_t>(t[i]));
          if (node == kNoChild) {
            whole = false;
            break;
          }
          rest |= literal_trie.mask[node];
        }
        if (whole) rest |= subtree[node];
        std::uint64_t started = 0;
        for (std::uint64_t bits = completions; bits != 0; bits &= bits - 1) {
          const int a = std::countr_zero(bits);
          const std::uint64_t followers = rest & allowed[a];
          if (followers == 0) continue;
          two_plus |= followers | (std::uint64_t{1} << a);
          started |= followers;
          const std::uint32_t ta = terms[a], tb = terms[std::countr_zero(followers)];
          if (!result.witnesses[ta] || !result.witnesses[tb]) {
            const TerminalBoundaryWitness found{id, std::string(t), static_cast<std::uint32_t>(p), ta, tb};
            if (!result.witnesses[ta]) result.witnesses[ta] = found;
            if (!result.witnesses[tb]) result.witnesses[tb] = found;
          }
        }
        if (started != 0) add_pending(0, started);
      }
      std::swap(pending, next);
    }
  }
  for (std::size_t c = 0; c < n; ++c) {
    if ((two_plus >> c) & 1) result.two_plus.set(terms[c]);
  }
  if (settings.core.compile_profile_enabled) {
    std::fprintf(stderr,
                 "[quenlor/profile][terminal_path_finite_literals] tokens=%zu candidate_tokens=%zu candidates=%zu "
                 "trie_nodes=%zu checked_prefix_matches=%llu two_plus=%llu total_ms=%.3f\n",
                 vocab.size(), tokens.size(), n, suffix_trie.size(), static_cast<unsigned long long>(checked),
                 static_cast<unsigned long long>(result.two_plus.count_ones()), classify_ms_since(walk_start));
  }
  return result;
}

std::optional<bool> finite_follower_certificate(const Tokenizer& tokenizer, const vocab::Vocab& vocab,
                                                const DisallowedFollows& disallowed, const BitSet& candidates,
                                                const SharedClassifyBytesets& bytesets, const L2pSettings& settings) {
  const std::vector<std::uint32_t> terms = members(candidates);
  const std::size_t n = terms.size();
  if (n == 0 || n > 64) return std::nullopt;
  const auto start = std::chrono::steady_clock::now();
  const std::shared_ptr<const VocabAdjacentPairIndex> index = vocab_adjacent_pair_index(vocab);
  std::vector<std::uint64_t> table(65536, 0);
  std::uint64_t follower_mask = 0;
  for (std::size_t a = 0; a < n; ++a) {
    for (std::size_t b = 0; b < n; ++b) {
      if (is_disallowed(disallowed, terms[a], terms[b])) continue;
      for (base::U8SetIter xs = bytesets.terminal_last_bytes[terms[a]].iter(); std::optional<std::uint8_t> x = xs.next();) {
        for (base::U8SetIter ys = bytesets.terminal_first_bytes[terms[b]].iter();
             std::optional<std::uint8_t> y = ys.next();) {
          const std::uint32_t key = static_cast<std::uint32_t>(*x) * 256 + *y;
          if (index->occurrences(key) == 0) continue;
          table[key] |= std::uint64_t{1} << b;
          follower_mask |= std::uint64_t{1} << b;
        }
      }
    }
  }
  if (follower_mask == 0) return true;
  std::vector<std::uint32_t> followers;
  for (std::size_t b = 0; b < n; ++b) {
    if ((follower_mask >> b) & 1) followers.push_back(terms[b]);
  }
  std::optional<std::vector<std::vector<std::string>>> follower_literals = candidate_literals(tokenizer, followers);
  if (!follower_literals) return std::nullopt;
  std::vector<const std::vector<std::string>*> literals_of(n, nullptr);
  for (std::size_t i = 0, b = 0; b < n; ++b) {
    if ((follower_mask >> b) & 1) literals_of[b] = &(*follower_literals)[i++];
  }
  std::uint64_t splits = 0, literal_pairs = 0;
  bool certified = true;
  for (std::uint32_t key = 0; key < 65536 && certified; ++key) {
    if (table[key] == 0) continue;
    for (std::uint32_t p = index->pair_offsets[key]; p < index->pair_offsets[key + 1] && certified; ++p) {
      ++splits;
      const std::uint64_t packed = index->pair_entries[p];
      const std::size_t entry = static_cast<std::size_t>(packed >> 32);
      const std::size_t j = static_cast<std::size_t>(packed & 0xFFFFFFFF);
      const std::optional<std::string_view> bytes = vocab.get(index->entry_token_ids[entry]);
      if (!bytes) return std::nullopt;
      const std::string_view rest = bytes->substr(j + 1);
      for (std::uint64_t bits = table[key]; bits != 0 && certified; bits &= bits - 1) {
        for (const std::string& lit : *literals_of[std::countr_zero(bits)]) {
          ++literal_pairs;
          const std::size_t m = std::min(lit.size(), rest.size());
          if (lit.compare(0, m, rest.substr(0, m)) == 0) {
            certified = false;
            break;
          }
        }
      }
    }
  }
  if (settings.core.compile_profile_enabled) {
    std::fprintf(stderr,
                 "[quenlor/profile][terminal_path_finite_follower_empty] candidates=%zu followers=%zu "
                 "checked_splits=%llu checked_literal_pairs=%llu certified=%s ms=%.3f\n",
                 n, followers.size(), static_cast<unsigned long long>(splits),
                 static_cast<unsigned long long>(literal_pairs), certified ? "true" : "false", classify_ms_since(start));
  }
  return certified;
}

const char* terminal_path_layer_name(TerminalPathLayer layer) {
  switch (layer) {
    case TerminalPathLayer::NoCandidates:
      return "no_candidates";
    case TerminalPathLayer::FiniteLiterals:
      return "finite_literals";
    case TerminalPathLayer::FiniteFollowerCertificate:
      return "finite_follower_certificate";
    case TerminalPathLayer::Heuristic:
      return "heuristic";
    case TerminalPathLayer::CandidateDfa:
      return "candidate_dfa";
  }
  return "unknown";
}

void check_static_tokenizer_states(std::uint32_t states, std::uint64_t limit) {
  if (states <= limit) return;
  fail_compilation_resource_limit("a tokenizer of " + std::to_string(states) +
                                      " states is above the static terminal build's limit " + std::to_string(limit) +
                                      " (QUENLOR_L2P_MAX_TOKENIZER_STATES)",
                                  {"QUENLOR_L2P_MAX_TOKENIZER_STATES"});
}

void refuse_static_tokenizer_past_limit(std::uint64_t limit) {
  const std::string text = std::to_string(limit);
  fail_compilation_resource_limit("a tokenizer of more than " + text +
                                      " states is above the static terminal build's limit " + text +
                                      " (QUENLOR_L2P_MAX_TOKENIZER_STATES)",
                                  {"QUENLOR_L2P_MAX_TOKENIZER_STATES"});
}

std::vector<std::uint8_t> classify_terminal_path_lengths_with_probe(std::string_view label, const Tokenizer& tokenizer,
                                                                    const vocab::Vocab& vocab,
                                                                    const DisallowedFollows& disallowed,
                                                                    std::uint32_t num_terminals,
                                                                    const SharedClassifyCell* cell,
                                                                    const TerminalPathProbe* probe,
                                                                    const L2pSettings& settings) {
  return classify_terminal_paths(label, tokenizer, vocab, disallowed, num_terminals, cell, probe, settings).classes;
}

TerminalPathClassification classify_terminal_paths(std::string_view label, const Tokenizer& tokenizer,
                                                   const vocab::Vocab& vocab, const DisallowedFollows& disallowed,
                                                   std::uint32_t num_terminals, const SharedClassifyCell* cell,
                                                   const TerminalPathProbe* probe, const L2pSettings& settings) {
  const std::shared_ptr<const VocabClassificationFacts> facts = vocab_classification_facts(vocab);
  std::optional<SharedClassifyBytesets> own;
  const SharedClassifyBytesets& bytesets = cell != nullptr
                                               ? shared_classify_bytesets(*cell, tokenizer, num_terminals)
                                               : own.emplace(SharedClassifyBytesets::build(tokenizer, num_terminals));
  const BitSet candidates = heuristic_terminal_path_two_plus(*facts, bytesets, disallowed, num_terminals);
  const std::uint64_t n = candidates.count_ones();
  TerminalPathClassification out{std::vector<std::uint8_t>(num_terminals, 0), candidates,
                                  TerminalPathLayer::NoCandidates};
  std::optional<ExactTerminalPathTwoPlus> exact;
  if (n >= 1 && n <= 64) {
    exact = exact_terminal_path_two_plus_finite_literals(tokenizer, vocab, disallowed, candidates, settings);
    if (exact) out.layer = TerminalPathLayer::FiniteLiterals;
  }
  if (!exact && n >= 1 && n <= 64 && settings.classify_finite_follower_empty) {
    if (finite_follower_certificate(tokenizer, vocab, disallowed, candidates, bytesets, settings) == true) {
      exact = ExactTerminalPathTwoPlus::empty(num_terminals);
      out.layer = TerminalPathLayer::FiniteFollowerCertificate;
    }
  }
  // A virtual runtime's states lie outside the tables the exact test reads;
  // its candidates stay as the heuristic found them, which is sound.
  if (!exact && n > 0 && !settings.terminal_path_heuristic_two_plus && !tokenizer.has_virtual_runtime()) {
    exact = exact_terminal_path_two_plus_candidate_dfa(tokenizer, vocab, disallowed, candidates, bytesets, probe,
                                                       settings);
    out.layer = TerminalPathLayer::CandidateDfa;
  }
  if (!exact) {
    exact = ExactTerminalPathTwoPlus::empty(num_terminals);
    exact->two_plus = candidates;
    if (n > 0) out.layer = TerminalPathLayer::Heuristic;
  }
  if (settings.terminal_path_strict_reference) {
    const ExactTerminalPathTwoPlus reference =
        exact_terminal_path_two_plus(tokenizer, vocab, disallowed, candidates, bytesets, settings);
    if (!reference.two_plus.is_subset(exact->two_plus)) {
      fail_internal_invariant("candidate-DFA terminal-path classification missed a direct boundary from the generic "
                              "exact reference in partition " +
                              std::string(label) + ": exact=" + exact->two_plus.debug_string() +
                              " reference=" + reference.two_plus.debug_string());
    }
  }
  if (const std::optional<std::string>& dump = settings.terminal_path_witness_dump;
      dump && (*dump == "1" || *dump == label)) {
    const auto& exprs = tokenizer.exprs();
    for (std::uint64_t t : candidates.iter()) {
      const std::string expr = exprs != nullptr && t < exprs->size() ? "Some(" + (*exprs)[t].debug_string() + ")"
                                                                     : std::string("None");
      const std::string witness =
          exact->witnesses[t] ? "Some(" + exact->witnesses[t]->debug_string() + ")" : std::string("None");
      std::fprintf(stderr,
                   "[quenlor/dump][terminal_path_witness] partition=%.*s terminal=%llu expr=%s heuristic_two_plus=1 "
                   "exact_two_plus=%d witness=%s\n",
                   static_cast<int>(label.size()), label.data(), static_cast<unsigned long long>(t), expr.c_str(),
                   exact->two_plus.contains(t) ? 1 : 0, witness.c_str());
    }
  }
  for (std::uint32_t k = 0; k < num_terminals; ++k) {
    if (bytesets.terminal_bytes[k].intersection(facts->present_bytes).is_empty()) continue;
    out.classes[k] = exact->two_plus.contains(k) ? 2 : 1;
  }
  return out;
}

}  // namespace quenlor::terminal_dwa
