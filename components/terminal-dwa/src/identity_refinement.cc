// The identity refinement's fixed maps, decline rules and certificate (see
// identity_refinement.h).
#include "quenlor/terminal_dwa/identity_refinement.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <string_view>

#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/single_terminal.h"

namespace quenlor::terminal_dwa {

namespace {
constexpr std::uint32_t kUnmappedId = 0xFFFFFFFFu;
constexpr std::size_t kIdentityMaxTokens = 4096;
constexpr std::uint64_t kIdentityMaxTokenId = 1'999'999;
constexpr std::size_t kIdentityMaxStates = 200'000;
constexpr std::size_t kCertificateMaxStates = 192;
constexpr std::size_t kCertificateMaxPerDepth = 64;
}  // namespace

artifact::ManyToOneIdMap singleton_state_map(std::span<const std::uint8_t> mask, std::uint32_t n,
                                             bool pack_initial_first) {
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  if (pack_initial_first) {
    const auto initial = [&](std::uint32_t s) { return s < mask.size() && mask[s] != 0; };
    std::stable_partition(order.begin(), order.end(), initial);
  }
  std::vector<std::uint32_t> forward(n);
  for (std::uint32_t k = 0; k < n; ++k) forward[order[k]] = k;
  return artifact::ManyToOneIdMap::from_singleton_original_to_internal_with_representatives(std::move(forward),
                                                                                            std::move(order));
}

artifact::ManyToOneIdMap byte_string_token_classes(const vocab::Vocab& vocab) {
  std::map<std::string_view, std::vector<std::uint32_t>> by_bytes;
  std::uint64_t largest = 0;
  const vocab::VocabEntries& entries = vocab.entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    by_bytes[entries.bytes_at(i)].push_back(entries.id_at(i));
    largest = std::max<std::uint64_t>(largest, entries.id_at(i));
  }
  artifact::ManyToOneIdMap out;
  out.original_to_internal.assign(entries.size() == 0 ? 0 : largest + 1, kUnmappedId);
  for (auto& [bytes, ids] : by_bytes) {
    std::sort(ids.begin(), ids.end());
    const auto c = static_cast<std::uint32_t>(out.internal_to_originals.size());
    for (std::uint32_t id : ids) out.original_to_internal[id] = c;
    out.representative_original_ids.push_back(ids.front());
    out.internal_to_originals.push_back(std::move(ids));
  }
  return out;
}

artifact::InternalIdMap identity_internal_id_map(artifact::ManyToOneIdMap tokenizer_states,
                                                 const vocab::Vocab& vocab) {
  artifact::InternalIdMap map;
  map.tokenizer_states = std::move(tokenizer_states);
  map.vocab_tokens = byte_string_token_classes(vocab);
  return map;
}

bool identity_refinement_declines(const IdentityRefinementInputs& in) {
  const vocab::VocabEntries& entries = in.vocab.entries();
  const std::size_t domain = in.raw_to_local ? in.local_states : in.tokenizer.num_states();
  if (entries.size() == 0 || entries.size() > kIdentityMaxTokens) return true;
  if (domain == 0 || domain > kIdentityMaxStates) return true;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries.id_at(i) > kIdentityMaxTokenId || entries.bytes_at(i).empty()) return true;
  }
  if (in.tokenizer.has_virtual_runtime() || in.scope_mask_len != domain) return true;
  if (in.grammar_terminals != in.tokenizer.num_terminals()) return true;
  if (in.flat_entries != std::size_t{in.tokenizer.num_states()} * 256) return true;
  std::vector<std::uint32_t> resets;
  for (std::uint32_t s : in.tokenizer.deterministic_reset_states()) {
    if (in.raw_to_local) {
      if (s >= in.raw_to_local->size() || (*in.raw_to_local)[s] == kUnmappedId) return true;
      s = (*in.raw_to_local)[s];
    }
    resets.push_back(s);
  }
  std::sort(resets.begin(), resets.end());
  resets.erase(std::unique(resets.begin(), resets.end()), resets.end());
  return !std::ranges::equal(resets, in.scope_reset_states);
}

std::optional<NativeMinimizationFixedPoint> NativeMinimizationFixedPoint::from_native(
    const weighted_automata::DWA& dwa, std::optional<std::uint32_t> ignore) {
  const std::size_t n = dwa.states.size();
  if (ignore || n == 0 || n > kCertificateMaxStates) return std::nullopt;
  std::vector<std::size_t> depth(n, 0), per_depth(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    weighted_automata::DwaTransitionEntries entries = dwa.states[i].transitions.entries();
    bool any = false;
    while (const std::optional<weighted_automata::DwaEntry> e = entries.next()) {
      if (e->target >= i || e->weight->is_empty()) return std::nullopt;
      depth[i] = std::max(depth[i], depth[e->target] + 1);
      any = true;
    }
    if (!any) depth[i] = 0;
    if (++per_depth[depth[i]] > kCertificateMaxPerDepth && depth[i] != 0) return std::nullopt;
  }
  NativeMinimizationFixedPoint out;
  if (env_policy::enabled("QUENLOR_BOUNDARY_CERTIFIED_ROOT_SUPPORT")) {
    const weighted_automata::DWAState& start = dwa.states.at(dwa.start_state);
    weight::Weight support = start.final_weight.value_or(weight::Weight::empty());
    weighted_automata::DwaTransitionEntries entries = start.transitions.entries();
    while (const std::optional<weighted_automata::DwaEntry> e = entries.next()) support = support.union_with(*e->weight);
    out.root_support = std::move(support);
  }
  return out;
}

weight::Weight native_support_reference(const weighted_automata::DWA& dwa) {
  std::vector<weight::Weight> support;
  support.reserve(dwa.states.size());
  for (std::size_t i = 0; i < dwa.states.size(); ++i) {
    weight::Weight s = dwa.states[i].final_weight.value_or(weight::Weight::empty());
    weighted_automata::DwaTransitionEntries entries = dwa.states[i].transitions.entries();
    while (const std::optional<weighted_automata::DwaEntry> e = entries.next()) {
      if (e->target >= i) fail_internal_invariant("native certificate expects bottom-up DAG");
      s = s.union_with(e->weight->intersection(support[e->target]));
    }
    support.push_back(std::move(s));
  }
  return support.at(dwa.start_state);
}

}  // namespace quenlor::terminal_dwa
