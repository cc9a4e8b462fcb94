#include "quenlor/terminal_dwa/definition_reports.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "captured_stderr.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/terminal_dwa/testing/naive_readings.h"
#include "quenlor/terminal_dwa/partitions/switches.h"

namespace quenlor::terminal_dwa {
namespace {

using lexer::Expr;
using base::U8Set;
using test_support::ScopedEnv;
using terminal_dwa::testing::captured;

std::vector<std::uint8_t> b(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<std::string> lines_with(const std::string& text, const std::string& tag) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    if (line.find(tag) != std::string::npos) out.push_back(line);
    at = end + 1;
  }
  return out;
}

TEST(DefinitionSkeleton, SkeletonsOfLiterals) {
  const U8Set alphabet = U8Set::from_bytes(std::string_view("abfiAB"));
  struct Case {
    std::string literal;
    std::string signature;
    std::vector<std::uint64_t> positions;
  };
  const Case cases[] = {
      {"if", "69-66", {0, 1, 2}},
      {"x", "O", {0, 1}},
      {"a\x01\x02" "b", "61-O-62", {0, 1, 1, 2, 3}},
      {"", "", {0}},
      {"xyza", "O-61", {0, 0, 0, 1, 2}},
  };
  for (const Case& c : cases) {
    const LiteralSkeleton sk = literal_skeleton(b(c.literal), alphabet);
    EXPECT_EQ(signature_text(sk.atoms), c.signature) << c.literal;
    EXPECT_EQ(sk.state_of_position, c.positions) << c.literal;
    EXPECT_TRUE(certify_literal_skeleton(b(c.literal), sk, alphabet)) << c.literal;
  }
  // One outside byte and three share a class; ab and AB never do.
  EXPECT_EQ(literal_skeleton(b("a\x01" "b"), alphabet).atoms, literal_skeleton(b("a\x01\x02\x03" "b"), alphabet).atoms);
  EXPECT_NE(literal_skeleton(b("ab"), alphabet).atoms, literal_skeleton(b("AB"), alphabet).atoms);
  // A skeleton that moves otherwise than its literal fails.
  LiteralSkeleton wrong = literal_skeleton(b("ab"), alphabet);
  wrong.atoms[1].byte = 'f';
  EXPECT_FALSE(certify_literal_skeleton(b("ab"), wrong, alphabet));
  wrong = literal_skeleton(b("ab"), alphabet);
  wrong.state_of_position.pop_back();
  EXPECT_FALSE(certify_literal_skeleton(b("ab"), wrong, alphabet));
}

TEST(DefinitionSkeleton, LiteralsAndTheirRendering) {
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(fixed_literal_bytes(Expr::seq({Expr::u8seq("a"), Expr::u8class(U8Set::from_bytes(std::string_view("b"))),
                                             Expr::shared(Expr::seq({Expr::epsilon(), Expr::u8seq("cd")}))}),
                                  out));
  EXPECT_EQ(out, b("abcd"));
  out.clear();
  EXPECT_TRUE(fixed_literal_bytes(Expr::seq({Expr::epsilon(), Expr::epsilon()}), out));
  EXPECT_TRUE(out.empty());
  const Expr two = Expr::u8class(U8Set::from_bytes(std::string_view("ab")));
  const Expr choice = Expr::choice({Expr::u8seq("a"), Expr::u8seq("b")});
  EXPECT_FALSE(fixed_literal_bytes(two, out));
  EXPECT_FALSE(fixed_literal_bytes(choice, out));
  EXPECT_STREQ(expr_kind_name(two), "u8_class");
  EXPECT_STREQ(expr_kind_name(choice), "choice");
  EXPECT_STREQ(expr_kind_name(Expr::repeat(Expr::u8seq("a"), 0, std::nullopt)), "repeat");
  // A deep sequence (the expression's own destructor recurses, so not
  // deeper than it allows).
  Expr deep = Expr::u8seq("z");
  for (int i = 0; i < 10000; ++i) {
    std::vector<Expr> items;
    items.push_back(std::move(deep));
    deep = Expr(Expr::Seq{std::move(items)});
  }
  out.clear();
  EXPECT_TRUE(fixed_literal_bytes(deep, out));
  EXPECT_EQ(out, b("z"));
  EXPECT_EQ(escaped_bytes(b("a\t\r\n\\'\"~\x7f\x01\xe9")), "a\\t\\r\\n\\\\\\'\\\"~\\x7f\\x01\\xe9");
}

// The tokenizer of `exprs` over a vocabulary of `tokens`, reported as
// partition `label` with every terminal in the L1 scope or the L2P scope.
std::string report(const std::vector<Expr>& exprs, std::vector<std::string> tokens, const std::string& label,
                   std::vector<std::uint8_t> l1, std::vector<std::uint8_t> l2p) {
  const lexer::Tokenizer tokenizer = terminal_dwa::testing::naive_test_tokenizer(exprs, false);
  const vocab::Vocab vocab = terminal_dwa::testing::vocab_of_tokens(std::move(tokens));
  return captured([&] { report_partition(label, tokenizer, vocab, nullptr, l1, l2p, PartitionSettings::read()); });
}

TEST(DefinitionSkeleton, SwitchFilterAndLines) {
  const std::vector<Expr> exprs = {Expr::u8seq("if"), Expr::u8seq("a\x01" "b"),
                                   Expr::u8class(U8Set::from_bytes(std::string_view("ab"))),
                                   Expr::u8seq("a\x01\x02\x03" "b")};
  const std::vector<std::string> tokens = {"i", "f", "a", "b"};
  const auto run = [&](const std::string& label) { return report(exprs, tokens, label, {1, 1, 0, 0}, {0, 0, 1, 1}); };
  {
    ScopedEnv off("QUENLOR_DEFINITION_SKELETON_REPORT", " FALSE ");
    EXPECT_EQ(run("p1"), "");
  }
  {
    ScopedEnv unset("QUENLOR_DEFINITION_SKELETON_REPORT", std::nullopt);
    EXPECT_EQ(run("p1"), "");
  }
  ScopedEnv on("QUENLOR_DEFINITION_SKELETON_REPORT", "off");
  const std::string err = run("p1");
  const auto partition = lines_with(err, "[definition_skeleton_partition]");
  ASSERT_EQ(partition.size(), 1u) << err;
  EXPECT_NE(partition[0].find("partition=p1 terminal_count=4 alphabet_bytes=4 literal_fast_path=3 unsupported=1 "
                              "certification_failures=0 construction_ms="),
            std::string::npos)
      << partition[0];
  EXPECT_NE(partition[0].find("map_entries=13 map_bytes_estimate=104"), std::string::npos) << partition[0];
  const auto scopes = lines_with(err, "[definition_skeleton_scope]");
  ASSERT_EQ(scopes.size(), 3u) << err;
  EXPECT_EQ(scopes[0],
            "[quenlor/profile][definition_skeleton_scope] partition=p1 scope=partition source_states=" +
                std::to_string(terminal_dwa::testing::naive_test_tokenizer(exprs, false).num_states()) +
                " active_terminals=4 literal_fast_path=3 unsupported=1 skeleton_classes=2 original_singleton_states=13 "
                "skeleton_states_before_sharing=11 skeleton_states_after_sharing=7 literal_coordinate_with_dispatch=8 "
                "reduction_pct=46.15 map_entries=13 map_bytes_estimate=104 unsupported_shapes=u8_class:1");
  EXPECT_NE(scopes[2].find("scope=l2p"), std::string::npos);
  const auto classes = lines_with(err, "[definition_skeleton_class]");
  ASSERT_EQ(classes.size(), 5u) << err;  // two, one and two classes in the three scopes
  EXPECT_EQ(classes[0],
            "[quenlor/profile][definition_skeleton_class] partition=p1 scope=partition rank=1 members=2 "
            "skeleton_states=4 signature=61-O-62 terminal_ids=1,3 examples=a\\x01b|a\\x01\\x02\\x03b");
  EXPECT_NE(classes[1].find("rank=2 members=1 skeleton_states=3 signature=69-66 terminal_ids=0 examples=if"),
            std::string::npos);
  // Order of the reports.
  std::vector<std::string> tags;
  for (const char* tag : {"definition_skeleton_partition", "definition_skeleton_scope", "definition_skeleton_total",
                          "definition_quotient_partition", "definition_quotient_scope", "definition_quotient_total"}) {
    const std::size_t at = err.find(std::string("[") + tag + "]");
    ASSERT_NE(at, std::string::npos) << tag << "\n" << err;
    tags.push_back(std::to_string(at));
  }
  EXPECT_TRUE(std::is_sorted(tags.begin(), tags.end(), [](const auto& x, const auto& y) { return std::stoul(x) < std::stoul(y); }));

  // The filter: exactly the listed labels.
  for (const auto& [filter, label, reported] : std::vector<std::tuple<std::string, std::string, bool>>{
           {"p1, p3", "p1", true}, {"p1,p3", "p3", true}, {"p1, p3", "p2", false}, {"p", "p", true},
           {"p", "p1", false}, {" , ", "p1", false}}) {
    ScopedEnv f("QUENLOR_DEFINITION_SKELETON_REPORT_FILTER", filter);
    EXPECT_EQ(!run(label).empty(), reported) << filter << " " << label;
  }
}

TEST(DefinitionSkeleton, EmptyScopesAndMissingDefinitions) {
  ScopedEnv on("QUENLOR_DEFINITION_SKELETON_REPORT", "1");
  lexer::Tokenizer tokenizer = terminal_dwa::testing::naive_test_tokenizer({Expr::u8seq("a")}, false);
  tokenizer.set_exprs(nullptr);
  const vocab::Vocab vocab = terminal_dwa::testing::vocab_of_tokens({"a"});
  const std::vector<std::uint8_t> l1 = {1, 1}, l2p = {0};
  const std::string err = captured([&] { report_partition("p0", tokenizer, vocab, nullptr, l1, l2p, PartitionSettings::read()); });
  const auto scopes = lines_with(err, "[definition_skeleton_scope]");
  ASSERT_EQ(scopes.size(), 3u) << err;
  // The flag beyond the terminal count counts as a missing definition too.
  EXPECT_NE(scopes[1].find("scope=l1 source_states=") , std::string::npos);
  EXPECT_NE(scopes[1].find("active_terminals=2 literal_fast_path=0 unsupported=2"), std::string::npos) << scopes[1];
  EXPECT_NE(scopes[1].find("unsupported_shapes=missing_definition:2"), std::string::npos) << scopes[1];
  EXPECT_NE(scopes[2].find("active_terminals=0 literal_fast_path=0 unsupported=0 skeleton_classes=0"),
            std::string::npos);
  EXPECT_NE(scopes[2].find("reduction_pct=0.00 map_entries=0 map_bytes_estimate=0 unsupported_shapes="),
            std::string::npos);
  EXPECT_EQ(lines_with(err, "[definition_skeleton_class]").size(), 0u);
  const auto quotient = lines_with(err, "[definition_quotient_scope]");
  ASSERT_EQ(quotient.size(), 3u);
  // The partition scope covers the shorter slice only; beyond it the l1
  // scope has no result.
  EXPECT_NE(quotient[0].find("failure_reasons=missing_definition:1"), std::string::npos) << quotient[0];
  EXPECT_NE(quotient[1].find("failure_reasons=missing_definition:1,missing_generic_result:1"), std::string::npos)
      << quotient[1];
  EXPECT_NE(quotient[2].find("singleton_reduction_pct=0.00 source_coordinate_reduction_pct="), std::string::npos);
}

TEST(DefinitionSkeleton, MoreThanEightClasses) {
  ScopedEnv on("QUENLOR_DEFINITION_SKELETON_REPORT", "1");
  std::vector<Expr> exprs;
  for (int i = 0; i < 10; ++i) exprs.push_back(Expr::u8seq(std::string(1, static_cast<char>('a' + i))));
  for (int i = 0; i < 20; ++i) exprs.push_back(Expr::u8seq("z" + std::to_string(i)));  // z, then outside bytes
  const std::string err =
      report(exprs, {"abcdefghij", "z"}, "p0", std::vector<std::uint8_t>(30, 1), std::vector<std::uint8_t>(30, 0));
  std::vector<std::string> classes;
  for (const std::string& line : lines_with(err, "[definition_skeleton_class]")) {
    if (line.find("scope=partition") != std::string::npos) classes.push_back(line);
  }
  ASSERT_EQ(classes.size(), 8u) << err;
  EXPECT_NE(classes[0].find("members=20 skeleton_states=3 signature=7a-O terminal_ids=10,11,12,13,14,15,16,17,18,19,20,"
                            "21 examples=z0|z1|z2"),
            std::string::npos)
      << classes[0];
  EXPECT_NE(classes[1].find("rank=2 members=1 skeleton_states=2 signature=61 "), std::string::npos) << classes[1];
}

// Observation equivalence of definition states by brute force: the pairs
// reachable from (p, q) on common alphabet bytes never tell them apart.
bool brute_equivalent(const std::vector<const lexer::DFA*>& machines, const std::vector<std::uint32_t>& offsets,
                      std::uint32_t p, std::uint32_t q, const U8Set& alphabet) {
  const auto locate = [&](std::uint32_t g) {
    std::size_t m = std::upper_bound(offsets.begin(), offsets.end(), g) - offsets.begin() - 1;
    return std::pair<std::size_t, std::uint32_t>(m, g - offsets[m]);
  };
  std::set<std::pair<std::uint32_t, std::uint32_t>> seen;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> work{{p, q}};
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    if (!seen.insert({x, y}).second) continue;
    const auto [mx, sx] = locate(x);
    const auto [my, sy] = locate(y);
    const lexer::DFAState& a = machines[mx]->states()[sx];
    const lexer::DFAState& c = machines[my]->states()[sy];
    if (a.finalizers.contains(0) != c.finalizers.contains(0) ||
        a.possible_future_group_ids.contains(0) != c.possible_future_group_ids.contains(0)) {
      return false;
    }
    for (unsigned byte = 0; byte < 256; ++byte) {
      if (!alphabet.contains(static_cast<std::uint8_t>(byte))) continue;
      const auto nx = machines[mx]->step(sx, static_cast<std::uint8_t>(byte));
      const auto ny = machines[my]->step(sy, static_cast<std::uint8_t>(byte));
      if (nx.has_value() != ny.has_value()) return false;
      if (nx) work.emplace_back(offsets[mx] + *nx, offsets[my] + *ny);
    }
  }
  return true;
}

