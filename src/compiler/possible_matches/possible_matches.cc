#include "compiler/possible_matches/possible_matches.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include <absl/container/flat_hash_map.h>

#include "compiler/possible_matches/result_builder.h"
#include "compiler/switches.h"
#include "quenlor/terminal_dwa/core.h"
#include "quenlor/terminal_dwa/equivalence.h"
#include "quenlor/invariant/invariant.h"
#include "runtime/switches.h"

namespace quenlor::compiler::possible_matches {
namespace {

using runtime::artifact::DynamicMaskVocab;
using runtime::artifact::OrderedVocab;
using runtime::artifact::OrderedVocabCacheProfile;
using runtime::artifact::OrderedVocabTrieArtifacts;
using Clock = std::chrono::steady_clock;
// Every id below `count` maps to nothing.
artifact::ManyToOneIdMap empty_map(std::uint64_t count) {
  return artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(std::vector<std::uint32_t>(count, kNone),
                                                                               0);
}

DynamicMaskVocab result_vocab(const OrderedVocabTrieArtifacts& artifacts) {
  const runtime::artifact::SharedDynamicMaskVocab& prepared = artifacts.prepared_dynamic_vocab_with_llg->get_or_init(
      [&] { return runtime::artifact::prepared_runtime_dynamic_vocab_with_llg(artifacts); });
  return prepared->fresh_runtime_instance();
}

// ---- Vocabulary equivalence: one signature per token (the terminals its
// walk matches from each start state), classes numbered by first rank.

class EquivBuilder {
 public:
  EquivBuilder(const OrderedVocab& ordered) : ordered_(ordered) {
    map_.original_to_internal.assign(ordered.vocab_size, kNone);
  }

  void classify(std::uint32_t rank, const std::vector<std::uint32_t>& signature) {
    auto [it, fresh] = ids_.try_emplace(signature, static_cast<std::uint32_t>(map_.internal_to_originals.size()));
    if (fresh) {
      map_.internal_to_originals.emplace_back();
      map_.representative_original_ids.push_back(kNone);
    }
    const std::uint32_t c = it->second;
    for (std::uint32_t id : (*ordered_.token_groups)[rank]) {
      if (id < map_.original_to_internal.size()) map_.original_to_internal[id] = c;
      if (map_.representative_original_ids[c] == kNone) map_.representative_original_ids[c] = id;
      map_.internal_to_originals[c].push_back(id);
    }
  }

  artifact::ManyToOneIdMap finish() && {
    for (auto& list : map_.internal_to_originals) {
      std::sort(list.begin(), list.end());
      list.erase(std::unique(list.begin(), list.end()), list.end());
    }
    return std::move(map_);
  }

 private:
  const OrderedVocab& ordered_;
  artifact::ManyToOneIdMap map_;
  absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t> ids_;
};

// Terminal sets over all terminals, interned (id 0 the empty set), with
// memoised unions.
class TerminalSets {
 public:
  explicit TerminalSets(std::uint32_t terminals) : words_((terminals + 63) / 64) {
    intern(std::vector<std::uint64_t>(words_, 0));
  }
  std::uint32_t intern(std::vector<std::uint64_t> words) {
    auto [it, fresh] = ids_.try_emplace(words, static_cast<std::uint32_t>(sets_.size()));
    if (fresh) sets_.push_back(std::move(words));
    return it->second;
  }
  std::uint32_t of_states(const lexer::Tokenizer& tokenizer, std::span<const std::uint32_t> states) {
    std::vector<std::uint64_t> words(words_, 0);
    for (std::uint32_t s : states) {
      for (std::uint32_t t : tokenizer.matched_terminals_slice(s)) words[t / 64] |= std::uint64_t{1} << (t % 64);
    }
    return intern(std::move(words));
  }
  std::uint32_t unite(std::uint32_t a, std::uint32_t b) {
    if (a == b || b == 0) return a;
    if (a == 0) return b;
    const auto key = std::minmax(a, b);
    auto it = unions_.find(key);
    if (it != unions_.end()) return it->second;
    std::vector<std::uint64_t> words = sets_[a];
    for (std::size_t w = 0; w < words.size(); ++w) words[w] |= sets_[b][w];
    const std::uint32_t id = intern(std::move(words));
    unions_.emplace(key, id);
    return id;
  }

