#include "compiler/boundary/candidates/tail.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>
#include <variant>

#include "compiler/switches.h"
#include "quenlor/glr/table/compact.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/dfa.h"
#include "runtime/constraint/token_queries.h"
#include "runtime/parser_backend/template_parser.h"

namespace quenlor::compiler::boundary_tail {

using lexer::Expr;
using base::U8Set;

namespace {

// Both precisions join field by field.
template <typename Summary>
void join_summary(Summary& a, const Summary& b) {
  a.historical_productive = a.historical_productive || b.historical_productive;
  a.normal.join(b.normal);
  a.event_from_entry.join(b.event_from_entry);
  a.tail_to_return.join(b.tail_to_return);
  a.tail_to_event.join(b.tail_to_event);
}

// The terminal summaries both precisions give alike: a child's own, an
// outward terminal's and a control terminal's; none for the others.
template <typename Summary, typename Language>
std::optional<Summary> shared_terminal_summary(const runtime::Constraint& constraint, std::uint32_t t,
                                               const std::set<std::uint32_t>& outward,
                                               const std::map<std::uint32_t, Summary>& child_summaries) {
  if (auto it = child_summaries.find(t); it != child_summaries.end()) return it->second;
  if (outward.contains(t)) {
    return Summary{true, Language::empty(), Language::empty_text(), Language::empty_text(), Language::empty_text()};
  }
  if (constraint.parser_is_control_terminal(t)) {
    return Summary{true, Language::empty_text(), Language::empty(), Language::empty_text(), Language::empty()};
  }
  return std::nullopt;
}

}  // namespace

void BytePhaseSummary::join(const BytePhaseSummary& other) { join_summary(*this, other); }

// ---- Byte languages.

namespace {

ByteLanguage dfa_last_byte_language(const lexer::DFA& dfa) {
  if (dfa.has_epsilon_transitions()) return ByteLanguage::full();
  ByteLanguage out;
  const auto states = dfa.states();
  // Every state counts, reachable or not: a cheap superset.
  for (std::uint32_t s = 0; s < states.size(); ++s) {
    for (const lexer::CharTransition& t : dfa.transitions(s)) {
      if (t.target < states.size() && !states[t.target].finalizers.is_empty()) out.bytes.insert(t.byte);
    }
  }
  out.epsilon = !states.empty() && !states[0].finalizers.is_empty();
  return out;
}

// Expressions nest as deep as their source; the walks below keep their own
// stacks. A frame is entered once to push its children and left once to fold
// their results, which lie on top of the result stack in child order.
struct Frame {
  const Expr* expr;
  bool entered;
};

// push_children leaves the first child on top, so each child's subtree is
// finished before the next one starts and results come out in child order.
void push_operands(const Expr& e, std::vector<Frame>& frames) {
  std::vector<const Expr*> children;
  e.push_children(children);
  for (const Expr* child : children) frames.push_back({child, false});
}

std::size_t operand_count(const Expr& e) {
  std::vector<const Expr*> children;
  e.push_children(children);
  return children.size();
}

// `root` folded bottom-up: `leaf(e)` answers a form from itself alone, or
// gives nothing to have its operands folded first; `refused(e)` (asked of a
// form that is no leaf, before its operands) and an empty answer of
// `node(e, parts)` end the whole walk with nothing.
template <typename R, typename Leaf, typename Refused, typename Node>
std::optional<R> fold_expr(const Expr& root, Leaf&& leaf, Refused&& refused, Node&& node, const char* one_result) {
  std::vector<Frame> frames{{&root, false}};
  std::vector<R> results;
  while (!frames.empty()) {
    Frame frame = frames.back();
    frames.pop_back();
    const Expr& e = *frame.expr;
    if (!frame.entered) {
      if (std::optional<R> answer = leaf(e)) {
        results.push_back(std::move(*answer));
        continue;
      }
      if (refused(e)) return std::nullopt;
      frames.push_back({&e, true});
      push_operands(e, frames);
      continue;
    }
    const std::size_t n = operand_count(e);
    std::vector<R> parts(std::make_move_iterator(results.end() - static_cast<std::ptrdiff_t>(n)),
                         std::make_move_iterator(results.end()));
    results.resize(results.size() - n);
    std::optional<R> out = node(e, std::move(parts));
    if (!out) return std::nullopt;
    results.push_back(std::move(*out));
  }
  QUENLOR_INVARIANT(results.size() == 1, one_result);
  return std::move(results.back());
}

}  // namespace

ByteLanguage expr_last_byte_language(const Expr& root) {
  const auto leaf = [](const Expr& e) -> std::optional<ByteLanguage> {
    if (const auto* seq = e.as<Expr::U8Seq>()) {
      return seq->bytes.empty() ? ByteLanguage::empty_text()
                                : ByteLanguage{false, U8Set::from_bytes(std::span(&seq->bytes.back(), 1))};
    }
    if (const auto* cls = e.as<Expr::U8Class>()) return ByteLanguage{false, cls->set};
    if (const auto* dfa = e.as<Expr::Dfa>()) return dfa_last_byte_language(*dfa->dfa);
    if (e.as<Expr::Epsilon>() != nullptr) return ByteLanguage::empty_text();
    if (const auto* rep = e.as<Expr::Repeat>(); rep != nullptr && rep->max == std::optional<std::uint64_t>(0)) {
      return ByteLanguage::empty_text();
    }
    return std::nullopt;
  };
  const auto node = [](const Expr& e, std::vector<ByteLanguage> parts) -> std::optional<ByteLanguage> {
    ByteLanguage out;
    if (e.as<Expr::Shared>() != nullptr) {
      out = parts[0];
    } else if (e.as<Expr::Intersect>() != nullptr) {
      out = {parts[0].epsilon && parts[1].epsilon, parts[0].bytes.intersection(parts[1].bytes)};
    } else if (e.as<Expr::Seq>() != nullptr) {
      out = ByteLanguage::empty_text();
      for (const ByteLanguage& p : parts) out = out.then(p);
    } else if (e.as<Expr::Choice>() != nullptr) {
      for (const ByteLanguage& p : parts) out.join(p);
    } else if (const auto* ex = e.as<Expr::Exclude>()) {
      out = {parts[0].epsilon && !ex->exclude->is_nullable(), parts[0].bytes};
    } else if (const auto* rep = e.as<Expr::Repeat>()) {
      out = {rep->min == 0 || parts[0].epsilon, parts[0].bytes};
    } else {
      fail_internal_invariant("last-byte language: unknown expression form");
    }
    return out;
  };
  return *fold_expr<ByteLanguage>(
      root, leaf, [](const Expr&) { return false; }, node, "last-byte language walk leaves one result");
}

BytePhaseSummary byte_terminal_summary(const runtime::Constraint& constraint, std::uint32_t t,
                                       const std::set<std::uint32_t>& outward,
                                       const std::map<std::uint32_t, BytePhaseSummary>& child_summaries) {
  if (auto shared = shared_terminal_summary<BytePhaseSummary, ByteLanguage>(constraint, t, outward, child_summaries)) {
    return std::move(*shared);
  }
  const auto& specials = constraint.special_token_terminals;
  if (std::any_of(specials.begin(), specials.end(),
                  [&](const runtime::SpecialTokenTerminal& s) { return s.terminal_id == t; })) {
    return {true, ByteLanguage::full(), ByteLanguage::empty(), ByteLanguage::full(), ByteLanguage::empty()};
  }
  ByteLanguage l = ByteLanguage::full();
  if (const auto& exprs = constraint.tokenizer->exprs(); exprs && t < exprs->size()) {
    l = expr_last_byte_language((*exprs)[t]);
  }
  return {l.epsilon || !l.bytes.is_empty(), l, ByteLanguage::empty(), ByteLanguage{true, l.bytes},
          ByteLanguage::empty()};
}

namespace {

// One sequence rule for both precisions: `concat` is the language
// concatenation, summaries fold left to right from the empty sequence, and
// `summary_of` gives a symbol's summary (bottom for one without).
template <typename Summary, typename Symbols, typename SummaryOf, typename Concat>
Summary fold_rule(const Symbols& rhs, SummaryOf summary_of, Concat concat) {
  Summary a = Summary::identity();
  for (const auto& symbol : rhs) {
    const Summary* s = summary_of(symbol);
    Summary next;
    next.event_from_entry = a.event_from_entry;
    next.event_from_entry.join(concat(a.normal, s->event_from_entry));
    next.tail_to_event = a.tail_to_event;
    next.tail_to_event.join(concat(a.tail_to_return, s->event_from_entry));
    if (a.historical_productive) next.tail_to_event.join(s->tail_to_event);
    next.tail_to_return = concat(a.tail_to_return, s->normal);
    if (a.historical_productive) next.tail_to_return.join(s->tail_to_return);
    next.normal = concat(a.normal, s->normal);
    next.historical_productive = a.historical_productive && s->historical_productive;
    a = std::move(next);
  }
  return a;
}

// A symbol's summary from terminals by id and nonterminals by map.
template <typename Summary>
auto summary_in(const absl::flat_hash_map<std::uint32_t, Summary>& nonterminals, std::span<const Summary> terminals) {
  return [&nonterminals, terminals](const grammar::Symbol& symbol) {
    static const Summary kBottom = Summary::bottom();
    if (symbol.is_terminal()) return symbol.id < terminals.size() ? &terminals[symbol.id] : &kBottom;
    const auto it = nonterminals.find(symbol.id);
    return it != nonterminals.end() ? &it->second : &kBottom;
  };
}

ByteLanguage byte_then(const ByteLanguage& x, const ByteLanguage& y) { return x.then(y); }

}  // namespace

BytePhaseSummary byte_rule_summary(std::span<const grammar::Symbol> rhs,
                                   const absl::flat_hash_map<std::uint32_t, BytePhaseSummary>& nonterminals,
                                   std::span<const BytePhaseSummary> terminals) {
  return fold_rule<BytePhaseSummary>(rhs, summary_in(nonterminals, terminals), byte_then);
}

// ---- Finite literal words.

namespace {

void sort_unique(WordList& words) {
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
}

// A repeat small enough to spell out: at most 16 copies, at most 8 counts.
bool literal_repeat_bounds(const Expr::Repeat& r) {
  if (!r.max || *r.max > 16) return false;
  const std::uint64_t spread = *r.max < r.min ? 0 : *r.max - r.min;
  return spread <= 8;
}

std::optional<WordList> repeat_words(const Expr::Repeat& r, const WordList& body) {
  WordList out;
  if (*r.max < r.min) return out;
  for (std::uint64_t k = r.min; k <= *r.max; ++k) {
    WordList power{{}};
    for (std::uint64_t i = 0; i < k; ++i) {
      std::optional<WordList> next = combine(std::move(power), body);
      if (!next) return std::nullopt;
      power = std::move(*next);
    }
    out.insert(out.end(), power.begin(), power.end());
    if (out.size() > kMaxLiteralWords) return std::nullopt;
  }
  sort_unique(out);
  return out;
}

}  // namespace

std::optional<WordList> combine(WordList prefixes, WordList suffixes) {
  if (!suffixes.empty() && prefixes.size() > kMaxLiteralWords / suffixes.size()) return std::nullopt;
  WordList out;
  out.reserve(prefixes.size() * suffixes.size());
  for (const auto& a : prefixes) {
    for (const auto& b : suffixes) {
      std::vector<std::uint8_t> word = a;
      word.insert(word.end(), b.begin(), b.end());
      out.push_back(std::move(word));
    }
  }
  sort_unique(out);
  return out;
}

std::optional<WordList> finite_literal_words(const Expr& root) {
  // A failed operand fails the whole expression, so the walk ends at the
  // first nothing.
  const auto leaf = [](const Expr& e) -> std::optional<WordList> {
    if (const auto* seq = e.as<Expr::U8Seq>()) return WordList{seq->bytes};
    if (const auto* cls = e.as<Expr::U8Class>()) {
      WordList words;
      for (const std::uint8_t b : cls->set.to_vec()) words.push_back({b});
      return words;
    }
    if (e.as<Expr::Epsilon>() != nullptr) return WordList{{}};
    return std::nullopt;
  };
  const auto refused = [](const Expr& e) {
    if (e.as<Expr::Dfa>() != nullptr || e.as<Expr::Intersect>() != nullptr || e.as<Expr::Exclude>() != nullptr) {
      return true;
    }
    const auto* rep = e.as<Expr::Repeat>();
    return rep != nullptr && !literal_repeat_bounds(*rep);
  };
  const auto node = [](const Expr& e, std::vector<WordList> parts) -> std::optional<WordList> {
    std::optional<WordList> out;
    if (e.as<Expr::Shared>() != nullptr) {
      out = std::move(parts[0]);
    } else if (e.as<Expr::Seq>() != nullptr) {
      out = WordList{{}};
      for (WordList& p : parts) {
        out = combine(std::move(*out), std::move(p));
        if (!out) return std::nullopt;
      }
    } else if (e.as<Expr::Choice>() != nullptr) {
      out = WordList{};
      for (WordList& p : parts) {
        out->insert(out->end(), std::make_move_iterator(p.begin()), std::make_move_iterator(p.end()));
        if (out->size() > kMaxLiteralWords) return std::nullopt;
      }
      sort_unique(*out);
    } else if (const auto* rep = e.as<Expr::Repeat>()) {
      out = repeat_words(*rep, parts[0]);
    } else {
      fail_internal_invariant("finite literal words: unknown expression form");
    }
    if (!out || out->size() > kMaxLiteralWords) return std::nullopt;
    return out;
  };
  return fold_expr<WordList>(root, leaf, refused, node, "finite literal word walk leaves one result");
}

// ---- The module fixed point.

bool special_token_is_outward(const runtime::Constraint& constraint, const runtime::SpecialTokenTerminal& special) {
  const auto& slots = constraint.composition.late_grammar_slots;
  return std::any_of(slots.begin(), slots.end(),
                     [&](const runtime::LateGrammarSlot& slot) { return slot.terminal_id == special.terminal_id; }) ||
         !runtime::lookup_token_bytes(constraint, special.token_id);
}

std::set<std::uint32_t> outward_terminals(const runtime::Constraint& constraint) {
  std::set<std::uint32_t> out;
  for (const runtime::LateGrammarSlot& slot : constraint.composition.late_grammar_slots) out.insert(slot.terminal_id);
  for (const runtime::SpecialTokenTerminal& s : constraint.special_token_terminals) {
    if (special_token_is_outward(constraint, s)) out.insert(s.terminal_id);
  }
  return out;
}

Expected<std::span<const grammar::Rule>, std::string> retained_table_rules(const runtime::Constraint& constraint) {
  if (constraint.template_parser != nullptr) {
    const auto& link = constraint.template_link_grammar;
    if (link == nullptr || link->flat == nullptr) {
      return Unexpected(std::string("template parser has no source grammar metadata"));
    }
    return std::span<const grammar::Rule>(*link->flat->rules);
  }
  // The handle shares its decoded rules, so the span outlives the copy.
  std::optional<glr::artifact_serde::DeferredRuleBytes> deferred;
  if (constraint.table.deferred_rules) deferred = *constraint.table.deferred_rules;
  return glr::artifact_serde::retained_table_rules(constraint.retained_table(), deferred);
}

namespace {

constexpr std::uint64_t kMaxGenerations = 256;

template <typename Map>
bool equal_maps(const Map& a, const Map& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [nt, s] : a) {
    auto it = b.find(nt);
    if (it == b.end() || !(it->second == s)) return false;
  }
  return true;
}

// What both module summaries start from: the retained rules, and the
// terminals seen outward with the slots' terminals taken out. `road`
// ("r1", "r2") names the summary when the table retains no rules.
struct ModuleInputs {
  std::span<const grammar::Rule> rules;
  std::set<std::uint32_t> outward;
};

Expected<ModuleInputs, std::string> module_inputs(const runtime::Constraint& constraint,
                                                  const std::set<std::uint32_t>& slot_terminals, const char* road) {
  Expected<std::span<const grammar::Rule>, std::string> retained = retained_table_rules(constraint);
  if (!retained) return Unexpected(std::move(retained.error()));
  if (retained->empty()) {
    return Unexpected(std::string(road) + " interface-tail summary requires retained grammar rules");
  }
  ModuleInputs out{*retained, outward_terminals(constraint)};
  for (const std::uint32_t slot : slot_terminals) out.outward.erase(slot);
  return out;
}

// The rules over dense slots, so that a fixed-point generation reads
// vectors instead of hashing ids: terminal t is slot t (below
// `terminal_count`), nonterminals follow in ascending id order, and the slot
// after them is bottom, for a terminal without a summary. `dependents`
// lists, per nonterminal, the rules naming it in rule order, once per use.
struct DenseRules {
  std::vector<std::uint32_t> ids;  // the nonterminals' ids by dense number
  std::vector<std::uint32_t> lhs;  // by rule, a nonterminal's dense number
  std::vector<std::uint32_t> first_slot;
  std::vector<std::uint32_t> slots;
  std::vector<std::uint32_t> first_dependent;
  std::vector<std::uint32_t> dependents;
};

DenseRules dense_rules(std::span<const grammar::Rule> rules, std::size_t terminal_count) {
  std::vector<std::uint32_t> ids;
  for (const grammar::Rule& rule : rules) {
    ids.push_back(rule.lhs);
    for (const grammar::Symbol& s : rule.rhs) {
      if (s.is_nonterminal()) ids.push_back(s.id);
    }
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  QUENLOR_INVARIANT(terminal_count + ids.size() < std::numeric_limits<std::uint32_t>::max(),
                    "R1 summary slots fit 32 bits");
  const auto number = [&ids](std::uint32_t id) {
    return static_cast<std::uint32_t>(std::lower_bound(ids.begin(), ids.end(), id) - ids.begin());
  };
  const auto at = static_cast<std::uint32_t>(terminal_count);
  const auto bottom = static_cast<std::uint32_t>(terminal_count + ids.size());
  DenseRules out;
  out.lhs.reserve(rules.size());
  out.first_slot.reserve(rules.size() + 1);
  out.first_dependent.assign(ids.size() + 1, 0);
  for (const grammar::Rule& rule : rules) {
    out.lhs.push_back(number(rule.lhs));
    out.first_slot.push_back(static_cast<std::uint32_t>(out.slots.size()));
    for (const grammar::Symbol& s : rule.rhs) {
      if (s.is_terminal()) {
        out.slots.push_back(s.id < terminal_count ? s.id : bottom);
      } else {
        const std::uint32_t nt = number(s.id);
        out.slots.push_back(at + nt);
        ++out.first_dependent[nt + 1];
      }
    }
  }
  out.first_slot.push_back(static_cast<std::uint32_t>(out.slots.size()));
  for (std::size_t i = 0; i < ids.size(); ++i) out.first_dependent[i + 1] += out.first_dependent[i];
  out.dependents.resize(out.first_dependent.back());
  std::vector<std::uint32_t> fill(out.first_dependent.begin(), out.first_dependent.end() - 1);
  for (std::uint32_t r = 0; r < rules.size(); ++r) {
    for (std::uint32_t k = out.first_slot[r]; k < out.first_slot[r + 1]; ++k) {
      if (out.slots[k] >= at && out.slots[k] < bottom) out.dependents[fill[out.slots[k] - at]++] = r;
    }
  }
  out.ids = std::move(ids);
  return out;
}

}  // namespace

Expected<ModuleSummaryR1, std::string> summarize_rules_module_r1(
    const runtime::Constraint& constraint, const std::map<std::uint32_t, BytePhaseSummary>& child_summaries,
    const std::set<std::uint32_t>& slot_terminals, const BoundarySettings& settings) {
  const bool profile = profile_compile_summary();
  const bool validate = settings.validate_r1_frontier;
  Expected<ModuleInputs, std::string> inputs = module_inputs(constraint, slot_terminals, "r1");
  if (!inputs) return Unexpected(std::move(inputs.error()));
  const std::span<const grammar::Rule> rules = inputs->rules;
  const std::set<std::uint32_t>& outward = inputs->outward;

  auto start = std::chrono::steady_clock::now();
  std::vector<BytePhaseSummary> terminals(constraint.tokenizer->num_terminals());
  for (std::uint32_t t = 0; t < terminals.size(); ++t) {
    terminals[t] = byte_terminal_summary(constraint, t, outward, child_summaries);
  }
  const double terminal_ms = profile ? ms_since(start) : 0.0;

  start = std::chrono::steady_clock::now();
  const DenseRules dense = dense_rules(rules, terminals.size());
  const std::size_t n = dense.ids.size();
  const std::size_t at = terminals.size();
  // Slots: the terminals, the nonterminals, then bottom.
  std::vector<BytePhaseSummary> values(at + n + 1, BytePhaseSummary::bottom());
  std::copy(terminals.begin(), terminals.end(), values.begin());
  const auto evaluate = [&](std::uint32_t r) {
    const std::span<const std::uint32_t> rhs(dense.slots.data() + dense.first_slot[r],
                                             dense.first_slot[r + 1] - dense.first_slot[r]);
    return fold_rule<BytePhaseSummary>(rhs, [&](std::uint32_t slot) { return &values[slot]; }, byte_then);
  };

  std::vector<std::uint32_t> worklist(rules.size());
  for (std::uint32_t r = 0; r < rules.size(); ++r) worklist[r] = r;
  std::vector<std::uint8_t> queued(rules.size(), 0);
  // The next generation's value of each left side the worklist reaches; all
  // evaluations of a generation read the previous one, which stays in
  // `values` until the generation ends.
  std::vector<BytePhaseSummary> next(n);
  std::vector<std::uint8_t> touched(n, 0);
  std::vector<std::uint32_t> touched_list, changed;
  std::uint64_t generation = 0, evaluations = 0;
  bool converged = false;
  while (generation < kMaxGenerations) {
    ++generation;
    touched_list.clear();
    for (const std::uint32_t r : worklist) {
      const std::uint32_t lhs = dense.lhs[r];
      if (touched[lhs] == 0) {
        touched[lhs] = 1;
        touched_list.push_back(lhs);
        next[lhs] = values[at + lhs];
      }
      next[lhs].join(evaluate(r));
    }
    evaluations += worklist.size();
    if (validate) {
      // The map-based evaluator over every rule, from the same generation.
      absl::flat_hash_map<std::uint32_t, BytePhaseSummary> previous;
      for (std::size_t i = 0; i < n; ++i) previous.emplace(dense.ids[i], values[at + i]);
      absl::flat_hash_map<std::uint32_t, BytePhaseSummary> reference = previous;
      for (const grammar::Rule& rule : rules) reference[rule.lhs].join(byte_rule_summary(rule.rhs, previous, terminals));
      for (std::size_t i = 0; i < n; ++i) {
        if (!(reference.at(dense.ids[i]) == (touched[i] != 0 ? next[i] : values[at + i]))) {
          fail_internal_invariant("R1 generation " + std::to_string(generation) +
                                  " differs from the original full-rule evaluator");
        }
      }
    }
    changed.clear();
    for (const std::uint32_t lhs : touched_list) {
      touched[lhs] = 0;
      if (!(next[lhs] == values[at + lhs])) changed.push_back(lhs);
    }
    if (changed.empty()) {
      converged = true;
      break;
    }
    // Dense numbers ascend with the ids, so the frontier is in id order.
    std::sort(changed.begin(), changed.end());
    for (const std::uint32_t r : worklist) queued[r] = 0;
    worklist.clear();
    for (const std::uint32_t nt : changed) {
      values[at + nt] = next[nt];
      for (std::uint32_t k = dense.first_dependent[nt]; k < dense.first_dependent[nt + 1]; ++k) {
        const std::uint32_t r = dense.dependents[k];
        if (queued[r] == 0) {
          queued[r] = 1;
          worklist.push_back(r);
        }
      }
    }
  }
  if (profile) {
    diag::line(
        "[quenlor/profile][boundary_r1_fixed_point] terminal_ms=%.3f fixed_point_ms=%.3f rules=%zu nonterminals=%zu "
        "iterations=%llu converged=%s rule_evaluations=%llu generation_reference_checked=%s",
        terminal_ms, ms_since(start), rules.size(), n, static_cast<unsigned long long>(generation),
        converged ? "true" : "false", static_cast<unsigned long long>(evaluations), validate ? "true" : "false");
  }
  if (!converged) return ModuleSummaryR1{BytePhaseSummary::top(), kMaxGenerations, true};

  BytePhaseSummary summary = evaluate(0);
  Expected<bool, std::string> nullable = constraint.composition_start_nullable();
  if (!nullable) return Unexpected(std::move(nullable.error()));
  if (*nullable) {
    summary.historical_productive = true;
    summary.normal.epsilon = true;
    summary.tail_to_return.epsilon = true;
  }
  std::set<std::uint32_t> skips = constraint.parser_skip_terminals();
  if (constraint.ignore_terminal) skips.insert(*constraint.ignore_terminal);
  const bool has_event_part = !summary.event_from_entry.is_empty() || !summary.tail_to_event.is_empty();
  const auto& exprs = constraint.tokenizer->exprs();
  for (const std::uint32_t s : skips) {
    U8Set last = U8Set::all();
    if (auto it = child_summaries.find(s); it != child_summaries.end()) {
      last = it->second.normal.bytes;
    } else if (exprs && s < exprs->size()) {
      last = expr_last_byte_language((*exprs)[s]).bytes;
    }
    summary.tail_to_return.bytes.union_with(last);
    if (has_event_part) summary.tail_to_event.bytes.union_with(last);
  }
  return ModuleSummaryR1{summary, generation, false};
}

// ---- R1 of composed and flat constraints.

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Compositions nest only as deep as their builds did; deeper than this a
// component is summarized as top, which every user reads as "anything".
constexpr std::size_t kMaxComponentDepth = 64;

Expected<ModuleSummaryR1, std::string> summarize_at(const runtime::Constraint& constraint, std::size_t depth,
                                                    const BoundarySettings& settings) {
  if (!boundary_candidates::has_components(constraint)) return summarize_rules_module_r1(constraint, {}, {}, settings);
  const runtime::StaticDynamicOverlayMetadata& overlay = *constraint.composition.static_dynamic_overlay;
  const ModuleSummaryR1 failed{BytePhaseSummary::top(), 0, true};
  std::uint64_t iterations = 0;
  bool widened = false;
  std::map<std::uint32_t, ModuleSummaryR1> memo;
  std::map<std::uint32_t, BytePhaseSummary> children;
  std::set<std::uint32_t> slots;
  for (const glr::ScopedSubgrammarLink& link : overlay.segmented_parser_links) {
    if (link.parent_component != 0) return ModuleSummaryR1{BytePhaseSummary::top(), iterations, true};
    auto it = memo.find(link.child_component);
    if (it == memo.end()) {
      ModuleSummaryR1 child = failed;
      if (link.child_component < overlay.segmented_parser_components.size() && depth < kMaxComponentDepth) {
        auto summarized = summarize_at(*overlay.segmented_parser_components[link.child_component].constraint, depth + 1,
                                       settings);
        if (summarized) child = *summarized;
      }
      it = memo.emplace(link.child_component, child).first;
    }
    slots.insert(link.slot_terminal);
    children[link.slot_terminal] = it->second.summary;
    iterations = saturating_add(iterations, it->second.iterations);
    widened = widened || it->second.widened;
  }
  auto parent =
      summarize_rules_module_r1(*overlay.segmented_parser_components[0].constraint, children, slots, settings);
  if (!parent) return parent;
  return ModuleSummaryR1{parent->summary, saturating_add(iterations, parent->iterations), parent->widened || widened};
}

}  // namespace

