// Token-by-token decoding reaches every text the grammar accepts: however a
// text is cut into commits or tokens, after each piece the state is rejected
// or accepting exactly when committing that prefix whole on a fresh state
// is, and the mask allows exactly the tokens whose bytes the prefix takes in
// one commit (end tokens where it accepts). Checked on accepted texts whose
// splits once lost parses, then on random grammars, texts and splits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "compiler/import/source_import.h"
#include "runtime/state/constraint_state.h"
#include "runtime/tests/synthetic_vocab.h"
#include "tests/runtime/states/union_fixture.h"
#include "tests/runtime/dynamic_compile_fixture.h"

namespace quenlor::runtime {
namespace {

using test_fixtures::Pairs;
using test_fixtures::Words;
using testing::SplitMix64;

enum class Syntax { Ebnf, Lark };

std::shared_ptr<const Constraint> compile_syntax(Syntax syntax, const std::string& source, const Pairs& tokens,
                                          std::uint32_t end) {
  const vocab::Vocab vocab = vocab::Vocab::create(tokens);
  const DynamicConstraint compiled = test_fixtures::compile_dynamic_fixture(
      source, vocab, glr::GlrTableConstruction::ExperimentalCoreMerged,
      syntax == Syntax::Lark ? compiler::parse_lark_to_named : compiler::parse_ebnf_to_named);
  return std::make_shared<const Constraint>(*Constraint::with_end_tokens(compiled.primary(), {end}));
}

struct Status {
  bool rejected = false;
  bool accepting = false;
  bool operator==(const Status&) const = default;
};

Status status_of(const ConstraintState& state) {
  return {state.is_rejected(), !state.is_rejected() && state.is_accepting()};
}

std::string show(const Status& s) { return s.rejected ? "rejected" : s.accepting ? "accepting" : "live"; }

// One-commit runs on fresh states, cached by text.
class Oracle {
 public:
  explicit Oracle(std::shared_ptr<const Constraint> constraint) : constraint_(std::move(constraint)) {}
  Status operator()(const std::string& text) {
    auto [it, fresh] = cache_.try_emplace(text);
    if (fresh) {
      ConstraintState state = start(constraint_);
      (void)state.commit_bytes(text);
      it->second = status_of(state);
    }
    return it->second;
  }

