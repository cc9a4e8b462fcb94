// The vocabulary-partition compile: a flat grammar and a vocabulary become
// token classes.
//
// The grammar is prepared (nullable terminals expanded, null productions
// inlined, unreachable rules and unused terminals dropped). When its whole
// language is one literal of at most 64 bytes, the classes come straight
// from the literal's substrings. Otherwise a tokenizer and a grammar analysis
// are built side by side on the compile pool and handed to one of the two
// class builders (vocab_partition_services.h), which so far give one class
// per token.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "compiler/vocab_partition/vocab_partition_services.h"
#include "quenlor/grammar/grammar_def.h"
#include "quenlor/vocab/vocab.h"
#include "quenlor/vocab_partition.h"

namespace quenlor::compiler {

// Returns no error value: broken invariants and resource limits raise, and
// the caller catches them. The classes' `original_to_internal` may be empty
// (the literal road); the caller rebuilds it.
ManyToOneIdMap compile_vocab_partition_owned(grammar::GrammarDef grammar, const vocab::Vocab& vocab,
                                             VocabPartitionStrategy strategy);

// The refusal of compile_vocab_partition_owned's follow relation above
// QUENLOR_DISALLOWED_FOLLOWS_MAX_BITS, raised from the flat grammar before
// any lane starts building: the same answer, without seconds of lexer work
// first.
void check_partition_follows_before_building(const grammar::GrammarDef& grammar);

// Whether a nonterminal derives exactly one byte string of at most 64 bytes.
// A nonterminal qualifies when it has exactly one rule whose symbols are
// literal terminals and qualifying nonterminals. The walk keeps an explicit
// stack, so chains of any depth are safe.
class SingletonLiteralExpander {
 public:
  explicit SingletonLiteralExpander(const grammar::GrammarDef& grammar);

  // Nothing for a nonterminal at or beyond the expander's range, one with
  // other than one rule, a cycle, a non-literal terminal or more than 64
  // bytes. A nonterminal whose expansion failed stays in progress, so later
  // queries that reach it give nothing too.
  std::optional<std::string> expand(std::uint32_t nonterminal);

 private:
  enum class Visit : std::uint8_t { Unvisited, InProgress, Done };

  const grammar::GrammarDef& grammar_;
  std::vector<std::vector<std::uint32_t>> rules_by_lhs_;
  std::vector<Visit> visit_;
  std::vector<std::optional<std::string>> memo_;
};

inline constexpr std::size_t kSingletonLiteralMaxBytes = 64;

// The empty string and every distinct substring of `literal`, ascending by
// bytes.
std::vector<std::string> singleton_literal_candidates(std::string_view literal);

// The classes of a one-literal language from its candidates: one per
// candidate some token spells, and the rest class of every other token,
// each numbered and represented by its smallest id, as a scan over
// ascending ids opens them. `groups` (per candidate the tokens spelled
// exactly so) spares the scan; the classes do not depend on it, so warm and
// cold compiles agree. `original_to_internal` stays empty.
ManyToOneIdMap singleton_literal_partition(std::span<const std::string> candidates, const vocab::Vocab& vocab,
                                           const std::optional<std::vector<std::vector<std::uint32_t>>>& groups);

}  // namespace quenlor::compiler
