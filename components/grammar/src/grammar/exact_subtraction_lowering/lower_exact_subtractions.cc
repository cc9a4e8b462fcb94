// The exact-subtraction pass. Sites are collected per left-hand rule with
// the alternative positions they remove, then every left-hand rule (in name
// order) gets its partition, tree and result rules, and a second walk
// replaces the sites. Rule bodies are read from a snapshot taken before any
// rewrite, so both walks resolve every site alike. Walks recurse at most
// kMaxLoweringDepth levels (DepthGuard); rule bodies deeper than
// kMaxGrammarExprDepth are refused up front, as the lowering refuses them.
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/strings/ascii.h>
#include <absl/strings/str_cat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "grammar/ast/lowerer.h"
#include "grammar/exact_subtraction_lowering/canonical.h"
#include "grammar/switches.h"
#include "quenlor/grammar/exact_subtraction.h"
#include "quenlor/grammar/lower.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::grammar {
namespace {

using G = GrammarExpr;
using detail::DepthGuard;
using detail::top_level_alternatives;
using detail::fail;

using Removed = std::vector<std::size_t>;  // ascending alternative positions

struct ResolvedSubtraction {
  std::string lhs;
  Removed removed;
};

struct LhsCollection {
  std::vector<Removed> sets;  // distinct, in order of first appearance
  std::set<Removed> seen;
};

std::string sanitize_name_component(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += absl::ascii_isalnum(c) ? static_cast<char>(c) : '_';
      ++i;
      continue;
    }
    // One underscore per non-ASCII character: skip its continuation bytes.
    out += '_';
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return out.empty() ? "rule" : out;
}

class NameAllocator {
 public:
  explicit NameAllocator(const NamedGrammar& grammar) {
    for (const NamedRule& rule : grammar.rules) used_.insert(rule.name);
  }
  std::string alloc(const std::string& base) {
    std::size_t& k = next_suffix_[base];
    for (;;) {
      std::string candidate = k == 0 ? base : absl::StrCat(base, "_", k);
      ++k;
      if (used_.insert(candidate).second) return candidate;
    }
  }

 private:
  absl::flat_hash_set<std::string> used_;
  absl::flat_hash_map<std::string, std::size_t> next_suffix_;
};

NamedRule generated_rule(std::string name, G body) { return NamedRule{std::move(name), std::move(body), false, true}; }

G refs_choice(const std::vector<std::string>& names) {
  if (names.size() == 1) return G::ref(names.front());
  std::vector<G> items;
  items.reserve(names.size());
  for (const std::string& name : names) items.push_back(G::ref(name));
  return G::choice(std::move(items));
}

class SegmentTreeBuilder {
 public:
  SegmentTreeBuilder(std::vector<std::string> leaves, std::string prefix, NameAllocator& names,
                     std::vector<NamedRule>& out)
      : leaves_(std::move(leaves)), prefix_(std::move(prefix)), names_(names), out_(out) {}

  std::size_t size() const { return leaves_.size(); }

  // Depth is logarithmic in the number of partitions.
  const std::string& node_ref(std::size_t lo, std::size_t hi) {
    if (hi - lo == 1) return leaves_[lo];
    if (auto it = nodes_.find({lo, hi}); it != nodes_.end()) return it->second;
    const std::size_t mid = lo + (hi - lo) / 2;
    std::string left = node_ref(lo, mid);
    std::string right = node_ref(mid, hi);
    std::string name = names_.alloc(absl::StrCat("__exact_sub_", prefix_, "_tree"));
    out_.push_back(generated_rule(name, G::choice({G::ref(std::move(left)), G::ref(std::move(right))})));
    return nodes_.emplace(std::make_pair(lo, hi), std::move(name)).first->second;
  }

  // The standard segment-tree cover of [a, b) below the node [lo, hi).
  void collect_cover_refs(std::size_t a, std::size_t b, std::size_t lo, std::size_t hi,
                          std::vector<std::string>& refs) {
    if (hi <= a || b <= lo) return;
    if (a <= lo && hi <= b) {
      refs.push_back(node_ref(lo, hi));
      return;
    }
    const std::size_t mid = lo + (hi - lo) / 2;
    collect_cover_refs(a, b, lo, mid, refs);
    collect_cover_refs(a, b, mid, hi, refs);
  }

 private:
  std::vector<std::string> leaves_;
  std::string prefix_;
  NameAllocator& names_;
  std::vector<NamedRule>& out_;
  std::map<std::pair<std::size_t, std::size_t>, std::string> nodes_;
};

