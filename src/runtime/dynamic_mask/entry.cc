// The dynamic mask entry (see the header): buffer check, result cache, root
// seeding, dispatch, and the store of the finished mask.
#include "runtime/position/strict_static.h"
#include "runtime/dynamic_mask/entry.h"

#include "runtime/commit/commit_buffers.h"
#include "runtime/commit/initial_stacks.h"
#include "runtime/commit/scoped_commit.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <memory>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>
#include <absl/functional/function_ref.h>

#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/diagnostics_mute.h"
#include "quenlor/invariant/invariant.h"
#include "runtime/constraint/composition/boundary_records.h"
#include "runtime/constraint/token_queries.h"
#include "runtime/dynamic_mask/cache_keys.h"
#include "runtime/dynamic_mask/corrections.h"
#include "runtime/dynamic_mask/dispatch.h"
#include "runtime/dynamic_mask/horizon_classes.h"
#include "runtime/token_space/nfa_scan_cache.h"
#include "runtime/dynamic_mask/prepared_vocab.h"
#include "runtime/dynamic_mask/prune_guard.h"
#include "runtime/dynamic_mask/mask_caches.h"
#include "runtime/dynamic_mask/partition_memos.h"
#include "runtime/switches.h"

namespace quenlor::runtime::dynamic_mask {
namespace {

using Clock = std::chrono::steady_clock;
using Roots = DynamicRoots<glr::ParserGss>;

double ms_since(std::optional<Clock::time_point> start) {
  if (!start) return 0.0;
  return std::chrono::duration<double, std::milli>(Clock::now() - *start).count();
}


const char* layout_name(MaskTableKind table) {
  switch (table) {
    case MaskTableKind::Flat16: return "flat16";
    case MaskTableKind::Flat32: return "flat32";
    case MaskTableKind::None: break;
  }
  return "unknown";
}

// Whether the live terminals of the mask states in `states` ((tokenizer
// state, mask state) pairs) are pairwise disjoint in `walk`.
template <typename Pairs>
bool split_states_disjoint(const lexer::Tokenizer& walk, const Pairs& states) {
  base::BitSet taken(walk.num_terminals());
  absl::InlinedVector<std::uint32_t, 8> seen;
  for (const auto& [k, m] : states) {
    if (std::find(seen.begin(), seen.end(), m) != seen.end()) continue;
    seen.push_back(m);
    base::BitSet live(walk.num_terminals());
    live.union_with(walk.state_finalizers(m));
    live.union_with(walk.state_futures(m));
    if (!live.is_disjoint(taken)) return false;
    taken.union_with(live);
  }
  return true;
}

// The first of a list's items with a graph top, by a scan while the list is
// short and by a map past that: the identity of a top (a pointer) finds an
// item and never orders one.
class GroupsByTop {
 public:
  // The index of the first item whose top is `top` (`top_of(i)` is item i's),
  // else `count` (the list's size): the caller adds an item with that top
  // next. Each call sees the items of the last one and at most one more.
  template <typename TopOf>
  std::size_t find_or_add(const void* top, std::size_t count, TopOf&& top_of) {
    if (count < kScanned) {
      for (std::size_t i = 0; i < count; ++i) {
        if (top_of(i) == top) return i;
      }
      return count;
    }
    if (!mapped_) {
      for (std::size_t i = 0; i < count; ++i) first_.emplace(top_of(i), i);
      mapped_ = true;
    }
    return first_.emplace(top, count).first->second;
  }