Expr random_expr(std::mt19937& rng, int depth) {
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const std::string letters = "abc";
  switch (depth <= 0 ? pick(2) : pick(6)) {
    case 0: {
      std::string s;
      for (int i = 0, n = 1 + pick(3); i < n; ++i) s += letters[pick(3)];
      return Expr::u8seq(s);
    }
    case 1:
      return Expr::u8class(U8Set::from_bytes(std::string_view(pick(2) ? "ab" : "bc")));
    case 2:
      return Expr::seq({random_expr(rng, depth - 1), random_expr(rng, depth - 1)});
    case 3:
      return Expr::choice({random_expr(rng, depth - 1), random_expr(rng, depth - 1)});
    case 4:
      return Expr::repeat(random_expr(rng, depth - 1), static_cast<std::uint64_t>(pick(2)),
                          pick(2) ? std::optional<std::uint64_t>(2) : std::nullopt);
    default:
      return Expr::seq({Expr::u8seq("c"), random_expr(rng, depth - 1)});
  }
}

TEST(DefinitionQuotient, ClassesAreObservationEquivalence) {
  std::mt19937 rng(11);
  for (int round = 0; round < 60; ++round) {
    std::vector<Expr> exprs;
    const int n = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < n; ++i) exprs.push_back(random_expr(rng, 2));
    // Half the rounds leave c out of the alphabet.
    const U8Set alphabet = U8Set::from_bytes(std::string_view(round % 2 ? "ab" : "abc"));
    const lexer::Tokenizer tokenizer = terminal_dwa::testing::naive_test_tokenizer(exprs, false);
    const std::vector<std::uint8_t> active(exprs.size(), 1);
    GenericBuildCounters counters;
    const GenericPartitionAnalysis a = GenericPartitionAnalysis::build(tokenizer, alphabet, active, &counters);
    std::vector<const lexer::DFA*> machines;
    std::vector<std::uint32_t> offsets, classes;
    for (std::size_t t = 0; t < exprs.size(); ++t) {
      ASSERT_TRUE(a.members[t]) << round << " " << t << " " << a.failure_reasons[t].value_or("");
      offsets.push_back(static_cast<std::uint32_t>(classes.size()));
      machines.push_back(a.machines[t].get());
      const GenericMember& m = *a.members[t];
      ASSERT_EQ(m.state_classes.size(), a.machines[t]->num_states());
      EXPECT_EQ(m.root_class, m.state_classes[0]);
      classes.insert(classes.end(), m.state_classes.begin(), m.state_classes.end());
    }
    EXPECT_EQ(counters.global_states, classes.size());
    for (std::uint32_t p = 0; p < classes.size(); ++p) {
      for (std::uint32_t q = p + 1; q < classes.size(); ++q) {
        EXPECT_EQ(classes[p] == classes[q], brute_equivalent(machines, offsets, p, q, alphabet))
            << "round " << round << " states " << p << " " << q;
      }
    }
    // The class tables describe every member state.
    for (std::size_t t = 0; t < exprs.size(); ++t) {
      const lexer::DFA& dfa = *a.machines[t];
      for (std::uint32_t s = 0; s < dfa.num_states(); ++s) {
        const std::uint32_t k = a.members[t]->state_classes[s];
        EXPECT_EQ(a.class_observations[k], (DefinitionObservation{dfa.states()[s].finalizers.contains(0),
                                                                  dfa.states()[s].possible_future_group_ids.contains(0)}));
      }
    }
  }
}

