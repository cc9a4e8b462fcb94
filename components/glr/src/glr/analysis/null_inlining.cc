// Null-production inlining: an equivalent rule list with no empty right side,
// every nonterminal keeping exactly its nonempty strings.
//
// Phase 1 keeps the later power set small: each run of two or more adjacent
// nullable nonterminals becomes one optional nonterminal R -> T | (empty),
// where T derives every nonempty subsequence of the run's non-nullable
// counterparts through a binary tree of fresh nonterminals (2k - 3 of them for
// a run of k). Phase 2 expands every rule into all keep/drop variants of its
// nullable positions, drops empty variants and repeats. Fresh ids and rule
// order are part of the result: the same input gives the same list, rule for
// rule. Counterparts and trees are built with an explicit work stack, so
// deep chains of nullable nonterminals cannot exhaust the call stack.
#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "absl/container/flat_hash_set.h"
#include "glr/analysis/null_inlining.h"
#include "quenlor/glr/settings.h"
#include "quenlor/glr/analysis/analyzed_grammar.h"
#include "quenlor/glr/analysis/normalize.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::glr {
namespace {

using grammar::Rule;
using grammar::Symbol;
using Clock = std::chrono::steady_clock;

class Profile {
 public:
  explicit Profile(bool on) : on_(on) {}
  bool on() const { return on_; }
  void line(const char* stage, Clock::time_point since, std::size_t before, std::size_t after,
            const std::string& extra) const {
    if (!on_) return;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - since).count();
    diag::line("[quenlor-profile] inline_null_productions stage=%s ms=%.3f rules_before=%zu rules_after=%zu%s",
               stage, ms, before, after, extra.c_str());
  }

 private:
  bool on_;
};

std::string kv(const char* key, std::size_t value) { return std::string(" ") + key + "=" + std::to_string(value); }

// Phase 1 working state: the nullable and nonempty-productive sets, every
// nonterminal's productions, the counterpart memo and the fresh-id counter.
class RunCompressor {
 public:
  RunCompressor(std::span<const Rule> rules, const std::set<std::uint32_t>& nullable,
                std::set<std::uint32_t> nonempty, std::vector<Rule>& out)
      : nullable_(nullable), nonempty_(std::move(nonempty)), out_(out), next_id_(grammar::largest_nonterminal(rules) + 1) {
    for (const Rule& r : rules) productions_[r.lhs].push_back(r.rhs);
  }

  std::size_t lhs_count() const { return productions_.size(); }
  std::uint32_t fresh_upper_bound() const { return next_id_; }
  std::uint32_t fresh() { return next_id_++; }

  // The fresh nonterminal deriving every nonempty subsequence of the
  // counterparts of `symbols`, or nothing when none has one.
  std::optional<std::uint32_t> build_non_nullable_tree(const std::vector<Symbol>& symbols) {
    stack_.clear();
    stack_.push_back(Frame::tree(&symbols));
    std::optional<std::optional<std::uint32_t>> returned;
    while (!stack_.empty()) {
      const std::size_t top = stack_.size() - 1;
      if (stack_[top].is_tree) {
        if (returned) {
          if (*returned) stack_[top].children.push_back(Symbol::nonterminal(**returned));
          returned.reset();
          ++stack_[top].next;
        }
        if (advance_tree(top)) continue;
        std::optional<std::uint32_t> result = combine(stack_[top].children);
        stack_.pop_back();
        returned = result;
      } else {
        if (returned) {
          if (*returned) emit(stack_[top].fresh_id, {Symbol::nonterminal(**returned)});
          returned.reset();
          ++stack_[top].next;
        }
        if (advance_counterpart(top)) continue;
        Frame done = std::move(stack_.back());
        stack_.pop_back();
        if (done.appended) {
          returned = std::optional<std::uint32_t>(done.fresh_id);
        } else {
          memo_.erase(done.nt);
          returned = std::optional<std::uint32_t>();
        }
      }
    }
    return returned ? *returned : std::nullopt;
  }

