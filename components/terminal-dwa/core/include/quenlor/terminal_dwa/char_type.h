// The character-type cell of a token: the built-in nine cells p0..p8 (word
// tokens with ASCII letters, other letters, numbers, short and long
// punctuation runs, runs with JSON structural bytes, JSON key openers and
// JSON literal fragments), or the first matching rule of a custom rule set
// given in QUENLOR_VOCAB_PARTITION_REGEXES.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quenlor/fork_safe/mutex.h"
#include "quenlor/lexer/vocab_partition.h"
#include "quenlor/terminal_dwa/settings.h"

namespace quenlor::terminal_dwa {

// A scalar that counts as a letter: an ASCII letter, '_', or a non-ASCII
// scalar with the Unicode Alphabetic property.
bool is_alpha_scalar(char32_t c);
// A letter as above, an ASCII digit, or a non-ASCII scalar of general
// category N.
bool is_word_scalar(char32_t c);

// A non-empty prefix of "true", "false" or "null", or one of them followed
// by ASCII letters and digits only.
bool is_json_literal_collision(std::string_view bytes);

// The cell of a token without letters or digits: 5 for short runs, 6 for
// runs of nine bytes or more, 0 when a JSON structural byte is among them.
std::uint32_t classify_nonalnum(std::string_view bytes);

// The built-in cell (0..8) of a token, under the given structural switch
// (cells 7 and 8 stay empty with it off).
std::uint32_t fast_eval_char_type_regular_partition(std::string_view bytes, bool structural);
std::uint32_t fast_eval_char_type_regular_partition(std::string_view bytes);

inline constexpr std::size_t kMaxExplicitPartitionRules = 31;
inline constexpr const char* kVocabPartitionRegexesVar = "QUENLOR_VOCAB_PARTITION_REGEXES";

struct VocabPartitionRule {
  std::string name;
  std::string regex;
  std::uint32_t id = 0;
};

// A partition's language as the rules give it: its own regex minus the
// regexes of every rule before it (`earlier_regexes`, in rule order).
struct VocabPartitionLanguage {
  std::string name;
  std::string regex;
  std::vector<std::string> earlier_regexes;
};

// One effective partition DFA, compiled on first request; a failed compile
// leaves it empty for the next request.
class EffectivePartitionDfaCell {
 public:
  std::shared_ptr<const lexer::VocabPartitionDfa> get_or_compile(const VocabPartitionLanguage& language) const;

 private:
  mutable fork_safe::Mutex mutex_;
  mutable std::shared_ptr<const lexer::VocabPartitionDfa> dfa_;
};

// The active rule set: the built-in cells, or the custom rules followed by
// the implicit rest rule "(?s:.)*".
struct VocabPartitionSet {
  bool custom = false;
  std::vector<VocabPartitionRule> rules;  // index = id
  std::vector<lexer::VocabPartitionDfa> rule_dfas;  // custom sets only
  std::vector<VocabPartitionLanguage> languages;  // index = id
  std::vector<std::unique_ptr<EffectivePartitionDfaCell>> effective_dfas;  // index = id
};

// Builds a set from a variable's text (nothing: the built-in set). Failures
// raise InternalInvariantViolation "failed to initialize regex vocabulary
// partitions: ...".
VocabPartitionSet build_vocab_partition_set(const std::string* text);
// The process-wide set, built from QUENLOR_VOCAB_PARTITION_REGEXES on first
// use; a failed build is not kept, the next use tries again.
const VocabPartitionSet& vocab_partition_set();

// The partition id of a token under the process-wide set.
std::uint32_t classify_vocab_char_type(std::string_view bytes);
std::uint32_t classify_with_set(const VocabPartitionSet& set, std::string_view bytes);
// "p{id}" for the built-in set; "rx{id}:{name}" (name "unknown" out of
// range) for a custom one.
std::string vocab_partition_label(std::uint32_t id);
std::string vocab_partition_label_with_set(const VocabPartitionSet& set, std::uint32_t id);

// The byte-level rule texts of the built-in set in rule order, as (name,
// regex); each rule's partition id is its name's number. Their first-match
// languages partition every byte string; single tokens of the built-in set
// are classified by fast_eval_char_type_regular_partition, which differs on
// some strings by design (a lone "+" is id 5 here, cell 1 there).
std::vector<std::pair<std::string, std::string>> builtin_vocab_partition_rule_texts();

// The effective DFA of partition `id` under the process-wide set (what the
// partition's rule takes that no earlier rule does), compiled once and
// shared; nothing for an id past the set. A compile failure raises
// InternalInvariantViolation "failed to compile effective vocabulary
// partition {name}: {message}".
std::shared_ptr<const lexer::VocabPartitionDfa> vocab_partition_effective_dfa(std::uint32_t id);
std::shared_ptr<const lexer::VocabPartitionDfa> vocab_partition_effective_dfa_with_set(const VocabPartitionSet& set,
                                                                                      std::uint32_t id);

}  // namespace quenlor::terminal_dwa
