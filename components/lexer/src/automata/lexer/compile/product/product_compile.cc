// Product component compilation: each unique operand of a product becomes a
// component DFA whose group 0 accepts the operand.
//
// Operands equal after looking through Shared compile once and share their
// component. An embedded single-group, epsilon-free DFA is reused as it is;
// anything else is materialized, straight from its shape when a direct
// builder knows it (no NFA, no subset construction) and through a compile
// plan of the single operand otherwise. Unique operands compile on the pool
// with their results kept in unique order, so the components never depend on
// scheduling.
#include <atomic>
#include <chrono>
#include <memory>

#include <absl/container/flat_hash_map.h>
#include <tbb/parallel_for.h>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/lexer/settings.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/compile/repeat/bounded_repeat.h"
#include "quenlor/lexer/compile/plan/compile.h"
#include "quenlor/lexer/compile/expr/expr_queries.h"
#include "quenlor/lexer/compile/repeat/lazy_zero_min_repeat.h"
#include "quenlor/lexer/compile/expr/literal_languages.h"
#include "quenlor/lexer/nfa.h"
#include "quenlor/lexer/compile/product/product_component.h"
#include "quenlor/lexer/compile/repeat/repeat_suffix.h"
#include "quenlor/lexer/tokenizer/start_reentry.h"
#include "quenlor/lexer/compile/expr/virtual_descriptors.h"

