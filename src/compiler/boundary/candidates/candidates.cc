#include "compiler/boundary/candidates/candidates.h"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>

#include <absl/container/flat_hash_set.h>
#include <blake3.h>

#include "compiler/boundary/candidates/tail.h"
#include "quenlor/grammar/grammar_record.h"
#include "quenlor/lexer/expr_record.h"
#include "quenlor/vocab/content_digest.h"
#include "quenlor/invariant/invariant.h"

#include "runtime/constraint/token_queries.h"

namespace quenlor::compiler::boundary_candidates {

bool has_components(const runtime::Constraint& constraint) {
  return constraint.composition.static_dynamic_overlay && !constraint.composition.static_dynamic_overlay->segmented_parser_components.empty();
}

void sort_unique_ids(std::vector<std::uint32_t>& ids) {
  // A scan in vocabulary order already yields ascending ids: tens of
  // thousands of them on a full vocabulary, where sorting again costs more
  // than the scan.
  if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// ---- Fingerprints.

namespace {

class Transcript {
 public:
  // The domain text goes in with its NUL.
  explicit Transcript(std::string_view domain) {
    blake3_hasher_init(&hasher_);
    blake3_hasher_update(&hasher_, domain.data(), domain.size());
    u8(0);
  }
  void bytes(std::span<const std::uint8_t> b) { blake3_hasher_update(&hasher_, b.data(), b.size()); }
  void u8(std::uint8_t v) { blake3_hasher_update(&hasher_, &v, 1); }
  void u32(std::uint32_t v) {
    const std::uint8_t le[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
    bytes(le);
  }
  void u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v));
    u32(static_cast<std::uint32_t>(v >> 32));
  }
  Digest finish() {
    Digest d;
    blake3_hasher_finalize(&hasher_, d.data(), d.size());
    return d;
  }

 private:
  blake3_hasher hasher_;
};

constexpr std::string_view kLeafSemantics = "quenlor-boundary-component-semantics-v2-leaf";
constexpr std::string_view kLeafInterface = "quenlor-boundary-public-interface-v2-leaf";

using SpecialPairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

SpecialPairs sorted_specials(const runtime::Constraint& constraint, bool outward_only) {
  SpecialPairs out;
  for (const runtime::SpecialTokenTerminal& s : constraint.special_token_terminals) {
    if (!outward_only || boundary_tail::special_token_is_outward(constraint, s)) out.emplace_back(s.terminal_id, s.token_id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void hash_pairs(const SpecialPairs& pairs, Transcript& t) {
  for (const auto& [terminal, token] : pairs) {
    t.u32(terminal);
    t.u32(token);
  }
}

// The late grammar slots by name bytes, then terminal. Placeholders of
// unbound grammars would come before them; this build keeps none.
void hash_slots(const runtime::Constraint& constraint, Transcript& t) {
  std::vector<std::pair<std::string_view, std::uint32_t>> slots;
  for (const runtime::LateGrammarSlot& s : constraint.composition.late_grammar_slots) slots.emplace_back(s.name, s.terminal_id);
  std::sort(slots.begin(), slots.end());
  for (const auto& [name, terminal] : slots) {
    t.u64(name.size());
    t.bytes(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
    t.u32(terminal);
  }
}

Digest leaf_public_interface(const runtime::Constraint& constraint) {
  Transcript t(kLeafInterface);
  hash_slots(constraint, t);
  hash_pairs(sorted_specials(constraint, true), t);
  return t.finish();
}

constexpr std::string_view kCompositeSemantics = "quenlor-boundary-component-semantics-v2-composite";
constexpr std::string_view kCompositeInterface = "quenlor-boundary-public-interface-v2-composite";

Digest composite_public_interface(const runtime::Constraint& constraint, const Digest& semantics) {
  Transcript t(kCompositeInterface);
  t.bytes(semantics);
  hash_slots(constraint, t);
  return t.finish();
}

// Compositions nest only as deep as their builds did; a tree deeper than
// this is no artifact of this build and has no fingerprint.
constexpr std::size_t kMaxCompositeDepth = 64;

Expected<BoundaryCandidateFingerprint, SummaryUnavailable> fingerprint_constraint(const runtime::Constraint& constraint,
                                                                                  const vocab::Vocab& vocab,
                                                                                  ComponentQueries queries,
                                                                                  std::size_t depth);

Expected<BoundaryCandidateFingerprint, SummaryUnavailable> fingerprint_at(const runtime::Constraint& constraint,
                                                                          const vocab::Vocab& vocab,
                                                                          std::span<const grammar::Rule> rules,
                                                                          ComponentQueries queries, std::size_t depth) {
  BoundaryCandidateFingerprint out;
  if (has_components(constraint)) {
    if (depth >= kMaxCompositeDepth) return Unexpected(SummaryUnavailable::MalformedMetadata);
    const runtime::StaticDynamicOverlayMetadata& overlay = *constraint.composition.static_dynamic_overlay;
    Transcript t(kCompositeSemantics);
    t.u64(overlay.segmented_parser_components.size());
    for (std::size_t i = 0; i < overlay.segmented_parser_components.size(); ++i) {
      const runtime::Constraint& component = *overlay.segmented_parser_components[i].constraint;
      std::optional<BoundaryCandidateFingerprint> f;
      if (i < queries.size() && queries[i] && queries[i]->serves(component, vocab)) f = queries[i]->fingerprint;
      if (!f) {
        auto computed = fingerprint_constraint(component, vocab, {}, depth + 1);
        if (!computed) return Unexpected(computed.error());
        f = *computed;
      }
      t.u64(i);
      t.bytes(f->component_semantics);
      t.bytes(f->public_interface);
    }
    std::vector<glr::ScopedSubgrammarLink> links = overlay.segmented_parser_links;
    const auto key = [](const glr::ScopedSubgrammarLink& l) {
      return std::tuple(l.parent_component, l.slot_terminal, l.child_component, l.child_start, l.return_pop,
                        l.child_start_nullable);
    };
    std::sort(links.begin(), links.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
    t.u64(links.size());
    for (const glr::ScopedSubgrammarLink& l : links) {
      for (const std::uint32_t v : {l.parent_component, l.slot_terminal, l.child_component, l.child_start, l.return_pop}) {
        t.u32(v);
      }
      t.u8(l.child_start_nullable ? 1 : 0);
    }
    out.component_semantics = t.finish();
    out.public_interface = composite_public_interface(constraint, out.component_semantics);
  } else {
    const auto& exprs = constraint.tokenizer->exprs();
    if (!exprs) return Unexpected(SummaryUnavailable::MissingGrammarMetadata);
    Transcript t(kLeafSemantics);
    std::vector<std::uint8_t> buffer;
    base::RecordWriter w(buffer);
    grammar::write_rules_record(rules, w);
    if (!lexer::write_exprs_record(*exprs, w)) return Unexpected(SummaryUnavailable::MalformedMetadata);
    t.bytes(buffer);
    t.u32(constraint.ignore_terminal.value_or(0xFFFFFFFFu));
    for (const std::uint32_t s : constraint.parser_skip_terminals()) t.u32(s);
    for (const std::uint32_t c : constraint.parser_control_terminals()) t.u32(c);
    hash_pairs(sorted_specials(constraint, false), t);
    out.component_semantics = t.finish();
    out.public_interface = leaf_public_interface(constraint);
  }
  out.vocabulary = vocab::vocab_content_digest(vocab);
  return out;
}

Expected<BoundaryCandidateFingerprint, SummaryUnavailable> fingerprint_constraint(const runtime::Constraint& constraint,
                                                                                  const vocab::Vocab& vocab,
                                                                                  ComponentQueries queries,
                                                                                  std::size_t depth) {
  if (has_components(constraint) && constraint.template_link_grammar != nullptr) {
    return fingerprint_at(constraint, vocab, {}, queries, depth);
  }
  Expected<std::span<const grammar::Rule>, std::string> rules = boundary_tail::retained_table_rules(constraint);
  if (!rules || rules->empty()) return Unexpected(SummaryUnavailable::MissingGrammarMetadata);
  return fingerprint_at(constraint, vocab, *rules, {}, depth);
}

}  // namespace

Expected<BoundaryCandidateFingerprint, SummaryUnavailable> fingerprint_with_component_queries(
    const runtime::Constraint& constraint, const vocab::Vocab& vocab, std::span<const grammar::Rule> rules,
    ComponentQueries queries) {
  return fingerprint_at(constraint, vocab, rules, queries, 0);
}

Expected<BoundaryCandidateFingerprint, SummaryUnavailable> fingerprint_for_constraint_with_component_queries(
    const runtime::Constraint& constraint, const vocab::Vocab& vocab, ComponentQueries queries) {
  return fingerprint_constraint(constraint, vocab, queries, 0);
}

bool public_interface_matches(const runtime::Constraint& constraint, const BoundaryCandidateFingerprint& stored) {
  const Digest fresh = has_components(constraint) ? composite_public_interface(constraint, stored.component_semantics)
                                                  : leaf_public_interface(constraint);
  return fresh == stored.public_interface;
}

// ---- The candidate scan.

namespace {

using Positions = std::set<std::uint32_t>;
using Configuration = std::map<std::uint32_t, Positions>;

std::uint64_t configuration_size(const Configuration& c) {
  std::uint64_t n = 0;
  for (const auto& [state, positions] : c) n += positions.size();
  return n;
}

// LR(0) positions of the rules, numbered rule by rule, with the parser's
// view of the terminals.
class GrammarMachine {
 public:
  GrammarMachine(const runtime::Constraint& constraint, std::span<const grammar::Rule> rules) : rules_(rules) {
    for (std::uint32_t r = 0; r < rules.size(); ++r) {
      rule_start_.push_back(static_cast<std::uint32_t>(position_rule_.size()));
      for (std::uint32_t d = 0; d <= rules[r].rhs.size(); ++d) {
        position_rule_.push_back(r);
        position_dot_.push_back(d);
      }
    }
    for (std::uint32_t r = 0; r < rules.size(); ++r) {
      starts_by_lhs_[rules[r].lhs].push_back(rule_start_[r]);
      for (std::uint32_t i = 0; i < rules[r].rhs.size(); ++i) {
        if (rules[r].rhs[i].is_nonterminal()) returns_by_nonterminal_[rules[r].rhs[i].id].push_back(rule_start_[r] + i + 1);
      }
    }
    outward_ = boundary_tail::outward_terminals(constraint);
    skips_ = constraint.parser_skip_terminals();
    if (constraint.ignore_terminal) skips_.insert(*constraint.ignore_terminal);
    controls_ = constraint.parser_control_terminals();
  }

  std::uint32_t position_count() const { return static_cast<std::uint32_t>(position_rule_.size()); }
  const std::set<std::uint32_t>& skips() const { return skips_; }
  bool is_control(std::uint32_t t) const { return controls_.contains(t); }

  // The terminal position p waits for, if any.
  std::optional<std::uint32_t> waits_for(std::uint32_t p) const {
    const grammar::Rule& rule = rules_[position_rule_.at(p)];
    const std::uint32_t d = position_dot_[p];
    if (d == rule.rhs.size() || !rule.rhs[d].is_terminal()) return std::nullopt;
    return rule.rhs[d].id;
  }

  // The reachable positions that wait for an ordinary terminal, and whether
  // the start rule completes or an outward terminal comes first somewhere.
  std::pair<Positions, bool> closure(const std::vector<std::uint32_t>& starts) const {
    std::vector<std::uint32_t> work = starts;
    absl::flat_hash_set<std::uint32_t> visited;
    Positions result;
    bool exit = false;
    while (!work.empty()) {
      const std::uint32_t u = work.back();
      work.pop_back();
      if (!visited.insert(u).second) continue;
      const std::uint32_t r = position_rule_.at(u);
      const std::uint32_t d = position_dot_[u];
      const grammar::Rule& rule = rules_[r];
      if (d == rule.rhs.size()) {
        if (r == 0) {
          exit = true;
        } else if (auto it = returns_by_nonterminal_.find(rule.lhs); it != returns_by_nonterminal_.end()) {
          work.insert(work.end(), it->second.begin(), it->second.end());
        }
      } else if (rule.rhs[d].is_nonterminal()) {
        if (auto it = starts_by_lhs_.find(rule.rhs[d].id); it != starts_by_lhs_.end()) {
          work.insert(work.end(), it->second.begin(), it->second.end());
        }
      } else if (outward_.contains(rule.rhs[d].id)) {
        exit = true;
      } else if (is_control(rule.rhs[d].id)) {
        work.push_back(u + 1);
      } else {
        result.insert(u);
      }
    }
    return {std::move(result), exit};
  }

  // Every position reachable from the start that waits for a non-control
  // terminal, grouped by that terminal.
  std::map<std::uint32_t, std::vector<std::uint32_t>> reachable_by_terminal() const {
    std::vector<std::uint32_t> work{0};
    std::vector<bool> visited(position_count(), false);
    std::map<std::uint32_t, std::vector<std::uint32_t>> out;
    while (!work.empty()) {
      const std::uint32_t u = work.back();
      work.pop_back();
      if (visited[u]) continue;
      visited[u] = true;
      const std::uint32_t r = position_rule_[u];
      const std::uint32_t d = position_dot_[u];
      const grammar::Rule& rule = rules_[r];
      if (d == rule.rhs.size()) {
        if (r == 0) continue;
        if (auto it = returns_by_nonterminal_.find(rule.lhs); it != returns_by_nonterminal_.end()) {
          work.insert(work.end(), it->second.begin(), it->second.end());
        }
      } else if (rule.rhs[d].is_nonterminal()) {
        if (auto it = starts_by_lhs_.find(rule.rhs[d].id); it != starts_by_lhs_.end()) {
          work.insert(work.end(), it->second.begin(), it->second.end());
        }
      } else {
        if (!is_control(rule.rhs[d].id)) out[rule.rhs[d].id].push_back(u);
        work.push_back(u + 1);
      }
    }
    for (auto& [t, ps] : out) std::sort(ps.begin(), ps.end());
    return out;
  }

 private:
  std::span<const grammar::Rule> rules_;
  std::vector<std::uint32_t> rule_start_, position_rule_, position_dot_;
  std::map<std::uint32_t, std::vector<std::uint32_t>> starts_by_lhs_, returns_by_nonterminal_;
  std::set<std::uint32_t> outward_, skips_, controls_;
};

struct Entry {
  std::uint32_t id;
  std::string_view bytes;
};

class CandidateScan {
 public:
  CandidateScan(const runtime::Constraint& constraint, std::span<const grammar::Rule> rules)
      : tokenizer_(*constraint.tokenizer), machine_(constraint, rules) {
    const lexer::StateList resets = tokenizer_.deterministic_reset_states();
    reset_states_.assign(resets.begin(), resets.end());
  }

  // The positions a completion of terminal t at the positions P continues
  // with, and whether the component can exit there.
  std::pair<Positions, bool> complete(std::uint32_t t, const Positions& p) const {
    std::vector<std::uint32_t> starts;
    const bool skip = machine_.skips().contains(t);
    for (const std::uint32_t u : p) {
      if (skip) starts.push_back(u);
      if (machine_.waits_for(u) == std::optional<std::uint32_t>(t)) starts.push_back(u + 1);
    }
    if (starts.empty()) return {};
    return machine_.closure(starts);
  }

  void add_to_resets(Configuration& c, const Positions& q, bool* grew) const {
    for (const std::uint32_t r : reset_states_) {
      Positions& set = c[r];
      const std::size_t before = set.size();
      set.insert(q.begin(), q.end());
      if (grew != nullptr && set.size() != before) *grew = true;
    }
  }

  // The start configuration closed under completions; none when a budget
  // ran out.
  std::optional<Configuration> start() const {
    const auto by_terminal = machine_.reachable_by_terminal();
    Positions all;
    for (const auto& [t, ps] : by_terminal) all.insert(ps.begin(), ps.end());
    Configuration c;
    std::uint64_t total = 0;
    for (std::uint32_t s = 0; s < tokenizer_.num_states(); ++s) {
      const std::vector<std::uint32_t> futures = tokenizer_.possible_future_terminals_iter(s);
      Positions p;
      const bool skip_ahead = std::any_of(futures.begin(), futures.end(),
                                          [&](std::uint32_t t) { return machine_.skips().contains(t); });
      if (skip_ahead) {
        p = all;
      } else {
        for (const std::uint32_t t : futures) {
          if (auto it = by_terminal.find(t); it != by_terminal.end()) p.insert(it->second.begin(), it->second.end());
        }
      }
      total += p.size();
      if (total > kMaxConfigurationEntries) return std::nullopt;
      if (!p.empty()) c[s] = std::move(p);
    }
    for (bool grew = true; grew;) {
      grew = false;
      const Configuration snapshot = c;
      for (const auto& [s, p] : snapshot) {
        for (const std::uint32_t t : tokenizer_.matched_terminals_iter(s)) {
          auto [q, exit] = complete(t, p);
          (void)exit;
          if (!q.empty()) add_to_resets(c, q, &grew);
        }
      }
      if (configuration_size(c) > kMaxConfigurationEntries) return std::nullopt;
    }
    return c;
  }

  bool can_read(std::uint32_t s, std::uint8_t b) const {
    if (!tokenizer_.state_has_epsilon_transitions(s)) return tokenizer_.state_first_bytes(s).contains(b);
    for (const std::uint32_t e : tokenizer_.execute_from_state_end_only(std::string_view(), s)) {
      if (tokenizer_.state_first_bytes(e).contains(b)) return true;
    }
    return false;
  }

  // The trie walk over the sorted entries, one byte level per frame, on its
  // own stack: tokens can be long.
  void scan(std::span<const Entry> entries, Configuration start) {
    struct Frame {
      std::span<const Entry> entries;
      std::size_t depth;
      Configuration config;
      std::size_t next = 0;  // the first entry not yet grouped
    };
    std::vector<Frame> stack;
    stack.push_back({entries, 0, std::move(start)});
    while (!stack.empty()) {
      Frame& f = stack.back();
      while (f.next < f.entries.size() && f.entries[f.next].bytes.size() <= f.depth) ++f.next;
      if (f.next >= f.entries.size()) {
        stack.pop_back();
        continue;
      }
      const std::uint8_t b = static_cast<std::uint8_t>(f.entries[f.next].bytes[f.depth]);
      std::size_t end = f.next;
      while (end < f.entries.size() && f.entries[end].bytes.size() > f.depth &&
             static_cast<std::uint8_t>(f.entries[end].bytes[f.depth]) == b) {
        ++end;
      }
      const std::span<const Entry> group = f.entries.subspan(f.next, end - f.next);
      const std::size_t depth = f.depth;
      f.next = end;
      Configuration next;
      bool exit = false, widen = false;
      for (const auto& [s, p] : f.config) {
        if (!can_read(s, b)) continue;
        if (++steps_ > kMaxScanSteps) {
          widen = true;
          break;
        }
        const std::uint32_t from[] = {s};
        for (const std::uint32_t s2 : tokenizer_.step_all(from, b)) {
          next[s2].insert(p.begin(), p.end());
          for (const std::uint32_t t : tokenizer_.matched_terminals_iter(s2)) {
            auto [q, exits] = complete(t, p);
            exit = exit || exits;
            if (!q.empty()) add_to_resets(next, q, nullptr);
          }
        }
      }
      if (widen || configuration_size(next) > kMaxConfigurationEntries || steps_ > kMaxScanSteps) {
        ++widenings_;
        add_longer(group, depth + 1);
      } else if (exit) {
        add_longer(group, depth + 1);
      } else if (!next.empty()) {
        // `f` may move with the push; nothing of it is read after this.
        stack.push_back({group, depth + 1, std::move(next)});
      }
    }
  }

  std::vector<std::uint32_t> candidates() const { return {candidates_.begin(), candidates_.end()}; }
  std::uint64_t widenings() const { return widenings_; }

 private:
  void add_longer(std::span<const Entry> group, std::size_t length) {
    for (const Entry& e : group) {
      if (e.bytes.size() > length) candidates_.insert(e.id);
    }
  }

  const lexer::Tokenizer& tokenizer_;
  GrammarMachine machine_;
  std::vector<std::uint32_t> reset_states_;
  std::uint64_t steps_ = 0;
  std::uint64_t widenings_ = 0;
  std::set<std::uint32_t> candidates_;
};

}  // namespace

BoundaryCandidateSummary scan_boundary_candidates(const runtime::Constraint& constraint, const vocab::Vocab& vocab,
                                                  std::span<const grammar::Rule> rules,
                                                  const BoundaryCandidateFingerprint& fingerprint) {
  const auto widened = [&] {
    return BoundaryCandidateSummary{BoundaryCandidateSummary::Known{
        fingerprint, vocab::OriginalTokenSet::all_byte_tokens_at_least_two(), SummaryPrecision::BudgetWidenedUpperBound}};
  };
  QUENLOR_INVARIANT(!rules.empty(), "boundary candidate scan needs the start rule");
  CandidateScan scan(constraint, rules);
  std::optional<Configuration> start = scan.start();
  if (!start) return widened();
  BoundaryCandidateSummary::Known out{fingerprint, {}, SummaryPrecision::RegularUpperBound};
  if (start->empty()) return {std::move(out)};
  std::vector<Entry> entries;
  vocab.for_each([&](std::uint32_t id, std::string_view bytes) { entries.push_back({id, bytes}); });
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.bytes != b.bytes ? a.bytes < b.bytes : a.id < b.id;
  });
  scan.scan(entries, std::move(*start));
  out.tokens = vocab::OriginalTokenSet::from_sorted_unique(scan.candidates(), vocab.max_token_id());
  if (scan.widenings() > 0) out.precision = SummaryPrecision::BudgetWidenedUpperBound;
  return {std::move(out)};
}

}  // namespace quenlor::compiler::boundary_candidates
