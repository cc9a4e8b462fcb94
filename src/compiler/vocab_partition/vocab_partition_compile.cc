// The partitioned dynamic compile: core and quotient lanes, the vocabulary
// swap, the run-time finalisation and the template-parser installation.
#include "compiler/vocab_partition/vocab_partition_compile.h"

#include <chrono>
#include <string>
#include <utility>

#include "compiler/dynamic_compile/dynamic_compile.h"
#include "compiler/pool.h"
#include "compiler/possible_matches/partition_vocab.h"
#include "compiler/switches.h"
#include "compiler/vocab_partition/vocab_partition.h"
#include "quenlor/invariant/diagnostics.h"
#include "runtime/build_remainder_trace.h"
#include "runtime/dynamic_transfer/transfer_artifact.h"

namespace quenlor::compiler {
namespace {

using Clock = std::chrono::steady_clock;
using runtime::DynamicConstraint;
using runtime::artifact::DynamicMaskVocab;

// Sizes at or below which a constraint's transfer artifact is not cached:
// such constraints compile faster than a save would be worth keeping.
constexpr std::size_t kSmallCanonicalTokens = 8;
constexpr std::uint32_t kSmallTokenizerStates = 64;
constexpr std::uint32_t kSmallParserStates = 32;

struct CoreLaneResult {
  Result<DynamicConstraint> compiled;
  PreparedParsers prepared;
  double core_ms = 0;
};

struct QuotientLaneResult {
  std::size_t classes = 0;
  Expected<DynamicMaskVocab, std::string> mask_vocab;
  double partition_ms = 0;
  double quotient_ms = 0;
};

CoreLaneResult run_core_lane(grammar::GrammarDef grammar, const vocab::Vocab& vocab,
                             glr::GlrTableConstruction construction, PartitionCompileMode mode,
                             std::optional<bool> start_nullable) {
  const auto start = Clock::now();
  // The bounded road stores its composition grammar's summary, which the
  // table's analysis gives on the way.
  const bool bounded = mode == PartitionCompileMode::BoundedTemplate;
  CoreLaneResult out{compile_dynamic_owned_impl(std::move(grammar), vocab, construction, false,
                                                runtime::DynamicParserBackend::TemplateDfa, !bounded, false, bounded),
                     {}};
  if (out.compiled && mode == PartitionCompileMode::BoundedTemplate) {
    DynamicConstraint& dc = *out.compiled;
    dc.set_external_vocab_artifact(nullptr);
    // A single alternative's parser is saved as prepared once its start
    // nullability is set; several are joined first.
    const std::optional<bool> saved_with = dc.size() == 1 ? start_nullable : std::nullopt;
    for (std::size_t i = 0; i < dc.size(); ++i) {
      auto prepared = dc.constraint(i).prepare_template_parser(saved_with);
      if (!prepared) {
        out.compiled = Unexpected(std::move(prepared.error()));
        out.prepared.clear();
        break;
      }
      out.prepared.push_back(std::move(*prepared));
    }
  }
  out.core_ms = ms_since(start);
  return out;
}

// An alternative compiled from a direct-regular automaton holds a table
// shell, which has no LR road: its template parser is its only parser.
std::optional<Error> install_shell_parsers(DynamicConstraint& dc, bool start_nullable) {
  for (std::size_t i = 0; i < dc.size(); ++i) {
    const runtime::Constraint& alternative = dc.constraint(i);
    if (alternative.template_parser || !alternative.direct_regular_automaton) continue;
    runtime::Constraint& target = dc.constraint_mut(i);
    if (std::optional<Error> failure = target.install_template_parser_from_compile()) return failure;
    // A shell cannot carry the start's nullability; the parser takes it.
    if (start_nullable) target.set_composition_start_nullable(true);
  }
  return std::nullopt;
}

QuotientLaneResult run_quotient_lane(grammar::GrammarDef grammar, const vocab::Vocab& vocab, bool finalize,
                                     bool profile) {
  QuotientLaneResult out{0, DynamicMaskVocab()};
  auto clock = Clock::now();
  ManyToOneIdMap partition =
      compile_vocab_partition_owned(std::move(grammar), vocab, VocabPartitionStrategy::Automatic);
  out.partition_ms = ms_since(clock);
  out.classes = partition.num_classes();
  clock = Clock::now();
  out.mask_vocab = possible_matches::runtime_dynamic_vocab_for_partition(vocab, std::move(partition), finalize, profile);
  out.quotient_ms = ms_since(clock);
  return out;
}

std::uint32_t parser_state_count(const runtime::Constraint& constraint) {
  if (constraint.template_parser) return constraint.template_parser->state_count;
  return constraint.retained_table().num_states;
}

bool above_small_size(const DynamicConstraint& dc) {
  const runtime::Constraint& primary = dc.primary();
  return canonical_token_count(primary.dynamic_tables.dynamic_mask_vocab) > kSmallCanonicalTokens ||
         primary.tokenizer->num_states() > kSmallTokenizerStates ||
         parser_state_count(primary) > kSmallParserStates;
}

}  // namespace

std::size_t canonical_token_count(const DynamicMaskVocab& vocab) {
  const std::size_t offsets = vocab.canonical_original_token_offsets().size();
  if (offsets > 1) return offsets - 1;
  return vocab.token_aliases().canonical_count();
}

std::optional<Error> install_prepared_template_parsers(DynamicConstraint& compiled, PreparedParsers prepared) {
  compiled.set_external_vocab_artifact(nullptr);
  std::size_t alternative = 0;
  for (auto& entry : prepared) {
    if (alternative == compiled.size()) {
      return Error::compilation("dynamic alternative count changed during parser preparation");
    }
    if (entry) {
      if (std::optional<Error> failure =
              compiled.constraint_mut(alternative).install_prepared_template_parser(std::move(*entry))) {
        return failure;
      }
    }
    ++alternative;
  }
  if (alternative != compiled.size()) {
    return Error::compilation("unexpected dynamic alternative after parser preparation");
  }
  return std::nullopt;
}

Result<DynamicConstraint> compile_dynamic_owned_with_vocab_partition_impl(grammar::GrammarDef grammar,
                                                                         const vocab::Vocab& vocab,
                                                                         glr::GlrTableConstruction construction,
                                                                         PartitionCompileMode mode,
                                                                         std::optional<bool> start_nullable) {
  check_partition_follows_before_building(grammar);
  const runtime::remainder_trace::Session session("o2.outer");
  const std::optional<std::uint64_t> trace_parent = session.id();
  const bool finalize = mode != PartitionCompileMode::Artifact;
  const bool profile = profile_compile_summary();
  const auto total_start = Clock::now();
  const bool source_start_nullable = start_nullable ? *start_nullable : grammar.start_is_nullable();
  grammar::GrammarDef quotient_grammar = grammar;

  auto [core, quotient] = run_with_compile_thread_pool([&] {
    return macro_join(
        "dynamic_vocab_partition_core_quotient",
        [&] {
          const runtime::remainder_trace::Span span("o2.core.worker", trace_parent);
          return run_core_lane(std::move(grammar), vocab, construction, mode, start_nullable);
        },
        [&] {
          const runtime::remainder_trace::Span span("o2.quotient.worker", trace_parent);
          return run_quotient_lane(std::move(quotient_grammar), vocab, finalize, profile);
        });
  });
  { const runtime::remainder_trace::Span join("o2.join.return"); }
  if (!core.compiled) return Unexpected(std::move(core.compiled.error()));
  if (!quotient.mask_vocab) return Unexpected(Error::compilation(std::move(quotient.mask_vocab).error()));
  DynamicConstraint& dc = *core.compiled;
  DynamicMaskVocab& partition_vocab = *quotient.mask_vocab;
  const std::size_t canonical_tokens = canonical_token_count(partition_vocab);
  const std::size_t trie_ops = partition_vocab.trie()->full_walk_ops.size();

  runtime::Constraint& primary = dc.constraint_mut(0);
  partition_vocab.inherit_dynamic_lexer_metadata_from(primary.dynamic_tables.dynamic_mask_vocab);
  primary.dynamic_tables.dynamic_mask_vocab = std::move(partition_vocab);
  primary.dynamic_tables.lazy_dynamic_mask_vocab = runtime::CopyableOnceCell<runtime::Constraint::RuntimeMaskVocab>();
  primary.finish_mask_plan();

  const auto rebuild_start = Clock::now();
  if (finalize) {
    {
      const runtime::remainder_trace::Span span("o2.runtime_caches");
      dc.constraints_mut([](runtime::Constraint& alternative) { alternative.rebuild_dynamic_runtime_caches(); });
    }
    if (mode == PartitionCompileMode::Runtime) {
      if (std::optional<Error> failure = install_shell_parsers(dc, source_start_nullable)) {
        return Unexpected(std::move(*failure));
      }
      if (above_small_size(dc)) runtime::dynamic_transfer::cache_external_vocab_artifact_for_save(dc);
    }
  }
  if (!core.prepared.empty()) {
    if (std::optional<Error> failure = install_prepared_template_parsers(dc, std::move(core.prepared))) {
      return Unexpected(std::move(*failure));
    }
  }
  if (mode == PartitionCompileMode::BoundedTemplate && start_nullable) {
    // The transforms removed the empty productions the parser was built
    // from; the source's nullability is what composition must see.
    dc.constraints_mut([&](runtime::Constraint& alternative) {
      if (alternative.template_parser) alternative.set_composition_start_nullable(*start_nullable);
    });
  }
  if (profile) {
    diag::line(
        "[quenlor/profile][dynamic_vocab_partition_compile] core_ms=%.3f partition_ms=%.3f quotient_ms=%.3f "
        "rebuild_ms=%.3f finalize_runtime=%s classes=%zu canonical_tokens=%zu trie_ops=%zu total_ms=%.3f",
        core.core_ms, quotient.partition_ms, quotient.quotient_ms, ms_since(rebuild_start),
        finalize ? "true" : "false", quotient.classes, canonical_tokens, trie_ops, ms_since(total_start));
  }
  return std::move(*core.compiled);
}

}  // namespace quenlor::compiler
