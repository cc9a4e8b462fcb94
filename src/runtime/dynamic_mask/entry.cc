// The dynamic mask entry (see the header): buffer check, result cache, root
// seeding, dispatch, and the store of the finished mask.
#include "runtime/dynamic_mask/entry.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "quenlor/invariant/invariant.h"
#include "runtime/dynamic_mask/cache_keys.h"
#include "runtime/dynamic_mask/dispatch.h"
#include "runtime/dynamic_mask/nfa_scan_cache.h"
#include "runtime/dynamic_mask/prune_guard.h"
#include "runtime/dynamic_mask/switches.h"

namespace quenlor::runtime::dynamic_mask {
namespace {

using Clock = std::chrono::steady_clock;
using Roots = DynamicRoots<glr::ParserGss>;

double ms_since(std::optional<Clock::time_point> start) {
  if (!start) return 0.0;
  return std::chrono::duration<double, std::milli>(Clock::now() - *start).count();
}

// Switches of the entry, read once.
bool cache_key_only() {
  static const bool on = env_present("QUENLOR_EXPERIMENT_DYNAMIC_MASK_CACHE_KEY_ONLY");
  return on;
}
bool cache_lookup_only() {
  static const bool on = env_present("QUENLOR_EXPERIMENT_DYNAMIC_MASK_CACHE_LOOKUP_ONLY");
  return on;
}
std::uint64_t min_store_us() {
  static const std::uint64_t us = env_unsigned("QUENLOR_EXPERIMENT_DYNAMIC_MASK_CACHE_MIN_STORE_US").value_or(20);
  return us;
}

const char* layout_name(const artifact::DynamicMaskVocab& vocab) {
  if (!vocab.mask_tokenizer_fast_transitions()) return "unknown";
  const auto& form = vocab.mask_tokenizer_fast_transitions()->form;
  if (std::holds_alternative<FastTokenizerTransitions::Flat16>(form)) return "flat16";
  if (std::holds_alternative<FastTokenizerTransitions::Flat32>(form)) return "flat32";
  return "unknown";
}

struct Seed {
  glr::ParserGss stacks;  // without accumulators
  std::uint32_t tokenizer_state = 0;
  std::uint32_t mask_state = 0;
  glr::TerminalsDisallowed record;
};

// One seed per (accumulator part of a stack graph, record of that part's
// alternatives, tokenizer state under that graph): graphs in order of first
// appearance, identity by the shared graph object, parts in partition order,
// records in their canonical order. A token is allowed when some seed allows
// it, which is what alternatives mean.
absl::InlinedVector<Seed, 16> seeds_of(const ParserStateMap& parser_states, const artifact::DynamicMaskVocab& vocab) {
  struct Group {
    const glr::ParserGss* graph;
    absl::InlinedVector<std::pair<std::uint32_t, std::uint32_t>, 8> states;
  };
  absl::InlinedVector<Group, 8> groups;
  for (const auto& [k, graph] : parser_states) {
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const Group& g) { return g.graph->top() == graph.top(); });
    if (it == groups.end()) {
      groups.push_back(Group{&graph, {}});
      it = groups.end() - 1;
    }
    it->states.emplace_back(k, vocab.mask_runtime_state(k));
  }
  absl::InlinedVector<Seed, 16> seeds;
  constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();
  for (const Group& group : groups) {
    auto parts = group.graph->partition_by_accumulator_at_most(kUnbounded, kUnbounded);
    if (!parts) fail_internal_invariant("unbounded accumulator partition cannot exhaust its budget");
    for (auto& [part, accumulator] : *parts) {
      glr::ParserGss stacks = part.apply<glr::DisallowAlternatives>([](const glr::UnitAcc&) {
        return glr::DisallowAlternatives();
      });
      for (const glr::TerminalsDisallowed& record : accumulator.records()) {
        for (const auto& [k, m] : group.states) seeds.push_back(Seed{stacks, k, m, record});
      }
    }
  }
  return seeds;
}

