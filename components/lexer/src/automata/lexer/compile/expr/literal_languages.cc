// Literal languages, suffix bytes, prefix chains, literal tries and the
// literal-choice product.
//
// The literal-choice product folds every literal alternative of a choice into
// one trie component, so its width is the number of DFA arms plus one however
// many literals there are; components that die on the input read so far drop
// out of the tuple instead of multiplying states. It runs over byte classes
// and expands classes back to bytes once, after minimization.
#include "quenlor/lexer/compile/expr/literal_languages.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "automata/lexer/compile/dfa_helpers.h"
#include "quenlor/lexer/settings.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/compile/expr/expr_queries.h"
#include "quenlor/lexer/nfa.h"
#include "quenlor/lexer/compile/product/product.h"
#include "quenlor/lexer/compile/product/product_component.h"

namespace quenlor::lexer {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kDeadComponent = 0xFFFFFFFF;

bool accepts0(const DFA& dfa, std::uint32_t state) { return dfa.states()[state].finalizers.contains(0); }

// Lowest state that accepts nothing and sends every byte to itself.
std::optional<std::uint32_t> dead_state(const DFA& dfa) {
  const auto states = dfa.states();
  for (std::uint32_t s = 0; s < states.size(); ++s) {
    if (!states[s].finalizers.is_empty() || states[s].transitions.size() != 256) continue;
    const bool self = std::all_of(states[s].transitions.begin(), states[s].transitions.end(),
                                  [s](const CharTransition& t) { return t.target == s; });
    if (self) return s;
  }
  return std::nullopt;
}

// Rewrites class-labelled transitions (class id in the byte position) into
// byte transitions.
void expand_class_labels(DFA& dfa, const ProductByteClasses& classes) {
  auto& states = dfa.states_mut();
  for (DFAState& state : states) {
    std::vector<ClassEntry> row;
    row.reserve(state.transitions.size());
    for (const CharTransition& t : state.transitions) row.push_back({t.byte, t.target});
    state.transitions = CharTransitions(expand_class_row(row, classes.class_bytes));
  }
}

struct Component {
  const DFA* dfa;
  std::vector<ClassRow> rows;
  std::optional<std::uint32_t> dead;
};

std::vector<Component> class_components(std::span<const DFA* const> dfas, const ProductByteClasses& classes) {
  std::vector<Component> out;
  out.reserve(dfas.size());
  for (const DFA* dfa : dfas) {
    out.push_back({dfa, build_product_class_transitions_for_dfa(*dfa, classes.byte_to_class), dead_state(*dfa)});
  }
  return out;
}

struct Alternatives {
  std::vector<ByteString> literals;
  std::vector<const DFA*> arms;
};

bool usable_arm(const DFA& dfa) { return dfa.num_groups() == 1 && !dfa.has_epsilon_transitions(); }

// The product state of `key`, made on first sight (its metadata set by
// `made(id)`) and queued; none past kLiteralChoiceMaxStates.
// (A key passed as a temporary moves into the queue.)
template <typename Key, typename K, typename Made>
std::optional<std::uint32_t> product_state(DFA& out, absl::flat_hash_map<Key, std::uint32_t>& ids,
                                           std::deque<std::pair<std::uint32_t, Key>>& queue, K&& key,
                                           const Made& made) {
  if (const auto it = ids.find(key); it != ids.end()) return it->second;
  if (out.num_states() >= kLiteralChoiceMaxStates) return std::nullopt;
  const std::uint32_t id = out.add_state();
  made(id);
  ids.emplace(key, id);
  queue.emplace_back(id, std::forward<K>(key));
  return id;
}

// The dense product: one entry per component, kDeadComponent once it died.
std::optional<DFA> literal_road(const Expr& choice_expr, const Alternatives& alts, Clock::time_point start,
                                bool profile, const AutomatonSettings& settings) {
  const base::U8Set alphabet = expr_u8set(choice_expr);
  const DFA trie = build_finite_literal_language_dfa(alts.literals, alphabet, settings);
  std::vector<const DFA*> dfas = alts.arms;
  dfas.push_back(&trie);

  const Clock::time_point class_start = profile ? Clock::now() : Clock::time_point{};
  const ProductByteClasses classes = compute_dfa_byte_equivalence_classes(dfas);
  const std::vector<Component> components = class_components(dfas, classes);
  const std::size_t class_count = classes.class_bytes.size();
  const Clock::time_point construct_start = profile ? Clock::now() : Clock::time_point{};

  using Tuple = absl::InlinedVector<std::uint32_t, 4>;
  DFA out(1);
  out.ensure_group_capacity(1);
  out.set_group_u8set(0, alphabet);
  absl::flat_hash_map<Tuple, std::uint32_t> ids;
  std::deque<std::pair<std::uint32_t, Tuple>> queue;
  Tuple initial(components.size(), 0);
  ids.emplace(initial, 0);
  queue.emplace_back(0, std::move(initial));
  std::uint64_t total_transitions = 0;
  std::vector<std::size_t> cursor(components.size());
  while (!queue.empty()) {
    auto [id, tuple] = std::move(queue.front());
    queue.pop_front();
    bool accepting = false;
    for (std::size_t c = 0; c < components.size(); ++c) {
      if (tuple[c] != kDeadComponent && accepts0(*components[c].dfa, tuple[c])) accepting = true;
    }
    out.overwrite_state_metadata(id, group0(accepting), base::BitSet(1));
    std::fill(cursor.begin(), cursor.end(), 0);
    std::vector<CharTransition> row;
    // Neighbouring classes mostly step to the same tuple (a dead trie and
    // the same arm states): the previous class's target is reused then.
    Tuple last;
    std::uint32_t last_target = 0;
    for (std::size_t k = 0; k < class_count; ++k) {
      Tuple next(components.size(), kDeadComponent);
      bool any = false;
      for (std::size_t c = 0; c < components.size(); ++c) {
        if (tuple[c] == kDeadComponent) continue;
        const ClassRow& from = components[c].rows[tuple[c]];
        std::size_t& at = cursor[c];
        while (at < from.size() && from[at].cls < k) ++at;
        if (at == from.size() || from[at].cls != k) continue;
        const std::uint32_t target = from[at].target;
        if (components[c].dead == target) continue;
        next[c] = target;
        any = true;
      }
      if (!any) continue;
      if (!last.empty() && next == last) {
        row.push_back({static_cast<std::uint8_t>(k), last_target});
        continue;
      }
      last = next;
      const std::optional<std::uint32_t> target = product_state(out, ids, queue, std::move(next), [](std::uint32_t) {});
      if (!target) return std::nullopt;
      last_target = *target;
      row.push_back({static_cast<std::uint8_t>(k), *target});
    }
    total_transitions += row.size();
    if (total_transitions > kLiteralChoiceMaxTransitions) return std::nullopt;
    out.set_transitions_from_sorted_entries(id, std::move(row));
  }
  const std::size_t raw_states = out.num_states();
  const std::size_t raw_transitions = total_transitions;

  const Clock::time_point futures_start = profile ? Clock::now() : Clock::time_point{};
  out.recompute_possible_futures();
  const Clock::time_point minimize_start = profile ? Clock::now() : Clock::time_point{};
  out = std::move(out).minimize_owned_reachable();
  const std::size_t final_class_transitions = out.transition_count();
  const Clock::time_point expand_start = profile ? Clock::now() : Clock::time_point{};
  expand_class_labels(out, classes);
  if (profile) {
    const Clock::time_point end = Clock::now();
    diag::line("[quenlor/profile][tokenizer] dfa_literal_choice_direct dfa_arms=%zu trie_nodes=%zu classes=%zu "
               "raw_states=%zu raw_class_transitions=%zu final_states=%zu final_class_transitions=%zu "
               "final_byte_transitions=%zu class_ms=%.3f construct_ms=%.3f futures_ms=%.3f minimize_ms=%.3f "
               "expand_ms=%.3f total_ms=%.3f",
               alts.arms.size(), trie.num_states(), class_count, raw_states, raw_transitions, out.num_states(),
               final_class_transitions, out.transition_count(), millis(construct_start - class_start),
               millis(futures_start - construct_start), millis(minimize_start - futures_start),
               millis(expand_start - minimize_start), millis(end - expand_start), millis(end - start));
  }
  return out;
}

// The sparse product: only live (component, state) pairs, in component order.
std::optional<DFA> fixed_sequence_road(const Expr& choice_expr, const Alternatives& alts,
                                       const AutomatonSettings& settings) {
  const base::U8Set alphabet = expr_u8set(choice_expr);
  const DFA trie = build_finite_literal_language_dfa(alts.literals, alphabet, settings);
  std::vector<const DFA*> dfas = alts.arms;
  dfas.push_back(&trie);
  const ProductByteClasses classes = compute_dfa_byte_equivalence_classes(dfas);
  const std::vector<Component> components = class_components(dfas, classes);

  using Pairs = absl::InlinedVector<std::pair<std::uint32_t, std::uint32_t>, 12>;
  DFA out(1);
  out.ensure_group_capacity(1);
  auto set_metadata = [&](std::uint32_t id, const Pairs& pairs) {
    bool accepting = false, future = false;
    for (const auto& [c, s] : pairs) {
      const DFAState& state = components[c].dfa->states()[s];
      accepting |= state.finalizers.contains(0);
      future |= state.possible_future_group_ids.contains(0);
    }
    out.overwrite_state_metadata(id, group0(accepting), group0(future));
  };
  absl::flat_hash_map<Pairs, std::uint32_t> ids;
  std::deque<std::pair<std::uint32_t, Pairs>> queue;
  Pairs initial;
  for (std::uint32_t c = 0; c < components.size(); ++c) initial.emplace_back(c, 0);
  set_metadata(0, initial);
  ids.emplace(initial, 0);
  queue.emplace_back(0, std::move(initial));
  std::uint64_t total_byte_transitions = 0;
  std::array<Pairs, 256> buckets;
  std::array<bool, 256> touched_mark{};
  std::vector<std::uint8_t> touched;
  while (!queue.empty()) {
    auto [id, pairs] = std::move(queue.front());
    queue.pop_front();
    touched.clear();
    for (const auto& [c, s] : pairs) {
      for (const ClassEntry& e : components[c].rows[s]) {
        if (components[c].dead == e.target) continue;
        if (!touched_mark[e.cls]) {
          touched_mark[e.cls] = true;
          touched.push_back(e.cls);
        }
        buckets[e.cls].emplace_back(c, e.target);
      }
    }
    std::vector<CharTransition> row;
    for (std::uint8_t k : touched) {
      total_byte_transitions += classes.class_bytes[k].size();
      if (total_byte_transitions > kLiteralChoiceMaxTransitions) return std::nullopt;
      const std::optional<std::uint32_t> target =
          product_state(out, ids, queue, buckets[k], [&](std::uint32_t made) { set_metadata(made, buckets[k]); });
      if (!target) return std::nullopt;
      row.push_back({k, *target});
      buckets[k].clear();
      touched_mark[k] = false;
    }
    std::sort(row.begin(), row.end(), [](const CharTransition& a, const CharTransition& b) { return a.byte < b.byte; });
    out.set_transitions_from_sorted_entries(id, std::move(row));
  }
  out.recompute_possible_futures();
  out = std::move(out).minimize_owned_reachable();
  expand_class_labels(out, classes);
  out.set_group_u8set(0, alphabet);
  return out;
}

// Literal arms (U8Seq, Epsilon) and DFA arms, or none when another kind
// occurs; with `fixed_sequences`, single-byte-per-position sequences are
// literals too.
std::optional<Alternatives> scan_alternatives(const Expr::Choice& choice, bool fixed_sequences) {
  Alternatives alts;
  for (const Expr& item : choice.items) {
    const Expr& alt = strip_shared(item);
    if (const auto* seq = alt.as<Expr::U8Seq>()) {
      alts.literals.push_back(seq->bytes);
    } else if (alt.as<Expr::Epsilon>() != nullptr) {
      alts.literals.emplace_back();
    } else if (const auto* leaf = alt.as<Expr::Dfa>()) {
      alts.arms.push_back(leaf->dfa.get());
    } else if (fixed_sequences) {
      std::vector<base::U8Set> sets;
      if (!collect_fixed_sequence_byte_sets(alt, sets)) return std::nullopt;
      ByteString bytes;
      for (const base::U8Set& set : sets) {
        if (set.count() != 1) return std::nullopt;
        bytes.push_back(set.to_vec()[0]);
      }
      alts.literals.push_back(std::move(bytes));
    } else {
      return std::nullopt;
    }
  }
  if (alts.arms.empty() || alts.literals.empty()) return std::nullopt;
  if (!std::all_of(alts.arms.begin(), alts.arms.end(), [](const DFA* d) { return usable_arm(*d); })) {
    return std::nullopt;
  }
  return alts;
}

}  // namespace