 private:
  static constexpr std::size_t kScanned = 8;
  bool mapped_ = false;
  absl::flat_hash_map<const void*, std::size_t> first_;
};

// Whether a root from tokenizer state `k` in mask state `m` may start
// narrowed to its parser's terminals (roots_of): only at the lexer's start,
// whose mask state is `initial`.
bool may_narrow(std::uint32_t k, std::uint32_t m, std::uint32_t initial) { return k == 0 && m == initial; }

// The tokens a record blocks (null for none), settled once per record.
using BlockedByRecord = absl::FunctionRef<Expected<BlockedMask, std::string>(const glr::TerminalsDisallowed& record)>;

struct Seed {
  glr::ParserGss stacks;  // without accumulators
  std::uint32_t tokenizer_state = 0;
  std::uint32_t mask_state = 0;
  glr::TerminalsDisallowed record;
  // Set instead of a record: the tokens every alternative record blocks.
  BlockedMask cleared;
  // The committed graph, when the seed's mask alone may be kept under it
  // (RootMasks): the graph carries no guard and the root starts unnarrowed.
  const glr::ParserGss* kept_graph = nullptr;
};

// One part of a graph's stacks and what guards it: a record, or the tokens
// that every alternative of the part blocks (`cleared`, with an empty
// record); an empty record and no `cleared` is an unguarded part.
struct GuardedPart {
  glr::LeveledGSS<glr::UnitAcc> part;
  glr::TerminalsDisallowed record;
  BlockedMask cleared;
};

// The parts of a graph with more accumulators than the memos keep. A
// guarded root's mask is its walk without the guard less the tokens the
// guard blocks, and a record's blocked tokens depend on the record alone;
// a part's alternatives therefore allow its walk less the tokens all of
// them block, and parts whose accumulators block the same tokens walk as
// one. A long counted run carries one accumulator per start of the
// counted lexeme, most of them blocking the same tokens: its graph then
// splits into a few parts rather than one a start. Parts in order of first
// appearance of their blocked tokens among the accumulators (`for_each_acc`
// order); a part whose accumulators are one single-record accumulator keeps
// that record, so that its walk may follow it.
Expected<std::vector<GuardedPart>, std::string> parts_by_blocked_tokens(
    const glr::ParserGss& graph, const BlockedByRecord& blocked_of, PartitionMemos* memos) {
  std::vector<glr::DisallowAlternatives> accs;
  absl::flat_hash_map<glr::DisallowAlternatives, std::size_t> acc_group;
  graph.for_each_acc([&](const glr::DisallowAlternatives& acc) {
    if (acc_group.emplace(acc, 0).second) accs.push_back(acc);
  });
  struct Group {
    BlockedMask blocked;
    std::vector<const glr::DisallowAlternatives*> accs;
    std::vector<std::uint32_t> words;  // empty: nothing blocked
  };
  std::vector<Group> groups;
  // Groups by blocked words; the null mask (nothing blocked) by an empty key.
  absl::flat_hash_map<std::vector<std::uint32_t>, std::size_t> group_of_words;
  for (const glr::DisallowAlternatives& acc : accs) {
    // The tokens all its records block: one record's mask is shared as it
    // is, several are intersected.
    BlockedMask blocked;
    bool none = false;
    std::vector<std::uint32_t> words;
    for (std::size_t r = 0; r < acc.size() && !none; ++r) {
      Expected<BlockedMask, std::string> b = blocked_of(acc.records()[r]);
      if (!b) return Unexpected(std::move(b).error());
      if (!*b) {
        none = true;
      } else if (r == 0) {
        words = **b;
        blocked = *b;
      } else {
        for (std::size_t j = 0; j < words.size(); ++j) words[j] &= j < (*b)->size() ? (**b)[j] : 0u;
        blocked.reset();
      }
    }
    // Blocking no token is no guard.
    if (std::all_of(words.begin(), words.end(), [](std::uint32_t w) { return w == 0; })) none = true;
    if (none) words.clear();
    auto [it, fresh] = group_of_words.emplace(words, groups.size());
    if (fresh) {
      if (!none && !blocked) blocked = std::make_shared<const std::vector<std::uint32_t>>(words);
      groups.push_back(Group{none ? nullptr : blocked, {}, std::move(words)});
    }
    groups[it->second].accs.push_back(&acc);
    acc_group[acc] = it->second;
  }
  // A deep graph's parts go through the memos, a part's tag standing for
  // its blocked words. The tags hold at most kBlockedTags sets of words and
  // BlockedRecords::kWordsKept words in all: a graph whose parts alone pass
  // either splits without the memos.
  std::vector<std::uint64_t> tags;
  const auto words_of = [](const Group& group) { return group.words.size(); };
  std::size_t graph_words = 0;
  for (const Group& group : groups) graph_words += words_of(group);
  if (memos != nullptr && graph.top()->is_branch() &&
      glr::upper_depth(*graph.top()) >= PartitionMemos::kRememberedDepth &&
      groups.size() <= PartitionMemos::kBlockedTags && graph_words <= BlockedRecords::kWordsKept) {
    std::vector<std::vector<std::uint32_t>>& tagged = memos->blocked_tags;
    std::size_t fresh = 0, words = 0;
    for (const std::vector<std::uint32_t>& kept : tagged) words += kept.size();
    for (const Group& group : groups) {
      if (std::find(tagged.begin(), tagged.end(), group.words) != tagged.end()) continue;
      ++fresh;
      words += words_of(group);
    }
    if (tagged.size() + fresh > PartitionMemos::kBlockedTags || words > BlockedRecords::kWordsKept) {
      tagged.clear();
      memos->blocked_parts.clear();
    }
    for (const Group& group : groups) {
      auto it = std::find(tagged.begin(), tagged.end(), group.words);
      if (it == tagged.end()) it = tagged.insert(tagged.end(), group.words);
      tags.push_back(static_cast<std::uint64_t>(it - tagged.begin()));
    }
  }
  std::vector<GuardedPart> parts;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    auto member = [&](const glr::DisallowAlternatives& x) -> std::optional<glr::UnitAcc> {
      if (acc_group.find(x)->second == g) return glr::UnitAcc{};
      return std::nullopt;
    };
    GuardedPart part{tags.empty() ? graph.apply_and_prune<glr::UnitAcc>(member)
                                  : graph.apply_and_prune<glr::UnitAcc>(member, memos->blocked_parts, tags[g]),
                     {}, nullptr};
    const std::vector<const glr::DisallowAlternatives*>& members = groups[g].accs;
    if (members.size() == 1 && members[0]->size() == 1) {
      part.record = members[0]->records()[0];
    } else {
      part.cleared = groups[g].blocked;
    }
    parts.push_back(std::move(part));
  }
  return parts;
}

// One seed per (accumulator part of a stack graph, record of that part's
// alternatives, tokenizer state under that graph): graphs in order of first
// appearance, identity by the shared graph object, parts in partition order,
// records in their canonical order. A graph with more than kKeptAccs
// accumulators has one seed per (part by blocked tokens, tokenizer state)
// instead (parts_by_blocked_tokens). A token is allowed when some seed allows
// it, which is what alternatives mean. With subset lists installed, the
// tokenizer states under one graph merge into the one mask state that stands
// for the union of their closures, named by the smallest of them; a union
// that is no mask state leaves the states apart, in ascending order.
//
// `foldable` tells whether such split states may still be walked as one
// union state: some graph kept two or more apart, and in every such graph
// the mask states' live terminals (matched or still possible) are pairwise
// disjoint. Where two members share a terminal, a token that ends it in one
// member while the other can still extend it lexes differently as a union.
Expected<absl::InlinedVector<Seed, 16>, std::string> seeds_of(const Constraint& constraint,
                                                              const ParserStateMap& parser_states,
                                                              const artifact::DynamicMaskVocab& vocab,
                                                              const lexer::Tokenizer& walk, PartitionMemos* memos,
                                                              const BlockedByRecord& blocked_of, bool& foldable,
                                                              std::span<std::uint32_t> kept) {
  foldable = false;
  struct Group {
    const glr::ParserGss* graph;
    absl::InlinedVector<std::pair<std::uint32_t, std::uint32_t>, 8> states;
  };
  absl::InlinedVector<Group, 8> groups;
  // A long counted run holds a graph per start of its lexeme: past a few
  // groups they are found by their top, not by a scan of every group.
  GroupsByTop group_of_top;
  for (const auto& [k, graph] : parser_states) {
    const std::size_t at = group_of_top.find_or_add(graph.top().get(), groups.size(), [&](std::size_t g) {
      return groups[g].graph->top().get();
    });
    if (at == groups.size()) groups.push_back(Group{&graph, {}});
    groups[at].states.emplace_back(k, vocab.mask_runtime_state(k));
  }
  bool kept_apart = false;
  bool kept_overlapping = false;
  if (vocab.mask_source_subset_to_state() && !vocab.mask_source_subset_to_state()->empty()) {
    for (Group& group : groups) {
      std::sort(group.states.begin(), group.states.end());
      group.states.erase(std::unique(group.states.begin(), group.states.end()), group.states.end());
      if (group.states.size() < 2) continue;
      absl::InlinedVector<std::uint32_t, 8> sources;
      for (const auto& [k, m] : group.states) sources.push_back(k);
      if (const std::optional<std::uint32_t> merged =
              vocab.mask_runtime_state_for_source_states(*constraint.tokenizer, sources)) {
        group.states.resize(1);
        group.states[0].second = *merged;
        continue;
      }
      if (!split_states_disjoint(walk, group.states)) {
        kept_overlapping = true;
      } else {
        kept_apart = true;
      }
    }
  }
  foldable = kept_apart && !kept_overlapping;
  absl::InlinedVector<Seed, 16> seeds;
  constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();
  // A root narrowed to its parser's terminals is never kept (roots_of).
  const std::uint32_t initial = vocab.mask_runtime_state(0);
  const auto keepable = [&](std::uint32_t k, std::uint32_t m) { return !kept.empty() && !may_narrow(k, m, initial); };
  for (Group& group : groups) {
    // The states whose roots' masks are kept are done; a graph with a kept
    // mask carries no guard.
    if (!kept.empty()) {
      const auto known = [&](const std::pair<std::uint32_t, std::uint32_t>& km) {
        return keepable(km.first, km.second) && memos->root_masks.take(*group.graph, km.second, kept);
      };
      group.states.erase(std::remove_if(group.states.begin(), group.states.end(), known), group.states.end());
      if (group.states.empty()) continue;
    }
    std::optional<AccumulatorParts> parts;
    if (memos != nullptr) parts = remembered_partition(*group.graph, *memos);
    if (!parts) parts = group.graph->partition_by_accumulator_at_most(PartitionMemos::kKeptAccs, kUnbounded);
    const bool unguarded = parts && parts->size() == 1 && (*parts)[0].second.is_unguarded();
    if (!parts) {
      Expected<std::vector<GuardedPart>, std::string> guarded = parts_by_blocked_tokens(*group.graph, blocked_of, memos);
      if (!guarded) return Unexpected(std::move(guarded).error());
      for (GuardedPart& part : *guarded) {
        glr::ParserGss stacks = part.part.apply<glr::DisallowAlternatives>([](const glr::UnitAcc&) {
          return glr::DisallowAlternatives();
        });
        for (const auto& [k, m] : group.states) seeds.push_back(Seed{stacks, k, m, part.record, part.cleared});
      }
      continue;
    }
    for (auto& [part, accumulator] : *parts) {
      glr::ParserGss stacks = part.apply<glr::DisallowAlternatives>([](const glr::UnitAcc&) {
        return glr::DisallowAlternatives();
      });
      for (const glr::TerminalsDisallowed& record : accumulator.records()) {
        for (const auto& [k, m] : group.states) {
          seeds.push_back(Seed{stacks, k, m, record});
          if (unguarded && keepable(k, m)) seeds.back().kept_graph = group.graph;
        }
      }
    }
  }
  return std::move(seeds);
}

// The roots of the seeds. A root starts from the raw configuration of its
// mask state, except an unguarded root at the lexer's start whose parser
// admits at most 16 terminals (the ignore terminal counted): it starts from
// the start configuration narrowed to them, when the walk scans the
// constraint's own tokenizer. Narrowing never meets the first-match lane:
// the lexer's start state is no virtual residual state.
Expected<Roots, std::string> roots_of(std::span<const Seed> seeds, const artifact::DynamicMaskVocab& vocab,
                                      DynamicNfaScanCache& scan, const GlrWalkConstraint& walk,
                                      const DynamicMaskSettings& settings) {
  Roots roots;
  GroupsByTop roots_of_top;
  const std::uint32_t initial = vocab.mask_runtime_state(0);
  for (const Seed& seed : seeds) {
    DynamicBranch<glr::ParserGss> root;
    root.raw_state = seed.tokenizer_state;
    root.stacks = seed.stacks;
    root.initial_guards =
        InitialPruneGuard::of_record(seed.record, [&](std::uint32_t t) { return vocab.mask_runtime_state(t); });
    root.cleared = seed.cleared;
    // Roots of one stack part share one admission memo, the first such
    // root's (the walk tells stacks apart by their graph's top).
    if (settings.root_admission_memo) {
      const std::size_t first = roots_of_top.find_or_add(root.stacks.top().get(), roots.size(), [&](std::size_t r) {
        return roots[r].stacks.top().get();
      });
      if (first != roots.size() && roots[first].admission_memo != nullptr) {
        root.admission_memo = roots[first].admission_memo;
      } else {
        root.admission_memo = std::make_shared<RootAdmissionMemo<glr::ParserGss>>();
        root.admission_memo->stacks = root.stacks;
        root.admission_memo->owner = &walk;
        root.admission_memo->asserted = settings.assert_root_admission_memo;
      }
    }
    std::optional<std::uint32_t> narrowed;
    if (may_narrow(seed.tokenizer_state, seed.mask_state, initial) && scan.own_tokenizer() &&
        (!root.guarded() || scan.projects())) {
      base::BitSet admitted = parser_admission_with_root_memo(walk, seed.stacks, root.admission_memo.get());
      if (const std::optional<std::uint32_t> ignore = walk.ignore_terminal(); ignore && *ignore < admitted.len()) {
        admitted.set(*ignore);
      }
      if (admitted.count_ones() <= 16) {
        Expected<std::optional<std::uint32_t>, std::string> c = scan.config_for_parser_admitted(initial, admitted);
        if (!c) return Unexpected(std::move(c).error());
        narrowed = *c;
        if (narrowed.has_value()) {
          const base::BitSet& future = scan.config_future(*narrowed);
          bool inside = true;
          for (const std::uint32_t t : scan.config_matched_terminals(*narrowed)) {
            inside = inside && t < admitted.len() && admitted.contains(t);
          }
          for (const std::uint32_t t : future.to_u32_vec()) {
            inside = inside && t < admitted.len() && admitted.contains(t);
          }
          root.parser_projected = true;
          root.futures_admitted = inside;
        }
      }
    }
    if (narrowed.has_value()) {
      root.lexer_state = *narrowed;
    } else {
      Expected<std::uint32_t, std::string> config = scan.config_for_raw_start(seed.mask_state);
      if (!config) return Unexpected(std::move(config).error());
      root.lexer_state = *config;
    }
    roots.push_back(std::move(root));
  }
  return roots;
}

}  // namespace