// The roots of the seeds. A root starts from the raw configuration of its
// mask state: narrowing the start to the parser's admitted terminals needs
// configurations restricted by admission, which the scan cache does not
// build yet, and the direct first-match pass needs virtual residual
// coordinates, which this tokenizer never has.
Expected<Roots, std::string> roots_of(std::span<const Seed> seeds, const artifact::DynamicMaskVocab& vocab,
                                      DynamicNfaScanCache& scan) {
  Roots roots;
  for (const Seed& seed : seeds) {
    DynamicBranch<glr::ParserGss> root;
    root.raw_state = seed.tokenizer_state;
    root.stacks = seed.stacks;
    auto triples = std::make_shared<std::vector<InitialPruneGuard::Triple>>();
    seed.record.for_each_group([&](std::uint32_t t, glr::TerminalSetRef terminals) {
      for (std::size_t i = 0; i < terminals.size(); ++i) {
        triples->push_back({vocab.mask_runtime_state(t), t, terminals[i]});
      }
    });
    if (!triples->empty()) {
      std::sort(triples->begin(), triples->end());
      triples->erase(std::unique(triples->begin(), triples->end()), triples->end());
      root.initial_guards = InitialPruneGuard{std::move(triples)};
    }
    Expected<std::uint32_t, std::string> config = scan.config_for_raw_start(seed.mask_state);
    if (!config) return Unexpected(std::move(config).error());
    root.lexer_state = *config;
    roots.push_back(std::move(root));
  }
  return roots;
}

void run_public_entry(const ConstraintState& state, std::span<std::uint32_t> mask, const char* name, bool additive,
                      std::optional<std::span<const std::uint32_t>> candidates, const char* failure) {
  const Constraint& constraint = state.constraint();
  // No section of this system permits dynamic paths under the static back
  // end, so the trap only asks the variable.
  if (constraint.runtime_backend == ConstraintRuntimeBackend::Static &&
      std::getenv("QUENLOR_STRICT_STATIC_TRAP_DYNAMIC") != nullptr) {
    fail_internal_invariant(std::string("QUENLOR_STRICT_STATIC_TRAP_DYNAMIC: dynamic mask fallback '") + name +
                            "' fired on a strict-static path");
  }
  Expected<void, std::string> done = fill_mask_dynamic_impl(constraint, state.parser_states(), state.generation(),
                                                            mask, additive, candidates);
  if (!done) fail_internal_invariant(std::string(failure) + ": " + done.error());
}

}  // namespace

Expected<const artifact::DynamicMaskVocab*, std::string> runtime_dynamic_mask_vocab(const Constraint& constraint) {
  if (constraint.dynamic_mask_vocab.initialized()) return &constraint.dynamic_mask_vocab;
  if (const artifact::DynamicMaskVocab* lazy = constraint.lazy_dynamic_mask_vocab.get()) return lazy;
  return Unexpected(std::string("constraint has no dynamic-mask vocabulary"));
}

std::size_t dynamic_mask_word_count(const Constraint& constraint) {
  std::optional<std::uint32_t> largest;
  for (const vocab::TokenId id : constraint.token_bytes->ids()) {
    largest = std::max(largest.value_or(0), static_cast<std::uint32_t>(id));
  }
  for (const runtime::SpecialTokenTerminal& special : constraint.special_token_terminals) {
    const bool late = std::any_of(constraint.late_grammar_slots.begin(), constraint.late_grammar_slots.end(),
                                  [&](const LateGrammarSlot& slot) { return slot.terminal_id == special.terminal_id; });
    if (!late) largest = std::max(largest.value_or(0), special.token_id);
  }
  return largest ? std::size_t{*largest} / 32 + 1 : 0;
}