TEST(DefinitionQuotient, SharedDefinitionsAndTheCache) {
  ScopedEnv on("QUENLOR_DEFINITION_SKELETON_REPORT", "1");
  // A definition no other test compiles, so the first report compiles it.
  const std::vector<Expr> exprs = {Expr::u8seq("qx"), Expr::u8seq("qx"), Expr::u8seq("qy")};
  const std::string first = report(exprs, {"q", "x", "y"}, "p0", {1, 1, 1}, {0, 0, 0});
  const auto partition = lines_with(first, "[definition_quotient_partition]");
  ASSERT_EQ(partition.size(), 1u) << first;
  EXPECT_NE(partition[0].find("active_terminals=3 handled_terminals=3 failures=0 singleton_compiles=2 "
                              "singleton_cache_reuses=1 global_states=9 relevant_edges=6"),
            std::string::npos)
      << partition[0];
  const auto scopes = lines_with(first, "[definition_quotient_scope]");
  // Two topology classes, qx (twice) and qy, which share only their final
  // class.
  EXPECT_NE(scopes[0].find("quotient_classes=2 source_singleton_states=9 quotient_states_before_sharing=9 "
                           "quotient_states_after_sharing=6 coordinate_with_dispatch=7 singleton_reduction_pct=33.33"),
            std::string::npos)
      << scopes[0];
  const auto classes = lines_with(first, "[definition_quotient_class]");
  ASSERT_GE(classes.size(), 2u);
  EXPECT_NE(classes[0].find("scope=partition rank=1 members=2 quotient_states=3 root_class="), std::string::npos);
  EXPECT_NE(classes[0].find("terminal_ids=0,1 examples=qx|qx"), std::string::npos) << classes[0];
  // A second partition reuses every compiled machine.
  const std::string second = report(exprs, {"q", "x", "y"}, "p1", {1, 1, 1}, {0, 0, 0});
  EXPECT_NE(second.find("singleton_compiles=0 singleton_cache_reuses=3"), std::string::npos) << second;
  EXPECT_FALSE(cached_singleton_dfa(Expr::u8seq("qx")).second);

  // Different first bytes in the alphabet never share a root class.
  const lexer::Tokenizer tokenizer = terminal_dwa::testing::naive_test_tokenizer({Expr::u8seq("ab"), Expr::u8seq("ba")}, false);
  const std::vector<std::uint8_t> active = {1, 1};
  const GenericPartitionAnalysis a =
      GenericPartitionAnalysis::build(tokenizer, U8Set::from_bytes(std::string_view("ab")), active, nullptr);
  ASSERT_TRUE(a.members[0] && a.members[1]);
  EXPECT_NE(a.members[0]->root_class, a.members[1]->root_class);
}

}  // namespace
}  // namespace quenlor::terminal_dwa

