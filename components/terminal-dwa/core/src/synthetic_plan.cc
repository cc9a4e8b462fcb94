#include "quenlor/terminal_dwa/synthetic_plan.h"

#include <algorithm>
#include <type_traits>
#include <variant>

#include <tbb/parallel_for.h>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/terminal_dwa/settings.h"

#include "quenlor/invariant/diagnostics.h"
#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/compile/pair/structural_pair_shape.h"

namespace quenlor::terminal_dwa {
namespace {

using lexer::Expr;
using E = lexer::Expr;
constexpr u128 kU128Max = ~u128{0};
constexpr std::uint64_t kU64Max = ~std::uint64_t{0};

u128 sat_add(u128 a, u128 b) { return a > kU128Max - b ? kU128Max : a + b; }
u128 sat_mul(u128 a, u128 b) { return a != 0 && b > kU128Max / a ? kU128Max : a * b; }
std::uint64_t sat_add64(std::uint64_t a, std::uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }
std::uint64_t sat_mul64(std::uint64_t a, std::uint64_t b) { return a != 0 && b > kU64Max / a ? kU64Max : a * b; }
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// 4 * small <= 3 * large without overflow: small <= large - ceil(large / 4).
bool at_most_three_quarters(u128 small, u128 large) { return small <= large - (large / 4 + (large % 4 != 0)); }

// Totals of a repeat before and after capping: material when the new total
// is at least 64 and at least a quarter below the old one.
bool totals_are_material(u128 old_total, u128 new_total) {
  if (new_total == kU128Max || new_total > old_total) return false;
  return old_total - new_total >= 64 && at_most_three_quarters(new_total, old_total);
}

// The children of a node, in order.
std::vector<const Expr*> children(const Expr& expr) {
  std::vector<const Expr*> out;
  std::visit(
      [&](const auto& node) {
        using N = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<N, E::Intersect>) {
          out = {&*node.expr, &*node.intersect};
        } else if constexpr (std::is_same_v<N, E::Exclude>) {
          out = {&*node.expr, &*node.exclude};
        } else if constexpr (std::is_same_v<N, E::Seq> || std::is_same_v<N, E::Choice>) {
          for (const E& item : node.items) out.push_back(&item);
        } else if constexpr (std::is_same_v<N, E::Repeat>) {
          out = {&*node.expr};
        } else if constexpr (std::is_same_v<N, E::Shared>) {
          out = {node.expr.get()};
        }
      },
      expr.node());
  return out;
}

// A node's volume from its children's volumes.
u128 combine_volume(const Expr& expr, const std::vector<u128>& kids) {
  return std::visit(
      [&](const auto& node) -> u128 {
        using N = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<N, E::U8Seq>) {
          return u128{node.bytes.size()} + 1;
        } else if constexpr (std::is_same_v<N, E::U8Class>) {
          return 2;
        } else if constexpr (std::is_same_v<N, E::Dfa>) {
          return std::max<u128>(1, node.dfa->num_states());
        } else if constexpr (std::is_same_v<N, E::Intersect> || std::is_same_v<N, E::Exclude>) {
          return sat_mul(kids[0], kids[1]);
        } else if constexpr (std::is_same_v<N, E::Seq> || std::is_same_v<N, E::Choice>) {
          u128 sum = 1;
          for (u128 kid : kids) sum = sat_add(sum, kid);
          return sum;
        } else if constexpr (std::is_same_v<N, E::Repeat>) {
          const u128 factor = node.max ? sat_add(u128{*node.max}, 1) : 2;
          return sat_add(sat_mul(kids[0], factor), 1);
        } else if constexpr (std::is_same_v<N, E::Shared>) {
          return kids[0];
        } else {
          return 1;
        }
      },
      expr.node());
}

