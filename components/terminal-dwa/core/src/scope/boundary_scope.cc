// Boundary ownership, initial domains and scopes: validation in a fixed
// order so that a bad layout always reports the same first fault.
#include "quenlor/terminal_dwa/scope/boundary_scope.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/analysis_trie.h"

namespace quenlor::terminal_dwa::scope {
namespace {

Unexpected<std::string> fail(std::string message) { return Unexpected<std::string>(std::move(message)); }

std::vector<std::uint32_t> sorted_distinct(std::vector<std::uint32_t> values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

}  // namespace

Expected<BoundaryOwnership, std::string> BoundaryOwnership::from_leaf_layout(
    std::span<const std::uint32_t> leaf_offsets, std::uint32_t terminal_count,
    std::span<const ImmediateComponentId> leaf_owners, std::uint32_t component_count) {
  if (leaf_offsets.empty() || leaf_offsets[0] != 0) return fail("boundary ownership terminal offsets must start at zero");
  if (leaf_offsets.size() != leaf_owners.size()) {
    return fail("boundary ownership has " + std::to_string(leaf_offsets.size()) + " terminal leaf offsets but " +
                std::to_string(leaf_owners.size()) + " leaf owners");
  }
  if (component_count == 0) return fail("boundary ownership has no immediate components");
  if (std::adjacent_find(leaf_offsets.begin(), leaf_offsets.end(),
                         [](std::uint32_t a, std::uint32_t b) { return a >= b; }) != leaf_offsets.end()) {
    return fail("boundary ownership terminal offsets are not strictly increasing");
  }
  // Without terminals no leaf can start outside the domain: the empty
  // layout owns nothing.
  if (terminal_count >= 1 && leaf_offsets.back() >= terminal_count) {
    return fail("boundary ownership final leaf starts outside terminal domain");
  }
  if (std::any_of(leaf_owners.begin(), leaf_owners.end(),
                  [&](ImmediateComponentId owner) { return owner >= component_count; })) {
    return fail("boundary ownership references an out-of-range immediate component");
  }
  std::vector<ImmediateComponentId> owners(terminal_count);
  std::size_t leaf = 0;
  for (std::uint32_t t = 0; t < terminal_count; ++t) {
    while (leaf + 1 < leaf_offsets.size() && leaf_offsets[leaf + 1] <= t) ++leaf;
    owners[t] = leaf_owners[leaf];
  }
  BoundaryOwnership out;
  out.terminal_owners = std::make_shared<const std::vector<ImmediateComponentId>>(std::move(owners));
  out.component_count = component_count;
  return out;
}

Expected<BoundaryOwnership, std::string> BoundaryOwnership::flat(std::span<const std::uint32_t> leaf_offsets,
                                                                 std::uint32_t terminal_count) {
  std::vector<ImmediateComponentId> owners(leaf_offsets.size());
  for (std::size_t i = 0; i < owners.size(); ++i) owners[i] = static_cast<ImmediateComponentId>(i);
  return from_leaf_layout(leaf_offsets, terminal_count, owners, static_cast<std::uint32_t>(owners.size()));
}

std::optional<ImmediateComponentId> BoundaryOwnership::owner(std::uint32_t terminal) const {
  if (!terminal_owners || terminal >= terminal_owners->size()) return std::nullopt;
  return (*terminal_owners)[terminal];
}

Expected<InitialStateDomain, std::string> InitialStateDomain::from_mask(std::size_t raw_size, std::vector<bool> mask) {
  if (mask.size() != raw_size) {
    return fail("boundary initial-state mask has length " + std::to_string(mask.size()) + ", expected " +
                std::to_string(raw_size));
  }
  std::vector<std::uint32_t> forward(raw_size, artifact::kUnmapped);
  std::vector<std::uint32_t> representatives;
  for (std::size_t s = 0; s < raw_size; ++s) {
    if (!mask[s]) continue;
    forward[s] = static_cast<std::uint32_t>(representatives.size());
    representatives.push_back(static_cast<std::uint32_t>(s));
  }
  if (representatives.empty()) return fail("boundary initial-state domain is empty");
  InitialStateDomain out;
  out.state_map = artifact::ManyToOneIdMap::from_singleton_original_to_internal_with_representatives(
      std::move(forward), std::move(representatives));
  out.mask = std::make_shared<const std::vector<bool>>(std::move(mask));
  return out;
}

Expected<BoundaryAnalysisScope, std::string> BoundaryAnalysisScope::create(
    InitialStateDomain initial_domain, std::vector<std::uint32_t> reset_states,
    std::shared_ptr<const BoundaryOwnership> ownership, std::uint32_t start_component, bool crossing_only,
    std::optional<base::BitSet> terminal_filter) {
  QUENLOR_INVARIANT(ownership != nullptr && initial_domain.mask != nullptr, "boundary scope without ownership or domain");
  if (start_component >= ownership->component_count) {
    return fail("boundary start component " + std::to_string(start_component) + " is outside " +
                std::to_string(ownership->component_count) + " ownership blocks");
  }
  reset_states = sorted_distinct(std::move(reset_states));
  if (reset_states.empty()) return fail("boundary reset-state domain is empty");
  if (reset_states.back() >= initial_domain.raw_size()) {
    return fail("boundary reset state lies outside raw tokenizer domain");
  }
  BoundaryAnalysisScope out;
  out.terminal_filter = std::move(terminal_filter);
  out.initial_domain = std::move(initial_domain);
  out.reset_states = std::make_shared<const std::vector<std::uint32_t>>(std::move(reset_states));
  out.ownership = std::move(ownership);
  out.start_component = start_component;
  out.crossing_only = crossing_only;
  return out;
}

Expected<BoundaryAnalysisScope, std::string> BoundaryAnalysisScope::relocate_query_view(
    std::span<const std::uint32_t> query_map, std::size_t query_size,
    std::vector<std::uint32_t> query_reset_states) const {
  const std::vector<bool>& mask = *initial_domain.mask;
  if (query_map.size() != mask.size()) return fail("query map source size");
  std::vector<bool> relocated(query_size, false);
  for (std::size_t s = 0; s < mask.size(); ++s) {
    if (!mask[s]) continue;
    if (query_map[s] >= query_size) return fail("query view omitted initial state");
    relocated[query_map[s]] = true;
  }
  std::vector<std::uint32_t> images;
  images.reserve(reset_states->size());
  for (std::uint32_t r : *reset_states) images.push_back(query_map[r]);
  images = sorted_distinct(std::move(images));
  const std::vector<std::uint32_t> wanted = sorted_distinct(query_reset_states);
  if (images != wanted || (!images.empty() && images.back() >= query_size)) {
    return fail("query view reset relation changed");
  }
  Expected<InitialStateDomain, std::string> domain = InitialStateDomain::from_mask(query_size, std::move(relocated));
  if (!domain) return fail(std::move(domain).error());
  return create(std::move(domain).value(), std::move(query_reset_states), ownership, start_component, crossing_only,
                terminal_filter);
}

std::optional<BoundaryAnalysisScope> BoundaryAnalysisScope::intersect_initial_support(
    const std::vector<bool>& support) const {
  const std::vector<bool>& mask = *initial_domain.mask;
  QUENLOR_INVARIANT(support.size() == mask.size(), "boundary initial support has the wrong length");
  std::vector<bool> narrowed(mask.size());
  for (std::size_t s = 0; s < mask.size(); ++s) narrowed[s] = mask[s] && support[s];
  Expected<InitialStateDomain, std::string> domain = InitialStateDomain::from_mask(mask.size(), std::move(narrowed));
  if (!domain) return std::nullopt;
  BoundaryAnalysisScope out = *this;
  out.initial_domain = std::move(domain).value();
  return out;
}

bool BoundaryAnalysisScope::is_foreign(std::uint32_t terminal) const {
  const std::optional<ImmediateComponentId> owner = ownership->owner(terminal);
  return !owner || *owner != start_component;
}

std::optional<CrossingPrefixSeedSupport> crossing_prefix_seed_support(const lexer::Tokenizer& tokenizer,
                                                                      const vocab::Vocab& vocab,
                                                                      std::span<const std::uint32_t> flat_table,
                                                                      std::span<const std::uint32_t> terminal_owners,
                                                                      std::uint32_t start_component) {
  if (vocab.size() == 0 || !tokenizer.virtual_residuals().empty()) return std::nullopt;
  std::vector<std::string_view> strings;
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < vocab.entries().size(); ++i) {
    strings.push_back(vocab.entries().bytes_at(i));
    bytes += strings.back().size();
    if (bytes > kCrossingSeedMaxTokenBytes) return std::nullopt;
  }
  auto foreign = [&](std::uint64_t t) {
    return t >= terminal_owners.size() || terminal_owners[t] != start_component;
  };
  const std::uint32_t n = tokenizer.num_states();
  std::vector<std::uint8_t> boundary(n, 0);
  std::vector<std::uint8_t> crossing(n, 0);
  std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> closures;
  std::uint64_t closure_entries = 0;
  for (std::uint32_t s = 0; s < n; ++s) {
    if (tokenizer.state_is_virtual_runtime(s)) return std::nullopt;
    bool foreign_future = false;
    for (std::uint64_t t : tokenizer.state_futures(s).iter_ones()) foreign_future = foreign_future || foreign(t);
    const std::span<const std::uint32_t> matched = tokenizer.matched_terminals_slice(s);
    boundary[s] = !matched.empty() || foreign_future;
    crossing[s] = foreign_future || std::any_of(matched.begin(), matched.end(), foreign);
    if (tokenizer.state_has_epsilon_transitions(s)) {
      std::vector<std::uint32_t> closure = tokenizer.singleton_epsilon_closure(s);
      closure_entries += closure.size();
      if (closure_entries > kCrossingSeedMaxClosureEntries) return std::nullopt;
      closures.emplace_back(s, std::move(closure));
    }
  }
  std::sort(strings.begin(), strings.end());
  strings.erase(std::unique(strings.begin(), strings.end()), strings.end());
  const TokenBoundedAnalysisTrie trie = build_token_bounded_analysis_trie_sorted(strings);
  std::optional<TokenBoundedAnalysisTrie::PrefixEventSources> sources =
      trie.prefix_event_sources(flat_table, boundary, closures, std::span<const std::uint8_t>(crossing));
  if (!sources || sources->flags.size() != n) return std::nullopt;
  CrossingPrefixSeedSupport out;
  out.support.assign(n, false);
  for (std::uint32_t s = 0; s < n; ++s) {
    out.support[s] = sources->flags[s] != 0;
    out.observed += out.support[s];
  }
  return out;
}

std::optional<artifact::ManyToOneIdMap> restrict_quotient_to_initial_domain(const artifact::ManyToOneIdMap& quotient,
                                                                            const InitialStateDomain& domain) {
  const std::vector<bool>& mask = *domain.mask;
  if (quotient.original_to_internal.size() != mask.size()) return std::nullopt;
  const std::size_t old_classes = quotient.num_classes();
  std::vector<std::uint32_t> renumber(old_classes, artifact::kUnmapped);
  artifact::ManyToOneIdMap out;
  out.original_to_internal.assign(mask.size(), artifact::kUnmapped);
  for (std::size_t s = 0; s < mask.size(); ++s) {
    if (!mask[s]) continue;
    const std::uint32_t old = quotient.original_to_internal[s];
    if (old >= old_classes) return std::nullopt;
    if (renumber[old] == artifact::kUnmapped) {
      renumber[old] = static_cast<std::uint32_t>(out.internal_to_originals.size());
      out.internal_to_originals.emplace_back();
      out.representative_original_ids.push_back(static_cast<std::uint32_t>(s));
    }
    out.original_to_internal[s] = renumber[old];
    out.internal_to_originals[renumber[old]].push_back(static_cast<std::uint32_t>(s));
  }
  return out;
}

}  // namespace quenlor::terminal_dwa::scope
