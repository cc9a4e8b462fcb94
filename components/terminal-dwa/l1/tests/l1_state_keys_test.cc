// The first targets of the exact classes (pairs, the recorded table,
// horizon representatives) and the state keys built from them: the
// streaming u16 keys and the u32 key matrix against a direct reading.
#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "quenlor/invariant/invariant.h"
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

namespace quenlor::terminal_dwa::l1 {
namespace {

using test_support::ScopedEnv;
constexpr std::uint32_t kDead = std::numeric_limits<std::uint32_t>::max();
using Pairs = std::vector<std::pair<std::uint8_t, std::uint32_t>>;

HorizonQuotientMap map_of(std::vector<std::uint32_t> entries) {
  return std::make_shared<const std::vector<std::uint32_t>>(std::move(entries));
}

// 0 -a-> 2, 1 -a-> 2, 6 -a-> 7, 0 -b-> 3, 6 -b-> 3, 1 -b-> 4 (4 is not
// admitted); 5 is not admitted and its own step is not read.
struct SmallTables {
  static constexpr std::uint32_t n = 8;
  std::vector<std::uint32_t> flat = std::vector<std::uint32_t>(n * 256, kDead);
  std::vector<std::uint32_t> byte_major = std::vector<std::uint32_t>(n * 256, kDead);
  std::vector<std::uint8_t> admitted = {1, 1, 1, 1, 0, 0, 1, 1};
  std::vector<std::uint32_t> horizons = std::vector<std::uint32_t>(256, 0);
  SmallTables() {
    for (const auto& [s, c, t] : {std::tuple{0u, 'a', 2u}, {1u, 'a', 2u}, {6u, 'a', 7u}, {0u, 'b', 3u}, {6u, 'b', 3u},
                                  {1u, 'b', 4u}, {5u, 'a', 1u}}) {
      flat[s * 256 + static_cast<std::uint8_t>(c)] = t;
      byte_major[static_cast<std::uint8_t>(c) * n + s] = t;
    }
    horizons['a'] = 1;
  }
};

TEST(L1FirstTargets, PairsTableByteMajorAndQuotients) {
  const SmallTables small;
  const std::vector<std::uint32_t> starts = {0, 1, 5, 6};
  const std::vector<std::uint8_t> bytes = {98, 97};  // the list's order, not the bytes'
  // After one letter of input, 7 reads as 2; no input tells them apart at 0.
  const std::vector<HorizonQuotientMap> maps = {map_of({0, 1, 2, 3, 4, 5, 6, 7}), map_of({0, 1, 2, 3, 4, 5, 6, 2})};
  struct Case {
    const char* name;
    bool byte_major;
    bool quotients;
    bool record;
    Pairs pairs;
    std::vector<std::uint32_t> table;  // empty: none recorded
  };
  const std::vector<Case> cases = {
      {"flat", false, false, true, {{98, 3}, {97, 2}, {97, 7}}, {3, kDead, kDead, 3, 2, 2, kDead, 7}},
      {"unrecorded", false, false, false, {{98, 3}, {97, 2}, {97, 7}}, {}},
      {"byte-major", true, false, true, {{98, 3}, {97, 2}, {97, 7}}, {3, kDead, kDead, 3, 2, 2, kDead, 7}},
      {"quotients", false, true, true, {{98, 3}, {97, 2}}, {3, kDead, kDead, 3, 2, 2, kDead, 2}},
  };
  for (const Case& c : cases) {
    FirstTargetTables tables;
    tables.flat = small.flat;
    if (c.byte_major) tables.byte_major = small.byte_major;
    if (c.quotients) tables.suffix_horizons = small.horizons, tables.quotient_maps = maps;
    tables.num_states = SmallTables::n;
    tables.admitted = small.admitted;
    UniqueFirstTargets out;
    out.table = std::vector<std::uint32_t>{1};  // a stale table is replaced
    collect_l1_unique_first_targets(out, starts, bytes, tables, c.record);
    EXPECT_EQ(out.pairs, c.pairs) << c.name;
    EXPECT_EQ(out.table.has_value(), c.record) << c.name;
    if (c.record) EXPECT_EQ(*out.table, c.table) << c.name;
  }

  FirstTargetTables tables;
  tables.flat = small.flat;
  tables.num_states = SmallTables::n;
  tables.admitted = small.admitted;
  UniqueFirstTargets out;
  const std::vector<std::uint32_t> beyond = {0, 8};
  const auto stops_with = [&](std::span<const std::uint32_t> from, const std::string& message) {
    try {
      collect_l1_unique_first_targets(out, from, bytes, tables, false);
      ADD_FAILURE() << "no stop: " << message;
    } catch (const Abort& e) {
      EXPECT_EQ(e.message(), message);
    }
  };
  stops_with(beyond, "L1 start state beyond the admission flags");
  std::vector<std::uint32_t> deep = small.horizons;
  deep['a'] = 2;
  tables.suffix_horizons = deep;
  tables.quotient_maps = maps;
  stops_with(starts, "L1 suffix horizon without a quotient map");
}

TEST(L1FirstTargets, RecordedTableLimit) {
  EXPECT_TRUE(records_l1_first_target_table(8388608, 1));
  EXPECT_TRUE(records_l1_first_target_table(4194304, 2));
  EXPECT_FALSE(records_l1_first_target_table(8388609, 1));
  EXPECT_FALSE(records_l1_first_target_table(std::numeric_limits<std::size_t>::max() / 2 + 1, 2));  // overflows
  EXPECT_TRUE(records_l1_first_target_table(0, 256));
}

// A random flat table with dead steps and states that are not admitted.
struct RandomTables {
  std::uint32_t n;
  std::vector<std::uint32_t> flat;
  std::vector<std::uint8_t> admitted;
  RandomTables(std::uint32_t states, std::uint32_t seed, std::uint32_t reach) : n(states), flat(std::size_t{n} * 256, kDead), admitted(n) {
    std::mt19937 rng(seed);
    for (std::uint32_t& t : flat) {
      if (rng() % 3 != 0) t = rng() % std::min(n, reach);
    }
    for (std::uint8_t& a : admitted) a = rng() % 6 != 0;
  }
  FirstTargetTables tables() const {
    FirstTargetTables t;
    t.flat = flat;
    t.num_states = n;
    t.admitted = admitted;
    return t;
  }
  std::uint32_t target(std::uint32_t s, std::uint8_t c) const {
    if (admitted[s] == 0) return kDead;
    const std::uint32_t t = flat[std::size_t{s} * 256 + c];
    return t == kDead || admitted[t] == 0 ? kDead : t;
  }
};

// Recording reads the starts one after the other even on eight threads:
// the same pairs as the chunks, and every start's target in its column.
TEST(L1FirstTargets, RecordedOnEightThreadsMatchesChunks) {
  const RandomTables r(5000, 114, 5000);
  std::mt19937 rng(5);
  std::vector<std::uint32_t> starts(4096);
  for (std::uint32_t& s : starts) s = rng() % r.n;
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t b = 0; b < 256; b += 5) bytes.push_back(static_cast<std::uint8_t>(b));
  UniqueFirstTargets chunked, recorded;
  tbb::task_arena(8).execute([&] {
    collect_l1_unique_first_targets(chunked, starts, bytes, r.tables(), false);
    collect_l1_unique_first_targets(recorded, starts, bytes, r.tables(), true);
  });
  EXPECT_FALSE(chunked.table);
  EXPECT_EQ(recorded.pairs, chunked.pairs);
  ASSERT_TRUE(recorded.table);
  ASSERT_EQ(recorded.table->size(), bytes.size() * starts.size());
  for (std::size_t k = 0; k < bytes.size(); ++k) {
    for (std::size_t j = 0; j < starts.size(); ++j) {
      ASSERT_EQ((*recorded.table)[k * starts.size() + j], r.target(starts[j], bytes[k])) << k << " " << j;
    }
  }
}

// Each seed's key read directly: [its state value], then per first byte
// the id of its (possibly quotiented) target. Per seed the index of the
// first seed with the same key.
std::vector<std::uint32_t> direct_representatives(const StateKeyInputs& in,
                                                  std::vector<std::vector<std::uint32_t>>* keys = nullptr) {
  std::map<std::pair<std::uint8_t, std::uint32_t>, std::uint32_t> id_of;
  for (const FirstTargetProfileId& p : in.profile_ids) id_of[{p.byte, p.target}] = p.id;
  std::map<std::vector<std::uint32_t>, std::uint32_t> first;
  std::vector<std::uint32_t> out;
  for (std::uint32_t j = 0; j < in.seeds.size(); ++j) {
    const std::uint32_t s = in.seeds[j];
    std::vector<std::uint32_t> key;
    if (in.with_value) key.push_back(in.state_values[s]);
    for (const std::uint8_t c : in.first_bytes) {
      std::uint32_t t = kDead;
      if (in.tables.admitted[s] != 0) t = in.tables.flat[std::size_t{s} * 256 + c];
      if (t != kDead && in.tables.admitted[t] == 0) t = kDead;
      if (t != kDead && !in.tables.quotient_maps.empty()) t = (*in.tables.quotient_maps[in.tables.suffix_horizons[c]])[t];
      key.push_back(t == kDead ? 0 : id_of.at({c, t}));
    }
    const auto [it, fresh] = first.try_emplace(key, j);
    if (fresh && keys != nullptr) keys->push_back(key);
    out.push_back(it->second);
  }
  return out;
}

std::vector<std::uint32_t> representatives(const StateKeyClasses& classes) {
  std::vector<std::uint32_t> out;
  for (const std::uint32_t g : classes.group) out.push_back(classes.leaders[g]);
  return out;
}

// The pairs and ids of `in.seeds`: ids drawn from a few, so that targets
// share them; id 0 is the empty profile, which dead targets read too.
struct KeyCase {
  RandomTables r;
  std::vector<std::uint32_t> seeds;
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint32_t> values;
  std::vector<std::uint32_t> horizons = std::vector<std::uint32_t>(256, 0);
  std::vector<HorizonQuotientMap> maps;
  std::vector<FirstTargetProfileId> ids;
  UniqueFirstTargets targets;