Expected<ModuleSummaryR1, std::string> summarize_constraint_module_r1(const runtime::Constraint& constraint,
                                                                      const BoundarySettings& settings) {
  return summarize_at(constraint, 0, settings);
}

bool has_recursive_public_exit(const runtime::Constraint& constraint) {
  return !visit_component_tree(constraint, [](const runtime::Constraint& c) { return outward_terminals(c).empty(); });
}

std::optional<FlatR1Identity> flat_r1_identity(const runtime::Constraint& constraint, const vocab::Vocab& vocab,
                                               const boundary_candidates::BoundaryFingerprintForQuery* known) {
  if (boundary_candidates::has_components(constraint) || constraint.template_parser == nullptr ||
      constraint.template_link_grammar == nullptr || !constraint.tokenizer->exprs()) {
    return std::nullopt;
  }
  FlatR1Identity out;
  out.link_grammar = constraint.template_link_grammar.get();
  if (known != nullptr && known->serves(constraint, vocab)) {
    out.fingerprint = known->fingerprint;
  } else {
    auto fingerprint = boundary_candidates::fingerprint_for_constraint_with_component_queries(constraint, vocab);
    if (!fingerprint) return std::nullopt;
    out.fingerprint = *fingerprint;
  }
  Expected<bool, std::string> nullable = constraint.composition_start_nullable();
  if (!nullable) return std::nullopt;
  out.nullable = *nullable;
  out.terminal_count = constraint.tokenizer->num_terminals();
  return out;
}

