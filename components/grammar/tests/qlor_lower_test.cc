// QLOR to the named grammar: scope flattening, ignore scopes, lexer-partition
// atoms, the root lowering and the entry points with their bindings.
#include <gtest/gtest.h>

#include "front_end_test_util.h"
#include "quenlor/grammar/qlor.h"
#include "quenlor/invariant/testing/text_cases.h"

namespace quenlor::grammar {
namespace {

using testing::show;

// Texts that declare `extern token k;` get it bound to token 1.
std::string lowered(std::string_view text) {
  std::vector<ExternalTerminalBinding> bindings;
  if (text.find("extern token k;") != std::string_view::npos) bindings.push_back({"k", {1}});
  auto grammar = from_qlor_with_external_terminals(text, bindings);
  return grammar ? show(*grammar) : grammar.error().to_string();
}

TEST(QlorLower, RootWithoutSubgrammarsKeepsItsSettings) {
  EXPECT_EQ(lowered("start s; ignore WS; t WS ::= /[ ]+/; t A ::= \"a\"; nt s ::= A \"b\" \"c\";"
                    "lexer group g ::= *; lexer group h ::= A; lexer group lits ::= @literals; lexer group o ::= \"c\";"),
            "t WS = /[ ]+/\nt A = \"a\"\nnt s = (A \"b\" \"c\")\nstart: s\nignore: WS\ncatch-all: g\n"
            "terminal A -> h\nliteral \"b\" -> lits\nliteral \"c\" -> o\n");
}

TEST(QlorLower, FlattensSubgrammarsInPostOrder) {
  EXPECT_EQ(lowered("start main; nt main ::= inner; subgrammar inner ::= { start s; nt s ::= \"x\"; };"),
            "nt __qlor_subgrammar_1_s = \"x\"\n"
            "nt __qlor_subgrammar_1___qlor_scope_entry = __qlor_subgrammar_1_s\n"
            "nt inner = __qlor_subgrammar_1___qlor_scope_entry\n"
            "nt main = inner\n"
            "nt __qlor_scope_entry = main\n"
            "start: __qlor_scope_entry\n");
  // Sibling scopes keep their names apart; clashes with root names and with
  // the generated entry name get suffixes.
  EXPECT_EQ(lowered("start __qlor_scope_entry; nt __qlor_scope_entry ::= a b; nt __qlor_subgrammar_1_s ::= \"r\";"
                    "g a ::= { start s; nt s ::= \"x\"; }; g b ::= { start s; nt s ::= \"y\"; };"),
            "nt __qlor_subgrammar_1_s_1 = \"x\"\n"
            "nt __qlor_subgrammar_1___qlor_scope_entry = __qlor_subgrammar_1_s_1\n"
            "nt a = __qlor_subgrammar_1___qlor_scope_entry\n"
            "nt __qlor_subgrammar_2_s = \"y\"\n"
            "nt __qlor_subgrammar_2___qlor_scope_entry = __qlor_subgrammar_2_s\n"
            "nt b = __qlor_subgrammar_2___qlor_scope_entry\n"
            "nt __qlor_scope_entry = (a b)\n"
            "nt __qlor_subgrammar_1_s = \"r\"\n"
            "nt __qlor_scope_entry_1 = __qlor_scope_entry\n"
            "start: __qlor_scope_entry_1\n");
}

TEST(QlorLower, IgnoreScopes) {
  const std::string sub_ws = "g inner ::= { start x; ignore SP; t SP ::= /[ ]+/; nt x ::= \"x\"; };";
  // Every scope ignores the same language: the root's ignore stays shared.
  EXPECT_EQ(lowered("start s; ignore WS; t WS ::= /[ ]+/; nt s ::= inner;" + sub_ws),
            "t __qlor_subgrammar_1_SP = /[ ]+/\n"
            "nt __qlor_subgrammar_1_x = \"x\"\n"
            "nt __qlor_subgrammar_1___qlor_scope_entry = __qlor_subgrammar_1_x\n"
            "nt inner = __qlor_subgrammar_1___qlor_scope_entry\n"
            "t WS = /[ ]+/\n"
            "nt s = inner\n"
            "nt __qlor_scope_entry = s\n"
            "start: __qlor_scope_entry\nignore: WS\n");
  // Different languages: each scope with an ignore terminal skips it
  // explicitly before its atoms and at the end of its start; the subgrammar
  // reference counts as an atom of the root.
  EXPECT_EQ(lowered("start s; ignore WS; t WS ::= /[\\t]+/; t A ::= \"a\"; internal t D ::= [0-9];"
                    "nt s ::= A \"b\" \"b\" inner;" + sub_ws),
            "t __qlor_subgrammar_1_SP = /[ ]+/\n"
            "nt __qlor_subgrammar_1_x = __qlor_subgrammar_1___qlor_ignored_atom\n"
            "nt __qlor_subgrammar_1___qlor_ignore_skip = {eps | (__qlor_subgrammar_1___qlor_ignore_skip "
            "__qlor_subgrammar_1_SP)}\n"
            "nt __qlor_subgrammar_1___qlor_ignored_atom = (__qlor_subgrammar_1___qlor_ignore_skip \"x\")\n"
            "nt __qlor_subgrammar_1___qlor_scope_entry = (__qlor_subgrammar_1_x "
            "__qlor_subgrammar_1___qlor_ignore_skip)\n"
            "nt inner = __qlor_subgrammar_1___qlor_scope_entry\n"
            "t WS = /[\\t]+/\nt A = \"a\"\nit D = [0-9]\n"
            "nt s = (__qlor_ignored_atom __qlor_ignored_atom_1 __qlor_ignored_atom_1 __qlor_ignored_atom_2)\n"
            "nt __qlor_ignore_skip = {eps | (__qlor_ignore_skip WS)}\n"
            "nt __qlor_ignored_atom = (__qlor_ignore_skip A)\n"
            "nt __qlor_ignored_atom_1 = (__qlor_ignore_skip \"b\")\n"
            "nt __qlor_ignored_atom_2 = (__qlor_ignore_skip inner)\n"
            "nt __qlor_scope_entry = (s __qlor_ignore_skip)\n"
            "start: __qlor_scope_entry\n");
  // A scope without an ignore terminal inherits none; a terminal start is
  // wrapped like any atom.
  EXPECT_EQ(lowered("start A; ignore WS; t WS ::= /[ ]+/; t A ::= \"a\"; nt n ::= inner;"
                    "g inner ::= { start x; t x ::= \"x\"; };"),
            "t __qlor_subgrammar_1_x = \"x\"\n"
            "nt __qlor_subgrammar_1___qlor_scope_entry = __qlor_subgrammar_1_x\n"
            "nt inner = __qlor_subgrammar_1___qlor_scope_entry\n"
            "t WS = /[ ]+/\nt A = \"a\"\n"
            "nt n = __qlor_ignored_atom\n"
            "nt __qlor_ignore_skip = {eps | (__qlor_ignore_skip WS)}\n"
            "nt __qlor_ignored_atom = (__qlor_ignore_skip inner)\n"
            "nt __qlor_ignored_atom_1 = (__qlor_ignore_skip A)\n"
            "nt __qlor_scope_entry = (__qlor_ignored_atom_1 __qlor_ignore_skip)\n"
            "start: __qlor_scope_entry\n");
}

TEST(QlorLower, CatchAllScopesPromoteAtoms) {
  EXPECT_EQ(lowered("start s; lexer group g ::= *; lexer group q ::= \"x\"; t T ::= \"t\"; nt e ::= \"e\";"
                    "nt s ::= \"x\" \"y\" [0-9] \"y\" d f @token(3) T inner; nt d ::= (\"a\" | \"b\") - \"b\";"
                    "nt f ::= e - \"b\";"
                    "g inner ::= { start z; nt z ::= \"z\"; };"),
            "nt __qlor_subgrammar_1_z = \"z\"\n"
            "nt __qlor_subgrammar_1___qlor_scope_entry = __qlor_subgrammar_1_z\n"
            "nt inner = __qlor_subgrammar_1___qlor_scope_entry\n"
            "t T = \"t\"\n"
            "nt e = __qlor_lexer_atom\n"
            "nt s = (__qlor_lexer_atom_1 __qlor_lexer_atom_2 __qlor_lexer_atom_3 __qlor_lexer_atom_2 d f @3 T inner)\n"
            "nt d = __qlor_lexer_atom_4\n"
            "nt f = [e - __qlor_lexer_atom_5]\n"
            "t __qlor_lexer_atom = \"e\"\n"
            "t __qlor_lexer_atom_1 = \"x\"\n"
            "t __qlor_lexer_atom_2 = \"y\"\n"
            "t __qlor_lexer_atom_3 = [0-9]\n"
            "t __qlor_lexer_atom_4 = [{\"a\" | \"b\"} - \"b\"]\n"
            "t __qlor_lexer_atom_5 = \"b\"\n"
            "nt __qlor_scope_entry = s\n"
            "start: __qlor_scope_entry\n"
            "terminal T -> g\nterminal __qlor_lexer_atom -> g\nterminal __qlor_lexer_atom_1 -> q\n"
            "terminal __qlor_lexer_atom_2 -> g\nterminal __qlor_lexer_atom_3 -> g\nterminal __qlor_lexer_atom_4 -> g\n"
            "terminal __qlor_lexer_atom_5 -> g\n");
}

TEST(QlorLower, PartitionsOfEqualLanguagesMerge) {
  EXPECT_EQ(lowered("start s; t A ::= [0-9]; nt s ::= A \"k\" inner; lexer group z ::= A, \"k\";"
                    "g inner ::= { start b; t B ::= [0-9]; nt b ::= B \"k\"; lexer group a ::= B, \"k\"; };"),
            "t __qlor_subgrammar_1_B = [0-9]\n"
            "nt __qlor_subgrammar_1_b = (__qlor_subgrammar_1_B \"k\")\n"
            "nt __qlor_subgrammar_1___qlor_scope_entry = __qlor_subgrammar_1_b\n"
            "nt inner = __qlor_subgrammar_1___qlor_scope_entry\n"
            "t A = [0-9]\n"
            "nt s = (A \"k\" inner)\n"
            "nt __qlor_scope_entry = s\n"
            "start: __qlor_scope_entry\n"
            "terminal A -> __qlor_subgrammar_1_lexer_a\n"
            "terminal __qlor_subgrammar_1_B -> __qlor_subgrammar_1_lexer_a\n"
            "literal \"k\" -> __qlor_subgrammar_1_lexer_a\n");
}

TEST(QlorLower, Errors) {
  const std::string sub = " g inner ::= { start x; t x ::= \"x\"; };";
  test_support::expect_reads(lowered, "Grammar parse error: ", {
      {"start x;", "start 'x' is not defined in grammar; definitions are scope-local"},
      {"start x; internal t x ::= \"x\";", "start 'x' in grammar is an internal terminal"},
      {"start x; t x ::= \"x\"; nt x ::= \"y\";", "definition 'x' has conflicting kinds in grammar"},
      {"qlor 1; start x; nt x = k; extern token k; t k = \"k\";", "duplicate definition 'k' in grammar"},
      {"start x; nt x ::= \"y\";" + sub + " t inner ::= \"i\";",
       "subgrammar 'inner' conflicts with another definition in grammar"},
      {"qlor 1; start x; extern token k; t x = k;",
       "external terminal 'k' cannot be referenced from terminal body 'x' in grammar"},
      {"start x; nt x ::= y;" + sub, "definition 'y' is not visible in grammar; definitions are scope-local"},
      {"start x; nt x ::= inner; nt r ::= \"r\"; g inner ::= { start y; nt y ::= r; };",
       "definition 'r' is not visible in grammar::inner; definitions are scope-local"},
      {"start x; t x ::= \"x\"; t y ::= \"y\"; g inner ::= { start s; nt s ::= \"s\"; internal t i ::= \"i\";"
       " lexer group q ::= i; };",
       "lexer group in grammar::inner references non-local or non-emitting terminal 'i'"},
      {"start x; t x ::= \"x\"; lexer group q ::= nope;" + sub,
       "lexer group in grammar references non-local or non-emitting terminal 'nope'"},
      {"start x; ignore w; t x ::= \"x\";", "ignore terminal 'w' is not defined in grammar; definitions are scope-local"},
      {"start x; ignore x; nt x ::= \"x\";", "ignore 'x' in grammar must name a local emitting terminal"},
      {"start x; ignore w; nt x ::= \"x\"; t w ::= @token(5);", "a special LLM token terminal cannot be the ignore terminal"},
      {"start x; ignore w; nt x ::= \"x\"; t w ::= /a*/;", "ignore terminal 'w' in grammar must consume at least one byte"},
      {"start x; ignore w; nt x ::= w; t w ::= \" \";",
       "ignore terminal 'w' is referenced explicitly by parser rule 'x' in grammar; ignored terminals are implicit "
       "at grammar boundaries and between lexical atoms"},
      {"start x; t x ::= \"x\"; g inner ::= { start y; ignore w; nt y ::= \"y\"; t w ::= \"\"; };",
       "ignore terminal 'w' in grammar::inner must consume at least one byte"},
      {"start x; ignore w; t w ::= \" \"; t x ::= \"x\"; g inner ::= { start y; ignore w; nt y ::= \"y\"; t w ::= \"\"; };",
       "ignore terminal 'w' in grammar::inner must consume at least one byte"},
      {"start x; nt x ::= \"x\"; g b ::= { start y; extern grammar e; nt y ::= e; };",
       "external subgrammars require from_qlor_with_external_subgrammars and explicit bindings"},
  });
}

std::string with_terminals(std::string_view text, std::vector<ExternalTerminalBinding> bindings) {
  auto grammar = from_qlor_with_external_terminals(text, bindings);
  return grammar ? show(*grammar) : grammar.error().message();
}

TEST(QlorEntry, ExternalTerminalBindings) {
  const std::string k = "qlor 1; start s; extern token k; nt s = k;";
  EXPECT_EQ(from_qlor(k).error().message(),
            "QLOR declares external terminal \"k\", but no exact-token binding was supplied");
  // A binding is one set, whatever its size; ids shared with another set
  // (in any scope) are split into classes so each id keeps one terminal.
  EXPECT_EQ(with_terminals(k, {{"k", {7, 3}}}), "nt s = k\nnt k = @3,7\nstart: s\n");
  const std::string kj = "qlor 1; start s; extern token k; extern token j; nt s = k j;";
  EXPECT_EQ(with_terminals(kj, {{"k", {1, 2, 3, 5}}, {"j", {2, 3, 4}}}),
            "nt s = (k j)\nnt k = {@1,5 | @2,3}\nnt j = {@2,3 | @4}\nstart: s\n");
  EXPECT_EQ(with_terminals(kj, {{"k", {1, 2}}, {"j", {1, 2}}}), "nt s = (k j)\nnt k = @1,2\nnt j = @1,2\nstart: s\n");
  const std::string scoped = "qlor 1; start s; extern token k; nt s = k b; subgrammar b = { start x; extern token k; nt x = k; };";
  EXPECT_NE(with_terminals(scoped, {{"k", {1, 2}}, {"b::k", {2}}}).find("nt k = {@1 | @2}\n"), std::string::npos);
  EXPECT_EQ(with_terminals(k, {{"k", {9}}}), "nt s = k\nnt k = @9\nstart: s\n");
  const std::string nested = "qlor 1; start s; nt s = b; subgrammar b = { start x; extern token k; nt x = k; };";
  EXPECT_NE(with_terminals(nested, {{"b::k", {1}}}).find("nt __qlor_subgrammar_1_k = @1\n"), std::string::npos);
  struct Case {
    std::string text;
    std::vector<ExternalTerminalBinding> bindings;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {k, {{"k", {7, 3, 7}}}, "external terminal binding \"k\" contains a duplicate token ID"},
           {k, {{"k", {}}}, "external terminal binding \"k\" must contain at least one token ID"},
           {k, {{"k", {1}}, {"k", {2}}}, "external terminal binding \"k\" was supplied more than once"},
           {nested, {{"k", {1}}}, "exact-token binding was supplied for unknown external terminal \"k\""},
           {k + " extern token j;", {{"z", {1}}}, "exact-token binding was supplied for unknown external terminal \"z\""},
           {k + " extern token j;", {{"k", {1}}}, "QLOR declares external terminal \"j\", but no exact-token binding was supplied"},
           {"qlor 1; start s; extern token k; nt s = k; g b = { start x; extern token k; nt x = k; extern token k; };",
            {}, "external terminal \"b::k\" is declared more than once"},
       }) {
    EXPECT_EQ(with_terminals(c.text, c.bindings), c.message) << c.text;
  }
}

TEST(QlorEntry, NamedSubgrammarBindings) {
  auto child = from_qlor("start v; nt v ::= \"v\";");
  ASSERT_TRUE(child);
  const std::string text = "start s; nt s ::= b; subgrammar b ::= { start x; extern grammar g; nt x ::= g; };";
  auto bound = from_qlor_with_named_subgrammars_and_external_terminals(text, {{"b::g", *child}}, {});
  ASSERT_TRUE(bound) << bound.error().message();
  EXPECT_NE(show(*bound).find("nt __qlor_subgrammar_2_v = \"v\"\n"), std::string::npos);

  auto message = [&](std::string_view t, std::vector<NamedSubgrammarBinding> subs) {
    auto g = from_qlor_with_named_subgrammars_and_external_terminals(t, subs, {});
    return g ? std::string("ok") : g.error().message();
  };
  EXPECT_EQ(message("not parsable", {{"x", *child}, {"x", *child}}), "inline subgrammar binding \"x\" was supplied more than once");
  EXPECT_EQ(message(text, {{"b::g", *child}, {"b", *child}, {"a", *child}}),
            "inline subgrammar binding \"a\" did not match any external grammar occurrence");
  EXPECT_EQ(message(text, {}), "external subgrammar \"b::g\" has no inline binding");

  // 64 nested blocks bind; a declaration inside the innermost one is too deep.
  auto nest = [](int depth, const std::string& innermost) {
    std::string t = "start s; nt s ::= b;";
    for (int i = 0; i < depth; ++i) t += " g b ::= { start s; nt s ::= \"s\";";
    t += innermost;
    for (int i = 0; i < depth; ++i) t += " };";
    return t;
  };
  EXPECT_EQ(message(nest(64, ""), {}), "ok");
  EXPECT_EQ(message(nest(64, " g c ::= { start s; nt s ::= \"s\"; };"), {}),
            "inline subgrammar nesting exceeded the maximum supported depth");
  std::string path = "b";
  for (int i = 1; i < 64; ++i) path += "::b";
  EXPECT_EQ(message(nest(64, " extern grammar e;"), {}), "external subgrammar \"" + path + "::e\" has no inline binding");
  EXPECT_EQ(message(nest(64, " extern grammar e;"), {{path + "::e", *child}}),
            "inline subgrammar nesting exceeded the maximum supported depth");
}

TEST(QlorEntry, Placeholders) {
  auto place = [](std::string_view text, std::uint32_t first, std::vector<std::uint32_t> in_use) -> std::string {
    auto r = from_qlor_with_bindings_and_external_subgrammars(text, first, in_use, {});
    if (!r) return r.error().message();
    std::string out;
    for (const auto& p : r->placeholders) out += p.name + "=" + std::to_string(p.token_id) + " ";
    return out;
  };
  const std::string two = "start s; nt s ::= a b @token(102); extern grammar a; extern grammar b;";
  EXPECT_EQ(place(two, 100, {100, 101, 103}), "a=104 b=105 ");
  const std::string one = "start s; nt s ::= a; extern grammar a;";
  EXPECT_EQ(place(one, 4294967295u, {}), "a=4294967295 ");
  EXPECT_EQ(place(two, 4294967295u, {}), "no token ID is available for another external subgrammar placeholder");
  EXPECT_EQ(place(one, 4294967295u, {4294967295u}), "no token ID is available for an external subgrammar placeholder");
  const std::string nested = "start s; nt s ::= \"a\"; subgrammar b ::= { start x; extern grammar g; nt x ::= g; };";
  EXPECT_EQ(place(nested, 7, {}), "b::g=7 ");

  auto r = from_qlor_with_bindings_and_external_subgrammars(one, 300, {}, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(show(r->grammar), "t a = @300\nnt s = a\nnt __qlor_scope_entry = s\nstart: __qlor_scope_entry\n");
}

TEST(QlorEntry, DeclarationsAndSpecialTokens) {
  auto declarations = external_declarations(
      "qlor 1; start s; extern token k; subgrammar b = { start x; extern token k; extern grammar g; nt x = k; };"
      " nt s = k b;");
  ASSERT_TRUE(declarations);
  EXPECT_EQ(declarations->terminal_names, (std::vector<std::string>{"k", "b::k"}));
  EXPECT_EQ(declarations->subgrammar_names, (std::vector<std::string>{"b::g"}));
  auto invalid = external_declarations("start s; nt s ::= b; g b ::= { start y; g c ::= { start z; }; nt y ::= c; };");
  EXPECT_EQ(invalid ? "" : invalid.error().message(), "start 'z' is not defined in grammar::b::c; definitions are scope-local");

  auto ids = special_token_ids("start s; nt s ::= @token(5) @token(5) b; g b ::= { start x; nt x ::= @token(2); };");
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::uint32_t>{2, 5}));
  EXPECT_EQ(*special_token_ids("start s; nt s ::= \"a\";"), std::vector<std::uint32_t>{});
}

}  // namespace
}  // namespace quenlor::grammar