std::optional<std::vector<ByteString>> collect_finite_literal_language(const Expr& wrapped) {
  const Expr& expr = strip_shared(wrapped);
  if (const auto* seq = expr.as<Expr::U8Seq>()) return std::vector<ByteString>{seq->bytes};
  if (expr.as<Expr::Epsilon>() != nullptr) return std::vector<ByteString>{ByteString{}};
  if (const auto* seq = expr.as<Expr::Seq>()) {
    std::vector<ByteString> acc{ByteString{}};
    for (const Expr& part : seq->items) {
      std::optional<std::vector<ByteString>> tail = collect_finite_literal_language(part);
      if (!tail) return std::nullopt;
      if (!tail->empty() && acc.size() > kLiteralLanguageMaxStrings / tail->size()) return std::nullopt;
      std::vector<ByteString> next;
      next.reserve(acc.size() * tail->size());
      std::uint64_t bytes = 0;
      for (const ByteString& a : acc) {
        for (const ByteString& b : *tail) {
          bytes += a.size() + b.size();
          if (bytes > kLiteralLanguageMaxBytes) return std::nullopt;
          ByteString joined = a;
          joined.insert(joined.end(), b.begin(), b.end());
          next.push_back(std::move(joined));
        }
      }
      acc = std::move(next);
    }
    return acc;
  }
  if (const auto* choice = expr.as<Expr::Choice>()) {
    std::vector<ByteString> out;
    std::uint64_t bytes = 0;
    for (const Expr& alt : choice->items) {
      std::optional<std::vector<ByteString>> strings = collect_finite_literal_language(alt);
      if (!strings) return std::nullopt;
      if (strings->size() > kLiteralLanguageMaxStrings - out.size()) return std::nullopt;
      for (ByteString& s : *strings) {
        bytes += s.size();
        if (bytes > kLiteralLanguageMaxBytes) return std::nullopt;
        out.push_back(std::move(s));
      }
    }
    return out;
  }
  return std::nullopt;
}