 private:
  std::shared_ptr<const Constraint> constraint_;
  std::map<std::string, Status> cache_;
};

// A commit of raw bytes, or of a token (id set) whose bytes these are.
struct Piece {
  std::string bytes;
  std::optional<std::uint32_t> token;
};

std::string show(const std::vector<Piece>& pieces) {
  std::string out;
  for (const Piece& p : pieces) out += (out.empty() ? "" : "|") + (p.token ? "<" + p.bytes + ">" : p.bytes);
  return out;
}

// Commits `pieces` one by one; the first disagreement with the one-commit
// reference, or nothing.
std::optional<std::string> first_mismatch(const std::shared_ptr<const Constraint>& constraint, Oracle& oracle,
                                          const Pairs& tokens, std::uint32_t end, const std::vector<Piece>& pieces) {
  ConstraintState state = start(constraint);
  std::string prefix;
  for (const Piece& piece : pieces) {
    (void)(piece.token ? state.commit_token(*piece.token) : state.commit_bytes(piece.bytes));
    prefix += piece.bytes;
    const Status want = oracle(prefix);
    const std::string where = "split " + show(pieces) + ", after \"" + prefix + "\": ";
    if (status_of(state) != want) return where + show(status_of(state)) + ", whole commit " + show(want);
    if (want.rejected) return std::nullopt;
    Words expected(mask_len(*constraint), 0);
    for (const auto& [id, bytes] : tokens) {
      if (!oracle(prefix + bytes).rejected) expected[id / 32] |= 1u << (id % 32);
    }
    if (want.accepting) expected[end / 32] |= 1u << (end % 32);
    const Words mask = state.mask();
    if (mask != expected) {
      std::string diff;
      for (const auto& [id, bytes] : tokens) {
        const bool got = mask[id / 32] >> (id % 32) & 1u, need = expected[id / 32] >> (id % 32) & 1u;
        if (got != need) diff += (need ? " lacks \"" : " extra \"") + bytes + "\"";
      }
      return where + "mask" + (diff.empty() ? " end token differs" : diff);
    }
  }
  return std::nullopt;
}

std::vector<Piece> split_at(const std::string& text, const std::vector<std::size_t>& cuts) {
  std::vector<Piece> out;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    out.push_back({text.substr(from, cut - from), std::nullopt});
    from = cut;
  }
  out.push_back({text.substr(from), std::nullopt});
  return out;
}

// ---- Fixed cases: texts each grammar accepts when committed whole.

const Pairs kSingle = {{0, "a"}, {1, "b"}, {2, "c"}};
constexpr std::uint32_t kSingleEnd = 3;

struct Accepted {
  Syntax syntax;
  std::vector<std::string> rules;  // one a line
  std::string text;
};

const std::vector<Accepted> kAccepted = {
    // A lexeme that one parse must not end as "a" may end there on another.
    {Syntax::Ebnf, {R"(root ::= A+)", R"(A ::= "a" | "aabb" | "abb")"}, "aaaabb"},
    {Syntax::Lark, {R"(start: "c"* [/(cc)+/] "c" "c")"}, "cccc"},
    // Shrunk from failing random grammars.
    {Syntax::Ebnf, {R"(root ::= T+)", R"(T ::= "a" | "aabb" | "abb")"}, "aaaabb"},
    {Syntax::Ebnf, {R"(root ::= ("a" | T) T "a")", R"(T ::= "a" | "aa")"}, "aaaa"},
    {Syntax::Ebnf, {R"(root ::= ("a" | "aa") T T)", R"(T ::= "a" | "aa")"}, "aaaa"},
    {Syntax::Ebnf, {R"(root ::= ("a" | "ab") T "a")", R"(T ::= "b" | "bb" | "ba")"}, "abba"},
    {Syntax::Lark, {R"(start: "b"* /(b|bb|bba)+/ "a")"}, "bbba"},
    {Syntax::Ebnf, {R"(root ::= ("b" | T)+)", R"(T ::= "b" | "ba" | "bbb")"}, "bbba"},
    {Syntax::Ebnf, {R"(root ::= "a"+ T T)", R"(T ::= "aa" | "aaa")"}, "aaaaaa"},
    {Syntax::Lark, {R"(start: "a"* T "a")", R"(T: "b" | "ba" | "ab")"}, "aaba"},
    {Syntax::Ebnf, {R"(root ::= (T1 | T0)+ "a")", R"(T0 ::= "a" | "aa")", R"(T1 ::= "aaa")"}, "aaaaa"},
    {Syntax::Lark, {R"(start: ("a" | T)*)", R"(T: "a" | "aaa" | "ab")"}, "aaab"},
    {Syntax::Ebnf, {R"(root ::= (T | "a") "a" "b" "a")", R"(T ::= "a" | "aab")"}, "aaba"},
    {Syntax::Lark, {R"(start: (T1 | T0)* "b" "b")", R"(T0: "a")", R"(T1: "a" | "aab")"}, "aabb"},
    {Syntax::Lark, {R"(start: ("ba" | T1) T0 "a")", R"(T0: "aaa" | "aaaa")", R"(T1: "baa")"}, "baaaaaa"},
    {Syntax::Ebnf, {R"(root ::= ("aba" | T)*)", R"(T ::= "a" | "aa" | "ab")"}, "abaaab"},
};

TEST(SplitInvariance, AcceptedTextSurvivesEverySplit) {
  for (const Accepted& c : kAccepted) {
    std::string grammar;
    for (const std::string& rule : c.rules) grammar += rule + "\n";
    SCOPED_TRACE(grammar + "on \"" + c.text + "\"");
    const auto constraint = compile_syntax(c.syntax, grammar, kSingle, kSingleEnd);
    Oracle oracle(constraint);
    ASSERT_EQ(oracle(c.text), (Status{false, true}));
    std::vector<std::vector<Piece>> splits;
    std::vector<std::size_t> every;
    std::vector<Piece> tokens;
    for (std::size_t k = 1; k < c.text.size(); ++k) {
      splits.push_back(split_at(c.text, {k}));
      every.push_back(k);
    }
    splits.push_back(split_at(c.text, every));
    // Single-byte tokens: each prefix's mask offers the next byte, the end token at the end.
    for (char ch : c.text) tokens.push_back({std::string(1, ch), static_cast<std::uint32_t>(ch - 'a')});
    splits.push_back(tokens);
    for (const auto& pieces : splits) {
      if (auto problem = first_mismatch(constraint, oracle, kSingle, kSingleEnd, pieces)) ADD_FAILURE() << *problem;
    }
  }
}

// ---- Random grammars, texts and splits.

// A tree of a grammar's language: a literal, a choice, a sequence, a
// repetition (`least` times or more, at most once when bounded), a rule
// reference, or a Lark regex terminal over `parts` (lexed, so no reference).
struct Node {
  enum Kind { Lit, Alt, Seq, Rep, Ref, Lexed } kind;
  std::string text;  // the literal, or the referenced rule's name
  std::vector<Node> parts;
  int least = 0;
  bool unbounded = false;
};

// A random EBNF or Lark grammar over a, b, c with overlapping alternatives,
// repetitions and helper rules that are nullable, left or right recursive,
// or terminal rules (lexed longest first). A flat grammar is a few optional
// or repeated choices between terminal rules and literals in a row, where
// two lexings of one text meet most often.
class RandomGrammar {
 public:
  RandomGrammar(SplitMix64& rng, bool lark, bool flat) : rng_(rng), lark_(lark) {
    std::vector<std::string> names;
    const std::size_t count = flat ? 1 + rng.below(2) : rng.below(4);
    for (std::size_t i = 0; i < count; ++i) names.push_back((flat || rng.below(2) ? "T" : "r") + std::to_string(i));
    std::string root_text;
    std::tie(root_text, root_) = flat ? flat_root(names) : expr(0, names, false);
    const std::string sep = lark ? ": " : " ::= ";
    source = (lark ? "start" : "root") + sep + root_text + "\n";
    for (std::size_t i = 0; i < names.size(); ++i) {
      source += names[i] + sep + define(names[i], {names.begin() + static_cast<std::ptrdiff_t>(i) + 1, names.end()}) +
                "\n";
    }
  }

