// Unlinked constraints: placeholder ids, the slots the compile leaves, the
// placeholder token domain, binding, linking against the dynamic road's
// masks, and the artifact's exact bytes and refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quenlor/constraint.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/state.h"
#include "quenlor/unlinked.h"
#include "result_message.h"
#include "runtime/constraint/constraint.h"
#include "runtime/constraint/composition/placeholder_token_domain.h"
#include "runtime/tests/mask_ids.h"

namespace quenlor {
namespace {

using testing::message_of;

// The fixed case: a QLOR parent with a grammar slot and a token slot.
constexpr std::string_view kParent = "qlor 1; start s; extern grammar x; extern token t; nt s = \"(\" x \")\" t;";
constexpr std::string_view kChild = "start: \"a\"+ \"b\"?";

Vocab fixed_vocab() { return Vocab::create({{0, "a"}, {1, "b"}, {2, "ab"}, {3, "("}, {4, ")"}, {5, "(a"}}); }

std::vector<std::uint32_t> mask_ids(const runtime::ConstraintState& state, std::size_t words) {
  std::vector<std::uint32_t> mask(words);
  EXPECT_FALSE(quenlor::fill_mask(state, mask).has_value());
  return test_support::mask_ids(mask);
}

// Masks after each committed prefix of `walk`.
std::vector<std::vector<std::uint32_t>> masks_along(std::shared_ptr<const runtime::Constraint> constraint,
                                                    const std::vector<std::uint32_t>& walk) {
  const std::size_t words = quenlor::mask_len(*constraint);
  StateHandle state = quenlor::start(constraint);
  std::vector<std::vector<std::uint32_t>> out{mask_ids(*state, words)};
  for (const std::uint32_t token : walk) {
    EXPECT_FALSE(quenlor::commit_token(*state, token).has_value());
    out.push_back(mask_ids(*state, words));
  }
  return out;
}

Grammar bound_fixed(const Vocab& vocab, const std::string& parent, const std::string& child) {
  Grammar grammar(GrammarSourceKind::Qlor, parent);
  Result<Grammar> with_child = grammar.bind("x", Grammar(GrammarSourceKind::Lark, child));
  EXPECT_TRUE(with_child.has_value());
  Result<Grammar> with_token = with_child->bind("t", *vocab.token(1));
  EXPECT_TRUE(with_token.has_value());
  return *with_token;
}

std::shared_ptr<const runtime::Constraint> compiled(const Grammar& grammar, const Vocab& vocab,
                                                    Optimization optimization) {
  BuildOptions options;
  options.optimization = optimization;
  Result<std::shared_ptr<const runtime::Constraint>> c = compile_shared(grammar, vocab, options);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().display());
  return c ? *c : nullptr;
}

// Bound grammars compile on every road and give the dynamic road's masks.
TEST(Unlinked, BoundGrammarsCompileOnEveryRoad) {
  const Vocab vocab = fixed_vocab();
  const std::string parent(kParent), child(kChild);
  const Grammar grammar = bound_fixed(vocab, parent, child);
  const std::vector<std::vector<std::uint32_t>> expected = {{3, 5}, {0, 2}, {0, 1, 2, 4}};
  EXPECT_EQ(masks_along(compiled(grammar, vocab, Optimization::FastBuild), {3, 0}), expected);
  for (const Optimization o : {Optimization::Auto, Optimization::FastRuntime, Optimization::Balanced}) {
    EXPECT_EQ(masks_along(compiled(grammar, vocab, o), {3, 0}), expected) << static_cast<int>(o);
  }
}

// The compile leaves one slot per external; the token slot's placeholder is
// the vocabulary's largest id plus one, and no mask offers it.
TEST(Unlinked, CompileLeavesSlotsAndPlaceholders) {
  const Vocab vocab = fixed_vocab();
  const std::string parent(kParent);
  Result<UnlinkedConstraint> unlinked = Grammar(GrammarSourceKind::Qlor, parent).compile_unlinked_with(vocab, {});
  ASSERT_TRUE(unlinked.has_value()) << unlinked.error().display();
  EXPECT_EQ(unlinked->token_slots(), std::set<std::string>{"t"});
  EXPECT_TRUE(unlinked->bindings().empty());
  const runtime::Constraint& c = *unlinked->constraint();
  std::set<std::string> slots;
  for (const runtime::LateGrammarSlot& slot : c.composition.late_grammar_slots) slots.insert(slot.name);
  EXPECT_EQ(slots, (std::set<std::string>{"t", "x"}));
  bool placeholder_six = false;
  for (const runtime::SpecialTokenTerminal& s : c.special_token_terminals) placeholder_six |= s.token_id == 6;
  EXPECT_TRUE(placeholder_six);
  EXPECT_EQ(quenlor::mask_len(c), 1u);
  ASSERT_TRUE(unlinked->first_open_slot().has_value());
  EXPECT_EQ(unlinked->first_open_slot()->path, "t");
  EXPECT_FALSE(unlinked->first_open_slot()->grammar);
  EXPECT_EQ(message_of(unlinked->link_with({})), "external token \"t\" is still unbound");
}

TEST(Unlinked, PlaceholderIds) {
  std::vector<std::pair<TokenId, std::string>> thousand;
  for (TokenId i = 0; i < 1000; ++i) thousand.emplace_back(i, "t" + std::to_string(i));
  EXPECT_EQ(*choose_token_placeholders(Vocab::create(thousand), {}, 1), std::vector<std::uint32_t>{1000});
  // Two placeholders skip used ids, the vocabulary's exact-only ids and each other.
  const Vocab exact = Vocab::create_with_exact_token_ids({{0, "a"}, {1, "b"}}, std::vector<TokenId>{3});
  EXPECT_EQ(*choose_token_placeholders(exact, {2, 5}, 2), (std::vector<std::uint32_t>{4, 6}));
  EXPECT_EQ(*choose_token_placeholders(Vocab(), {}, 1), std::vector<std::uint32_t>{0});
  // Largest id 0xFFFFFFFF: the smallest missing id.
  const Vocab top = Vocab::create({{0, "a"}, {1, "b"}, {3, "c"}, {0xFFFFFFFFu, "z"}});
  EXPECT_EQ(*choose_token_placeholders(top, {}, 2), (std::vector<std::uint32_t>{2, 4}));
  // The search never wraps past 0xFFFFFFFF.
  const Vocab high = Vocab::create({{0xFFFFFFFEu, "y"}});
  EXPECT_EQ(message_of(choose_token_placeholders(high, {0xFFFFFFFFu}, 1)),
            "every u32 token ID is occupied; no external-subgrammar placeholder is available");
}

// Placeholders skip bound ids and the vocabulary's exact-only ids.
TEST(Unlinked, PlaceholderAvoidsBoundAndExactOnlyIds) {
  const Vocab vocab = Vocab::create_with_exact_token_ids({{0, "a"}, {1, "b"}, {2, "ab"}}, std::vector<TokenId>{3, 5});
  const std::string parent = "qlor 1; start s; extern token t; extern token u; extern token v; nt s = t u v;";
  Result<Grammar> bound = Grammar(GrammarSourceKind::Qlor, parent).bind("u", *vocab.tokens({3}));
  ASSERT_TRUE(bound.has_value()) << bound.error().display();
  Result<UnlinkedConstraint> unlinked = bound->compile_unlinked_with(vocab, {});
  ASSERT_TRUE(unlinked.has_value()) << unlinked.error().display();
  std::map<std::string, std::uint32_t> placeholders;
  const runtime::Constraint& c = *unlinked->constraint();
  for (const runtime::LateGrammarSlot& slot : c.composition.late_grammar_slots) {
    for (const runtime::SpecialTokenTerminal& s : c.special_token_terminals) {
      if (s.terminal_id == slot.terminal_id) placeholders[slot.name] = s.token_id;
    }
  }
  EXPECT_EQ(placeholders, (std::map<std::string, std::uint32_t>{{"t", 4}, {"v", 6}}));
  EXPECT_EQ(unlinked->token_slots(), (std::set<std::string>{"t", "v"}));
}

// Binding by name and by dotted path, and the messages of each refusal.
TEST(Unlinked, BindAndLinkErrors) {
  const Vocab vocab = fixed_vocab();
  const std::string parent = "qlor 1; start s; extern grammar c; extern token t; nt s = c t;";
  const std::string child = "qlor 1; start s; extern token t; nt s = \"a\" t;";
  Result<Grammar> described = Grammar(GrammarSourceKind::Qlor, parent).bind("c", Grammar(GrammarSourceKind::Qlor, child));
  ASSERT_TRUE(described.has_value());
  Result<UnlinkedConstraint> unlinked = described->compile_unlinked_with(vocab, {});
  ASSERT_TRUE(unlinked.has_value()) << unlinked.error().display();
  const std::shared_ptr<const runtime::Constraint> lark =
      compiled(Grammar(GrammarSourceKind::Lark, kChild), vocab, Optimization::Auto);
  const Vocab other = Vocab::create({{0, "z"}});

  EXPECT_EQ(message_of(unlinked->bind_value("t", lark)), "external \"t\" has kind token, not grammar");
  EXPECT_EQ(message_of(unlinked->bind_value("y", *vocab.token(1))),
            "no unresolved external token named \"y\" is present in this unlinked constraint");
  EXPECT_EQ(message_of(unlinked->bind_value("t", *other.token(0))),
            "external token \"t\" was built for an incompatible vocabulary");
  EXPECT_EQ(message_of(unlinked->link_with({})), "external token \"t\" is still unbound");
  Result<UnlinkedConstraint> receiver = unlinked->bind_value("t", *vocab.token(1));
  ASSERT_TRUE(receiver.has_value());
  EXPECT_EQ(message_of(receiver->bind_value("t", *vocab.token(0))), "external \"t\" was bound more than once");
  // The receiver's slots first, then the child's.
  EXPECT_EQ(message_of(receiver->link_with({})), "external token \"c.t\" is still unbound");
  Result<UnlinkedConstraint> whole = receiver->bind_value("c.t", *vocab.token(1));
  ASSERT_TRUE(whole.has_value()) << whole.error().display();
  EXPECT_EQ(receiver->first_open_slot()->path, "c.t");
  EXPECT_FALSE(whole->first_open_slot().has_value());
  Result<std::shared_ptr<const runtime::Constraint>> linked = link_shared(*whole, {});
  ASSERT_TRUE(linked.has_value()) << linked.error().display();
  EXPECT_EQ(masks_along(*linked, {0, 1}), (std::vector<std::vector<std::uint32_t>>{{0}, {1}, {1}}));

  // A compiled child takes no dotted path.
  const std::string plain = "qlor 1; start s; extern grammar c; nt s = c;";
  Result<UnlinkedConstraint> open = Grammar(GrammarSourceKind::Qlor, plain).compile_unlinked_with(vocab, {});
  ASSERT_TRUE(open.has_value());
  Result<UnlinkedConstraint> closed = open->bind_value("c", lark);
  ASSERT_TRUE(closed.has_value()) << closed.error().display();
  EXPECT_EQ(message_of(closed->bind_value("c.t", *vocab.token(1))),
            "external grammar \"c\" is not bound to an open compiled child");
}

// A link whose options give no trigger builds the stored request; an
// explicit NONE switches it off.
TEST(Unlinked, LinkUsesTheStoredTriggerRequest) {
  const Vocab vocab = fixed_vocab();
  const std::string parent(kParent);
  BuildOptions tokens;
  tokens.boundary_trigger = 1;
  Result<UnlinkedConstraint> unlinked = Grammar(GrammarSourceKind::Qlor, parent).compile_unlinked_with(vocab, tokens);
  ASSERT_TRUE(unlinked.has_value()) << unlinked.error().display();
  EXPECT_EQ(unlinked->boundary_trigger_request(), 1);
  Result<UnlinkedConstraint> bound = unlinked->bind_value("t", *vocab.token(1));
  ASSERT_TRUE(bound.has_value());
  bound = bound->bind_value("x", compiled(Grammar(GrammarSourceKind::Lark, kChild), vocab, Optimization::Auto));
  ASSERT_TRUE(bound.has_value()) << bound.error().display();
  Result<runtime::Constraint> stored = bound->link_with({});
  ASSERT_TRUE(stored.has_value()) << stored.error().display();
  EXPECT_TRUE(std::holds_alternative<runtime::BoundaryTriggerTokens>(stored->composition.boundary_trigger));
  BuildOptions none;
  none.boundary_trigger = 0;
  Result<runtime::Constraint> off = bound->link_with(none);
  ASSERT_TRUE(off.has_value());
  EXPECT_TRUE(std::holds_alternative<runtime::BoundaryTriggerNone>(off->composition.boundary_trigger));
}

// A placeholder no rule reaches (its rules were dead, or it was never
// there) leaves no slot rather than failing the compile.
TEST(Unlinked, OpenTokenPlaceholderThatNoRuleReachesHasNoSlot) {
  const Vocab vocab = fixed_vocab();
  Result<ConstraintSpecBuilder> builder =
      ConstraintSpec::builder(Grammar(GrammarSourceKind::Qlor, "qlor 1; start s; nt s = \"a\";"), vocab);
  ASSERT_TRUE(builder.has_value());
  Result<ConstraintSpec> spec = std::move(*builder).build();
  ASSERT_TRUE(spec.has_value());
  spec->set_open_token_placeholders({{"t", 9}});
  Result<std::unique_ptr<runtime::Constraint>> compiled = spec->compile_boxed();
  ASSERT_TRUE(compiled.has_value());
  EXPECT_TRUE((*compiled)->composition.late_grammar_slots.empty());
}

// Placeholder tokens leave the token domain only while they serve open
// slots alone.
TEST(Unlinked, PlaceholderTokenDomain) {
  runtime::Constraint c;
  c.static_tables.original_token_to_internal = {0, 1, 2, 2};
  c.static_tables.internal_token_to_tokens = {{0}, {1}, {2, 3}};
  EXPECT_FALSE(runtime::sanitize_late_grammar_placeholder_token_domain(c));  // no slots
  c.composition.late_grammar_slots = {{"x", 5}};
  c.special_token_terminals = {{6, 2}, {5, 3}};
  ASSERT_TRUE(runtime::sanitize_late_grammar_placeholder_token_domain(c));
  EXPECT_EQ(c.static_tables.original_token_to_internal, (std::vector<std::uint32_t>{0, 1, 2, 0xFFFFFFFFu}));
  EXPECT_EQ(c.static_tables.internal_token_to_tokens, (std::vector<std::vector<std::uint32_t>>{{0}, {1}, {2}}));
  EXPECT_FALSE(runtime::sanitize_late_grammar_placeholder_token_domain(c));  // nothing mapped any more
  // A token that also serves a terminal that is no slot stays.
  runtime::Constraint shared;
  shared.static_tables.original_token_to_internal = {0, 1};
  shared.static_tables.internal_token_to_tokens = {{0}, {1}};
  shared.composition.late_grammar_slots = {{"x", 5}};
  shared.special_token_terminals = {{5, 1}, {7, 1}};
  EXPECT_FALSE(runtime::sanitize_late_grammar_placeholder_token_domain(shared));
}

// ---- The artifact.

std::vector<std::uint8_t> u64le(std::uint64_t v) {
  std::vector<std::uint8_t> out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

UnlinkedConstraint token_slot_value(std::uint8_t trigger) {
  const Vocab vocab = fixed_vocab();
  BuildOptions options;
  options.boundary_trigger = trigger;
  Result<UnlinkedConstraint> u = Grammar(GrammarSourceKind::Qlor, "qlor 1; start s; extern token t; nt s = \"a\" t;")
                                     .compile_unlinked_with(vocab, options);
  EXPECT_TRUE(u.has_value()) << (u ? "" : u.error().display());
  return *u;
}

// An artifact made of `region` (magic chosen by the caller) and a valid body.
std::vector<std::uint8_t> artifact(const char* magic, const std::vector<std::uint8_t>& region,
                                   const std::vector<std::uint8_t>& body) {
  std::vector<std::uint8_t> out(magic, magic + 8);
  const std::vector<std::uint8_t> length = u64le(region.size());
  out.insert(out.end(), length.begin(), length.end());
  out.insert(out.end(), region.begin(), region.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(UnlinkedArtifact, HeaderAndWorkedExample) {
  UnlinkedConstraint plain = token_slot_value(kBoundaryTriggerNotGiven);
  Result<std::vector<std::uint8_t>> saved = plain.save();
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(std::string(saved->begin(), saved->begin() + 8), "QNLMOD03");
  Result<UnlinkedConstraint> bound = plain.bind_value("t", *fixed_vocab().token(1));
  ASSERT_TRUE(bound.has_value());
  // t -> Tokens [1]: the manifest is the worked example's shape, 58 bytes.
  Result<std::vector<std::uint8_t>> with_binding = bound->save();
  ASSERT_TRUE(with_binding.has_value());
  std::vector<std::uint8_t> manifest = {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,
                                        't', 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 't', 2, 0, 0, 0,
                                        1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
  ASSERT_EQ(manifest.size(), 58u);
  EXPECT_EQ(std::vector<std::uint8_t>(with_binding->begin() + 8, with_binding->begin() + 16), u64le(58));
  EXPECT_EQ(std::vector<std::uint8_t>(with_binding->begin() + 16, with_binding->begin() + 74), manifest);

  Result<std::vector<std::uint8_t>> exact = token_slot_value(2).save();
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(std::string(exact->begin(), exact->begin() + 8), "QNLMOD04");
  EXPECT_EQ((*exact)[16], 2);
  EXPECT_EQ(std::vector<std::uint8_t>(exact->begin() + 8, exact->begin() + 16),
            u64le(std::vector<std::uint8_t>(saved->begin() + 8, saved->begin() + 16)[0] + 1));
  // Both load back with their request and save the same bytes again.
  for (const std::vector<std::uint8_t>* bytes : {&*saved, &*exact, &*with_binding}) {
    Result<UnlinkedConstraint> loaded = UnlinkedConstraint::load(*bytes);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    EXPECT_EQ(*loaded->save(), *bytes);
  }
  EXPECT_EQ(UnlinkedConstraint::load(*exact)->boundary_trigger_request(), 2);
}

TEST(UnlinkedArtifact, CraftedInputs) {
  const std::vector<std::uint8_t> saved = *token_slot_value(kBoundaryTriggerNotGiven).save();
  const std::uint64_t length = saved[8];
  const std::vector<std::uint8_t> region(saved.begin() + 16, saved.begin() + 16 + length);
  const std::vector<std::uint8_t> body(saved.begin() + 16 + length, saved.end());
  const std::string manifest_error = "Serialization error: invalid unlinked-constraint manifest: ";
  // A manifest with one binding t -> variant v and `payload`.
  const auto with_binding = [&](std::uint32_t variant, std::vector<std::uint8_t> payload) {
    std::vector<std::uint8_t> m(region.begin(), region.end() - 8);  // drop the empty binding count
    const std::vector<std::uint8_t> one = u64le(1);
    m.insert(m.end(), one.begin(), one.end());
    m.insert(m.end(), one.begin(), one.end());
    m.push_back('t');
    for (int i = 0; i < 4; ++i) m.push_back(static_cast<std::uint8_t>(variant >> (8 * i)));
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
  };
  const auto ids = [&](std::vector<std::uint32_t> values) {
    std::vector<std::uint8_t> p = u64le(values.size());
    for (std::uint32_t v : values) {
      for (int i = 0; i < 4; ++i) p.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    return p;
  };
  std::vector<std::uint8_t> extra = region;
  extra.push_back(0);
  std::vector<std::uint8_t> huge = region;
  const std::vector<std::uint8_t> count = u64le(std::uint64_t{1} << 60);
  std::copy(count.begin(), count.end(), huge.begin());
  // The region followed by a list of grammars bound without a slot.
  const auto without_slot = [&](std::vector<std::string> names) {
    std::vector<std::uint8_t> m = region;
    const std::vector<std::uint8_t> n = u64le(names.size());
    m.insert(m.end(), n.begin(), n.end());
    for (const std::string& name : names) {
      const std::vector<std::uint8_t> size = u64le(name.size());
      m.insert(m.end(), size.begin(), size.end());
      m.insert(m.end(), name.begin(), name.end());
    }
    return m;
  };
  std::vector<std::uint8_t> with_trigger0{0};
  with_trigger0.insert(with_trigger0.end(), region.begin(), region.end());
  std::vector<std::uint8_t> with_trigger3 = with_trigger0;
  with_trigger3[0] = 3;
  std::vector<std::uint8_t> no_body = artifact("QNLMOD03", region, {});
  std::vector<std::uint8_t> nested_bad = ids({});
  nested_bad = u64le(16);
  for (int i = 0; i < 16; ++i) nested_bad.push_back('Z');

  struct Case {
    std::string label;
    std::vector<std::uint8_t> bytes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"short", std::vector<std::uint8_t>(saved.begin(), saved.begin() + 15),
       "Serialization error: invalid unlinked-constraint artifact header"},
      {"magic", artifact("QNLMOD05", region, body), "Serialization error: invalid unlinked-constraint artifact header"},
      {"no body", no_body, "Serialization error: invalid unlinked-constraint manifest length"},
      {"header alone", [&] {
         std::vector<std::uint8_t> b(saved.begin(), saved.begin() + 16);
         const std::vector<std::uint8_t> l = u64le(62);
         std::copy(l.begin(), l.end(), b.begin() + 8);
         return b;
       }(),
       "Serialization error: invalid unlinked-constraint manifest length"},
      {"overflow", [&] {
         std::vector<std::uint8_t> b = saved;
         const std::vector<std::uint8_t> l = u64le(~std::uint64_t{0} - 10);
         std::copy(l.begin(), l.end(), b.begin() + 8);
         return b;
       }(),
       "Serialization error: invalid unlinked-constraint manifest length"},
      {"trigger 0", artifact("QNLMOD04", with_trigger0, body),
       "Serialization error: invalid unlinked-constraint boundary-trigger request"},
      {"trigger 3", artifact("QNLMOD04", with_trigger3, body),
       "Serialization error: invalid unlinked-constraint boundary-trigger request"},
      {"extra byte", artifact("QNLMOD03", extra, body),
       manifest_error + "Slice had bytes remaining after deserialization"},
      {"no names without a slot", artifact("QNLMOD03", without_slot({}), body),
       manifest_error + "an empty list of grammars bound without a slot"},
      {"a name twice without a slot", artifact("QNLMOD03", without_slot({"x", "x"}), body),
       "Serialization error: duplicate unlinked-constraint grammar bound without a slot"},
      {"a slot bound without a slot", artifact("QNLMOD03", without_slot({"t"}), body),
       "Serialization error: unlinked-constraint grammar \"t\" bound without a slot has a compiled slot"},
      {"variant 3", artifact("QNLMOD03", with_binding(3, {}), body),
       manifest_error + "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"2^60 ids", artifact("QNLMOD03", huge, body), manifest_error + "unexpected end of input"},
      {"tokens [4, 4]", artifact("QNLMOD03", with_binding(2, ids({4, 4})), body),
       "Serialization error: unlinked-constraint exact-token binding contains duplicate IDs"},
      {"nested header", artifact("QNLMOD03", with_binding(0, nested_bad), body),
       "Serialization error: invalid unlinked-constraint artifact header"},
  };
  for (const Case& c : cases) {
    Result<UnlinkedConstraint> loaded = UnlinkedConstraint::load(c.bytes);
    ASSERT_FALSE(loaded.has_value()) << c.label;
    EXPECT_EQ(loaded.error().display(), c.message) << c.label;
  }
  // One body byte more than the manifest reaches the body loader.
  std::vector<std::uint8_t> one_byte = artifact("QNLMOD03", region, {0});
  Result<UnlinkedConstraint> cut = UnlinkedConstraint::load(one_byte);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().message().find("invalid unlinked-constraint"), std::string::npos) << cut.error().display();
  // Tokens [9, 4] load as [4, 9] (then fail the slot manifest: 9 is in no vocabulary).
  Result<UnlinkedConstraint> sorted = UnlinkedConstraint::load(artifact("QNLMOD03", with_binding(2, ids({1, 0})), body));
  ASSERT_TRUE(sorted.has_value()) << sorted.error().display();
  const auto& held = *std::get<std::shared_ptr<const std::vector<std::uint32_t>>>(sorted->bindings().at("t"));
  EXPECT_EQ(held, (std::vector<std::uint32_t>{0, 1}));
}

TEST(UnlinkedArtifact, LoadWithVocab) {
  const std::vector<std::uint8_t> saved = *token_slot_value(kBoundaryTriggerNotGiven).save();
  EXPECT_TRUE(UnlinkedConstraint::load_with_vocab(saved, fixed_vocab()).has_value());
  std::vector<std::pair<TokenId, std::string>> entries = {{0, "a"}, {1, "b"}, {2, "ab"}, {3, "("}, {4, ")"}, {5, "(a"}};
  const Vocab exact = Vocab::create_with_exact_token_ids(entries, std::vector<TokenId>{40});
  Result<UnlinkedConstraint> refused = UnlinkedConstraint::load_with_vocab(saved, exact);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Serialization);
}

// Nested artifacts deeper than the record bound fail without recursing.
// The bound is read where each nested record is entered.
TEST(UnlinkedArtifact, NestingBound) {
  const test_support::ScopedEnv depth("QUENLOR_RECORD_MAX_DEPTH", "3");
  const std::vector<std::uint8_t> leaf = *token_slot_value(kBoundaryTriggerNotGiven).save();
  const std::uint64_t length = leaf[8];
  const std::vector<std::uint8_t> region(leaf.begin() + 16, leaf.begin() + 16 + length);
  const std::vector<std::uint8_t> body(leaf.begin() + 16 + length, leaf.end());
  std::vector<std::uint8_t> nested = leaf;
  for (int depth = 0; depth < 5; ++depth) {
    std::vector<std::uint8_t> m(region.begin(), region.end() - 8);
    const std::vector<std::uint8_t> one = u64le(1);
    m.insert(m.end(), one.begin(), one.end());
    m.insert(m.end(), one.begin(), one.end());
    m.push_back('t');
    m.insert(m.end(), {0, 0, 0, 0});
    const std::vector<std::uint8_t> n = u64le(nested.size());
    m.insert(m.end(), n.begin(), n.end());
    m.insert(m.end(), nested.begin(), nested.end());
    nested = artifact("QNLMOD03", m, body);
  }
  Result<UnlinkedConstraint> loaded = UnlinkedConstraint::load(nested);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().display(), "Serialization error: unlinked-constraint artifact nesting exceeds 3 levels");
}

}  // namespace
}  // namespace quenlor
