// The dynamic tokenizer lane and the byte-support helpers of its master
// prover gate.
//
// Road choice: the virtual build first; otherwise the configured road when
// any lexer switch is set, else the dynamic road with hybrid partitions
// (literals grouped by partition name, everything else alone). Terminals
// that could run as deferred dense products get a residual isolation class
// of their own, so they compile in partitions of their own, and the whole
// tokenizer comes from the exact partitioned runtime build, which keeps
// their products compressed; large grammars (96 terminals or more) also
// consult the master prover gate, whose answer sets the product-trace
// default of the build. Afterwards the start state is
// isolated and, when the tokenizer has epsilon edges and few enough states
// (QUENLOR_DYNAMIC_LEXER_MAX_SOURCE_STATES), fully determinized within
// bounds. A virtual tokenizer with residual runtimes also gets its
// mask-time tokenizer, unless runtime caches are finalized now, the switches
// say no, the vocabulary is empty or the projection would be too large.
//
// With QUENLOR_DYNAMIC_MASK_TOKEN_QUOTIENT, and no large bounded repeat, a
// grammar with a synthetic tokenizer plan and a structural pair runs on the
// pair's full tokenizer and masks on its synthesized one: the pair's map
// becomes the mask quotient. Without a pair the lane goes on as without the
// switch.
#include "compiler/dynamic_compile/dynamic_tokenizer_lane.h"

#include <chrono>
#include <limits>

#include "absl/container/flat_hash_map.h"
#include "compiler/dynamic_compile/dynamic_virtual_tokenizer.h"
#include "compiler/tokenizer/lexer_partitions.h"
#include "compiler/tokenizer/structural_tokenizer_pair.h"
#include "compiler/tokenizer/synthetic_tokenizer_plan.h"
#include "compiler/switches.h"
#include "compiler/tokenizer/tokenizer_build.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/compile/product/deferred_dfa.h"
#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/compile/partition/partitioned.h"
#include "quenlor/lexer/virtual/residual_mask_projection.h"
#include "runtime/artifact/runtime_dynamic_vocab.h"