  std::string source;
  bool lexed = false;  // a terminal rule or regex terminal is referenced

  std::string sample() { return sample(root_); }

  // Whether the language holds `text`, by sets of end positions; nothing
  // where a lexer decides.
  std::optional<bool> accepts(const std::string& text) const {
    if (lexed) return std::nullopt;
    std::map<std::pair<const Node*, std::size_t>, std::set<std::size_t>> memo;
    return ends(root_, 0, text, memo).contains(text.size());
  }

 private:
  using Expr = std::pair<std::string, Node>;

  std::string pick(const std::vector<std::string>& from) { return from[rng_.below(from.size())]; }

  Expr flat_root(const std::vector<std::string>& names) {
    Node seq{Node::Seq};
    std::string text;
    for (std::size_t n = 2 + rng_.below(3); n > 0; --n) {
      Expr item = expr(3, names, false);
      if (rng_.below(2)) {
        Expr other = expr(3, names, false);
        item = {"(" + item.first + " | " + other.first + ")", Node{Node::Alt, "", {item.second, other.second}}};
      }
      const std::string q = pick({"", "", "*", "+", "?"});
      if (!q.empty()) item = {item.first + q, Node{Node::Rep, "", {item.second}, q == "+", q != "?"}};
      text += (text.empty() ? "" : " ") + item.first;
      seq.parts.push_back(std::move(item.second));
    }
    return {text, seq};
  }

  std::string define(const std::string& name, const std::vector<std::string>& later) {
    const bool terminal = name[0] == 'T';
    auto [x_text, x] = expr(1, terminal ? std::vector<std::string>{} : later, terminal);
    const std::uint64_t kind = terminal ? 0 : rng_.below(4);
    if (kind == 0) {
      rules_[name] = x;
      return x_text;
    }
    auto [y_text, y] = expr(1, later, terminal);
    const Node star{Node::Rep, "", {x}, 0, true};
    if (kind == 1) {  // right recursion
      rules_[name] = Node{Node::Seq, "", {star, y}};
      return x_text + " " + name + " | " + y_text;
    }
    if (kind == 2) {  // left recursion
      rules_[name] = Node{Node::Seq, "", {y, star}};
      return name + " " + x_text + " | " + y_text;
    }
    rules_[name] = Node{Node::Rep, "", {x}, 0, false};  // nullable
    return x_text + " |";
  }

