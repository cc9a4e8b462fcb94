// `VocabPartition`: lowering a description for the partition compile, the
// class tables, lookups and mask expansion.
#include "quenlor/invariant/elapsed.h"
#include "quenlor/vocab_partition.h"

#include <algorithm>
#include <bit>
#include <chrono>

#include "compiler/import/factored_lowering.h"
#include "compiler/import/source_import.h"
#include "compiler/switches.h"
#include "compiler/vocab_partition/vocab_partition.h"
#include "quenlor/grammar/factoring.h"
#include "quenlor/grammar/lower.h"
#include "quenlor/grammar/token_id_limit.h"
#include "quenlor/invariant/diagnostics.h"

namespace quenlor {
namespace {

using Clock = std::chrono::steady_clock;

const char* source_name(GrammarSourceKind kind) {
  switch (kind) {
    case GrammarSourceKind::Ebnf:
      return "ebnf";
    case GrammarSourceKind::Lark:
      return "lark";
    case GrammarSourceKind::JsonSchema:
      return "json_schema";
    case GrammarSourceKind::Qlor:
      break;
  }
  return "qlor";
}

// JSON Schema takes the dynamic road's import and preparation: the
// partition then covers exactly the language the dynamic engine compiles.
Result<grammar::GrammarDef> lower_for_partition(const Grammar& grammar) {
  switch (grammar.kind()) {
    case GrammarSourceKind::Ebnf:
      return compiler::lower_factored_named_grammar(grammar.source(), compiler::parse_ebnf_to_named, nullptr, {});
    case GrammarSourceKind::Lark:
      return compiler::lower_factored_named_grammar(grammar.source(), compiler::parse_lark_to_named, nullptr, {});
    case GrammarSourceKind::JsonSchema:
      return compiler::lower_factored_named_grammar(grammar.source(), compiler::parse_json_schema_to_named_dynamic,
                                                    compiler::prepare_json_schema_named, {});
    case GrammarSourceKind::Qlor:
      break;
  }
  Result<grammar::NamedGrammar> named = compiler::parse_qlor_to_named(grammar.source());
  if (!named) return Unexpected(std::move(named.error()));
  auto lowered = grammar::lower(grammar::factor_named_grammar(std::move(*named)));
  if (!lowered) return Unexpected(Error::grammar_parse(lowered.error().message()));
  return std::move(*lowered);
}

}  // namespace

Result<VocabPartition> VocabPartition::compile_with_strategy(const Grammar& grammar, const Vocab& vocab,
                                                             VocabPartitionStrategy strategy) {
  const bool profile = compiler::profile_compile_top();
  const auto started = Clock::now();
  if (!grammar.bindings().empty()) {
    return Unexpected(Error::compilation("vocabulary partition analysis does not yet support bound grammar values"));
  }
  // Its class table is dense over the vocabulary's ids.
  if (std::optional<std::string> over =
          grammar::request_token_ids_over_limit(vocab.entries().ids(), vocab.exact_only_token_ids(), {})) {
    return Unexpected(Error::resource_limit(std::move(*over), {grammar::kVocabMaxTokenIdVariable}));
  }
  Result<grammar::GrammarDef> lowered = lower_for_partition(grammar);
  if (!lowered) return Unexpected(std::move(lowered.error()));
  const double lower_ms = ms_since(started);

  const auto compile_started = Clock::now();
  memory::rearm_reserve();
  Result<compiler::ManyToOneIdMap> map = catch_internal_invariant(
      [&] { return compiler::compile_vocab_partition_owned(std::move(*lowered), vocab, strategy); });
  if (!map) return Unexpected(std::move(map.error()));
  if (profile) {
    diag::line("[quenlor/profile][vocab_partition_compile] source=%s lower_ms=%.3f compile_ms=%.3f total_ms=%.3f",
               source_name(grammar.kind()), lower_ms, ms_since(compile_started), ms_since(started));
  }
  return from_classes(std::move(map->original_to_internal), std::move(map->internal_to_originals),
                      std::move(map->representative_original_ids), vocab.max_token_id());
}

VocabPartition VocabPartition::from_classes(std::vector<std::uint32_t> original_to_class,
                                            std::vector<std::vector<std::uint32_t>> classes,
                                            std::vector<std::uint32_t> representatives, TokenId largest_token_id) {
  VocabPartition partition;
  if (original_to_class.empty() && !classes.empty()) {
    original_to_class.assign(std::size_t{largest_token_id} + 1, kNoVocabClass);
    for (std::size_t c = 0; c < classes.size(); ++c) {
      for (std::uint32_t id : classes[c]) {
        QUENLOR_INVARIANT(id <= largest_token_id, "vocabulary partition member is beyond the largest token id");
        original_to_class[id] = static_cast<std::uint32_t>(c);
      }
    }
  }
  partition.class_words_.resize(classes.size());
  for (std::size_t c = 0; c < classes.size(); ++c) {
    auto& words = partition.class_words_[c];
    for (std::uint32_t id : classes[c]) {
      const std::uint32_t word = id / 32;
      const std::uint32_t bit = std::uint32_t{1} << (id % 32);
      if (!words.empty() && words.back().first == word) {
        words.back().second |= bit;
      } else {
        words.emplace_back(word, bit);
      }
    }
  }
  partition.original_to_class_ = std::move(original_to_class);
  partition.classes_ = std::move(classes);
  partition.representatives_ = std::move(representatives);
  return partition;
}

std::optional<std::uint32_t> VocabPartition::class_of(TokenId token) const {
  if (token >= original_to_class_.size() || original_to_class_[token] == kNoVocabClass) return std::nullopt;
  return original_to_class_[token];
}

std::optional<TokenId> VocabPartition::representative(std::uint32_t class_id) const {
  if (class_id >= representatives_.size() || representatives_[class_id] == kNoVocabClass) return std::nullopt;
  return representatives_[class_id];
}

void VocabPartition::fill_expanded_mask(std::span<const std::uint64_t> internal, std::span<std::uint32_t> out) const {
  if (out.size() < original_mask_len()) {
    throw UsageError("expanded mask buffer is smaller than original vocabulary mask");
  }
  std::fill(out.begin(), out.end(), 0);
  const std::size_t words = std::min(internal.size(), internal_mask_len());
  for (std::size_t k = 0; k < words; ++k) {
    for (std::uint64_t bits = internal[k]; bits != 0; bits &= bits - 1) {
      const std::size_t c = k * 64 + static_cast<std::size_t>(std::countr_zero(bits));
      if (c >= classes_.size()) break;
      for (const auto& [word, member_bits] : class_words_[c]) out[word] |= member_bits;
    }
  }
}

std::vector<std::uint32_t> VocabPartition::expand_mask(std::span<const std::uint64_t> internal) const {
  std::vector<std::uint32_t> out(original_mask_len(), 0);
  fill_expanded_mask(internal, out);
  return out;
}

}  // namespace quenlor