 private:
  std::size_t words_;
  std::vector<std::vector<std::uint64_t>> sets_;
  absl::flat_hash_map<std::vector<std::uint64_t>, std::uint32_t> ids_;
  absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> unions_;
};

// Walks the prefix tree depth first (children in byte order, so tokens in
// rank order) carrying one (matched set, configuration) outcome per start
// state; configurations are single states on the plain road and interned
// epsilon-closed lists on the epsilon road.
artifact::ManyToOneIdMap equivalence_walk(const lexer::Tokenizer& tokenizer, const OrderedVocabTrieArtifacts& artifacts,
                                          bool epsilon) {
  const OrderedVocab& ordered = *artifacts.ordered_vocab;
  TerminalSets sets(tokenizer.num_terminals());
  std::vector<lexer::StateList> configs;
  absl::flat_hash_map<lexer::StateList, std::uint32_t> config_ids;
  // Successors of the first kDenseConfigs configurations in a flat table
  // (kUnknown until first stepped), of later ones in a map.
  constexpr std::uint32_t kUnknown = 0xFFFFFFFEu;
  constexpr std::size_t kDenseConfigs = 65536;
  std::vector<std::uint32_t> steps;
  absl::flat_hash_map<std::pair<std::uint32_t, std::uint8_t>, std::uint32_t> sparse_steps;
  std::vector<std::uint32_t> config_sets;
  auto intern_config = [&](lexer::StateList list) -> std::uint32_t {
    if (list.empty()) return kNone;
    auto [it, fresh] = config_ids.try_emplace(list, static_cast<std::uint32_t>(configs.size()));
    if (fresh) {
      config_sets.push_back(sets.of_states(tokenizer, list));
      configs.push_back(std::move(list));
      if (configs.size() <= kDenseConfigs) steps.resize(configs.size() * 256, kUnknown);
    }
    return it->second;
  };
  std::vector<std::uint32_t> starts;
  const auto roots = tokenizer.deterministic_dispatch_roots();
  for (std::uint32_t s = 0; s < tokenizer.num_states(); ++s) {
    if (!epsilon && roots && s == 0) continue;
    starts.push_back(s);
  }
  struct Outcome {
    std::uint32_t set = 0;
    std::uint32_t config = kNone;
  };
  std::vector<Outcome> start_outcomes;
  for (std::uint32_t s : starts) {
    lexer::StateList list;
    if (epsilon) {
      list = tokenizer.epsilon_closure_states(std::span<const std::uint32_t>(&s, 1));
    } else {
      list = {s};
    }
    start_outcomes.push_back({0, intern_config(std::move(list))});
  }
  auto compute_step = [&](std::uint32_t config, std::uint8_t byte) {
    lexer::StateList next;
    if (epsilon) {
      next = tokenizer.step_all(configs[config], byte);
    } else {
      const std::uint32_t t = tokenizer.get_transition(configs[config][0], byte);
      if (t != kNone) next = {t};
    }
    return intern_config(std::move(next));  // may grow `steps`
  };
  auto step = [&](std::uint32_t config, std::uint8_t byte) -> std::uint32_t {
    if (config < kDenseConfigs) {
      const std::size_t at = std::size_t{config} * 256 + byte;
      if (steps[at] == kUnknown) {
        const std::uint32_t id = compute_step(config, byte);
        steps[at] = id;
      }
      return steps[at];
    }
    const auto key = std::make_pair(config, byte);
    if (auto it = sparse_steps.find(key); it != sparse_steps.end()) return it->second;
    const std::uint32_t id = compute_step(config, byte);
    sparse_steps.emplace(key, id);
    return id;
  };
  EquivBuilder builder(ordered);
  struct Frame {
    const vocab::VocabPrefixTreeNode* node;
    std::vector<Outcome> outcomes;
  };
  // Children pushed in reverse so that nodes are met in rank order.
  std::vector<Frame> stack;
  stack.push_back({&artifacts.prefix_tree().root, std::move(start_outcomes)});
  std::vector<std::uint32_t> signature;
  while (!stack.empty()) {
    Frame frame = std::move(stack.back());
    stack.pop_back();
    if (frame.node->has_token) {
      signature.clear();
      for (const Outcome& o : frame.outcomes) signature.push_back(o.set);
      builder.classify(static_cast<std::uint32_t>(frame.node->token_id), signature);
    }
    const auto& children = frame.node->children;
    for (std::size_t i = children.size(); i-- > 0;) {
      const vocab::VocabPrefixTreeNode& child = children[i];
      const std::string_view edge = std::string_view(child.prefix).substr(frame.node->prefix_length());
      std::vector<Outcome> next = frame.outcomes;
      for (Outcome& o : next) {
        for (const char c : edge) {
          if (o.config == kNone) break;
          o.config = step(o.config, static_cast<std::uint8_t>(c));
          if (o.config != kNone) o.set = sets.unite(o.set, config_sets[o.config]);
        }
      }
      stack.push_back({&child, std::move(next)});
    }
  }
  return std::move(builder).finish();
}

}  // namespace

artifact::ManyToOneIdMap compute_pm_vocab_equivalence_map_fast(const lexer::Tokenizer& tokenizer,
                                                               const OrderedVocabTrieArtifacts& artifacts) {
  const OrderedVocab& ordered = *artifacts.ordered_vocab;
  const terminal_dwa::TokenizerView view = terminal_dwa::FlatDfa::from_tokenizer(tokenizer);
  std::vector<std::uint64_t> starts;
  const bool skip_root = tokenizer.deterministic_dispatch_roots().has_value();
  for (std::uint32_t s = skip_root ? 1 : 0; s < tokenizer.num_states(); ++s) starts.push_back(s);
  const terminal_dwa::DisallowedFollows no_follows;
  terminal_dwa::vocab_equiv::VocabEquivalenceInput in;
  in.view = &view;
  in.tokens = ordered.token_bytes;
  in.analysed_states = starts;
  in.disallowed = &no_follows;
  in.factoring_mode = 1;
  const terminal_dwa::vocab_equiv::TokenClasses classes =
      terminal_dwa::vocab_equiv::find_vocab_equivalence_classes_with_group_filter_profiled_impl(in).first;
  artifact::ManyToOneIdMap map;
  map.original_to_internal.assign(ordered.vocab_size, kNone);
  for (const std::vector<std::uint32_t>& ranks : classes) {
    const auto c = static_cast<std::uint32_t>(map.internal_to_originals.size());
    std::vector<std::uint32_t> ids;
    for (std::uint32_t rank : ranks) {
      if (rank >= ordered.token_groups->size()) continue;
      for (std::uint32_t id : (*ordered.token_groups)[rank]) {
        if (id < map.original_to_internal.size()) map.original_to_internal[id] = c;
        ids.push_back(id);
      }
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    map.representative_original_ids.push_back(ids.empty() ? kNone : ids.front());
    map.internal_to_originals.push_back(std::move(ids));
  }
  return map;
}

const char* pm_vocab_equiv_mode_name(PmVocabEquivMode mode) {
  switch (mode) {
    case PmVocabEquivMode::fast: return "fast";
    case PmVocabEquivMode::naive: return "naive";
    case PmVocabEquivMode::nfa_exact: return "nfa_exact";
  }
  return "fast";
}

std::map<std::uint32_t, std::string> build_internal_token_bytes_from_groups(
    const std::vector<std::vector<std::uint32_t>>& groups, const vocab::Vocab& vocab) {
  std::map<std::uint32_t, std::string> out;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    for (std::uint32_t id : groups[i]) {
      if (auto bytes = vocab.get(id)) {
        out.emplace(static_cast<std::uint32_t>(i), std::string(*bytes));
        break;
      }
    }
  }
  return out;
}

ConstraintPossibleMatchesComputation complete_empty_possible_matches_computation(const lexer::Tokenizer& tokenizer,
                                                                                 std::uint64_t token_count,
                                                                                 DynamicMaskVocab dynamic_vocab,
                                                                                 double collect_ms) {
  ConstraintPossibleMatchesComputation out;
  out.dynamic_vocab = std::move(dynamic_vocab);
  out.possible_matches.id_map.tokenizer_states = empty_map(tokenizer.num_states());
  out.possible_matches.id_map.vocab_tokens = empty_map(token_count);
  out.collect_ms = collect_ms;
  out.has_possible_matches = true;
  return out;
}

std::optional<ConstraintPossibleMatchesComputation> complete_single_use_terminal_possible_matches_from_l1(
    const terminal_dwa::TerminalDwaFamilies& families, ConstraintPossibleMatchesComputation result) {
  if (result.has_possible_matches || !families.l1 || families.l2p || families.split_l1) return std::nullopt;
  const weighted_automata::DWA* dwa = families.l1->artifact.as_dwa();
  if (dwa == nullptr || dwa->start_state >= dwa->states.size()) return std::nullopt;
  const weighted_automata::DwaTransitionMap& row = dwa->states[dwa->start_state].transitions;
  if (row.len() != 1) return std::nullopt;
  weighted_automata::DwaTransitionEntries entries = row.entries();
  const std::optional<weighted_automata::DwaEntry> only = entries.next();
  if (!only || only->label < 0 || only->weight == nullptr) return std::nullopt;
  result.possible_matches.id_map = families.l1->id_map;
  result.possible_matches.artifact = {{static_cast<std::uint32_t>(only->label), *only->weight}};
  result.has_possible_matches = true;
  result.vocab_equiv_ms = result.collect_ms = result.materialize_ms = 0;
  return result;
}

void compute_constraint_possible_matches_with_artifacts(ConstraintPossibleMatchesComputation& out,
                                                        const lexer::Tokenizer& tokenizer,
                                                        std::uint64_t original_token_count,
                                                        const OrderedVocabTrieArtifacts& artifacts,
                                                        const OrderedVocabCacheProfile& profile,
                                                        const std::optional<artifact::ManyToOneIdMap>& token_equivalence,
                                                        const ByteClasses& byte_classes,
                                                        const PossibleMatchesSettings& settings,
                                                        std::optional<PmStrategy> strategy) {
  const Clock::time_point t0 = Clock::now();
  runtime::artifact::emit_ordered_vocab_cache_profile(profile, diag::Sink::when(settings.profile_compile));
  DynamicMaskVocab vocab = result_vocab(artifacts);
  const DelayedTerminalDemand demand = delayed_terminal_demand(tokenizer);
  if (demand.terminals.is_empty()) {
    out = complete_empty_possible_matches_computation(tokenizer, original_token_count, std::move(vocab), ms_since(t0));
    return;
  }
  const std::vector<std::uint32_t> query_states = pm_query_states(tokenizer, demand);
  if (settings.profile_compile) {
    std::uint64_t queries = 0, relevant = 0;
    for (std::size_t s = 0; s < demand.query.size(); ++s) {
      queries += demand.query[s] ? 1 : 0;
      relevant += demand.relevant[s] ? 1 : 0;
    }
    std::fprintf(stderr,
                 "[quenlor/profile][pm_delayed_terminal_demand] terminals=%llu accepting_future_states=%llu "
                 "query_states=%llu relevant_states=%llu total_terminals=%u total_states=%u\n",
                 static_cast<unsigned long long>(demand.terminals.count_ones()),
                 static_cast<unsigned long long>(demand.accepting_future_states),
                 static_cast<unsigned long long>(queries), static_cast<unsigned long long>(relevant),
                 tokenizer.num_terminals(), tokenizer.num_states());
  }
  const PmStrategy road = strategy.value_or(choose_pm_strategy(tokenizer, demand, query_states.size(), settings));
  ClassAssignment classes;
  if (settings.mask_trie_walk_disabled) {
    classes = collect_possible_match_classes(tokenizer, demand, artifacts.prefix_tree(), road, byte_classes, settings);
  } else {
    const runtime::artifact::DynamicMaskTrie& trie = *vocab.trie();
    QUENLOR_INVARIANT(trie.subtree_tokens.size() == artifacts.ordered_vocab->token_bytes.size(),
                      "possible matches: the mask trie does not hold the ordered vocabulary");
    const MaskTrieWalk walk{trie, [&]() -> const vocab::VocabPrefixTree& { return artifacts.prefix_tree(); }};
    classes = collect_possible_match_classes(tokenizer, demand, walk, road, byte_classes, settings);
  }
  const double collect_ms = ms_since(t0);
  const Clock::time_point t1 = Clock::now();
  const OrderedVocab& ordered = *artifacts.ordered_vocab;
  std::span<const std::uint32_t> ranks;
  if (ordered.token_ranks) ranks = *ordered.token_ranks;
  PossibleMatchBuild built = build_possible_match_vocab_and_weights_from_interval_maps(
      classes.class_maps, classes.state_classes, *ordered.token_groups, ordered.vocab_size, settings, ranks);
  // The build's member lists are the classes of its forward map (ascending
  // ids, every entry unmapped or below the class count), so the map takes
  // them as they are.
  artifact::ManyToOneIdMap token_map;
  token_map.representative_original_ids.reserve(built.vocab.internal_to_originals.size());
  for (const auto& members : built.vocab.internal_to_originals) {
    token_map.representative_original_ids.push_back(members.empty() ? artifact::kUnmapped : members.front());
  }
  token_map.original_to_internal = std::move(built.vocab.original_to_internal);
  token_map.internal_to_originals = std::move(built.vocab.internal_to_originals);
  if (token_equivalence) token_map = token_equivalence->compose(token_map);
  std::uint32_t class_count = 0;
  for (std::uint32_t c : classes.state_classes) {
    if (c != kNone) class_count = std::max(class_count, c + 1);
  }
  artifact::ManyToOneIdMap state_map =
      artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(classes.state_classes, class_count);
  if (settings.profile_compile) {
    std::fprintf(stderr,
                 "[quenlor/profile][possible_match_vocab] original_tokens=%llu ordered_byte_tokens=%zu "
                 "possible_match_tokens=%zu\n",
                 static_cast<unsigned long long>(original_token_count), ordered.token_groups->size(),
                 token_map.num_classes());
  }
  out.dynamic_vocab = std::move(vocab);
  out.possible_matches.artifact = std::move(built.weights);
  out.possible_matches.id_map.tokenizer_states = std::move(state_map);
  out.possible_matches.id_map.vocab_tokens = std::move(token_map);
  out.possible_matches.id_map.deferred_vocab_singleton_original_ids = nullptr;
  out.vocab_equiv_ms = 0;
  out.collect_ms = collect_ms;
  out.materialize_ms = ms_since(t1);
  out.has_possible_matches = true;
  out.strategy = road;
}

std::pair<artifact::ManyToOneIdMap, PmVocabEquivMode> compute_pm_vocab_equivalence_map(
    const lexer::Tokenizer& tokenizer, const OrderedVocabTrieArtifacts& artifacts, bool naive_request) {
  const PmVocabEquivMode mode = tokenizer.has_epsilon_transitions() ? PmVocabEquivMode::nfa_exact
                                : naive_request                     ? PmVocabEquivMode::naive
                                                                    : PmVocabEquivMode::fast;
  // Virtual runtimes have no flat table to analyse: their fast mode keeps
  // the walk, whose first-rank numbering equals the order of the classes'
  // rank lists.
  if (mode == PmVocabEquivMode::fast && !tokenizer.has_virtual_runtime()) {
    return {compute_pm_vocab_equivalence_map_fast(tokenizer, artifacts), mode};
  }
  return {equivalence_walk(tokenizer, artifacts, mode == PmVocabEquivMode::nfa_exact), mode};
}

ConstraintPossibleMatchesComputation compute_constraint_possible_matches_for_vocab_impl(
    const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab, bool dynamic_vocab_only,
    const ByteClasses& byte_classes, const PossibleMatchesSettings& settings) {
  ConstraintPossibleMatchesComputation out;
  if (dynamic_vocab_only) {
    auto [artifacts, profile] = runtime::artifact::get_ordered_vocab_trie_artifacts_with_llg_vocab(vocab);
    runtime::artifact::emit_ordered_vocab_cache_profile(profile, diag::Sink::when(settings.profile_compile));
    out.dynamic_vocab = result_vocab(artifacts);
    out.possible_matches.id_map.tokenizer_states = empty_map(tokenizer.num_states());
    out.possible_matches.id_map.vocab_tokens = empty_map(vocab.size());
    out.has_possible_matches = false;
    return out;
  }
  if (delayed_terminal_demand(tokenizer).terminals.is_empty()) {
    // No weights to compute, but the constraint still needs its dynamic-mask
    // vocabulary.
    auto [artifacts, profile] = runtime::artifact::get_ordered_vocab_trie_artifacts_with_llg_vocab(vocab);
    runtime::artifact::emit_ordered_vocab_cache_profile(profile, diag::Sink::when(settings.profile_compile));
    return complete_empty_possible_matches_computation(tokenizer, vocab.size(), result_vocab(artifacts), 0);
  }
  const bool equiv = settings.vocab_equiv;
  // Without the equivalence the roads walk the mask trie, unless told to walk
  // the prefix tree; the equivalence walk reads the tree. The tree a walk
  // reads is built beside the trie and the slices.
  auto [artifacts, profile] = runtime::artifact::get_ordered_vocab_trie_artifacts_with_llg_vocab(
      vocab, equiv || settings.mask_trie_walk_disabled);
  if (!equiv) {
    compute_constraint_possible_matches_with_artifacts(out, tokenizer, vocab.size(), artifacts, profile, std::nullopt,
                                                       byte_classes, settings);
    return out;
  }
  DynamicMaskVocab kept = result_vocab(artifacts);
  runtime::artifact::emit_ordered_vocab_cache_profile(profile, diag::Sink::when(settings.profile_compile));
  const Clock::time_point start = Clock::now();
  const bool naive = settings.vocab_equiv_naive;
  auto [equivalence, mode] = compute_pm_vocab_equivalence_map(tokenizer, artifacts, naive);
  if (settings.profile_compile) {
    std::fprintf(stderr, "[quenlor/profile][pm_vocab_equiv] original_tokens=%zu pm_vocab_classes=%zu mode=%s ms=%.3f\n",
                 vocab.size(), equivalence.num_classes(), pm_vocab_equiv_mode_name(mode), ms_since(start));
  }
  std::map<std::uint32_t, std::string> representatives =
      build_internal_token_bytes_from_groups(equivalence.internal_to_originals, vocab);
  const double equiv_ms = ms_since(start);
  auto [reduced, reduced_profile] = runtime::artifact::get_ordered_vocab_trie_artifacts(representatives);
  compute_constraint_possible_matches_with_artifacts(out, tokenizer, vocab.size(), reduced, reduced_profile,
                                                     std::move(equivalence), byte_classes, settings);
  out.dynamic_vocab = std::move(kept);
  out.vocab_equiv_ms = equiv_ms;
  return out;
}

}  // namespace quenlor::compiler::possible_matches