  Expr expr(int depth, const std::vector<std::string>& names, bool terminal) {
    // Terminal rules mostly get words that prefix one another.
    std::uint64_t kind = terminal && depth == 1 && rng_.below(2) ? 2 : rng_.below(depth < 3 ? 6 : 2);
    if (kind == 1 && names.empty()) kind = 0;
    if (kind == 0) {
      std::string word;
      const std::string letters = rng_.below(5) ? "aab" : "abc";
      for (std::size_t n = 1 + rng_.below(3); n > 0; --n) word += letters[rng_.below(3)];
      return {"\"" + word + "\"", Node{Node::Lit, word}};
    }
    if (kind == 1) {
      const std::string name = pick(names);
      lexed = lexed || name[0] == 'T';
      return {name, Node{Node::Ref, name}};
    }
    if (kind == 2) {  // overlapping words
      const std::string base = pick({"a", "b", "aa", "ab"});
      std::set<std::string> words = {base, base + pick({"a", "b"}), base + pick({"a", "b"}) + pick({"a", "b"})};
      Node alt{Node::Alt};
      std::string text;
      for (const std::string& w : words) {
        alt.parts.push_back(Node{Node::Lit, w});
        text += (text.empty() ? "" : "|") + w;
      }
      if (lark_ && !terminal && rng_.below(10) < 3) {
        lexed = true;
        alt.kind = Node::Lexed;
        return {"/(" + text + ")+/", alt};
      }
      text.clear();
      for (const std::string& w : words) text += (text.empty() ? "\"" : " | \"") + w + "\"";
      return {"(" + text + ")", alt};
    }
    if (kind == 3 || kind == 4) {
      Node node{kind == 3 ? Node::Alt : Node::Seq};
      std::string text;
      for (std::size_t n = kind == 3 ? 2 + rng_.below(2) : 2; n > 0; --n) {
        auto [t, part] = expr(depth + 1, names, terminal);
        text += (text.empty() ? "" : kind == 3 ? " | " : " ") + t;
        node.parts.push_back(std::move(part));
      }
      return {kind == 3 ? "(" + text + ")" : text, node};
    }
    auto [text, part] = expr(depth + 1, names, terminal);
    const std::string q = pick({"*", "+", "?"});
    return {"(" + text + ")" + q, Node{Node::Rep, "", {part}, q == "+", q != "?"}};
  }

  std::string sample(const Node& node) {
    switch (node.kind) {
      case Node::Lit:
        return node.text;
      case Node::Ref:
        return sample(rules_.at(node.text));
      case Node::Alt:
        return sample(node.parts[rng_.below(node.parts.size())]);
      case Node::Seq: {
        std::string out;
        for (const Node& part : node.parts) out += sample(part);
        return out;
      }
      case Node::Lexed: {
        std::string out;
        for (std::size_t n = 1 + rng_.below(3); n > 0; --n) out += node.parts[rng_.below(node.parts.size())].text;
        return out;
      }
      case Node::Rep: {
        std::string out;
        const std::uint64_t n = node.least + rng_.below(node.unbounded ? 3 : 2 - node.least);
        for (std::uint64_t i = 0; i < n; ++i) out += sample(node.parts[0]);
        return out;
      }
    }
    return {};
  }

  const std::set<std::size_t>& ends(const Node& node, std::size_t at, const std::string& text,
                                    std::map<std::pair<const Node*, std::size_t>, std::set<std::size_t>>& memo) const {
    const auto key = std::make_pair(&node, at);
    if (auto it = memo.find(key); it != memo.end()) return it->second;
    std::set<std::size_t> out;
    switch (node.kind) {
      case Node::Lit:
        if (text.compare(at, node.text.size(), node.text) == 0) out.insert(at + node.text.size());
        break;
      case Node::Ref:
        out = ends(rules_.at(node.text), at, text, memo);
        break;
      case Node::Alt:
        for (const Node& part : node.parts) out.merge(std::set(ends(part, at, text, memo)));
        break;
      case Node::Seq: {
        out = {at};
        for (const Node& part : node.parts) {
          std::set<std::size_t> next;
          for (std::size_t from : out) next.merge(std::set(ends(part, from, text, memo)));
          out = std::move(next);
        }
        break;
      }
      case Node::Rep: {
        out = ends(node.parts[0], at, text, memo);
        if (node.unbounded) {
          for (std::vector<std::size_t> todo(out.begin(), out.end()); !todo.empty();) {
            const std::size_t from = todo.back();
            todo.pop_back();
            for (std::size_t to : ends(node.parts[0], from, text, memo)) {
              if (out.insert(to).second) todo.push_back(to);
            }
          }
        }
        if (node.least == 0) out.insert(at);
        break;
      }
      case Node::Lexed:
        break;
    }
    return memo[key] = std::move(out);
  }

