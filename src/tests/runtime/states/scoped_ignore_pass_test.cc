// The scoped-ignore pass on a compiled LR-table constraint with an overlay
// and hand-set tables (their terminal is the grammar's "a", which the start
// stacks advance on): only-tokens where the stacks may advance on it, fused
// tokens only when their suffix is allowed from the same stacks and the
// dynamic engine confirms them, every added token one that committing
// accepts.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/tests/mask_ids.h"
#include "tests/runtime/states/lr_table_fixture.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "runtime/state/constraint_state.h"

namespace quenlor::runtime {
namespace {

using test_support::ScopedEnv;

using test_support::mask_ids;

TEST(ScopedIgnorePass, OnlyTokensAndConfirmedFusions) {
  const std::vector<std::pair<std::uint32_t, std::string>> tokens = {
      {0, "a"}, {1, "b"}, {2, " "}, {3, "  "}, {4, " b"}, {5, "ab"}, {6, " a"}};
  std::optional<Constraint> built =
      test_fixtures::lr_table_constraint("start: \"a\" \"b\"\n%ignore \" \"", vocab::Vocab::create(tokens));
  ASSERT_TRUE(built);
  Constraint c = std::move(*built);
  ASSERT_EQ(c.runtime_backend, ConstraintRuntimeBackend::Static);
  const lexer::TokenizerExecResult lexed = c.tokenizer->execute_from_state(std::string_view("a"), 0);
  ASSERT_EQ(lexed.matches.size(), 1u);
  const std::uint32_t a = lexed.matches[0].id;
  c.composition.static_dynamic_overlay.emplace();
  c.static_tables.scoped_ignore_only_tokens = {{a, {0}}};
  c.static_tables.scoped_ignore_prefix_fusions = {{a, {{5, 1}, {6, 0}}}};  // "ab" = "a" + "b", " a" = " " + "a"
  const auto shared = std::make_shared<const Constraint>(std::move(c));

  struct Case {
    std::vector<std::uint32_t> prefix;
    bool fusions;
    std::vector<std::uint32_t> added;
  };
  const Case cases[] = {
      {{}, false, {0}},
      {{}, true, {0, 6}},  // only " a" has its suffix allowed here
      {{0}, false, {}},    // "b" next: the stacks do not advance on "a"
      {{0}, true, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::PrintToString(k.prefix) + (k.fusions ? " fusions" : ""));
    ScopedEnv fusions("QUENLOR_EXPERIMENT_SCOPED_IGNORE_FUSIONS", k.fusions ? "" : nullptr);
    ConstraintState state = start(shared);
    for (const std::uint32_t t : k.prefix) ASSERT_FALSE(state.commit_token(t));
    std::vector<std::uint32_t> body(1, 0u);
    StaticMaskSettings pass;
    pass.scoped_ignore = true;
    pass.scoped_ignore_fusions = k.fusions;
    state.add_admissible_scoped_ignore_tokens(body, pass);
    EXPECT_EQ(mask_ids(body), k.added);
    std::vector<std::uint32_t> trial(1, 0u);
    reference_fill_mask(state, trial);
    for (const std::uint32_t id : mask_ids(body)) EXPECT_TRUE((trial[0] >> id) & 1u) << "token " << id;

    // Through the dispatcher the pass adds only what the static road allows
    // here already.
    const std::vector<std::uint32_t> plain = state.mask();
    ScopedEnv on("QUENLOR_EXPERIMENT_SCOPED_IGNORE_EXACT_OVERLAY", "");
    ConstraintState again = start(shared);
    for (const std::uint32_t t : k.prefix) ASSERT_FALSE(again.commit_token(t));
    EXPECT_EQ(again.mask(), plain);
  }
}

}  // namespace
}  // namespace quenlor::runtime
