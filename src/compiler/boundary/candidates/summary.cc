// The boundary candidate summary driver; see compiler/boundary/candidates/summary.h.
#include "compiler/boundary/candidates/summary.h"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "compiler/boundary/candidates/composition.h"
#include "compiler/boundary/candidates/tail.h"
#include "compiler/switches.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/vocab/content_digest.h"
#include "quenlor/vocab/prefix_tree.h"
#include "runtime/artifact/runtime_dynamic_vocab.h"
#include "runtime/constraint/token_queries.h"

namespace quenlor::compiler::boundary_candidates {
namespace {

using Clock = std::chrono::steady_clock;

// Per byte value, the positions (ascending) of the vocabulary's entries
// that hold it before their last byte; each entry is listed once per
// distinct such byte, 4 bytes a pair (2.4 MiB for Tekken's 131k tokens),
// held as long as the vocabulary. A tail's candidates are the
// union of its bytes' lists, marked in one bit per entry and read out in
// entry order, which is ascending id order: no sort, and no pass over every
// entry's bytes as the scan makes.
struct ByteBeforeLastPostings {
  std::array<std::size_t, 257> starts{};  // byte b's list: [starts[b], starts[b + 1])
  std::vector<std::uint32_t> positions;

  // None for a vocabulary whose positions do not fit 32 bits. One pass
  // over the vocabulary's bytes, as one scan makes: a vocabulary's first
  // such tail costs about what the scan did.
  static std::shared_ptr<const ByteBeforeLastPostings> build(const vocab::VocabEntries& entries) {
    if (entries.size() > std::numeric_limits<std::uint32_t>::max()) return nullptr;
    std::array<std::vector<std::uint32_t>, 256> lists;
    // seen[b] is one past the last entry listed under b.
    std::array<std::size_t, 256> seen{};
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::string_view text = entries.bytes_at(i);
      for (std::size_t k = 0; k + 1 < text.size(); ++k) {
        const auto b = static_cast<std::uint8_t>(text[k]);
        if (seen[b] == i + 1) continue;
        seen[b] = i + 1;
        lists[b].push_back(static_cast<std::uint32_t>(i));
      }
    }
    auto out = std::make_shared<ByteBeforeLastPostings>();
    for (int b = 0; b < 256; ++b) out->starts[b + 1] = out->starts[b] + lists[b].size();
    out->positions.reserve(out->starts[256]);
    for (const std::vector<std::uint32_t>& list : lists) {
      out->positions.insert(out->positions.end(), list.begin(), list.end());
    }
    return out;
  }