std::optional<ByteString> collect_suffix_bytes(std::span<const Expr> parts) {
  std::vector<const Expr*> pointers;
  pointers.reserve(parts.size());
  for (const Expr& part : parts) pointers.push_back(&part);
  return collect_suffix_bytes(pointers);
}

std::optional<ByteString> collect_suffix_bytes(std::span<const Expr* const> parts) {
  ByteString out;
  for (const Expr* part : parts) {
    const Expr* literal = part;
    if (const auto* shared = part->as<Expr::Shared>()) literal = shared->expr.get();
    const auto* seq = literal->as<Expr::U8Seq>();
    if (seq == nullptr) return std::nullopt;
    out.insert(out.end(), seq->bytes.begin(), seq->bytes.end());
  }
  if (out.empty()) return std::nullopt;
  return out;
}

void write_literal_prefix_chain(DFA& out, std::span<const std::uint8_t> prefix, std::uint32_t groups) {
  base::BitSet futures(groups);
  if (groups > 0) futures.set(0);
  for (std::uint32_t i = 0; i < prefix.size(); ++i) {
    out.set_transitions_from_sorted_entries(i, {CharTransition{prefix[i], i + 1}});
    out.overwrite_state_metadata(i, base::BitSet(groups), futures);
  }
}

DFA prepend_literal_prefix_to_dfa(std::span<const std::uint8_t> prefix, DFA dfa, const AutomatonSettings& settings) {
  if (prefix.empty()) return dfa;
  const auto p = static_cast<std::uint32_t>(prefix.size());
  const auto groups = static_cast<std::uint32_t>(dfa.num_groups());
  check_direct_dfa_states(std::uint64_t{p} + dfa.num_states(), settings);
  DFA out(static_cast<std::uint32_t>(p + dfa.num_states()));
  out.ensure_group_capacity(groups);
  write_literal_prefix_chain(out, prefix, groups);
  // The rows move over and are renumbered in place: a string of 65,535
  // characters has a million of them.
  auto& old = dfa.states_mut();
  std::vector<DFAState>& states = out.states_mut();
  for (std::uint32_t j = 0; j < old.size(); ++j) {
    states[p + j].transitions = std::move(old[j].transitions);
    for (CharTransition& t : states[p + j].transitions.entries_mut()) t.target += p;
    states[p + j].finalizers = std::move(old[j].finalizers);
    states[p + j].possible_future_group_ids = std::move(old[j].possible_future_group_ids);
  }
  return out;
}