  SplitMix64& rng_;
  bool lark_;
  Node root_;
  std::map<std::string, Node> rules_;  // a rule refers only to later ones
};

// Single bytes a..d plus a few random words; the end token after them.
Pairs random_word_vocab(SplitMix64& rng) {
  std::set<std::string> words = {"a", "b", "c", "d"};
  for (std::size_t want = 6 + rng.below(5); words.size() < want;) {
    std::string w;
    for (std::size_t n = 2 + rng.below(3); n > 0; --n) w += "aab"[rng.below(3)];
    words.insert(w);
  }
  Pairs out;
  for (const std::string& w : words) out.emplace_back(static_cast<std::uint32_t>(out.size()), w);
  return out;
}

std::string near_miss(SplitMix64& rng, std::string text) {
  const std::size_t at = rng.below(text.size() + 1);
  const char byte = "abcd"[rng.below(4)];
  switch (text.empty() || at == text.size() ? 1 : rng.below(3)) {
    case 0:
      text[at] = byte;
      break;
    case 1:
      text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), byte);
      break;
    default:
      text.erase(at, 1);
  }
  return text;
}

std::vector<Piece> random_tokenization(SplitMix64& rng, const Pairs& tokens, const std::string& text) {
  std::vector<Piece> out;
  for (std::size_t at = 0; at < text.size();) {
    std::vector<const std::pair<std::uint32_t, std::string>*> fits;
    for (const auto& token : tokens) {
      if (text.compare(at, token.second.size(), token.second) == 0) fits.push_back(&token);
    }
    const auto* pick = fits[rng.below(fits.size())];
    out.push_back({pick->second, pick->first});
    at += pick->second.size();
  }
  return out;
}

// The first disagreement for one seed's grammar, texts and splits.
std::optional<std::string> check_seed(std::uint64_t seed) {
  SplitMix64 rng(seed);
  RandomGrammar g(rng, seed % 3 == 2, seed % 2 == 1);
  const Pairs tokens = random_word_vocab(rng);
  const auto end = static_cast<std::uint32_t>(tokens.size());
  std::shared_ptr<const Constraint> constraint;
  try {
    constraint = compile_syntax(seed % 3 == 2 ? Syntax::Lark : Syntax::Ebnf, g.source, tokens, end);
  } catch (const std::exception& e) {
    return g.source + "compile failed: " + e.what();
  }
  Oracle oracle(constraint);
  std::vector<std::string> texts;
  for (int i = 0; i < 4; ++i) {
    if (std::string s = g.sample(); s.size() <= 12) texts.push_back(std::move(s));
  }
  for (std::size_t i = 0, n = std::min<std::size_t>(texts.size(), 3); i < n; ++i) {
    texts.push_back(near_miss(rng, texts[i]));
  }
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  for (const std::string& text : texts) {
    if (const std::optional<bool> in = g.accepts(text); in && oracle(text).accepting != *in) {
      return g.source + "\"" + text + "\": whole commit " + (*in ? "not accepting" : "accepting") +
             ", the language says " + (*in ? "in" : "out");
    }
    std::vector<std::vector<Piece>> splits;
    for (std::size_t k = 1; k < text.size(); ++k) splits.push_back(split_at(text, {k}));
    std::vector<std::size_t> cuts;
    for (std::size_t k = 1; k < text.size(); ++k) {
      if (rng.below(3) == 0) cuts.push_back(k);
    }
    splits.push_back(split_at(text, cuts));
    splits.push_back(random_tokenization(rng, tokens, text));
    for (const auto& pieces : splits) {
      if (auto problem = first_mismatch(constraint, oracle, tokens, end, pieces)) return g.source + *problem;
    }
  }
  return std::nullopt;
}

TEST(SplitInvariance, RandomGrammarsTextsAndSplits) {
  std::string failures;
  for (std::uint64_t seed = 0; seed < 1000; ++seed) {
    if (auto problem = check_seed(seed)) failures += "seed " + std::to_string(seed) + ": " + *problem + "\n";
  }
  EXPECT_TRUE(failures.empty()) << failures;
}

}  // namespace
}  // namespace quenlor::runtime