namespace quenlor::terminal_dwa {
namespace {

std::string physical(const lexer::Tokenizer& tokenizer, const std::string& label, const std::string& scope,
                     std::vector<std::uint8_t> active) {
  const U8Set alphabet = U8Set::from_bytes(std::string_view("abc"));
  const GenericPartitionAnalysis a = GenericPartitionAnalysis::build(tokenizer, alphabet, active, nullptr);
  return captured([&] {
    report_physical_definition_coordinate(label, scope, tokenizer, alphabet, active, nullptr, a, PartitionSettings::read());
  });
}

std::map<std::string, std::string> line_fields(const std::string& line) {
  std::map<std::string, std::string> out;
  std::size_t at = line.find("] ") + 2;
  while (at < line.size()) {
    std::size_t end = line.find(' ', at);
    if (end == std::string::npos) end = line.size();
    const std::string item = line.substr(at, end - at);
    const std::size_t eq = item.find('=');
    if (eq != std::string::npos) out[item.substr(0, eq)] = item.substr(eq + 1);
    at = end + 1;
  }
  return out;
}

TEST(DefinitionPhysical, SwitchFilterAndCoordinates) {
  const lexer::Tokenizer tokenizer = terminal_dwa::testing::naive_test_tokenizer(
      {Expr::u8seq("ab"), Expr::u8seq("ac"), Expr::repeat(Expr::u8seq("c"), 1, std::nullopt)}, false);
  const std::vector<std::uint8_t> all = {1, 1, 1};
  for (const auto& [value, on] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {std::nullopt, false}, {"", true}, {" TRUE ", true}, {"1", true}, {"yes", false}, {"0", false}}) {
    ScopedEnv env("QUENLOR_DEFINITION_PHYSICAL_REPORT", value);
    EXPECT_EQ(!physical(tokenizer, "p3", "l1", all).empty(), on) << value.value_or("<unset>");
  }
  ScopedEnv on("QUENLOR_DEFINITION_PHYSICAL_REPORT", "");
  for (const auto& [filter, label, scope, reported] : std::vector<std::tuple<std::string, std::string, std::string, bool>>{
           {"l2p", "p0", "l2p", true}, {"l2p", "p0", "l1", false}, {"p3.l1", "p3", "l1", true},
           {"p3.l1", "p3", "l2p", false}, {"p3", "p3", "l2p", true}, {"p3", "p31", "l1", true}, {"p3", "p4", "l1", false}}) {
    ScopedEnv f("QUENLOR_DEFINITION_PHYSICAL_REPORT_FILTER", filter);
    EXPECT_EQ(!physical(tokenizer, label, scope, all).empty(), reported) << filter << " " << label << "." << scope;
  }

