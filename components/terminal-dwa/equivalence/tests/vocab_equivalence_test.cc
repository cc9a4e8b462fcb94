// Vocabulary-token equivalence: the analysis DFA and its bases, the scratch
// pool, signatures by token and by trie walk, and the driver, against a
// brute-force observation computed from the definition on random views.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>

#include <oneapi/tbb/task_arena.h>

#include "captured_stderr.h"
#include "vocab_brute_force.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/captured_lines.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/terminal_dwa/flat_transition_cache.h"
#include "quenlor/terminal_dwa/testing/naive_readings.h"
#include "quenlor/terminal_dwa/vocab_equivalence/compaction.h"
#include "quenlor/terminal_dwa/vocab_equivalence/driver.h"
#include "quenlor/terminal_dwa/vocab_equivalence/factoring.h"

namespace quenlor::terminal_dwa {
namespace vocab_equivalence_test {

using test_support::ScopedEnv;
using vocab_equiv::Dfa;
using vocab_equiv::TokenClasses;
using vocab_brute_force::Brute;
using vocab_brute_force::brute_classes;
using vocab_brute_force::Fixture;
using vocab_brute_force::kNone;

// The literal row quotient under the settings the environment holds now.
std::optional<vocab_equiv::LiteralRowQuotient> row_quotient(const Dfa& dfa, const std::vector<bool>& literal) {
  return vocab_equiv::exact_literal_state_row_quotient(dfa, literal, false, VocabEquivalenceSettings::read());
}

// A random view over the bytes 'a'..'d' (other bytes go nowhere).
Fixture random_fixture(std::uint32_t seed, std::size_t max_tokens = 60) {
  std::mt19937 rng(seed);
  const auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  Fixture f;
  const std::uint32_t n = 2 + pick(7);
  const std::uint32_t groups = 1 + pick(4);
  f.view = vocab_brute_force::random_view(pick, n, groups);
  if (pick(2) == 0) {
    for (std::uint32_t g = 0; g < groups; ++g) {
      base::BitSet set(groups);
      for (std::uint32_t h = 0; h < groups; ++h) {
        if (pick(3) == 0) set.set(h);
      }
      f.disallowed.emplace(g, std::move(set));
    }
  }
  if (pick(3) == 0) {
    f.filter.emplace();
    for (std::uint32_t g = 0; g + pick(2) < groups; ++g) f.filter->push_back(pick(3) != 0);
  }
  const std::size_t count = pick(static_cast<std::uint32_t>(max_tokens) + 1);
  for (std::size_t t = 0; t < count; ++t) {
    if (t > 0 && pick(8) == 0) {
      f.tokens.push_back(f.tokens[pick(static_cast<std::uint32_t>(t))]);  // a repeated byte string
      continue;
    }
    std::string token;
    for (std::uint32_t k = pick(7); k > 0; --k) token.push_back(static_cast<char>('a' + pick(pick(6) == 0 ? 5 : 4)));
    f.tokens.push_back(token);
  }
  const bool all = pick(2) == 0;
  for (std::uint32_t s = 0; s < n; ++s) {
    if (all || pick(2) == 0) f.states.push_back(s);
  }
  return f;
}

TokenClasses driver_classes(const Fixture& f, std::uint8_t factoring_mode = 0, bool preliminary_only = false) {
  vocab_equiv::VocabEquivalenceInput in;
  in.view = &f.view;
  in.tokens = f.tokens;
  in.analysed_states = f.states;
  in.disallowed = &f.disallowed;
  in.group_filter = f.filter;
  in.factoring_mode = factoring_mode;
  in.preliminary_only = preliminary_only;
  return vocab_equiv::find_vocab_equivalence_classes_with_group_filter_profiled_impl(in).first;
}

Dfa dfa_of(const Fixture& f) {
  return vocab_equiv::build_dfa_with_group_filter(f.view, f.disallowed, std::nullopt, f.filter, nullptr);
}

TEST(VocabEquivalence, ClassesMatchTheBruteForceObservationAndEqualStringsShareAClass) {
  for (std::uint32_t seed = 0; seed < 300; ++seed) {
    const Fixture f = random_fixture(seed);
    const TokenClasses classes = driver_classes(f);
    EXPECT_EQ(classes, brute_classes(f)) << "seed " << seed;
    std::map<std::string, std::uint32_t> first;
    for (const auto& c : classes) {
      for (std::uint32_t t : c) {
        auto [it, fresh] = first.try_emplace(f.tokens[t], c.front());
        EXPECT_TRUE(fresh || it->second == c.front()) << "seed " << seed;
      }
    }
  }
}

// ---- Cross-road equality.

Fixture wide_fixture(std::uint32_t seed) {
  Fixture f = random_fixture(seed, 0);
  std::mt19937 rng(seed * 7 + 1);
  for (int t = 0; t < 300; ++t) {
    std::string token;
    for (int k = static_cast<int>(rng() % 7); k > 0; --k) token.push_back(static_cast<char>('a' + rng() % 4));
    f.tokens.push_back(token);
  }
  return f;
}

// A batch that repeats states signs as its distinct states walked once,
// each carrying the summed weights of its positions, on top of the base.
TEST(VocabEquivalence, WeightedTrieWalkFoldsRepeatedStates) {
  for (std::uint32_t seed = 0; seed < 40; ++seed) {
    const Fixture f = wide_fixture(seed);
    if (f.states.empty()) continue;
    const Dfa dfa = dfa_of(f);
    std::mt19937 rng(seed);
    std::vector<std::uint64_t> batch;
    for (int k = 0; k < 12; ++k) batch.push_back(f.states[rng() % f.states.size()]);
    std::vector<std::uint64_t> distinct, weights;
    std::uint64_t base = vocab_equiv::kEmptyBatchSignature, weight = 1;
    std::vector<std::uint64_t> weight_at(batch.size());
    for (std::size_t i = batch.size(); i-- > 0;) {
      weight_at[i] = weight;
      weight *= vocab_equiv::kSignatureMultiplier;
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
      base = base * vocab_equiv::kSignatureMultiplier + dfa.dead_code;
      const auto at = std::find(distinct.begin(), distinct.end(), batch[i]);
      if (at == distinct.end()) {
        distinct.push_back(batch[i]);
        weights.push_back(weight_at[i]);
      } else {
        weights[static_cast<std::size_t>(at - distinct.begin())] += weight_at[i];
      }
    }
    const std::vector<std::uint32_t> order = vocab_equiv::token_indices_in_lexical_order(f.tokens);
    auto pool = vocab_equiv::ScratchPool::create();
    vocab_equiv::ScratchLease lease = pool->checkout(batch.size(), dfa.num_groups);
    const VocabEquivalenceSettings settings = VocabEquivalenceSettings::read();
    const auto whole = vocab_equiv::trie_walk_chunk_signatures_from_prefix(dfa, f.tokens, order, batch, 0,
                                                                           lease.worker_mut(), false, settings);
    const auto folded = vocab_equiv::trie_walk_chunk_weighted_words_from_prefix(
        dfa, f.tokens, order, distinct, weights, 0, lease.worker_mut(), false, settings);
    ASSERT_EQ(folded.first.size(), whole.first.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
      EXPECT_EQ(base + folded.first[k].second, whole.first[k].second)
          << "seed " << seed << " token " << f.tokens[order[k]];
    }
  }
}

TEST(VocabEquivalence, TrieWalkEqualsTokenSignatureForEveryStepOrderAndPrefix) {
  for (std::uint32_t seed = 0; seed < 60; ++seed) {
    const Fixture f = wide_fixture(seed);
    const Dfa dfa = dfa_of(f);
    std::vector<std::uint32_t> order = vocab_equiv::token_indices_in_lexical_order(f.tokens);
    std::vector<std::uint32_t> shuffled = order;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(seed));
    auto pool = vocab_equiv::ScratchPool::create();
    // The dense road's in-place disallowed sets on and off, on a worker
    // whose slots earlier chunks have filled.
    for (const auto& [slots, single] : {std::pair<const char*, const char*>{nullptr, nullptr},
                                        {" Off ", "0"}, {"no", nullptr}, {"1", "false"}}) {
      ScopedEnv slot_reuse("QUENLOR_VOCAB_REUSE_DENSE_DISALLOWED_SLOTS", slots);
      ScopedEnv single_reuse("QUENLOR_VOCAB_REUSE_SINGLE_TARGET_DISALLOWED", single);
      for (const auto& chunk : {order, shuffled}) {
        vocab_equiv::ScratchLease lease = pool->checkout(f.states.size(), dfa.num_groups);
        const auto [pairs, stats] = vocab_equiv::trie_walk_chunk_signatures_from_prefix(
            dfa, f.tokens, chunk, f.states, 0, lease.worker_mut(), true, VocabEquivalenceSettings::read());
        EXPECT_EQ(stats.clean_tokens + stats.dirty_tokens, chunk.size());
        ASSERT_EQ(pairs.size(), chunk.size());
        for (std::size_t k = 0; k < chunk.size(); ++k) {
          EXPECT_EQ(pairs[k].first, chunk[k]);
          for (std::uint64_t step : {std::uint64_t{1}, std::uint64_t{7}, std::uint64_t{f.states.size()}}) {
            vocab_equiv::Scratch scratch(f.states.size(), dfa.num_groups);
            ASSERT_EQ(pairs[k].second, vocab_equiv::token_signature(dfa, f.tokens[chunk[k]], f.states, step, scratch))
                << "seed " << seed << " token " << f.tokens[chunk[k]] << " step " << step << " reuse "
                << (slots ? slots : "unset") << "/" << (single ? single : "unset");
          }
        }
      }
    }
    // Prefix 1: per first byte, the batch is every state's target on it.
    for (char c = 'a'; c <= 'e'; ++c) {
      std::vector<std::uint32_t> bucket;
      for (std::uint32_t t : order) {
        if (!f.tokens[t].empty() && f.tokens[t][0] == c) bucket.push_back(t);
      }
      if (bucket.empty()) continue;
      std::vector<std::uint64_t> targets;
      for (std::uint64_t s : f.states) {
        const std::uint32_t q = dfa.no_future[s] ? kNone : dfa.step(s, static_cast<std::uint8_t>(c));
        targets.push_back(q == kNone ? vocab_equiv::kDeadState : q);
      }
      vocab_equiv::ScratchLease lease = pool->checkout(f.states.size(), dfa.num_groups);
      const auto [pairs, stats] = vocab_equiv::trie_walk_chunk_signatures_from_prefix(
          dfa, f.tokens, bucket, targets, 1, lease.worker_mut(), false, VocabEquivalenceSettings::read());
      EXPECT_EQ(stats.dfs_steps, 0u);
      for (const auto& [t, sig] : pairs) {
        vocab_equiv::Scratch scratch(f.states.size(), dfa.num_groups);
        ASSERT_EQ(sig, vocab_equiv::token_signature(dfa, f.tokens[t], f.states, 3, scratch)) << "seed " << seed;
      }
    }
  }
}

std::string run_with(const Fixture& f, int threads) {
  tbb::task_arena arena(threads);
  TokenClasses classes;
  arena.execute([&] { classes = driver_classes(f); });
  std::string out;
  for (const auto& c : classes) {
    for (std::uint32_t t : c) out += std::to_string(t) + ",";
    out += "|";
  }
  return out;
}

// Batches share one disallowed set per position, so with follows the
// partition may depend on how states are cut into batches; without them it
// never does. Roads that keep the batches are compared with follows.
TEST(VocabEquivalence, PartitionIsTheSameOnEveryRoad) {
  for (std::uint32_t seed = 0; seed < 25; ++seed) {
    const Fixture f = wide_fixture(seed);
    Fixture free = f;
    free.disallowed.clear();
    EXPECT_EQ(brute_classes(f), driver_classes(f)) << "seed " << seed;
    const std::string reference = run_with(f, 1);
    const std::string free_reference = run_with(free, 1);
    const std::string S = std::to_string(f.states.size());
    const std::string S1 = std::to_string(f.states.size() > 1 ? f.states.size() - 1 : 1);
    struct Setting {
      const char* name;
      std::string value;
      bool cuts_batches;
    };
    const std::vector<Setting> settings = {
        {"QUENLOR_VOCAB_EQUIV_BATCH_SIZE", "1", true},
        {"QUENLOR_VOCAB_EQUIV_BATCH_SIZE", "7", true},
        {"QUENLOR_VOCAB_EQUIV_BATCH_SIZE", S, false},
        {"QUENLOR_VOCAB_EQUIV_PARALLEL_STATE_BATCH_SIZE", "1", true},
        {"QUENLOR_VOCAB_EQUIV_PARALLEL_STATE_BATCH_SIZE", "7", true},
        {"QUENLOR_VOCAB_EQUIV_PARALLEL_STATE_BATCH_SIZE", S1, true},
        {"QUENLOR_DISABLE_DIVERSITY_STATE_ORDER", "1", false},
        {"QUENLOR_VOCAB_SEQUENTIAL_TRIE_WORK_MAX", "0", false},
    };
    for (const Setting& s : settings) {
      ScopedEnv env(s.name, s.value);
      for (int threads : {1, 4}) {
        EXPECT_EQ(run_with(s.cuts_batches ? free : f, threads), s.cuts_batches ? free_reference : reference)
            << s.name << "=" << s.value << " threads " << threads << " seed " << seed;
      }
    }
  }
}

// Once-per-process switches and a second process: this binary again, with
// the child test printing its partition and the profile line's road.
std::string child_run(const std::string& assignment) {
  const std::string command = assignment + " QUENLOR_VTE_CHILD=1 QUENLOR_PROFILE_COMPILE=1 '" +
                              std::filesystem::read_symlink("/proc/self/exe").string() +
                              "' --gtest_filter=VocabEquivalence.ChildPartition 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
  }
  std::string summary;
  for (std::size_t at = 0; (at = out.find("partition=", at)) != std::string::npos; ++at) {
    summary += out.substr(at, out.find('\n', at) - at) + "\n";
  }
  for (const char* key : {"used_trie_walk=true", "used_trie_walk=false", "[vocab_row_cert_diag]"}) {
    if (out.find(key) != std::string::npos) summary += std::string(key) + "\n";
  }
  return summary;
}

