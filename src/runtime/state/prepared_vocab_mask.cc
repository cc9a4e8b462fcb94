// A prepared candidate vocabulary's mask (prepared_vocab.h): `or_mask` and
// the fills that produce their view on demand.
//
// Before a view exists, building one may be wasted: often no walk root can
// even start a candidate. The factory fills therefore first step every root
// by each candidate first byte (and, where the domain records them, the
// matching second bytes); when nothing can start, the scratch mask is
// zeroed and no view is built or walked. Otherwise the view is resolved and
// the walk runs exactly as the vocabulary-given recursive fills do.
#include <algorithm>
#include <bit>
#include <chrono>
#include <string>

#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"
#include "runtime/constraint/composition/boundary_records.h"
#include "runtime/constraint/constraint.h"
#include "runtime/switches.h"
#include "runtime/constraint/token_queries.h"
#include "runtime/dynamic_mask/entry.h"
#include "runtime/dynamic_mask/prepared_vocab.h"
#include "runtime/dynamic_mask/recursive/recursive_fill.h"
#include "runtime/dynamic_mask/recursive/recursive_fill_roots.h"
#include "runtime/dynamic_mask/recursive/provider/provider.h"
#include "runtime/dynamic_mask/recursive/recursive_transitions.h"
#include "runtime/state/constraint_state.h"

