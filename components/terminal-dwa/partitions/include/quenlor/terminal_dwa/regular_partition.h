// The built-in character-type partition as ten ordered lexer rules: a byte
// string belongs to the cell of the first rule whose language holds it. The
// rules compile once per process and structural switch into a byte-level
// tokenizer whose terminal i is rule i; `partition_index` reads a string's
// cell off the smallest terminal matched after its last byte.
//
// It states the cells as languages; single tokens are classified by
// fast_eval_char_type_regular_partition (char_type.h), which gives the same
// cell without an automaton.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quenlor/fork_safe/once_value.h"
#include "quenlor/lexer/expr.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/vocab/vocab.h"

namespace quenlor::terminal_dwa {

struct RegularPartitionCell {
  std::string label;  // "p" and the id
  std::size_t id = 0;
};

struct RegularPartitionRule {
  lexer::Expr expr;
  std::size_t partition = 0;  // the cell the rule assigns
};

// The cache key. The thresholds never reach the key (see
// char_type_regular_partition): one specification per switch value.
struct CharTypeRegularPartitionKey {
  std::optional<std::size_t> p0_threshold;
  std::optional<std::size_t> p1_threshold;
  std::optional<std::size_t> p2_threshold;
  std::optional<std::size_t> p4_threshold;
  bool structural_lexical = true;
  bool operator==(const CharTypeRegularPartitionKey&) const = default;
};

class RegularPartitionSpec {
 public:
  explicit RegularPartitionSpec(bool structural_lexical);

  const std::vector<RegularPartitionCell>& cells() const { return cells_; }
  static constexpr const char* kName = "char_type_regular";
  bool structural_lexical() const { return structural_lexical_; }

  // The ten rules, built on first use.
  const std::vector<RegularPartitionRule>& rules() const;
  // The rule tokenizer, built on first use (rules first when needed).
  const std::shared_ptr<const lexer::Tokenizer>& automaton() const;
  // The cell of a byte string. A missing transition or no matched terminal
  // raises InternalInvariantViolation ("regular partition ... lost coverage
  // for bytes=[...]" / "... does not cover bytes=[...]"): the last rule takes
  // every string, so either marks a broken construction.
  std::size_t partition_index(std::string_view bytes) const;

 private:
  std::vector<RegularPartitionCell> cells_;
  bool structural_lexical_;
  fork_safe::OnceValue<std::vector<RegularPartitionRule>> rules_;
  fork_safe::OnceValue<std::shared_ptr<const lexer::Tokenizer>> automaton_;
};

// The shared specification for the key's structural switch, created on first
// request and kept for the process.
std::shared_ptr<const RegularPartitionSpec> char_type_regular_partition(const CharTypeRegularPartitionKey& key);

// The ten rule languages in rule order, and the same paired with their cells.
std::vector<lexer::Expr> build_char_type_raw_languages(bool structural_lexical);
std::vector<RegularPartitionRule> build_char_type_regular_rules(bool structural_lexical);

// The vocabulary's token ids by built-in cell: list i holds the tokens of
// p_i, ascending. The long-token thresholds (QUENLOR_P{0,1,2,4}_LONG_TOKEN_
// OVERFLOW_THRESHOLD; unset: 16, 20, `p2_default` and 32 with `defaults_on`,
// none without) are resolved as the key asks but never move a token here.
std::vector<std::vector<std::uint32_t>> partition_vocab_char_type_tokens(const vocab::Vocab& vocab, bool defaults_on,
                                                                         std::optional<std::size_t> p2_default);

// Single UTF-8 encoded scalars satisfying `predicate`: the maximal runs of
// U+0000..U+10FFFF (surrogates skipped; a run may span them), each as its
// UTF-8 sequences, in increasing order.
lexer::Expr unicode_scalar_predicate_expr(bool (*predicate)(char32_t));

}  // namespace quenlor::terminal_dwa