TEST(VocabEquivalence, ChildPartition) {
  if (std::getenv("QUENLOR_VTE_CHILD") == nullptr) GTEST_SKIP() << "run by SwitchesSetForAProcessKeepThePartition";
  for (std::uint32_t seed : {3u, 11u}) std::printf("partition=%s\n", run_with(wide_fixture(seed), 4).c_str());
}

TEST(VocabEquivalence, SwitchesSetForAProcessKeepThePartition) {
  const std::string plain = child_run("");
  ASSERT_NE(plain.find("partition="), std::string::npos) << plain;
  EXPECT_NE(plain.find("used_trie_walk=true"), std::string::npos) << plain;
  EXPECT_EQ(child_run(""), plain);  // a second process
  const std::string walk_off = child_run("QUENLOR_DISABLE_TRIE_WALK=no");
  EXPECT_EQ(walk_off.substr(0, walk_off.find("used_")), plain.substr(0, plain.find("used_")));
  EXPECT_EQ(walk_off.find("used_trie_walk=true"), std::string::npos) << walk_off;
  EXPECT_EQ(child_run("QUENLOR_DISABLE_TRIE_WALK=FALSE"), plain);
  EXPECT_EQ(child_run("QUENLOR_VOCAB_UNGROUPED_BATCH=1"), plain);
  // The trie walk hashes suffixes densely by default; the map-based road
  // (TrieWalkEqualsTokenSignature compares it signature by signature) is
  // the same partition.
  EXPECT_EQ(child_run("QUENLOR_VOCAB_DENSE_TRIE_SUFFIX_DAG=off"), plain);
  EXPECT_EQ(child_run("QUENLOR_VOCAB_EQUIV_ROW_CERT_DIAG=1"), plain + "[vocab_row_cert_diag]\n");
}

// ---- Trivial answers, domain stops and the driver's edge cases.

TEST(VocabEquivalence, TrivialAnswersAndDomainStops) {
  Fixture f = random_fixture(5);
  f.tokens = {"a", "ab", "b"};
  {
    Fixture none = f;
    none.tokens.clear();
    EXPECT_EQ(driver_classes(none), TokenClasses{{}});
    Fixture no_states = f;
    no_states.states.clear();
    EXPECT_EQ(driver_classes(no_states), (TokenClasses{{0, 1, 2}}));
  }
  {
    Fixture final_states = f;
    for (FlatDfaState& s : final_states.view.states) s.possible_future_group_ids.clear();
    ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "1");
    TokenClasses classes;
    const std::string err = testing::captured([&] { classes = driver_classes(final_states); });
    EXPECT_EQ(classes, (TokenClasses{{0, 1, 2}}));
    EXPECT_TRUE(test_support::contains_all(err, {
        "[quenlor/profile][vocab_equiv] strings=3 initial_states=",
        " batches=0 used_trie_walk=false active_final=3 "}));
    EXPECT_EQ(err.find("scratch_pool"), std::string::npos) << err;
  }
  const std::size_t n = f.view.states.size();
  for (const auto& [state, sentinel] : {std::pair<std::uint64_t, const char*>{n, "false"}, {kNone, "true"}}) {
    Fixture bad = f;
    bad.states = {state};
    try {
      driver_classes(bad);
      ADD_FAILURE() << "no stop for state " << state;
    } catch (const InternalInvariantViolation& e) {
      EXPECT_NE(std::string(e.what()).find(
                    "vocabulary-equivalence input state is outside the analysis-view domain: position=0 state=" +
                    std::to_string(state) + " state_count=" + std::to_string(n) + " sentinel=" + sentinel +
                    " token_count=3"),
                std::string::npos)
          << e.what();
    }
  }
}