  std::vector<std::uint32_t> ids_of(const base::U8Set& tail, const vocab::VocabEntries& entries) const {
    std::vector<std::uint64_t> marked((entries.size() + 63) / 64, 0);
    for (int b = 0; b < 256; ++b) {
      if (!tail.contains(static_cast<std::uint8_t>(b))) continue;
      for (std::size_t k = starts[b]; k < starts[b + 1]; ++k) {
        marked[positions[k] / 64] |= std::uint64_t{1} << (positions[k] % 64);
      }
    }
    std::vector<std::uint32_t> ids;
    for (std::size_t w = 0; w < marked.size(); ++w) {
      for (std::uint64_t bits = marked[w]; bits != 0; bits &= bits - 1) {
        ids.push_back(entries.id_at(w * 64 + static_cast<std::size_t>(std::countr_zero(bits))));
      }
    }
    return ids;
  }
};

BoundaryCandidateSummary unknown(SummaryUnavailable reason) {
  return {BoundaryCandidateSummary::Unknown{reason}};
}

const char* summary_unavailable_name(SummaryUnavailable reason) {
  switch (reason) {
    case SummaryUnavailable::Disabled: return "Disabled";
    case SummaryUnavailable::Deferred: return "Deferred";
    case SummaryUnavailable::LegacyArtifact: return "LegacyArtifact";
    case SummaryUnavailable::MissingGrammarMetadata: return "MissingGrammarMetadata";
    case SummaryUnavailable::UnsupportedFiniteLexer: return "UnsupportedFiniteLexer";
    case SummaryUnavailable::InvalidatedBinding: return "InvalidatedBinding";
    case SummaryUnavailable::FingerprintMismatch: return "FingerprintMismatch";
    case SummaryUnavailable::MalformedMetadata: return "MalformedMetadata";
  }
  return "MalformedMetadata";
}

// The summary from the retained rules: R1 first, the scan when R1 declines.
BoundaryCandidateSummary compute(const runtime::Constraint& constraint, const vocab::Vocab& vocab,
                                 const BoundarySettings& settings) {
  const bool profile = profile_compile_summary();
  const auto rules = boundary_tail::retained_table_rules(constraint);
  if (!rules || rules->empty()) return unknown(SummaryUnavailable::MissingGrammarMetadata);

  Clock::time_point start = Clock::now();
  const auto fingerprint = fingerprint_with_component_queries(constraint, vocab, *rules);
  if (!fingerprint) return unknown(fingerprint.error());
  if (profile) std::fprintf(stderr, "[quenlor/profile][boundary_summary_fingerprint] elapsed_ms=%.3f\n", ms_since(start));

  // R1: a composition over its components, a flat constraint through its
  // link grammar's cache (handed the fingerprint just made).
  const BoundaryFingerprintForQuery query{&constraint, &vocab, *fingerprint};
  start = Clock::now();
  const auto r1 = has_components(constraint)
                      ? boundary_tail::summarize_constraint_module_r1(constraint, settings)
                      : boundary_tail::summarize_flat_module_r1_reusing_proof(constraint, vocab, &query, settings);
  if (r1) {
    const double summary_ms = ms_since(start);
    start = Clock::now();
    base::U8Set tail = r1->summary.tail_to_return.bytes;
    tail.union_with(r1->summary.tail_to_event.bytes);
    std::shared_ptr<const std::vector<std::uint32_t>> ids;
    const std::optional<boundary_tail::FlatR1Identity> identity =
        boundary_tail::flat_r1_identity(constraint, vocab, &query);
    const auto* entry = identity ? identity->link_grammar->flat_boundary_tail_r1.get() : nullptr;
    if (entry != nullptr && identity->matches(**entry)) {
      ids = candidate_ids_for_r1_reusing_proof(**entry, vocab, tail, settings);
    } else {
      ids = std::make_shared<const std::vector<std::uint32_t>>(candidate_ids_for_r1(vocab, tail, settings));
    }
    const double map_ms = ms_since(start);
    if (profile) {
      std::fprintf(stderr,
                   "[quenlor/profile][boundary_summary_r1] summary_ms=%.3f map_ms=%.3f iterations=%llu widened=%s "
                   "candidates=%zu\n",
                   summary_ms, map_ms, static_cast<unsigned long long>(r1->iterations),
                   r1->widened ? "true" : "false", ids->size());
    }
    return {BoundaryCandidateSummary::Known{
        *fingerprint, vocab::OriginalTokenSet::from_sorted_unique(*ids, vocab.max_token_id()),
        r1->widened ? SummaryPrecision::BudgetWidenedUpperBound : SummaryPrecision::RegularUpperBound}};
  }

  if (profile) std::fputs("[quenlor/profile][boundary_summary_fallback] selected=true\n", stderr);
  if (constraint.uses_compact_segmented_parser_runtime()) {
    const auto layout = constraint.build_recursive_parser_layout_root_expanded();
    if (!layout) return unknown(SummaryUnavailable::MalformedMetadata);
    // The tokenizer is not yet the tree's scoped one.
    if ((*layout)->total_tokenizer_states != constraint.tokenizer->num_states()) {
      return unknown(SummaryUnavailable::Deferred);
    }
  }
  return scan_boundary_candidates(constraint, vocab, *rules, *fingerprint);
}

}  // namespace

std::vector<std::uint32_t> candidate_ids_for_r1(const vocab::Vocab& vocab, const base::U8Set& tail,
                                                const BoundarySettings& settings) {
  if (tail.is_empty()) return {};
  if (!settings.r1_trie_map_disabled) {
    if (const auto postings = vocab.vocab_derived_cache_get_internal<ByteBeforeLastPostings>()) {
      return postings->ids_of(tail, vocab.entries());
    }
    vocab::PrefixTreeByteSet bytes;
    for (int b = 0; b < 256; ++b) {
      if (tail.contains(static_cast<std::uint8_t>(b))) bytes.insert(static_cast<std::uint8_t>(b));
    }
    if (std::optional<std::vector<std::uint32_t>> ids =
            runtime::artifact::prepared_proper_prefix_byte_candidates(vocab, bytes,
                                                                      !settings.r1_mask_trie_walk_disabled)) {
      sort_unique_ids(*ids);
      return std::move(*ids);
    }
    // No trie prepared, or a set past its budget, which one scan would
    // answer: the postings that scan builds answer this vocabulary's later
    // tails too. Racing builds are equal: the first stored stays.
    if (const std::shared_ptr<const ByteBeforeLastPostings> built = ByteBeforeLastPostings::build(vocab.entries())) {
      vocab.vocab_derived_cache_set_internal(built);
      return built->ids_of(tail, vocab.entries());
    }
  }
  std::vector<std::uint32_t> ids;
  const vocab::VocabEntries& entries = vocab.entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string_view text = entries.bytes_at(i);
    if (text.size() < 2) continue;
    if (std::any_of(text.begin(), text.end() - 1,
                    [&](char c) { return tail.contains(static_cast<std::uint8_t>(c)); })) {
      ids.push_back(entries.id_at(i));
    }
  }
  sort_unique_ids(ids);
  return ids;
}

