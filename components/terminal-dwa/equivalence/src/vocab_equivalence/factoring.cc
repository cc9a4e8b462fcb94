// First-transition factoring and the literal row quotient.
#include "quenlor/terminal_dwa/vocab_equivalence/factoring.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <tuple>

#include <absl/container/flat_hash_map.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "quenlor/base/mix.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/state_equivalence/switches.h"
#include "quenlor/terminal_dwa/vocab_equivalence/driver.h"
#include "signature_internal.h"

namespace quenlor::terminal_dwa::vocab_equiv {
namespace {

using detail::Clock;
using detail::ms_since;

constexpr std::uint64_t kPhi = 0x9E3779B97F4A7C15ull;
constexpr std::uint64_t kRowSeed = 0x165667B19E379F9Bull;
constexpr std::uint64_t kDeadTarget = ~std::uint64_t{0};

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b;
}
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

struct Bucket {
  std::vector<std::uint32_t> tokens;
  std::vector<std::uint64_t> targets;
};

struct BucketResult {
  std::vector<std::vector<std::uint32_t>> classes;
  double signature_ms = 0;
  double grouping_ms = 0;
  TrieWalkChunkStats stats;
};

// Merges buckets with equal target lists into the first one met; tokens
// keep their group ids, so merged classes never mix first classes.
std::vector<Bucket> merge_equal_targets(std::vector<Bucket> buckets) {
  std::map<std::vector<std::uint64_t>, std::size_t> first;
  std::vector<Bucket> out;
  for (Bucket& b : buckets) {
    auto [it, fresh] = first.try_emplace(b.targets, out.size());
    if (fresh) {
      out.push_back(std::move(b));
    } else {
      std::vector<std::uint32_t>& into = out[it->second].tokens;
      into.insert(into.end(), b.tokens.begin(), b.tokens.end());
    }
  }
  return out;
}

using SignedTokens = std::vector<std::pair<std::uint32_t, std::uint64_t>>;

// A bucket's targets folded through the bounded row quotient: one state
// per block with the summed weights of the targets in it (the positions'
// powers of phi), and the base of the whole target list. A signature is
// linear in its words (base + sum of weight * (word - dead code)) and
// targets of one block give equal words, so walking the folded list gives
// the very signature the walk over every target gives; dead targets add
// nothing.
struct FoldedTargets {
  std::uint64_t base = kEmptyBatchSignature;
  std::vector<std::uint64_t> states, weights;
};

FoldedTargets fold_targets(const Dfa& dfa, const std::vector<std::uint64_t>& targets,
                           const std::vector<std::uint32_t>& block_of) {
  FoldedTargets out;
  const std::size_t n = targets.size();
  std::uint64_t weight = 1;
  std::vector<std::uint64_t> weights(n);
  for (std::size_t i = n; i-- > 0;) {
    weights[i] = weight;
    weight *= kSignatureMultiplier;
  }
  for (std::size_t i = 0; i < n; ++i) out.base = out.base * kSignatureMultiplier + dfa.dead_code;
  absl::flat_hash_map<std::uint32_t, std::size_t> slot;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t t = targets[i];
    if (t == kDeadTarget) continue;
    const auto [it, fresh] = slot.try_emplace(block_of[t], out.states.size());
    if (fresh) {
      out.states.push_back(t);
      out.weights.push_back(0);
    }
    out.weights[it->second] += weights[i];
  }
  return out;
}

// The bounded row quotient's blocks, good for remainders of at most
// `depth` bytes.
struct BoundedBlocks {
  std::vector<std::uint32_t> block_of;
  std::uint64_t depth = 0;
};