std::optional<AccumulatorParts> remembered_partition(const glr::ParserGss& graph, PartitionMemos& memos) {
  if (!graph.top()->is_branch() || glr::upper_depth(*graph.top()) < PartitionMemos::kRememberedDepth) {
    return std::nullopt;
  }
  const PartitionMemos::Accs accs = glr::distinct_accumulators(graph, memos.accs);
  if (!accs) return std::nullopt;
  // A graph whose new accumulators would pass the tags' room starts them
  // afresh, with the parts kept under the old tags: a long output meets ever
  // new accumulators, and its later graphs keep their memo.
  const auto untagged = [&](const glr::DisallowAlternatives& acc) {
    return std::find(memos.tagged.begin(), memos.tagged.end(), acc) == memos.tagged.end();
  };
  if (memos.tagged.size() + std::count_if(accs->begin(), accs->end(), untagged) > PartitionMemos::kTaggedAccs) {
    memos.tagged.clear();
    memos.parts.clear();
  }
  std::vector<std::uint64_t> tags;
  for (const glr::DisallowAlternatives& acc : *accs) {
    auto it = std::find(memos.tagged.begin(), memos.tagged.end(), acc);
    if (it == memos.tagged.end()) it = memos.tagged.insert(memos.tagged.end(), acc);
    tags.push_back(static_cast<std::uint64_t>(it - memos.tagged.begin()));
  }
  AccumulatorParts parts;
  for (std::size_t i = 0; i < accs->size(); ++i) {
    const glr::DisallowAlternatives& acc = (*accs)[i];
    auto only = [&](const glr::DisallowAlternatives& x) -> std::optional<glr::UnitAcc> {
      if (x == acc) return glr::UnitAcc{};
      return std::nullopt;
    };
    parts.emplace_back(graph.apply_and_prune<glr::UnitAcc>(only, memos.parts, tags[i]), acc);
  }
  return parts;
}