std::shared_ptr<const std::vector<std::uint32_t>> candidate_ids_for_r1_reusing_proof(
    const boundary_tail::FlatBoundaryTailR1& entry, const vocab::Vocab& vocab, const base::U8Set& tail,
    const BoundarySettings& settings) {
  return entry.candidate_ids.get_or_init(
      [&] { return std::make_shared<const std::vector<std::uint32_t>>(candidate_ids_for_r1(vocab, tail, settings)); });
}

BoundaryCandidateSummary boundary_candidate_summary(const runtime::Constraint& constraint, const vocab::Vocab& vocab) {
  materialize_deferred_composition_boundary_summary(constraint);
  if (const BoundaryCandidateSummary* held = constraint.composition.boundary_candidate_summary.get()) {
    if (const auto* known = std::get_if<BoundaryCandidateSummary::Known>(&held->value)) {
      const auto fingerprint = fingerprint_for_constraint_with_component_queries(constraint, vocab);
      if (fingerprint && *fingerprint == known->fingerprint) return *held;
    } else if (std::get<BoundaryCandidateSummary::Unknown>(held->value).reason == SummaryUnavailable::Disabled) {
      return *held;
    }
  }
  BoundaryCandidateSummary out = compute(constraint, vocab, BoundarySettings::read());
  // A cached saved body was written without this summary; the cell stays
  // as that body describes it. A writer that came first keeps its value.
  if (!constraint.saved.serialized_artifact_cache) constraint.composition.boundary_candidate_summary.get_or_init([&] { return out; });
  return out;
}

void persist_boundary_candidate_summary(runtime::Constraint& constraint, const vocab::Vocab& vocab) {
  BoundaryCandidateSummary fresh = boundary_candidate_summary(constraint, vocab);
  constraint.saved.serialized_artifact_cache.reset();
  constraint.composition.boundary_candidate_summary = runtime::CopyableOnceCell<BoundaryCandidateSummary>();
  constraint.composition.boundary_candidate_summary.get_or_init([&] { return std::move(fresh); });
}

std::optional<std::vector<std::uint32_t>> persisted_boundary_candidate_ids(const runtime::Constraint& constraint,
                                                                           const vocab::Vocab& vocab) {
  if (!runtime::token_bytes_match_vocab(constraint, vocab)) return std::nullopt;
  materialize_deferred_composition_boundary_summary(constraint);
  const BoundaryCandidateSummary* held = constraint.composition.boundary_candidate_summary.get();
  const auto* known = held ? std::get_if<BoundaryCandidateSummary::Known>(&held->value) : nullptr;
  if (!known || known->fingerprint.algorithm_version != BoundaryCandidateFingerprint::kAlgorithmVersion ||
      known->fingerprint.vocabulary != vocab::vocab_content_digest(vocab) ||
      !public_interface_matches(constraint, known->fingerprint)) {
    return std::nullopt;
  }
  const auto semantics = fingerprint_for_constraint_with_component_queries(constraint, vocab);
  if (!semantics || semantics->component_semantics != known->fingerprint.component_semantics) return std::nullopt;
  const vocab::VocabEntries& entries = vocab.entries();
  std::vector<std::uint32_t> ids = known->tokens.canonical_ids([&](auto&& f) {
    for (std::size_t i = 0; i < entries.size(); ++i) f(entries.id_at(i), entries.bytes_at(i));
  });
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if ((i > 0 && ids[i - 1] >= ids[i]) || !entries.find(ids[i])) return std::nullopt;
  }
  return ids;
}

std::optional<std::string> install_precomputed_boundary_candidate_ids(const runtime::Constraint& constraint,
                                                                      const vocab::Vocab& vocab,
                                                                      std::vector<std::uint32_t> ids, bool widened) {
  const auto fingerprint = fingerprint_for_constraint_with_component_queries(constraint, vocab);
  if (!fingerprint) {
    return "cannot fingerprint precomputed boundary summary: " + std::string(summary_unavailable_name(fingerprint.error()));
  }
  sort_unique_ids(ids);
  bool installed = false;
  constraint.composition.boundary_candidate_summary.get_or_init([&] {
    installed = true;
    return BoundaryCandidateSummary{BoundaryCandidateSummary::Known{
        *fingerprint, vocab::OriginalTokenSet::from_sorted_unique(std::move(ids), vocab.max_token_id()),
        widened ? SummaryPrecision::BudgetWidenedUpperBound : SummaryPrecision::RegularUpperBound}};
  });
  if (!installed) return std::string("boundary candidate summary was already installed");
  return std::nullopt;
}

}  // namespace quenlor::compiler::boundary_candidates
