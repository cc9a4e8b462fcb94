// The pattern dialect of JSON Schema `pattern`, `patternProperties` names and
// `propertyNames` patterns: its high-level IR, the parser into it and the
// printer back to pattern text.
//
// The IR has eight node kinds: empty, literal, class, assertion, repetition,
// capture, concatenation and alternation. Flags are resolved while parsing
// (case-insensitive literals become classes, `.` becomes a class, `^` under
// (?m) a line assertion, lazy marks under (?U) are swapped), so a node means
// the same wherever it stands. The constructors keep the IR canonical: a
// concatenation is flat, holds no empty node and merges adjacent literals; an
// alternation is flat and becomes one class when every branch is a single
// character; a one-character class is a literal. Printing a node and parsing
// the text back gives the same node.
//
// Classes are sets of Unicode scalar values (no surrogates) kept as sorted,
// disjoint, non-adjacent ranges; U+D7FF and U+E000 count as adjacent.
// Nodes are plain values: copies are deep and nothing is shared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quenlor/invariant/expected.h"

namespace quenlor::json_schema::pattern {

inline constexpr std::uint32_t kMaxCodePoint = 0x10FFFF;

// QUENLOR_JSON_SCHEMA_PATTERN_MAX_NESTING: the levels of groups, bracket
// classes and stacked repetitions a pattern may nest. The parser and every
// walk of the IR recurse once per level; at the ceiling the lowered regex
// still stays under the lexer's group guard (1,024), and 3,000 levels still
// compile on a pool thread's stack.
inline constexpr char kMaxNestingVariable[] = "QUENLOR_JSON_SCHEMA_PATTERN_MAX_NESTING";
inline constexpr std::uint64_t kDefaultMaxNesting = 250;
inline constexpr std::uint64_t kMaxNestingCeiling = 1000;

struct ClassRange {
  std::uint32_t lo = 0;
  std::uint32_t hi = 0;
  bool operator==(const ClassRange&) const = default;
};

// A set of Unicode scalar values.
class CharClass {
 public:
  CharClass() = default;
  // Ranges in any order, possibly overlapping; surrogates are dropped.
  explicit CharClass(std::vector<ClassRange> ranges);

  const std::vector<ClassRange>& ranges() const { return ranges_; }
  bool empty() const { return ranges_.empty(); }
  bool contains(std::uint32_t cp) const;
  // The one member when the class has exactly one.
  std::optional<std::uint32_t> single() const;

  void add(std::uint32_t lo, std::uint32_t hi);
  void add(const CharClass& other);
  void negate();
  void intersect(const CharClass& other);
  void subtract(const CharClass& other);
  void symmetric_difference(const CharClass& other);
  // Closes the set under simple case folding (every member's case variants).
  void case_fold_simple();

  bool operator==(const CharClass&) const = default;

 private:
  void canonicalize();
  std::vector<ClassRange> ranges_;
};

// Zero-width assertions. Debug names (`assertion_debug_name`) are the
// enumerator names.
enum class AssertionKind : std::uint8_t {
  Start,              // \A, or ^ outside multi-line mode
  End,                // \z, or $ outside multi-line mode
  StartLF,            // ^ in multi-line mode: start of text or after \n
  EndLF,              // $ in multi-line mode: end of text or before \n
  WordUnicode,        // \b
  WordUnicodeNegate,  // \B
};
std::string_view assertion_debug_name(AssertionKind kind);

enum class HirKind : std::uint8_t {
  Empty,
  Literal,
  Class,
  Assertion,
  Repetition,
  Capture,
  Concatenation,
  Alternation,
};

class Hir {
 public:
  // The empty node (matches the empty string).
  Hir() = default;

  static Hir empty() { return Hir(); }
  // `utf8` must be valid UTF-8; the empty text gives the empty node.
  static Hir literal(std::string utf8);
  // A class of one member gives a literal.
  static Hir char_class(CharClass cls);
  static Hir assertion(AssertionKind kind);
  // `max` nothing means unbounded; requires min <= max.
  static Hir repetition(std::uint32_t min, std::optional<std::uint32_t> max, bool greedy, Hir sub);
  static Hir capture(std::uint32_t index, std::optional<std::string> name, Hir sub);
  // No part gives the empty node, one part gives that part.
  static Hir concat(std::vector<Hir> parts);
  // One branch gives that branch; no branch gives the empty class (never
  // matches).
  static Hir alternation(std::vector<Hir> branches);

  HirKind kind() const { return kind_; }
  // Literal: the UTF-8 bytes.
  const std::string& literal_bytes() const { return literal_; }
  // Class: the set.
  const CharClass& char_class() const { return class_; }
  AssertionKind assertion_kind() const { return assertion_; }
  // Repetition.
  std::uint32_t min() const { return min_; }
  const std::optional<std::uint32_t>& max() const { return max_; }
  bool greedy() const { return greedy_; }
  // Capture: 1-based index in the order of the opening parentheses.
  std::uint32_t capture_index() const { return capture_index_; }
  const std::optional<std::string>& capture_name() const { return name_; }
  // Repetition and capture: one sub-node; concatenation and alternation: the
  // parts or branches.
  const std::vector<Hir>& subs() const { return subs_; }
  const Hir& sub() const { return subs_.front(); }

  bool operator==(const Hir&) const = default;

 private:
  HirKind kind_ = HirKind::Empty;
  std::string literal_;
  CharClass class_;
  AssertionKind assertion_ = AssertionKind::Start;
  std::uint32_t min_ = 0;
  std::optional<std::uint32_t> max_;
  bool greedy_ = true;
  std::uint32_t capture_index_ = 0;
  std::optional<std::string> name_;
  std::vector<Hir> subs_;
};

// Parses a pattern nested at most `max_nesting` levels (the import's
// pattern_max_nesting). The error is a message of its own (no pattern text,
// no position prefix); callers frame it as "{quoted pattern}: {message}" with
// `quenlor::debug_quote` for the quoting.
Expected<Hir, std::string> parse_pattern(std::string_view pattern, std::uint64_t max_nesting);

// Pattern text that parses back to `hir`.
std::string print_pattern(const Hir& hir);

// The Unicode classes of the shorthands (\d, \s, \w) and of the dot (all but
// \n), shared with the search engine and the lowering.
const CharClass& unicode_digit_class();
const CharClass& unicode_space_class();
const CharClass& unicode_word_class();

}  // namespace quenlor::json_schema::pattern