Expected<const artifact::DynamicMaskVocab*, std::string> runtime_dynamic_mask_vocab(const Constraint& constraint) {
  // A loaded static body stores no dynamic-mask vocabulary; a dynamic fill
  // (the equivalence check's reference) builds one from its token bytes.
  if (constraint.dynamic_tables.dynamic_mask_vocab.initialized() || token_bytes_count(constraint) != 0) {
    return &constraint.dynamic_mask_vocab_for_runtime();
  }
  return Unexpected(std::string("constraint has no dynamic-mask vocabulary"));
}

GlrWalkConstraint dynamic_walk_constraint(const Constraint& constraint, std::uint64_t generation) {
  if (constraint.template_parser) return GlrWalkConstraint::for_template_parser(constraint, generation);
  return GlrWalkConstraint(constraint.retained_table(), constraint.ignore_terminal, generation, constraint.tokenizer.get());
}

namespace {

// The map with a counted run's counts (CountedRun) seeded once, as the
// union of their chained parts at count 1's state, when the map holds the
// run where the commit left it, every count reads through count 1's mask
// state, and the run's terminal is that state's only live one. A count's
// other stacks are inert on that terminal and add no token: a token from a
// count state completes the terminal or stays inside it. A token is
// allowed when some stack allows it, so the union's one walk answers for
// every count. None otherwise.
//
// With `classes` (the walk's horizon classes, when the request takes them)
// a count may read through any mask state of count 1's class instead: no
// token tells such states apart, so count 1's answers for it. The run may
// then have several terminals when count 1's live ones are among them and
// the ignore terminal is not: the other stacks are inert on all of them.
std::optional<ParserStateMap> united_count_states(const ParserStateMap& states, const CountedRun& run,
                                                  const artifact::DynamicMaskVocab& vocab,
                                                  const lexer::Tokenizer& walk, const HorizonClasses* classes,
                                                  std::optional<std::uint32_t> ignore) {
  constexpr std::size_t kMinCounts = 16;
  std::size_t n = run.united_counts;
  const ParserGss* stacks = &run.united;
  if (run.runtime == nullptr || n < kMinCounts) return std::nullopt;
  const std::uint32_t m = vocab.mask_runtime_state(run.first);
  // Near the bound the last counts read through other mask states (or
  // classes): the prefix before them is seeded once, those after one by one.
  const auto seed_prefix = [&](const CountPrefix& prefix) {
    if (prefix.counts >= n) return true;
    if (prefix.apart_counts != prefix.counts || prefix.apart_counts < kMinCounts) return false;
    n = prefix.apart_counts;
    stacks = &prefix.apart;
    return true;
  };
  const bool by_state = run.by_mask_state.source == &vocab;
  if (classes != nullptr && by_state && run.by_class.source == classes &&
      run.by_class.counts > run.by_mask_state.counts) {
    if (!seed_prefix(run.by_class)) return std::nullopt;
  } else if (by_state) {
    if (!seed_prefix(run.by_mask_state)) return std::nullopt;
  } else {
    for (std::size_t k = 1; k < n; ++k) {
      if (vocab.mask_runtime_state(run.state_of(k)) != m) return std::nullopt;
    }
  }
  base::BitSet live(walk.num_terminals());
  live.union_with(walk.state_finalizers(m));
  live.union_with(walk.state_futures(m));
  if (run.terminals.size() == 1) {
    const std::uint32_t terminal = run.terminals[0];
    if (terminal >= live.len() || !live.contains(terminal) || live.count_ones() != 1) return std::nullopt;
  } else {
    if (classes == nullptr || live.count_ones() == 0) return std::nullopt;
    if (ignore && *ignore < live.len() && live.contains(*ignore)) return std::nullopt;
    for (const std::uint32_t t : live.to_u32_vec()) {
      if (std::find(run.terminals.begin(), run.terminals.end(), t) == run.terminals.end()) return std::nullopt;
    }
  }
  return run.with_counts_united(states, n, *stacks);
}

// Lexer entries a mask unites by their horizon classes from this many on:
// below it a root per entry costs less than reading the classes.
constexpr std::size_t kHorizonUnitedMinEntries = 32;
// The levels a mask's horizon unions may meet (horizon_union_work, a few
// microseconds each): a class of deep counts that branch at every level
// costs its depth per member, and past some 32,000 levels walking the rest
// a root each is the cheaper road.
constexpr std::uint64_t kHorizonUnionMaxWork = std::uint64_t{1} << 15;
// States and transitions the classes' rounds may examine, once a
// constraint (a fraction of a second, and a key per state at a time: tens
// of MB at most); past it every mask keeps a root per entry.
constexpr std::uint64_t kHorizonClassesMaxWork = std::uint64_t{1} << 22;

// The horizon classes of the tokenizer the walk steps, for tokens up to
// `horizon` bytes; null when they cannot be read for it. They are read once
// a constraint, for the first walk tokenizer that asks.
const HorizonClasses* walk_horizon_classes(const Constraint& constraint, const lexer::Tokenizer& walk,
                                           std::uint64_t horizon) {
  const std::shared_ptr<const HorizonClasses>& classes = constraint.horizon_classes.get_or_init([&] {
    std::optional<HorizonClasses> read = horizon_classes(walk, horizon, kHorizonClassesMaxWork);
    return read ? std::make_shared<const HorizonClasses>(std::move(*read)) : nullptr;
  });
  if (classes == nullptr || classes->tokenizer != walk.identity() || classes->horizon != horizon) return nullptr;
  return classes.get();
}

// Whether `states` holds at least `n` stack graphs of distinct tops: the
// entries under one graph already walk as one root (seeds_of).
bool many_distinct_graphs(const ParserStateMap& states, std::size_t n) {
  if (states.size() < n) return false;
  absl::flat_hash_set<const void*> tops;
  for (const auto& [k, graph] : states) {
    if (tops.insert(graph.top().get()).second && tops.size() >= n) return true;
  }
  return false;
}

// About what uniting `graph` into its class's union costs: the union meets
// its stacks level by level down to where they branch (a run of values is
// shared along its length in a step, but the levels under it that branch
// are met one by one).
std::uint64_t horizon_union_work(const ParserGss& graph) {
  if (graph.is_empty()) return 1;
  const auto& top = graph.top();
  if (!top->is_interface()) return std::uint64_t{graph.max_depth()} + 1;
  const glr::LowerPtr& lower = top->interface().lower;
  return std::uint64_t{lower->is_segment() ? lower->segment().below->depth : lower->depth} + 1;
}

// `states` with the entries of each horizon class seeded once, as the union
// of their graphs at the class's first entry; none when no two entries
// share a class. An entry's class is that of the mask state the walk
// starts it from, which answers every token as the entry's lexer state
// does; a token lexes alike from every state of a class and is allowed
// when some stack allows it, so the union's one root answers for every
// entry it stands for.
std::optional<ParserStateMap> horizon_united_states(const ParserStateMap& states, const HorizonClasses& classes,
                                                    const artifact::DynamicMaskVocab& vocab) {
  if (states.unordered()) return std::nullopt;
  absl::flat_hash_map<std::uint32_t, std::size_t> first_of_class;
  ParserStateMap::Entries united;
  bool merged = false;
  std::uint64_t work = 0;
  for (const auto& [k, graph] : states) {
    const std::optional<std::uint32_t> m = vocab.find_mask_runtime_state(k);
    if (!m || *m >= classes.of_state.size()) {
      united.emplace_back(k, graph);
      continue;
    }
    const auto [it, added] = first_of_class.try_emplace(classes.of_state[*m], united.size());
    if (added) {
      united.emplace_back(k, graph);
      continue;
    }
    // Past the budget an entry keeps its own root: any part of a class
    // united answers for its members as the whole class would.
    const std::uint64_t cost = horizon_union_work(graph);
    if (work + cost > kHorizonUnionMaxWork) {
      united.emplace_back(k, graph);
      continue;
    }
    work += cost;
    united[it->second].second = merge_stack_graphs(united[it->second].second, graph);
    merged = true;
  }
  if (!merged) return std::nullopt;
  ParserStateMap out;
  out.adopt_ascending(std::move(united));
  return out;
}

// Walks alone each root whose seed carries a kept graph and whose key the
// last mask met too (any such root beside a guarded one), ORs its mask into
// `kept` and keeps it (its nonzero words) for the next mask; `roots` is left
// with the others.
template <typename Blocked>
Expected<void, std::string> walk_and_keep_roots(const GlrWalkConstraint& walk_constraint,
                                                const artifact::DynamicMaskVocab& vocab, const MaskPlan& plan,
                                                const absl::InlinedVector<Seed, 16>& seeds, Roots& roots,
                                                DynamicNfaScanCache& scan, const Blocked& blocked,
                                                const DynamicMaskSettings& settings,
                                                std::vector<std::uint32_t>& kept, RootMasks& root_masks) {
  const std::size_t n = kept.size();
  Roots rest;
  // Each walk starts from zeros: the words a walk set are cleared as they
  // are kept.
  std::vector<std::uint32_t> one(n, 0u);
  // Beside a guarded root the dispatch walks roots one by one, so keeping
  // such a walk costs nothing the joint walk would have shared.
  const bool one_by_one = std::any_of(roots.begin(), roots.end(), [](const auto& r) { return r.guarded(); });
  for (std::size_t i = 0; i < roots.size(); ++i) {
    if (seeds[i].kept_graph == nullptr ||
        !(one_by_one || root_masks.met_before(*seeds[i].kept_graph, seeds[i].mask_state))) {
      rest.push_back(std::move(roots[i]));
      continue;
    }
    Expected<bool, std::string> alone = try_full_walk_mask_in_output_scope(
        walk_constraint, vocab, plan, std::span<const DynamicBranch<glr::ParserGss>>(&roots[i], 1), scan,
        std::span<std::uint32_t>(one), std::nullopt, blocked, settings);
    if (!alone) return Unexpected(std::move(alone).error());
    if (!*alone) return Unexpected(std::string("strict full vocabulary walk unexpectedly declined"));
    RootMasks::Words set;
    for (std::size_t j = 0; j < n; ++j) {
      if (one[j] == 0) continue;
      kept[j] |= one[j];
      set.emplace_back(static_cast<std::uint32_t>(j), one[j]);
      one[j] = 0;
    }
    root_masks.keep(*seeds[i].kept_graph, seeds[i].mask_state, std::move(set));
  }
  roots.swap(rest);
  return {};
}

// The walk's words, narrowed to the candidates, join the caller's.
void join_walked(std::span<const std::uint32_t> walked, std::optional<std::span<const std::uint32_t>> candidates,
                 std::span<std::uint32_t> words) {
  for (std::size_t j = 0; j < walked.size(); ++j) {
    std::uint32_t w = walked[j];
    if (candidates && j < candidates->size()) w &= (*candidates)[j];
    words[j] |= w;
  }
}

// Whether less than `min_us` passed since `start` (never without a start).
bool faster_than(std::optional<Clock::time_point> start, std::uint64_t min_us) {
  return start && std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - *start).count() <
                      static_cast<std::int64_t>(min_us);
}

}  // namespace