TEST(VocabEquivalence, SignatureEdgeCases) {
  const Fixture f = random_fixture(9);
  const Dfa dfa = dfa_of(f);
  vocab_equiv::Scratch scratch(8, dfa.num_groups);
  EXPECT_EQ(vocab_equiv::token_signature(dfa, "abc", {}, 1, scratch), 0x165667B19E379F9Bull);
  // The empty token: each state's own code, the dead code for no future.
  std::vector<std::uint64_t> words(f.view.states.size());
  std::vector<std::uint64_t> all(f.view.states.size());
  for (std::uint64_t s = 0; s < all.size(); ++s) all[s] = s;
  vocab_equiv::Scratch big(all.size(), dfa.num_groups);
  vocab_equiv::compute_token_state_observation_words(dfa, "", all, 2, big, words);
  for (std::uint64_t s = 0; s < all.size(); ++s) {
    EXPECT_EQ(words[s], dfa.no_future[s] ? dfa.dead_code : dfa.state_codes[s]);
  }
  EXPECT_THROW(vocab_equiv::token_signature(dfa, "a", all, 0, big), InternalInvariantViolation);
  EXPECT_THROW(vocab_equiv::token_signature(dfa, "a", std::vector<std::uint64_t>{all.size()}, 1, big),
               InternalInvariantViolation);
}

TEST(VocabEquivalence, BatchSizesAndRoads) {
  EXPECT_EQ(vocab_equiv::default_vocab_batch_size(2500, 100, 10000), 1966u);
  EXPECT_EQ(vocab_equiv::default_vocab_batch_size(3000, 0, 5), 3000u);
  EXPECT_EQ(vocab_equiv::default_vocab_batch_size(0, 3, 5), 0u);
  EXPECT_EQ(vocab_equiv::default_vocab_batch_size(100, 1, 5), 100u);
  EXPECT_EQ(vocab_equiv::vocab_state_group_size(1000, 100, false), 655u);
  EXPECT_EQ(vocab_equiv::vocab_state_group_size(1, 100, false), 1u);
  EXPECT_EQ(vocab_equiv::vocab_state_group_size(1000, 0, false), 1000u);
  // 255 tokens walk per token, 256 the trie; the short first batch of 16
  // states for at most 64 tokens.
  Fixture f = wide_fixture(4);
  while (f.states.size() < 40) f.states.push_back(f.states.size() % f.view.states.size());
  ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "1");
  const auto line = [&](std::size_t tokens) {
    Fixture g = f;
    g.tokens.resize(tokens);
    return testing::captured([&] { driver_classes(g); });
  };
  EXPECT_NE(line(255).find("used_trie_walk=false"), std::string::npos);
  EXPECT_NE(line(256).find("used_trie_walk=true"), std::string::npos);
  // Equal tokens stay active to the last state: 40 states in batches of
  // 16, 20 and 4 for at most 64 tokens, of 20 and 20 for 65.
  {
    ScopedEnv batch("QUENLOR_VOCAB_EQUIV_BATCH_SIZE", "20");
    for (const auto& [count, batches] : {std::pair<std::size_t, const char*>{64, " batches=3 "}, {65, " batches=2 "}}) {
      Fixture same = f;
      same.tokens.assign(count, "ab");
      const std::string err = testing::captured([&] { driver_classes(same); });
      EXPECT_NE(err.find(batches), std::string::npos) << count << err;
    }
  }
  // Per-token work of 256 token x states stays on the calling thread; more
  // leases scratches for parallel tasks.
  {
    tbb::task_arena arena(4);
    for (const auto& [count, pooled] : {std::pair<std::size_t, bool>{16, false}, {17, true}}) {
      Fixture g = f;
      g.states.resize(16);
      g.tokens.assign(count, "ab");
      std::string err;
      arena.execute([&] { err = testing::captured([&] { driver_classes(g); }); });
      EXPECT_EQ(err.find("scratch_pool_allocations=0 ") == std::string::npos, pooled) << count << err;
    }
  }
}

TEST(VocabEquivalence, PoolCountsAndReuse) {
  auto pool = vocab_equiv::ScratchPool::create();
  {
    vocab_equiv::ScratchLease a = pool->checkout(4, 3);
    vocab_equiv::ScratchLease b = pool->checkout(4, 3);
    EXPECT_NE(&a.worker_mut(), &b.worker_mut());
    EXPECT_EQ(pool->stats(), (std::pair<std::uint64_t, std::uint64_t>{2, 0}));
  }
  vocab_equiv::ScratchLease c = pool->checkout(2, 3);
  EXPECT_EQ(pool->stats(), (std::pair<std::uint64_t, std::uint64_t>{2, 1}));
  EXPECT_EQ(c.worker_mut().scratch.batch_capacity(), 4u);  // never shrinks
  vocab_equiv::ScratchLease d = pool->checkout(2, 0);
  vocab_equiv::ScratchLease e(std::move(d));
  EXPECT_EQ(e.worker_mut().scratch.group_words.size(), 2u);  // G = 0 keeps a word per state
  EXPECT_THROW(d.worker_mut(), InternalInvariantViolation);
}

TEST(VocabEquivalence, PairVerificationAndRowCertificate) {
  Fixture f = wide_fixture(2);
  f.tokens.resize(10);
  f.tokens[3] = f.tokens[7] = "ab";
  const Dfa dfa = dfa_of(f);
  const std::string states = std::to_string(f.states.size());
  struct Case {
    const char* value;
    std::string expected;  // empty: no verification line
  };
  const std::vector<Case> cases = {
      {" 3 , +7 ", "left=3 right=7 result=equivalent states=" + states},
      {"3", ""},
      {"3,7,9", ""},
      {"-3,7", ""},
      {"3,1000000", "left=3 right=1000000 result=invalid states=" + states + " total_ms=0.000"},
  };
  for (const Case& c : cases) {
    ScopedEnv pair("QUENLOR_VOCAB_VERIFY_TOKEN_PAIR", c.value);
    const std::string err = testing::captured([&] { driver_classes(f); });
    if (c.expected.empty()) {
      EXPECT_EQ(err.find("vocab_pair_verify"), std::string::npos) << c.value;
    } else {
      EXPECT_NE(err.find("[quenlor/profile][vocab_pair_verify] " + c.expected), std::string::npos) << c.value << err;
    }
  }
  // A pair the analysis separates: the first state that differs.
  const TokenClasses classes = driver_classes(f);
  std::vector<std::uint32_t> class_of(f.tokens.size());
  for (const auto& c : classes) {
    for (std::uint32_t t : c) class_of[t] = c.front();
  }
  std::vector<std::uint64_t> ordered = vocab_equiv::states_by_transition_diversity(dfa, f.states);
  for (std::uint32_t t = 0; t < f.tokens.size(); ++t) {
    if (class_of[t] == class_of[3]) continue;
    const std::string line = vocab_equiv::log_vocab_pair_verification(dfa, f.tokens, 3, t, ordered, ordered, 7, false);
    EXPECT_NE(line.find("result=different witness_state="), std::string::npos) << line;
    break;
  }
  // S states with equal rows: one row class.
  std::vector<std::uint64_t> same(6, f.states.front());
  const std::string cert = vocab_equiv::run_vocab_row_cert_diag(dfa, f.tokens, same, 4, {{0, 1}, {2}}, false);
  EXPECT_NE(cert.find("states=6 rep_tokens=2 row_classes=1 reduction_pct=83.33 largest_block=6 singleton_rows=0"),
            std::string::npos)
      << cert;
}

