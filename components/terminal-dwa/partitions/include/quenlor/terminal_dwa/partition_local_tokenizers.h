// Partition-local tokenizers: a smaller tokenizer for one vocabulary
// partition, compiled from terminal expressions bounded by the partition's
// longest token, with a certified map from every global tokenizer state to
// the local state that stands for it.
//
// The tokens of a partition are at most N bytes long, so a terminal with a
// long bounded repeat needs, for them, only the repetitions N bytes can
// cross. When that pays, the partition's terminal DWAs are built over the
// local tokenizer and their tokenizer-state classes lifted back onto the
// global states through the map (partition_build.h). This module decides
// which partitions get one, builds it directly during the family build,
// prebuilds its expensive part per partition while the compile still builds
// the global tokenizer, and finishes a prebuilt partition on demand.
//
// Every decline is an ordinary outcome (nothing), never an error, and so is
// a resource limit raised on the way (a partition_local_synthesis line with
// stage=resource_limit); the partition is then built on the global
// tokenizer. Nothing here changes a
// result: a local tokenizer is used only with a map its builder certified,
// and a result that cannot be lifted is dropped.
//
// Settings, read from the environment at each use (switches.h):
//   QUENLOR_PARTITION_LOCAL_SYNTHESIS, QUENLOR_FAST_PARTITION_LOCAL_SYNTHESIS,
//   QUENLOR_PREBUILD_PARTITION_LOCAL_SYNTHESIS and
//   QUENLOR_PARTITION_LOCAL_SYNTHESIS_ALLOW_HALF_HORIZON: on unless set to
//   "", "0" or "false" (trimmed, any case), so "no" and "off" leave them on;
//   QUENLOR_PARTITION_LOCAL_SYNTHESIS_MIN_HORIZON (8 in the direct build, 16
//   in the prebuild) and QUENLOR_PARTITION_LOCAL_SYNTHESIS_MIN_VOCAB (2000):
//   numbers, 0 allowed;
//   QUENLOR_PARTITION_LOCAL_SYNTHESIS_FILTER (unset: every partition) and
//   QUENLOR_PREBUILD_PARTITION_LOCAL_SYNTHESIS_FILTER (unset: p0, p1, p2 and
//   p4, none under a custom rule set): comma-separated partition labels;
//   the prebuild runs only under the "char_type" QUENLOR_PARTITION_SCHEME.
// Profile lines under QUENLOR_PROFILE_COMPILE or
// QUENLOR_PROFILE_COMPILE_SUMMARY: partition_local_synthesis (declines),
// partition_local_synthesis_estimate, partition_local_synthesis_fast and
// partition_local_synthesis_prebuilt.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/expr.h"
#include "quenlor/lexer/compile/repeat/repeat_horizon.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/terminal_dwa/classify_bytesets.h"
#include "quenlor/terminal_dwa/flat_transition_cache.h"
#include "quenlor/terminal_dwa/vocab_exact_certification.h"
#include "quenlor/vocab/vocab.h"