GlrWalkConstraint dynamic_walk_constraint(const Constraint& constraint, const ParserStateMap& parser_states,
                                          std::uint64_t generation) {
  QUENLOR_INVARIANT(constraint.table.table.has_value(),
                    "LR CONSTRAINT RUNTIME ACCESS IS FORBIDDEN: this parser has no retained LR table; route this "
                    "operation through native parser programs");
  GlrWalkConstraint::Options options;
  options.ignore_terminal = constraint.ignore_terminal;
  for (const runtime::SpecialTokenTerminal& s : constraint.special_token_terminals) {
    options.special_token_terminals.push_back(dynamic_mask::SpecialTokenTerminal{s.terminal_id, s.token_id});
  }
  for (const LateGrammarSlot& slot : constraint.late_grammar_slots) {
    options.late_grammar_slot_terminals.push_back(slot.terminal_id);
  }
  options.empty_byte_tokens.assign(constraint.empty_byte_token_ids.begin(), constraint.empty_byte_token_ids.end());
  options.generation = generation;
  glr::ParserGss boundary;
  for (const auto& [k, graph] : parser_states) {
    if (k == 0) boundary = boundary.is_empty() ? graph : boundary.merge(graph);
  }
  return GlrWalkConstraint(*constraint.table.table, std::move(boundary), std::move(options));
}

