#include "quenlor/terminal_dwa/char_type.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/env.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/settings.h"

namespace quenlor::terminal_dwa {

namespace {

bool is_ascii_word(std::uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool is_ascii_alpha(std::uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

bool all_bytes(std::string_view s, bool (*pred)(std::uint8_t)) {
  return std::all_of(s.begin(), s.end(), [&](char c) { return pred(static_cast<std::uint8_t>(c)); });
}

// Calls visit on each scalar of valid UTF-8 text, in order.
template <typename F>
void for_each_scalar(std::string_view s, F&& visit) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3F);
    visit(c);
    i += len;
  }
}

[[noreturn]] void fail_set(const std::string& message) {
  fail_internal_invariant("failed to initialize regex vocabulary partitions: " + message);
}

// Deepest array/object nesting outside strings.
std::size_t json_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

std::vector<VocabPartitionRule> json_rules(const std::string& text) {
  const std::string var = kVocabPartitionRegexesVar;
  if (json_depth(text) > 128) fail_set("invalid " + var + " JSON: recursion limit exceeded");
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    fail_set("invalid " + var + " JSON: " + e.what());
  }
  if (!doc.is_array()) fail_set(var + " must be a JSON array");
  std::vector<VocabPartitionRule> rules;
  for (std::size_t i = 0; i < doc.size(); ++i) {
    const nlohmann::json& element = doc[i];
    const std::string fallback = "r" + std::to_string(i);
    if (element.is_string()) {
      rules.push_back({fallback, element.get<std::string>(), static_cast<std::uint32_t>(i)});
    } else if (element.is_object()) {
      auto regex = element.find("regex");
      if (regex == element.end() || !regex->is_string()) {
        fail_set(var + "[" + std::to_string(i) + "] object requires string field `regex`");
      }
      auto name = element.find("name");
      rules.push_back({name != element.end() && name->is_string() ? name->get<std::string>() : fallback,
                       regex->get<std::string>(), static_cast<std::uint32_t>(i)});
    } else {
      fail_set(var + "[" + std::to_string(i) + "] must be a string or object");
    }
  }
  return rules;
}

std::string_view trim_ascii(std::string_view s) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<VocabPartitionRule> line_rules(std::string_view text) {
  std::vector<VocabPartitionRule> rules;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    line = trim_ascii(line);
    if (line.empty()) continue;
    const auto id = static_cast<std::uint32_t>(rules.size());
    rules.push_back({"r" + std::to_string(id), std::string(line), id});
  }
  return rules;
}

bool looks_like_json(std::string_view trimmed) {
  if (trimmed.empty() || trimmed.front() != '[') return false;
  const std::string_view rest = trim_ascii(trimmed.substr(1));
  return !rest.empty() && (rest.front() == '"' || rest.front() == ']' || rest.front() == '{');
}

// The rest rule's "(?s:.)*" in the lexer dialect, which has no inline
// flags: every byte string, spelled as a byte class.
constexpr const char* kRestRegex = "(?s:.)*";
constexpr const char* kRestDialectRegex = "[\\x00-\\xFF]*";

std::string dialect_regex(const std::string& regex) { return regex == kRestRegex ? kRestDialectRegex : regex; }

// Languages indexed by id from rules in rule order, and one empty effective
// cell per language.
void add_languages(VocabPartitionSet& set, const std::vector<VocabPartitionRule>& rule_order) {
  set.languages.resize(rule_order.size());
  std::vector<std::string> earlier;
  for (const VocabPartitionRule& rule : rule_order) {
    set.languages[rule.id] = VocabPartitionLanguage{rule.name, dialect_regex(rule.regex), earlier};
    earlier.push_back(dialect_regex(rule.regex));
  }
  for (std::size_t i = 0; i < set.languages.size(); ++i) {
    set.effective_dfas.push_back(std::make_unique<EffectivePartitionDfaCell>());
  }
}

VocabPartitionSet builtin_set() {
  VocabPartitionSet set;
  std::vector<VocabPartitionRule> rule_order;
  for (auto& [name, regex] : builtin_vocab_partition_rule_texts()) {
    const auto id = static_cast<std::uint32_t>(std::stoul(name.substr(1)));
    rule_order.push_back({name, regex, id});
  }
  set.rules.resize(rule_order.size());
  for (const VocabPartitionRule& rule : rule_order) set.rules[rule.id] = rule;
  add_languages(set, rule_order);
  return set;
}

}  // namespace