namespace quenlor::runtime::dynamic_mask {

namespace {

using Clock = std::chrono::steady_clock;
using Factory = absl::FunctionRef<Expected<PreparedVocabView, std::string>()>;

// Whether the routing table takes `state` to a valid leaf state on `byte`,
// and whether some terminal can end after it.
struct RoutedStep {
  std::uint32_t target = kDeadLexerState;
  bool ends_terminal = false;
};
RoutedStep routed_step(const RecursiveFullWalkTransitions& table, std::uint32_t state, std::uint8_t byte) {
  // The cell is none for a state the table does not route.
  const FullWalkCell cell = table.cell(state, byte);
  if (cell.none() || !table.route(cell.target).has_value()) return {};
  const FullWalkTerminals matches = table.mapped_matches(cell.target);
  return {cell.target, !matches.empty() && !(matches.size() == 1 && matches[0] == kDeadLexerState)};
}

// The dead-head preflight over the routing table: true when some (root,
// first byte) pair can start a candidate.
bool routing_heads_live(const RecursiveFullWalkTransitions& table, std::span<const DynamicBranch<glr::ParserGss>> roots,
                        const PureMaskByteDomain& domain) {
  for (const DynamicBranch<glr::ParserGss>& root : roots) {
    for (int b = 0; b < 256; ++b) {
      const auto first = static_cast<std::uint8_t>(b);
      if (!domain.first_bytes.contains(first)) continue;
      const RoutedStep step = routed_step(table, root.lexer_state, first);
      if (step.target == kDeadLexerState) continue;
      if (!domain.second_bytes.has_value() || domain.single_byte_tokens.contains(first) || step.ends_terminal) {
        return true;
      }
      const artifact::DynamicMaskByteSet& seconds = (*domain.second_bytes)[first];
      for (int c = 0; c < 256; ++c) {
        if (seconds.contains(static_cast<std::uint8_t>(c)) &&
            routed_step(table, step.target, static_cast<std::uint8_t>(c)).target != kDeadLexerState) {
          return true;
        }
      }
    }
  }
  return false;
}

Expected<PreparedVocabView, std::string> resolve_within_horizon(Factory factory, const PureMaskByteDomain& domain,
                                                                std::size_t* nodes) {
  Expected<PreparedVocabView, std::string> view = factory();
  if (!view) return view;
  const artifact::DynamicMaskTrie& trie = *(*view)->trie();
  if (nodes != nullptr) *nodes = trie.nodes.size();
  if (!trie.nodes.empty() && trie.nodes[0].subtree_max_byte_len > domain.max_byte_len) {
    return Unexpected(std::string("lazy vocabulary exceeds its certified byte horizon"));
  }
  return view;
}

// The factory fill over the routing table; `baseline` (the caller's mask)
// makes it additive and keeps it off the result cache. A layout the
// routing table cannot serve goes to the provider's factory fills.
Expected<bool, std::string> fill_with_factory(const RecursiveMaskRequest& request, std::span<std::uint32_t> scratch,
                                              const PureMaskByteDomain& domain, Factory factory,
                                              std::optional<std::span<const std::uint32_t>> baseline,
                                              std::size_t* nodes) {
  std::optional<RecursiveFullWalkTransitions> table = request.routing_table();
  if (!table.has_value() || !table->all_leaves_plain()) {
    const auto checked = [&] { return resolve_within_horizon(factory, domain, nodes); };
    // The table built here is the one the provider's walk wraps.
    return baseline.has_value()
               ? recursive_provider::fill_with_vocab_factory_additive(request, scratch, domain, checked,
                                                                      std::move(table), *baseline)
               : recursive_provider::fill_with_vocab_factory(request, scratch, domain, checked, std::move(table));
  }
  if (baseline.has_value()) table->set_already_set_words(*baseline);
  Expected<RecursiveRoots, std::string> roots = prepare_recursive_mask_roots(request, *table);
  if (!roots) return Unexpected(std::move(roots).error());
  const std::span<const DynamicBranch<glr::ParserGss>> root_span(roots->data(), roots->size());
  if (root_span.empty() || !routing_heads_live(*table, root_span, domain)) {
    std::fill(scratch.begin(), scratch.end(), 0u);
    return true;
  }
  Expected<PreparedVocabView, std::string> view = resolve_within_horizon(factory, domain, nodes);
  if (!view) return Unexpected(std::move(view).error());
  const artifact::DynamicMaskVocab& vocab = **view;
  if (baseline.has_value()) return fill_recursive_mask_using_roots(request, scratch, *table, vocab, root_span);
  return with_recursive_vocab_mask_cache(request, scratch, vocab, [&](std::span<std::uint32_t> words) {
    return fill_recursive_mask_using_roots(request, words, *table, vocab, root_span);
  });
}

}  // namespace

Expected<bool, std::string> fill_pure_byte_mask_with_factory(const ConstraintState& state,
                                                             std::span<std::uint32_t> scratch,
                                                             const PureMaskByteDomain& domain, Factory factory,
                                                             std::size_t& nodes) {
  return fill_with_factory(RecursiveMaskRequest::of(state), scratch, domain, factory, std::nullopt, &nodes);
}

Expected<bool, std::string> fill_recursive_mask_additive_factory(const ConstraintState& state,
                                                                 std::span<std::uint32_t> scratch,
                                                                 const PureMaskByteDomain& domain, Factory factory,
                                                                 std::span<const std::uint32_t> baseline) {
  return fill_with_factory(RecursiveMaskRequest::of(state), scratch, domain, factory, baseline, nullptr);
}

Expected<bool, std::string> PreparedMaskVocabulary::or_mask(const ConstraintState& state,
                                                            std::span<std::uint32_t> mask,
                                                            const SegmentedMaskSwitches& switches) const {
  const Constraint& c = state.constraint();
  // Only compositions whose shards the recursive walks can serve.
  if (!uses_recursive_provider_coordinates(c)) return false;
  std::vector<std::uint32_t> filtered;
  for (const std::uint32_t id : original_ids_) {
    const bool set = id / 32 < mask.size() && ((mask[id / 32] >> (id % 32)) & 1) != 0;
    if (!set) filtered.push_back(id);
  }
  if (filtered.empty()) return true;
  // The walks write the body's words; the scratch also holds the end
  // tokens' word, where candidates may lie.
  const std::size_t body = recursive_mask_words(c);
  std::vector<std::uint32_t> scratch(std::max(mask_words_for(max_original_token_id(c)), body), 0u);
  const std::span<std::uint32_t> walked = std::span<std::uint32_t>(scratch).first(body);
  const bool profile = !switches.pruned_fixed_vocabulary && switches.candidate_trie_profile;
  const diag::Sink lines = diag::Sink::when(profile);
  const Clock::time_point start = profile ? Clock::now() : Clock::time_point{};
  std::size_t nodes = 0;
  Expected<bool, std::string> walk = switches.pruned_fixed_vocabulary ? or_mask_with_pre_admission(state, mask, walked, filtered)
                                                          : or_mask_filtered(state, walked, filtered, nodes);
  if (!walk || !*walk) return walk;
  // Only candidate bits reach the caller, whatever else the walk wrote.
  for (const DomainWord& d : domain_words_) {
    if (d.word < mask.size() && d.word < scratch.size()) mask[d.word] |= d.bits & scratch[d.word];
  }
  if (profile) {
    std::uint64_t tokens = 0;
    for (const DomainWord& d : domain_words_) tokens += std::popcount(d.bits);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    lines.line("[quenlor/profile][prepared_mask_vocabulary] tokens=%llu nodes=%zu total_ns=%lld",
               static_cast<unsigned long long>(tokens), nodes, static_cast<long long>(ns));
  }
  return true;
}

Expected<bool, std::string> PreparedMaskVocabulary::or_mask_with_pre_admission(
    const ConstraintState& state, std::span<std::uint32_t> mask, std::span<std::uint32_t> scratch,
    std::span<const std::uint32_t> filtered) const {
  const Constraint& c = state.constraint();
  const RecursiveMaskRequest request = RecursiveMaskRequest::of(state);
  const std::span<const std::uint32_t> baseline = mask.first(std::min(mask.size(), scratch.size()));
  Expected<std::optional<PreparedVocabView>, std::string> cached = cached_vocab(original_ids_);
  if (!cached) return Unexpected(std::move(cached).error());
  if (cached->has_value()) return fill_recursive_mask_additive_vocab(request, scratch, ***cached, baseline);
  if (policy_ == PreparedVocabularyPolicy::kDeadHeadPreflight) {
    if (std::optional<PureMaskByteDomain> domain = PureMaskByteDomain::for_ids(c, filtered, settings_)) {
      // The view it may build is the whole set.
      domain->max_byte_len = max_original_byte_len_;
      return fill_recursive_mask_additive_factory(
          state, scratch, *domain, [&] { return resolve_vocab(c, original_ids_); }, baseline);
    }
  }
  Expected<PreparedVocabView, std::string> view = resolve_vocab(c, original_ids_);
  if (!view) return Unexpected(std::move(view).error());
  return fill_recursive_mask_additive_vocab(request, scratch, **view, baseline);
}

Expected<bool, std::string> PreparedMaskVocabulary::or_mask_filtered(const ConstraintState& state,
                                                                     std::span<std::uint32_t> scratch,
                                                                     std::span<const std::uint32_t> filtered,
                                                                     std::size_t& nodes) const {
  const Constraint& c = state.constraint();
  const RecursiveMaskRequest request = RecursiveMaskRequest::of(state);
  Expected<std::optional<PreparedVocabView>, std::string> cached = cached_vocab(filtered);
  if (!cached) return Unexpected(std::move(cached).error());
  if (cached->has_value()) {
    nodes = (**cached)->trie()->nodes.size();
    return try_fill_recursive_mask_with_vocab(request, scratch, ***cached);
  }
  if (policy_ == PreparedVocabularyPolicy::kDeadHeadPreflight) {
    if (std::optional<PureMaskByteDomain> domain = PureMaskByteDomain::for_ids(c, filtered, settings_)) {
      return fill_pure_byte_mask_with_factory(
          state, scratch, *domain, [&] { return resolve_vocab(c, filtered); }, nodes);
    }
  }
  Expected<PreparedVocabView, std::string> view = resolve_vocab(c, filtered);
  if (!view) return Unexpected(std::move(view).error());
  nodes = (*view)->trie()->nodes.size();
  return try_fill_recursive_mask_with_vocab(request, scratch, **view);
}

namespace {

// The stacks of the state that open the shard: a graph whose every top lies
// in the shard's start component (and whose empty stacks the shard accepts,
// if it has any) is kept whole; otherwise only its opening parts. None when
// a top belongs to no component.
std::optional<ParserStateMap> boundary_frontier(const ConstraintState& state, const SegmentedBoundaryShard& shard) {
  const Constraint& c = state.constraint();
  ParserStateMap out;
  std::vector<std::uint32_t> selected;
  for (const auto& [tokenizer_state, graph] : state.parser_states()) {
    if (graph.is_empty()) continue;
    const auto tops = glr::children_keys(*graph.top());
    selected.clear();
    for (const std::uint32_t top : tops) {
      const auto component = c.compact_segmented_parser_component(top);
      if (!component) return std::nullopt;
      if (component->first == shard.start_component) selected.push_back(top);
    }
    ParserGss empty_stacks = graph.isolate(std::nullopt);
    if (selected.size() == tops.size() && (shard.accepts_empty_stack || empty_stacks.is_empty())) {
      out.push_back_unordered(tokenizer_state, graph);
      continue;
    }
    ParserGss opening = shard.accepts_empty_stack ? std::move(empty_stacks) : ParserGss();
    for (const std::uint32_t top : selected) {
      ParserGss part = graph.isolate(top);
      if (part.is_empty()) continue;
      opening = opening.is_empty() ? std::move(part) : opening.merge(part);
    }
    if (!opening.is_empty()) out.push_back_unordered(tokenizer_state, std::move(opening));
  }
  return out;
}

}  // namespace

bool or_boundary_shard_candidates(const ConstraintState& state, const SegmentedBoundaryShard& shard,
                                  std::span<std::uint32_t> mask, const SegmentedMaskSwitches& switches) {
  if (shard.candidate_tokens == nullptr || !switches.candidates) return false;
  const Constraint& c = state.constraint();
  const std::shared_ptr<const PreparedMaskVocabulary>& prepared = shard.mask_vocabulary.get_or_init([&] {
    Expected<std::shared_ptr<const PreparedMaskVocabulary>, std::string> made =
        PreparedMaskVocabulary::create(c, *shard.candidate_tokens);
    return made ? std::move(*made) : std::shared_ptr<const PreparedMaskVocabulary>();
  });
  if (prepared == nullptr) return false;
  if (!switches.frontier_selection) {
    const Expected<bool, std::string> served = prepared->or_mask(state, mask, switches);
    if (!served) fail_internal_invariant("exact vocabulary mask failed");
    return *served;
  }
  // Only the stacks that open the shard can cross it: the walk starts from
  // those alone.
  if (!c.uses_compact_segmented_parser_runtime()) return false;
  std::optional<ParserStateMap> frontier = boundary_frontier(state, shard);
  if (!frontier) return false;
  if (frontier->empty()) return true;
  if (const diag::Sink lines = diag::Sink::when(switches.candidate_trie_profile); lines.on()) {
    lines.line("[quenlor/profile][boundary_initial_frontier] component=%u before=%zu after=%zu", shard.start_component,
               state.parser_states().size(), frontier->size());
  }
  const ConstraintState shadow =
      ConstraintState::mask_only_shadow(state.constraint_handle(), std::move(*frontier), state.generation(),
                                        state.terminated(), state.commit_settings());
  const Expected<bool, std::string> served = prepared->or_mask(shadow, mask, switches);
  if (!served) fail_internal_invariant("exact vocabulary mask failed");
  return *served;
}

void prime_candidate_road_start_mask(const Constraint& constraint) {
  // The candidate switch reads as the request would: off, the request takes
  // the dynamic road, which the dynamic priming already served.
  if (constraint.route_plan().route != MaskRoute::ComposedDirectShards || !SegmentedMaskSwitches::read_candidates()) {
    return;
  }
  // A handle that owns nothing: the state ends with this call.
  const std::shared_ptr<const Constraint> handle(std::shared_ptr<const Constraint>(), &constraint);
  const ConstraintState start = ConstraintState::mask_only_shadow(handle, initial_state_map(constraint), 0, false);
  std::vector<std::uint32_t> words(mask_len(constraint), 0u);
  (void)start.fill_mask(words);
}

}  // namespace quenlor::runtime::dynamic_mask