DFA build_finite_literal_language_dfa(std::span<const ByteString> strings, const base::U8Set& alphabet,
                                      const AutomatonSettings& settings) {
  struct Node {
    std::map<std::uint8_t, std::uint32_t> children;
    bool accepting = false;
  };
  std::vector<Node> nodes(1);
  for (const ByteString& s : strings) {
    std::uint32_t at = 0;
    for (std::uint8_t b : s) {
      auto [it, inserted] = nodes[at].children.try_emplace(b, static_cast<std::uint32_t>(nodes.size()));
      const std::uint32_t child = it->second;
      if (inserted) nodes.emplace_back();
      at = child;
    }
    nodes[at].accepting = true;
  }
  check_direct_dfa_states(nodes.size(), settings);
  DFA dfa(static_cast<std::uint32_t>(nodes.size()));
  dfa.ensure_group_capacity(1);
  dfa.set_group_u8set(0, alphabet);
  for (std::uint32_t i = 0; i < nodes.size(); ++i) {
    std::vector<CharTransition> row;
    row.reserve(nodes[i].children.size());
    for (const auto& [b, child] : nodes[i].children) row.push_back({b, child});
    dfa.set_transitions_from_sorted_entries(i, std::move(row));
    if (nodes[i].accepting) dfa.overwrite_state_metadata(i, group0(true), base::BitSet(1));
  }
  return dfa;
}

