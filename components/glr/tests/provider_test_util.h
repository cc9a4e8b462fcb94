// The side-by-side check of the provider step, shared by the GLR tests and
// the template corpus: tables placed behind one provider, without links,
// step exactly like each table alone.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "parser_test_util.h"
#include "quenlor/glr/parser/provider_table.h"
#include "quenlor/glr/parser/provider_traversal.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::glr::testing {

using Provider = DisjointComponentActionProvider<ParserTableList>;

// Tables side by side with their offsets; keeps what the provider borrows.
struct Placed {
  std::vector<GLRTable> tables;
  std::vector<const GLRTable*> pointers;
  std::vector<std::optional<std::uint32_t>> ignores;
  std::vector<std::uint32_t> offsets;
  std::vector<ScopedSubgrammarLink> links;
  ParserTableList source;

  explicit Placed(std::vector<GLRTable> list, std::vector<ScopedSubgrammarLink> with = {})
      : tables(std::move(list)), links(std::move(with)) {
    std::uint32_t running = 0;
    for (const GLRTable& t : tables) {
      pointers.push_back(&t);
      offsets.push_back(running);
      running += t.num_states;
    }
    source = ParserTableList{pointers, ignores};
  }
  Placed(const Placed&) = delete;
  Provider provider() const {
    auto built = Provider::with_state_offsets(source, links, offsets);
    if (!built) fail_internal_invariant(built.error());
    return *built;
  }
};

// The stacks with every value moved up by the offset.
inline ParserGss shifted(const ParserGss& stacks, std::uint32_t offset) {
  std::vector<ParserGss::Stack> out;
  for (auto [values, acc] : enumerate_concrete_stacks(stacks)) {
    for (auto& v : values) v += offset;
    out.emplace_back(Values(values.begin(), values.end()), std::move(acc));
  }
  return ParserGss::from_stacks(out);
}

inline std::string text(const ParserGss& stacks) { return normal_form_debug_string(normalized_concrete_stacks(stacks)); }

inline constexpr ProviderPolicy kPolicies[] = {
    {false, false, false}, {false, false, true}, {true, false, false}, {true, false, true},
    {true, true, false},   {true, true, true},   {false, true, true},
};

// Every table of the placement stepped on its own stacks through the
// provider, the closed-stack wrapper and the flat table, along random walks.
inline void check_side_by_side(const Placed& placed, std::mt19937& rng, RandomTables& random, std::size_t& compared) {
  const Provider provider = placed.provider();
  const AlreadyClosed<Provider> closed{provider};
  std::vector<RuntimeTerminalSymbols> runtime;
  for (std::uint32_t c = 0; c < placed.tables.size(); ++c) {
    for (std::uint32_t t = 0; t < placed.tables[c].num_terminals; ++t) runtime.push_back({scoped::Terminal{c, t}});
  }
  const auto flat = materialize_scoped_provider_table(provider, runtime, ScopedParserSymbol(scoped::Terminal{0, kEndOfInput}));
  ASSERT_TRUE(flat.has_value()) << flat.error();
  EXPECT_TRUE(flat->control_terminals.empty());
  for (std::uint32_t c = 0, first_runtime = 0; c < placed.tables.size(); first_runtime += placed.tables[c].num_terminals, ++c) {
    const GLRTable& table = placed.tables[c];
    if (table.num_states == 0) continue;
    for (int walk = 0; walk < 6; ++walk) {
      ParserGss local = walk == 0 ? ParserGss::from_single_stack({0}, TerminalsDisallowed()) : random.stacks(table.num_states);
      for (int step = 0; step < 6 && !local.is_empty(); ++step) {
        const ParserGss global = shifted(local, placed.offsets[c]);
        const std::string where = "component " + std::to_string(c) + " stacks " + text(local);
        const bool finished = stacks_finished(table, local);
        const scoped::Terminal end{c, kEndOfInput};
        for (const ProviderPolicy& policy : kPolicies) {
          const auto accepted = advance_provider_traversal_with_policy(provider, global, end, true, policy);
          EXPECT_EQ(accepted.accepted, finished) << where << " accept";
          EXPECT_TRUE(accepted.stacks.is_empty()) << where;
        }
        EXPECT_EQ(advance_provider_traversal(provider, global, end, true).accepted, finished) << where;
        if (c == 0) EXPECT_EQ(stacks_finished(*flat, global), finished) << where << " flat";
        std::vector<ParserGss> nexts;
        for (std::uint32_t t = 0; t <= table.num_terminals; ++t) {
          const std::uint32_t column = t == table.num_terminals ? kEndOfInput : t;
          const ParserGss plain = advance_stacks(table, local, column);
          const ParserGss expected = shifted(plain, placed.offsets[c]);
          const std::string at = where + " terminal " + std::to_string(column);
          const ScopedParserSymbol symbol = scoped::Terminal{c, column};
          for (const ProviderPolicy& policy : kPolicies) {
            const ProviderAdvance got = advance_provider_traversal_with_policy(provider, global, symbol, false, policy);
            EXPECT_TRUE(same_stacks(got.stacks, expected))
                << at << " policy " << policy.reduction_prefix << policy.resume << policy.light_start << "\n got "
                << text(got.stacks) << "\n want " << text(expected);
            const ProviderAdvance wrapped = advance_provider_traversal_with_policy(closed, global, symbol, false, policy);
            EXPECT_TRUE(same_stacks(wrapped.stacks, expected)) << at << " closed";
          }
          EXPECT_TRUE(same_stacks(advance_provider_traversal(provider, global, symbol, false).stacks, expected))
              << at;
          // Admission answers what the step gives (the end of input only
          // through acceptance).
          if (column != kEndOfInput) {
            EXPECT_EQ(stack_may_advance_on_with_provider(provider, global, symbol), !expected.is_empty()) << at;
            EXPECT_TRUE(same_stacks(advance_stacks(*flat, global, first_runtime + t), expected)) << at << " flat";
          }
          if (::testing::Test::HasFailure()) return;
          ++compared;
          if (column != kEndOfInput && !plain.is_empty()) nexts.push_back(plain);
        }
        if (nexts.empty()) break;
        local = nexts[std::uniform_int_distribution<std::size_t>(0, nexts.size() - 1)(rng)];
      }
    }
  }
}

}  // namespace quenlor::glr::testing