// Combines the shortest matches of a composite node's children.
std::uint64_t combine_min_bytes(const Expr& expr, const std::vector<std::uint64_t>& kids) {
  return std::visit(
      [&](const auto& node) -> std::uint64_t {
        using N = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<N, E::U8Seq>) {
          return node.bytes.size();
        } else if constexpr (std::is_same_v<N, E::U8Class>) {
          return 1;
        } else if constexpr (std::is_same_v<N, E::Dfa>) {
          return node.dfa->min_match_byte_len().value_or(0);
        } else if constexpr (std::is_same_v<N, E::Intersect>) {
          return std::max(kids[0], kids[1]);
        } else if constexpr (std::is_same_v<N, E::Exclude> || std::is_same_v<N, E::Shared>) {
          return kids[0];
        } else if constexpr (std::is_same_v<N, E::Seq>) {
          std::uint64_t sum = 0;
          for (std::uint64_t kid : kids) sum = sat_add64(sum, kid);
          return sum;
        } else if constexpr (std::is_same_v<N, E::Choice>) {
          return kids.empty() ? 0 : *std::min_element(kids.begin(), kids.end());
        } else if constexpr (std::is_same_v<N, E::Repeat>) {
          return sat_mul64(kids[0], node.min);
        } else {
          return 0;
        }
      },
      expr.node());
}

RepeatAnalysis analyse(const Expr& expr, std::uint64_t horizon, RepeatAnalysisCache& cache) {
  if (const auto* shared = expr.as<E::Shared>()) {
    if (auto it = cache.find(&expr); it != cache.end()) return it->second;
    const RepeatAnalysis out = analyse(*shared->expr, horizon, cache);
    cache.emplace(&expr, out);
    return out;
  }
  const std::vector<const Expr*> kids = children(expr);
  RepeatAnalysis out;
  std::vector<std::uint64_t> kid_bytes;
  kid_bytes.reserve(kids.size());
  for (const Expr* kid : kids) {
    const RepeatAnalysis a = analyse(*kid, horizon, cache);
    kid_bytes.push_back(a.min_consumed_bytes);
    if (a.reducible_repeats != 0) {
      out.reducible_product = out.reducible_repeats == 0 ? a.reducible_product : sat_mul(out.reducible_product, a.reducible_product);
      out.reducible_repeats += a.reducible_repeats;
      out.largest_reducible_max = std::max(out.largest_reducible_max, a.largest_reducible_max);
    }
  }
  out.min_consumed_bytes = combine_min_bytes(expr, kid_bytes);
  if (const auto* repeat = expr.as<E::Repeat>()) {
    const std::uint64_t t = kid_bytes[0];
    if (repeat->max && t > 0 && horizon_cap(repeat->min, horizon, t) < *repeat->max) {
      out.reducible_product = out.reducible_repeats == 0 ? u128{*repeat->max} : sat_mul(out.reducible_product, *repeat->max);
      out.reducible_repeats += 1;
      out.largest_reducible_max = std::max(out.largest_reducible_max, *repeat->max);
    }
  }
  return out;
}

OptimisticEstimate optimistic(const Expr& expr, OptimisticEstimateCache& cache) {
  if (const auto* shared = expr.as<E::Shared>()) {
    if (auto it = cache.find(&expr); it != cache.end()) return it->second;
    const OptimisticEstimate out = optimistic(*shared->expr, cache);
    cache.emplace(&expr, out);
    return out;
  }
  const std::vector<const Expr*> kids = children(expr);
  std::vector<u128> full;
  std::vector<u128> opt;
  std::vector<std::uint64_t> bytes;
  bool reduced = false;
  for (const Expr* kid : kids) {
    const OptimisticEstimate e = optimistic(*kid, cache);
    full.push_back(e.full_volume);
    opt.push_back(e.optimistic_volume);
    bytes.push_back(e.min_consumed_bytes);
    reduced = reduced || e.reduced;
  }
  OptimisticEstimate out;
  out.full_volume = combine_volume(expr, full);
  out.optimistic_volume = combine_volume(expr, opt);
  out.min_consumed_bytes = combine_min_bytes(expr, bytes);
  if (const auto* repeat = expr.as<E::Repeat>(); repeat && repeat->max && bytes[0] > 0) {
    const std::uint64_t max = *repeat->max;
    const std::uint64_t capped = sat_add64(repeat->min, 2);
    if (capped < max) {
      const u128 old_total = sat_mul(full[0], sat_add(u128{max}, 1));
      const u128 new_total = sat_mul(opt[0], sat_add(u128{repeat->min}, 3));
      if (totals_are_material(old_total, new_total)) {
        out.optimistic_volume = sat_add(new_total, 1);
        reduced = true;
      }
    }
  }
  out.reduced = reduced;
  return out;
}