std::optional<DFA> build_dfas_with_literal_choice(const Expr& expr) {
  return build_dfas_with_literal_choice(expr, Settings::read());
}

std::optional<DFA> build_dfas_with_literal_choice(const Expr& expr, const Settings& settings) {
  const bool profile = settings.profile_tokenizer_timing;
  const Clock::time_point start = profile ? Clock::now() : Clock::time_point{};
  if (settings.disable_dfa_literal_choice_direct) return std::nullopt;
  const Expr& node = strip_shared(expr);
  const auto* choice = node.as<Expr::Choice>();
  if (choice == nullptr) return std::nullopt;
  // Both roads need a DFA arm; a choice without one is not scanned at all.
  if (std::none_of(choice->items.begin(), choice->items.end(),
                   [](const Expr& item) { return strip_shared(item).as<Expr::Dfa>() != nullptr; })) {
    return std::nullopt;
  }
  const bool literal_shapes = std::all_of(choice->items.begin(), choice->items.end(), [](const Expr& item) {
    const Expr& alt = strip_shared(item);
    return alt.as<Expr::U8Seq>() != nullptr || alt.as<Expr::Dfa>() != nullptr || alt.as<Expr::Epsilon>() != nullptr;
  });
  std::optional<Alternatives> alts = scan_alternatives(*choice, !literal_shapes);
  if (!alts) return std::nullopt;
  if (literal_shapes) return literal_road(node, *alts, start, profile, settings.automata);
  return fixed_sequence_road(node, *alts, settings.automata);
}

}  // namespace quenlor::lexer
