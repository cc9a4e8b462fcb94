// The production L1 builder's schedule of first-target profiles, its walks
// over given classes of a generic-NFA tokenizer, and the forms of its group
// assembly: what each prints, and that every form and pool size gives the
// same result.
#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/lexer/dfa.h"
#include "quenlor/terminal_dwa/flat_transition_cache.h"
#include "quenlor/terminal_dwa/l1_builder.h"
#include "quenlor/terminal_dwa/l1_settings.h"
#include "quenlor/terminal_dwa/testing/l1_fixture.h"
#include "quenlor/terminal_dwa/testing/naive_readings.h"
#include "quenlor/weight/weight.h"
#include "l1_stages.h"
#include "captured_stderr.h"
#include "l1_signature_lists.h"

namespace quenlor::terminal_dwa::l1 {
namespace {
// Its own namespace: test files share translation units.
namespace assembly {

using lexer::Expr;
using test_support::ScopedEnv;
using Fixture = testing::L1Fixture;
using Ranges = std::vector<U32Range>;

// The line of `tag` in `err`, empty when absent; fails unless its keys are
// `keys`, in order.
std::string profile_line(const std::string& err, const std::string& tag, const std::vector<std::string>& keys) {
  const std::string head = "[quenlor/profile][" + tag + "] ";
  const std::size_t at = err.find(head);
  if (at == std::string::npos) return "";
  const std::string line = err.substr(at + head.size(), err.find('\n', at) - at - head.size());
  std::vector<std::string> got;
  for (std::size_t from = 0; from < line.size();) {
    const std::size_t end = std::min(line.find(' ', from), line.size());
    const std::string item = line.substr(from, end - from);
    got.push_back(item.substr(0, item.find('=')));
    from = end + 1;
  }
  EXPECT_EQ(got, keys) << line;
  return line;
}

std::string value_of(const std::string& line, const std::string& key) {
  const std::size_t at = line.find(key + "=");
  if (at == std::string::npos) return "";
  const std::size_t from = at + key.size() + 1;
  return line.substr(from, line.find(' ', from) - from);
}

struct Built {
  std::optional<LocalIdMapTerminalDwa> out;
  std::string err;
};

Built profiled_build(const BuildContext& context, int threads) {
  Built b;
  b.err = testing::captured([&] {
    ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "");
    tbb::task_arena arena(threads);
    b.out = arena.execute([&] { return production::build(context, L1Settings::read()); });
  });
  return b;
}

using Case = testing::L1FlatFixture;

Case case_of(std::vector<Expr> exprs, std::vector<std::string> tokens) {
  const auto n = exprs.size();
  Fixture f{testing::naive_test_tokenizer(exprs, false), testing::vocab_of_tokens(std::move(tokens)),
            std::vector<std::uint8_t>(n, 1)};
  SharedFlatTable flat = build_flat_transition_table(f.tokenizer);
  return {std::move(f), std::move(flat)};
}

std::string schedule_line(const Built& built) {
  return profile_line(built.err, "l1_profile_schedule",
                      {"dominant_byte", "dominant_ms", "tasks", "flat_buckets", "packed_buckets", "remaining_ms"});
}

// One thread prints no schedule and builds the same map and DWA.
void expect_alike_on_one_thread(const BuildContext& context, const Built& many) {
  const Built one = profiled_build(context, 1);
  ASSERT_TRUE(one.out);
  EXPECT_EQ(one.err.find("l1_profile_schedule"), std::string::npos) << one.err;
  EXPECT_EQ(one.err.find("l1_chunked_profiles"), std::string::npos) << one.err;
  EXPECT_EQ(one.out->id_map, many.out->id_map);
  EXPECT_EQ(one.out->dwa.states, many.out->dwa.states);
}

// 16,384 tokens start with "a" (a dominant bucket), 62 states reach a
// distinct target on it: the bucket runs alone first, in 24 chunks, and
// the one small bucket becomes one task. One thread runs no schedule.
TEST(L1Assembly, DominantBucketRunsAloneInChunks) {
  std::vector<std::string> tokens = {std::string(61, 'a'), "b", "ba"};
  for (std::uint32_t length = 0; length <= 13; ++length) {
    for (std::uint32_t bits = 0; bits < (1u << length); ++bits) {
      std::string t = "a";
      for (std::uint32_t i = 0; i < length; ++i) t.push_back((bits >> i) & 1 ? 'b' : 'a');
      if (t != tokens[0]) tokens.push_back(t);
    }
  }
  const Case c = case_of({Expr::repeat(Expr::u8seq("a"), 1, 61), Expr::u8seq("ba")}, tokens);
  const BuildContext context = c.context("p3");
  const Built many = profiled_build(context, 8);
  ASSERT_TRUE(many.out);
  const std::string schedule = schedule_line(many);
  EXPECT_EQ(value_of(schedule, "dominant_byte"), "Some(97)") << many.err;
  EXPECT_EQ(value_of(schedule, "tasks"), "1");
  EXPECT_EQ(value_of(schedule, "flat_buckets"), "0");
  EXPECT_EQ(value_of(schedule, "packed_buckets"), "0");
  const std::string chunks = profile_line(
      many.err, "l1_chunked_profiles",
      {"first_byte", "chunks", "targets", "chunk_build_ms", "canonicalize_ms", "canonical_profiles"});
  EXPECT_EQ(value_of(chunks, "first_byte"), "97") << many.err;
  EXPECT_EQ(value_of(chunks, "chunks"), "24");
  EXPECT_EQ(value_of(chunks, "targets"), "62");
  // Equal readings of chunks apart are one profile: after a1, the states
  // a2..a47 read every token (at most 14 bytes, or 61 a's) alike; then
  // a48..a61 and the state after "ba" one each.
  EXPECT_EQ(value_of(chunks, "canonical_profiles"), "16");
  expect_alike_on_one_thread(context, many);
  EXPECT_NO_THROW(verify::assert_equivalent(context, Implementation::Quotient, many.out, Implementation::Scalar,
                                            scalar::build(context, L1Settings::read()), L1Settings::read()));
}

// A UTF-8 lead byte's bucket of 5,000 tokens with 300 targets (work
// 1,500,000): with the lead byte a token itself, four batched pieces; else
// one packed task (300 targets are one piece of 512).
TEST(L1Assembly, LeadByteBucketTasks) {
  // Terminal i: a two-letter prefix of its own, the lead byte, then 0x80.
  std::vector<Expr> exprs;
  for (std::uint32_t i = 0; i < 300; ++i) {
    const std::string prefix = {static_cast<char>('a' + i / 20), static_cast<char>('a' + i % 20)};
    exprs.push_back(Expr::u8seq(prefix + "\xC3\x80"));
  }
  std::vector<std::string> tail;
  for (std::uint32_t length = 1; tail.size() < 4999; ++length) {
    for (std::uint32_t bits = 0; bits < (1u << length) && tail.size() < 4999; ++bits) {
      std::string t = "\xC3";
      for (std::uint32_t i = 0; i < length; ++i) t.push_back(static_cast<char>((bits >> i) & 1 ? 0x81 : 0x80));
      tail.push_back(t);
    }
  }
  for (const bool lone_lead : {true, false}) {
    std::vector<std::string> tokens = tail;
    tokens.push_back(lone_lead ? "\xC3" : "\xC3\x81\x81\x81\x81\x81\x81\x81\x81\x81\x81\x81\x81\x81");
    const Case c = case_of(exprs, tokens);
    const BuildContext context = c.context("p3");
    const Built many = profiled_build(context, 8);
    ASSERT_TRUE(many.out);
    const std::string schedule = schedule_line(many);
    EXPECT_EQ(value_of(schedule, "dominant_byte"), "None") << many.err;
    EXPECT_EQ(value_of(schedule, "tasks"), lone_lead ? "4" : "1") << lone_lead;
    EXPECT_EQ(value_of(schedule, "flat_buckets"), lone_lead ? "1" : "0") << lone_lead;
    EXPECT_EQ(value_of(schedule, "packed_buckets"), lone_lead ? "0" : "1") << lone_lead;
    EXPECT_EQ(many.err.find("l1_chunked_profiles"), std::string::npos);
    expect_alike_on_one_thread(context, many);
  }
}

// The walks over given classes (the exact profiles switched off) share one
// row per start configuration: states 1 and 2 close over each other, so
// they share one. Two tokens with one string are one string and an alias.
TEST(L1Assembly, GivenClassWalksShareStartConfigurations) {
  const Fixture f = testing::entered_epsilon_fixture(
      vocab::Vocab::create({{0, "a"}, {1, "ab"}, {2, "aab"}, {3, "ba"}, {4, "b"}, {5, "ab"}, {6, "bab"}}));
  const std::uint32_t a1 = *f.tokenizer.step(0, 'a'), a2 = *f.tokenizer.step(a1, 'a');
  ASSERT_TRUE(f.tokenizer.has_epsilon_transitions() && !f.tokenizer.has_scalar_deterministic_dispatch());
  const SharedFlatTable flat = build_flat_transition_table(f.tokenizer);
  BuildContext context = f.context("p3");
  context.flat = *flat;
  ScopedEnv walks("QUENLOR_L1_GENERIC_NFA_EXACT_PROFILES", "0");
  const Built many = profiled_build(context, 8);
  ASSERT_TRUE(many.out);
  const std::string line =
      profile_line(many.err, "l1_nfa_powerset_trie",
                   {"raw_tsids", "start_configs", "configs", "transition_misses", "node_visits", "profile_entries",
                    "unique_token_strings", "token_aliases", "tree_build_ms", "state_seed_ms", "traversal_ms"});
  const std::uint32_t n = f.tokenizer.num_states();
  EXPECT_EQ(value_of(line, "raw_tsids"), std::to_string(n)) << many.err;
  EXPECT_EQ(value_of(line, "start_configs"), std::to_string(n - 1));
  EXPECT_EQ(value_of(line, "unique_token_strings"), "6");
  EXPECT_EQ(value_of(line, "token_aliases"), "1");
  for (const char* key : {"configs", "transition_misses", "node_visits", "profile_entries"}) {
    EXPECT_NE(value_of(line, key), "0") << key;
  }
  // The two states read alike: one class.
  const artifact::ManyToOneIdMap& states = many.out->id_map.tokenizer_states;
  EXPECT_EQ(states.original_to_internal[a1], states.original_to_internal[a2]);
  EXPECT_NO_THROW(verify::assert_equivalent(context, Implementation::Quotient, many.out, Implementation::Scalar,
                                            scalar::build(context, L1Settings::read()), L1Settings::read()));
  expect_alike_on_one_thread(context, many);
}

SharedTokenSet interned_set(Ranges ranges) {
  return weight::shared_rangeset(weight::TokenSet::from_ranges(ranges));
}

// Lists of 60,000 TSIDs (past the fold's bound) with one, two or many
// entries, some of whose signatures hold no terminal; the sets drawn from
// 300 interned ones.
using Lists = testing::SignatureLists;
Lists random_lists() {
  std::mt19937 draw(2109);
  std::vector<SharedTokenSet> pool;
  for (std::uint32_t k = 0; k < 300; ++k) {
    const auto first = static_cast<std::uint32_t>(draw() % 400);
    const auto a = static_cast<std::uint32_t>(draw() % 5), b = static_cast<std::uint32_t>(draw() % 3);
    pool.push_back(interned_set({{first, first + a}, {first + 9, first + 9 + b}}));
  }
  return testing::random_signature_lists({.seed = 1109, .signatures = 30, .tsids = 60000, .terminals = 10,
                                          .min_terminals = 0, .max_terminals = 3, .max_entries = 4,
                                          .one_per_signature = true},
                                         [&](std::mt19937& rng) { return pool[rng() % pool.size()]; });
}

// A terminal's tokens for x: the union of x's sets under the signatures
// holding it.
void expect_definition(const weighted_automata::DWA& dwa, const Lists& r) {
  const auto want = testing::terminal_tokens_by_definition(r);
  std::size_t pairs = 0;
  for (std::uint32_t t = 0; t < r.terminals; ++t) {
    const std::int32_t word[1] = {static_cast<std::int32_t>(t)};
    const weight::Weight w = dwa.eval_word(word);
    for (std::uint32_t x = 0; x < r.tsids && !w.is_empty(); x += 7) {  // every seventh TSID
      const weight::TokenSet got = w.tokens_for_tsid(x);
      const auto it = want.find({t, x});
      if (it == want.end()) {
        EXPECT_TRUE(got.empty()) << t << " " << x;
        continue;
      }
      EXPECT_EQ(Ranges(got.ranges().begin(), got.ranges().end()),
                Ranges(it->second.ranges().begin(), it->second.ranges().end()))
          << t << " " << x;
      ++pairs;
    }
  }
  EXPECT_GT(pairs, 1000u);
}

// The fold (profiles reused, 60,000 TSIDs, a pool of 8), the task per TSID
// (no reuse, or fewer TSIDs) and the sequential form (a pool of 1) give
// equal DWAs, true to the definition.
TEST(L1Assembly, GroupAssemblyFormsAgree) {
  const Lists r = random_lists();
  struct Form {
    int threads;
    bool reused;
    std::uint32_t tsids;
    bool parallel, fold;
  };
  std::optional<weighted_automata::DWA> first;
  for (const Form& form : {Form{8, true, r.tsids, true, true}, Form{8, false, r.tsids, true, false},
                           Form{1, true, r.tsids, false, false}, Form{8, true, 49999, true, false}}) {
    PerSignatureLists lists = r.lists;
    if (form.tsids < r.tsids) {  // the same lists over fewer TSIDs
      for (auto& list : lists) std::erase_if(list, [&](const auto& e) { return e.first >= form.tsids; });
    }
    DirectDwaReport report;
    tbb::task_arena arena(form.threads);
    const std::optional<weighted_automata::DWA> dwa = arena.execute([&] {
      return build_direct_l1_dwa(r.signatures, lists, form.tsids, 500, r.terminals, &report, form.reused);
    });
    ASSERT_TRUE(dwa);
    EXPECT_EQ(report.parallel, form.parallel) << form.threads << form.reused << form.tsids;
    EXPECT_EQ(report.fold, form.fold) << form.threads << form.reused << form.tsids;
    if (form.tsids < r.tsids) continue;
    if (!first) {
      first = dwa;
      expect_definition(*dwa, r);
    } else {
      EXPECT_EQ(dwa->states, first->states) << form.threads << form.reused;
    }
  }
}

// Forced parallel, the fold runs on a pool of one thread too, and gives
// the task-per-TSID form's DWA.
TEST(L1Assembly, FoldOnOneThread) {
  ScopedEnv mode("QUENLOR_L1_SEQUENTIAL_GROUP_ASSEMBLY", "false");
  const std::optional<bool> forced = L1Settings::read().sequential_group_assembly;
  ASSERT_EQ(forced, false);
  const Lists r = random_lists();
  tbb::task_arena arena(1);
  DirectDwaReport fold, map;
  const auto folded = arena.execute(
      [&] { return build_direct_l1_dwa(r.signatures, r.lists, r.tsids, 500, r.terminals, &fold, true, forced); });
  const auto mapped = arena.execute(
      [&] { return build_direct_l1_dwa(r.signatures, r.lists, r.tsids, 500, r.terminals, &map, false, forced); });
  ASSERT_TRUE(folded && mapped);
  EXPECT_TRUE(fold.fold);
  EXPECT_FALSE(map.fold);
  EXPECT_TRUE(map.parallel);
  EXPECT_EQ(folded->states, mapped->states);
  expect_definition(*folded, r);
}

}  // namespace assembly
}  // namespace
}  // namespace quenlor::terminal_dwa::l1