Expected<void, std::string> fill_mask_dynamic_impl(const Constraint& constraint, const ParserStateMap& state_map,
                                                   std::uint64_t generation, std::span<std::uint32_t> words,
                                                   bool additive,
                                                   std::optional<std::span<const std::uint32_t>> candidates,
                                                   const DynamicMaskSettings* lookup, PartitionMemos* memos,
                                                   const CountedRun* run) {
  // The exact path serves a composed constraint whose states are scoped, in
  // the coordinate of its offset union.
  std::optional<ParserStateMap> exact;
  if (uses_scoped_state_coordinate(constraint)) exact = commit::exact_path_state_map(constraint, state_map);
  const ParserStateMap& parser_states = exact ? *exact : state_map;
  // The entries checked the caller's buffer: `words` is the body.
  const std::size_t n = words.size();

  Expected<const artifact::DynamicMaskVocab*, std::string> vocab_or = runtime_dynamic_mask_vocab(constraint);
  if (!vocab_or) return Unexpected(std::move(vocab_or).error());
  const artifact::DynamicMaskVocab& vocab = **vocab_or;
  // Fixed when the constraint was finished.
  const MaskPlan plan = constraint.mask_plan();

  // Every switch of the request, read once: by the caller (a state reads
  // them where it starts), else here (the walk's part after a missed
  // lookup); nothing below reads one.
  DynamicMaskSettings settings = lookup != nullptr ? *lookup : DynamicMaskSettings::read_lookup(generation);
  const bool profiling = settings.profiling;
  const bool prewalk_profile = settings.prewalk_profile;
  // The entry's own lines print under the lookup's profile switches.
  const diag::Sink lines = diag::Sink::when(profiling || prewalk_profile);
  std::optional<Clock::time_point> total_clock;
  std::optional<Clock::time_point> prewalk_clock;
  if (profiling) total_clock = Clock::now();
  if (prewalk_profile) prewalk_clock = Clock::now();
  const bool key_only = settings.cache_key_only;
  const bool lookup_only = settings.cache_lookup_only;
  const std::uint64_t min_store = settings.cache_min_store_us;

  // The result cache.
  std::optional<DynamicMaskLookupQuery> query;
  if (!additive && settings.result_cache) {
    query = dynamic_mask_lookup_query_for_vocab(constraint, parser_states, vocab, settings.terminal_observation_cache);
  }
  const double key_ms = ms_since(total_clock);
  std::optional<Clock::time_point> store_clock;
  if (!key_only && query) {
    if (copy_result_cache_hit(vocab, *query, words)) {
      if (profiling) {
        lines.line("[quenlor/profile][dynamic_mask] generation=%llu cache_hit=true key_ms=%.3f total_ms=%.3f",
                   static_cast<unsigned long long>(generation), key_ms, ms_since(total_clock));
      }
      return {};
    }
  }
  if (!settings.walk_read) settings.read_walk(generation);
  if (!key_only && query && min_store != 0 && !lookup_only) store_clock = Clock::now();

  // The walk scans the vocabulary's mask tokenizer (determinized when one
  // is), else the constraint's own.
  const lexer::Tokenizer* walk_tokenizer = vocab.walk_tokenizer();
  DynamicNfaScanCache scan(walk_tokenizer ? *walk_tokenizer : *constraint.tokenizer,
                           settings.parser_lexer_projection, walk_tokenizer == nullptr, settings.scan);
  if (profiling) {
    lines.line("[quenlor/profile][dynamic_mask_config] tokenizer_states=%u epsilon=%s exact_tokenizer_states=%u "
               "projected=%s",
               scan.tokenizer().num_states(), scan.epsilon_free() ? "false" : "true",
               constraint.tokenizer->num_states(), walk_tokenizer ? "true" : "false");
  }
  const double seed_ms = ms_since(prewalk_clock);
  bool foldable = false;
  BlockedRecords request_blocked;
  BlockedRecords& blocked_records = memos != nullptr ? memos->blocked : request_blocked;
  const auto blocked_of = [&](const glr::TerminalsDisallowed& record) -> Expected<BlockedMask, std::string> {
    if (const BlockedMask* kept = blocked_records.find(record)) return *kept;
    BlockedMask blocked;
    const std::optional<InitialPruneGuard> guard =
        InitialPruneGuard::of_record(record, [&](std::uint32_t t) { return vocab.mask_runtime_state(t); });
    if (guard) {
      Expected<BlockedMask, std::string> b =
          blocked_output_mask(*guard, constraint, vocab, n, diag::Sink::when(settings.profile_all),
                              settings.possible_match_tokens, settings.scan);
      if (!b) return Unexpected(std::move(b).error());
      blocked = std::move(*b);
    }
    blocked_records.keep(record, blocked);
    return blocked;
  };
  // The walk's seeds: a counted run's counts once (the result cache and
  // the corrections read the state's own map).
  const auto classes_of_walk = [&]() -> const HorizonClasses* {
    if (!vocab.initialized() || vocab.trie() == nullptr || vocab.trie()->nodes.empty()) return nullptr;
    return walk_horizon_classes(constraint, scan.tokenizer(), vocab.trie()->nodes[0].subtree_max_byte_len);
  };
  std::optional<ParserStateMap> united;
  if (run != nullptr && !exact && settings.united_count_roots) {
    // The classes are read for a run the mask states alone do not unite.
    const bool by_class = settings.united_count_classes && run->runtime != nullptr &&
                          (run->terminals.size() > 1 || run->by_mask_state.counts < run->united_counts);
    united = united_count_states(parser_states, *run, vocab, scan.tokenizer(), by_class ? classes_of_walk() : nullptr,
                                 constraint.ignore_terminal);
  }
  const ParserStateMap& counted_states = united ? *united : parser_states;
  std::optional<ParserStateMap> horizon_united;

  if (!exact && settings.horizon_united_roots && many_distinct_graphs(counted_states, kHorizonUnitedMinEntries)) {
    if (const HorizonClasses* classes = classes_of_walk()) {
      horizon_united = horizon_united_states(counted_states, *classes, vocab);
    }
  }
  const ParserStateMap& seeded_states = horizon_united ? *horizon_united : counted_states;
  // With many states, unguarded roots of graphs the last mask met take
  // their kept masks into `kept`; the others are walked alone and kept.
  const bool keep_roots = memos != nullptr && settings.kept_root_masks &&
                          parser_states.size() >= PartitionMemos::kManyStates;
  std::vector<std::uint32_t> kept(keep_roots ? n : 0, 0u);
  if (keep_roots) memos->root_masks.begin_mask();
  Expected<absl::InlinedVector<Seed, 16>, std::string> seeded =
      seeds_of(constraint, seeded_states, vocab, scan.tokenizer(), memos, blocked_of, foldable, kept);
  if (memos != nullptr) memos->end_scan();
  if (!seeded) return Unexpected(std::move(seeded).error());
  const absl::InlinedVector<Seed, 16>& seeds = *seeded;
  if (foldable && scan.epsilon_free() && plan.table == MaskTableKind::Flat16) {
    scan.set_subset_union_mode(true);
    if (profiling) lines.line("[quenlor/profile][dynamic_mask_config] subset_union_mode=true");
  }
  const double partition_ms = ms_since(prewalk_clock) - seed_ms;
  const GlrWalkConstraint walk_constraint = dynamic_walk_constraint(constraint, generation);
  Expected<Roots, std::string> roots = roots_of(seeds, vocab, scan, walk_constraint, settings);
  if (!roots) return Unexpected(std::move(roots).error());
  if (prewalk_profile) {
    const double total = ms_since(prewalk_clock);
    lines.line("[quenlor/profile][dynamic_prewalk_phases] seed_ms=%.3f partition_ms=%.3f root_ms=%.3f "
               "total_ms=%.3f roots=%zu",
               seed_ms, partition_ms, total - seed_ms - partition_ms, total, roots->size());
  }

  std::vector<std::uint32_t> scratch;
  const bool direct = !additive && !candidates;
  if (!direct) scratch.assign(n, 0);
  const std::span<std::uint32_t> out = direct ? words : std::span<std::uint32_t>(scratch);
  const double prewalk_ms = ms_since(total_clock);
  const std::optional<Clock::time_point> walk_clock = profiling ? std::optional(Clock::now()) : std::nullopt;

  const auto blocked = [&](const InitialPruneGuard& guard, std::size_t len) {
    return blocked_output_mask(guard, constraint, vocab, len, diag::Sink::when(settings.profile_all),
                               settings.possible_match_tokens, settings.scan);
  };
  // A token is allowed when some root allows it: the kept roots' masks
  // join the walk of the others.
  if (keep_roots) {
    Expected<void, std::string> alone = walk_and_keep_roots(walk_constraint, vocab, plan, seeds, *roots, scan,
                                                            blocked, settings, kept, memos->root_masks);
    if (!alone) return alone;
  }
  Expected<bool, std::string> walked = try_full_walk_mask_in_output_scope(
      walk_constraint, vocab, plan, std::span<const DynamicBranch<glr::ParserGss>>(roots->data(), roots->size()), scan, out,
      std::nullopt, blocked, settings);
  if (!walked) return Unexpected(std::move(walked).error());
  if (!*walked) return Unexpected(std::string("strict full vocabulary walk unexpectedly declined"));
  if (keep_roots) {
    for (std::size_t j = 0; j < n; ++j) out[j] |= kept[j];
    memos->root_masks.end_mask();
  }
  apply_token_corrections(constraint, parser_states, out);

  if (!direct) join_walked(scratch, candidates, words);
  if (profiling) {
    lines.line("[quenlor/profile][dynamic_mask] generation=%llu full_walk=true layout=%s tokenizer_states=%u "
               "prewalk_ms=%.3f full_walk_ms=%.3f total_ms=%.3f",
               static_cast<unsigned long long>(generation), layout_name(plan.table), scan.tokenizer().num_states(),
               prewalk_ms, ms_since(walk_clock), ms_since(total_clock));
  }
  if (!key_only && !lookup_only && query) store_result_cache(vocab, *query, words, faster_than(store_clock, min_store));
  return {};
}

