// The language simulation and the language small-queue commit against the
// general commit on template-parser constraints of ambiguous grammars: the
// same stacks (as sets of values with their accumulators) under the same
// tokenizer states, and the simulation's bounds and merge rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "compiler/import/source_import.h"
#include "quenlor/glr/gss/semantic_key.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "runtime/commit/commit.h"
#include "runtime/commit/template_advance.h"
#include "runtime/commit/tokenizer_scan.h"
#include "runtime/state/constraint_state.h"
#include "tests/runtime/states/union_fixture.h"

namespace quenlor::runtime {
namespace {

using commit::LanguageSimulation;
using commit::PathOutcome;
using template_advance::TemplateAdvanceRuntime;

std::shared_ptr<Constraint> template_constraint(const char* source) {
  auto copy = test_fixtures::compile_primary(source, test_fixtures::byte_vocab());
  if (const auto error = copy->install_template_parser_from_compile()) throw std::runtime_error(error->display());
  return copy;
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string records(const glr::DisallowAlternatives& acc) {
  std::string out;
  for (const glr::TerminalsDisallowed& record : acc.records()) {
    out += "{";
    for (const auto& [state, terminal] : record.pairs()) out += std::to_string(state) + ":" + std::to_string(terminal) + " ";
    out += "}";
  }
  return out;
}

// Per tokenizer state and accumulator, the set of stacks as a semantic key
// of one interner (equal keys are equal stack sets, however built).
using Interner = glr::GssSemanticKeyInterner<glr::DisallowAlternatives>;
using Meaning = std::map<std::uint32_t, std::map<std::string, std::uint32_t>>;
Meaning meaning(const ParserStateMap& map, Interner& interner) {
  Meaning out;
  for (const auto& [state, stacks] : map) {
    const auto parts = stacks.partition_by_accumulator_at_most(64, std::size_t{1} << 20);
    if (!parts) throw std::runtime_error("too many accumulators to compare");
    for (const auto& [part, acc] : *parts) {
      const ParserGss whole = part.template apply<glr::DisallowAlternatives>([&](const auto&) { return acc; });
      std::uint32_t& slot = out[state][records(acc)];
      slot = interner.union_ids(slot, interner.key(whole));
    }
  }
  return out;
}

struct Grammar {
  const char* source;
  const char* alphabet;
};
// Three terminals read "x" (and "xx" is a fourth), each level closed by
// its own digit: the stacks keep every reading of every level, so paths
// multiply while each terminal's reductions stay bounded.
const Grammar kGrammars[] = {
    {R"g(start: s
s: A s "1" | B s "2" | D s "3" | XX s "4" | C
A: "x"
B: /x/
D: /[x]/
XX: "xx"
C: "c"
)g",
     "xxxxxxxxxxxxxxc1234"},
    {R"g(start: s
s: A s "1" | B s "2" | D s "3" | AB s "4" | C | C C
A: "a"
B: "b"
D: /[ab]/
AB: "ab"
C: "c"
%ignore " "
)g",
     "abababababababcc 1234"},
};

// The path commits wherever its thresholds hold, and then gives exactly the
// general commit's stacks; elsewhere it declines and leaves the map alone.
// Random members of the first grammar's family: two to four readings of
// "x", the two-byte reading, a doubled end and an ignore terminal or not.
std::vector<std::pair<std::string, std::string>> random_grammars(std::mt19937& rng, int count) {
  const char* readings[] = {"\"x\"", "/x/", "/[x]/", "/[wx]/"};
  std::vector<std::pair<std::string, std::string>> out;
  for (int g = 0; g < count; ++g) {
    const std::size_t r = 2 + rng() % 3;
    std::string rules = "s: ", terminals, alphabet = "xxxxxxxxxc";
    for (std::size_t i = 0; i < r; ++i) {
      rules += "R" + std::to_string(i) + " s \"" + std::to_string(i) + "\" | ";
      terminals += "R" + std::to_string(i) + ": " + readings[i] + "\n";
      alphabet += static_cast<char>('0' + i);
    }
    if (rng() % 2 == 0) {
      rules += "XX s \"9\" | ";
      terminals += "XX: \"xx\"\n";
      alphabet += '9';
    } else {
      rules += "R0 R1 s \"8\" | ";
      alphabet += '8';
    }
    rules += rng() % 2 == 0 ? "C" : "C | C C";
    terminals += "C: \"c\"\n";
    if (rng() % 2 == 0) {
      terminals += "%ignore \" \"\n";
      alphabet += ' ';
    }
    out.emplace_back("start: s\n" + rules + "\n" + terminals, alphabet);
  }
  return out;
}

TEST(LanguageSmallQueue, CommitsTheGeneralCommitsStacks) {
  std::mt19937 rng(128);
  std::size_t committed = 0, compared = 0;
  std::vector<std::pair<std::string, std::string>> grammars = random_grammars(rng, 4);
  for (const Grammar& grammar : kGrammars) grammars.emplace_back(grammar.source, grammar.alphabet);
  for (const auto& [source, alphabet] : grammars) {
    SCOPED_TRACE(source);
    const auto constraint = template_constraint(source.c_str());
    ASSERT_NE(constraint->template_parser, nullptr);
    for (int walk = 0; walk < 60; ++walk) {
      ConstraintState state = start(constraint);
      std::string prefix(6 + rng() % 24, alphabet[0]);
      ASSERT_FALSE(state.commit_bytes(prefix).has_value());
      for (int step = 0; step < 24; ++step) {
        std::string piece;
        const std::size_t width = 2 + rng() % 7;
        for (std::size_t i = 0; i < width; ++i) piece += alphabet[rng() % alphabet.size()];
        Interner interner;
        ParserStateMap path = state.parser_states();
        ParserStateMap general = path;
        const ParserStateMap before = path;
        CommitBuffers buffers = CommitBuffers::with_flat_frontier_preallocation(16);
        const PathOutcome outcome =
            commit::commit_bytes_language_small_queue_fast_path(*constraint, path, as_bytes(piece), buffers);
        const auto reference = commit::commit_bytes_general(*constraint, general, as_bytes(piece), buffers);
        ++compared;
        if (outcome == PathOutcome::Committed) {
          ++committed;
          std::size_t tops = 0, paths = 0;
          for (const auto& [key, stacks] : before) {
            stacks.for_each_top_value([&](std::uint32_t) { ++tops; });
            paths += stacks.path_count_at_most(32);
          }
          EXPECT_GE(tops, 3u);
          EXPECT_GE(paths, 32u);
          EXPECT_GE(commit::language_queue_node_count_at_most(before), 48u);
          ASSERT_TRUE(reference.has_value()) << prefix << "|" << piece;
          ASSERT_EQ(meaning(path, interner), meaning(general, interner)) << prefix << "|" << piece;
        } else {
          ASSERT_EQ(outcome, PathOutcome::Declined);
          ASSERT_TRUE(path == before);
        }
        // The walk goes on through the state's own commit.
        const auto error = state.commit_bytes(piece);
        if (error.has_value()) break;
        prefix += piece;
        ASSERT_EQ(meaning(state.parser_states(), interner), meaning(general, interner)) << prefix;
      }
    }
  }
  EXPECT_GT(committed, 25u) << "of " << compared;
}

// The simulation's bounds, merge rules and answers on the first grammar's
// ambiguous stacks.
TEST(LanguageSmallQueue, SimulationBoundsAndMerges) {
  const auto constraint = template_constraint(kGrammars[0].source);
  ConstraintState state = start(constraint);
  ASSERT_FALSE(state.commit_bytes(std::string(20, 'x')).has_value());
  const ParserStateMap map = state.parser_states();
  ASSERT_EQ(map.size(), 2u);
  CommitBuffers buffers = CommitBuffers::with_flat_frontier_preallocation(16);
  TemplateAdvanceRuntime runtime;
  const auto simulate = [&](const ParserStateMap& m, std::string_view bytes) {
    runtime.begin_commit();
    return commit::simulate_language_commit(*constraint, m, as_bytes(bytes), buffers.scan_a, runtime, nullptr);
  };
  EXPECT_EQ(simulate(map, "xxxxxxxx").kind, LanguageSimulation::Kind::States);
  EXPECT_EQ(simulate(map, "xxxxxxxxx").kind, LanguageSimulation::Kind::Declined);
  EXPECT_EQ(simulate(ParserStateMap(), "xx").kind, LanguageSimulation::Kind::Declined);
  ParserStateMap nine = map;
  for (std::uint32_t key = 0; key < 7; ++key) nine.push_back_unordered(map.begin()->first, map.begin()->second);
  EXPECT_EQ(simulate(nine, "xx").kind, LanguageSimulation::Kind::Declined);
  // Closing a level before its body kills every stack: a result, not a decline.
  EXPECT_EQ(simulate(map, "1c").kind, LanguageSimulation::Kind::Rejected);

  // Merges: equal (tokenizer state, accumulator) unite their languages; id 0
  // adds nothing; a 33rd distinct state is refused.
  runtime.begin_commit();
  const auto components = runtime.language_components_from_gss(map.begin()->second);
  ASSERT_TRUE(components.has_value());
  const auto& [language, acc] = components->front();
  commit::SmallLanguageStates list;
  ASSERT_TRUE(commit::merge_small_language_parser_state(runtime, list, 5, language, acc));
  ASSERT_TRUE(commit::merge_small_language_parser_state(runtime, list, 5, 0, acc));
  ASSERT_EQ(list.size(), 1u);
  const ParserGss shifted = map.begin()->second.push(1);
  const std::uint32_t pushed = runtime.interner().key(shifted);
  ASSERT_TRUE(commit::merge_small_language_parser_state(runtime, list, 5, pushed, acc));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].language, runtime.interner().union_ids(language, pushed));
  EXPECT_EQ(runtime.interner().key(runtime.interner().gss_from_key(list[0].language, acc)), list[0].language);
  for (std::uint32_t t = 6; list.size() < commit::kLanguageListStates; ++t) {
    ASSERT_TRUE(commit::merge_small_language_parser_state(runtime, list, t, language, acc));
  }
  EXPECT_FALSE(commit::merge_small_language_parser_state(runtime, list, 999, language, acc));
  EXPECT_TRUE(commit::merge_small_language_parser_state(runtime, list, 6, pushed, acc)) << "an existing state unites";

  // The path itself: one- and nine-byte tokens never; the map is untouched.
  for (const std::string_view bytes : {std::string_view("x"), std::string_view("xxxxxxxxx")}) {
    ParserStateMap copy = map;
    EXPECT_EQ(commit::commit_bytes_language_small_queue_fast_path(*constraint, copy, as_bytes(bytes), buffers),
              PathOutcome::Declined);
    EXPECT_TRUE(copy == map);
  }
  ParserStateMap copy = map;
  EXPECT_EQ(commit::commit_bytes_language_small_queue_fast_path(*constraint, copy, as_bytes("xx"), buffers),
            PathOutcome::Committed);

  // Bytes that lex one way only decline without a line; a fresh state's
  // single top declines with narrow_top_frontier.
  buffers.settings.language_small_queue_profile = true;
  testing::internal::CaptureStderr();
  ParserStateMap one_way = map;
  EXPECT_EQ(commit::commit_bytes_language_small_queue_fast_path(*constraint, one_way, as_bytes("12"), buffers),
            PathOutcome::Declined);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ParserStateMap fresh = start(constraint).parser_states();
  testing::internal::CaptureStderr();
  EXPECT_EQ(commit::commit_bytes_language_small_queue_fast_path(*constraint, fresh, as_bytes("xx"), buffers),
            PathOutcome::Declined);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[quenlor/profile][language_small_queue_decline] reason=narrow_top_frontier bytes=b\"xx\" top_values=1 "
            "min_top_values=3\n");
}

}  // namespace
}  // namespace quenlor::runtime