// Rewrites share one walk; shared nodes are rewritten once per address and
// rewrapped at every occurrence.
struct Rewrite {
  Expr expr;
  bool changed = false;
  bool used_vocab = false;
};

class Synthesizer {
 public:
  Synthesizer(std::uint64_t horizon, lexer::RepeatHorizonTokens tokens, lexer::VocabularyRepeatHorizonCache* cache)
      : horizon_(horizon), tokens_(tokens), cache_(cache) {}

  Rewrite run(const Expr& expr) {
    return std::visit(
        [&](const auto& node) -> Rewrite {
          using N = std::decay_t<decltype(node)>;
          if constexpr (std::is_same_v<N, E::Intersect> || std::is_same_v<N, E::Exclude>) {
            const Expr& right = [&]() -> const Expr& {
              if constexpr (std::is_same_v<N, E::Intersect>) return *node.intersect;
              else return *node.exclude;
            }();
            Rewrite l = run(*node.expr);
            Rewrite r = run(right);
            Expr built = std::is_same_v<N, E::Intersect> ? Expr::intersect(std::move(l.expr), std::move(r.expr))
                                                         : Expr::exclude(std::move(l.expr), std::move(r.expr));
            return {std::move(built), l.changed || r.changed, l.used_vocab || r.used_vocab};
          } else if constexpr (std::is_same_v<N, E::Seq> || std::is_same_v<N, E::Choice>) {
            Rewrite out;
            std::vector<Expr> items;
            items.reserve(node.items.size());
            for (const Expr& item : node.items) {
              Rewrite r = run(item);
              out.changed = out.changed || r.changed;
              out.used_vocab = out.used_vocab || r.used_vocab;
              items.push_back(std::move(r.expr));
            }
            out.expr = std::is_same_v<N, E::Seq> ? Expr::seq(std::move(items)) : Expr::choice(std::move(items));
            return out;
          } else if constexpr (std::is_same_v<N, E::Shared>) {
            auto it = shared_.find(node.expr.get());
            if (it == shared_.end()) it = shared_.emplace(node.expr.get(), run(*node.expr)).first;
            return {Expr::shared(it->second.expr), it->second.changed, it->second.used_vocab};
          } else if constexpr (std::is_same_v<N, E::Repeat>) {
            return repeat(node);
          } else {
            return {expr, false, false};
          }
        },
        expr.node());
  }

 private:
  Rewrite repeat(const E::Repeat& node) {
    Rewrite body = run(*node.expr);
    const std::uint64_t t = minimum_consumed_bytes(body.expr);
    if (!node.max || t == 0) return {Expr::repeat(std::move(body.expr), node.min, node.max), body.changed, body.used_vocab};
    const std::uint64_t max = *node.max;
    std::uint64_t bound = max;
    bool changed = body.changed;
    bool used_vocab = body.used_vocab;
    const std::uint64_t cap = horizon_cap(node.min, horizon_, t);
    if (cap < max && estimated_repeat_reduction_is_material(*node.expr, body.expr, max, cap)) {
      bound = cap;
      changed = true;
    }
    const std::uint64_t above_min = sat_add64(node.min, 1);
    if (cache_ != nullptr && above_min < max && above_min < bound &&
        estimated_synthesis_state_volume(*node.expr) <= 4096) {
      const std::optional<std::uint64_t> v = cache_->horizon_for_expr(*node.expr, tokens_);
      if (v && sat_add64(ceil_div(horizon_, t), 1) >= sat_mul64(*v, 4)) {
        const std::uint64_t vocab_cap = sat_add64(sat_add64(node.min, *v), 1);
        if (vocab_cap < bound && vocab_cap < max &&
            estimated_repeat_reduction_is_material(*node.expr, body.expr, max, vocab_cap)) {
          bound = vocab_cap;
          changed = true;
          used_vocab = true;
        }
      }
    }
    return {Expr::repeat(std::move(body.expr), node.min, bound), changed, used_vocab};
  }