TEST(VocabEquivalence, ByteClassesAndBases) {
  Fixture f = random_fixture(12);
  std::array<bool, 256> relevant{};
  // An empty view: one class for every byte.
  TokenizerView empty;
  empty.flat_trans = std::make_shared<const std::vector<std::uint32_t>>();
  const auto [none_classes, none_loops] = vocab_equiv::compute_byte_classes_and_self_loops(empty);
  EXPECT_TRUE(std::all_of(none_classes.begin(), none_classes.end(), [](std::uint8_t c) { return c == 0; }));
  EXPECT_TRUE(none_loops.empty());
  // Bytes with equal columns share a class; 'a'..'d' differ from the rest.
  const auto [classes, loops] = vocab_equiv::compute_byte_classes_and_self_loops(f.view);
  for (int b = 0; b < 256; ++b) {
    for (int c = 0; c < 256; ++c) {
      bool same = true;
      for (std::size_t s = 0; s < f.view.states.size(); ++s) {
        same = same && (*f.view.flat_trans)[s * 256 + b] == (*f.view.flat_trans)[s * 256 + c];
      }
      ASSERT_EQ(classes[b] == classes[c], same) << b << " " << c;
    }
  }
  // All 256 relevant: the all-bytes classes, nothing reserved.
  relevant.fill(true);
  EXPECT_EQ(vocab_equiv::SharedVocabDfaBase::build_from_dfa_relevant(f.view, relevant).byte_to_class, classes);
  // 255 relevant bytes give no identity base, 254 give classes 0..254.
  relevant[0] = false;
  EXPECT_FALSE(vocab_equiv::SharedVocabDfaBase::build_from_dfa_for_relevant_bytes(f.view, relevant));
  relevant[1] = false;
  const auto identity = vocab_equiv::SharedVocabDfaBase::build_from_dfa_for_relevant_bytes(f.view, relevant);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->num_classes, 255u);
  EXPECT_EQ(identity->byte_to_class[0], 0);
  EXPECT_EQ(identity->byte_to_class[255], 254);
  // One base handed twice: two DFAs over one table; a base over another
  // table is not used, and the DFA is the same as without a base.
  vocab_equiv::SharedVocabDfaBaseCell cell;
  const Dfa a = vocab_equiv::build_dfa_with_group_filter(f.view, f.disallowed, std::nullopt, std::nullopt, &cell);
  const Dfa b = vocab_equiv::build_dfa_with_group_filter(f.view, f.disallowed, std::nullopt, f.filter, &cell);
  EXPECT_EQ(a.transitions_by_class, b.transitions_by_class);
  Fixture other = random_fixture(13);
  const Dfa c = vocab_equiv::build_dfa_with_group_filter(other.view, other.disallowed, std::nullopt, std::nullopt, &cell);
  const Dfa plain = vocab_equiv::build_dfa_with_group_filter(other.view, other.disallowed, std::nullopt, std::nullopt,
                                                             nullptr);
  EXPECT_NE(c.transitions_by_class, a.transitions_by_class);
  EXPECT_EQ(*c.transitions_by_class, *plain.transitions_by_class);
  // A filter shorter than a group drops it; no future left gives H(1, 0).
  Fixture filtered = f;
  filtered.filter = std::vector<bool>{};
  const Dfa d = dfa_of(filtered);
  for (std::size_t s = 0; s < d.num_states; ++s) {
    EXPECT_TRUE(d.groups[s].empty());
    EXPECT_TRUE(d.no_future[s]);
    EXPECT_EQ(d.state_codes[s], vocab_equiv::signature_hash({1, 0}));
  }
  // A raw-quotient base: the identity quotient agrees with the view's
  // table on the relevant bytes; a wrong table length gives nothing.
  vocab_equiv::RawStateQuotient q;
  q.raw_state_count = q.quotient_state_count = f.view.states.size();
  for (std::uint32_t s = 0; s < f.view.states.size(); ++s) {
    q.raw_to_quotient.push_back(s);
    q.representatives.push_back(s);
  }
  relevant.fill(false);
  for (int x = 'a'; x <= 'd'; ++x) relevant[x] = true;
  const auto quotient = vocab_equiv::SharedVocabDfaBase::build_from_raw_quotient_for_relevant_bytes(
      f.view.flat_trans, q, relevant, nullptr);
  ASSERT_TRUE(quotient);
  const auto& by_state = *quotient->transitions_by_state_class();
  for (std::size_t s = 0; s < f.view.states.size(); ++s) {
    for (int x = 'a'; x <= 'd'; ++x) {
      EXPECT_EQ(by_state[s * quotient->num_classes + quotient->byte_to_class[x]], (*f.view.flat_trans)[s * 256 + x]);
    }
  }
  vocab_equiv::RawStateQuotient wrong = q;
  wrong.raw_state_count += 1;
  EXPECT_FALSE(vocab_equiv::SharedVocabDfaBase::build_from_raw_quotient_for_relevant_bytes(f.view.flat_trans, wrong,
                                                                                         relevant, nullptr));
}

// Over a relevant byte subset: the bytes outside share class 0, relevant
// bytes share a class exactly when their columns are equal, and classes are
// numbered from 1 along the columns' hashes (then bytes), as the analysis
// DFA's class ids have always been given. Views of a few hundred states with
// few distinct columns, so many bytes join and some hash runs are long.
TEST(VocabEquivalence, RelevantByteClassesFollowColumnHashes) {
  std::mt19937_64 rng(29);
  for (int round = 0; round < 40; ++round) {
    const std::size_t n = 1 + rng() % 400;
    const std::size_t distinct = 1 + rng() % 6;
    std::vector<std::vector<std::uint32_t>> pool(distinct, std::vector<std::uint32_t>(n));
    for (auto& column : pool) {
      for (std::uint32_t& t : column) t = rng() % 3 == 0 ? kNone : static_cast<std::uint32_t>(rng() % n);
    }
    auto table = std::make_shared<std::vector<std::uint32_t>>(n * 256);
    std::array<std::size_t, 256> source{};
    for (std::size_t b = 0; b < 256; ++b) {
      source[b] = rng() % distinct;
      for (std::size_t s = 0; s < n; ++s) (*table)[s * 256 + b] = pool[source[b]][s];
    }
    TokenizerView view;
    view.states.resize(n);
    view.flat_trans = table;
    std::array<bool, 256> relevant{};
    const std::size_t wanted = 1 + rng() % 200;
    for (std::size_t i = 0; i < wanted; ++i) relevant[rng() % 256] = true;

    std::array<std::uint64_t, 256> hashes{};
    std::vector<std::uint8_t> order;
    for (std::size_t b = 0; b < 256; ++b) {
      if (!relevant[b]) continue;
      for (std::size_t s = 0; s < n; ++s) hashes[b] = hashes[b] * kColumnHashBase + (std::uint64_t{(*table)[s * 256 + b]} + 1);
      order.push_back(static_cast<std::uint8_t>(b));
    }
    std::stable_sort(order.begin(), order.end(), [&](std::uint8_t a, std::uint8_t b) { return hashes[a] < hashes[b]; });
    std::array<std::uint8_t, 256> expected{};
    std::uint8_t next = 1;
    for (std::size_t i = 0; i < order.size(); ++i) {
      const std::uint8_t b = order[i];
      expected[b] = next;
      for (std::size_t j = 0; j < i; ++j) {
        if (pool[source[order[j]]] == pool[source[b]]) {
          expected[b] = expected[order[j]];
          break;
        }
      }
      if (expected[b] == next) ++next;
    }
    const std::array<std::uint8_t, 256> classes =
        vocab_equiv::SharedVocabDfaBase::build_from_dfa_relevant(view, relevant).byte_to_class;
    for (std::size_t b = 0; b < 256; ++b) ASSERT_EQ(classes[b], expected[b]) << "round " << round << " byte " << b;
  }
}

TEST(VocabEquivalence, CacheBuildsOncePerKey) {
  const Fixture f = wide_fixture(6);
  vocab_equiv::SharedVocabAnalysisDfaCache cache;
  vocab_equiv::VocabEquivalenceInput in;
  in.view = &f.view;
  in.tokens = f.tokens;
  in.analysed_states = f.states;
  in.disallowed = &f.disallowed;
  in.cache = &cache;
  const TokenClasses first = vocab_equiv::find_vocab_equivalence_classes_with_group_filter_profiled_impl(in).first;
  EXPECT_EQ(vocab_equiv::find_vocab_equivalence_classes_with_group_filter_profiled_impl(in).first, first);
  EXPECT_EQ(cache.size(), 1u);
  in.group_filter = std::vector<bool>{true};
  vocab_equiv::find_vocab_equivalence_classes_with_group_filter_profiled_impl(in);
  EXPECT_EQ(cache.size(), 2u);
  in.group_filter.reset();
  in.preliminary_only = true;
  in.factoring_mode = 1;
  EXPECT_EQ(vocab_equiv::find_vocab_equivalence_classes_with_group_filter_profiled_impl(in).first.size(),
            f.tokens.size());
}

// The relevant-base quotient: its base carries the transitions of the
// plain observation-cache quotient on the relevant bytes, and the driver
// over it (table empty, base shared) gives the plain quotient's classes.
TEST(VocabEquivalence, RelevantBaseQuotientServesTheDriver) {
  for (std::uint32_t seed = 0; seed < 20; ++seed) {
    const auto g = terminal_dwa::testing::random_terminal_grammar(seed, false);
    const lexer::Tokenizer tk = terminal_dwa::testing::naive_test_tokenizer(g.exprs, false);
    const std::uint32_t n = tk.num_states();
    const SharedFlatTable flat = build_flat_transition_table(tk);
    std::vector<std::uint32_t> identity(n);
    for (std::uint32_t s = 0; s < n; ++s) identity[s] = s;
    const auto map = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(identity, n);
    std::vector<std::uint8_t> mask(g.exprs.size(), 1);
    std::array<bool, 256> relevant{};
    for (char c : std::string("abc;")) relevant[static_cast<std::uint8_t>(c)] = true;
    auto got = TokenizerView::new_filtered_quotient_from_flat_trans_with_observation_cache_and_relevant_base(
        flat, tk, mask, map, identity, identity, relevant);
    ASSERT_TRUE(got) << seed;
    auto& [view, base, ms] = *got;
    const TokenizerView plain =
        TokenizerView::new_filtered_quotient_from_flat_trans_with_observation_cache(flat, tk, mask, map, identity,
                                                                                  identity)
            .first;
    EXPECT_TRUE(view.flat_trans->empty());
    EXPECT_EQ(view.states, plain.states);
    std::vector<std::string> tokens;
    std::mt19937 rng(seed);
    for (int t = 0; t < 40; ++t) {
      std::string token;
      for (int k = static_cast<int>(rng() % 5); k > 0; --k) token.push_back("abc;"[rng() % 4]);
      tokens.push_back(token);
    }
    std::vector<std::uint64_t> states(n);
    for (std::uint32_t s = 0; s < n; ++s) states[s] = s;
    vocab_equiv::SharedVocabDfaBaseCell cell;
    cell.get_or_init([&] { return std::make_shared<vocab_equiv::SharedVocabDfaBase>(std::move(base)); });
    const DisallowedFollows none;
    vocab_equiv::VocabEquivalenceInput in;
    in.view = &view;
    in.tokens = tokens;
    in.analysed_states = states;
    in.disallowed = &none;
    in.shared_base = &cell;
    const TokenClasses via_base = vocab_equiv::find_vocab_equivalence_classes_with_group_filter_profiled_impl(in).first;
    in.view = &plain;
    in.shared_base = nullptr;
    EXPECT_EQ(via_base, vocab_equiv::find_vocab_equivalence_classes_with_group_filter_profiled_impl(in).first) << seed;
    // An observation representative outside the states gives nothing.
    std::vector<std::uint32_t> bad = identity;
    bad[0] = n;
    EXPECT_FALSE(TokenizerView::new_filtered_quotient_from_flat_trans_with_observation_cache_and_relevant_base(
        flat, tk, mask, map, identity, bad, relevant));
  }
}