Expected<ModuleSummaryR1, std::string> summarize_flat_module_r1_reusing_proof(
    const runtime::Constraint& constraint, const vocab::Vocab& vocab,
    const boundary_candidates::BoundaryFingerprintForQuery* known, const BoundarySettings& settings) {
  const std::optional<FlatR1Identity> identity = flat_r1_identity(constraint, vocab, known);
  // An identity implies the link grammar that holds the cell.
  const auto* cell = constraint.template_link_grammar ? &constraint.template_link_grammar->flat_boundary_tail_r1 : nullptr;
  if (identity) {
    if (const auto* held = cell->get(); held != nullptr && identity->matches(**held)) return (*held)->summary;
  }
  Expected<ModuleSummaryR1, std::string> summary = summarize_rules_module_r1(constraint, {}, {}, settings);
  if (!summary || !identity) return summary;
  // The first writer wins; an entry for another identity stays.
  cell->get_or_init([&] {
    auto entry = std::make_shared<FlatBoundaryTailR1>();
    entry->fingerprint = identity->fingerprint;
    entry->nullable = identity->nullable;
    entry->terminal_count = identity->terminal_count;
    entry->summary = *summary;
    return std::shared_ptr<const FlatBoundaryTailR1>(std::move(entry));
  });
  return summary;
}