class Pass {
 public:
  explicit Pass(const NamedGrammar& grammar) : max_nodes_(detail::Settings::read().exact_subtraction_max_nodes) {
    for (const NamedRule& rule : grammar.rules) {
      bodies_.insert_or_assign(rule.name, rule.expr);
      is_terminal_.insert_or_assign(rule.name, rule.is_terminal);
    }
    for (const auto& [name, body] : bodies_) body_ptrs_.emplace(name, &body);
  }

  std::optional<ResolvedSubtraction> resolve_site(const G& e) {
    const std::optional<detail::ExactSubtractionSite> at = detail::exact_subtraction_site(tables(), e);
    if (!at) return std::nullopt;
    const std::vector<bool> present = detail::alternatives_left(
        top_level_alternatives(*at->body), [&](const G& x) { return canonical_form(x); },
        [&] { return subtracted_alternatives(*at->sub->right); });
    ResolvedSubtraction site{*at->lhs, {}};
    for (std::size_t i = 0; i < present.size(); ++i) {
      if (!present[i]) site.removed.push_back(i);
    }
    return site;
  }

  void collect_expr(const G& e) {
    DepthGuard guard(depth_);
    if (std::optional<ResolvedSubtraction> site = resolve_site(e)) {
      ++sites_;
      LhsCollection& c = collected_[site->lhs];
      if (c.seen.insert(site->removed).second) c.sets.push_back(std::move(site->removed));
      return;
    }
    for_each_child(e, [&](const G& child) { collect_expr(child); });
  }

  bool found_sites() const { return sites_ > 0; }
  std::size_t sites() const { return sites_; }

  std::vector<NamedRule> build_helpers(const NamedGrammar& grammar) {
    NameAllocator names(grammar);
    std::vector<NamedRule> out;
    for (const auto& [lhs, collection] : collected_) build_helpers_for_lhs(lhs, collection, names, out);
    return out;
  }

  void rewrite_expr(G& e, bool in_nonterminal) {
    DepthGuard guard(depth_);
    if (std::optional<ResolvedSubtraction> site = resolve_site(e)) {
      if (!in_nonterminal) return;
      auto it = results_.find(std::make_pair(site->lhs, site->removed));
      if (it != results_.end()) {
        e = G::ref(it->second);
        return;
      }
    }
    for_each_child(e, [&](G& child) { rewrite_expr(child, in_nonterminal); });
  }

 private:
  detail::ExactRuleTables tables() const { return detail::ExactRuleTables{body_ptrs_, is_terminal_}; }
  G canonical_form(const G& e) { return detail::canonical_exact_expr(tables(), depth_, max_nodes_, e); }

  std::vector<G> subtracted_alternatives(const G& right) {
    DepthGuard guard(depth_);
    if (const auto* ref = right.as<G::Ref>()) {
      auto body = bodies_.find(ref->name);
      if (body == bodies_.end()) fail("unknown rule referenced in exact alternative subtraction: " + ref->name);
      return top_level_alternatives(body->second);
    }
    if (const auto* choice = right.as<G::Choice>()) {
      std::vector<G> out;
      for (const G& item : choice->items) {
        for (G& alt : subtracted_alternatives(item)) out.push_back(std::move(alt));
      }
      return out;
    }
    if (const auto* group = right.as<G::Group>()) return top_level_alternatives(*group->expr);
    return top_level_alternatives(right);
  }

  // Children in walk order: group, repeat, items, left then right, items
  // then separator, automaton symbols.
  template <typename Expr, typename F>
  static void for_each_child(Expr& e, F&& f) {
    if (auto* group = e.template as<G::Group>()) {
      f(*group->expr);
    } else if (auto* rep = e.template as<G::Repeat>()) {
      f(*rep->expr);
    } else if (auto* seq = e.template as<G::Sequence>()) {
      for (auto& item : seq->items) f(item);
    } else if (auto* choice = e.template as<G::Choice>()) {
      for (auto& item : choice->items) f(item);
    } else if (auto* sub = e.template as<G::Subtract>()) {
      f(*sub->left);
      f(*sub->right);
    } else if (auto* in = e.template as<G::Intersect>()) {
      f(*in->left);
      f(*in->right);
    } else if (auto* ss = e.template as<G::SeparatedSequence>()) {
      for (auto& item : ss->items) f(item.expr);
      f(*ss->separator);
    } else if (auto* nfa = e.template as<G::ExprNFA>()) {
      for (auto& symbol : nfa->automaton->symbols) f(symbol);
    }
  }