// Remainder signatures of `chunk` from every target (dead targets walk as
// dead states); with blocks, the tokens they cover walk the folded targets
// (chunk order kept within each part).
std::pair<SignedTokens, TrieWalkChunkStats> remainder_signatures(const Dfa& dfa, std::span<const std::string> tokens,
                                                                 std::span<const std::uint32_t> chunk,
                                                                 const std::vector<std::uint64_t>& targets,
                                                                 const BoundedBlocks* blocks, ScratchPool& pool,
                                                                 bool profile, double& ms,
                                                                 const VocabEquivalenceSettings& settings) {
  const Clock::time_point start = Clock::now();
  ScratchLease lease = pool.checkout(targets.size(), dfa.num_groups);
  std::pair<SignedTokens, TrieWalkChunkStats> out;
  if (blocks == nullptr) {
    out = trie_walk_chunk_signatures_from_prefix(dfa, tokens, chunk, targets, 1, lease.worker_mut(), profile,
                                                 settings);
  } else {
    std::vector<std::uint32_t> covered, longer;
    for (std::uint32_t t : chunk) (tokens[t].size() - 1 <= blocks->depth ? covered : longer).push_back(t);
    const FoldedTargets folded = fold_targets(dfa, targets, blocks->block_of);
    if (folded.states.empty()) {
      for (std::uint32_t t : covered) out.first.emplace_back(t, folded.base);
    } else {
      out = trie_walk_chunk_weighted_words_from_prefix(dfa, tokens, covered, folded.states, folded.weights, 1,
                                                       lease.worker_mut(), profile, settings);
      for (auto& [t, sig] : out.first) sig += folded.base;
    }
    if (!longer.empty()) {
      auto [rest, st] = trie_walk_chunk_signatures_from_prefix(dfa, tokens, longer, targets, 1, lease.worker_mut(),
                                                               profile, settings);
      out.first.insert(out.first.end(), rest.begin(), rest.end());
      out.second.add(st);
    }
  }
  ms += ms_since(start);
  return out;
}

// Tokens of one (group id, signature) form a class; classes ascending and
// ordered by their first token.
void group_signed(const SignedTokens& signed_tokens, const std::vector<std::uint64_t>& group_of,
                  BucketResult& result) {
  const Clock::time_point start = Clock::now();
  absl::flat_hash_map<std::pair<std::uint64_t, std::uint64_t>, std::size_t> index;
  for (const auto& [t, sig] : signed_tokens) {
    auto [it, fresh] = index.try_emplace(std::make_pair(group_of[t], sig), result.classes.size());
    if (fresh) result.classes.emplace_back();
    result.classes[it->second].push_back(t);
  }
  for (auto& c : result.classes) std::sort(c.begin(), c.end());
  std::sort(result.classes.begin(), result.classes.end());
  result.grouping_ms += ms_since(start);
}

void add_stats(TrieWalkChunkStats& into, const TrieWalkChunkStats& from) { into.add(from); }

}  // namespace

bool first_transition_factor_moderate_extension_enabled(std::uint64_t tokens, std::uint64_t states,
                                                        std::uint64_t groups) {
  if (tokens < 1024 || tokens > 8192) return false;
  if (states == 0) return true;
  return default_vocab_batch_size(states, groups, tokens) >= states;
}

double first_transition_factor_max_work_ratio(std::uint64_t tokens, std::uint64_t states, std::uint64_t groups,
                                              const VocabEquivalenceSettings& settings) {
  if (const auto r = settings.factor_max_work_ratio) return *r;
  return first_transition_factor_moderate_extension_enabled(tokens, states, groups) ? 0.1 : 0.05;
}