namespace quenlor::compiler {
namespace {

using lexer::Expr;
using lexer::Tokenizer;
using base::U8Set;
using Clock = std::chrono::steady_clock;

// The mask-time tokenizer of the residual runtimes, for tokens up to the
// vocabulary's longest, when the layout its build takes stays within the
// settings' virtual_residual_mask_projection_max_dense_states.
std::optional<std::pair<Tokenizer, std::vector<lexer::VirtualResidualMaskProjection>>> virtual_mask_projection(
    const Tokenizer& tokenizer, const vocab::Vocab& vocab, const DynamicCompileSettings& settings) {
  if (!settings.virtual_residual_mask_projection) return std::nullopt;
  const std::uint64_t max_dense = settings.virtual_residual_mask_projection_max_dense_states;
  const std::uint64_t horizon = vocab.max_token_byte_len();
  if (horizon == 0) return std::nullopt;
  const std::optional<std::uint64_t> work = lexer::virtual_residual_mask_projection_build_state_work(tokenizer, horizon);
  if (!work || *work > max_dense) return std::nullopt;
  return lexer::virtual_residuals_mask_tokenizer(tokenizer, horizon);
}

// The master prover gate: whether the partitioned build reads its
// product-trace switch as on by default.
bool direct_residual_master_gate(const grammar::GrammarDef& grammar, std::span<const Expr> exprs,
                                 const vocab::Vocab& vocab, const DynamicCompileSettings& settings) {
  const bool nonliteral_singletons = settings.nonliteral_singletons;
  const bool force = settings.master_provers_forced;
  const bool automatic = settings.master_provers_automatic;
  const std::uint64_t min_candidates = settings.master_prover_min_candidates;
  const U8Set safe = llg_safe_slice_token_bytes_for_vocab(vocab);
  std::uint64_t candidates = 0;
  for (const Expr& expr : exprs) {
    const U8Set support = expression_byte_support(expr);
    if (safe.intersection(support) == safe) ++candidates;
  }
  const bool selected = force || (!nonliteral_singletons && automatic && candidates >= min_candidates);
  if (settings.tokenizer.profile_compile_summary || settings.profile_master_provers) {
    diag::line(
        "[quenlor/profile][direct_residual_master_gate] terminals=%zu candidates=%llu min_candidates=%llu force=%s "
        "auto=%s selected=%s",
        grammar.terminals.size(), static_cast<unsigned long long>(candidates),
        static_cast<unsigned long long>(min_candidates), force ? "true" : "false", automatic ? "true" : "false",
        selected ? "true" : "false");
  }
  return selected;
}

Tokenizer build_ordinary_dynamic_tokenizer(const grammar::GrammarDef& grammar, std::span<const Expr> exprs,
                                           const vocab::Vocab& vocab, const DynamicCompileSettings& settings) {
  const TokenizerSettings& tokenizer_settings = settings.tokenizer;
  const std::vector<std::string> names = terminal_labels(grammar);
  lexer::ResidualIsolationClasses classes = lexer_residual_isolation_classes(grammar);
  const std::span<const std::string> labels(names);

  if (tokenizer_settings.configuration_requested) {
    const auto ids = lexer_partition_ids_with_residual_classes(grammar, tokenizer_settings.singletons, classes);
    return build_tokenizer_from_exprs_partitioned_impl_with_trace_policy(exprs, labels, ids, classes,
                                                                        TracePolicy{2, 0, 1}, tokenizer_settings);
  }

  const bool nonliteral_singletons = settings.nonliteral_singletons;
  std::uint64_t next_class = 0;
  for (const auto& entry : classes) {
    if (entry) next_class = std::max<std::uint64_t>(next_class, std::uint64_t{*entry} + 1);
  }
  std::uint64_t deferred_terminals = 0;
  for (std::size_t id = 0; id < exprs.size(); ++id) {
    if (!lexer::expression_supports_deferred_dense_runtime(exprs[id])) continue;
    QUENLOR_INVARIANT(next_class <= std::numeric_limits<std::uint32_t>::max(), "residual isolation class id overflow");
    classes[id] = static_cast<std::uint32_t>(next_class++);
    ++deferred_terminals;
  }
  const auto ids = lexer_partition_ids_dynamic_hybrid(grammar, classes, nonliteral_singletons,
                                                      tokenizer_settings.literal_group_min_size);
  if (deferred_terminals > 0) {
    Tokenizer tokenizer = lexer::build_exact_partitioned_runtime_tokenizer(exprs, labels, ids, classes);
    if (tokenizer_settings.profile_compile_summary) {
      diag::line("[quenlor/profile][dynamic_tokenizer] path=direct_exact_runtime deferred_terminals=%llu states=%u",
                 static_cast<unsigned long long>(deferred_terminals), tokenizer.num_states());
    }
    return tokenizer;
  }
  if (grammar.terminals.size() <= 95) {
    return build_tokenizer_from_exprs_partitioned_impl_with_trace_policy(exprs, labels, ids, classes,
                                                                        TracePolicy{2, 0, 1}, tokenizer_settings);
  }
  const bool selected = direct_residual_master_gate(grammar, exprs, vocab, settings);
  return build_tokenizer_from_exprs_partitioned_impl_with_trace_policy(
      exprs, labels, ids, classes, TracePolicy{0, static_cast<std::uint8_t>(selected ? 1 : 0), 1},
      tokenizer_settings);
}

// The bounded full determinization of a runtime tokenizer with epsilon
// edges; under the default source limit of one state nothing real is ever
// attempted. A refused attempt keeps the tokenizer; true when it was
// replaced.
bool bounded_determinization(Tokenizer& tokenizer, bool profile, const DynamicCompileSettings& settings) {
  if (!tokenizer.has_epsilon_transitions()) return false;
  bool replaced = false;
  const std::uint32_t source_states = tokenizer.num_states();
  const std::uint64_t source_transitions = tokenizer.transition_count();
  const std::uint64_t limit = settings.lexer_max_source_states;
  const bool attempted = source_states <= limit;
  if (attempted) {
    // Six formed successor subsets of work per source transition.
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t work = std::max<std::uint64_t>(
        1, source_transitions > kMax / 6 ? kMax : source_transitions * 6);
    const std::uint64_t max_states = settings.lexer_max_states;
    const auto clamp = [](std::uint64_t v) {
      return static_cast<std::size_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::size_t>::max()));
    };
    if (auto determinized = tokenizer.try_full_determinization(clamp(max_states), clamp(work))) {
      tokenizer = std::move(determinized->tokenizer);
      replaced = true;
    }
  }
  if (profile) {
    diag::line(
        "[quenlor/profile][dynamic_lexer_determinization] source_states=%u source_transitions=%llu "
        "source_state_limit=%llu attempted=%s final_states=%u final_transitions=%llu",
        source_states, static_cast<unsigned long long>(source_transitions), static_cast<unsigned long long>(limit),
        attempted ? "true" : "false", tokenizer.num_states(),
        static_cast<unsigned long long>(tokenizer.transition_count()));
  }
  return replaced;
}

// The structural road: the full side of the grammar's structural pair, with
// the pair's synthesized tokenizer and map as the mask quotient; nothing
// without a plan or a pair.
std::optional<DynamicTokenizerLaneResult> structural_tokenizer(const grammar::GrammarDef& grammar,
                                                               const vocab::Vocab& vocab,
                                                               const TokenizerSettings& settings) {
  std::optional<StructuralTokenizerPair> pair;
  if (std::optional<SyntheticTokenizerPlan> plan = plan_synthetic_tokenizer(grammar, vocab, settings)) {
    pair = prepare_structural_tokenizer_pair(grammar, *plan, vocab, 0, true, settings);
  }
  if (!pair) return std::nullopt;
  DynamicTokenizerLaneResult result;
  result.tokenizer = std::move(pair->full).finish();
  result.mask_quotient.emplace(std::move(pair->synthesized), std::move(pair->state_map.full_to_synthesized));
  return result;
}

}  // namespace

