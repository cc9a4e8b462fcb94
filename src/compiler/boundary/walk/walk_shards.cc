// The boundary shard walks of one composition: the driver that plans one
// shard per start component and walks them in parallel, and the walk of one
// shard.
//
// A walk narrows before it builds: the start component's candidate tokens,
// the initial states from which some token prefix can reach a crossing
// (prefix seeds), and the tokens that can cross at all (token liveness).
// Only then is the boundary terminal DWA built, and the tokens it accepts
// become the shard's crossing tokens. Every narrowing is sound on its own;
// a QUENLOR_VALIDATE_BOUNDARY_ switch recomputes the plain answer and stops
// on a difference. The driver shares the flat table, the support
// transitions, the compile context and the ownership between all walks and
// returns them sorted by start component, whatever the schedule.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>

#include <tbb/parallel_for.h>

#include "compiler/boundary/crossing/cut_support.h"
#include "compiler/boundary/completion/cut_query.h"
#include "compiler/boundary/completion/prefix_uniform.h"
#include "compiler/boundary/crossing/flat_transitions.h"
#include "compiler/boundary/walk/walk.h"
#include "compiler/boundary/walk/walk_dump.h"
#include "compiler/pool.h"
#include "compiler/switches.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/core.h"
#include "quenlor/terminal_dwa/interchange.h"
#include "quenlor/terminal_dwa/l1.h"
#include "quenlor/weighted_automata/minimize_acyclic.h"