void prime_dynamic_start_mask(const Constraint& constraint) {
  if (constraint.mask_engine() != MaskEngine::Dynamic || !DynamicRebuildSettings::read().start_priming ||
      !constraint.dynamic_tables.dynamic_mask_vocab.initialized()) {
    return;
  }
  const diag::ScopedMute mute;
  try {
    const ParserStateMap start = initial_state_map(constraint);
    std::vector<std::uint32_t> words(body_mask_len(constraint), 0u);
    (void)fill_mask_dynamic_impl(constraint, start, 0, words, false, std::nullopt);
    prime_candidate_road_start_mask(constraint);
  } catch (const std::exception&) {
    // Dropped on purpose: see the header.
  }
}

bool uses_recursive_provider_coordinates(const Constraint& constraint) {
  const auto& overlay = constraint.composition.static_dynamic_overlay;
  if (!overlay || overlay->segmented_parser_components.empty() || !overlay->segmented_mask_authoritative ||
      overlay->segmented_parser_links.empty()) {
    return false;
  }
  return std::none_of(overlay->segmented_parser_components.begin(), overlay->segmented_parser_components.end(),
                      [](const SegmentedParserComponent& component) {
                        if (!component.boundary) return false;
                        const auto& backend = component.boundary->backend;
                        if (std::holds_alternative<BoundaryBackendDynamicTerminalTrie>(backend)) return true;
                        const auto* parser = std::get_if<BoundaryBackendStaticParser>(&backend);
                        return parser != nullptr && (parser->parser == nullptr || !parser->parser->recursive_parser_dwa);
                      });
}

// The kernel selection's instances for the GLR walk constraint (see the
// ends of dispatch.h); the kernels behind them are compiled in their own
// units.
QUENLOR_DISPATCH_GLR_INSTANCE();

namespace full_walk_dense {
QUENLOR_DENSE_ROADS_GLR_INSTANCES();
}  // namespace full_walk_dense

}  // namespace quenlor::runtime::dynamic_mask