 private:
  struct Frame {
    bool is_tree = true;
    const std::vector<Symbol>* symbols = nullptr;  // tree: the symbols to cover
    std::vector<Symbol> children;
    std::uint32_t nt = 0;        // counterpart: the nullable nonterminal
    std::uint32_t fresh_id = 0;  // counterpart: its fresh counterpart id
    bool appended = false;
    std::size_t next = 0;  // next symbol (tree) or production (counterpart)
    static Frame tree(const std::vector<Symbol>* symbols) {
      Frame f;
      f.symbols = symbols;
      return f;
    }
  };

  void emit(std::uint32_t lhs, std::vector<Symbol> rhs) {
    out_.push_back(Rule{lhs, std::move(rhs)});
    if (!stack_.empty() && !stack_.back().is_tree) stack_.back().appended = true;
  }

  bool is_nullable(const Symbol& s) const { return s.is_nonterminal() && nullable_.count(s.id) != 0; }

  // Collects immediate counterparts; returns true after pushing a frame for
  // one that must be built.
  bool advance_tree(std::size_t top) {
    while (stack_[top].next < stack_[top].symbols->size()) {
      const Symbol s = (*stack_[top].symbols)[stack_[top].next];
      if (!is_nullable(s)) {
        stack_[top].children.push_back(s);
      } else if (nonempty_.count(s.id)) {
        if (auto it = memo_.find(s.id); it != memo_.end()) {
          stack_[top].children.push_back(Symbol::nonterminal(it->second));
        } else if (productions_.count(s.id)) {
          Frame f;
          f.is_tree = false;
          f.nt = s.id;
          f.fresh_id = fresh();
          memo_[s.id] = f.fresh_id;
          stack_.push_back(std::move(f));
          return true;
        }
      }
      ++stack_[top].next;
    }
    return false;
  }

  // Emits the counterpart's rules; returns true after pushing a tree frame
  // for an all-nullable production.
  bool advance_counterpart(std::size_t top) {
    const std::vector<std::vector<Symbol>>& prods = productions_.at(stack_[top].nt);
    while (stack_[top].next < prods.size()) {
      const std::vector<Symbol>& prod = prods[stack_[top].next];
      if (prod.empty()) {
        ++stack_[top].next;
        continue;
      }
      if (std::all_of(prod.begin(), prod.end(), [&](const Symbol& s) { return is_nullable(s); })) {
        stack_.push_back(Frame::tree(&prod));
        return true;
      }
      emit(stack_[top].fresh_id, prod);
      ++stack_[top].next;
    }
    return false;
  }

  std::uint32_t leaf(std::vector<Symbol> children) {
    const std::uint32_t t = fresh();
    const std::size_t c = children.size();
    for (std::size_t mask = 1; mask < (std::size_t{1} << c); ++mask) {
      std::vector<Symbol> rhs;
      for (std::size_t i = 0; i < c; ++i) {
        if (mask & (std::size_t{1} << i)) rhs.push_back(children[i]);
      }
      out_.push_back(Rule{t, std::move(rhs)});
    }
    return t;
  }

  // The tree over non-nullable children: the first child alone, then the
  // rest, joined by a two-child leaf; unrolled from the right.
  std::optional<std::uint32_t> combine(const std::vector<Symbol>& children) {
    const std::size_t c = children.size();
    if (c == 0) return std::nullopt;
    if (c <= 2) return leaf(children);
    std::vector<std::uint32_t> heads;
    for (std::size_t i = 0; i + 2 < c; ++i) heads.push_back(leaf({children[i]}));
    std::uint32_t tail = leaf({children[c - 2], children[c - 1]});
    for (std::size_t i = heads.size(); i-- > 0;) {
      tail = leaf({Symbol::nonterminal(heads[i]), Symbol::nonterminal(tail)});
    }
    return tail;
  }

  const std::set<std::uint32_t>& nullable_;
  std::set<std::uint32_t> nonempty_;
  std::vector<Rule>& out_;
  std::map<std::uint32_t, std::vector<std::vector<Symbol>>> productions_;
  std::map<std::uint32_t, std::uint32_t> memo_;
  std::uint32_t next_id_;
  std::vector<Frame> stack_;
};