// ---- The probe and the compactions.

// `f` with states appended up to `total`, reachable from none of its own
// states (they only step among themselves), so tokens never reach them.
Fixture padded(Fixture f, std::uint32_t total, std::uint32_t seed) {
  std::mt19937 rng(seed);
  const std::uint32_t n = static_cast<std::uint32_t>(f.view.states.size());
  std::vector<std::uint32_t> table(*f.view.flat_trans);
  table.resize(std::size_t{total} * 256, kNone);
  for (std::uint32_t s = n; s < total; ++s) {
    FlatDfaState st;
    st.finalizers.push_back(rng() % 2);
    st.possible_future_group_ids.push_back(rng() % 3);
    f.view.states.push_back(st);
    for (int b = 'a'; b <= 'e'; ++b) table[std::size_t{s} * 256 + b] = n + rng() % (total - n);
  }
  f.view.flat_trans = std::make_shared<const std::vector<std::uint32_t>>(std::move(table));
  return f;
}

// The analysed states repeated until there are at least `count`.
void repeat_states(Fixture& f, std::size_t count) {
  const std::vector<std::uint64_t> base = f.states;
  while (!base.empty() && f.states.size() < count) f.states.insert(f.states.end(), base.begin(), base.end());
}

std::string profiled(const Fixture& f, TokenClasses& classes) {
  ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "1");
  return testing::captured([&] { classes = driver_classes(f); });
}

// Random padded views shaped to take each road: the partition is the brute
// force's whether a road is taken or declines, and the counts show both.
TEST(VocabEquivalence, ProbeAndViewCompactionKeepThePartition) {
  int probes = 0, probe_answers = 0, view_compactions = 0;
  for (std::uint32_t seed = 0; seed < 120; ++seed) {
    Fixture f = padded(random_fixture(seed, seed % 2 == 0 ? 16 : 64), 520, seed);
    f.filter.reset();  // the view road needs no filter
    if (seed % 3 == 0) {
      // Repeats cut the states into several batches, which follows may tell
      // apart (batch-wide disallowed sets); the brute force has none.
      repeat_states(f, 8192 / std::max<std::size_t>(1, f.tokens.size()) + 128);
      f.disallowed.clear();
    }
    TokenClasses classes;
    const std::string err = profiled(f, classes);
    EXPECT_EQ(classes, brute_classes(f)) << "seed " << seed;
    probes += err.find("[vocab_identity_probe]") != std::string::npos;
    probe_answers += err.find("distinct=true") != std::string::npos;
    if (err.find("[vocab_equiv]") != std::string::npos && err.find("original_states=520 ") == std::string::npos) {
      ++view_compactions;
    }
  }
  EXPECT_GT(probes, 0);
  EXPECT_GT(probe_answers, 0);
  EXPECT_GT(view_compactions, 0);
}

// The trie walk reads a state's groups through the DFA's one-byte match
// flags, so a compacted DFA must carry them state for state.
TEST(VocabEquivalence, CompactedDfaKeepsMatchFlagsAndWalksAsTokenSignature) {
  int compacted = 0;
  for (std::uint32_t seed = 0; seed < 40; ++seed) {
    const Fixture f = padded(wide_fixture(seed), 520, seed);
    const Dfa full = dfa_of(f);
    const std::optional<vocab_equiv::Compacted<Dfa>> small = vocab_equiv::compact_dfa_for_tokens(full, f.tokens, f.states);
    for (const Dfa* dfa : {&full, small ? &small->value : nullptr}) {
      if (dfa == nullptr) continue;
      ASSERT_EQ(dfa->matches.size(), dfa->num_states) << "seed " << seed;
      for (std::uint64_t s = 0; s < dfa->num_states; ++s) {
        ASSERT_EQ(dfa->matches[s] != 0, !dfa->groups[s].empty()) << "seed " << seed << " state " << s;
      }
    }
    if (!small) continue;
    ++compacted;
    const std::vector<std::uint64_t>& states = small->analysed_states;
    const std::vector<std::uint32_t> order = vocab_equiv::token_indices_in_lexical_order(f.tokens);
    auto pool = vocab_equiv::ScratchPool::create();
    vocab_equiv::ScratchLease lease = pool->checkout(states.size(), small->value.num_groups);
    const auto [pairs, stats] = vocab_equiv::trie_walk_chunk_signatures_from_prefix(
        small->value, f.tokens, order, states, 0, lease.worker_mut(), false, VocabEquivalenceSettings::read());
    ASSERT_EQ(pairs.size(), order.size());
    for (const auto& [t, sig] : pairs) {
      vocab_equiv::Scratch scratch(states.size(), small->value.num_groups);
      ASSERT_EQ(sig, vocab_equiv::token_signature(small->value, f.tokens[t], states, 3, scratch))
          << "seed " << seed << " token " << f.tokens[t];
    }
  }
  EXPECT_GT(compacted, 0);
  // A DFA built without its flags stops the walk instead of reading past them.
  const Fixture f = wide_fixture(0);
  Dfa flagless = dfa_of(f);
  flagless.matches.pop_back();
  std::vector<std::uint64_t> states(f.view.states.size());
  for (std::uint64_t s = 0; s < states.size(); ++s) states[s] = s;
  auto pool = vocab_equiv::ScratchPool::create();
  vocab_equiv::ScratchLease lease = pool->checkout(states.size(), flagless.num_groups);
  EXPECT_THROW(vocab_equiv::trie_walk_chunk_signatures_from_prefix(
                   flagless, f.tokens, vocab_equiv::token_indices_in_lexical_order(f.tokens), states, 0,
                   lease.worker_mut(), false, VocabEquivalenceSettings::read()),
               InternalInvariantViolation);
}

// Bytes 1..k from the start each reach a state matching its own group: all
// tokens differ on the first probe state, so the probe answers.
Fixture fanned(std::size_t k, std::uint32_t states) {
  Fixture f;
  std::vector<std::uint32_t> table(std::size_t{states} * 256, kNone);
  for (std::uint32_t s = 0; s < states; ++s) {
    FlatDfaState st;
    if (s >= 1 && s <= k) st.finalizers.push_back(s);
    st.possible_future_group_ids.push_back(0);
    f.view.states.push_back(st);
  }
  for (std::uint32_t b = 1; b <= k; ++b) {
    table[b] = b;
    f.tokens.push_back(std::string(1, static_cast<char>(b)));
  }
  f.view.flat_trans = std::make_shared<const std::vector<std::uint32_t>>(std::move(table));
  return f;
}

TEST(VocabEquivalence, ProbeGateAndAnswer) {
  struct Gate {
    std::size_t tokens, states, view;
    bool runs;
  };
  for (const Gate& g : std::vector<Gate>{{65, 128, 512, false}, {64, 63, 512, false}, {100, 60, 512, false},
                                         {64, 127, 512, false}, {64, 128, 511, false}, {64, 128, 512, true},
                                         {1, 8192, 512, true}, {0, 9000, 512, false}}) {
    EXPECT_EQ(vocab_equiv::singleton_probe_applies(g.tokens, g.states, g.view), g.runs)
        << g.tokens << " x " << g.states << " on " << g.view;
  }
  Fixture f = fanned(64, 512);
  f.states.assign(128, 0);
  TokenClasses classes;
  std::string err = profiled(f, classes);
  EXPECT_EQ(classes, brute_classes(f));
  EXPECT_EQ(classes.size(), 64u);
  EXPECT_NE(err.find("[quenlor/profile][vocab_identity_probe] strings=64 probe_states=16 finite_states=65 "
                     "distinct=true "),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("[vocab_equiv]"), std::string::npos) << err;  // no full analysis
  f.tokens[5] = f.tokens[4];  // two equal tokens: the probe declines, the driver goes on
  err = profiled(f, classes);
  EXPECT_EQ(classes, brute_classes(f));
  EXPECT_TRUE(test_support::contains_all(err, {"distinct=false", "[vocab_equiv]"}));
  f.tokens.push_back("\x41");  // 65 tokens: no probe
  err = profiled(f, classes);
  EXPECT_EQ(classes, brute_classes(f));
  EXPECT_EQ(err.find("[vocab_identity_probe]"), std::string::npos) << err;
}

