// The bounded-code oracle: recognising `pattern & prefix body{min,max}
// suffix`, building the one-word relation and its powers, and the automaton
// analyses and class tables the construction and the queries use.
#include "quenlor/invariant/elapsed.h"
#include "quenlor/lexer/virtual/bounded_code_oracle.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <limits>
#include <map>

#include <absl/container/flat_hash_set.h>

#include "quenlor/invariant/diagnostics.h"
#include "quenlor/lexer/settings.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/compile/repeat/bounded_repeat.h"
#include "quenlor/lexer/compile/plan/compile.h"
#include "quenlor/lexer/compile/product/product.h"
#include "quenlor/lexer/compile/expr/virtual_descriptors.h"

namespace quenlor::lexer {
namespace {

constexpr std::uint64_t kMaxLargeRepeat = 4096;  // expression_contains_large_bounded_repeat's bound

bool accepting(const DFAState& state) { return !state.finalizers.is_empty(); }

const Expr& through_shared(const Expr& expr) {
  const Expr* e = &expr;
  while (const Expr::Shared* shared = e->as<Expr::Shared>()) e = shared->expr.get();
  return *e;
}

// Shared by both envelope shapes: the operand chosen by `is_repeat`, every
// other operand a nonempty literal, both literal sides nonempty.
template <typename IsRepeat>
std::optional<std::tuple<const Expr::Repeat*, std::vector<std::uint8_t>, std::vector<std::uint8_t>>> envelope_parts(
    const Expr& expr, IsRepeat is_repeat) {
  std::vector<const Expr*> operands;
  flatten_sequence_operands(expr, operands);
  const Expr::Repeat* repeat = nullptr;
  std::vector<std::uint8_t> prefix, suffix;
  for (const Expr* op : operands) {
    const Expr& e = through_shared(*op);
    if (repeat == nullptr) {
      if (const Expr::Repeat* r = e.as<Expr::Repeat>(); r != nullptr && is_repeat(*r)) {
        repeat = r;
        continue;
      }
    }
    const Expr::U8Seq* lit = e.as<Expr::U8Seq>();
    if (lit == nullptr || lit->bytes.empty()) return std::nullopt;
    std::vector<std::uint8_t>& side = repeat == nullptr ? prefix : suffix;
    side.insert(side.end(), lit->bytes.begin(), lit->bytes.end());
  }
  if (repeat == nullptr || prefix.empty() || suffix.empty()) return std::nullopt;
  return std::make_tuple(repeat, std::move(prefix), std::move(suffix));
}

// prefix body* suffix with the envelope's literals and body.
bool implied_by(const BoundedCodeEnvelope& env, const Expr& op) {
  std::optional<UnboundedCodeEnvelope> u = unbounded_code_envelope(op);
  return u && u->prefix == env.prefix && u->body == env.body && u->suffix == env.suffix;
}

// The chosen bounded envelope (bounds merged over every operand with the
// same literals and body) and the pattern operands in order.
struct MergedEnvelope {
  BoundedCodeEnvelope envelope;
  std::vector<const Expr*> pattern_operands;
};

std::optional<MergedEnvelope> merge_envelopes(const Expr& expr, bool drop_implied) {
  std::vector<const Expr*> operands;
  flatten_intersection_operands(expr, operands);
  if (operands.size() < 2) return std::nullopt;
  std::optional<BoundedCodeEnvelope> chosen;
  std::vector<const Expr*> pattern_operands;
  for (const Expr* op : operands) {
    std::optional<BoundedCodeEnvelope> env = bounded_code_envelope(*op);
    if (env && !chosen) {
      chosen = std::move(env);
      continue;
    }
    if (env && env->prefix == chosen->prefix && env->body == chosen->body && env->suffix == chosen->suffix) {
      chosen->min = std::max(chosen->min, env->min);
      chosen->max = std::min(chosen->max, env->max);
      continue;
    }
    pattern_operands.push_back(op);
  }
  if (!chosen || chosen->max == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  if (drop_implied) {
    std::erase_if(pattern_operands, [&](const Expr* op) { return implied_by(*chosen, *op); });
  }
  return MergedEnvelope{std::move(*chosen), std::move(pattern_operands)};
}

std::optional<Expr> fold_pattern(const std::vector<const Expr*>& operands) {
  if (operands.empty()) return std::nullopt;
  Expr folded = *operands[0];
  for (std::size_t i = 1; i < operands.size(); ++i) folded = Expr::intersect(std::move(folded), *operands[i]);
  return folded;
}

DFA universal_dfa() {
  DFA dfa(1);
  dfa.ensure_group_capacity(1);
  dfa.set_group_u8set(0, base::U8Set::all());
  std::vector<CharTransition> loop;
  loop.reserve(256);
  for (int b = 0; b < 256; ++b) loop.push_back({static_cast<std::uint8_t>(b), 0});
  dfa.set_transitions_from_sorted_entries(0, std::move(loop));
  base::BitSet all(1);
  all.set(0);
  dfa.overwrite_state_metadata(0, all, all);
  return dfa;
}

bool has_epsilon_targets(const DFA& dfa) {
  return std::any_of(dfa.states().begin(), dfa.states().end(),
                     [](const DFAState& s) { return !s.epsilon_targets.empty(); });
}

// Groups the bytes by a key; classes ascending, ordered by smallest byte.
template <typename Key>
std::vector<std::vector<std::uint8_t>> classes_by_key(const std::array<Key, 256>& keys) {
  std::vector<std::vector<std::uint8_t>> classes;
  std::map<Key, std::size_t> index;
  for (int b = 0; b < 256; ++b) {
    auto [it, fresh] = index.emplace(keys[b], classes.size());
    if (fresh) classes.emplace_back();
    classes[it->second].push_back(static_cast<std::uint8_t>(b));
  }
  return classes;
}

std::array<std::uint8_t, 256> class_index_of(const std::vector<std::vector<std::uint8_t>>& classes) {
  std::array<std::uint8_t, 256> out{};
  for (std::size_t i = 0; i < classes.size(); ++i) {
    for (std::uint8_t b : classes[i]) out[b] = static_cast<std::uint8_t>(i);
  }
  return out;
}

}  // namespace

// ---- Automaton analyses.

bool dfa_language_is_finite(const DFA& dfa) {
  return dfa.live_part_is_acyclic(
      [](const DFAState& state) { return accepting(state) || !state.possible_future_group_ids.is_empty(); });
}

DFA canonicalize_bounded_code_oracle_dfa(DFA dfa) {
  DFA minimal = dfa.minimize_with_state_mapping().first;
  const std::size_t n = minimal.num_states();
  if (n <= 1) return minimal;
  constexpr std::uint32_t kUnnumbered = 0xFFFFFFFF;
  std::vector<std::uint32_t> number(n, kUnnumbered);
  std::vector<std::uint32_t> order{0};
  number[0] = 0;
  for (std::size_t head = 0; head < order.size(); ++head) {
    for (const CharTransition& t : minimal.transitions(order[head])) {
      if (number[t.target] == kUnnumbered) {
        number[t.target] = static_cast<std::uint32_t>(order.size());
        order.push_back(t.target);
      }
    }
  }
  for (std::uint32_t s = 0; s < n; ++s) {
    if (number[s] == kUnnumbered) {
      number[s] = static_cast<std::uint32_t>(order.size());
      order.push_back(s);
    }
  }
  const std::size_t groups = minimal.num_groups();
  DFA out(static_cast<std::uint32_t>(n));
  out.ensure_group_capacity(static_cast<std::uint32_t>(groups));
  for (std::uint32_t g = 0; g < groups; ++g) out.set_group_u8set(g, minimal.group_id_to_u8set()[g]);
  for (std::uint32_t i = 0; i < n; ++i) {
    const DFAState& old = minimal.states()[order[i]];
    out.overwrite_state_metadata(i, old.finalizers, base::BitSet(groups));
    for (const CharTransition& t : old.transitions) out.add_transition(i, t.byte, number[t.target]);
  }
  out.recompute_possible_futures();
  return out;
}

std::vector<std::vector<std::uint8_t>> dfa_global_byte_classes(const DFA& dfa) {
  std::array<std::vector<std::pair<std::uint32_t, std::uint32_t>>, 256> columns;
  for (std::uint32_t s = 0; s < dfa.num_states(); ++s) {
    for (const CharTransition& t : dfa.transitions(s)) columns[t.byte].emplace_back(s, t.target);
  }
  return classes_by_key(columns);
}

std::vector<std::vector<std::uint8_t>> bounded_code_byte_classes(const DFA& pattern, const DFA& body,
                                                                 std::span<const std::uint8_t> prefix,
                                                                 std::span<const std::uint8_t> suffix) {
  const std::array<std::uint8_t, 256> p = class_index_of(dfa_global_byte_classes(pattern));
  const std::array<std::uint8_t, 256> b = class_index_of(dfa_global_byte_classes(body));
  std::array<bool, 256> literal{};
  for (std::uint8_t byte : prefix) literal[byte] = true;
  for (std::uint8_t byte : suffix) literal[byte] = true;
  std::array<std::tuple<std::uint8_t, std::uint8_t, std::uint32_t>, 256> keys;
  for (int byte = 0; byte < 256; ++byte) {
    keys[byte] = {p[byte], b[byte], literal[byte] ? static_cast<std::uint32_t>(byte) + 1 : 0};
  }
  return classes_by_key(keys);
}

// ---- Shapes.

namespace {

// Appends the operands of the `Node`s nested at the top of `expr` (through
// shared nodes) to `out`, left to right; `push` stacks a Node's operands
// right to left.
template <typename Node, typename Push>
void flatten_nested(const Expr& expr, std::vector<const Expr*>& out, Push push) {
  std::vector<const Expr*> stack{&expr};
  while (!stack.empty()) {
    const Expr& e = through_shared(*stack.back());
    stack.pop_back();
    if (const Node* node = e.as<Node>()) {
      push(*node, stack);
    } else {
      out.push_back(&e);
    }
  }
}

}  // namespace

void flatten_intersection_operands(const Expr& expr, std::vector<const Expr*>& out) {
  flatten_nested<Expr::Intersect>(expr, out, [](const Expr::Intersect& i, std::vector<const Expr*>& stack) {
    stack.push_back(&*i.intersect);
    stack.push_back(&*i.expr);
  });
}

void flatten_sequence_operands(const Expr& expr, std::vector<const Expr*>& out) {
  flatten_nested<Expr::Seq>(expr, out, [](const Expr::Seq& s, std::vector<const Expr*>& stack) {
    for (auto it = s.items.rbegin(); it != s.items.rend(); ++it) stack.push_back(&*it);
  });
}

std::optional<BoundedCodeEnvelope> bounded_code_envelope(const Expr& expr) {
  auto parts = envelope_parts(expr, [](const Expr::Repeat& r) { return r.max.has_value(); });
  if (!parts) return std::nullopt;
  auto& [repeat, prefix, suffix] = *parts;
  if (*repeat->max < repeat->min) return std::nullopt;
  return BoundedCodeEnvelope{through_shared(*repeat->expr), std::move(prefix), std::move(suffix), repeat->min,
                             *repeat->max};
}

std::optional<UnboundedCodeEnvelope> unbounded_code_envelope(const Expr& expr) {
  auto parts = envelope_parts(expr, [](const Expr::Repeat& r) { return r.min == 0 && !r.max.has_value(); });
  if (!parts) return std::nullopt;
  auto& [repeat, prefix, suffix] = *parts;
  return UnboundedCodeEnvelope{through_shared(*repeat->expr), std::move(prefix), std::move(suffix)};
}

bool expression_may_support_bounded_code_liveness_oracle(const Expr& expr) {
  std::optional<MergedEnvelope> merged = merge_envelopes(expr, /*drop_implied=*/false);
  if (!merged) return false;
  // Operands the envelope implies constrain nothing: without another one the
  // oracle would only re-run the plain bounded repeat.
  if (std::none_of(merged->pattern_operands.begin(), merged->pattern_operands.end(),
                   [&](const Expr* op) { return !implied_by(merged->envelope, *op); })) {
    return false;
  }
  std::optional<Expr> pattern = fold_pattern(merged->pattern_operands);
  if (!pattern || expression_contains_large_bounded_repeat(*pattern)) return false;
  return !expression_contains_large_bounded_repeat(merged->envelope.body);
}

bool expression_supports_bounded_code_liveness_oracle(const Expr& expr) {
  return BoundedCodeIntersectionOracle::from_expr_with_coordinate_policy(expr, false).has_value();
}

// ---- Limits.

std::uint32_t bounded_code_bits(std::uint64_t max) {
  return max == std::numeric_limits<std::uint64_t>::max() ? 65 : static_cast<std::uint32_t>(std::bit_width(max + 1));
}

std::optional<BoundedCodePatternSize> bounded_code_pattern_size(const Expr& expr) {
  std::optional<MergedEnvelope> merged = merge_envelopes(expr, /*drop_implied=*/true);
  if (!merged) return std::nullopt;
  std::optional<Expr> pattern_expr = fold_pattern(merged->pattern_operands);
  if (pattern_expr && expression_contains_large_bounded_repeat(*pattern_expr)) return std::nullopt;
  const DFA pattern =
      canonicalize_bounded_code_oracle_dfa(pattern_expr ? std::move(*pattern_expr).build().dfa : universal_dfa());
  return BoundedCodePatternSize{pattern.num_states(), dfa_language_is_finite(pattern)};
}

std::optional<std::uint64_t> bounded_code_oracle_bytes(std::uint64_t n, std::uint64_t m, std::uint64_t max) {
  if (n < 1 || n > kBoundedCodeMaxPatternStates) return std::nullopt;
  if (m != 0 && n > kBoundedCodeMaxProductStates / m) return std::nullopt;
  if (max == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  const std::uint64_t relation_bytes = n * ((n + 63) / 64) * 8;  // n <= 4096: no overflow
  const std::uint64_t relations = m + 2 * std::uint64_t{bounded_code_bits(max)};
  if (relations != 0 && relation_bytes > kBoundedCodeMaxRelationBytes / relations) return std::nullopt;
  return relation_bytes * relations;
}

// ---- Construction.

struct BoundedCodeIntersectionOracle::AutomataTimes {
  std::size_t pattern_precanonical = 0, body_precanonical = 0;
  double pattern_ms = 0, body_ms = 0;
};

std::optional<BoundedCodeIntersectionOracle> BoundedCodeIntersectionOracle::automata_timed(const Expr& expr,
                                                                                         bool canonical,
                                                                                         AutomataTimes& times) {
  std::optional<MergedEnvelope> merged = merge_envelopes(expr, /*drop_implied=*/true);
  if (!merged) return std::nullopt;
  std::optional<Expr> pattern_expr = fold_pattern(merged->pattern_operands);
  if (pattern_expr && expression_contains_large_bounded_repeat(*pattern_expr)) return std::nullopt;
  BoundedCodeEnvelope& env = merged->envelope;
  if (expression_contains_large_bounded_repeat(env.body)) return std::nullopt;

  auto phase = std::chrono::steady_clock::now();
  DFA pattern_dfa = pattern_expr ? std::move(*pattern_expr).build().dfa : universal_dfa();
  times.pattern_precanonical = pattern_dfa.num_states();
  if (canonical) pattern_dfa = canonicalize_bounded_code_oracle_dfa(std::move(pattern_dfa));
  times.pattern_ms = ms_since(phase);
  phase = std::chrono::steady_clock::now();
  DFA body_dfa = Expr(env.body).build().dfa;
  times.body_precanonical = body_dfa.num_states();
  if (canonical) body_dfa = canonicalize_bounded_code_oracle_dfa(std::move(body_dfa));
  times.body_ms = ms_since(phase);

  const std::size_t n = pattern_dfa.num_states();
  const std::size_t m = body_dfa.num_states();
  if (n < 1 || n > kBoundedCodeMaxPatternStates || has_epsilon_targets(pattern_dfa)) return std::nullopt;
  if (m < 1 || has_epsilon_targets(body_dfa)) return std::nullopt;
  if (!dfa_is_nonnullable_and_prefix_free(body_dfa)) return std::nullopt;
  std::vector<bool> productive = productive_dfa_states(body_dfa);
  if (std::optional<std::uint32_t> t = body_dfa.step(0, env.suffix[0]); t && productive[*t]) return std::nullopt;
  const std::optional<std::uint64_t> relation_total = bounded_code_oracle_bytes(n, m, env.max);
  if (!relation_total) return std::nullopt;

  BoundedCodeIntersectionOracle oracle;
  oracle.pattern = std::make_shared<const DFA>(std::move(pattern_dfa));
  oracle.body = std::make_shared<const DFA>(std::move(body_dfa));
  oracle.body_productive = std::move(productive);
  oracle.prefix = std::make_shared<const std::vector<std::uint8_t>>(std::move(env.prefix));
  oracle.suffix = std::make_shared<const std::vector<std::uint8_t>>(std::move(env.suffix));
  oracle.min = env.min;
  oracle.max = env.max;
  oracle.suffix_accepting = base::BitSet(n);
  for (std::uint32_t q = 0; q < n; ++q) {
    std::optional<std::uint32_t> end = oracle.feed_pattern(q, *oracle.suffix);
    if (end && oracle.pattern_accepting(*end)) oracle.suffix_accepting.set(q);
  }
  oracle.completion_relations.resize(m);
  return oracle;
}

std::optional<BoundedCodeIntersectionOracle> BoundedCodeIntersectionOracle::automata_from_expr(const Expr& expr,
                                                                                             bool canonical) {
  AutomataTimes times;
  return automata_timed(expr, canonical, times);
}

void BoundedCodeIntersectionOracle::seed_relations() {
  QUENLOR_INVARIANT(exact_powers.empty() && prefix_sums.empty() && !completion_relations.empty(),
                    "bounded-code relations are seeded once, after the automata");
  BoolRelation r = completion_relation();
  exact_powers.push_back(std::move(r));
  prefix_sums.push_back(BoolRelation::identity(pattern_state_count()));
  ensure_power(bits() - 1);
}

std::optional<BoundedCodeIntersectionOracle> BoundedCodeIntersectionOracle::from_expr_with_coordinate_policy(
    const Expr& expr, bool canonical) {
  const ResidualSettings settings = ResidualSettings::read();
  const bool profile = settings.profile_dynamic_residual;
  const auto started = std::chrono::steady_clock::now();
  AutomataTimes times;
  std::optional<BoundedCodeIntersectionOracle> built = automata_timed(expr, canonical, times);
  if (!built) return std::nullopt;
  BoundedCodeIntersectionOracle& oracle = *built;
  const std::size_t n = oracle.pattern_state_count();
  const std::size_t m = oracle.body->num_states();

  auto phase = std::chrono::steady_clock::now();
  BoolRelation r = oracle.completion_relation();
  const double one_code_ms = ms_since(phase);
  phase = std::chrono::steady_clock::now();
  oracle.exact_powers.push_back(std::move(r));
  oracle.prefix_sums.push_back(BoolRelation::identity(n));
  oracle.ensure_power(oracle.bits() - 1);
  const double powers_ms = ms_since(phase);
  if (profile) {
    diag::line(
        "[quenlor/profile][bounded_code_oracle] canonical=%s pattern_states=%zu pattern_precanonical_states=%zu "
        "body_states=%zu body_precanonical_states=%zu min=%llu max=%llu bits=%u relation_bytes=%llu pattern_ms=%.3f "
        "body_ms=%.3f one_code_ms=%.3f powers_ms=%.3f total_ms=%.3f",
        canonical ? "true" : "false", n, times.pattern_precanonical, m, times.body_precanonical,
        static_cast<unsigned long long>(oracle.min), static_cast<unsigned long long>(oracle.max), oracle.bits(),
        static_cast<unsigned long long>(n * ((n + 63) / 64) * 8), times.pattern_ms, times.body_ms, one_code_ms,
        powers_ms, ms_since(started));
  }
  return built;
}


// ---- Class tables.

std::optional<FiniteMaskClassTransitions> FiniteMaskClassTransitions::create(
    const DFA& pattern, const DFA& body, const std::vector<std::vector<std::uint8_t>>& classes) {
  if (classes.empty()) return std::nullopt;
  std::array<std::size_t, 256> class_of{};
  for (std::size_t i = 0; i < classes.size(); ++i) {
    for (std::uint8_t b : classes[i]) class_of[b] = i;
  }
  const std::size_t k = classes.size();
  const auto table = [&](const DFA& dfa) -> std::optional<std::vector<std::uint32_t>> {
    if (dfa.num_states() > std::numeric_limits<std::size_t>::max() / k) return std::nullopt;
    std::vector<std::uint32_t> out(dfa.num_states() * k, 0xFFFFFFFF);
    for (std::uint32_t s = 0; s < dfa.num_states(); ++s) {
      for (const CharTransition& t : dfa.transitions(s)) {
        QUENLOR_INVARIANT(class_of[t.byte] < k, "byte class index must be below the class count");
        out[s * k + class_of[t.byte]] = t.target;
      }
    }
    return out;
  };
  FiniteMaskClassTransitions tables;
  tables.class_count = k;
  std::optional<std::vector<std::uint32_t>> p = table(pattern);
  if (!p) return std::nullopt;
  tables.pattern = std::move(*p);
  if (body.num_states() > std::numeric_limits<std::size_t>::max() / k) return std::nullopt;
  if (body.num_states() * k <= kFiniteMaskMaxBodyTableEntries) tables.body = table(body);
  return tables;
}

std::optional<std::uint32_t> FiniteMaskClassTransitions::body_step(const DFA& body_dfa, std::uint32_t state,
                                                                   std::uint8_t byte, std::size_t class_index) const {
  if (!body) return state < body_dfa.num_states() ? body_dfa.step(state, byte) : std::nullopt;
  const std::size_t index = static_cast<std::size_t>(state) * class_count + class_index;
  QUENLOR_INVARIANT(index < body->size(), "body class transition must be inside its table");
  const std::uint32_t target = (*body)[index];
  if (target == 0xFFFFFFFF) return std::nullopt;
  return target;
}

std::array<std::uint8_t, 256> BoundedCodeIntersectionOracle::byte_to_class_map() const {
  return class_index_of(bounded_code_byte_classes(*pattern, *body, *prefix, *suffix));
}

}  // namespace quenlor::lexer
