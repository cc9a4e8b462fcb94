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
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/terminal_dwa/testing/naive_readings.h"
#include "quenlor/terminal_dwa/vocab_equivalence/driver.h"

namespace quenlor::terminal_dwa {
namespace vocab_equivalence_test {

using test_support::ScopedEnv;
using vocab_equiv::Dfa;
using vocab_equiv::TokenClasses;
constexpr std::uint32_t kNone = 0xFFFFFFFFu;

struct Fixture {
  TokenizerView view;
  std::vector<std::string> tokens;
  std::vector<std::uint64_t> states;
  DisallowedFollows disallowed;
  std::optional<std::vector<bool>> filter;
};

// A random view over the bytes 'a'..'d' (other bytes go nowhere).
Fixture random_fixture(std::uint32_t seed, std::size_t max_tokens = 60) {
  std::mt19937 rng(seed);
  const auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  Fixture f;
  const std::uint32_t n = 2 + pick(7);
  const std::uint32_t groups = 1 + pick(4);
  std::vector<std::uint32_t> table(std::size_t{n} * 256, kNone);
  for (std::uint32_t s = 0; s < n; ++s) {
    FlatDfaState st;
    for (std::uint32_t g = 0; g < groups; ++g) {
      if (pick(3) == 0) st.finalizers.push_back(g);
      if (pick(2) == 0) st.possible_future_group_ids.push_back(g);
    }
    f.view.states.push_back(st);
    for (int b = 'a'; b <= 'd'; ++b) {
      if (pick(4) != 0) table[std::size_t{s} * 256 + b] = pick(n);
    }
  }
  f.view.flat_trans = std::make_shared<const std::vector<std::uint32_t>>(std::move(table));
  f.view.start_state = pick(n);
  if (pick(2) == 0) {
    for (std::uint32_t g = 0; g < groups; ++g) {
      lexer::BitSet set(groups);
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

// ---- The brute-force observation: the definition with explicit values
// instead of hashes, one state at a time.

struct Brute {
  const TokenizerView& view;
  const DisallowedFollows& disallowed;
  const std::optional<std::vector<bool>>& filter;
  std::uint64_t groups;

  bool pass(std::uint64_t g) const { return !filter || (g < filter->size() && (*filter)[g]); }
  std::vector<std::uint64_t> matched(std::uint64_t q) const {
    std::vector<std::uint64_t> out;
    for (std::size_t g : view.states[q].finalizers) {
      if (pass(g)) out.push_back(g);
    }
    return out;
  }
  std::vector<std::uint64_t> future(std::uint64_t q) const {
    std::vector<std::uint64_t> out;
    for (std::size_t g : view.states[q].possible_future_group_ids) {
      if (pass(g)) out.push_back(g);
    }
    return out;
  }
  std::uint32_t step(std::uint64_t q, char c) const { return (*view.flat_trans)[q * 256 + static_cast<std::uint8_t>(c)]; }
  std::set<std::uint64_t> dis(std::uint64_t g) const {
    std::set<std::uint64_t> out;
    if (auto it = disallowed.find(static_cast<std::uint32_t>(g)); it != disallowed.end()) {
      for (std::uint64_t h : it->second.iter_ones()) {
        if (h < groups) out.insert(h);
      }
    }
    return out;
  }
  static std::set<std::uint64_t> meet(const std::set<std::uint64_t>& a, const std::set<std::uint64_t>& b) {
    std::set<std::uint64_t> out;
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.begin()));
    return out;
  }
  std::string completion(std::optional<std::uint64_t> q, const std::optional<std::set<std::uint64_t>>& d) const {
    if (!q) return "dead";
    std::string out = d && !d->empty() ? "D[" : "[";
    for (std::uint64_t g : future(*q)) {
      if (!d || !d->count(g)) out += std::to_string(g) + ",";
    }
    return out + "]";
  }

  struct Run {
    std::optional<std::uint64_t> final_state;
    std::vector<std::pair<std::uint64_t, std::size_t>> pairs;
  };
  Run run(const std::string& t, std::size_t p) const {
    Run r;
    std::uint64_t q = view.start_state;
    std::vector<std::uint64_t> touched;
    std::map<std::uint64_t, std::size_t> last;
    for (std::uint64_t g : matched(q)) {
      if (!last.count(g)) touched.push_back(g);
      last[g] = 0;
    }
    bool ok = true;
    for (std::size_t k = 1; p + k <= t.size(); ++k) {
      if (future(q).empty()) { ok = false; break; }
      const std::uint32_t next = step(q, t[p + k - 1]);
      if (next == kNone) { ok = false; break; }
      q = next;
      for (std::uint64_t g : matched(q)) {
        if (!last.count(g)) touched.push_back(g);
        last[g] = k;
      }
    }
    if (ok && future(q).empty()) ok = false;
    if (ok) r.final_state = q;
    for (std::uint64_t g : touched) {
      if (last[g] >= 1) r.pairs.emplace_back(g, p + last[g]);
    }
    return r;
  }

  // One token's observation from every state of the batch: the disallowed
  // set of a position meets the follows of every group any batch state
  // matched last there.
  std::vector<std::string> observe_row(const std::string& t, const std::vector<std::uint64_t>& batch) const {
    std::vector<std::map<std::uint64_t, std::size_t>> lasts;
    std::vector<std::optional<std::uint64_t>> finals;
    for (std::uint64_t s : batch) {
      std::map<std::uint64_t, std::size_t> last;
      std::optional<std::uint64_t> q = s;
      if (future(s).empty()) q.reset();
      for (std::size_t k = 1; q && k <= t.size(); ++k) {
        const std::uint32_t next = step(*q, t[k - 1]);
        if (next == kNone) { q.reset(); break; }
        q = next;
        for (std::uint64_t g : matched(*q)) last[g] = k;
        if (future(*q).empty()) q.reset();
      }
      lasts.push_back(last);
      finals.push_back(q);
    }
    // Suffix runs from every target position and every position they reach.
    std::map<std::size_t, std::optional<std::set<std::uint64_t>>> d;
    std::map<std::size_t, Run> runs;
    std::vector<std::size_t> work;
    for (const auto& last : lasts) {
      for (const auto& [g, p] : last) {
        if (p >= t.size()) continue;
        d[p] = d[p] ? meet(*d[p], dis(g)) : dis(g);
        if (!runs.count(p)) { runs[p] = {}; work.push_back(p); }
      }
    }
    for (std::size_t w = 0; w < work.size(); ++w) {
      runs[work[w]] = run(t, work[w]);
      for (const auto& [g, p2] : runs[work[w]].pairs) {
        if (p2 < t.size() && !runs.count(p2)) { runs[p2] = {}; work.push_back(p2); }
      }
    }
    for (auto& [p, r] : runs) {
      for (const auto& [g, p2] : r.pairs) {
        if ((d[p] && d[p]->count(g)) || p2 >= t.size()) continue;
        d[p2] = d[p2] ? meet(*d[p2], dis(g)) : dis(g);
      }
    }
    std::map<std::size_t, std::string> rest;
    for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
      const auto& [p, r] = *it;
      std::string text = completion(r.final_state, d[p]) + "{";
      for (const auto& [g, p2] : r.pairs) {
        if (d[p] && d[p]->count(g)) continue;
        text += std::to_string(g) + ":" + (p2 >= t.size() ? std::string("end") : rest[p2]) + ";";
      }
      rest[p] = text + "}";
    }
    std::vector<std::string> row;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      std::string out = completion(finals[i], std::nullopt);
      if (!lasts[i].empty()) {
        out += "<";
        for (const auto& [g, p] : lasts[i]) out += std::to_string(g) + "=" + (p >= t.size() ? std::string("end") : rest[p]) + ";";
        out += ">";
      }
      row.push_back(out);
    }
    return row;
  }
};

TokenClasses brute_classes(const Fixture& f) {
  Brute brute{f.view, f.disallowed, f.filter, vocab_equiv::dfa_num_groups(f.view.states)};
  std::map<std::vector<std::string>, std::vector<std::uint32_t>> by_row;
  for (std::uint32_t t = 0; t < f.tokens.size(); ++t) {
    by_row[brute.observe_row(f.tokens[t], f.states)].push_back(t);
  }
  TokenClasses out;
  for (auto& [row, members] : by_row) out.insert(members);
  if (f.tokens.empty()) out.insert(std::vector<std::uint32_t>{});
  return out;
}

TokenClasses driver_classes(const Fixture& f) {
  vocab_equiv::VocabEquivalenceInput in;
  in.view = &f.view;
  in.tokens = f.tokens;
  in.analysed_states = f.states;
  in.disallowed = &f.disallowed;
  in.group_filter = f.filter;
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

TEST(VocabEquivalence, TrieWalkEqualsTokenSignatureForEveryStepOrderAndPrefix) {
  for (std::uint32_t seed = 0; seed < 60; ++seed) {
    const Fixture f = wide_fixture(seed);
    const Dfa dfa = dfa_of(f);
    std::vector<std::uint32_t> order = vocab_equiv::token_indices_in_lexical_order(f.tokens);
    std::vector<std::uint32_t> shuffled = order;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(seed));
    auto pool = vocab_equiv::ScratchPool::create();
    for (const auto& chunk : {order, shuffled}) {
      vocab_equiv::ScratchLease lease = pool->checkout(f.states.size(), dfa.num_groups);
      const auto [pairs, stats] = vocab_equiv::trie_walk_chunk_signatures_from_prefix(
          dfa, f.tokens, chunk, f.states, 0, lease.worker_mut(), true);
      EXPECT_EQ(stats.clean_tokens + stats.dirty_tokens, chunk.size());
      ASSERT_EQ(pairs.size(), chunk.size());
      for (std::size_t k = 0; k < chunk.size(); ++k) {
        EXPECT_EQ(pairs[k].first, chunk[k]);
        for (std::uint64_t step : {std::uint64_t{1}, std::uint64_t{7}, std::uint64_t{f.states.size()}}) {
          vocab_equiv::Scratch scratch(f.states.size(), dfa.num_groups);
          ASSERT_EQ(pairs[k].second, vocab_equiv::token_signature(dfa, f.tokens[chunk[k]], f.states, step, scratch))
              << "seed " << seed << " token " << f.tokens[chunk[k]] << " step " << step;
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
          dfa, f.tokens, bucket, targets, 1, lease.worker_mut(), false);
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
  if (std::getenv("QUENLOR_VTE_CHILD") == nullptr) GTEST_SKIP() << "run by SwitchesReadOncePerProcess";
  for (std::uint32_t seed : {3u, 11u}) std::printf("partition=%s\n", run_with(wide_fixture(seed), 4).c_str());
}

TEST(VocabEquivalence, SwitchesReadOncePerProcessKeepThePartition) {
  const std::string plain = child_run("");
  ASSERT_NE(plain.find("partition="), std::string::npos) << plain;
  EXPECT_NE(plain.find("used_trie_walk=true"), std::string::npos) << plain;
  EXPECT_EQ(child_run(""), plain);  // a second process
  const std::string walk_off = child_run("QUENLOR_DISABLE_TRIE_WALK=no");
  EXPECT_EQ(walk_off.substr(0, walk_off.find("used_")), plain.substr(0, plain.find("used_")));
  EXPECT_EQ(walk_off.find("used_trie_walk=true"), std::string::npos) << walk_off;
  EXPECT_EQ(child_run("QUENLOR_DISABLE_TRIE_WALK=FALSE"), plain);
  EXPECT_EQ(child_run("QUENLOR_VOCAB_UNGROUPED_BATCH=1"), plain);
  EXPECT_EQ(child_run("QUENLOR_VOCAB_EQUIV_ROW_CERT_DIAG=1"), plain + "[vocab_row_cert_diag]\n");
}

// ---- The Parts' tables.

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
    EXPECT_NE(err.find("[quenlor/profile][vocab_equiv] strings=3 initial_states="), std::string::npos) << err;
    EXPECT_NE(err.find(" batches=0 used_trie_walk=false active_final=3 "), std::string::npos) << err;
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
  EXPECT_EQ(vocab_equiv::vocab_state_group_size(1000, 100), 655u);
  EXPECT_EQ(vocab_equiv::vocab_state_group_size(1, 100), 1u);
  EXPECT_EQ(vocab_equiv::vocab_state_group_size(1000, 0), 1000u);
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
    const std::string line = vocab_equiv::log_vocab_pair_verification(dfa, f.tokens, 3, t, ordered, ordered, 7);
    EXPECT_NE(line.find("result=different witness_state="), std::string::npos) << line;
    break;
  }
  // S states with equal rows: one row class.
  std::vector<std::uint64_t> same(6, f.states.front());
  const std::string cert = vocab_equiv::run_vocab_row_cert_diag(dfa, f.tokens, same, 4, {{0, 1}, {2}});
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

}  // namespace vocab_equivalence_test
}  // namespace quenlor::terminal_dwa