  void build_helpers_for_lhs(const std::string& lhs, const LhsCollection& collection, NameAllocator& names,
                             std::vector<NamedRule>& out) {
    auto body = bodies_.find(lhs);
    QUENLOR_INVARIANT(body != bodies_.end(), "lhs rule must exist while lowering exact subtractions");
    std::vector<G> alternatives = top_level_alternatives(body->second);
    const std::string prefix = sanitize_name_component(lhs);

    // Alternatives with the same membership (which sets remove them) share
    // a partition, in order of first appearance.
    std::vector<std::vector<std::size_t>> partitions;
    std::map<std::vector<std::size_t>, std::size_t> partition_of;
    for (std::size_t i = 0; i < alternatives.size(); ++i) {
      std::vector<std::size_t> membership;
      for (std::size_t k = 0; k < collection.sets.size(); ++k) {
        if (std::binary_search(collection.sets[k].begin(), collection.sets[k].end(), i)) membership.push_back(k);
      }
      auto [it, fresh] = partition_of.try_emplace(std::move(membership), partitions.size());
      if (fresh) partitions.emplace_back();
      partitions[it->second].push_back(i);
    }

    std::vector<std::string> leaves;
    for (const std::vector<std::size_t>& partition : partitions) {
      std::string name = names.alloc(absl::StrCat("__exact_sub_", prefix, "_part"));
      G part_body;
      if (partition.size() == 1) {
        part_body = std::move(alternatives[partition.front()]);
      } else {
        std::vector<G> items;
        for (std::size_t i : partition) items.push_back(std::move(alternatives[i]));
        part_body = G::choice(std::move(items));
      }
      out.push_back(generated_rule(name, std::move(part_body)));
      leaves.push_back(std::move(name));
    }

    SegmentTreeBuilder tree(std::move(leaves), prefix, names, out);
    for (const Removed& set : collection.sets) {
      std::string name = names.alloc(absl::StrCat("__exact_sub_", prefix, "_result"));
      std::vector<std::string> refs;
      for (std::size_t i = 0; i < partitions.size();) {
        auto kept = [&](std::size_t p) {
          return !std::binary_search(set.begin(), set.end(), partitions[p].front());
        };
        if (!kept(i)) {
          ++i;
          continue;
        }
        std::size_t j = i;
        while (j < partitions.size() && kept(j)) ++j;
        tree.collect_cover_refs(i, j, 0, tree.size(), refs);
        i = j;
      }
      out.push_back(generated_rule(name, refs.empty() ? G::choice({}) : refs_choice(refs)));
      results_.emplace(std::make_pair(lhs, set), std::move(name));
    }
  }

  absl::flat_hash_map<std::string, G> bodies_;  // snapshot before any rewrite
  absl::flat_hash_map<std::string, const G*> body_ptrs_;
  absl::flat_hash_map<std::string, bool> is_terminal_;
  std::map<std::string, LhsCollection> collected_;  // by left-hand rule name
  std::map<std::pair<std::string, Removed>, std::string> results_;
  std::size_t sites_ = 0;
  std::size_t depth_ = 0;
  std::uint64_t max_nodes_;  // read where the pass starts
};

}  // namespace

Expected<ExactSubtractionCounts, Error> lower_exact_subtractions(NamedGrammar& grammar) {
  for (const NamedRule& rule : grammar.rules) {
    if (grammar_expr_depth(rule.expr) > kMaxGrammarExprDepth) {
      return Unexpected(Error::grammar_parse(
          absl::StrCat("expression of rule ", rule.name, " nests deeper than ", kMaxGrammarExprDepth, " levels")));
    }
  }
  try {
    Pass pass(grammar);
    for (const NamedRule& rule : grammar.rules) {
      if (!rule.is_terminal) pass.collect_expr(rule.expr);
    }
    if (!pass.found_sites()) return ExactSubtractionCounts{};
    std::vector<NamedRule> generated = pass.build_helpers(grammar);
    for (NamedRule& rule : grammar.rules) pass.rewrite_expr(rule.expr, !rule.is_terminal);
    ExactSubtractionCounts counts{pass.sites(), generated.size()};
    for (NamedRule& rule : generated) grammar.rules.push_back(std::move(rule));
    return counts;
  } catch (detail::LoweringFailure& failure) {
    return Unexpected(Error::grammar_parse(std::move(failure.message)));
  }
}

}  // namespace quenlor::grammar