// ---- R2.

Tail2Language Tail2Language::empty_text() {
  Tail2Language out;
  out.epsilon = true;
  return out;
}

Tail2Language Tail2Language::from_words(const WordList& words) {
  Tail2Language out;
  for (const auto& w : words) {
    if (w.empty()) {
      out.epsilon = true;
    } else if (w.size() == 1) {
      out.last.insert(w[0]);
      out.single.insert(w[0]);
    } else {
      out.last.insert(w.back());
      out.pairs[w[w.size() - 2]].insert(w.back());
    }
  }
  return out;
}

Tail2Language Tail2Language::from_r1_upper(const ByteLanguage& l) {
  Tail2Language out;
  std::fill(out.pairs.begin(), out.pairs.end(), l.bytes);
  out.last = l.bytes;
  out.single = l.bytes;
  out.epsilon = l.epsilon;
  return out;
}

void Tail2Language::join(const Tail2Language& other) {
  for (std::size_t p = 0; p < 256; ++p) pairs[p].union_with(other.pairs[p]);
  last.union_with(other.last);
  single.union_with(other.single);
  epsilon = epsilon || other.epsilon;
}

Tail2Language concat_tail(const Tail2Language& prefix, const Tail2Language& suffix) {
  Tail2Language out = suffix;
  for (const std::uint8_t p : prefix.last.to_vec()) out.pairs[p].union_with(suffix.single);
  if (suffix.epsilon) {
    for (std::size_t p = 0; p < 256; ++p) out.pairs[p].union_with(prefix.pairs[p]);
    out.last.union_with(prefix.last);
  }
  out.single = prefix.epsilon ? suffix.single : U8Set();
  if (suffix.epsilon) out.single.union_with(prefix.single);
  out.epsilon = prefix.epsilon && suffix.epsilon;
  return out;
}