std::vector<Rule> compress_nullable_runs_with_optional_tree(std::span<const Rule> rules, std::uint32_t bound,
                                                            const Profile& profile) {
  const Clock::time_point phase_start = Clock::now();
  Clock::time_point t = phase_start;
  const std::size_t before = rules.size();
  const std::set<std::uint32_t> nullable = compute_nullable(rules, bound);
  const std::string null_kv = kv("nullable_count", nullable.size());
  profile.line("compress_compute_nullable", t, before, before, null_kv);
  if (nullable.empty()) {
    profile.line("compress_nullable_runs_with_optional_tree", phase_start, before, before,
                 null_kv + " run_count=0 max_run_len=0" + kv("output_rules", before) + " shortcut=nullable_empty");
    return std::vector<Rule>(rules.begin(), rules.end());
  }
  t = Clock::now();
  std::vector<std::vector<std::pair<std::size_t, std::size_t>>> runs(rules.size());
  std::size_t run_count = 0;
  std::size_t max_run = 0;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    runs[i] = find_nullable_runs(rules[i].rhs, nullable);
    run_count += runs[i].size();
    for (const auto& [first, last] : runs[i]) max_run = std::max(max_run, last - first + 1);
  }
  const std::string runs_kv = null_kv + kv("run_count", run_count) + kv("max_run_len", max_run);
  profile.line("compress_run_scan", t, before, before, runs_kv);
  if (run_count == 0) {
    profile.line("compress_nullable_runs_with_optional_tree", phase_start, before, before,
                 null_kv + " run_count=0 max_run_len=0" + kv("output_rules", before) + " shortcut=no_runs");
    return std::vector<Rule>(rules.begin(), rules.end());
  }
  t = Clock::now();
  std::set<std::uint32_t> nonempty = compute_nonempty_productive(rules, bound);
  profile.line("compress_compute_nonempty_productive", t, before, before,
               runs_kv + kv("nonempty_productive_count", nonempty.size()));
  t = Clock::now();
  std::vector<Rule> out;
  RunCompressor compressor(rules, nullable, std::move(nonempty), out);
  profile.line("compress_build_by_lhs", t, before, before, runs_kv + kv("lhs_count", compressor.lhs_count()));
  t = Clock::now();
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (runs[i].empty()) {
      out.push_back(rules[i]);
      continue;
    }
    std::vector<Symbol> rhs = rules[i].rhs;
    for (std::size_t k = runs[i].size(); k-- > 0;) {
      const auto [first, last] = runs[i][k];
      QUENLOR_INVARIANT(last < rhs.size(), "nullable run outside the right-hand side");
      std::vector<Symbol> removed(rhs.begin() + first, rhs.begin() + last + 1);
      rhs.erase(rhs.begin() + first, rhs.begin() + last + 1);
      if (std::optional<std::uint32_t> tree = compressor.build_non_nullable_tree(removed)) {
        const std::uint32_t optional_run = compressor.fresh();
        out.push_back(Rule{optional_run, {Symbol::nonterminal(*tree)}});
        out.push_back(Rule{optional_run, {}});
        rhs.insert(rhs.begin() + first, Symbol::nonterminal(optional_run));
      }
    }
    out.push_back(Rule{rules[i].lhs, std::move(rhs)});
  }
  profile.line("compress_tree_build_and_emit", t, before, out.size(),
               runs_kv + kv("output_rules", out.size()) + kv("fresh_nt_upper_bound", compressor.fresh_upper_bound()));
  t = Clock::now();
  const std::size_t before_dedup = out.size();
  dedup_rules(out);
  profile.line("compress_final_dedup_rules", t, before_dedup, out.size(), runs_kv + kv("output_rules", out.size()));
  profile.line("compress_nullable_runs_with_optional_tree", phase_start, before, out.size(),
               runs_kv + kv("output_rules", out.size()));
  return out;
}