namespace quenlor::terminal_dwa {

struct PartitionSettings;

// What the compile pipeline hands the family build when a synthetic plan
// exists; shared, only read here.
struct PartitionLocalSynthesisPlan {
  // Per terminal id, the expressions the global tokenizer was compiled from;
  // the length is the terminal count.
  std::shared_ptr<const std::vector<lexer::Expr>> terminal_expressions;
  // The only terminals that may take a horizon-bounded form.
  std::shared_ptr<const std::vector<std::uint32_t>> protected_terminals;
  // The byte length of the whole vocabulary's longest token.
  std::uint64_t horizon_limit = 0;
  // The lexer partition layout, handed unchanged to the structural pair:
  // per terminal its lexer partition and its synthesis entry (a protected
  // terminal's residual class), the terminal names, and whether ordinary
  // components are determinized adaptively.
  std::shared_ptr<const std::vector<std::uint32_t>> partition_ids;
  std::shared_ptr<const std::vector<std::optional<std::uint32_t>>> synthesis_entries;
  std::shared_ptr<const std::vector<std::string>> terminal_names;
  bool adaptive_lexer = false;
};

struct PartitionLocalTokenizer {
  lexer::Tokenizer tokenizer;  // over the global tokenizer's terminal ids
  CertifiedFullToSynthesizedStateMap state_map;  // one local state per global state
  double build_ms = 0;
};

// A local tokenizer with the tables a partition build reads.
struct ReadyPartitionLocalTokenizer {
  PartitionLocalTokenizer local;
  SharedFlatTable flat;
  // Filled when the tokenizer is made ready.
  std::unique_ptr<SharedClassifyCell> classify = std::make_unique<SharedClassifyCell>();
};

// The tokenizer of `local` made ready: its flat table and its
// classification byte sets built now.
ReadyPartitionLocalTokenizer make_ready_partition_local_tokenizer(PartitionLocalTokenizer local);

// The lexer's rebuilds a local tokenizer rests on. Arguments of both
// further-synthesis calls: the global tokenizer, the factored full and local
// expressions, the protected terminals, the sub-vocabulary, a fresh
// repeat-horizon cache, the horizon and the sub-vocabulary's bytes
// ascending; the precompile, which may run before the global tokenizer
// exists, gets no tokenizer. An empty member declines its road.
struct FurtherSynthesisRequest {
  const lexer::Tokenizer* global = nullptr;
  const std::vector<lexer::Expr>* full_expressions = nullptr;
  const std::vector<lexer::Expr>* local_expressions = nullptr;
  std::span<const std::uint32_t> protected_terminals;
  const vocab::Vocab* vocab = nullptr;
  lexer::VocabularyRepeatHorizonCache* horizon_cache = nullptr;
  std::uint64_t horizon = 0;
  std::span<const std::uint8_t> alphabet;
};
// Terminal pairs compiled ahead of the rebuild, opaque here but for their
// compile time; each serves one rebuild.
struct PrecompiledSynthesisPairs {
  std::shared_ptr<void> pairs;
  double precompile_ms = 0;
};
// The partitioned expression pair's two sides and its map from full-side
// states onto synthesized-side states.
struct StructuralPairDfas {
  lexer::DFA synthesized;
  lexer::DFA full;
  std::vector<std::uint32_t> full_to_synthesized;
};
struct PartitionLocalLexerServices {
  // The global tokenizer rebuilt with the protected terminals' components
  // replaced, and the map from its states onto the rebuilt ones.
  std::function<std::optional<std::pair<lexer::Tokenizer, std::vector<std::uint32_t>>>(
      const FurtherSynthesisRequest&, const PrecompiledSynthesisPairs*)>
      further_synthesized;
  std::function<std::optional<PrecompiledSynthesisPairs>(const FurtherSynthesisRequest&)> precompile_pairs;
  // (full, local expressions, the plan's layout, sub-vocabulary, fresh
  // cache, horizon, alphabet) as for the rebuild.
  std::function<std::optional<StructuralPairDfas>(const FurtherSynthesisRequest&, const PartitionLocalSynthesisPlan&)>
      partitioned_pair;
};
// The process's services: the lexer's rebuilds where it has them; a road
// without one declines.
const PartitionLocalLexerServices& default_partition_local_lexer_services();

// The decisions, exposed for their tables.
//
// Whether a partition of `tokens` tokens, the longest `horizon` bytes, over
// a global tokenizer of `global_states` is tried at all: `large` (at least
// the minimum tokens and horizon), or, for at least 512 tokens of at most 8
// bytes, a state-token product of at least 50,000,000.
bool partition_local_candidate(std::uint64_t tokens, std::uint64_t horizon, std::uint64_t global_states, bool large);
// 2N <= limit with `allow_half`, else 2N < limit.
bool partition_local_horizon_fits(std::uint64_t horizon, std::uint64_t limit, bool allow_half);
// L < G, G - L >= 1024, and 20L <= 19G (`allow_half`) or 4L <= 3G.
bool partition_local_reduction_passes(std::uint64_t local_states, std::uint64_t global_states, bool allow_half);
// Whether the partition labelled `label` may use its local tokenizer
// (QUENLOR_PARTITION_LOCAL_SYNTHESIS_FILTER).
bool partition_local_synthesis_selected(std::string_view label, const PartitionSettings& settings);
// Whether the prebuild works on partition `index`
// (QUENLOR_PREBUILD_PARTITION_LOCAL_SYNTHESIS_FILTER).
bool partition_local_prebuild_selected(std::uint32_t index, const PartitionSettings& settings);

// The direct build for one partition during the family build.
std::optional<PartitionLocalTokenizer> build_partition_local_tokenizer(
    const lexer::Tokenizer& global, const vocab::Vocab& sub, const PartitionLocalSynthesisPlan& plan,
    const PartitionLocalLexerServices& services = default_partition_local_lexer_services());

// The prebuilt work of one partition.
struct PreparedPartitionLocalTokenizer {
  std::shared_ptr<const std::vector<lexer::Expr>> full_expressions;   // factored
  std::shared_ptr<const std::vector<lexer::Expr>> local_expressions;  // factored
  std::shared_ptr<const std::vector<std::uint32_t>> protected_terminals;
  std::shared_ptr<const std::vector<std::uint8_t>> alphabet;
  PrecompiledSynthesisPairs pairs;
  std::size_t vocab_tokens = 0;  // of the sub-vocabulary it was prepared for
  std::uint64_t horizon = 0;
};

// One slot per character-type sub-vocabulary, index = partition id; each
// slot is taken by the first finish that asks for it with a matching
// sub-vocabulary, whatever the finish gives.
class PreparedPartitionLocalTokenizers {
 public:
  explicit PreparedPartitionLocalTokenizers(std::vector<std::optional<PreparedPartitionLocalTokenizer>> slots);