PhaseSummary2 PhaseSummary2::identity() {
  PhaseSummary2 out;
  out.historical_productive = true;
  out.normal = Tail2Language::empty_text();
  return out;
}

PhaseSummary2 PhaseSummary2::from_r1_upper(const BytePhaseSummary& s) {
  return {s.historical_productive, Tail2Language::from_r1_upper(s.normal),
          Tail2Language::from_r1_upper(s.event_from_entry), Tail2Language::from_r1_upper(s.tail_to_return),
          Tail2Language::from_r1_upper(s.tail_to_event)};
}

void PhaseSummary2::join(const PhaseSummary2& other) { join_summary(*this, other); }

PhaseSummary2 terminal_summary2(const runtime::Constraint& constraint, std::uint32_t t,
                                const std::set<std::uint32_t>& outward,
                                const std::map<std::uint32_t, PhaseSummary2>& child_summaries) {
  if (auto shared = shared_terminal_summary<PhaseSummary2, Tail2Language>(constraint, t, outward, child_summaries)) {
    return std::move(*shared);
  }
  if (const auto& exprs = constraint.tokenizer->exprs(); exprs && t < exprs->size()) {
    if (std::optional<WordList> words = finite_literal_words((*exprs)[t])) {
      WordList suffixes;
      for (const auto& w : *words) {
        for (std::size_t i = 0; i < w.size(); ++i) suffixes.emplace_back(w.begin() + static_cast<std::ptrdiff_t>(i), w.end());
      }
      Tail2Language tail = Tail2Language::from_words(suffixes);
      tail.epsilon = true;
      return {!words->empty(), Tail2Language::from_words(*words), Tail2Language::empty(), std::move(tail),
              Tail2Language::empty()};
    }
  }
  return PhaseSummary2::from_r1_upper(byte_terminal_summary(constraint, t, outward, {}));
}