  std::uint64_t horizon_;
  lexer::RepeatHorizonTokens tokens_;
  lexer::VocabularyRepeatHorizonCache* cache_;  // null: the horizon synthesis alone
  absl::flat_hash_map<const Expr*, Rewrite> shared_;
};

bool present_or_above_one(const std::optional<std::uint64_t>& count) { return count && *count > 1; }

struct Candidate {
  std::uint32_t terminal = 0;
  u128 full_estimate = 0;
  bool conservative_pathological = false;
  bool guarded_large_candidate = false;
};

struct Outcome {
  Expr expr;
  bool changed = false;
  bool selected = false;
  bool used_vocab = false;
  bool vocabulary_shape_supported = false;
  bool conservative_reduction_is_strong = false;
  u128 synthesized_estimate = 0;
};

Outcome decide(const Candidate& c, const Expr& input, std::uint64_t horizon, lexer::RepeatHorizonTokens tokens,
               lexer::VocabularyRepeatHorizonCache& cache) {
  Rewrite r = Synthesizer(horizon, tokens, &cache).run(input);
  Outcome out;
  out.changed = r.changed;
  out.used_vocab = r.used_vocab;
  out.vocabulary_shape_supported = !(r.used_vocab && !c.conservative_pathological) ||
                                   present_or_above_one(lexer::structural_pair_component_count(input, r.expr));
  out.synthesized_estimate = estimated_synthesis_state_volume(r.expr);
  const u128 full = c.full_estimate;
  const u128 synth = out.synthesized_estimate;
  out.conservative_reduction_is_strong =
      !c.conservative_pathological || r.used_vocab || full >= sat_mul(synth, 4);
  out.selected = r.changed && (c.conservative_pathological || r.used_vocab || c.guarded_large_candidate) &&
                 out.vocabulary_shape_supported && out.conservative_reduction_is_strong && full >= 8192 &&
                 full >= synth && full - synth >= 4096 && at_most_three_quarters(synth, full);
  out.expr = out.selected ? std::move(r.expr) : input;
  return out;
}