namespace quenlor::compiler::boundary_walk {
namespace {

using Clock = std::chrono::steady_clock;
using terminal_dwa::scope::BoundaryAnalysisScope;
using terminal_dwa::scope::BoundaryOwnership;
using Follows = std::map<std::uint32_t, base::BitSet>;
using boundary_precomputed_completion::PreparedSourceSpan;

const char* yes_no(bool b) { return b ? "true" : "false"; }

std::size_t count_set(const std::vector<std::uint8_t>& flags) {
  return static_cast<std::size_t>(std::count_if(flags.begin(), flags.end(), [](std::uint8_t f) { return f != 0; }));
}

vocab::Vocab vocab_of_ids(const vocab::Vocab& vocab, std::span<const std::uint32_t> ids, const char* missing) {
  std::vector<std::pair<vocab::TokenId, std::string>> pairs;
  pairs.reserve(ids.size());
  for (std::uint32_t id : ids) {
    const std::optional<std::size_t> at = vocab.entries().find(id);
    if (!at) fail_internal_invariant(missing);
    pairs.emplace_back(id, std::string(vocab.entries().bytes_at(*at)));
  }
  vocab::Vocab sub = vocab::Vocab::create(std::move(pairs));
  // Its lexical order is read off the parent's identity order, not sorted.
  terminal_dwa::l1::inherit_l2p_lexical_entry_order(vocab, sub, sub.entries().ids());
  return sub;
}

// The crossing readings of a walk's DWA as the composition will see them:
// with the extra adjacency restored when there is one, and only the words
// that leave the start component. Token liveness drops exactly the tokens
// without such a reading, so these must not change.
dwa_merge::LocalIdMapTerminalDwa crossing_readings(const BoundaryWalkOutput& out, const Follows* extra,
                                                   std::uint32_t terminal_count, const BoundaryAnalysisScope& scope) {
  dwa_merge::LocalIdMapTerminalDwa r = local_copy(out);
  if (extra != nullptr) {
    r.dwa = terminal_dwa::terminal_interchange::restore_raw_follow_constraints_after_expansion(r.dwa, *extra,
                                                                                              terminal_count,
                                                                                              std::nullopt)
                .first;
    r.dwa = weighted_automata::minimize_acyclic_owned(std::move(r.dwa));
  }
  r.dwa = terminal_dwa::postprocess::filter_dwa_to_crossing_paths(r.dwa, *scope.ownership->terminal_owners,
                                                                   scope.start_component);
  return r;
}

// The prepared span of the component that starts at `component`, if any.
const PreparedSourceSpan* span_at(const BoundaryWalkEnvironment& env, std::uint32_t component) {
  if (env.prepared_spans == nullptr || component >= env.prepared_spans->size()) return nullptr;
  const std::optional<PreparedSourceSpan>& span = (*env.prepared_spans)[component];
  return span ? &*span : nullptr;
}

// Step 2: the plan's seeds narrowed to the states from which a token
// prefix can reach a crossing; false when none is left. A verified span of
// the start component answers without walking the vocabulary.
bool narrow_prefix_seeds(const BoundaryWalkEnvironment& env, const BoundaryShardWalkPlan& plan,
                         const vocab::Vocab& candidates, std::vector<std::uint8_t>& seeds) {
  const BoundaryShardLinkInputs& link = *env.link;
  const Clock::time_point start = Clock::now();
  auto ordinary = [&] {
    return terminal_dwa::scope::crossing_prefix_seed_support(*link.tokenizer, candidates, *env.flat_table,
                                                             *env.ownership->terminal_owners, plan.crossing_owner);
  };
  std::optional<std::vector<bool>> precomputed;
  const PreparedSourceSpan* span = span_at(env, plan.start_component);
  if (span != nullptr && env.settings.precomputed_prefix_seeds.on) {
    const std::vector<bool> mask(seeds.begin(), seeds.end());
    std::optional<boundary_precomputed_completion::prefix_uniform::UniformSpanSupport> answer =
        boundary_precomputed_completion::prefix_uniform::in_verified_uniform_span(
            *span->prepared->context(), span->state_offset, span->terminal_offset, *link.tokenizer, candidates, mask,
            *env.ownership, plan.crossing_owner);
    if (answer) precomputed = std::move(answer->flags);
    if (precomputed && env.settings.precomputed_prefix_seeds.validate) {
      const std::optional<terminal_dwa::scope::CrossingPrefixSeedSupport> reference = ordinary();
      QUENLOR_INVARIANT(reference.has_value(), "original prefix-seed validator must run for this covered input");
      const std::size_t n = std::min(reference->support.size(), mask.size());
      std::vector<bool> expected(n);
      for (std::size_t i = 0; i < n; ++i) expected[i] = reference->support[i] && mask[i];
      QUENLOR_INVARIANT(expected == *precomputed, "prepared prefix-seed query changed original source bits");
    }
  }
  std::optional<terminal_dwa::scope::CrossingPrefixSeedSupport> computed;
  if (!precomputed) {
    computed = ordinary();
    if (!computed) return true;
  }
  const std::vector<bool>& support = precomputed ? *precomputed : computed->support;
  const std::size_t before = count_set(seeds);
  for (std::size_t i = 0; i < seeds.size() && i < support.size(); ++i) {
    seeds[i] = seeds[i] != 0 && support[i] ? 1 : 0;
  }
  const std::size_t after = count_set(seeds);
  if (env.settings.profile_boundary) {
    std::fprintf(stderr,
                 "[quenlor/profile][boundary_prefix_seed_support] component=%u tokens=%zu seeds_before=%zu "
                 "seeds_after=%zu observation_states=%zu observation_states_collected=%s precomputed=%s "
                 "elapsed_ms=%.3f\n",
                 plan.start_component, candidates.size(), before, after, computed ? computed->observed : 0,
                 yes_no(!precomputed), yes_no(precomputed.has_value()), ms_since(start));
  }
  return after != 0;
}

// Step 4: the candidate tokens that can cross out of the scope, or nothing
// when no support answered.
std::optional<boundary_token_support::TokenSupport> live_tokens(const BoundaryWalkEnvironment& env,
                                                                const BoundaryShardWalkPlan& plan,
                                                                const vocab::Vocab& candidates,
                                                                const BoundaryAnalysisScope& scope) {
  const BoundaryShardLinkInputs& link = *env.link;
  const Clock::time_point start = Clock::now();
  const bool follows = env.settings.token_follows;
  const bool profile = env.settings.profile_boundary;
  const std::vector<bool>& initial = *scope.initial_domain.mask;
  const std::span<const std::uint32_t> owners = *env.ownership->terminal_owners;
  auto follow_support = [&] {
    return boundary_token_support::crossing_token_support_with_prepared_transitions(
        *link.tokenizer, candidates, initial, owners, plan.crossing_owner, *link.disallowed, link.ignore_terminal,
        link.follow_transparent, env.extra_adjacency, env.support);
  };

  std::optional<boundary_token_support::TokenSupport> support;
  bool cut = false;
  if (follows && env.settings.cut_support.on) {
    auto ordinary_cut = [&] {
      return boundary_cut_support::crossing_support_with_transitions(
          *link.tokenizer, candidates, initial, owners, plan.crossing_owner, *link.disallowed, link.ignore_terminal,
          link.follow_transparent, env.extra_adjacency, env.support);
    };
    std::optional<boundary_cut_support::CutSupport> answer;
    if (env.prepared_spans != nullptr && env.settings.prepared_cut.on) {
      const boundary_precomputed_completion::cut_query::Follows relation{*link.disallowed, link.ignore_terminal,
                                                                         link.follow_transparent, env.extra_adjacency};
      std::optional<boundary_precomputed_completion::cut_query::CutTokens> prepared =
          boundary_precomputed_completion::cut_support(*env.prepared_spans, *link.tokenizer, candidates, initial,
                                                       *env.ownership, plan.crossing_owner, relation,
                                                       env.settings.profile_compose);
      if (prepared) {
        if (env.settings.prepared_cut.validate) {
          const std::optional<boundary_cut_support::CutSupport> reference = ordinary_cut();
          QUENLOR_INVARIANT(reference.has_value(), "ordinary necessary-cut reference must finish");
          QUENLOR_INVARIANT(reference->tokens == prepared->tokens, "prepared cut changed original token IDs");
          std::fprintf(stderr, "[quenlor/validate][boundary_prepared_cut] component=%u exact_ids=true\n",
                       plan.start_component);
        }
        // The prepared cut counts no raw steps: it walks no tokenizer.
        answer.emplace();
        answer->tokens = std::move(prepared->tokens);
      }
    }
    if (!answer) answer = ordinary_cut();
    if (answer) {
      cut = true;
      if (env.settings.cut_support.validate) {
        const std::optional<boundary_token_support::TokenSupport> reference = follow_support();
        QUENLOR_INVARIANT(reference.has_value(), "independent support reference must finish in validation mode");
        QUENLOR_INVARIANT(reference->tokens == answer->tokens, "cut support differs from raw frontier observer");
        std::fprintf(stderr, "[quenlor/validate][boundary_cut_support] component=%u exact=true\n",
                     plan.start_component);
      }
      if (profile) {
        std::fprintf(stderr, "[quenlor/profile][boundary_cut_support] component=%u before=%zu after=%zu profile=%s\n",
                     plan.start_component, candidates.size(), answer->tokens.size(),
                     answer->profile.debug_string().c_str());
      }
      support.emplace();
      support->tokens = std::move(answer->tokens);
      support->state_steps = answer->profile.raw_step_work;
    }
  }
  if (!cut) {
    support = follows ? follow_support()
                      : boundary_token_support::crossing_token_support(*link.tokenizer, candidates, initial, owners,
                                                                       plan.crossing_owner);
    if (!support) return std::nullopt;
  }
  if (profile) {
    std::fprintf(stderr,
                 "[quenlor/profile][boundary_token_liveness] component=%u follows=%s cut=%s before=%zu after=%zu "
                 "byte_prefixes=%llu state_steps=%llu max_frontier=%llu elapsed_ms=%.3f\n",
                 plan.start_component, yes_no(follows), yes_no(cut), candidates.size(), support->tokens.size(),
                 static_cast<unsigned long long>(support->byte_prefixes),
                 static_cast<unsigned long long>(support->state_steps),
                 static_cast<unsigned long long>(support->max_frontier), ms_since(start));
  }
  return support;
}

// Step 8: the model tokens of the built DWA.
std::set<std::uint32_t> token_inventory(const BoundaryWalkOutput& out, const vocab::Vocab& walk_vocab,
                                        std::uint32_t component, const BoundarySettings& settings) {
  const bool reused = out.profile.covers_vocabulary && settings.reuse_token_inventory.on;
  std::set<std::uint32_t> tokens;
  if (reused) {
    tokens.insert(walk_vocab.entries().ids().begin(), walk_vocab.entries().ids().end());
    if (settings.reuse_token_inventory.validate) {
      QUENLOR_INVARIANT(accepted_tokens(out.dwa, out.id_map, settings) == tokens,
                        "cached all-input coverage must reproduce the untouched exact enumeration");
    }
  } else {
    tokens = accepted_tokens(out.dwa, out.id_map, settings);
  }
  if (settings.profile_boundary) {
    std::fprintf(stderr, "[quenlor/profile][boundary_token_inventory] component=%u reused=%s tokens=%zu\n", component,
                 yes_no(reused), tokens.size());
  }
  return tokens;
}

// A layout with leaf owners has as many components as its largest owner
// plus one (none for an empty list, which no ownership accepts). A leaf
// without terminals (a child whose language is only the empty text) owns
// none and is left out of the terminal blocks; the first leaf stays when
// no leaf has terminals.
std::shared_ptr<const BoundaryOwnership> ownership_of(const BoundaryShardLinkInputs& link,
                                                      std::uint32_t terminal_count) {
  std::optional<Expected<BoundaryOwnership, std::string>> ownership;
  if (link.leaf_owners) {
    std::uint32_t components = 0;
    for (std::uint32_t owner : *link.leaf_owners) {
      components = std::max(components, owner == UINT32_MAX ? owner : owner + 1);
    }
    const std::span<const std::uint32_t> offsets = link.terminal_offsets;
    const std::span<const std::uint32_t> owners = *link.leaf_owners;
    std::vector<std::uint32_t> kept_offsets;
    std::vector<std::uint32_t> kept_owners;
    if (offsets.size() == owners.size()) {
      for (std::size_t i = 0; i < offsets.size(); ++i) {
        const std::uint32_t end = i + 1 < offsets.size() ? offsets[i + 1] : terminal_count;
        if (offsets[i] == end) continue;
        kept_offsets.push_back(offsets[i]);
        kept_owners.push_back(owners[i]);
      }
      if (kept_offsets.empty() && !offsets.empty()) {
        kept_offsets.push_back(offsets[0]);
        kept_owners.push_back(owners[0]);
      }
    } else {
      // Refused below as given.
      kept_offsets.assign(offsets.begin(), offsets.end());
      kept_owners.assign(owners.begin(), owners.end());
    }
    ownership.emplace(BoundaryOwnership::from_leaf_layout(kept_offsets, terminal_count, kept_owners, components));
  } else {
    ownership.emplace(BoundaryOwnership::flat(link.terminal_offsets, terminal_count));
  }
  QUENLOR_INVARIANT(ownership->has_value(), "checked boundary link layout must define complete terminal ownership");
  return std::make_shared<const BoundaryOwnership>(std::move(*ownership).value());
}

std::shared_ptr<const std::vector<std::uint32_t>> shared_flat_table(const lexer::Tokenizer& tokenizer,
                                                                     const BoundarySettings& settings) {
  std::shared_ptr<const std::vector<std::uint32_t>> table;
  const bool direct = settings.direct_flat_arc.on;
  if (direct) table = boundary_flat_transitions::build(tokenizer, true);
  const bool selected = table != nullptr;
  if (selected && settings.direct_flat_arc.validate) {
    const terminal_dwa::SharedFlatTable ordinary = terminal_dwa::build_flat_transition_table(tokenizer);
    QUENLOR_INVARIANT(*ordinary == *table, "direct Arc transition table differs from ordinary scalar rows");
    std::fprintf(stderr, "[quenlor/validate][boundary_direct_flat_arc] exact=true cells=%zu\n", table->size());
  }
  if (direct && settings.profile_boundary) {
    std::fprintf(stderr, "[quenlor/profile][boundary_direct_flat_arc] selected=%s\n", yes_no(selected));
  }
  if (!selected) table = terminal_dwa::build_flat_transition_table(tokenizer);
  return table;
}

std::vector<BoundaryShardWalkPlan> generated_plans(const BoundaryShardLinkInputs& link) {
  const std::uint32_t states = link.tokenizer->num_states();
  QUENLOR_INVARIANT(link.component_state_offsets.size() == link.component_state_counts.size(),
                    "boundary component state offsets and counts must have one entry per component");
  const std::vector<std::uint32_t> offsets(link.component_state_offsets.begin(), link.component_state_offsets.end());
  std::vector<BoundaryShardWalkPlan> plans;
  for (std::size_t i = 0; i < link.component_state_counts.size(); ++i) {
    const std::vector<bool> block = commit_states_for_component(offsets, link.component_state_counts[i], i, states);
    BoundaryShardWalkPlan plan;
    plan.initial_raw_states.assign(block.begin(), block.end());
    plan.start_component = static_cast<std::uint32_t>(i);
    plan.crossing_owner = static_cast<std::uint32_t>(i);
    plan.require_crossing = link.first_requires_crossing && i == 0;
    plans.push_back(std::move(plan));
  }
  return plans;
}

}  // namespace

std::optional<BuiltBoundaryShardWalk> walk_boundary_shard(const BoundaryWalkEnvironment& env,
                                                          const BoundaryShardWalkPlan& plan) {
  const BoundaryShardLinkInputs& link = *env.link;
  const lexer::Tokenizer& tokenizer = *link.tokenizer;
  const auto terminal_count = static_cast<std::uint32_t>(link.grammar->terminals.size());

  // 1. The start component's candidates.
  std::optional<vocab::Vocab> candidate_set;
  if (link.candidate_token_sets != nullptr && plan.start_component < link.candidate_token_sets->size()) {
    const std::optional<std::vector<std::uint32_t>>& ids = (*link.candidate_token_sets)[plan.start_component];
    if (ids) {
      if (ids->empty()) return std::nullopt;
      candidate_set =
          vocab_of_ids(*link.vocab, *ids, "boundary candidate summary contains token IDs outside vocabulary");
    }
  }
  const vocab::Vocab& candidates = candidate_set ? *candidate_set : *link.vocab;

  // 2. Prefix seeds.
  std::vector<std::uint8_t> seeds = plan.initial_raw_states;
  if (!plan.require_crossing && !env.settings.disable_prefix_seeds &&
      !narrow_prefix_seeds(env, plan, candidates, seeds)) {
    return std::nullopt;
  }

  // 3. The scope.
  Expected<terminal_dwa::scope::InitialStateDomain, std::string> domain =
      terminal_dwa::scope::InitialStateDomain::from_mask(tokenizer.num_states(),
                                                         std::vector<bool>(seeds.begin(), seeds.end()));
  QUENLOR_INVARIANT(domain.has_value(), "boundary walk plan must contain a nonempty checked initial-state domain");
  const lexer::StateList resets = boundary_token_support::sorted_reset_states(tokenizer);
  Expected<BoundaryAnalysisScope, std::string> scope = BoundaryAnalysisScope::create(
      std::move(domain).value(), std::vector<std::uint32_t>(resets.begin(), resets.end()), env.ownership,
      plan.crossing_owner, !plan.require_crossing,
      link.follow_transparent ? std::optional<base::BitSet>(*link.follow_transparent) : std::nullopt);
  QUENLOR_INVARIANT(scope.has_value(), "boundary walk scope must agree with the checked merged layout");

  // 4. Token liveness.
  std::optional<vocab::Vocab> live_vocab;
  if (!plan.require_crossing && env.settings.token_liveness.on) {
    const std::optional<boundary_token_support::TokenSupport> live = live_tokens(env, plan, candidates, *scope);
    if (live && !live->tokens.empty() && live->tokens.size() < candidates.size()) {
      live_vocab = vocab_of_ids(candidates, live->tokens, "live boundary tokens must come from the candidates");
    }
  }
  const vocab::Vocab& walk_vocab = live_vocab ? *live_vocab : candidates;

  // 5. Input dump.
  const std::optional<std::string>& dump = env.settings.dump_boundary_inputs;
  if (dump) boundary_walk_dump::write_inputs(*dump, link, plan, *scope, candidates, walk_vocab, env.extra_adjacency);

  // 6. The boundary terminal DWA.
  BoundaryTerminalDwaInput input;
  input.ignore_terminal = link.ignore_terminal;
  input.tokenizer = &tokenizer;
  input.vocab = &walk_vocab;
  input.terminal_count = terminal_count;
  input.disallowed = link.disallowed;
  input.scope = &*scope;
  input.follow_transparent = link.follow_transparent;
  input.flat_table = env.flat_table;
  input.settings = env.settings;
  std::optional<BoundaryWalkOutput> out =
      build_boundary_terminal_dwa_with_prepared(input, env.context, span_at(env, plan.start_component));
  QUENLOR_INVARIANT(out.has_value(), "nonempty candidate-vocab shard walks must produce a DWA");
  if (live_vocab && env.settings.token_liveness.validate) {
    BoundaryTerminalDwaInput whole = input;
    whole.vocab = &candidates;
    const std::optional<BoundaryWalkOutput> reference = build_boundary_terminal_dwa_with_prepared(whole, nullptr, nullptr);
    QUENLOR_INVARIANT(reference.has_value(), "reference boundary vocabulary is nonempty");
    const std::optional<terminal_dwa::terminal_dwa_equivalence::Mismatch> mismatch =
        terminal_dwa::terminal_dwa_equivalence::compare(
            crossing_readings(*reference, env.extra_adjacency, terminal_count, *scope),
            crossing_readings(*out, env.extra_adjacency, terminal_count, *scope));
    QUENLOR_INVARIANT(!mismatch, "boundary token support changed completed terminal weighted language");
    std::fprintf(stderr, "[quenlor/validate][boundary_token_liveness] component=%u exact=true\n",
                 plan.start_component);
  }
  out->profile.model_token_count = link.vocab->size();

  // 7. Output dump.
  if (dump) boundary_walk_dump::write_outputs(*dump, tokenizer, plan.start_component, *out);

  // 8. Token inventory.
  std::set<std::uint32_t> tokens = token_inventory(*out, walk_vocab, plan.start_component, env.settings);
  if (tokens.empty()) return std::nullopt;
  return BuiltBoundaryShardWalk{std::move(*out), plan.start_component, std::move(tokens)};
}

std::optional<std::string> for_each_boundary_shard_walk(
    const std::vector<BoundaryShardWalkPlan>& plans, const BoundaryWalkEnvironment& env,
    const std::function<std::optional<std::string>(std::size_t, BuiltBoundaryShardWalk&&)>& consume) {
  const bool profile = env.settings.profile_boundary;
  std::atomic<bool> stopped{false};
  std::vector<std::optional<std::string>> messages(plans.size());
  std::vector<double> totals(plans.size(), 0);
  auto run = [&](std::size_t i) {
    if (stopped.load(std::memory_order_relaxed)) return;
    const Clock::time_point start = Clock::now();
    std::optional<BuiltBoundaryShardWalk> walk = walk_boundary_shard(env, plans[i]);
    const double build_ms = ms_since(start);
    const Clock::time_point consume_start = Clock::now();
    if (walk) {
      const std::uint32_t component = walk->start_component;
      messages[i] = consume(i, std::move(*walk));
      if (messages[i]) stopped.store(true, std::memory_order_relaxed);
      if (profile) {
        std::fprintf(stderr,
                     "[quenlor/profile][boundary_component_lane] component=%u build_ms=%.3f consume_ms=%.3f "
                     "total_ms=%.3f\n",
                     component, build_ms, ms_since(consume_start), ms_since(start));
      }
    }
    totals[i] = ms_since(start);
  };
  if (macro_parallelism_disabled()) {
    for (std::size_t i = 0; i < plans.size(); ++i) run(i);
    report_macro_item_timings("boundary_walk_component_pipelines", totals);
  } else {
    fork_safe::parallel_for(std::size_t{0}, plans.size(), run);
  }
  for (std::optional<std::string>& message : messages) {
    if (message) return std::move(message);
  }
  return std::nullopt;
}

std::vector<BuiltBoundaryShardWalk> build_boundary_shard_walks_with_support(const BoundaryShardLinkInputs& link,
                                                                            const Follows* extra_adjacency,
                                                                            const PreparedSpans* prepared_spans,
                                                                            const BoundarySettings& settings) {
  const lexer::Tokenizer& tokenizer = *link.tokenizer;
  const auto terminal_count = static_cast<std::uint32_t>(link.grammar->terminals.size());
  const bool profile = settings.profile_boundary;

  // 1-2. The flat table and the support transitions every walk reads.
  BoundaryWalkEnvironment env;
  env.link = &link;
  env.prepared_spans = prepared_spans;
  env.extra_adjacency = extra_adjacency;
  env.settings = settings;
  env.flat_table = shared_flat_table(tokenizer, settings);
  const Clock::time_point support_start = Clock::now();
  std::optional<boundary_token_support::PreparedSupportTransitions> support;
  if (env.settings.token_liveness.on && env.settings.token_follows &&
      env.flat_table->size() == std::uint64_t{tokenizer.num_states()} * 256 &&
      tokenizer.virtual_residuals().empty()) {
    support.emplace(tokenizer, *env.flat_table);
    env.support = &*support;
  }
  if (profile) {
    std::fprintf(stderr, "[quenlor/profile][boundary_support_transition_setup] states=%u ms=%.3f\n",
                 tokenizer.num_states(), ms_since(support_start));
  }

  // 3-4. One compile context for every walk, and the terminal ownership.
  std::optional<terminal_dwa::scope::ScopedBoundarySharedContext> context;
  if (env.settings.shared_compile_context) {
    context.emplace();
    context->tokenizer = &tokenizer;
    env.context = &*context;
  }
  env.ownership = ownership_of(link, terminal_count);

  // 5-6. The plans and their candidates.
  const std::vector<BoundaryShardWalkPlan> plans = link.plans ? *link.plans : generated_plans(link);
  QUENLOR_INVARIANT(link.candidate_token_sets == nullptr || link.candidate_token_sets->size() == plans.size(),
                    "boundary candidate sets must cover every planned start component");

  // 7-8. The walks, sorted by start component (ties in plan order).
  Expected<std::vector<std::pair<std::uint32_t, BuiltBoundaryShardWalk>>, std::string> walks =
      map_boundary_shard_walks_with<BuiltBoundaryShardWalk>(
          plans, env, [](BuiltBoundaryShardWalk&& walk) -> Expected<BuiltBoundaryShardWalk, std::string> {
            return std::move(walk);
          });
  QUENLOR_INVARIANT(walks.has_value(), "identity boundary-walk consumer cannot fail");
  std::stable_sort(walks->begin(), walks->end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<BuiltBoundaryShardWalk> out;
  out.reserve(walks->size());
  for (auto& [component, walk] : *walks) out.push_back(std::move(walk));
  return out;
}

}  // namespace quenlor::compiler::boundary_walk
