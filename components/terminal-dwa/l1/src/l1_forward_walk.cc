// The residual kernel's road for a few short strings: each distinct string
// is read forward from every root state of the projected machine, so only
// the states along the strings are made, where the general road expands the
// whole machine over every byte class, minimises it and reads the strings
// backwards through reverse subsets.
//
// Both give a string the set of roots it survives from. Here the roots are
// projected states, not minimised classes: equivalent roots survive the same
// strings, so every set holds such a class whole, and the signatures (sets
// compared for equality, numbered by first string), the incidence of each
// root and the state classes built from them come out the same (the one
// exception: `forward_walk_fits` in l1_residual.cc).
#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <array>

#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/l1_residual.h"

namespace quenlor::terminal_dwa::l1::projected {

namespace {

// Bytes string j shares with the one before it.
std::size_t shared_with_previous(std::span<const std::string_view> strings, std::size_t j) {
  if (j == 0) return 0;
  const std::string_view a = strings[j - 1], b = strings[j];
  std::size_t k = 0;
  while (k < a.size() && k < b.size() && a[k] == b[k]) ++k;
  return k;
}

}  // namespace

std::vector<std::uint32_t> common_prefixes(std::span<const std::string_view> strings) {
  std::vector<std::uint32_t> out(strings.size(), 0);
  for (std::size_t j = 1; j < strings.size(); ++j) {
    out[j] = static_cast<std::uint32_t>(shared_with_previous(strings, j));
  }
  return out;
}

std::uint64_t forward_walk_steps(std::span<const std::string_view> strings, std::uint64_t cap) {
  std::uint64_t steps = 0;
  for (std::size_t j = 0; j < strings.size() && steps <= cap; ++j) {
    steps += strings[j].size() - shared_with_previous(strings, j);
  }
  return steps;
}

ForwardSignatures forward_walk_signatures(Projected& machine, const SparseRoots& roots, const ByteClasses& classes,
                                          std::span<const std::uint8_t> bytes,
                                          std::span<const std::uint32_t> root_states,
                                          std::span<const std::string_view> strings) {
  constexpr std::uint32_t kUnknown = 0xFFFFFFFEu;
  const std::size_t m = classes.representatives.size();
  std::array<std::uint32_t, 256> column;
  column.fill(kNone);
  for (std::size_t i = 0; i < m; ++i) column[classes.representatives[i]] = static_cast<std::uint32_t>(i);
  for (std::uint8_t b : bytes) column[b] = column[classes.rep_of[b]];
  // Per (state, column) its target, found once.
  std::vector<std::uint32_t> memo;
  ForwardSignatures out;
  const auto step = [&](std::uint32_t q, std::uint8_t byte) {
    const std::uint32_t c = column[byte];
    QUENLOR_INVARIANT(c != kNone, "forward walk byte outside the byte classes");
    const std::size_t slot = std::size_t{q} * m + c;
    if (slot >= memo.size()) memo.resize(std::max(slot + 1, machine.num_states() * m), kUnknown);
    if (memo[slot] == kUnknown) {
      memo[slot] = machine.step(q, classes.representatives[c], roots);
      ++out.steps;
    }
    return memo[slot];
  };
  const std::vector<std::uint32_t> shared = common_prefixes(strings);
  // Per string the positions (in `root_states`) of the roots it survives
  // from, ascending.
  std::vector<std::vector<std::uint32_t>> positions(strings.size());
  std::vector<std::uint32_t> path;
  for (std::uint32_t i = 0; i < root_states.size(); ++i) {
    walk_strings<std::uint32_t>(
        strings, shared, root_states[i], path,
        [&](std::uint32_t q, std::uint8_t byte) -> std::optional<std::uint32_t> {
          const std::uint32_t next = step(q, byte);
          if (next == kNone) return std::nullopt;
          return next;
        },
        [&](std::size_t j, std::uint32_t) { positions[j].push_back(i); });
  }
  out.token_signature.assign(strings.size(), 0);
  absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t> ids;
  for (std::size_t j = 0; j < strings.size(); ++j) {
    auto [it, inserted] = ids.try_emplace(positions[j], static_cast<std::uint32_t>(out.signature_roots.size()));
    if (inserted) out.signature_roots.push_back(std::move(positions[j]));
    out.token_signature[j] = it->second;
  }
  return out;
}

}  // namespace quenlor::terminal_dwa::l1::projected