  std::optional<ReadyPartitionLocalTokenizer> prepare_if_available(
      std::size_t index, const lexer::Tokenizer& global, const vocab::Vocab& sub,
      const PartitionLocalLexerServices& services = default_partition_local_lexer_services());

  std::size_t slot_count() const { return slots_.size(); }
  // Whether slot `index` still holds prepared work.
  bool holds(std::size_t index) const;

 private:
  struct Slot {
    mutable std::mutex mutex;
    std::optional<PreparedPartitionLocalTokenizer> prepared;
  };
  std::vector<std::unique_ptr<Slot>> slots_;
};

// QUENLOR_PREBUILD_PARTITION_LOCAL_SYNTHESIS by the partition-local switch
// rule (on unless "", "0" or "false"): whether the prebuild runs at all, for
// callers that pair it with other work.
bool prebuild_partition_local_synthesis_enabled();

// The prebuild over the vocabulary's character-type partitions (with the
// default overflows), a parallel map on the current pool; nothing when the
// prebuild switch is off or the scheme is not "char_type".
std::shared_ptr<PreparedPartitionLocalTokenizers> prepare_partition_local_tokenizers(
    const vocab::Vocab& vocab, const PartitionLocalSynthesisPlan& plan,
    const PartitionLocalLexerServices& services = default_partition_local_lexer_services());

// A partition's local tokenizer for the family build: the prebuilt one when
// its slot finishes, else the direct build made ready; nothing without
// either, or when either raises a resource limit.
std::optional<ReadyPartitionLocalTokenizer> partition_local_tokenizer_for(
    std::size_t index, const lexer::Tokenizer& global, const vocab::Vocab& sub,
    const PartitionLocalSynthesisPlan* plan, PreparedPartitionLocalTokenizers* prepared,
    const PartitionLocalLexerServices& services);

}  // namespace quenlor::terminal_dwa