PhaseSummary2 rule_summary2(std::span<const grammar::Symbol> rhs,
                            const absl::flat_hash_map<std::uint32_t, PhaseSummary2>& nonterminals,
                            std::span<const PhaseSummary2> terminals) {
  return fold_rule<PhaseSummary2>(rhs, summary_in(nonterminals, terminals), concat_tail);
}

Expected<ModuleSummaryR2, std::string> summarize_rules_module_r2(
    const runtime::Constraint& constraint, const std::map<std::uint32_t, PhaseSummary2>& child_summaries,
    const std::set<std::uint32_t>& slot_terminals, const BoundarySettings& settings) {
  Expected<ModuleInputs, std::string> inputs = module_inputs(constraint, slot_terminals, "r2");
  if (!inputs) return Unexpected(std::move(inputs.error()));
  const std::span<const grammar::Rule> rules = inputs->rules;
  const std::set<std::uint32_t>& outward = inputs->outward;
  std::vector<PhaseSummary2> terminals(constraint.tokenizer->num_terminals());
  for (std::uint32_t t = 0; t < terminals.size(); ++t) {
    terminals[t] = terminal_summary2(constraint, t, outward, child_summaries);
  }

  absl::flat_hash_map<std::uint32_t, PhaseSummary2> current;
  for (const grammar::Rule& rule : rules) {
    current.try_emplace(rule.lhs);
    for (const grammar::Symbol& s : rule.rhs) {
      if (s.is_nonterminal()) current.try_emplace(s.id);
    }
  }
  const std::uint64_t limit = settings.r2_max_nonterminals;
  if (current.size() > limit) {
    return Unexpected("r2 interface-tail summary has " + std::to_string(current.size()) +
                      " nonterminals, above the limit " + std::to_string(limit) +
                      " (QUENLOR_BOUNDARY_R2_MAX_NONTERMINALS)");
  }
  for (std::uint64_t pass = 1; pass <= kMaxGenerations; ++pass) {
    absl::flat_hash_map<std::uint32_t, PhaseSummary2> next = current;
    for (const grammar::Rule& rule : rules) next[rule.lhs].join(rule_summary2(rule.rhs, current, terminals));
    if (equal_maps(next, current)) return ModuleSummaryR2{rule_summary2(rules[0].rhs, next, terminals), pass, false};
    current = std::move(next);
  }
  return ModuleSummaryR2{PhaseSummary2::from_r1_upper(BytePhaseSummary::top()), kMaxGenerations, true};
}

}  // namespace quenlor::compiler::boundary_tail