// A chain 0 -a-> 1 -a-> ... of `reach` states inside `total`, the rest
// stepping among themselves on 'b'.
TokenizerView chain(std::uint32_t reach, std::uint32_t total) {
  TokenizerView view;
  std::vector<std::uint32_t> table(std::size_t{total} * 256, kNone);
  for (std::uint32_t s = 0; s < total; ++s) {
    FlatDfaState st;
    st.finalizers.push_back(s % 3);
    st.possible_future_group_ids.push_back(s % 2);
    view.states.push_back(st);
    if (s + 1 < reach) table[std::size_t{s} * 256 + 'a'] = s + 1;
    if (s >= reach) table[std::size_t{s} * 256 + 'b'] = reach + (s + 1 - reach) % (total - reach);
    table[std::size_t{s} * 256 + 'z'] = total - 1;  // a byte no token uses
  }
  view.flat_trans = std::make_shared<const std::vector<std::uint32_t>>(std::move(table));
  return view;
}

TEST(VocabEquivalence, CompactionTables) {
  const std::vector<std::string> tokens = {"aa", "a"};
  const std::vector<std::uint64_t> from_zero = {0};
  // 17 of 20 states is exactly 85%: compacted; 18 of 20 is not.
  {
    const auto view = vocab_equiv::compact_tokenizer_view_for_tokens(chain(17, 20), tokens, from_zero);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->value.states.size(), 17u);
    EXPECT_EQ(view->kept.back(), 16u);
    EXPECT_EQ((*view->value.flat_trans)[16 * 256 + 'z'], kNone);  // unused bytes are dropped
    EXPECT_FALSE(vocab_equiv::compact_tokenizer_view_for_tokens(chain(18, 20), tokens, from_zero).has_value());
    const std::vector<std::string> empty = {"", ""};
    EXPECT_FALSE(vocab_equiv::compact_tokenizer_view_for_tokens(chain(2, 20), empty, from_zero).has_value());
  }
  // The start state is a root of both roads, reached or not.
  {
    TokenizerView v = chain(10, 40);
    v.start_state = 30;
    const std::vector<std::uint64_t> from = {5};
    const auto view = vocab_equiv::compact_tokenizer_view_for_tokens(v, tokens, from);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->kept, (std::vector<std::uint64_t>{5, 6, 7, 8, 9, 30}));
    EXPECT_EQ(view->value.start_state, 5u);
    EXPECT_EQ(view->analysed_states, (std::vector<std::uint64_t>{0}));
    const Dfa dfa = vocab_equiv::build_dfa_with_group_filter(v, {}, std::nullopt, std::nullopt, nullptr);
    const auto small = vocab_equiv::compact_dfa_for_tokens(dfa, tokens, from);
    ASSERT_TRUE(small.has_value());
    EXPECT_EQ(small->kept, view->kept);
    EXPECT_EQ(small->value.start_state, 5u);
    // 'z' keeps its class, with no target into the dropped state 39.
    EXPECT_EQ(small->value.step(0, 'z'), kNone);
    EXPECT_EQ(small->value.num_classes(), dfa.num_classes());
  }
  EXPECT_TRUE(vocab_equiv::view_compaction_applies(16, 512));
  EXPECT_FALSE(vocab_equiv::view_compaction_applies(17, 512));
  EXPECT_FALSE(vocab_equiv::view_compaction_applies(16, 511));
  EXPECT_FALSE(vocab_equiv::view_compaction_applies(0, 512));
  EXPECT_TRUE(vocab_equiv::dfa_compaction_applies(20000, 500));
  EXPECT_FALSE(vocab_equiv::dfa_compaction_applies(20000, 499));
  EXPECT_FALSE(vocab_equiv::dfa_compaction_applies(19999, 500));
  EXPECT_TRUE(vocab_equiv::dfa_compaction_applies(10'000'000, 500));
  // 16 tokens compact the view of the driver, 17 do not.
  for (std::size_t count : {16u, 17u}) {
    Fixture f;
    f.view = chain(8, 600);
    f.states = {0, 3};
    for (std::size_t t = 0; t < count; ++t) f.tokens.push_back(std::string(t % 9, 'a'));
    TokenClasses classes;
    const std::string err = profiled(f, classes);
    EXPECT_EQ(classes, brute_classes(f));
    EXPECT_NE(err.find(count == 16 ? " original_states=8 " : " original_states=600 "), std::string::npos) << err;
  }
}

// The compacted DFA gives every token the signature it has on the full DFA,
// and the driver past the DFA gate keeps the partition.
TEST(VocabEquivalence, DfaCompactionKeepsEverySignature) {
  for (std::uint32_t seed = 0; seed < 60; ++seed) {
    const Fixture f = padded(random_fixture(seed), 300, seed);
    const Dfa dfa = dfa_of(f);
    const auto small = vocab_equiv::compact_dfa_for_tokens(dfa, f.tokens, f.states);
    ASSERT_TRUE(small.has_value()) << "seed " << seed;
    vocab_equiv::Scratch scratch(f.states.size(), dfa.num_groups);
    for (const std::string& t : f.tokens) {
      ASSERT_EQ(vocab_equiv::token_signature(small->value, t, small->analysed_states, 2, scratch),
                vocab_equiv::token_signature(dfa, t, f.states, 2, scratch))
          << "seed " << seed << " token " << t;
    }
  }
  Fixture f = padded(random_fixture(4, 0), 600, 4);
  std::mt19937 rng(4);
  for (int t = 0; t < 20000; ++t) {
    std::string token;
    for (int k = 1 + static_cast<int>(rng() % 6); k > 0; --k) token.push_back(static_cast<char>('a' + rng() % 4));
    f.tokens.push_back(token);
  }
  f.states = {0, 1};
  Fixture distinct = f;
  repeat_states(f, 500);
  TokenClasses classes;
  const std::string err = profiled(f, classes);
  EXPECT_EQ(classes, brute_classes(distinct));
  EXPECT_NE(err.find(" compacted=true "), std::string::npos) << err.substr(0, 2000);
}

// ---- First-transition factoring and the literal row quotient.

TokenClasses factored_classes(const Fixture& f, std::uint8_t mode, bool preliminary_only = false) {
  return driver_classes(f, mode, preliminary_only);
}

// Factoring changes which states share a batch, which follows may tell
// apart (batch-wide disallowed sets), so the fixtures have none.
TEST(VocabEquivalence, FactoringKeepsThePartitionOnEverySetting) {
  struct Setting {
    std::vector<std::pair<const char*, const char*>> env;
  };
  const std::vector<Setting> settings = {
      {{}},
      {{{"QUENLOR_VOCAB_FIRST_TRANSITION_FACTOR_MIN_BUCKET_TOKENS", "3"}}},
      {{{"QUENLOR_VOCAB_FIRST_TRANSITION_FACTOR_TOKEN_CHUNK_SIZE", "0"},
        {"QUENLOR_VOCAB_FIRST_TRANSITION_FACTOR_TOKEN_CHUNK_MIN_WORK", "0"}}},
      {{{"QUENLOR_VOCAB_FIRST_TRANSITION_FACTOR_TOKEN_CHUNK_SIZE", "1"},
        {"QUENLOR_VOCAB_FIRST_TRANSITION_FACTOR_TOKEN_CHUNK_MIN_WORK", "0"},
        {"QUENLOR_VOCAB_FIRST_TRANSITION_FACTOR_PARALLEL_BUCKETS", "on"}}},
      {{{"QUENLOR_VOCAB_FIRST_TRANSITION_FACTOR_TOKEN_CHUNK_SIZE", "1024"},
        {"QUENLOR_VOCAB_FIRST_TRANSITION_FACTOR_TOKEN_CHUNK_MIN_WORK", "0"}}},
      {{{"QUENLOR_VOCAB_FIRST_TRANSITION_FACTOR_PARALLEL_BUCKETS", "off"}}},
      {{{"QUENLOR_VOCAB_FIRST_TRANSITION_FACTOR_FINAL_SINGLE_BATCH", "1"}}},
      {{{"QUENLOR_VOCAB_FIRST_TRANSITION_FACTOR_STRICT_REFERENCE", "1"}}},
      {{{"QUENLOR_VOCAB_FIRST_TRANSITION_FACTOR", "off"}}},
  };
  int plans = 0;
  for (std::uint32_t seed = 0; seed < 40; ++seed) {
    Fixture f = seed % 2 == 0 ? wide_fixture(seed) : random_fixture(seed);
    f.disallowed.clear();
    // An empty token stops every plan; most fixtures go without.
    if (seed % 4 != 1) std::erase(f.tokens, std::string());
    const TokenClasses plain = brute_classes(f);
    for (const Setting& setting : settings) {
      test_support::ScopedEnvs env;
      for (const auto& [name, value] : setting.env) env.set(name, value);
      ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "1");
      for (std::uint8_t mode : {std::uint8_t{1}, std::uint8_t{2}}) {
        for (int threads : {1, 4}) {
          tbb::task_arena arena(threads);
          TokenClasses classes;
          const std::string err = testing::captured([&] { arena.execute([&] { classes = factored_classes(f, mode); }); });
          EXPECT_EQ(classes, plain) << "seed " << seed << " mode " << int{mode} << " threads " << threads << " "
                                    << (setting.env.empty() ? "" : setting.env[0].first);
          plans += err.find("selected=true") != std::string::npos;
        }
      }
    }
  }
  EXPECT_GT(plans, 100);
}