  const std::string err = physical(tokenizer, "p0", "l1", all);
  const auto coordinate = lines_with(err, "[definition_physical_coordinate]");
  const auto scanner = lines_with(err, "[definition_virtual_scanner]");
  ASSERT_EQ(coordinate.size(), 1u) << err;
  ASSERT_EQ(scanner.size(), 1u) << err;
  EXPECT_LT(err.find("[definition_virtual_scanner]"), err.find("[definition_physical_coordinate]"));
  auto f = line_fields(coordinate[0]);
  // Without a state map every raw state is a source state.
  EXPECT_EQ(f["source_states"], f["raw_states"]);
  EXPECT_EQ(f["selected"], "true") << coordinate[0];
  EXPECT_EQ(f["terminal_failures"], "0");
  EXPECT_EQ(f["missing_active_states"], "0") << err;
  EXPECT_LE(std::stoul(f["quotient_states"]), std::stoul(f["source_states"]));
  auto s = line_fields(scanner[0]);
  EXPECT_EQ(s["selected"], "true") << scanner[0];
  EXPECT_EQ(s["output_mismatches"], "0");
  EXPECT_EQ(s["transition_mismatches"], "0");
  EXPECT_EQ(std::stoul(s["physical_steps"]), 3 * std::stoul(f["raw_states"]));