U8Set expression_byte_support(const Expr& root) {
  // Post-order with an explicit stack; shared expressions are computed once.
  struct Frame {
    const Expr* expr;
    std::vector<const Expr*> children;
    std::size_t next = 0;
    std::vector<U8Set> done;
  };
  absl::flat_hash_map<const Expr*, U8Set> shared_memo;
  const auto open = [&](const Expr* expr) {
    Frame frame{expr, {}, 0, {}};
    if (const auto* node = expr->as<Expr::Exclude>()) {
      frame.children.push_back(&*node->expr);
    } else if (const auto* node = expr->as<Expr::Repeat>()) {
      frame.children.push_back(&*node->expr);
    } else if (const auto* node = expr->as<Expr::Shared>()) {
      if (!shared_memo.contains(node->expr.get())) frame.children.push_back(node->expr.get());
    } else if (const auto* node = expr->as<Expr::Intersect>()) {
      frame.children = {&*node->expr, &*node->intersect};
    } else if (const auto* node = expr->as<Expr::Seq>()) {
      for (const Expr& item : node->items) frame.children.push_back(&item);
    } else if (const auto* node = expr->as<Expr::Choice>()) {
      for (const Expr& item : node->items) frame.children.push_back(&item);
    }
    return frame;
  };
  const auto close = [&](Frame& frame) -> U8Set {
    const Expr& expr = *frame.expr;
    if (const auto* node = expr.as<Expr::U8Seq>()) return U8Set::from_bytes(node->bytes);
    if (const auto* node = expr.as<Expr::U8Class>()) return node->set;
    if (const auto* node = expr.as<Expr::Dfa>()) {
      U8Set bytes;
      for (std::uint32_t state = 0; state < node->dfa->num_states(); ++state) {
        for (const auto& transition : node->dfa->transitions(state)) bytes.insert(transition.byte);
      }
      return bytes;
    }
    if (expr.as<Expr::Intersect>() != nullptr) return frame.done[0].intersection(frame.done[1]);
    if (const auto* node = expr.as<Expr::Shared>()) {
      if (frame.done.empty()) return shared_memo.at(node->expr.get());
      shared_memo.emplace(node->expr.get(), frame.done[0]);
      return frame.done[0];
    }
    U8Set bytes;  // Exclude, Repeat (one child), Seq, Choice; Epsilon is empty
    for (const U8Set& child : frame.done) bytes.union_with(child);
    return bytes;
  };

  std::vector<Frame> stack;
  stack.push_back(open(&root));
  for (;;) {
    Frame& top = stack.back();
    if (top.next < top.children.size()) {
      const Expr* child = top.children[top.next++];
      stack.push_back(open(child));
      continue;
    }
    U8Set done = close(top);
    stack.pop_back();
    if (stack.empty()) return done;
    stack.back().done.push_back(done);
  }
}

U8Set llg_safe_slice_token_bytes_for_vocab(const vocab::Vocab& vocab) {
  return runtime::artifact::llg_safe_slice_token_bytes_for_artifacts(
      runtime::artifact::get_ordered_vocab_trie_artifacts_for_vocab(vocab).first);
}

Result<DynamicTokenizerLaneResult> build_dynamic_tokenizer_lane(const grammar::GrammarDef& grammar,
                                                                std::span<const Expr> exprs,
                                                                bool has_large_bounded_repeat,
                                                                const vocab::Vocab& vocab, bool finalize_runtime,
                                                                bool profile,
                                                                const DynamicCompileSettings& settings) {
  const auto started = Clock::now();
  const bool use_quotient = settings.mask_token_quotient && !has_large_bounded_repeat;
  auto virtual_tokenizer = build_dynamic_virtual_tokenizer_from_exprs(grammar, exprs, false, settings.tokenizer);
  if (!virtual_tokenizer) return Unexpected(std::move(virtual_tokenizer).error());

  DynamicTokenizerLaneResult result;
  if (virtual_tokenizer->has_value()) {
    // A virtual tokenizer comes isolated; new states now would collide with
    // the runtimes' lazily created ids.
    result.tokenizer = std::move(**virtual_tokenizer);
    if (!finalize_runtime) {
      result.virtual_mask_projection = virtual_mask_projection(result.tokenizer, vocab, settings);
    }
  } else if (std::optional<DynamicTokenizerLaneResult> paired =
                 use_quotient ? structural_tokenizer(grammar, vocab, settings.tokenizer) : std::nullopt) {
    // The pair's sides come isolated. Its map numbers the full states
    // before any determinization, so a determinized tokenizer keeps no
    // quotient.
    result = std::move(*paired);
    if (bounded_determinization(result.tokenizer, profile, settings)) result.mask_quotient.reset();
  } else {
    result.tokenizer = build_ordinary_dynamic_tokenizer(grammar, exprs, vocab, settings);
    result.tokenizer.isolate_start_state_and_drain_nullable_terminals();
    bounded_determinization(result.tokenizer, profile, settings);
  }
  result.elapsed_ms = ms_since(started);
  return result;
}

}  // namespace quenlor::compiler