Expected<void, std::string> fill_mask_dynamic_impl(const Constraint& constraint, const ParserStateMap& parser_states,
                                                   std::uint64_t generation, std::span<std::uint32_t> mask,
                                                   bool additive,
                                                   std::optional<std::span<const std::uint32_t>> candidates) {
  const std::size_t n = dynamic_mask_word_count(constraint);
  QUENLOR_INVARIANT(mask.size() >= n, "mask buffer is smaller than constraint mask");
  std::fill(mask.begin() + n, mask.end(), 0u);
  const std::span<std::uint32_t> words = mask.first(n);

  Expected<const artifact::DynamicMaskVocab*, std::string> vocab_or = runtime_dynamic_mask_vocab(constraint);
  if (!vocab_or) return Unexpected(std::move(vocab_or).error());
  const artifact::DynamicMaskVocab& vocab = **vocab_or;

  const bool profiling = dynamic_mask_profile_enabled(generation);
  const bool prewalk_profile = dynamic_mask_prewalk_profile_enabled();
  std::optional<Clock::time_point> total_clock;
  std::optional<Clock::time_point> prewalk_clock;
  if (profiling) total_clock = Clock::now();
  if (prewalk_profile) prewalk_clock = Clock::now();
  const bool key_only = cache_key_only();
  const bool lookup_only = cache_lookup_only();
  const std::uint64_t min_store = min_store_us();

  // The result cache.
  std::optional<DynamicMaskLookupQuery> query;
  if (!additive && dynamic_mask_cache_enabled()) {
    query = dynamic_mask_lookup_query_for_vocab(constraint, parser_states, vocab);
  }
  const double key_ms = ms_since(total_clock);
  std::optional<Clock::time_point> store_clock;
  if (!key_only && query) {
    // Copied through a scratch: a stored mask that does not fit must leave
    // the caller's words alone.
    std::vector<std::uint32_t> hit(n, 0);
    const bool found = vocab.mask_cache()->copy_cached_mask_with_predicate(
        query->hash, [&](const artifact::DynamicMaskStateKey& stored) { return query->scratch.matches_state(stored); },
        hit, vocab.all_original_token_words().span());
    if (found) {
      std::copy(hit.begin(), hit.end(), words.begin());
      if (profiling) {
        std::fprintf(stderr, "[quenlor/profile][dynamic_mask] generation=%llu cache_hit=true key_ms=%.3f total_ms=%.3f\n",
                     static_cast<unsigned long long>(generation), key_ms, ms_since(total_clock));
      }
      return {};
    }
    if (min_store != 0 && !lookup_only) store_clock = Clock::now();
  }

  // The mask tokenizer: this system keeps no projected or determinized mask
  // tokenizer, so the walk scans the constraint's own.
  DynamicNfaScanCache scan(*constraint.tokenizer);
  if (profiling) {
    const std::uint32_t states = scan.tokenizer().num_states();
    std::fprintf(stderr,
                 "[quenlor/profile][dynamic_mask_config] tokenizer_states=%u epsilon=%s exact_tokenizer_states=%u "
                 "projected=%s\n",
                 states, scan.epsilon_free() ? "false" : "true", constraint.tokenizer->num_states(),
                 states != constraint.tokenizer->num_states() ? "true" : "false");
  }
  const double seed_ms = ms_since(prewalk_clock);
  const absl::InlinedVector<Seed, 16> seeds = seeds_of(parser_states, vocab);
  const double partition_ms = ms_since(prewalk_clock) - seed_ms;
  Expected<Roots, std::string> roots = roots_of(seeds, vocab, scan);
  if (!roots) return Unexpected(std::move(roots).error());
  if (prewalk_profile) {
    const double total = ms_since(prewalk_clock);
    std::fprintf(stderr,
                 "[quenlor/profile][dynamic_prewalk_phases] seed_ms=%.3f partition_ms=%.3f root_ms=%.3f "
                 "total_ms=%.3f roots=%zu\n",
                 seed_ms, partition_ms, total - seed_ms - partition_ms, total, roots->size());
  }

  std::vector<std::uint32_t> scratch;
  const bool direct = !additive && !candidates;
  if (!direct) scratch.assign(n, 0);
  const std::span<std::uint32_t> out = direct ? words : std::span<std::uint32_t>(scratch);
  const double prewalk_ms = ms_since(total_clock);
  const std::optional<Clock::time_point> walk_clock = profiling ? std::optional(Clock::now()) : std::nullopt;

  const GlrWalkConstraint walk_constraint = dynamic_walk_constraint(constraint, parser_states, generation);
  const auto blocked = [&](const InitialPruneGuard& guard, std::size_t len) {
    return blocked_output_mask(guard, constraint, vocab, len);
  };
  Expected<bool, std::string> walked = try_full_walk_mask_in_output_scope(
      walk_constraint, vocab, std::span<const DynamicBranch<glr::ParserGss>>(roots->data(), roots->size()), scan, out,
      std::nullopt, blocked);
  if (!walked) return Unexpected(std::move(walked).error());
  if (!*walked) return Unexpected(std::string("strict full vocabulary walk unexpectedly declined"));

  if (!direct) {
    for (std::size_t j = 0; j < n; ++j) {
      std::uint32_t w = scratch[j];
      if (candidates && j < candidates->size()) w &= (*candidates)[j];
      words[j] |= w;
    }
  }
  if (profiling) {
    std::fprintf(stderr,
                 "[quenlor/profile][dynamic_mask] generation=%llu full_walk=true layout=%s tokenizer_states=%u "
                 "prewalk_ms=%.3f full_walk_ms=%.3f total_ms=%.3f\n",
                 static_cast<unsigned long long>(generation), layout_name(vocab), scan.tokenizer().num_states(),
                 prewalk_ms, ms_since(walk_clock), ms_since(total_clock));
  }
  if (!key_only && !lookup_only && query) {
    const bool too_fast =
        store_clock && std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - *store_clock).count() <
                           static_cast<std::int64_t>(min_store);
    vocab.mask_cache()->cache_mask(query->scratch.to_owned_state_key(), query->hash, words, too_fast,
                                   vocab.all_original_token_words().span());
  }
  return {};
}

void fill_mask_dynamic(const ConstraintState& state, std::span<std::uint32_t> mask) {
  run_public_entry(state, mask, "fill_mask_dynamic", false, std::nullopt,
                   "unbounded dynamic mask generation cannot time out");
}

void or_mask_dynamic_additions(const ConstraintState& state, std::span<std::uint32_t> mask) {
  run_public_entry(state, mask, "or_mask_dynamic_additions", true, std::nullopt,
                   "unbounded additive dynamic mask generation cannot time out");
}

void or_mask_dynamic_candidate_additions(const ConstraintState& state, std::span<std::uint32_t> mask,
                                         std::span<const std::uint32_t> candidates) {
  run_public_entry(state, mask, "or_mask_dynamic_candidate_additions", true, candidates,
                   "unbounded candidate dynamic mask generation cannot time out");
}

}  // namespace quenlor::runtime::dynamic_mask

namespace quenlor::runtime {

void ConstraintState::fill_mask_dynamic(std::span<std::uint32_t> mask) const {
  dynamic_mask::fill_mask_dynamic(*this, mask);
}

}  // namespace quenlor::runtime