namespace {

// Labels: what a signature observes at a state (no future, groups, future
// groups), numbered by first appearance over the states in id order.
std::vector<std::uint32_t> output_labels(const Dfa& dfa, std::size_t& count) {
  using Label = std::tuple<std::uint8_t, const GroupList*, const GroupList*>;
  struct LabelHash {
    std::size_t operator()(const Label& l) const {
      std::uint64_t h = std::get<0>(l);
      for (std::uint64_t g : *std::get<1>(l)) h = h * kPhi + g + 1;
      h = h * kPhi + 0xABCDu;
      for (std::uint64_t g : *std::get<2>(l)) h = h * kPhi + g + 1;
      return static_cast<std::size_t>(base::splitmix_finalize(h));
    }
  };
  struct LabelEq {
    bool operator()(const Label& a, const Label& b) const {
      return std::get<0>(a) == std::get<0>(b) && *std::get<1>(a) == *std::get<1>(b) &&
             *std::get<2>(a) == *std::get<2>(b);
    }
  };
  const std::uint64_t n = dfa.num_states;
  absl::flat_hash_map<Label, std::uint32_t, LabelHash, LabelEq> label_ids;
  label_ids.reserve(std::min<std::uint64_t>(n, 16384));
  std::vector<std::uint32_t> label(n);
  for (std::uint64_t s = 0; s < n; ++s) {
    const Label key{dfa.no_future[s], &dfa.groups[s], &dfa.future_groups[s]};
    label[s] = label_ids.try_emplace(key, static_cast<std::uint32_t>(label_ids.size())).first->second;
  }
  count = label_ids.size();
  return label;
}

// The byte classes a remainder (a token after its first byte) reads.
std::vector<bool> literal_classes(const Dfa& dfa, std::span<const std::string> tokens) {
  std::vector<bool> literal(dfa.num_classes(), false);
  for (const std::string& t : tokens) {
    for (std::size_t i = 1; i < t.size(); ++i) literal[dfa.byte_to_class[static_cast<std::uint8_t>(t[i])]] = true;
  }
  return literal;
}

}  // namespace

std::optional<LiteralRowQuotient> exact_literal_state_row_quotient(const Dfa& dfa, const std::vector<bool>& literal,
                                                                   bool profile,
                                                                   const VocabEquivalenceSettings& settings) {
  const std::uint64_t n = dfa.num_states;
  if (n == 0 || n >= (std::uint64_t{1} << 32) || literal.size() != dfa.num_classes()) return std::nullopt;
  const Clock::time_point total = Clock::now();
  std::vector<std::uint64_t> classes;
  for (std::uint64_t c = 0; c < literal.size(); ++c) {
    if (literal[c]) classes.push_back(c);
  }
  const std::vector<std::uint32_t>& table = *dfa.transitions_by_class;
  const auto row = [&](std::uint64_t s, std::uint64_t c) -> std::uint32_t {
    return dfa.no_future[s] ? kNoTarget : table[c * n + s];
  };

  const Clock::time_point labels_start = Clock::now();
  std::size_t label_count = 0;
  const std::vector<std::uint32_t> label = output_labels(dfa, label_count);
  const double labels_ms = ms_since(labels_start);

  const Clock::time_point refine = Clock::now();
  std::vector<std::uint64_t> hash(n);
  std::vector<std::uint32_t> order(n);
  std::vector<std::uint32_t> block(n);
  // Blocks are runs of equal (label, rows) along the sort by (label, hash,
  // id); `entry(s, c)` is the row compared.
  const auto partition = [&](const auto& entry) -> std::uint64_t {
    for (std::uint64_t s = 0; s < n; ++s) {
      std::uint64_t h = kRowSeed * kPhi + label[s];
      for (std::uint64_t c : classes) h = h * kPhi + entry(s, c);
      hash[s] = h;
      order[s] = static_cast<std::uint32_t>(s);
    }
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      return std::tie(label[a], hash[a], a) < std::tie(label[b], hash[b], b);
    });
    std::vector<std::uint32_t> next(n);
    std::uint32_t id = 0;
    next[order[0]] = 0;
    for (std::uint64_t k = 1; k < n; ++k) {
      const std::uint32_t s = order[k], p = order[k - 1];
      bool same = label[s] == label[p] && hash[s] == hash[p];
      for (std::size_t i = 0; same && i < classes.size(); ++i) same = entry(s, classes[i]) == entry(p, classes[i]);
      if (!same) ++id;
      next[s] = id;
    }
    block = std::move(next);
    return std::uint64_t{id} + 1;
  };
  const std::uint64_t literal_blocks = partition(row);
  std::uint64_t blocks = literal_blocks;
  const std::uint64_t rounds = settings.literal_row_coarsening_rounds;
  if (rounds > 0) {
    // One round only: targets in one first block reach the very same states
    // on every literal string; a second round would not keep that.
    const std::vector<std::uint32_t> first = block;
    blocks = partition([&](std::uint64_t s, std::uint64_t c) -> std::uint32_t {
      const std::uint32_t t = row(s, c);
      return t == kNoTarget ? kNoTarget : first[t];
    });
  }
  const double refine_ms = ms_since(refine);
  LiteralRowQuotient out;
  out.state_to_block = std::move(block);
  out.representatives.assign(blocks, kDeadTarget);
  for (std::uint64_t s = 0; s < n; ++s) {
    std::uint64_t& r = out.representatives[out.state_to_block[s]];
    if (r == kDeadTarget) r = s;
  }
  if (profile) {
    std::fprintf(stderr,
                 "[quenlor/profile][vocab_literal_row_quotient_detail] states=%llu output_labels=%zu byte_classes=%zu "
                 "active_byte_classes=%zu literal_classes=%llu classes=%llu coarsening_rounds=%llu labels_ms=%.3f "
                 "refine_ms=%.3f total_ms=%.3f\n",
                 static_cast<unsigned long long>(n), label_count, literal.size(), classes.size(),
                 static_cast<unsigned long long>(literal_blocks), static_cast<unsigned long long>(blocks),
                 static_cast<unsigned long long>(rounds), labels_ms, refine_ms, ms_since(total));
  }
  return out;
}