namespace quenlor::lexer {
namespace {

constexpr std::size_t kLocalSmallProductOperands = 32;

using Clock = std::chrono::steady_clock;

// A single-group DFA of `n` states with empty group byte set.
DFA single_group_dfa(std::uint32_t n) {
  DFA dfa(n);
  dfa.ensure_group_capacity(1);
  return dfa;
}

void accept(DFA& dfa, std::uint32_t state) {
  base::BitSet finalizers(1);
  finalizers.set(0);
  dfa.overwrite_state_metadata(state, std::move(finalizers), base::BitSet(1));
}

// The fixed-sequence chain whose last state accepts.
DFA chain_dfa(std::span<const base::U8Set> sets, const base::U8Set& alphabet, const AutomatonSettings& settings) {
  check_direct_dfa_states(sets.size() + 1, settings);
  DFA dfa = fixed_sequence_chain(sets, alphabet);
  accept(dfa, static_cast<std::uint32_t>(sets.size()));
  return dfa;
}

// `component_max_states`: the component limit when a product component is
// built, 0 for the single-expression compile that shares these builders.
std::optional<std::pair<DFA, bool>> direct(const Expr& expr, bool zero_min_repeat_option,
                                           const RepeatBaseCache* cache, std::uint64_t component_max_states,
                                           const Settings& settings);

// A sequence spelling out two or more literal strings becomes their trie,
// minimized.
std::optional<DFA> finite_literal_trie(const Expr& expr, const Settings& settings) {
  if (settings.disable_finite_literal_trie_direct) return std::nullopt;
  const bool profile = settings.profile_tokenizer_timing;
  const Clock::time_point start = profile ? Clock::now() : Clock::time_point{};
  std::optional<std::vector<ByteString>> strings = collect_finite_literal_language(expr);
  if (!strings || strings->size() < 2) return std::nullopt;
  DFA trie = build_finite_literal_language_dfa(*strings, expr_u8set(expr), settings.automata);
  const std::size_t trie_nodes = trie.num_states();
  trie.recompute_possible_futures();
  DFA dfa = std::move(trie).minimize_owned_reachable();
  if (profile) {
    diag::line("[quenlor/profile][tokenizer] finite_literal_trie_direct alternatives=%zu trie_nodes=%zu "
               "final_states=%zu final_transitions=%zu total_ms=%.3f",
               strings->size(), trie_nodes, dfa.num_states(), dfa.transition_count(),
               std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return dfa;
}

std::optional<std::pair<DFA, bool>> direct_choice(const Expr::Choice& choice, bool zero_min_repeat_option,
                                                  const RepeatBaseCache* cache, std::uint64_t component_max_states,
                                                  const Settings& settings) {
  if (choice.items.size() != 2) return std::nullopt;
  const Expr* other = nullptr;
  if (expr_is_epsilon_only(choice.items[0])) {
    other = &choice.items[1];
  } else if (expr_is_epsilon_only(choice.items[1])) {
    other = &choice.items[0];
  } else {
    return std::nullopt;
  }
  auto built = direct(*other, zero_min_repeat_option, cache, component_max_states, settings);
  if (!built) return std::nullopt;
  // The empty alternative accepts at the start only. Where the other's
  // automaton comes back to a start that does not accept (a?.*b minimizes
  // its start into the loop of .*), marking the start would accept every
  // text that returns there, so the general road builds that choice.
  const base::BitSet& start_finalizers = built->first.states()[0].finalizers;
  const bool start_accepts = start_finalizers.len() > 0 && start_finalizers.contains(0);
  if (!start_accepts && start_closure_reentered(built->first)) return std::nullopt;
  mark_state_accepting(built->first, 0);
  // Marking sets the start's future bit too; the true futures change only
  // where state 0 is reachable again, so recompute rather than trust either.
  built->first.recompute_possible_futures();
  return built;
}

std::optional<std::pair<DFA, bool>> direct(const Expr& wrapped, bool zero_min_repeat_option,
                                           const RepeatBaseCache* cache, std::uint64_t component_max_states,
                                           const Settings& settings) {
  const Expr& expr = strip_shared(wrapped);
  if (const auto* seq = expr.as<Expr::U8Seq>()) {
    std::vector<base::U8Set> sets;
    for (std::uint8_t b : seq->bytes) sets.push_back(base::U8Set::from_bytes(std::span<const std::uint8_t>(&b, 1)));
    DFA dfa = chain_dfa(sets, base::U8Set::from_bytes(seq->bytes), settings.automata);
    dfa.recompute_possible_futures();
    return std::pair{std::move(dfa), false};
  }
  if (const auto* cls = expr.as<Expr::U8Class>()) {
    DFA dfa = chain_dfa(std::span<const base::U8Set>(&cls->set, 1), cls->set, settings.automata);
    dfa.recompute_possible_futures();
    return std::pair{std::move(dfa), false};
  }
  if (const auto* leaf = expr.as<Expr::Dfa>()) return std::pair{DFA(*leaf->dfa), true};
  if (expr.as<Expr::Epsilon>()) {
    DFA dfa = single_group_dfa(1);
    accept(dfa, 0);
    dfa.recompute_possible_futures();
    return std::pair{std::move(dfa), false};
  }
  if (const auto* choice = expr.as<Expr::Choice>()) {
    if (std::optional<DFA> dfa = build_dfas_with_literal_choice(expr, settings)) return std::pair{std::move(*dfa),
                                                                                                  false};
    return direct_choice(*choice, zero_min_repeat_option, cache, component_max_states, settings);
  }
  if (const auto* repeat = expr.as<Expr::Repeat>()) {
    if (!repeat->max || *repeat->max < kLayeredRepeatMinMax) return std::nullopt;
    std::shared_ptr<const DFA> base =
        cached_direct_bounded_repeat_base_dfa_unconditionally(*repeat->expr, cache, settings.automata);
    if (!base) return std::nullopt;
    std::optional<DFA> dfa =
        build_bounded_repeat_dfa_from_base(*base, repeat->min, *repeat->max, settings.automata, component_max_states);
    if (!dfa) return std::nullopt;
    dfa->recompute_possible_futures();
    return std::pair{std::move(*dfa), false};
  }
  if (const auto* seq = expr.as<Expr::Seq>()) {
    std::vector<base::U8Set> sets;
    if (collect_fixed_sequence_byte_sets(expr, sets)) {
      DFA dfa = chain_dfa(sets, expr_u8set(expr), settings.automata);
      dfa.recompute_possible_futures();
      return std::pair{std::move(dfa), false};
    }
    if (std::optional<DFA> dfa = finite_literal_trie(expr, settings)) return std::pair{std::move(*dfa), false};
    // The first two decline at once unless the sequence starts with a
    // bounded repeat; the last puts a literal prefix in front of them.
    if (auto built = build_bounded_repeat_with_suffix_dfa_with_cache(seq->items, cache, settings.automata,
                                                                     component_max_states)) {
      return built;
    }
    if (auto built = build_bounded_repeat_with_regex_suffix_with_options_and_cache(seq->items, zero_min_repeat_option,
                                                                                  cache, component_max_states,
                                                                                  settings)) {
      return built;
    }
    if (auto built = build_prefixed_bounded_repeat_with_suffix_dfa_with_options_and_cache(
            seq->items, zero_min_repeat_option, cache, component_max_states, settings)) {
      return built;
    }
  }
  return std::nullopt;
}

}  // namespace

bool collect_fixed_sequence_byte_sets(const Expr& wrapped, std::vector<base::U8Set>& out) {
  const Expr& expr = strip_shared(wrapped);
  if (const auto* seq = expr.as<Expr::U8Seq>()) {
    for (std::uint8_t b : seq->bytes) out.push_back(base::U8Set::from_bytes(std::span<const std::uint8_t>(&b, 1)));
    return true;
  }
  if (const auto* cls = expr.as<Expr::U8Class>()) {
    out.push_back(cls->set);
    return true;
  }
  if (expr.as<Expr::Epsilon>()) return true;
  if (const auto* seq = expr.as<Expr::Seq>()) {
    for (const Expr& item : seq->items) {
      if (!collect_fixed_sequence_byte_sets(item, out)) return false;
    }
    return true;
  }
  return false;
}

std::optional<std::pair<DFA, bool>> compile_product_component_dfa_direct_with_options_and_cache(
    const Expr& expr, bool zero_min_repeat_option, const RepeatBaseCache* repeat_base_cache) {
  return compile_product_component_dfa_direct_with_options_and_cache(expr, zero_min_repeat_option, repeat_base_cache,
                                                                     Settings::read());
}

std::optional<std::pair<DFA, bool>> compile_product_component_dfa_direct_with_options_and_cache(
    const Expr& expr, bool zero_min_repeat_option, const RepeatBaseCache* repeat_base_cache, const Settings& settings) {
  return direct(expr, zero_min_repeat_option, repeat_base_cache, 0, settings);
}

DFA compile_product_component_materialized_dfa_with_options_and_cache(const Expr& expr, bool zero_min_repeat_option,
                                                                       const RepeatBaseCache* repeat_base_cache) {
  return compile_product_component_materialized_dfa_with_options_and_cache(expr, zero_min_repeat_option,
                                                                           repeat_base_cache, Settings::read());
}

DFA compile_product_component_materialized_dfa_with_options_and_cache(const Expr& expr, bool zero_min_repeat_option,
                                                                       const RepeatBaseCache* repeat_base_cache,
                                                                       const Settings& settings) {
  if (auto built = direct(expr, zero_min_repeat_option, repeat_base_cache, settings.component_max_states, settings)) {
    DFA dfa = std::move(built->first);
    dfa.ensure_group_capacity(1);
    dfa.set_group_u8set(0, expr_u8set(expr));
    if (built->second) dfa.recompute_possible_futures();
    return dfa;
  }
  const Expr single[] = {expr};
  return compile_with_plan_internal_options(build_exclusion_compile_plan_with_labels(single, std::nullopt, settings),
                                            false, false, settings)
      .dfa;
}

ProductComponent compile_product_component_with_options(const Expr& expr, bool allow_lazy_zero_min_repeat_suffix,
                                                        bool allow_virtual_fixed_sequence,
                                                        const RepeatBaseCache* repeat_base_cache) {
  return compile_product_component_with_options(expr, allow_lazy_zero_min_repeat_suffix, allow_virtual_fixed_sequence,
                                                repeat_base_cache, Settings::read());
}

ProductComponent compile_product_component_with_options(const Expr& expr, bool allow_lazy_zero_min_repeat_suffix,
                                                        bool allow_virtual_fixed_sequence,
                                                        const RepeatBaseCache* repeat_base_cache,
                                                        const Settings& settings) {
  if (allow_lazy_zero_min_repeat_suffix) {
    // The zero-min repeat's own state graph, kept with its trace for later
    // proofs; the fixed-sequence form is not tried when this one may be.
    if (std::optional<ZeroMinRepeatSuffixComponentTrace> trace = zero_min_repeat_suffix_component_trace(expr,
                                                                                                        settings)) {
      std::shared_ptr<const DFA> dfa = trace->dfa;
      return ProductComponent(ProductComponent::LazyZeroMinRepeatSuffix{
          std::move(dfa), std::make_shared<const ZeroMinRepeatSuffixComponentTrace>(std::move(*trace))});
    }
  } else if (allow_virtual_fixed_sequence) {
    std::vector<base::U8Set> sets;
    if (collect_fixed_sequence_byte_sets(expr, sets)) return ProductComponent::fixed_sequence(std::move(sets));
  }
  if (const auto* leaf = expr.as<Expr::Dfa>()) {
    if (leaf->dfa->num_groups() == 1 && !leaf->dfa->has_epsilon_transitions()) return ProductComponent::dfa(leaf->dfa);
  }
  if (const auto* repeat = expr.as<Expr::Repeat>();
      repeat && repeat->max && *repeat->max >= kLayeredRepeatMinMax && *repeat->max <= UINT32_MAX) {
    // The repeat stays virtual only while every copy's state number fits
    // u32; beyond that it is materialized (and meets the size limits there).
    if (std::shared_ptr<const DFA> body = cached_direct_bounded_repeat_base_dfa_unconditionally(*repeat->expr,
                                                                                               repeat_base_cache,
                                                                                               settings.automata);
        body && body->num_states() > 0 && (*repeat->max + 1) * body->num_states() <= UINT32_MAX) {
      return ProductComponent(ProductComponent::VirtualRepeat{static_cast<std::uint32_t>(repeat->min),
                                                              static_cast<std::uint32_t>(*repeat->max),
                                                              std::move(body)});
    }
  }
  if (const auto* shared = expr.as<Expr::Shared>()) {
    return compile_product_component_with_options(*shared->expr, allow_lazy_zero_min_repeat_suffix,
                                                  allow_virtual_fixed_sequence, repeat_base_cache, settings);
  }
  return ProductComponent::dfa(std::make_shared<const DFA>(compile_product_component_materialized_dfa_with_options_and_cache(
      expr, allow_lazy_zero_min_repeat_suffix, repeat_base_cache, settings)));
}

bool product_component_has_finite_language(const ProductComponent& component) {
  if (std::holds_alternative<ProductComponent::FixedSequence>(component.node())) return true;
  const DFA* dfa = component.dfa_backing();
  if (!dfa) return false;
  // Only terminal 0's acceptance and futures keep a state live.
  return dfa->live_part_is_acyclic([](const DFAState& state) {
    return (state.finalizers.len() > 0 && state.finalizers.contains(0)) ||
           (state.possible_future_group_ids.len() > 0 && state.possible_future_group_ids.contains(0));
  });
}

std::optional<ProductComponent> compile_lazy_intersection_materialized_other_component(
    const Expr& expr, bool allow_lazy_zero_min_repeat_suffix, const Settings& settings) {
  if (expression_contains_large_bounded_repeat(expr)) return std::nullopt;
  ProductComponent component =
      compile_product_component_with_options(expr, allow_lazy_zero_min_repeat_suffix, true, nullptr, settings);
  if (std::holds_alternative<ProductComponent::FixedSequence>(component.node())) return std::nullopt;
  if (const auto* repeat = std::get_if<ProductComponent::VirtualRepeat>(&component.node())) {
    const std::uint64_t body_states = repeat->body->num_states();
    const std::uint64_t body_transitions = repeat->body->transition_count();
    const std::uint64_t copies = std::uint64_t{repeat->max} + 1;
    if (body_states > UINT64_MAX / copies || copies * body_states > 100'000) return std::nullopt;
    if (body_transitions != 0 && (repeat->max > UINT64_MAX / body_transitions ||
                                  repeat->max * body_transitions > 1'000'000)) {
      return std::nullopt;
    }
    std::optional<DFA> unrolled =
        build_bounded_repeat_dfa_from_base(*repeat->body, repeat->min, repeat->max, settings.automata);
    if (!unrolled) return std::nullopt;
    unrolled->ensure_group_capacity(1);
    unrolled->set_group_u8set(0, expr_u8set(expr));
    component = ProductComponent::dfa(std::make_shared<const DFA>(std::move(*unrolled)));
  }
  if (!product_component_has_finite_language(component)) return std::nullopt;
  return component;
}

CompiledProductComponents compile_product_components_profiled(std::span<const Expr> operands, bool profile,
                                                              bool allow_lazy_zero_min_repeat_suffix,
                                                              bool local_small_product) {
  return compile_product_components_profiled(operands, profile, allow_lazy_zero_min_repeat_suffix, local_small_product,
                                             Settings::read());
}

struct ProductComponentCache::Cell {
  ~Cell() { delete component.load(std::memory_order_relaxed); }

  fork_safe::OnceFlag once;
  // Owned here, and published whole by one pointer store: a child re-running
  // a build a fork cut off finds none or all.
  std::atomic<const ProductComponent*> component{nullptr};
  // Requests between their lookup and their copy, under the cache's mutex:
  // a component past the kept bounds stays only while one of them is there.
  std::uint64_t readers = 0;
  bool kept = false;
};

ProductComponentCache::ProductComponentCache() = default;
ProductComponentCache::~ProductComponentCache() = default;

ProductComponent ProductComponentCache::component(const Expr& operand, bool allow_lazy_zero_min_repeat_suffix,
                                                  const RepeatBaseCache* repeat_base_cache,
                                                  const Settings& settings) {
  const auto build = [&] {
    return compile_product_component_with_options(operand, allow_lazy_zero_min_repeat_suffix, true, repeat_base_cache,
                                                  settings);
  };
  // A fixed sequence (a literal, a class) costs less to build than a lookup.
  if (std::vector<base::U8Set> sets; collect_fixed_sequence_byte_sets(operand, sets)) return build();
  Cell* cell = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto [it, inserted] = cells_.try_emplace(std::pair{operand, allow_lazy_zero_min_repeat_suffix});
    if (inserted) it->second = std::make_unique<Cell>();
    cell = it->second.get();
    ++cell->readers;
  }
  // The last request out lets go of a component that is not kept; while any
  // request is in, nothing else touches the cell's component.
  struct Release {
    ProductComponentCache& cache;
    Cell& cell;
    ~Release() {
      std::lock_guard<std::mutex> lock(cache.mutex_);
      if (--cell.readers == 0 && !cell.kept) delete cell.component.exchange(nullptr, std::memory_order_acq_rel);
    }
  } release{*this, *cell};
  bool built_here = false;
  fork_safe::call_once(cell->once, [&] {
    ProductComponent built = build();
    const std::uint64_t cost = built.cost_transitions();
    if (cost <= kMaxKeptTransitions) {
      cell->kept = kept_transitions_.fetch_add(cost, std::memory_order_relaxed) + cost <= kMaxKeptTotalTransitions;
      if (!cell->kept) kept_transitions_.fetch_sub(cost, std::memory_order_relaxed);
    }
    auto made = std::make_unique<const ProductComponent>(std::move(built));
    cell->component.store(made.release(), std::memory_order_release);
    built_here = true;
  });
  // Built and let go before this request came in: it builds its own.
  const ProductComponent* component = cell->component.load(std::memory_order_acquire);
  if (component == nullptr) return build();
  if (!built_here) hits_.fetch_add(1, std::memory_order_relaxed);
  return *component;
}

CompiledProductComponents compile_product_components_profiled(std::span<const Expr> operands, bool profile,
                                                              bool allow_lazy_zero_min_repeat_suffix,
                                                              bool local_small_product, const Settings& settings,
                                                              ProductComponentCache* shared_components) {
  CompiledProductComponents out;
  out.lazy_zero_min_repeat_suffix = allow_lazy_zero_min_repeat_suffix;
  std::vector<const Expr*> unique;
  std::vector<std::uint64_t> first_position;
  {
    struct Hash {
      std::size_t operator()(const Expr* e) const { return absl::HashOf(*e); }
    };
    struct Eq {
      bool operator()(const Expr* a, const Expr* b) const { return *a == *b; }
    };
    absl::flat_hash_map<const Expr*, std::uint64_t, Hash, Eq> index_of;
    for (std::size_t i = 0; i < operands.size(); ++i) {
      const Expr* e = &strip_shared(operands[i]);
      auto [it, inserted] = index_of.try_emplace(e, unique.size());
      if (inserted) {
        unique.push_back(e);
        first_position.push_back(i);
      }
      out.unique_index_by_operand.push_back(it->second);
    }
  }

  const bool serial = local_small_product && unique.size() <= kLocalSmallProductOperands;
  const std::optional<RepeatBaseCache> repeat_bases = build_repeat_base_dfa_cache(unique, serial, settings.automata);
  const RepeatBaseCache* repeat_base_cache = repeat_bases ? &*repeat_bases : nullptr;
  std::vector<std::optional<ProductComponent>> compiled(unique.size());
  std::vector<double> times(unique.size(), 0);
  // Whether the total passes the limit does not depend on the order in which
  // components finish: the last one to add always sees the full total.
  const std::uint64_t max_states = settings.product_max_component_states;
  const std::uint64_t component_max_states = settings.component_max_states;
  std::atomic<std::uint64_t> total_states{0};
  auto compile_range = [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t u = range.begin(); u != range.end(); ++u) {
      const Clock::time_point start = profile ? Clock::now() : Clock::time_point{};
      compiled[u] = shared_components != nullptr
                        ? shared_components->component(*unique[u], allow_lazy_zero_min_repeat_suffix,
                                                       repeat_base_cache, settings)
                        : compile_product_component_with_options(*unique[u], allow_lazy_zero_min_repeat_suffix, true,
                                                                 repeat_base_cache, settings);
      if (profile) times[u] = ms_since(start);
      const std::uint64_t states = compiled[u]->cost_states();
      if (states > component_max_states) fail_lexer_component_states(component_max_states);
      if (total_states.fetch_add(states) + states > max_states) {
        fail_compilation_resource_limit("lexer product components exceeded " + std::to_string(max_states) +
                                        " states in total (raise " + kLexerProductMaxComponentStatesVariable + ")",
                                        {kLexerProductMaxComponentStatesVariable});
      }
    }
  };
  const tbb::blocked_range<std::size_t> all(0, unique.size(), 1);
  if (serial) {
    compile_range(all);
  } else {
    fork_safe::parallel_for(all, compile_range);
  }

  if (profile) {
    std::vector<ProductComponentCompileProfile> profiles(unique.size());
    for (std::uint64_t u : out.unique_index_by_operand) ++profiles[u].uses;
    for (std::size_t u = 0; u < unique.size(); ++u) {
      profiles[u].first_group_index = first_position[u];
      profiles[u].compile_ms = times[u];
      profiles[u].states = compiled[u]->cost_states();
      profiles[u].transitions = compiled[u]->cost_transitions();
    }
    out.profiles = std::move(profiles);
  }
  out.components.reserve(operands.size());
  for (std::uint64_t u : out.unique_index_by_operand) {
    // A loop cancelled from outside returns without error and leaves slots
    // empty.
    QUENLOR_INVARIANT(compiled[u].has_value(), "product component compile was cancelled before it finished");
    out.components.push_back(*compiled[u]);
  }
  out.cache_hits = operands.size() - unique.size();
  return out;
}

}  // namespace quenlor::lexer
