// The roads of `Grammar::compile_with` as far as they answer before the
// static compile runs: which road a description takes, the refusals of the
// specification road, and the static import's phase lines when the source
// fails to import; and the mask route each finished road plans.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quenlor/constraint.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "runtime/constraint/constraint.h"
#include "runtime/load/constraint_load.h"
#include "runtime/save/constraint_save.h"
#include "runtime/state/constraint_state.h"

namespace quenlor {
namespace {

using test_support::ScopedEnv;

constexpr std::string_view kTwoExternGrammars = "qlor 1; start s; extern grammar y; extern grammar x; nt s = x y;";
constexpr std::string_view kOneToken = "qlor 1; start s; extern token t; nt s = t;";

std::string compile_message(GrammarSourceKind kind, std::string_view source, Optimization optimization) {
  const Vocab vocab = Vocab::create({{0, "a"}, {1, "b"}});
  BuildOptions options;
  options.optimization = optimization;
  Result<runtime::Constraint> compiled = Grammar(kind, source).compile_with(vocab, options);
  EXPECT_FALSE(compiled.has_value());
  return compiled ? std::string() : compiled.error().display();
}

// Each refusal names the road that gave it: the specification road reads the
// declarations through the builder, the dynamic road through the front end.
TEST(CompileRoads, RefusalsNameTheirRoad) {
  const std::string unbound =
      "Compilation error: external grammar \"x\" is unbound; compile_unlinked() if a reusable pre-link artifact "
      "is intended";
  struct Case {
    GrammarSourceKind kind;
    std::string_view source;
    Optimization optimization;
    std::string message;
  };
  const std::vector<Case> cases = {
      {GrammarSourceKind::Qlor, kTwoExternGrammars, Optimization::Auto, unbound},
      {GrammarSourceKind::Qlor, kTwoExternGrammars, Optimization::FastRuntime, unbound},
      {GrammarSourceKind::Qlor, kOneToken, Optimization::Auto,
       "Compilation error: QLOR declares external token \"t\", but no exact-token binding was supplied"},
      {GrammarSourceKind::Qlor, kOneToken, Optimization::FastBuild,
       "Grammar parse error: QLOR declares external terminal \"t\", but no exact-token binding was supplied"},
      {GrammarSourceKind::Ebnf, "root = \"a\"", Optimization::FastRuntime,
       "Grammar parse error: unexpected character '='"},
      {GrammarSourceKind::JsonSchema, "{\"not\": {}}", Optimization::Auto,
       "Grammar parse error: #: not is only supported for mutually exclusive object-property anyOf branches"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compile_message(c.kind, c.source, c.optimization), c.message) << c.source;
  }
}

// The phase lines of a static import that stops in its front end: every
// phase entered prints its start, and none whose work failed prints an end.
TEST(CompileRoads, StaticImportPhaseLinesStopAtTheFailure) {
  const std::string start = "[quenlor/profile][import-phase-start] name=";
  const std::string end = "[quenlor/profile][import-phase-end] name=";
  struct Case {
    GrammarSourceKind kind;
    std::string_view source;
    std::vector<std::string> lines;  // tags and names, in order
  };
  const std::vector<Case> cases = {
      {GrammarSourceKind::Ebnf, "root = \"a\"",
       {start + "compile_from_source", start + "lower_factored_named_grammar", start + "parse_named"}},
      {GrammarSourceKind::JsonSchema, "",
       {start + "compile_from_source", start + "lower_factored_named_grammar", start + "parse_named",
        start + "parse_json"}},
      // The lowering's end line comes before its failure is looked at.
      {GrammarSourceKind::JsonSchema, "{\"not\": {}}",
       {start + "compile_from_source", start + "lower_factored_named_grammar", start + "parse_named",
        start + "parse_json", end + "parse_json", start + "schema_to_named_grammar",
        end + "schema_to_named_grammar", "[quenlor/profile][json_parse_top] parse_json_ms="}},
  };
  for (const Case& c : cases) {
    ScopedEnv summary("QUENLOR_PROFILE_COMPILE_SUMMARY", " YES ");
    ScopedEnv top("QUENLOR_PROFILE_DYNAMIC_TOP", "");
    ::testing::internal::CaptureStderr();
    compile_message(c.kind, c.source, Optimization::Auto);
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < err.size();) {
      const std::size_t next = err.find('\n', at);
      std::string line = err.substr(at, next - at);
      // Keep the tag and the phase name; timings vary.
      if (const std::size_t cut = line.find(' ', line.find("name=")); line.find("name=") != std::string::npos &&
                                                                      cut != std::string::npos) {
        line.resize(cut);
      }
      if (line.rfind("[quenlor/profile][json_parse_top]", 0) == 0) line.resize(line.find('=') + 1);
      if (!line.empty()) lines.push_back(line);
      at = next == std::string::npos ? err.size() : next + 1;
    }
    EXPECT_EQ(lines, c.lines) << c.source << "\n" << err;
  }
  // Off when set to an off word in capitals with blanks around it.
  ScopedEnv summary("QUENLOR_PROFILE_COMPILE_SUMMARY", "  OFF ");
  ::testing::internal::CaptureStderr();
  compile_message(GrammarSourceKind::Ebnf, "root = \"a\"", Optimization::Auto);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A finished constraint carries its route, compiled and loaded alike: the
// optimization's engine, the engine's road, and the static rungs of a record
// without an overlay. A copy whose engine is replaced after its finish no
// longer matches its plan and plans afresh; its masks follow the new plan.
TEST(CompileRoads, FinishedConstraintsPlanTheirMaskRoute) {
  using runtime::MaskEngine;
  using runtime::MaskRoute;
  const Vocab vocab = Vocab::create({{0, "a"}, {1, "b"}, {2, "ab"}, {3, "</s>"}});
  struct Case {
    Optimization optimization;
    MaskEngine engine;
    MaskRoute route;
  };
  const std::vector<Case> cases = {
      {Optimization::Auto, MaskEngine::Static, MaskRoute::Static},
      {Optimization::FastRuntime, MaskEngine::Static, MaskRoute::Static},
      {Optimization::FastBuild, MaskEngine::Dynamic, MaskRoute::Dynamic},
      {Optimization::Balanced, MaskEngine::Dynamic, MaskRoute::Dynamic},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(static_cast<int>(k.optimization));
    BuildOptions options;
    options.optimization = k.optimization;
    options.end_tokens = {3};
    Result<runtime::Constraint> compiled = Grammar(GrammarSourceKind::Lark, "start: \"a\" \"b\"*").compile_with(vocab, options);
    ASSERT_TRUE(compiled) << compiled.error().display();
    Result<runtime::Constraint> loaded = runtime::load::load_with_vocab_policy(runtime::save::save(*compiled), nullptr);
    ASSERT_TRUE(loaded) << loaded.error().display();
    for (const runtime::Constraint* c : {&*compiled, &*loaded}) {
      ASSERT_TRUE(c->mask_route.route_planned);
      EXPECT_TRUE(c->mask_route.route_for == runtime::mask_route_key(*c));
      ASSERT_TRUE(c->static_tables.rungs_plan.planned);
      // Planned over the tables the record serves, not ones a rebuild replaced.
      EXPECT_EQ(c->static_tables.rungs_plan.for_tables, c->static_tables.static_mask_tables.get());
      const runtime::MaskPlan plan = c->route_plan();
      EXPECT_EQ(plan.engine, k.engine);
      EXPECT_EQ(plan.route, k.route) << runtime::mask_route_name(plan.route);
      EXPECT_EQ(plan.route_without_candidates, k.route);
      EXPECT_TRUE(plan.rungs == runtime::StaticRungs{.indexed_dag = plan.rungs.indexed_dag});
    }
  }
  BuildOptions options;
  options.end_tokens = {3};
  Result<runtime::Constraint> compiled = Grammar(GrammarSourceKind::Lark, "start: \"a\" \"b\"*").compile_with(vocab, options);
  ASSERT_TRUE(compiled) << compiled.error().display();
  runtime::Constraint switched = *compiled;
  switched.runtime_backend = runtime::ConstraintRuntimeBackend::Dynamic;
  EXPECT_EQ(switched.route_plan().route, MaskRoute::Dynamic);
  EXPECT_EQ(switched.mask_engine(), MaskEngine::Dynamic);
  const auto shared = std::make_shared<const runtime::Constraint>(std::move(switched));
  runtime::ConstraintState state = runtime::start(shared);
  ASSERT_FALSE(state.commit_bytes(std::string_view("a")).has_value());
  const std::vector<std::uint32_t> mask = state.mask();
  EXPECT_EQ(mask[0] & 0xFu, 0b1010u);  // "b" and the end token
}

}  // namespace
}  // namespace quenlor
