// The built-in character-type partition's rules, their tokenizer and the
// process-wide specification cache.
#include "quenlor/terminal_dwa/regular_partition.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "quenlor/fork_safe/mutex.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/compile/plan/compile.h"
#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/utf8_ranges.h"
#include "quenlor/terminal_dwa/char_type.h"
#include "quenlor/terminal_dwa/partition_settings.h"
#include "quenlor/terminal_dwa/partitions/switches.h"

namespace quenlor::terminal_dwa {
namespace {

using lexer::Expr;
using base::U8Set;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kCells = 9;
constexpr char32_t kMaxScalar = 0x10FFFF;

// Empty: the empty language; one item: itself; else a choice in order.
Expr choice(std::vector<Expr> items) {
  if (items.empty()) return Expr::u8class(U8Set());
  if (items.size() == 1) return std::move(items.front());
  return Expr::choice(std::move(items));
}

Expr literal(std::string_view bytes) { return Expr::u8seq(bytes); }
Expr repeat(Expr e, std::uint64_t min, std::optional<std::uint64_t> max) { return Expr::repeat(std::move(e), min, max); }
Expr any_byte() { return Expr::u8class(U8Set::all()); }

U8Set bytes_except(std::string_view excluded) { return U8Set::from_bytes(excluded).complement(); }

constexpr std::string_view kAsciiLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kDigits = "0123456789";

// Letters and underscore; with digits, the ASCII word bytes.
U8Set ascii_letter_bytes() { return U8Set::from_bytes(std::string(kAsciiLetters) + "_"); }
U8Set ascii_word_bytes() { return U8Set::from_bytes(std::string(kAsciiLetters) + std::string(kDigits) + "_"); }

Expr as_dfa(const Expr& e) { return Expr::dfa(std::make_shared<const lexer::DFA>(lexer::compile_terminal_expr_dfa(e))); }

// For each of true, false, null: its non-empty proper prefixes by length,
// then the literal and any ASCII letters and digits.
Expr literal_fragment() {
  const U8Set alnum = U8Set::from_bytes(std::string(kAsciiLetters) + std::string(kDigits));
  std::vector<Expr> items;
  for (std::string_view word : {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
    for (std::size_t n = 1; n < word.size(); ++n) items.push_back(literal(word.substr(0, n)));
    items.push_back(Expr::seq({literal(word), repeat(Expr::u8class(alnum), 0, std::nullopt)}));
  }
  return Expr::shared(Expr::choice(std::move(items)));
}

double ms(Clock::time_point since) { return ms_since(since); }

std::string byte_list(std::string_view bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out += (i ? ", " : "") + std::to_string(static_cast<std::uint8_t>(bytes[i]));
  }
  return out + "]";
}

}  // namespace

Expr unicode_scalar_predicate_expr(bool (*predicate)(char32_t)) {
  std::vector<Expr> runs;
  std::optional<char32_t> run_start;
  char32_t last = 0;
  for (char32_t c = 0; c <= kMaxScalar; ++c) {
    if (c == 0xD800) c = 0xE000;  // surrogates are not scanned; runs span them
    if (predicate(c)) {
      if (!run_start) run_start = c;
      last = c;
    } else if (run_start) {
      runs.push_back(lexer::utf8_scalar_range_expr(*run_start, last));
      run_start.reset();
    }
  }
  if (run_start) runs.push_back(lexer::utf8_scalar_range_expr(*run_start, last));
  return choice(std::move(runs));
}

std::vector<Expr> build_char_type_raw_languages(bool structural) {
  const Clock::time_point started = Clock::now();
  const bool profile = PartitionSettings::read().profile_regular_partition_build;
  const Expr byte = any_byte();
  const Expr any_bytes = Expr::shared(repeat(byte, 0, std::nullopt));
  Clock::time_point at = Clock::now();
  const Expr scalar = as_dfa(lexer::utf8_scalar_range_expr(0, kMaxScalar));
  const double scalar_ms = ms(at);
  at = Clock::now();
  const Expr word = as_dfa(unicode_scalar_predicate_expr(&is_word_scalar));
  const double word_ms = ms(at);
  at = Clock::now();
  const Expr alpha = as_dfa(unicode_scalar_predicate_expr(&is_alpha_scalar));
  const double alpha_ms = ms(at);

  const Expr non_word_scalar = Expr::shared(Expr::exclude(scalar, word));
  // Non-word scalars, or bytes outside the ASCII word bytes that together
  // are not valid UTF-8.
  const Expr non_word_run = Expr::shared(Expr::choice(
      {repeat(non_word_scalar, 1, std::nullopt),
       Expr::intersect(repeat(Expr::u8class(ascii_word_bytes().complement()), 1, std::nullopt),
                       Expr::exclude(any_bytes, Expr::shared(repeat(scalar, 0, std::nullopt))))}));
  std::vector<Expr> repeated_runs;
  for (std::string_view b : {"\n", ":", "{", " ", ","}) repeated_runs.push_back(repeat(literal(b), 2, std::nullopt));
  const Expr simple_shape = Expr::shared(Expr::choice(
      {repeat(byte, 1, 1), repeat(Expr::u8class(bytes_except("\":[]{},")), 1, std::nullopt),
       Expr::choice(std::move(repeated_runs))}));
  const Expr short_run = repeat(byte, 1, 8);
  const Expr long_run = repeat(byte, 9, std::nullopt);
  const Expr optional_space = repeat(literal(" "), 0, 1);
  const Expr ascii_letter = Expr::u8class(ascii_letter_bytes());
  const Expr words = repeat(word, 0, std::nullopt);

  std::vector<Expr> out;
  out.reserve(10);
  if (structural) {
    const Expr fragment = literal_fragment();
    out.push_back(Expr::seq({literal("\""), ascii_letter, any_bytes}));
    out.push_back(Expr::choice({Expr::seq({literal(" "), fragment}), Expr::seq({literal("["), fragment}), literal(" -")}));
  } else {
    out.push_back(Expr::u8class(U8Set()));
    out.push_back(Expr::u8class(U8Set()));
  }
  out.push_back(Expr::seq({optional_space, Expr::u8class(U8Set::from_bytes(std::string_view("+-")))}));
  out.push_back(Expr::seq({optional_space, Expr::seq({words, ascii_letter, words})}));
  out.push_back(Expr::seq({optional_space, Expr::seq({words, alpha, words})}));
  out.push_back(Expr::seq({optional_space, repeat(word, 1, std::nullopt)}));
  out.push_back(Expr::choice({Expr::epsilon(), Expr::intersect(non_word_run, Expr::intersect(simple_shape, short_run))}));
  out.push_back(Expr::intersect(non_word_run, Expr::intersect(simple_shape, long_run)));
  out.push_back(non_word_run);
  out.push_back(any_bytes);
  if (profile) {
    diag::line("[quenlor/profile][regular_partition_unicode_atoms] any_scalar_ms=%.3f word_ms=%.3f alpha_ms=%.3f "
               "total_base_ms=%.3f",
               scalar_ms, word_ms, alpha_ms, ms(started));
  }
  return out;
}

std::vector<RegularPartitionRule> build_char_type_regular_rules(bool structural) {
  const Clock::time_point started = Clock::now();
  const bool profile = PartitionSettings::read().profile_regular_partition_build;
  static constexpr std::size_t kRuleCells[] = {8, 7, 1, 2, 4, 3, 5, 6, 0, 1};
  std::vector<Expr> languages = build_char_type_raw_languages(structural);
  std::vector<RegularPartitionRule> rules;
  rules.reserve(languages.size());
  for (std::size_t i = 0; i < languages.size(); ++i) rules.push_back({std::move(languages[i]), kRuleCells[i]});
  if (profile) {
    diag::line("[quenlor/profile][regular_partition_rules] spec=%s rules=%zu total_ms=%.3f", RegularPartitionSpec::kName,
               rules.size(), ms(started));
  }
  return rules;
}

RegularPartitionSpec::RegularPartitionSpec(bool structural_lexical) : structural_lexical_(structural_lexical) {
  for (std::size_t id = 0; id < kCells; ++id) cells_.push_back({"p" + std::to_string(id), id});
}

const std::vector<RegularPartitionRule>& RegularPartitionSpec::rules() const {
  return rules_.get_or_init([&] { return build_char_type_regular_rules(structural_lexical_); });
}

const std::shared_ptr<const lexer::Tokenizer>& RegularPartitionSpec::automaton() const {
  return automaton_.get_or_init([&] {
    const Clock::time_point started = Clock::now();
    auto exprs = std::make_shared<std::vector<Expr>>();
    for (const RegularPartitionRule& rule : rules()) exprs->push_back(rule.expr);
    lexer::Regex regex = lexer::build_regex(*exprs);
    const auto terminals = static_cast<std::uint32_t>(exprs->size());
    auto automaton =
        std::make_shared<const lexer::Tokenizer>(std::move(regex).into_tokenizer(terminals, std::move(exprs)));
    if (PartitionSettings::read().profile_regular_partition_build) {
      diag::line("[quenlor/profile][regular_partition_automaton] spec=%s states=%u compile_ms=%.3f", kName,
                 automaton->num_states(), ms(started));
    }
    return automaton;
  });
}

std::size_t RegularPartitionSpec::partition_index(std::string_view bytes) const {
  const lexer::Tokenizer& tokenizer = *automaton();
  std::uint32_t state = 0;
  for (char c : bytes) {
    const std::optional<std::uint32_t> next = tokenizer.step(state, static_cast<std::uint8_t>(c));
    if (!next) {
      fail_internal_invariant(std::string("regular partition ") + kName + " lost coverage for bytes=" + byte_list(bytes));
    }
    state = *next;
  }
  const std::span<const std::uint32_t> matched = tokenizer.matched_terminals_slice(state);
  if (matched.empty()) {
    fail_internal_invariant(std::string("regular partition ") + kName + " does not cover bytes=" + byte_list(bytes));
  }
  return rules()[*std::min_element(matched.begin(), matched.end())].partition;
}

std::shared_ptr<const RegularPartitionSpec> char_type_regular_partition(const CharTypeRegularPartitionKey& requested) {
  // Thresholds move long tokens elsewhere, never between these cells.
  CharTypeRegularPartitionKey key;
  key.structural_lexical = requested.structural_lexical;
  static fork_safe::Mutex mutex;
  static std::vector<std::pair<CharTypeRegularPartitionKey, std::shared_ptr<const RegularPartitionSpec>>> cache;
  {
    std::lock_guard<fork_safe::Mutex> lock(mutex);
    for (const auto& [k, spec] : cache) {
      if (k == key) return spec;
    }
  }
  auto built = std::make_shared<const RegularPartitionSpec>(key.structural_lexical);
  std::lock_guard<fork_safe::Mutex> lock(mutex);
  for (const auto& [k, spec] : cache) {
    if (k == key) return spec;
  }
  cache.emplace_back(key, built);
  return built;
}

std::vector<std::vector<std::uint32_t>> partition_vocab_char_type_tokens(const vocab::Vocab& vocab, bool defaults_on,
                                                                         std::optional<std::size_t> p2_default) {
  const auto fallback = [&](std::optional<std::uint64_t> value) { return defaults_on ? value : std::nullopt; };
  const CharTypePartitionConfig thresholds =
      long_token_overflow_thresholds({fallback(16), fallback(20), fallback(p2_default), fallback(32)});
  CharTypeRegularPartitionKey key;
  key.p0_threshold = thresholds.p0;
  key.p1_threshold = thresholds.p1;
  key.p2_threshold = thresholds.p2;
  key.p4_threshold = thresholds.p4;
  key.structural_lexical = structural_boundary_lexical_partition_enabled();
  const std::shared_ptr<const RegularPartitionSpec> spec = char_type_regular_partition(key);
  std::vector<std::vector<std::uint32_t>> lists(kCells);
  vocab.for_each([&](vocab::TokenId id, std::string_view bytes) { lists[spec->partition_index(bytes)].push_back(id); });
  return lists;
}

}  // namespace quenlor::terminal_dwa
