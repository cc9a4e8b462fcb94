// Brute-force languages for tests: every string up to a length bound that a
// named grammar or a lowered flat grammar derives, by naive fixed points.
//
// Only literal terminals are understood (other terminal kinds derive
// nothing here). Separated sequences follow the lowering's meaning: an item
// may be absent when its quantifier admits zero or it is nullable; a present
// item contributes a non-empty string (or the empty string when it has no
// non-empty one), repetitions are non-empty copies joined by the separator,
// and separators stand between consecutive present items.
#pragma once

#include <map>
#include <set>
#include <string>

#include "quenlor/grammar/grammar_def.h"
#include "quenlor/grammar/named_grammar.h"

namespace quenlor::grammar::testing {

using Lang = std::set<std::string>;

inline Lang concat(const Lang& a, const Lang& b, std::size_t k) {
  Lang out;
  for (const std::string& x : a) {
    for (const std::string& y : b) {
      if (x.size() + y.size() <= k) out.insert(x + y);
    }
  }
  return out;
}

// child^n for n in [min, max] (max absent: unbounded), up to length k.
inline Lang power_range(const Lang& child, std::uint64_t min, std::optional<std::uint64_t> max, std::size_t k) {
  Lang out;
  Lang power{""};
  for (std::uint64_t n = 0;; ++n) {
    if (n >= min && (!max || n <= *max)) out.insert(power.begin(), power.end());
    if (max && n >= *max) break;
    Lang next = concat(power, child, k);
    if (n >= min && next == power) break;
    if (next.empty()) break;
    // Past min and past the length bound nothing new appears.
    if (n > min + k + 1 && std::includes(out.begin(), out.end(), next.begin(), next.end())) break;
    power = std::move(next);
  }
  return out;
}

class NamedLanguage {
 public:
  NamedLanguage(const NamedGrammar& g, std::size_t k) : g_(g), k_(k) {
    for (bool changed = true; changed;) {
      changed = false;
      std::map<std::string, Lang> next;
      for (const NamedRule& rule : g.rules) {
        Lang l = eval(rule.expr);
        next[rule.name].insert(l.begin(), l.end());
      }
      if (next != env_) {
        env_ = std::move(next);
        changed = true;
      }
    }
  }
  const Lang& of(const std::string& name) { return env_[name]; }

  Lang eval(const GrammarExpr& e) {
    using G = GrammarExpr;
    if (const auto* r = e.as<G::Ref>()) return env_[r->name];
    if (const auto* gr = e.as<G::Group>()) return eval(*gr->expr);
    if (const auto* s = e.as<G::Sequence>()) {
      Lang out{""};
      for (const GrammarExpr& item : s->items) out = concat(out, eval(item), k_);
      return out;
    }
    if (const auto* c = e.as<G::Choice>()) {
      Lang out;
      for (const GrammarExpr& item : c->items) {
        Lang l = eval(item);
        out.insert(l.begin(), l.end());
      }
      return out;
    }
    if (e.is<G::Epsilon>()) return {""};
    if (const auto* lit = e.as<G::Literal>()) return lit->bytes.size() <= k_ ? Lang{lit->bytes} : Lang{};
    if (const auto* rep = e.as<G::Repeat>()) {
      const Lang child = eval(*rep->expr);
      const Quantifier& q = rep->quantifier;
      if (q.is<Quantifier::Optional>()) return power_range(child, 0, 1, k_);
      if (q.is<Quantifier::ZeroOrMore>()) return power_range(child, 0, std::nullopt, k_);
      if (q.is<Quantifier::OneOrMore>()) return power_range(child, 1, std::nullopt, k_);
      const auto& range = *q.as<Quantifier::Range>();
      return power_range(child, range.min, range.max, k_);
    }
    if (const auto* sub = e.as<G::Subtract>()) {
      // Alternative subtraction of a nonterminal rule: the language of the
      // remaining alternatives, approximated here by the language difference
      // of whole alternatives.
      Lang left = eval(*sub->left), right = eval(*sub->right);
      for (const std::string& s : right) left.erase(s);
      return left;
    }
    if (const auto* ss = e.as<G::SeparatedSequence>()) return separated(*ss);
    if (const auto* nfa = e.as<G::ExprNFA>()) return automaton(*nfa->automaton);
    return {};
  }

 private:
  bool nullable(const GrammarExpr& e) { return eval(e).contains(""); }

  Lang nonempty(const GrammarExpr& e) {
    Lang l = eval(e);
    l.erase("");
    return l;
  }

