// The dense kernel's mask for a GLR scenario's configurations, over a
// lazy-union table locked from the test's store for this one call, with the
// roots built as the dispatch builds them: the kernel tests' one way into
// the dense walk.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/dynamic_mask/full_walk_dense/kernel.h"
#include "runtime/dynamic_mask/full_walk_dense/lazy_union_view.h"
#include "tests/runtime/walks/glr_walk_fixture.h"

namespace quenlor::runtime::testing {

struct DenseMaskCall {
  // Overrides the settings' kernel profile generation when set.
  std::optional<std::uint64_t> profile_generation;
  // A copy of the first root: the same branch twice, which turns the
  // shortcuts on from the start without changing the mask.
  bool twin_root = false;
  // Nothing unless the walk has exactly one root; its lexer state is
  // written to `root_lexer` when that is set.
  bool one_root = false;
  std::optional<std::uint32_t>* root_lexer = nullptr;
};

// The error of a walk whose lazy union turned out invalid.
inline constexpr std::string_view kInvalidUnion = "invalid union";

// Nothing when the tokenizer has no dispatch roots or no lazy-union table
// (or the call asks for one root and there are others); else the mask or
// the walk's error.
inline std::optional<Expected<std::vector<std::uint32_t>, std::string>> dense_mask(
    const GlrScenario& sc, const dynamic_mask::GlrWalkConstraint& c, const std::set<RefConfig>& configs,
    dynamic_mask::full_walk_dense::SharedLazyUnionCache& store, const DenseMaskCall& call = {}) {
  namespace fwd = dynamic_mask::full_walk_dense;
  using Result = Expected<std::vector<std::uint32_t>, std::string>;
  const std::optional<std::vector<std::uint32_t>> r = dispatch_roots(sc.config_tokenizer);
  if (!r) return std::nullopt;
  bool invalid = false;
  std::optional<fwd::FullWalkLazyUnion> made =
      fwd::FullWalkLazyUnion::create(sc.config_tokenizer, {}, store.lock(), *r, invalid, false);
  if (!made) return std::nullopt;
  const std::uint32_t reset = made->root_state();
  fwd::DenseLazyUnionTable<lexer::Tokenizer> table(std::move(*made));
  const auto lexer_of = [&](std::string_view w) {
    std::uint32_t s = reset;
    for (char ch : w) s = fwd::cell_target(table.cell(s, static_cast<std::uint8_t>(ch)));
    return s;
  };
  std::vector<dynamic_mask::DynamicBranch<glr::ParserGss>> roots = sc.roots(
      configs, lexer_of, [&](std::uint32_t t, std::string_view u) { return sc.config_guard_state(t, u); });
  if (call.one_root) {
    if (roots.size() != 1) return std::nullopt;
    if (call.root_lexer) *call.root_lexer = roots[0].lexer_state;
  }
  if (call.twin_root && !roots.empty()) roots.push_back(roots.front());
  std::vector<std::uint32_t> mask(sc.mask_words, 0xDEADBEEF);
  const std::span<const dynamic_mask::DynamicBranch<glr::ParserGss>> view(roots);
  const artifact::DynamicMaskTrie& trie = *sc.vocab.trie();
  dynamic_mask::DynamicMaskSettings settings = dynamic_mask::DynamicMaskSettings::read(c.generation());
  if (call.profile_generation) settings.kernel_profile_generation = call.profile_generation;
  Expected<bool, std::string> result =
      roots.size() == 1 ? fwd::try_full_walk_mask_with_table_from_initial_in_output_scope<true>(
                              c, sc.vocab, trie, 0, 2, view, mask, table, reset, std::nullopt, settings)
                        : fwd::try_full_walk_mask_with_table_from_initial_in_output_scope<false>(
                              c, sc.vocab, trie, 0, 2, view, mask, table, reset, std::nullopt, settings);
  if (!result) return Result(Unexpected(result.error()));
  if (invalid) return Result(Unexpected(std::string(kInvalidUnion)));
  return Result(std::move(mask));
}

}  // namespace quenlor::runtime::testing