namespace {

// Blocks of states whose labels agree along every string of at most
// `depth` literal bytes: `depth` rounds of row refinement from the labels,
// fewer once a round splits nothing. Remainders of at most `depth` bytes
// then read every state of a block alike, so one walk stands for all.
// Rows compare whole along a sort by hash; equal hashes of unequal rows
// can only split a block.
std::vector<std::uint32_t> bounded_row_blocks(const Dfa& dfa, const std::vector<bool>& literal, std::uint64_t depth,
                                              std::uint64_t& blocks) {
  const std::uint64_t n = dfa.num_states;
  std::vector<std::uint64_t> classes;
  for (std::uint64_t c = 0; c < literal.size(); ++c) {
    if (literal[c]) classes.push_back(c);
  }
  // Rows state by state, so that each round reads them in order.
  const std::size_t k = classes.size();
  const std::vector<std::uint32_t>& table = *dfa.transitions_by_class;
  std::vector<std::uint32_t> rows(n * k, kNoTarget);
  for (std::size_t j = 0; j < k; ++j) {
    const std::uint32_t* const column = table.data() + classes[j] * n;
    for (std::uint64_t s = 0; s < n; ++s) {
      if (!dfa.no_future[s]) rows[s * k + j] = column[s];
    }
  }
  std::size_t count = 0;
  std::vector<std::uint32_t> block = output_labels(dfa, count);
  std::vector<std::uint32_t> next(n), chain(n);
  const auto entry = [&](std::uint32_t t) { return t == kNoTarget ? kNoTarget : block[t]; };
  const auto same = [&](std::uint32_t a, std::uint32_t b) {
    if (block[a] != block[b]) return false;
    for (std::size_t j = 0; j < k; ++j) {
      if (entry(rows[a * k + j]) != entry(rows[b * k + j])) return false;
    }
    return true;
  };
  // Per row hash the first state met; states of equal hashes and unequal
  // rows chain behind it. Blocks are numbered as first met in state order.
  absl::flat_hash_map<std::uint64_t, std::uint32_t> first;
  first.reserve(n);
  for (std::uint64_t round = 0; round < depth && n > 0; ++round) {
    first.clear();
    std::uint32_t split = 0;
    for (std::uint32_t s = 0; s < n; ++s) {
      std::uint64_t h = kRowSeed * kPhi + block[s];
      for (std::size_t j = 0; j < k; ++j) h = h * kPhi + entry(rows[s * k + j]);
      chain[s] = kNoTarget;
      const auto [it, fresh] = first.try_emplace(h, s);
      std::uint32_t r = fresh ? kNoTarget : it->second;
      while (r != kNoTarget && !same(r, s)) {
        if (chain[r] == kNoTarget) {
          chain[r] = s;
          r = kNoTarget;
        } else {
          r = chain[r];
        }
      }
      next[s] = r == kNoTarget ? split++ : next[r];
    }
    block.swap(next);
    if (split == count) break;
    count = split;
  }
  blocks = count;
  return block;
}

// Bucket targets through the exact row quotient of the literal byte
// classes (those after a token's first byte): targets of one block read
// every remainder alike, so one stands for all; buckets left equal merge.
void quotient_bucket_targets(const Dfa& dfa, std::span<const std::string> tokens, std::vector<Bucket>& buckets,
                             bool profile, const VocabEquivalenceSettings& settings) {
  const Clock::time_point start = Clock::now();
  const std::vector<bool> literal = literal_classes(dfa, tokens);
  const std::uint64_t active = static_cast<std::uint64_t>(std::count(literal.begin(), literal.end(), true));
  const std::uint64_t work = saturating_mul(dfa.num_states, active);
  const std::uint64_t max_work = settings.literal_row_quotient_max_work;
  if (work > max_work) {
    if (profile) {
      std::fprintf(stderr,
                   "[quenlor/profile][vocab_first_transition_literal_row_quotient_skip] dfa_states=%llu "
                   "active_byte_classes=%llu row_work=%llu max_work=%llu\n",
                   static_cast<unsigned long long>(dfa.num_states), static_cast<unsigned long long>(active),
                   static_cast<unsigned long long>(work), static_cast<unsigned long long>(max_work));
    }
  } else if (const auto quotient = exact_literal_state_row_quotient(dfa, literal, profile, settings)) {
    std::uint64_t before = 0, after = 0;
    for (Bucket& b : buckets) {
      before += b.targets.size();
      std::vector<std::uint64_t> mapped;
      std::vector<std::uint8_t> block_seen(quotient->representatives.size(), 0);
      bool dead_seen = false;
      for (std::uint64_t t : b.targets) {
        if (t == kDeadTarget) {
          if (!dead_seen) mapped.push_back(kDeadTarget);
          dead_seen = true;
          continue;
        }
        const std::uint32_t blk = quotient->state_to_block[t];
        if (!block_seen[blk]) mapped.push_back(quotient->representatives[blk]);
        block_seen[blk] = 1;
      }
      b.targets = std::move(mapped);
    }
    buckets = merge_equal_targets(std::move(buckets));
    for (const Bucket& b : buckets) after += b.targets.size();
    if (profile) {
      std::fprintf(stderr,
                   "[quenlor/profile][vocab_first_transition_literal_row_quotient] dfa_states=%llu row_classes=%zu "
                   "bucket_states_before=%llu bucket_states_after=%llu buckets=%zu reduction_pct=%.2f "
                   "total_ms=%.3f\n",
                   static_cast<unsigned long long>(dfa.num_states), quotient->representatives.size(),
                   static_cast<unsigned long long>(before), static_cast<unsigned long long>(after), buckets.size(),
                   before == 0 ? 0.0 : (1.0 - static_cast<double>(after) / static_cast<double>(before)) * 100.0,
                   ms_since(start));
    }
  }
}

// Remainder signatures of the buckets, those past `chunk` tokens (and
// `min_work` pairs) split in chunks, all on the pool; each bucket's chunks
// join in order before it groups.
void sign_in_chunks(const Dfa& dfa, std::span<const std::string> tokens, const std::vector<Bucket>& buckets,
                    const BoundedBlocks* block_of, ScratchPool& pool, bool profile, std::uint64_t chunk,
                    std::uint64_t min_work,
                    const std::vector<std::uint64_t>& group_of, std::vector<BucketResult>& results,
                    const VocabEquivalenceSettings& settings) {
  const auto splits = [&](const Bucket& b) {
    return b.tokens.size() > chunk && saturating_mul(b.tokens.size(), b.targets.size()) >= min_work;
  };
  struct Task {
    std::size_t bucket, lo, hi;
  };
  std::vector<Task> tasks;
  std::uint64_t split_buckets = 0;
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    const std::size_t size = buckets[i].tokens.size();
    if (!splits(buckets[i])) {
      tasks.push_back({i, 0, size});
      continue;
    }
    ++split_buckets;
    for (std::size_t lo = 0; lo < size; lo += chunk) tasks.push_back({i, lo, std::min<std::size_t>(size, lo + chunk)});
  }
  if (profile || settings.profile_factor_token_split) {
    std::fprintf(stderr,
                 "[quenlor/profile][vocab_first_transition_factor_token_split] buckets=%zu split_buckets=%llu "
                 "tasks=%zu chunk_size=%llu min_work=%llu\n",
                 buckets.size(), static_cast<unsigned long long>(split_buckets), tasks.size(),
                 static_cast<unsigned long long>(chunk), static_cast<unsigned long long>(min_work));
  }
  std::vector<SignedTokens> signed_tokens(tasks.size());
  std::vector<TrieWalkChunkStats> stats(tasks.size());
  std::vector<double> ms(tasks.size(), 0);
  fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, tasks.size()), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) {
      const Task& task = tasks[i];
      const Bucket& b = buckets[task.bucket];
      auto [out, st] = remainder_signatures(
          dfa, tokens, std::span<const std::uint32_t>(b.tokens).subspan(task.lo, task.hi - task.lo), b.targets,
          block_of, pool, profile, ms[i], settings);
      signed_tokens[i] = std::move(out);
      stats[i] = st;
    }
  });
  std::vector<SignedTokens> per_bucket(buckets.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    BucketResult& r = results[tasks[i].bucket];
    SignedTokens& into = per_bucket[tasks[i].bucket];
    into.insert(into.end(), signed_tokens[i].begin(), signed_tokens[i].end());
    add_stats(r.stats, stats[i]);
    r.signature_ms += ms[i];
  }
  for (std::size_t i = 0; i < buckets.size(); ++i) group_signed(per_bucket[i], group_of, results[i]);
}

}  // namespace