  Lang separated(const GrammarExpr::SeparatedSequence& ss) {
    const Lang sep = eval(*ss.separator);
    std::set<std::pair<std::string, bool>> states{{"", false}};
    bool all_absent = true;
    for (const SeparatedItem& item : ss.items) {
      bool absent_ok;
      Lang present;
      const Lang nn = nonempty(item.expr);
      auto copies = [&](std::uint64_t min, std::optional<std::uint64_t> max) {
        if (nn.empty() || (max && *max < min)) return Lang{""};
        return concat(nn, power_range(concat(sep, nn, k_), min - 1, max ? std::optional(*max - 1) : std::nullopt, k_),
                      k_);
      };
      if (!item.quantifier) {
        absent_ok = nullable(item.expr);
        present = nn.empty() ? Lang{""} : nn;
      } else if (item.quantifier->is<Quantifier::Optional>()) {
        absent_ok = true;
        present = nn.empty() ? Lang{""} : nn;
      } else if (item.quantifier->is<Quantifier::ZeroOrMore>()) {
        absent_ok = true;
        present = copies(1, std::nullopt);
      } else if (item.quantifier->is<Quantifier::OneOrMore>()) {
        absent_ok = nullable(item.expr);
        present = copies(1, std::nullopt);
      } else {
        const auto& r = *item.quantifier->as<Quantifier::Range>();
        absent_ok = r.min == 0 || nullable(item.expr);
        present = copies(std::max<std::uint64_t>(r.min, 1), r.max);
      }
      all_absent = all_absent && absent_ok;
      std::set<std::pair<std::string, bool>> next;
      for (const auto& [s, any] : states) {
        if (absent_ok) next.insert({s, any});
        for (const std::string& t : present) {
          if (!any) {
            if (s.size() + t.size() <= k_) next.insert({s + t, true});
          } else {
            for (const std::string& sp : sep) {
              if (s.size() + sp.size() + t.size() <= k_) next.insert({s + sp + t, true});
            }
          }
        }
      }
      states = std::move(next);
    }
    Lang out;
    for (const auto& [s, any] : states) {
      if (any) out.insert(s);
    }
    if (ss.allow_empty && all_absent) out.insert("");
    return out;
  }

  Lang automaton(const ExprNFA& a) {
    // Strings reaching each state, as a fixed point over the edges.
    std::vector<Lang> at(a.nfa.states.size());
    for (auto s : a.nfa.start_states) {
      if (s < at.size()) at[s].insert("");
    }
    for (bool changed = true; changed;) {
      changed = false;
      for (std::size_t q = 0; q < at.size(); ++q) {
        const auto& state = a.nfa.states[q];
        auto add = [&](std::size_t t, const Lang& l) {
          if (t >= at.size()) return;
          for (const std::string& s : l) changed |= at[t].insert(s).second;
        };
        for (auto t : state.epsilons) add(t, at[q]);
        for (const auto& [label, targets] : state.transitions) {
          const Lang l = concat(at[q], eval(a.symbols[static_cast<std::size_t>(label)]), k_);
          for (auto t : targets) add(t, l);
        }
      }
    }
    Lang out;
    for (std::size_t q = 0; q < at.size(); ++q) {
      if (a.nfa.states[q].is_accepting) out.insert(at[q].begin(), at[q].end());
    }
    return out;
  }

  const NamedGrammar& g_;
  std::size_t k_;
  std::map<std::string, Lang> env_;
};

// The strings up to length k derived from `start` of a flat grammar.
inline Lang flat_language(const GrammarDef& def, std::size_t k) {
  std::map<std::uint32_t, std::string> literal;
  for (const Terminal& t : def.terminals) {
    if (const auto* lit = t.as<Terminal::Literal>()) literal[lit->id] = lit->bytes;
  }
  std::map<std::uint32_t, Lang> env;
  for (bool changed = true; changed;) {
    changed = false;
    for (const Rule& rule : def.rules) {
      Lang l{""};
      for (const Symbol& s : rule.rhs) {
        if (s.is_terminal()) {
          auto it = literal.find(s.id);
          l = it == literal.end() ? Lang{} : concat(l, Lang{it->second}, k);
        } else {
          l = concat(l, env[s.id], k);
        }
        if (l.empty()) break;
      }
      for (const std::string& x : l) changed |= env[rule.lhs].insert(x).second;
    }
  }
  return env[def.start];
}

}  // namespace quenlor::grammar::testing
