// Runtime reduction-length bound.
//
// No reduction at run time may pop more than `max_len` stack entries, so a
// longer rule X -> s1..sn is cut into a left-nested chain of fresh prefix
// nonterminals: P1 -> s1..sm, Pk -> P(k-1) plus m-1 symbols, X -> Pk rest.
// A left-recursive long rule L -> L s2..sn first becomes L -> L T with a
// fresh tail T -> s2..sn (split in turn when still too long), so that its
// recursion stays a two-symbol rule. Fresh ids count up from the grammar's
// nonterminal count, in rule order; each gets a display name.
#include <algorithm>
#include <limits>
#include <string>

#include "compiler/grammar/transforms.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::compiler::transforms {
namespace {

class FreshIds {
 public:
  explicit FreshIds(std::size_t next) : next_(next) {}
  std::uint32_t take() {
    QUENLOR_INVARIANT(next_ <= std::numeric_limits<std::uint32_t>::max(),
                      "reduction-length bound ran out of nonterminal ids");
    return static_cast<std::uint32_t>(next_++);
  }

 private:
  std::size_t next_;
};

// Emits the split of lhs -> rhs (rhs longer than m) into `out`.
void split_rule(std::uint32_t lhs, std::vector<Symbol> rhs, std::size_t m, const std::string& base_name,
                FreshIds& fresh, GrammarDef& grammar, std::vector<Rule>& out) {
  std::size_t k = 1;
  const auto prefix_name = [&](std::uint32_t id) {
    // Fresh ids lie above the named ones, so the name goes at the end.
    grammar.nonterminal_names.emplace_hint(grammar.nonterminal_names.end(), id,
                                           base_name + "__prefix_" + std::to_string(k));
  };
  std::uint32_t previous = fresh.take();
  prefix_name(previous);
  out.push_back(Rule{previous, std::vector<Symbol>(rhs.begin(), rhs.begin() + static_cast<std::ptrdiff_t>(m))});
  std::size_t next = m;
  std::size_t remaining = rhs.size() - m;
  while (remaining > m - 1) {
    ++k;
    const std::uint32_t prefix = fresh.take();
    prefix_name(prefix);
    Rule rule{prefix, {Symbol::nonterminal(previous)}};
    rule.rhs.insert(rule.rhs.end(), rhs.begin() + static_cast<std::ptrdiff_t>(next),
                    rhs.begin() + static_cast<std::ptrdiff_t>(next + m - 1));
    out.push_back(std::move(rule));
    next += m - 1;
    remaining -= m - 1;
    previous = prefix;
  }
  Rule last{lhs, {Symbol::nonterminal(previous)}};
  last.rhs.insert(last.rhs.end(), rhs.begin() + static_cast<std::ptrdiff_t>(next), rhs.end());
  out.push_back(std::move(last));
}

}  // namespace

static_assert(TransformSettings{}.bound_max_rules == kBoundMaxRulesDefault);

bool bound_runtime_reduction_length(GrammarDef& grammar, std::uint64_t max_len, std::uint64_t max_rules) {
  if (max_len < 2) return false;
  const bool any_long = std::any_of(grammar.rules.begin(), grammar.rules.end(),
                                    [&](const Rule& rule) { return rule.rhs.size() > max_len; });
  if (!any_long) return false;
  const auto m = static_cast<std::size_t>(max_len);

  FreshIds fresh(grammar.num_nonterminals());
  std::vector<Rule> rules = std::move(grammar.rules);
  std::vector<Rule> out;
  out.reserve(rules.size());
  for (Rule& rule : rules) {
    if (rule.rhs.size() <= m) {
      out.push_back(std::move(rule));
      continue;
    }
    const auto named = grammar.nonterminal_names.find(rule.lhs);
    const std::string base_name =
        named != grammar.nonterminal_names.end() ? named->second : "N" + std::to_string(rule.lhs);
    const Symbol& first = rule.rhs.front();
    if (first.is_nonterminal() && first.id == rule.lhs) {
      const std::uint32_t tail = fresh.take();
      grammar.nonterminal_names[tail] = base_name + "__tail";
      out.push_back(Rule{rule.lhs, {Symbol::nonterminal(rule.lhs), Symbol::nonterminal(tail)}});
      std::vector<Symbol> rest(rule.rhs.begin() + 1, rule.rhs.end());
      if (rest.size() <= m) {
        out.push_back(Rule{tail, std::move(rest)});
      } else {
        split_rule(tail, std::move(rest), m, base_name, fresh, grammar, out);
      }
    } else {
      split_rule(rule.lhs, std::move(rule.rhs), m, base_name, fresh, grammar, out);
    }
    if (out.size() > max_rules) {
      fail_compilation_resource_limit("the reduction-length bound would write more than " + std::to_string(max_rules) +
                                          " rules for " + std::to_string(rules.size()) + " (" + kBoundMaxRulesVar + ")",
                                      {kBoundMaxRulesVar});
    }
  }
  grammar.rules = std::move(out);
  return true;
}

}  // namespace quenlor::compiler::transforms