// A counted run, as a bounded string lexes: 'a' and 'b' step k to k + 1
// up to `length`, which alone completes group 0; 'c' goes nowhere.
Fixture counted_fixture(std::uint32_t length, std::uint32_t seed) {
  Fixture f;
  std::vector<std::uint32_t> table((length + 1) * 256, kNone);
  for (std::uint32_t k = 0; k <= length; ++k) {
    FlatDfaState st;
    if (k == length) {
      st.finalizers.push_back(0);
    } else {
      st.possible_future_group_ids.push_back(0);
      table[k * 256 + 'a'] = table[k * 256 + 'b'] = k + 1;
    }
    f.view.states.push_back(st);
    f.states.push_back(k);
  }
  f.view.flat_trans = std::make_shared<const std::vector<std::uint32_t>>(std::move(table));
  std::mt19937 rng(seed);
  for (int t = 0; t < 200; ++t) {
    std::string token;
    for (int k = 1 + static_cast<int>(rng() % (t % 10 == 0 ? 12 : 6)); k > 0; --k) {
      token.push_back(static_cast<char>('a' + rng() % 3));
    }
    f.tokens.push_back(token);
  }
  return f;
}

// The bounded row quotient walks one target per block of states that read
// every remainder alike, carrying their summed weights, so every token's
// signature and the plan are those of the walk over every target, follows
// included (a block's states match the same groups at the same bytes).
TEST(VocabEquivalence, BoundedRowQuotientKeepsThePlan) {
  int folded = 0;
  for (std::uint32_t seed = 0; seed < 90; ++seed) {
    Fixture f = seed % 3 == 0 ? counted_fixture(8 + seed, seed) : seed % 3 == 1 ? wide_fixture(seed)
                                                                                : random_fixture(seed);
    std::erase(f.tokens, std::string());
    const Dfa dfa = dfa_of(f);
    const std::vector<std::uint32_t> lexical = vocab_equiv::token_indices_in_lexical_order(f.tokens);
    const auto plan_under = [&](const char* value) {
      ScopedEnv road("QUENLOR_VOCAB_BOUNDED_ROW_QUOTIENT", value);
      return vocab_equiv::try_first_transition_factor_plan(dfa, f.tokens, f.states, &lexical,
                                                            vocab_equiv::ScratchPool::create(), false, 2,
                                                            VocabEquivalenceSettings::read());
    };
    const auto plain = plan_under("off");
    for (const char* value : {static_cast<const char*>("on"), static_cast<const char*>(nullptr)}) {
      const auto plan = plan_under(value);
      ASSERT_EQ(plan.has_value(), plain.has_value()) << "seed " << seed;
      if (!plan) continue;
      EXPECT_EQ(plan->preliminary_classes, plain->preliminary_classes) << "seed " << seed;
      EXPECT_EQ(plain->bounded_blocks, 0u);
      if (value != nullptr) {
        EXPECT_GT(plan->bounded_blocks, 0u) << "seed " << seed;
        folded += plan->bounded_walked_targets < plan->source_state_buckets_after;
      }
    }
    ScopedEnv road("QUENLOR_VOCAB_BOUNDED_ROW_QUOTIENT", "on");
    EXPECT_EQ(factored_classes(f, 2), brute_classes(f)) << "seed " << seed;
  }
  EXPECT_GE(folded, 30);  // every counted run and some random views walk fewer targets
}

TEST(VocabEquivalence, FactoringPlanEdgesAndStrictReference) {
  // 'a' and 'b' step alike from the analysed states but not from state 3,
  // so they are two classes whose buckets have one target list.
  Fixture f;
  std::vector<std::uint32_t> table(4 * 256, kNone);
  for (std::uint32_t s = 0; s < 4; ++s) {
    FlatDfaState st;
    st.finalizers.push_back(s);
    st.possible_future_group_ids.push_back(0);
    f.view.states.push_back(st);
  }
  for (std::uint32_t s : {0u, 1u}) {
    table[s * 256 + 'a'] = 2;
    table[s * 256 + 'b'] = 2;
    table[s * 256 + 'x'] = 1;
  }
  table[2 * 256 + 'x'] = 3;
  table[3 * 256 + 'a'] = 3;
  f.view.flat_trans = std::make_shared<const std::vector<std::uint32_t>>(std::move(table));
  f.states = {0, 1};
  f.tokens = {"ax", "bx", "ax", "xa", "xb", "bx"};
  EXPECT_EQ(brute_classes(f), (TokenClasses{{0, 1, 2, 5}, {3, 4}}));
  EXPECT_EQ(factored_classes(f, 2), brute_classes(f));
  // The preliminary classes keep first classes apart.
  EXPECT_EQ(factored_classes(f, 2, true), (TokenClasses{{0, 2}, {1, 5}, {3, 4}}));
  const Dfa dfa = dfa_of(f);
  const auto plan_of = [&](const std::vector<std::string>& tokens, const std::vector<std::uint64_t>& states) {
    const std::vector<std::uint32_t> lexical = vocab_equiv::token_indices_in_lexical_order(tokens);
    return vocab_equiv::try_first_transition_factor_plan(dfa, tokens, states, &lexical,
                                                          vocab_equiv::ScratchPool::create(), false, 2,
                                                          VocabEquivalenceSettings::read());
  };
  const auto plan = plan_of(f.tokens, f.states);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->semantic_buckets, 3u);
  EXPECT_EQ(plan->factored_buckets, 2u);  // 'a' and 'b' merged, 'x' its own
  EXPECT_EQ(plan->source_state_buckets_after, 3u);  // one target per bucket
  EXPECT_EQ(plan->representatives, (std::vector<std::uint32_t>{0, 1, 3}));
  EXPECT_FALSE(plan_of({"ax"}, f.states).has_value());             // one token
  EXPECT_FALSE(plan_of(f.tokens, {0}).has_value());                // one state
  EXPECT_FALSE(plan_of({"ax", "ax", ""}, f.states).has_value());   // an empty token
  EXPECT_FALSE(plan_of({"ax", "xa"}, f.states).has_value());       // no bucket of two
  EXPECT_FALSE(plan_of({"ax", "axx", "xa"}, f.states).has_value());  // nothing merged
  {
    ScopedEnv strict("QUENLOR_VOCAB_FIRST_TRANSITION_FACTOR_STRICT_REFERENCE", "1");
    ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "1");
    const std::string err = testing::captured([&] { factored_classes(f, 2); });
    EXPECT_TRUE(test_support::contains_all(err, {
        "[quenlor/profile][vocab_first_transition_factor_strict_reference] exact_classes=2 "
        "reference_classes=2 differs=false compare_ms=",
        "[quenlor/profile][vocab_first_transition_factor] strings=6 initial_states=2 "
        "semantic_buckets=3 factored_buckets=2 "}));
  }
  try {
    vocab_equiv::check_factored_partition(TokenClasses{{0}, {1}}, TokenClasses{{0, 1}});
    ADD_FAILURE() << "no stop";
  } catch (const InternalInvariantViolation& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "first-transition factored vocabulary partition differs from ordinary exact analysis"),
              std::string::npos);
  }
  // The work-ratio limit and its override.
  const auto max_work_ratio = [](std::uint64_t tokens, std::uint64_t states) {
    return vocab_equiv::first_transition_factor_max_work_ratio(tokens, states, 4, VocabEquivalenceSettings::read());
  };
  EXPECT_EQ(max_work_ratio(1024, 100), 0.1);
  EXPECT_EQ(max_work_ratio(1023, 100), 0.05);
  EXPECT_EQ(max_work_ratio(8193, 100), 0.05);
  EXPECT_EQ(max_work_ratio(2000, 0), 0.1);
  EXPECT_EQ(max_work_ratio(8000, 5000), 0.05);  // two batches
  for (const char* ignored : {"0", "-1", "inf", "nan", "x", ""}) {
    ScopedEnv ratio("QUENLOR_VOCAB_FIRST_TRANSITION_FACTOR_MAX_WORK_RATIO", ignored);
    EXPECT_EQ(max_work_ratio(1024, 100), 0.1) << ignored;
  }
  ScopedEnv ratio("QUENLOR_VOCAB_FIRST_TRANSITION_FACTOR_MAX_WORK_RATIO", " 0.5 ");
  EXPECT_EQ(max_work_ratio(1024, 100), 0.5);
}

// Literal distinguishability by fixpoint: labels differ, or some literal
// class moves one state and not the other, or moves both to told-apart
// states. A no-future state moves on nothing.
struct LiteralBrute {
  const Dfa& dfa;
  const std::vector<bool>& literal;