  KeyCase(std::uint32_t n, std::uint32_t seed, std::size_t num_bytes, std::uint32_t reach, bool quotients)
      : r(n, seed, reach), values(n) {
    std::mt19937 rng(seed + 1);
    for (std::uint32_t s = 0; s < n; ++s) {
      if (rng() % 2 == 0) seeds.push_back(s);
    }
    std::shuffle(seeds.begin(), seeds.end(), rng);
    for (std::uint32_t b = 0; b < 256; ++b) {
      if (bytes.size() < num_bytes && rng() % 3 != 0) bytes.push_back(static_cast<std::uint8_t>(b));
    }
    for (std::uint32_t& v : values) v = rng() % 3;
    if (quotients) {
      for (std::uint32_t& h : horizons) h = rng() % 2;
      std::vector<std::uint32_t> identity(n), merged(n);
      for (std::uint32_t s = 0; s < n; ++s) identity[s] = s, merged[s] = s - s % 3;
      maps = {map_of(identity), map_of(merged)};
    }
    collect_l1_unique_first_targets(targets, seeds, bytes, tables(), true);
    for (const auto& [b, t] : targets.pairs) ids.push_back({b, t, static_cast<std::uint32_t>(rng() % 4)});
  }
  FirstTargetTables tables() const {
    FirstTargetTables t = r.tables();
    t.suffix_horizons = horizons;
    t.quotient_maps = maps;
    return t;
  }
  StateKeyInputs inputs(bool with_value) const {
    StateKeyInputs in;
    in.seeds = seeds;
    in.first_bytes = bytes;
    in.tables = tables();
    in.profile_ids = ids;
    in.num_profile_ids = 4;
    in.with_value = with_value;
    in.state_values = values;
    return in;
  }
};

TEST(L1StateKeys, FirstSeedOfEachKeyLeads) {
  // 0 -a-> 3, 1 -a-> 2, 2 -a-> 3: seeds 0 and 2 read alike unless their
  // state values count, which tell them apart.
  std::vector<std::uint32_t> flat(4 * 256, kDead);
  flat['a'] = 3, flat[256 + 'a'] = 2, flat[512 + 'a'] = 3;
  const std::vector<std::uint8_t> admitted = {1, 1, 1, 1}, bytes = {'a'};
  const std::vector<std::uint32_t> seeds = {0, 1, 2}, values = {1, 1, 2, 1};
  const std::vector<FirstTargetProfileId> ids = {{'a', 2, 1}, {'a', 3, 2}};
  StateKeyInputs in;
  in.seeds = seeds;
  in.first_bytes = bytes;
  in.tables.flat = flat;
  in.tables.num_states = 4;
  in.tables.admitted = admitted;
  in.profile_ids = ids;
  in.num_profile_ids = 3;
  in.state_values = values;
  StateKeyReport report;
  const StateKeyClasses classes = l1_first_target_state_keys(in, &report);
  EXPECT_TRUE(report.streaming);
  EXPECT_EQ(classes.group, (std::vector<std::uint32_t>{0, 1, 0}));
  EXPECT_EQ(classes.leaders, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(classes.leader_keys, (std::vector<std::vector<std::uint32_t>>{{2}, {1}}));
  EXPECT_EQ(report.lookup_bytes, 2u * 1 * 4);
  EXPECT_EQ(report.representative_key_bytes, 2u * 2 * 1);
  in.with_value = true;
  EXPECT_EQ(l1_first_target_state_keys(in).leader_keys, (std::vector<std::vector<std::uint32_t>>{{1, 2}, {1, 1}, {2, 2}}));
  // Seeds that are not admitted read every byte as 0: one class without
  // state values, and by their values with them.
  const std::vector<std::uint8_t> none = {0, 0, 0, 0};
  in.tables.admitted = none;
  in.with_value = false;
  EXPECT_EQ(l1_first_target_state_keys(in).group, (std::vector<std::uint32_t>{0, 0, 0}));
  in.with_value = true;
  EXPECT_EQ(l1_first_target_state_keys(in).group, (std::vector<std::uint32_t>{0, 0, 1}));
}

// Every road the key choice takes gives the direct reading's classes and
// keys: streaming by default; the matrix for a state value or a profile
// id past u16, for a byte-major table, and with horizon representatives,
// from the recorded table or reading the targets again.
TEST(L1StateKeys, StreamingAndMatrixAgreeWithDirectReading) {
  for (std::uint32_t seed = 0; seed < 12; ++seed) {
    const bool quotients = seed % 3 == 2;
    const KeyCase k(200 + 40 * seed, seed, 3 + seed * 5, seed % 2 == 0 ? 20 : 1000, quotients);
    std::vector<std::uint32_t> byte_major(k.r.flat.size());
    for (std::uint32_t s = 0; s < k.r.n; ++s) {
      for (std::uint32_t c = 0; c < 256; ++c) byte_major[std::size_t{c} * k.r.n + s] = k.r.flat[std::size_t{s} * 256 + c];
    }
    // A value past u16 on a state that is not a seed still sends the keys
    // to the matrix.
    std::vector<std::uint32_t> wide = k.values;
    const std::set<std::uint32_t> seeded(k.seeds.begin(), k.seeds.end());
    for (std::uint32_t s = 0; s < wide.size(); ++s) {
      if (!seeded.contains(s)) {
        wide[s] = 65536;
        break;
      }
    }
    for (const bool with_value : {false, true}) {
      const StateKeyInputs base = k.inputs(with_value);
      std::vector<std::vector<std::uint32_t>> keys;
      const std::vector<std::uint32_t> want = direct_representatives(base, &keys);
      struct Road {
        const char* name;
        std::function<void(StateKeyInputs&)> change;
        bool streaming;
      };
      const std::vector<Road> roads = {
          {"default", [](StateKeyInputs&) {}, !quotients},
          {"65535 profile ids", [](StateKeyInputs& in) { in.num_profile_ids = 65535; }, !quotients},
          {"65536 profile ids", [](StateKeyInputs& in) { in.num_profile_ids = 65536; }, false},
          {"a value of 65536", [&](StateKeyInputs& in) { in.state_values = wide; }, false},
          {"byte-major", [&](StateKeyInputs& in) { in.tables.byte_major = byte_major; }, false},
          {"recorded", [&](StateKeyInputs& in) { in.table = &*k.targets.table; }, !quotients},
          {"recorded matrix",
           [&](StateKeyInputs& in) {
             in.table = &*k.targets.table;
             in.num_profile_ids = 65536;
           },
           false},
      };
      for (const Road& road : roads) {
        StateKeyInputs in = base;
        road.change(in);
        StateKeyReport report;
        const StateKeyClasses classes = l1_first_target_state_keys(in, &report);
        const std::string what = "seed " + std::to_string(seed) + " " + road.name + (with_value ? " E" : "");
        EXPECT_EQ(report.streaming, road.streaming) << what;
        EXPECT_EQ(representatives(classes), want) << what;
        EXPECT_EQ(classes.leader_keys, keys) << what;
      }
    }
  }
}

// Over a million cells the matrix chunks run side by side; with the switch
// or on one thread one after the other; the streaming keys agree.
TEST(L1StateKeys, ParallelFillMatchesSequential) {
  const KeyCase k(16000, 77, 256, 40, false);
  StateKeyInputs in = k.inputs(true);
  ASSERT_GT(k.seeds.size() * (k.bytes.size() + 1), 999999u);
  const StateKeyClasses streaming = l1_first_target_state_keys(in);
  in.num_profile_ids = 65536;
  const StateKeyClasses parallel = tbb::task_arena(8).execute([&] { return l1_first_target_state_keys(in); });
  EXPECT_EQ(parallel.group, streaming.group);
  EXPECT_EQ(parallel.leaders, streaming.leaders);
  EXPECT_EQ(parallel.leader_keys, streaming.leader_keys);
  {
    ScopedEnv off("QUENLOR_DISABLE_PARALLEL_L1_STATE_KEYS", "0");
    StateKeyInputs alone = in;
    alone.may_parallel = !L1Settings::read().parallel_state_keys_disabled;
    ASSERT_FALSE(alone.may_parallel);
    const StateKeyClasses sequential = tbb::task_arena(8).execute([&] { return l1_first_target_state_keys(alone); });
    EXPECT_EQ(sequential.group, parallel.group);
    EXPECT_EQ(sequential.leader_keys, parallel.leader_keys);
  }
  const StateKeyClasses one = tbb::task_arena(1).execute([&] { return l1_first_target_state_keys(in); });
  EXPECT_EQ(one.group, parallel.group);
  EXPECT_EQ(one.leader_keys, parallel.leader_keys);
  EXPECT_EQ(representatives(parallel), direct_representatives(in));
}

using Fixture = testing::L1Fixture;

std::string line_of(const std::string& err, const std::string& tag) {
  const std::size_t at = err.find("[quenlor/profile][" + tag + "] ");
  return at == std::string::npos ? "" : err.substr(at, err.find('\n', at) - at);
}

void expect_keys(const std::string& line, std::initializer_list<const char*> keys) {
  ASSERT_FALSE(line.empty());
  std::size_t from = 0;
  for (const char* key : keys) {
    const std::size_t next = line.find(std::string(" ") + key + "=", from);
    ASSERT_NE(next, std::string::npos) << key << " in " << line;
    from = next + 1;
  }
}

TEST(L1StateKeys, ProfileLines) {
  using namespace quenlor::terminal_dwa::testing;
  using lexer::Expr;
  const std::vector<Expr> exprs = {Expr::repeat(Expr::u8class(base::U8Set::from_bytes("ab")), 1, 9),
                                   Expr::u8seq("ba;")};
  // The longest token has 5 bytes: six horizon maps, depths 0 to 4 listed.
  Fixture f{naive_test_tokenizer(exprs, false), vocab_of_tokens({"a", "b", "ab", "ba;", "abab", "bbbab", ";", ""}),
            {1, 1}};
  const SharedFlatTable flat = build_flat_transition_table(f.tokenizer);
  BuildContext context = f.context("p3");
  context.flat = *flat;
  ScopedEnv profile("QUENLOR_PROFILE_COMPILE_SUMMARY", "");
  const std::string err = testing::captured([&] { ASSERT_TRUE(production::build(context, L1Settings::read())); });
  const std::string horizons = line_of(err, "l1_terminal_horizon_quotients");
  expect_keys(horizons, {"states", "max_token_len", "depth_reps"});
  const std::string reps = horizons.substr(horizons.find("depth_reps=") + 11);
  EXPECT_EQ(reps.find("0:"), 0u) << reps;
  for (const char* depth : {",1:", ",2:", ",3:", ",4:"}) EXPECT_NE(reps.find(depth), std::string::npos) << reps;
  EXPECT_EQ(std::count(reps.begin(), reps.end(), ','), 4) << reps;
  EXPECT_NE(horizons.find(" max_token_len=5 "), std::string::npos) << horizons;
  const std::string streaming = line_of(err, "l1_streaming_state_keys");
  expect_keys(streaming, {"states", "slots", "lookup_bytes", "representative_key_bytes", "state_keys_ms"});
  EXPECT_NE(streaming.find(" slots=3 "), std::string::npos) << streaming;
  const std::string detail = line_of(err, "l1_exact_equiv_detail");
  expect_keys(detail, {"states", "first_bytes", "raw_unique_targets", "unique_targets", "horizon_selected",
                       "profile_ids", "groups", "terminal_signature_ms", "raw_target_probe_ms", "horizon_quotient_ms",
                       "unique_targets_ms", "target_profiles_ms", "profile_id_intern_ms", "profile_freeze_ms",
                       "profile_intern_ms", "state_keys_ms", "group_ms", "total_ms"});
  EXPECT_NE(detail.find(" horizon_selected=false "), std::string::npos) << detail;
  EXPECT_NE(detail.find(" group_ms=0.000 "), std::string::npos) << detail;
  EXPECT_LT(err.find("l1_streaming_state_keys"), err.find("l1_exact_equiv_detail"));
  // Without the flat table the rows walk state sets: no streaming keys.
  const std::string walked = testing::captured([&] { ASSERT_TRUE(production::build(f.context("p3"),
                                                                                   L1Settings::read())); });
  EXPECT_EQ(line_of(walked, "l1_streaming_state_keys"), "");
  EXPECT_NE(line_of(walked, "l1_exact_equiv_detail"), "");
  // Unset, nothing prints.
  ScopedEnv quiet("QUENLOR_PROFILE_COMPILE_SUMMARY", nullptr);
  EXPECT_EQ(testing::captured([&] { ASSERT_TRUE(production::build(context, L1Settings::read())); }), "");
}

// Many first targets over a large vocabulary: the targets are collected
// again through the horizon representatives and keyed by the matrix. The
// same maps and DWA as the streaming keys without horizon quotients, and
// sampled readings as the tokenizer gives them.
TEST(L1StateKeys, HorizonSelectedBuildMatchesStreaming) {
  using namespace quenlor::terminal_dwa::testing;
  using lexer::Expr;
  const std::vector<Expr> exprs = {Expr::repeat(Expr::u8class(base::U8Set::from_bytes("abcde")), 0, 4200),
                                   Expr::u8seq("e;")};
  std::set<std::string> unique;
  std::mt19937 rng(120);
  while (unique.size() < 50000) {
    std::string t;
    for (std::uint32_t i = 0, len = 1 + rng() % 8; i < len; ++i) t.push_back("abcde;"[rng() % 6]);
    unique.insert(t);
  }
  Fixture f{naive_test_tokenizer(exprs, false), vocab_of_tokens({unique.begin(), unique.end()}), {1, 1}};
  const SharedFlatTable flat = build_flat_transition_table(f.tokenizer);
  BuildContext context = f.context("p3");
  context.flat = *flat;
  std::optional<LocalIdMapTerminalDwa> selected, plain;
  const std::string err = testing::captured([&] {
    ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "");
    selected = production::build(context, L1Settings::read());
  });
  const std::string detail = line_of(err, "l1_exact_equiv_detail");
  EXPECT_NE(detail.find(" horizon_selected=true "), std::string::npos) << detail;
  EXPECT_EQ(line_of(err, "l1_streaming_state_keys"), "");
  const std::string err_plain = testing::captured([&] {
    ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "");
    ScopedEnv off("QUENLOR_DISABLE_L1_REMAINING_HORIZON_QUOTIENTS", "");
    plain = production::build(context, L1Settings::read());
  });
  EXPECT_NE(line_of(err_plain, "l1_streaming_state_keys"), "");
  ASSERT_TRUE(selected && plain);
  EXPECT_EQ(selected->id_map, plain->id_map);
  EXPECT_EQ(selected->dwa.states, plain->dwa.states);
  const std::uint32_t n = f.tokenizer.num_states();
  for (std::uint32_t i = 0; i < 300; ++i) {
    const std::uint32_t s = rng() % n;
    const std::size_t k = rng() % f.vocab.size();
    std::set<std::uint32_t> want, got;
    for (const std::uint32_t end : f.tokenizer.execute_from_state_end_only(f.vocab.entries().bytes_at(k), s)) {
      for (const std::uint32_t t : naive_terminals_of(f.tokenizer, {end}, true)) want.insert(t);
    }
    const std::uint32_t c = selected->id_map.tokenizer_states.original_to_internal.at(s);
    const std::uint32_t w = selected->id_map.vocab_tokens.original_to_internal.at(f.vocab.entries().id_at(k));
    for (std::uint32_t t = 0; t < 2; ++t) {
      const std::int32_t word[1] = {static_cast<std::int32_t>(t)};
      const weight::Weight weight = selected->dwa.eval_word(word);
      if (weight.is_full() || (!weight.is_empty() && weight.tokens_for_tsid(c).contains(w))) got.insert(t);
    }
    ASSERT_EQ(got, want) << "state " << s << " token " << k;
  }
}

}  // namespace
}  // namespace quenlor::terminal_dwa::l1