struct RuleHash {
  std::size_t operator()(const Rule& r) const {
    std::uint64_t h = r.lhs * 0x9e3779b97f4a7c15ULL;
    for (const Symbol& s : r.rhs) {
      h = (h ^ ((static_cast<std::uint64_t>(s.kind) << 32) | s.id)) * 0x517cc1b727220a95ULL;
      h ^= h >> 29;
    }
    return static_cast<std::size_t>(h);
  }
};

std::vector<Rule> inline_null_productions_exhaustive(std::vector<Rule> rules, const Profile& profile,
                                                    std::uint64_t limit, std::uint64_t max_positions,
                                                    std::uint64_t held, const NormalizeLimits* planned) {
  const Clock::time_point phase_start = Clock::now();
  Clock::time_point t = phase_start;
  const std::size_t before = rules.size();
  const std::set<std::uint32_t> nullable = compute_nullable(rules, grammar::largest_nonterminal(rules) + 1);
  const std::string null_kv = kv("nullable_count", nullable.size());
  profile.line("exhaustive_compute_nullable", t, before, before, null_kv);
  if (nullable.empty()) {
    profile.line("inline_null_productions_exhaustive", phase_start, before, before,
                 " nullable_count=0 scanned_rules=0 total_nullable_positions=0 max_nullable_positions=0" +
                     kv("output_rules", before) + " shortcut=nullable_empty");
    return rules;
  }
  // All positions are collected before anything is emitted, so a refused
  // rule or an exceeded limit stops the call before it allocates variants.
  t = Clock::now();
  std::vector<std::vector<std::size_t>> positions(rules.size());
  std::size_t total = 0;
  std::size_t most = 0;
  std::uint64_t variants = 0;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    for (std::size_t p = 0; p < rules[i].rhs.size(); ++p) {
      const Symbol& s = rules[i].rhs[p];
      if (s.is_nonterminal() && nullable.count(s.id)) positions[i].push_back(p);
    }
    const std::size_t n = positions[i].size();
    if (n > max_positions) {
      fail_compilation_resource_limit("null-production inlining would expand the power set of production for NT " +
                                          std::to_string(rules[i].lhs) + "'s " + std::to_string(n) +
                                          " nullable positions, above the limit " + std::to_string(max_positions) +
                                          " (" + kNullInliningMaxPositionsVar + ")",
                                      {kNullInliningMaxPositionsVar});
    }
    total += n;
    most = std::max(most, n);
    variants += std::uint64_t{1} << n;
  }
  const std::string scan_kv =
      null_kv + kv("scanned_rules", rules.size()) + kv("total_nullable_positions", total) + kv("max_nullable_positions", most);
  profile.line("exhaustive_nullable_position_scan", t, before, before, scan_kv);
  if (variants > limit) {
    fail_compilation_resource_limit("null-production inlining would expand " + std::to_string(rules.size()) +
                                    " rules into " + std::to_string(variants) + " variants, above the limit " +
                                    std::to_string(limit) + " (" + kNullInliningMaxVariantsVar + ")",
                                    {kNullInliningMaxVariantsVar});
  }
  if (planned != nullptr) check_normalize_planned_rules(held + variants, *planned);
  t = Clock::now();
  std::vector<Rule> out;
  // The set holds indexes into `out`, hashed and compared by the rule there:
  // a variant is built once, in place, and dropped again when it repeats.
  const auto hash = [&out](std::size_t at) { return RuleHash{}(out[at]); };
  const auto same = [&out](std::size_t a, std::size_t b) { return out[a] == out[b]; };
  absl::flat_hash_set<std::size_t, decltype(hash), decltype(same)> seen(0, hash, same);
  // Most rules give one variant; reserving for them spares the set its
  // rehashes (each of which hashes every rule again) without reserving for a
  // power set that repeats.
  const std::size_t expected = static_cast<std::size_t>(std::min<std::uint64_t>(variants, 2 * std::uint64_t{rules.size()}));
  out.reserve(expected);
  seen.reserve(expected);
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const Rule& rule = rules[i];
    const std::vector<std::size_t>& nullable_at = positions[i];
    const std::size_t n = nullable_at.size();
    for (std::size_t mask = 0; mask < (std::size_t{1} << n); ++mask) {
      Rule& variant = out.emplace_back(Rule{rule.lhs, {}});
      variant.rhs.reserve(rule.rhs.size());
      std::size_t k = 0;
      for (std::size_t p = 0; p < rule.rhs.size(); ++p) {
        if (k < n && nullable_at[k] == p) {
          if (mask & (std::size_t{1} << k)) variant.rhs.push_back(rule.rhs[p]);
          ++k;
        } else {
          variant.rhs.push_back(rule.rhs[p]);
        }
      }
      if (variant.rhs.empty() || !seen.insert(out.size() - 1).second) out.pop_back();
    }
  }
  const std::string emit_kv = scan_kv + kv("output_rules", out.size());
  profile.line("exhaustive_powerset_emit_and_dedup", t, before, out.size(), emit_kv);
  profile.line("inline_null_productions_exhaustive", phase_start, before, out.size(), emit_kv);
  return out;
}

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> find_nullable_runs(std::span<const Symbol> rhs,
                                                                    const std::set<std::uint32_t>& nullable) {
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  std::size_t i = 0;
  while (i < rhs.size()) {
    if (!(rhs[i].is_nonterminal() && nullable.count(rhs[i].id))) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j + 1 < rhs.size() && rhs[j + 1].is_nonterminal() && nullable.count(rhs[j + 1].id)) ++j;
    if (j > i) runs.emplace_back(i, j);
    i = j + 1;
  }
  return runs;
}