  std::vector<std::vector<bool>> apart() const {
    const std::uint64_t n = dfa.num_states;
    const auto row = [&](std::uint64_t s, std::uint64_t c) {
      return dfa.no_future[s] ? kNone : (*dfa.transitions_by_class)[c * n + s];
    };
    std::vector<std::vector<bool>> d(n, std::vector<bool>(n, false));
    for (std::uint64_t p = 0; p < n; ++p) {
      for (std::uint64_t q = 0; q < n; ++q) {
        d[p][q] = dfa.no_future[p] != dfa.no_future[q] || dfa.groups[p] != dfa.groups[q] ||
                  dfa.future_groups[p] != dfa.future_groups[q];
      }
    }
    for (bool changed = true; changed;) {
      changed = false;
      for (std::uint64_t p = 0; p < n; ++p) {
        for (std::uint64_t q = 0; q < n; ++q) {
          if (d[p][q]) continue;
          for (std::uint64_t c = 0; c < literal.size() && !d[p][q]; ++c) {
            if (!literal[c]) continue;
            const std::uint32_t a = row(p, c), b = row(q, c);
            if ((a == kNone) != (b == kNone) || (a != kNone && d[a][b])) d[p][q] = true;
          }
          changed |= d[p][q];
        }
      }
    }
    return d;
  }
};

TEST(VocabEquivalence, LiteralRowQuotientIsExact) {
  for (std::uint32_t seed = 0; seed < 150; ++seed) {
    const Fixture f = random_fixture(seed);
    const Dfa dfa = dfa_of(f);
    std::mt19937 rng(seed);
    std::vector<bool> literal(dfa.num_classes());
    for (std::size_t c = 0; c < literal.size(); ++c) literal[c] = rng() % 2 == 0;
    if (seed % 10 == 0) literal.assign(literal.size(), false);
    const auto apart = LiteralBrute{dfa, literal}.apart();
    std::optional<vocab_equiv::LiteralRowQuotient> rounds[2];
    for (const char* r : {"0", "1"}) {
      ScopedEnv env("QUENLOR_VOCAB_LITERAL_ROW_COARSENING_ROUNDS", r);
      rounds[r[0] - '0'] = row_quotient(dfa, literal);
    }
    for (const auto& q : rounds) {
      ASSERT_TRUE(q.has_value());
      for (std::uint64_t p = 0; p < dfa.num_states; ++p) {
        EXPECT_LE(q->representatives[q->state_to_block[p]], p) << "seed " << seed;
        EXPECT_EQ(q->state_to_block[q->representatives[q->state_to_block[p]]], q->state_to_block[p]);
        for (std::uint64_t r = 0; r < dfa.num_states; ++r) {
          if (q->state_to_block[p] == q->state_to_block[r]) EXPECT_FALSE(apart[p][r]) << "seed " << seed;
          // No literal class: the blocks are the label classes.
          if (std::none_of(literal.begin(), literal.end(), [](bool b) { return b; })) {
            EXPECT_EQ(q->state_to_block[p] == q->state_to_block[r], !apart[p][r]) << "seed " << seed;
          }
        }
      }
    }
    // The round only merges blocks.
    for (std::uint64_t p = 0; p < dfa.num_states; ++p) {
      for (std::uint64_t r = 0; r < dfa.num_states; ++r) {
        if (rounds[0]->state_to_block[p] == rounds[0]->state_to_block[r]) {
          EXPECT_EQ(rounds[1]->state_to_block[p], rounds[1]->state_to_block[r]) << "seed " << seed;
        }
      }
    }
    std::vector<bool> wrong = literal;
    wrong.push_back(true);
    EXPECT_FALSE(row_quotient(dfa, wrong).has_value());
    wrong.resize(literal.size() - 1);
    EXPECT_FALSE(row_quotient(dfa, wrong).has_value());
  }
  // States 0 and 1 step on 'a' to 2 and 3, which step alike: apart before
  // the coarsening round, one block after it. State 4 has no future and an
  // 'a' move of its own, state 5 its label but no move.
  TokenizerView v;
  std::vector<std::uint32_t> table(6 * 256, kNone);
  for (std::uint32_t s = 0; s < 6; ++s) {
    FlatDfaState st;
    if (s < 4) st.possible_future_group_ids.push_back(0);
    v.states.push_back(st);
  }
  table[0 * 256 + 'a'] = 2;
  table[1 * 256 + 'a'] = 3;
  table[2 * 256 + 'a'] = 5;
  table[3 * 256 + 'a'] = 5;
  table[4 * 256 + 'a'] = 0;
  v.flat_trans = std::make_shared<const std::vector<std::uint32_t>>(std::move(table));
  const Dfa dfa = vocab_equiv::build_dfa_with_group_filter(v, {}, std::nullopt, std::nullopt, nullptr);
  std::vector<bool> literal(dfa.num_classes(), false);
  literal[dfa.byte_to_class['a']] = true;
  const auto coarse = row_quotient(dfa, literal);
  ASSERT_TRUE(coarse.has_value());
  EXPECT_EQ(coarse->state_to_block[0], coarse->state_to_block[1]);
  EXPECT_EQ(coarse->state_to_block[4], coarse->state_to_block[5]);
  EXPECT_EQ(coarse->representatives[coarse->state_to_block[1]], 0u);
  ScopedEnv none("QUENLOR_VOCAB_LITERAL_ROW_COARSENING_ROUNDS", "0");
  const auto fine = row_quotient(dfa, literal);
  EXPECT_NE(fine->state_to_block[0], fine->state_to_block[1]);
  EXPECT_EQ(fine->state_to_block[2], fine->state_to_block[3]);
  TokenizerView one;
  one.states.resize(1);
  one.flat_trans = std::make_shared<const std::vector<std::uint32_t>>(256, kNone);
  const Dfa single = vocab_equiv::build_dfa_with_group_filter(one, {}, std::nullopt, std::nullopt, nullptr);
  const auto q = row_quotient(single, std::vector<bool>(single.num_classes()));
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->representatives, (std::vector<std::uint64_t>{0}));
}

// The quotient's gates need 20,000 DFA states, 10,000 analysed states and
// 10,000 tokens; analysing every state keeps the DFA from being compacted
// under it.
TEST(VocabEquivalence, LiteralRowQuotientKeepsTheFactoredPartition) {
  std::mt19937 rng(17);
  Fixture f;
  const std::uint32_t n = 20000;
  std::vector<std::uint32_t> table(std::size_t{n} * 256, kNone);
  for (std::uint32_t s = 0; s < n; ++s) {
    FlatDfaState st;
    if (rng() % 4 == 0) st.finalizers.push_back(rng() % 2);
    st.possible_future_group_ids.push_back(0);
    f.view.states.push_back(st);
    // Few distinct rows, so that the quotient merges states.
    const std::uint32_t shape = rng() % 8;
    for (int b = 'a'; b <= 'c'; ++b) {
      if ((shape >> (b - 'a')) & 1) table[std::size_t{s} * 256 + b] = (s * 7 + static_cast<std::uint32_t>(b)) % n;
    }
  }
  f.view.flat_trans = std::make_shared<const std::vector<std::uint32_t>>(std::move(table));
  for (std::uint32_t s = 0; s < n; ++s) f.states.push_back(s);
  for (int t = 0; t < 10000; ++t) {
    std::string token;
    for (int k = 1 + static_cast<int>(rng() % 3); k > 0; --k) token.push_back(static_cast<char>('a' + rng() % 3));
    f.tokens.push_back(token);
  }
  const TokenClasses plain = factored_classes(f, 0);
  ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "1");
  for (const char* setting : {"on", "off", "rounds0"}) {
    ScopedEnv off("QUENLOR_DISABLE_VOCAB_FIRST_TRANSITION_LITERAL_ROW_QUOTIENT", std::string(setting) == "off" ? "1" : "0");
    ScopedEnv rounds("QUENLOR_VOCAB_LITERAL_ROW_COARSENING_ROUNDS", std::string(setting) == "rounds0" ? "0" : "1");
    TokenClasses classes;
    const std::string err = testing::captured([&] { classes = factored_classes(f, 2); });
    EXPECT_EQ(classes, plain) << setting;
    EXPECT_NE(err.find("selected=true"), std::string::npos) << setting;
    EXPECT_EQ(err.find("[vocab_first_transition_literal_row_quotient] ") != std::string::npos,
              std::string(setting) != "off")
        << setting << err.substr(0, 3000);
  }
  ScopedEnv limit("QUENLOR_VOCAB_LITERAL_ROW_QUOTIENT_MAX_WORK", "10");
  const std::string err = testing::captured([&] { EXPECT_EQ(factored_classes(f, 2), plain); });
  EXPECT_NE(err.find("[quenlor/profile][vocab_first_transition_literal_row_quotient_skip] dfa_states=20000 "
                     "active_byte_classes="),
            std::string::npos)
      << err.substr(0, 3000);
}

}  // namespace vocab_equivalence_test
}  // namespace quenlor::terminal_dwa