const char* yes_no(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string u128_decimal(u128 value) {
  if (value == 0) return "0";
  std::string digits;
  while (value != 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

std::uint64_t minimum_consumed_bytes(const Expr& expr) {
  if (const auto* shared = expr.as<E::Shared>()) return minimum_consumed_bytes(*shared->expr);
  const std::vector<const Expr*> kids = children(expr);
  std::vector<std::uint64_t> bytes;
  bytes.reserve(kids.size());
  for (const Expr* kid : kids) bytes.push_back(minimum_consumed_bytes(*kid));
  return combine_min_bytes(expr, bytes);
}

u128 estimated_expression_state_volume_inner(const Expr& root, SharedVolumeCache& cache) {
  // Post-order with an explicit stack: the volume is also asked of
  // expressions the rewrites never walk.
  struct Frame {
    const Expr* expr;
    std::vector<const Expr*> kids;
    std::vector<u128> values;
  };
  std::vector<Frame> stack;
  std::optional<u128> returned;
  const auto push = [&](const Expr* expr) {
    if (expr->as<E::Shared>() != nullptr) {
      if (auto it = cache.find(expr); it != cache.end()) {
        returned = it->second;
        return;
      }
    }
    stack.push_back(Frame{expr, children(*expr), {}});
  };
  push(&root);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (returned) {
      top.values.push_back(*returned);
      returned.reset();
    }
    if (top.values.size() < top.kids.size()) {
      push(top.kids[top.values.size()]);
      continue;
    }
    const u128 value = combine_volume(*top.expr, top.values);
    if (top.expr->as<E::Shared>() != nullptr) cache[top.expr] = value;
    stack.pop_back();
    returned = value;
  }
  return *returned;
}

u128 estimated_synthesis_state_volume(const Expr& expr) {
  SharedVolumeCache cache;
  return estimated_expression_state_volume_inner(expr, cache);
}

std::uint64_t horizon_cap(std::uint64_t min, std::uint64_t horizon, std::uint64_t t) {
  return sat_add64(sat_add64(min, ceil_div(horizon, t)), 2);
}

bool estimated_repeat_reduction_is_material(const Expr& input_body, const Expr& new_body, std::uint64_t old_max,
                                            std::uint64_t new_max) {
  const u128 old_total = sat_mul(estimated_synthesis_state_volume(input_body), sat_add(u128{old_max}, 1));
  const u128 new_total = sat_mul(estimated_synthesis_state_volume(new_body), sat_add(u128{new_max}, 1));
  return totals_are_material(old_total, new_total);
}

RepeatAnalysis reducible_repeat_analysis_inner(const Expr& expr, std::uint64_t horizon, RepeatAnalysisCache& cache) {
  return analyse(expr, horizon, cache);
}

OptimisticEstimate optimistic_synthesis_estimate_inner(const Expr& expr, OptimisticEstimateCache& cache) {
  return optimistic(expr, cache);
}

bool vocabulary_only_probe_is_worthwhile(const Expr& expr, u128 volume) {
  if (volume < 16'000'000) return false;
  OptimisticEstimateCache cache;
  const OptimisticEstimate estimate = optimistic(expr, cache);
  if (!estimate.reduced || volume < estimate.optimistic_volume) return false;
  if (volume - estimate.optimistic_volume < 8'000'000) return false;
  if (volume < sat_mul(estimate.optimistic_volume, 2)) return false;
  return present_or_above_one(lexer::structural_pair_component_count(expr, expr));
}

bool BoundedTerminalCandidateScanner::is_candidate(const Expr& expr) {
  if (!expression_depth_at_most(expr, kMaxSynthesisDepth)) return false;
  const RepeatAnalysis a = analyse(expr, horizon_, cache_);
  if (a.largest_reducible_max > 255 || a.reducible_product > 4096) return true;
  return vocabulary_only_probe_is_worthwhile(expr, estimated_synthesis_state_volume(expr));
}

std::pair<Expr, bool> synthesize_expression(const Expr& expr, std::uint64_t horizon) {
  Rewrite r = Synthesizer(horizon, {}, nullptr).run(expr);
  return {std::move(r.expr), r.changed};
}

VocabularySynthesis synthesize_expression_for_vocab(const Expr& expr, std::uint64_t horizon,
                                                    lexer::RepeatHorizonTokens tokens,
                                                    lexer::VocabularyRepeatHorizonCache& cache) {
  Rewrite r = Synthesizer(horizon, tokens, &cache).run(expr);
  return {std::move(r.expr), r.changed, r.used_vocab};
}

SynthesizedTerminalExpressions synthesize_terminal_expressions_for_horizon(std::span<const Expr> exprs,
                                                                           std::uint64_t horizon) {
  SynthesizedTerminalExpressions out;
  out.expressions.reserve(exprs.size());
  for (std::size_t i = 0; i < exprs.size(); ++i) {
    if (!expression_depth_at_most(exprs[i], kMaxSynthesisDepth)) {
      out.expressions.push_back(exprs[i]);
      continue;
    }
    auto [synthesized, changed] = synthesize_expression(exprs[i], horizon);
    out.expressions.push_back(std::move(synthesized).optimize());
    if (changed) out.changed.push_back(static_cast<std::uint32_t>(i));
  }
  return out;
}

SynthesizedTerminalExpressions synthesize_bounded_terminal_expressions(std::span<const Expr> exprs,
                                                                       const vocab::Vocab& vocab,
                                                                       lexer::VocabularyRepeatHorizonCache& cache) {
  const std::uint64_t horizon = vocab.max_token_byte_len();
  const CoreSettings settings = CoreSettings::read();
  const bool vocab_only = settings.synthetic_vocab_only_candidates;
  RepeatAnalysisCache analysis_cache;
  std::vector<Candidate> candidates;
  for (std::size_t i = 0; i < exprs.size(); ++i) {
    const Expr& expr = exprs[i];
    if (!expression_depth_at_most(expr, kMaxSynthesisDepth)) continue;
    Candidate c{static_cast<std::uint32_t>(i), estimated_synthesis_state_volume(expr), false, false};
    if (c.full_estimate < 8192) continue;
    const RepeatAnalysis a = analyse(expr, horizon, analysis_cache);
    c.conservative_pathological = a.reducible_product > 4096 || a.largest_reducible_max > 255;
    if (!c.conservative_pathological) {
      c.guarded_large_candidate = vocabulary_only_probe_is_worthwhile(expr, c.full_estimate);
      if (!c.guarded_large_candidate && !vocab_only) continue;
      if (!present_or_above_one(lexer::structural_pair_component_count(expr, expr))) continue;
    }
    candidates.push_back(c);
  }
  SynthesizedTerminalExpressions out{std::vector<Expr>(exprs.begin(), exprs.end()), {}};
  if (candidates.empty()) return out;

  // The vocabulary cap reads token byte strings in id order.
  const std::vector<std::string_view> tokens = vocab.entry_bytes();

  std::vector<Outcome> outcomes(candidates.size());
  fork_safe::parallel_for(std::size_t{0}, candidates.size(), [&](std::size_t k) {
    outcomes[k] = decide(candidates[k], exprs[candidates[k].terminal], horizon, tokens, cache);
  });
  const bool profile = settings.profile_synthetic_plan;
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    const Candidate& c = candidates[k];
    Outcome& o = outcomes[k];
    if (profile) {
      diag::line(
          "[quenlor/profile][synthetic_candidate] terminal=%u changed=%s selected=%s conservative_pathological=%s "
          "guarded_large_candidate=%s used_vocab=%s vocabulary_shape_supported=%s "
          "conservative_reduction_is_strong=%s full_estimate=%s synthesized_estimate=%s",
          c.terminal, yes_no(o.changed), yes_no(o.selected), yes_no(c.conservative_pathological),
          yes_no(c.guarded_large_candidate), yes_no(o.used_vocab), yes_no(o.vocabulary_shape_supported),
          yes_no(o.conservative_reduction_is_strong), u128_decimal(c.full_estimate).c_str(),
          u128_decimal(o.synthesized_estimate).c_str());
    }
    if (!o.selected) continue;
    out.expressions[c.terminal] = std::move(o.expr);
    out.changed.push_back(c.terminal);
  }
  return out;
}

bool expression_depth_at_most(const Expr& expr, std::size_t limit) {
  std::vector<std::pair<const Expr*, std::size_t>> stack{{&expr, 1}};
  absl::flat_hash_map<const Expr*, std::size_t> shared_seen;  // deepest level each shared node was met at
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (depth > limit) return false;
    if (node->as<E::Shared>() != nullptr) {
      auto [it, fresh] = shared_seen.emplace(node, depth);
      if (!fresh) {
        if (it->second >= depth) continue;
        it->second = depth;
      }
    }
    for (const Expr* kid : children(*node)) stack.emplace_back(kid, depth + 1);
  }
  return true;
}

}  // namespace quenlor::terminal_dwa