std::set<std::uint32_t> compute_nonempty_productive(std::span<const Rule> rules, std::uint32_t bound) {
  std::set<std::uint32_t> productive;
  std::set<std::uint32_t> nonempty;
  bool changed = true;
  while (changed) {
    changed = false;
    for (const Rule& rule : rules) {
      if (rule.lhs >= bound) continue;
      if (rule.rhs.empty()) {
        changed |= productive.insert(rule.lhs).second;
        continue;
      }
      const bool ready = std::all_of(rule.rhs.begin(), rule.rhs.end(), [&](const Symbol& s) {
        return s.is_terminal() || productive.count(s.id);
      });
      if (!ready) continue;
      changed |= productive.insert(rule.lhs).second;
      const bool gives_nonempty = std::any_of(rule.rhs.begin(), rule.rhs.end(), [&](const Symbol& s) {
        return s.is_terminal() || nonempty.count(s.id);
      });
      if (gives_nonempty) changed |= nonempty.insert(rule.lhs).second;
    }
  }
  return nonempty;
}

std::vector<Rule> inline_null_productions(std::span<const Rule> rules, std::uint32_t bound) {
  return inline_null_productions(rules, bound, Settings::read());
}

namespace {

std::vector<Rule> inline_null_productions_planned(std::span<const Rule> rules, std::uint32_t bound,
                                                  const Settings& settings, std::uint64_t held,
                                                  const NormalizeLimits* planned) {
  const Profile profile(settings.profile_compile);
  const Clock::time_point start = Clock::now();
  std::vector<Rule> preprocessed = compress_nullable_runs_with_optional_tree(rules, bound, profile);
  const std::size_t preprocessed_rules = preprocessed.size();
  std::vector<Rule> out = inline_null_productions_exhaustive(std::move(preprocessed), profile,
                                                             settings.null_inlining_max_variants,
                                                             settings.null_inlining_max_positions, held, planned);
  profile.line("inline_null_productions", start, rules.size(), out.size(),
               kv("preprocessed_rules", preprocessed_rules) + kv("output_rules", out.size()));
  return out;
}

}  // namespace

std::vector<Rule> inline_null_productions(std::span<const Rule> rules, std::uint32_t bound, const Settings& settings) {
  return inline_null_productions_planned(rules, bound, settings, 0, nullptr);
}

std::vector<Rule> inline_null_productions(std::span<const Rule> rules, std::uint32_t bound, const Settings& settings,
                                          std::uint64_t held, const NormalizeLimits& limits) {
  return inline_null_productions_planned(rules, bound, settings, held, &limits);
}

}  // namespace quenlor::glr