  // Terminals without a definition machine fail, and the states only they
  // could produce are listed as missing.
  lexer::Tokenizer bare = tokenizer;
  bare.set_exprs(nullptr);
  const std::string missing = physical(bare, "p0", "l1", all);
  f = line_fields(lines_with(missing, "[definition_physical_coordinate]").at(0));
  EXPECT_EQ(f["terminal_failures"], "3");
  EXPECT_EQ(f["relation_pairs"], "0");
  EXPECT_NE(f["missing_active_states"], "0");
  EXPECT_EQ(lines_with(missing, "[definition_missing_active_state]").size(), std::stoul(f["missing_active_states"]));
  EXPECT_NE(missing.find("[quenlor/profile][definition_missing_active_state] partition=p0 scope=l1 state=0 "
                         "finalizers=[] futures=[0, 1, 2] epsilon=[0] transitions=["),
            std::string::npos)
      << missing;
}

// The source states of a tokenizer-state map: the identity map reports as
// no map does; a map that merges states the active terminals tell apart
// describes no quotient tokenizer, so nothing is selected.
TEST(DefinitionPhysical, StateMapsGiveTheSourceStates) {
  const lexer::Tokenizer tokenizer = terminal_dwa::testing::naive_test_tokenizer(
      {Expr::u8seq("ab"), Expr::u8seq("ac"), Expr::repeat(Expr::u8seq("c"), 1, std::nullopt)}, false);
  const std::vector<std::uint8_t> all = {1, 1, 1};
  const U8Set alphabet = U8Set::from_bytes(std::string_view("abc"));
  const GenericPartitionAnalysis a = GenericPartitionAnalysis::build(tokenizer, alphabet, all, nullptr);
  ScopedEnv on("QUENLOR_DEFINITION_PHYSICAL_REPORT", "");
  const auto coordinate = [&](const artifact::ManyToOneIdMap* map) {
    const std::string err =
        captured([&] { report_physical_definition_coordinate("p0", "l1", tokenizer, alphabet, all, map, a, PartitionSettings::read()); });
    auto f = line_fields(lines_with(err, "[definition_physical_coordinate]").at(0));
    for (auto it = f.begin(); it != f.end();) it = it->first.ends_with("_ms") ? f.erase(it) : std::next(it);
    return f;
  };
  const std::uint32_t raw = tokenizer.num_states();
  std::vector<std::uint32_t> identity(raw);
  for (std::uint32_t s = 0; s < raw; ++s) identity[s] = s;
  const auto same = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(identity, raw);
  const auto plain = coordinate(nullptr);
  EXPECT_EQ(coordinate(&same), plain);
  EXPECT_EQ(plain.at("selected"), "true");
  EXPECT_EQ(plain.at("rounds"), "1");

  // Two states, not the start, that finish different terminals.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> differ;
  for (std::uint32_t x = 1; x < raw && !differ; ++x) {
    for (std::uint32_t y = x + 1; y < raw && !differ; ++y) {
      const base::BitSet fx = tokenizer.matched_terminal_bitset(x), fy = tokenizer.matched_terminal_bitset(y);
      if (!fx.is_empty() && !fy.is_empty() && !(fx == fy)) differ = {x, y};
    }
  }
  ASSERT_TRUE(differ);
  std::vector<std::uint32_t> merged(raw);
  for (std::uint32_t s = 0, next = 0; s < raw; ++s) merged[s] = s == differ->second ? merged[differ->first] : next++;
  const auto wrong = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(merged, raw - 1);
  const auto f = coordinate(&wrong);
  EXPECT_EQ(f.at("source_states"), std::to_string(raw - 1));
  EXPECT_EQ(f.at("selected"), "false");
}

TEST(DefinitionPhysical, SingleTerminalComponentsServeAsMachines) {
  // Two partitions of one terminal each: both machines are cut out of the
  // tokenizer, none is compiled.
  const lexer::Tokenizer tokenizer = terminal_dwa::testing::naive_test_tokenizer(
      {Expr::u8seq("cab"), Expr::repeat(Expr::u8seq("ba"), 1, std::nullopt)}, true);
  const std::vector<std::uint8_t> all = {1, 1};
  const U8Set alphabet = U8Set::from_bytes(std::string_view("abc"));
  ScopedEnv on("QUENLOR_DEFINITION_PHYSICAL_REPORT", "");
  GenericBuildCounters counters;
  GenericPartitionAnalysis a;
  const std::string err = captured([&] { a = GenericPartitionAnalysis::build(tokenizer, alphabet, all, &counters); });
  EXPECT_EQ(counters.singleton_compiles, 0u);
  EXPECT_EQ(counters.singleton_cache_reuses, 2u);
  const auto augmented = lines_with(err, "[definition_dispatch_augmented]");
  ASSERT_EQ(augmented.size(), 1u) << err;
  EXPECT_NE(augmented[0].find(" roots=2 singleton_components=2 "), std::string::npos) << augmented[0];
  EXPECT_NE(augmented[0].find(" extracted_singletons=2 build_failures=0 "), std::string::npos) << augmented[0];
  const std::vector<std::uint32_t> roots(tokenizer.deterministic_dispatch_roots()->begin(),
                                         tokenizer.deterministic_dispatch_roots()->end());
  for (std::uint32_t t = 0; t < 2; ++t) {
    ASSERT_TRUE(a.members[t]) << a.failure_reasons[t].value_or("");
    ASSERT_TRUE(a.source_states[t]);
    const std::vector<std::uint32_t>& states = *a.source_states[t];
    ASSERT_EQ(states.size(), a.machines[t]->num_states());
    EXPECT_EQ(states[0], roots[t]);
    for (std::uint32_t k = 0; k < states.size(); ++k) {
      EXPECT_EQ(a.machines[t]->states()[k].finalizers.contains(0), tokenizer.state_finalizers(states[k]).contains(t));
    }
  }

  // The physical report relates the cut-out machines through their states;
  // only the epsilon root, which no component owns, is left without one.
  const std::string report =
      captured([&] { report_physical_definition_coordinate("p0", "l1", tokenizer, alphabet, all, nullptr, a, PartitionSettings::read()); });
  auto f = line_fields(lines_with(report, "[definition_physical_coordinate]").at(0));
  EXPECT_EQ(f["selected"], "true") << report;
  EXPECT_EQ(f["terminal_failures"], "0");
  EXPECT_EQ(f["relation_pairs"], std::to_string(a.machines[0]->num_states() + a.machines[1]->num_states()));
  const auto missing = lines_with(report, "[definition_missing_active_state]");
  ASSERT_EQ(missing.size(), 1u) << report;
  EXPECT_NE(missing[0].find(" state=0 "), std::string::npos) << missing[0];
}

}  // namespace
}  // namespace quenlor::terminal_dwa