bool is_alpha_scalar(char32_t c) {
  if (c < 0x80) return is_ascii_alpha(static_cast<std::uint8_t>(c));
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_word_scalar(char32_t c) {
  if (c < 0x80) return is_ascii_word(static_cast<std::uint8_t>(c));
  return is_alpha_scalar(c) || (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0;
}

bool is_json_literal_collision(std::string_view s) {
  // Either way round a collision shares the literal's first byte.
  if (s.empty() || (s[0] != 't' && s[0] != 'f' && s[0] != 'n')) return false;
  for (std::string_view literal : {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
    if (literal.starts_with(s)) return true;
    if (s.starts_with(literal) &&
        all_bytes(s, [](std::uint8_t b) { return is_ascii_word(b) && b != '_'; })) {
      return true;
    }
  }
  return false;
}

std::uint32_t classify_nonalnum(std::string_view t) {
  const std::size_t n = t.size();
  if (n < 2) return 5;
  const char first = t[0];
  if (std::all_of(t.begin(), t.end(), [&](char c) { return c == first; }) &&
      (first == '\n' || first == ' ' || first == ',' || first == ':' || first == '{')) {
    return n < 9 ? 5 : 6;
  }
  if (t.find_first_of("\",:[]{}") != std::string_view::npos) return 0;
  return n < 9 ? 5 : 6;
}

std::uint32_t fast_eval_char_type_regular_partition(std::string_view t, bool structural) {
  if (t.empty()) return 5;
  std::string_view r = t;
  if (t[0] == ' ') {
    r = t.substr(1);
    if (structural && is_json_literal_collision(r)) return 7;
  } else {
    if (is_json_literal_collision(t)) return 2;
    if (structural && t.size() >= 2 && t[0] == '"' && is_ascii_alpha(static_cast<std::uint8_t>(t[1]))) return 8;
  }
  if (structural) {
    if (t == " -") return 7;
    if (t[0] == '[' && is_json_literal_collision(t.substr(1))) return 7;
  }
  if (r.empty()) return 5;
  if (r == "+" || r == "-") return 1;
  // One pass over r's bytes; t adds at most a space, which is no word byte.
  bool ascii = true, ascii_all_word = true, ascii_any_word = false, ascii_any_alpha = false;
  for (char ch : r) {
    const auto b = static_cast<std::uint8_t>(ch);
    const bool word = is_ascii_word(b);
    ascii = ascii && b < 0x80;
    ascii_all_word = ascii_all_word && word;
    ascii_any_word = ascii_any_word || word;
    ascii_any_alpha = ascii_any_alpha || is_ascii_alpha(b);
  }
  if (ascii || !env::is_valid_utf8(r)) {
    if (ascii_all_word) return ascii_any_alpha ? 2 : 3;
    return ascii_any_word ? 1 : classify_nonalnum(t);
  }
  // One pass over r's scalars, each looked up once, nothing allocated: this
  // runs per token of a vocabulary's first split.
  bool all_word = true, any_word = false, any_alpha = false;
  for_each_scalar(r, [&](char32_t c) {
    const bool alpha = is_alpha_scalar(c);
    const bool word = alpha || (c < 0x80 ? is_ascii_word(static_cast<std::uint8_t>(c))
                                         : (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0);
    all_word = all_word && word;
    any_word = any_word || word;
    any_alpha = any_alpha || alpha;
  });
  if (all_word) {
    if (!any_alpha) return 3;
    return ascii_any_alpha ? 2 : 4;
  }
  // Some scalar of r is not a word scalar; t adds at most a leading space.
  return any_word ? 1 : classify_nonalnum(t);
}

std::uint32_t fast_eval_char_type_regular_partition(std::string_view bytes) {
  return fast_eval_char_type_regular_partition(bytes, structural_boundary_lexical_partition_enabled());
}

VocabPartitionSet build_vocab_partition_set(const std::string* text) {
  if (text == nullptr) return builtin_set();
  const std::string_view trimmed = trim_ascii(*text);
  std::vector<VocabPartitionRule> rules =
      looks_like_json(trimmed) ? json_rules(std::string(trimmed)) : line_rules(trimmed);
  if (rules.size() > kMaxExplicitPartitionRules) {
    fail_set(std::string(kVocabPartitionRegexesVar) +
             " supports at most 31 explicit rules; one slot is reserved for the implicit rest partition");
  }
  rules.push_back({"rest", kRestRegex, static_cast<std::uint32_t>(rules.size())});
  VocabPartitionSet set;
  set.custom = true;
  for (const VocabPartitionRule& rule : rules) {
    const bool rest = rule.id + 1 == rules.size();
    auto dfa = lexer::VocabPartitionDfa::compile_byte_regex(rule.name, rest ? kRestDialectRegex : rule.regex);
    if (!dfa) fail_set(dfa.error());
    set.rule_dfas.push_back(std::move(*dfa));
  }
  add_languages(set, rules);
  set.rules = std::move(rules);
  return set;
}

const VocabPartitionSet& vocab_partition_set() {
  // Built once; a failed build leaves the cell empty for the next use. Once
  // published, the set is read without the lock (it is asked per token).
  static fork_safe::Mutex mutex;
  static std::optional<VocabPartitionSet> cell;
  static std::atomic<const VocabPartitionSet*> ready{nullptr};
  if (const VocabPartitionSet* set = ready.load(std::memory_order_acquire)) return *set;
  std::lock_guard<fork_safe::Mutex> lock(mutex);
  if (!cell) {
    const std::optional<std::string> text = CoreSettings::read().vocab_partition_regexes;
    // Isolated: while it waits on its own parallel pieces, the holder of this
    // process-wide lock must not pick up another compile's task (which could
    // want this lock again, or a lock a forking thread holds).
    cell = fork_safe::isolate([&] { return build_vocab_partition_set(text ? &*text : nullptr); });
    ready.store(&*cell, std::memory_order_release);
  }
  return *cell;
}

std::uint32_t classify_with_set(const VocabPartitionSet& set, std::string_view bytes) {
  if (!set.custom) return fast_eval_char_type_regular_partition(bytes);
  for (std::size_t k = 0; k < set.rule_dfas.size(); ++k) {
    if (set.rule_dfas[k].accepts(bytes)) return set.rules[k].id;
  }
  std::string list = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    list += (i ? ", " : "") + std::to_string(static_cast<std::uint8_t>(bytes[i]));
  }
  fail_internal_invariant("regex vocabulary partitions are not exhaustive for token bytes " + list + "]");
}

std::uint32_t classify_vocab_char_type(std::string_view bytes) { return classify_with_set(vocab_partition_set(), bytes); }

std::string vocab_partition_label_with_set(const VocabPartitionSet& set, std::uint32_t id) {
  if (!set.custom) return "p" + std::to_string(id);
  const std::string name = id < set.rules.size() ? set.rules[id].name : "unknown";
  return "rx" + std::to_string(id) + ":" + name;
}

std::string vocab_partition_label(std::uint32_t id) { return vocab_partition_label_with_set(vocab_partition_set(), id); }

std::vector<std::pair<std::string, std::string>> builtin_vocab_partition_rule_texts() {
  const std::string fragment = "(?:t|tr|tru|true[A-Za-z0-9]*|f|fa|fal|fals|false[A-Za-z0-9]*|n|nu|nul|null[A-Za-z0-9]*)";
  return {
      {"p8", R"(\"[A-Za-z_][\x00-\xFF]*)"},
      {"p7", "(?: " + fragment + R"(|\[)" + fragment + "| -)"},
      {"p2", R"( ?[A-Za-z0-9_\x80-\xFF]*[A-Za-z_][A-Za-z0-9_\x80-\xFF]*)"},
      {"p3", R"( ?[0-9]+)"},
      {"p4", R"( ?[0-9\x80-\xFF]+)"},
      {"p6", R"((?:[^\"\:\[\]\{\},A-Za-z0-9_\x80-\xFF]{9,}|\n{9,}|:{9,}|\{{9,}| {9,}|,{9,}|\+{9,}|-{9,}))"},
      {"p5",
       R"((?:|[^\"\:\[\]\{\},A-Za-z0-9_\x80-\xFF]{1,8}|\n{1,8}|:{1,8}|\{{1,8}| {1,8}|,{1,8}|\+{2,8}|-{2,8}|[^A-Za-z0-9_+\-\x80-\xFF]))"},
      {"p0", R"([^A-Za-z0-9_+\-\x80-\xFF]+)"},
      {"p1", R"([\x00-\xFF]*)"},
  };
}

std::shared_ptr<const lexer::VocabPartitionDfa> EffectivePartitionDfaCell::get_or_compile(
    const VocabPartitionLanguage& language) const {
  std::lock_guard<fork_safe::Mutex> lock(mutex_);
  if (dfa_ == nullptr) {
    // Isolated for the same reason as the partition set's build.
    auto dfa = fork_safe::isolate([&] {
      return lexer::VocabPartitionDfa::compile_byte_difference(language.name, language.regex,
                                                               language.earlier_regexes);
    });
    if (!dfa) {
      fail_internal_invariant("failed to compile effective vocabulary partition " + language.name + ": " + dfa.error());
    }
    dfa_ = std::make_shared<const lexer::VocabPartitionDfa>(std::move(*dfa));
  }
  return dfa_;
}

std::shared_ptr<const lexer::VocabPartitionDfa> vocab_partition_effective_dfa_with_set(const VocabPartitionSet& set,
                                                                                      std::uint32_t id) {
  if (id >= set.languages.size() || id >= set.effective_dfas.size()) return nullptr;
  return set.effective_dfas[id]->get_or_compile(set.languages[id]);
}

std::shared_ptr<const lexer::VocabPartitionDfa> vocab_partition_effective_dfa(std::uint32_t id) {
  return vocab_partition_effective_dfa_with_set(vocab_partition_set(), id);
}

}  // namespace quenlor::terminal_dwa