std::optional<FirstTransitionFactorPlan> try_first_transition_factor_plan(
    const Dfa& dfa, std::span<const std::string> tokens, std::span<const std::uint64_t> states,
    const std::vector<std::uint32_t>* lexical, const std::shared_ptr<ScratchPool>& pool, bool profile,
    std::uint8_t mode, const VocabEquivalenceSettings& settings) {
  QUENLOR_INVARIANT(lexical != nullptr, "first-transition factorization requires lexical token order");
  if (settings.trie_walk_disabled || states.size() < 2 || tokens.size() < 2) return std::nullopt;
  if (std::any_of(tokens.begin(), tokens.end(), [](const std::string& t) { return t.empty(); })) return std::nullopt;
  const Clock::time_point setup = Clock::now();
  const std::uint64_t n = tokens.size();
  const std::uint64_t S = states.size();
  const std::uint64_t k = dfa.num_classes();
  std::vector<std::vector<std::uint32_t>> by_class(k);
  for (std::uint32_t t : *lexical) by_class[dfa.byte_to_class[static_cast<std::uint8_t>(tokens[t][0])]].push_back(t);

  FirstTransitionFactorPlan plan;
  plan.min_bucket_tokens = settings.factor_min_bucket_tokens;
  plan.full_state_token_pairs = saturating_mul(n, S);
  std::vector<std::uint64_t> group_of(n, 0);
  std::vector<std::uint32_t> leftovers;
  std::vector<Bucket> buckets;
  // Seen marks per DFA state plus one slot for the dead target, by epoch.
  std::vector<std::uint32_t> seen(dfa.num_states + 1, 0);
  std::uint32_t epoch = 0;
  const std::vector<std::uint32_t>& table = *dfa.transitions_by_class;
  for (std::uint64_t c = 0; c < k; ++c) {
    if (by_class[c].empty()) continue;
    const std::uint64_t group = ++plan.semantic_buckets;
    for (std::uint32_t t : by_class[c]) group_of[t] = group;
    if (by_class[c].size() < plan.min_bucket_tokens) {
      leftovers.insert(leftovers.end(), by_class[c].begin(), by_class[c].end());
      continue;
    }
    Bucket b;
    b.tokens = std::move(by_class[c]);
    ++epoch;
    for (std::uint64_t s : states) {
      const std::uint32_t t = dfa.no_future[s] ? kNoTarget : table[c * dfa.num_states + s];
      const std::uint64_t slot = t == kNoTarget ? dfa.num_states : t;
      if (seen[slot] == epoch) continue;
      seen[slot] = epoch;
      b.targets.push_back(t == kNoTarget ? kDeadTarget : t);
    }
    plan.source_state_buckets_before = saturating_add(plan.source_state_buckets_before, S);
    plan.source_state_buckets_after = saturating_add(plan.source_state_buckets_after, b.targets.size());
    plan.preliminary_state_token_pairs =
        saturating_add(plan.preliminary_state_token_pairs, saturating_mul(b.tokens.size(), b.targets.size()));
    buckets.push_back(std::move(b));
  }
  if (buckets.empty()) return std::nullopt;
  if (buckets.size() >= 2) buckets = merge_equal_targets(std::move(buckets));

  const double full = static_cast<double>(std::max<std::uint64_t>(1, plan.full_state_token_pairs));
  const double ratio = static_cast<double>(plan.preliminary_state_token_pairs) / full;
  bool moderate = false;
  if (mode == 1) {
    const auto override_ratio = settings.factor_max_work_ratio;
    if (ratio > first_transition_factor_max_work_ratio(n, S, dfa.num_groups, settings)) return std::nullopt;
    moderate = !override_ratio && first_transition_factor_moderate_extension_enabled(n, S, dfa.num_groups) &&
               ratio > 0.05;
  }

  if (!settings.literal_row_quotient_disabled && dfa.num_states >= 20000 && S >= 10000 && n >= 10000) {
    quotient_bucket_targets(dfa, tokens, buckets, profile, settings);
  }
  plan.factored_buckets = buckets.size();
  // Remainder order lets the trie walk share the remainders' prefixes.
  for (Bucket& b : buckets) {
    std::sort(b.tokens.begin(), b.tokens.end(), [&](std::uint32_t x, std::uint32_t y) {
      const std::string_view rx = std::string_view(tokens[x]).substr(1), ry = std::string_view(tokens[y]).substr(1);
      return rx != ry ? rx < ry : x < y;
    });
  }
  // Targets of one block read every remainder alike, so one target per
  // block is walked for the remainders the blocks cover. Short tokens over
  // a counted run (a bounded string's positions) leave a few blocks near
  // the bound of a hundred or more targets; the depth covers 95 % of the
  // remainders, so a few long tokens do not set the rounds. A unit of the
  // blocks' work costs about a tenth of a walked pair: on the slow
  // schemas' plans the blocks paid up to 3 units a pair and lost above.
  std::optional<BoundedBlocks> blocks;
  if (settings.bounded_row_quotient.value_or(true)) {
    const Clock::time_point quotient = Clock::now();
    std::vector<std::uint64_t> lengths;
    for (const Bucket& b : buckets) {
      for (std::uint32_t t : b.tokens) lengths.push_back(tokens[t].size() - 1);
    }
    std::sort(lengths.begin(), lengths.end());
    const std::uint64_t depth = lengths.empty() ? 0 : lengths[(lengths.size() - 1) * 95 / 100];
    const std::vector<bool> literal = literal_classes(dfa, tokens);
    const std::uint64_t active = static_cast<std::uint64_t>(std::count(literal.begin(), literal.end(), true));
    const std::uint64_t work = saturating_mul(saturating_mul(depth, dfa.num_states), active + 16);
    plan.bounded_work = work;
    if (settings.bounded_row_quotient || work <= saturating_mul(plan.preliminary_state_token_pairs, 3)) {
      blocks.emplace();
      blocks->depth = depth;
      blocks->block_of = bounded_row_blocks(dfa, literal, depth, plan.bounded_blocks);
      for (const Bucket& b : buckets) {
        std::vector<std::uint32_t> seen;
        for (std::uint64_t t : b.targets) {
          if (t != kDeadTarget) seen.push_back(blocks->block_of[t]);
        }
        std::sort(seen.begin(), seen.end());
        plan.bounded_walked_targets += static_cast<std::uint64_t>(std::unique(seen.begin(), seen.end()) - seen.begin());
      }
    }
    plan.bounded_quotient_ms = ms_since(quotient);
  }
  const BoundedBlocks* const block_of = blocks ? &*blocks : nullptr;
  plan.setup_ms = ms_since(setup);

  const std::uint64_t threads = static_cast<std::uint64_t>(fork_safe::max_concurrency());
  bool parallel = false;
  if (buckets.size() >= 2) {
    if (const auto forced = settings.factor_parallel_buckets) {
      parallel = *forced;
    } else {
      parallel = !moderate && threads > 1 && (threads < 9 || S < 10000);
    }
  }
  plan.parallel_buckets = parallel;
  std::vector<BucketResult> results(buckets.size());
  const std::uint64_t chunk = settings.factor_token_chunk_size;
  const std::uint64_t min_work = settings.factor_token_chunk_min_work;
  const auto splits = [&](const Bucket& b) {
    return b.tokens.size() > chunk && saturating_mul(b.tokens.size(), b.targets.size()) >= min_work;
  };
  const bool chunking = parallel && chunk > 0 && std::any_of(buckets.begin(), buckets.end(), splits);
  if (chunking) {
    sign_in_chunks(dfa, tokens, buckets, block_of, *pool, profile, chunk, min_work, group_of, results, settings);
  } else {
    const auto run = [&](std::size_t i) {
      auto [out, st] = remainder_signatures(dfa, tokens, buckets[i].tokens, buckets[i].targets, block_of, *pool,
                                            profile, results[i].signature_ms, settings);
      results[i].stats = st;
      group_signed(out, group_of, results[i]);
    };
    if (parallel) {
      fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, buckets.size()),
                        [&](const tbb::blocked_range<std::size_t>& r) {
                          for (std::size_t i = r.begin(); i != r.end(); ++i) run(i);
                        });
    } else {
      for (std::size_t i = 0; i < buckets.size(); ++i) run(i);
    }
  }

  for (std::uint32_t t : leftovers) plan.preliminary_classes.push_back({t});
  for (BucketResult& r : results) {
    plan.signature_cpu_ms += r.signature_ms;
    plan.grouping_cpu_ms += r.grouping_ms;
    add_stats(plan.stats, r.stats);
    for (auto& c : r.classes) plan.preliminary_classes.push_back(std::move(c));
  }
  std::sort(plan.preliminary_classes.begin(), plan.preliminary_classes.end());
  if (plan.preliminary_classes.size() >= n) return std::nullopt;
  plan.preliminary_class_count = plan.preliminary_classes.size();
  plan.representative_class.assign(n, kDeadTarget);
  for (std::size_t i = 0; i < plan.preliminary_classes.size(); ++i) {
    const std::uint32_t rep = plan.preliminary_classes[i].front();
    plan.representatives.push_back(rep);
    plan.representative_class[rep] = i;
  }
  return plan;
}

}  // namespace quenlor::terminal_dwa::vocab_equiv
