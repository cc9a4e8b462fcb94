// The template-parser wire at the byte level, on hand-built parsers: the
// varint rules, the exact bytes of the smallest body, the label mapping of
// each phase, the decoder's refusals, composition and embedding blocks with
// their program sharing, the load budgets on both sides, the "TPX1"
// envelope and the core record's program list.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/parser_dwa/templates/commit_template_record.h"
#include "quenlor/parser_dwa/templates/compile_dfa.h"
#include "runtime/constraint/constraint.h"
#include "runtime/parser_backend/composition.h"
#include "runtime/parser_backend/embedding.h"
#include "runtime/parser_backend/switches.h"
#include "runtime/parser_backend/wire/wire.h"

namespace quenlor::runtime::parser_backend::wire {
namespace wire_codec_test {

using Bytes = std::vector<std::uint8_t>;
using finite_automata::DFA;
using finite_automata::DFAState;
using finite_automata::Label;
using parser_dwa::templates::kAnyStateLabel;
using parser_dwa::templates::push_label;

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
const Bytes kMagic = {'T', 'P', 'R', '7'};
const Bytes kEmptyProgram = {0, 0, 0, 0, 0, 0};

CommitTemplateDfas empty_program() { return {DFA({}, 0), DFA({}, 0), DFA({}, 0), {}, {}, {}}; }

// Pops `symbol` (or any symbol) and accepts.
CommitTemplateDfas pop_one(Label symbol) {
  CommitTemplateDfas p = empty_program();
  p.pop = DFA({DFAState{false, {{symbol, 1}}}, DFAState{true, {}}}, 0);
  p.pop_to_read = {std::nullopt, std::nullopt};
  p.pop_to_push = {std::nullopt, std::nullopt};
  return p;
}

// Pops `symbol`, then pushes `pushed`.
CommitTemplateDfas pop_push(std::uint32_t symbol, std::uint32_t pushed) {
  CommitTemplateDfas p = pop_one(static_cast<Label>(symbol));
  p.pop.states[1].is_accepting = false;
  p.pop_to_push = {std::nullopt, 0u};
  p.push = DFA({DFAState{false, {{push_label(pushed), 1}}}, DFAState{true, {}}}, 0);
  return p;
}

std::shared_ptr<const CommitTemplateDfas> shared(CommitTemplateDfas p) {
  return std::make_shared<const CommitTemplateDfas>(std::move(p));
}

// Only the fields the encoder reads.
TemplateParser parser_of(std::uint32_t states, std::uint32_t terminals, CommitTemplateDfas completion,
                         std::set<std::uint32_t> skips = {}) {
  TemplateParser parser;
  parser.state_count = states;
  parser.terminal_count = terminals;
  parser.skip_terminals = std::move(skips);
  parser.completion_template = shared(std::move(completion));
  return parser;
}

// The counting walk sees what the writing one counts.
void expect_counted_as_written(const TemplateParser& parser,
                               std::span<const std::shared_ptr<const CommitTemplateDfas>> templates) {
  compact::EncodedTotals written;
  (void)compact::encode(parser, templates, nullptr, &written);
  const compact::EncodedTotals counted = compact::count(parser, templates, nullptr);
  EXPECT_EQ(counted.states, written.states);
  EXPECT_EQ(counted.edges, written.edges);
  EXPECT_EQ(counted.views, written.views);
  EXPECT_EQ(counted.link_bytes, written.link_bytes);
}

// The compile's refusal of the same parser: its message, with its variables.
std::string compile_refusal(const TemplateParser& parser,
                            std::span<const std::shared_ptr<const CommitTemplateDfas>> templates) {
  const std::optional<Error> refused = load_budget_refusal(parser, templates, nullptr, "; advice");
  if (!refused) return "fits";
  std::string text = refused->display();
  for (const std::string& variable : refused->limit_variables()) text += " [" + variable + "]";
  return text;
}

std::string decode_error(const Bytes& bytes) {
  auto seed = compact::decode(bytes);
  return seed ? std::string("decoded") : seed.error();
}

TEST(TemplateWireCodec, Varints) {
  struct Case {
    Bytes bytes;
    std::optional<std::uint32_t> value;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{0x00}, 0u, ""},
      {{0x7F}, 0x7Fu, ""},
      {{0x80, 0x01}, 0x80u, ""},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 0xFFFFFFFFu, ""},
      {{0x80, 0x00}, std::nullopt, "noncanonical template varint"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x10}, std::nullopt, "template varint overflows u32"},
      {{0x80}, std::nullopt, "truncated template parser section"},
      {{}, std::nullopt, "truncated template parser section"},
  };
  for (const Case& c : cases) {
    compact::Input in(c.bytes);
    auto value = in.varint();
    if (c.value) {
      ASSERT_TRUE(value.has_value()) << value.error();
      EXPECT_EQ(*value, *c.value);
      EXPECT_EQ(in.remaining(), 0u);
    } else {
      ASSERT_FALSE(value.has_value());
      EXPECT_EQ(value.error(), c.error);
    }
  }
  // The encoder writes the shortest form: 300 in two bytes.
  const TemplateParser parser = parser_of(300, 0, empty_program());
  const Bytes bytes = compact::encode(parser, {}, nullptr);
  EXPECT_EQ(Bytes(bytes.begin() + 4, bytes.begin() + 7), (Bytes{0xAC, 0x02, 0x00}));
}

TEST(TemplateWireCodec, SmallestBodyAndItsDecode) {
  const TemplateParser parser = parser_of(1, 0, empty_program());
  const Bytes bytes = compact::encode(parser, {}, nullptr);
  // Header, the empty completion program (every automaton the byte 0, every
  // link list empty), three absent blocks.
  EXPECT_EQ(bytes, concat({kMagic, {1, 0, 0}, kEmptyProgram, {0, 0, 0}}));
  auto seed = compact::decode(bytes);
  ASSERT_TRUE(seed.has_value()) << seed.error();
  EXPECT_EQ(seed->completion, empty_program());
  EXPECT_EQ(seed->completion.pop.start_state, 0u);
  EXPECT_TRUE(seed->templates.has_value());
  EXPECT_TRUE(seed->templates->empty());
  EXPECT_FALSE(seed->composition || seed->embedding || seed->link_grammar);
}

// A body of three terminals over four states: skips 0 and 2, a wildcard
// POP, a READ and a PUSH, two terminals sharing one program.
TEST(TemplateWireCodec, ProgramsRoundTripWithTheirLabels) {
  CommitTemplateDfas mixed = pop_push(1, 3);
  mixed.pop.states[0].transitions.emplace(kAnyStateLabel, 1);
  mixed.read = DFA({DFAState{false, {{2, 1}}}, DFAState{true, {}}}, 0);
  mixed.pop_to_read = {0u, std::nullopt};
  mixed.read_to_push = {std::nullopt, 0u};
  const auto shared_program = shared(pop_one(kAnyStateLabel));
  const std::vector<std::shared_ptr<const CommitTemplateDfas>> templates = {shared_program, shared(mixed),
                                                                           shared_program};
  const TemplateParser parser = parser_of(4, 3, pop_one(0), {0, 2});
  const Bytes bytes = compact::encode(parser, templates, nullptr);
  // Skips gap-coded: count 2, then 0 and the gap 2.
  EXPECT_EQ(Bytes(bytes.begin() + 4, bytes.begin() + 9), (Bytes{4, 3, 2, 0, 2}));
  // The shared wildcard program, written for each terminal: the wildcard is
  // the wire label 4, the alphabet size.
  const Bytes wildcard = {2, 0, 2, 4, 1, 1, 0, 0, 2, 0, 0, 2, 0, 0, 0};
  EXPECT_EQ(Bytes(bytes.begin() + 9, bytes.begin() + 9 + wildcard.size()), wildcard);
  EXPECT_EQ(Bytes(bytes.end() - 3 - 15 - wildcard.size(), bytes.end() - 3 - 15), wildcard);

  auto seed = compact::decode(bytes);
  ASSERT_TRUE(seed.has_value()) << seed.error();
  EXPECT_EQ(seed->state_count, 4u);
  EXPECT_EQ(seed->terminal_count, 3u);
  EXPECT_EQ(seed->skip_terminals, (std::set<std::uint32_t>{0, 2}));
  ASSERT_EQ(seed->templates->size(), 3u);
  for (std::size_t t = 0; t < 3; ++t) EXPECT_EQ(*(*seed->templates)[t], *templates[t]) << t;
  EXPECT_NE((*seed->templates)[0], (*seed->templates)[2]);
  EXPECT_EQ(seed->completion, pop_one(0));
}

// Byte patches of a valid body and hand-written bodies, each with the
// decoder's message.
TEST(TemplateWireCodec, DecoderRefusals) {
  const TemplateParser parser = parser_of(2, 1, empty_program());
  const std::vector<std::shared_ptr<const CommitTemplateDfas>> one = {shared(pop_one(1))};
  const Bytes good = compact::encode(parser, one, nullptr);
  ASSERT_EQ(decode_error(good), "decoded");
  // Header of two states and one terminal without skips.
  const Bytes head = concat({kMagic, {2, 1, 0}});
  auto body = [&](Bytes program) { return concat({head, program, kEmptyProgram, {0, 0, 0}}); };
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty", {}, "truncated template parser section"},
      {"three bytes", {'T', 'P', 'R'}, "truncated template parser section"},
      {"other magic", {'T', 'P', 'R', '6'}, "unsupported template parser format; recompile the pre-release artifact"},
      {"state count 0", concat({kMagic, {0, 0, 0}, kEmptyProgram, {0, 0, 0}}),
       "invalid template parser stack alphabet size"},
      {"state count 0x7FFFFFFE", concat({kMagic, {0xFE, 0xFF, 0xFF, 0xFF, 0x07, 0, 0}, kEmptyProgram, {0, 0, 0}}),
       "invalid template parser stack alphabet size"},
      {"state count 0x7FFFFFFD", concat({kMagic, {0xFD, 0xFF, 0xFF, 0xFF, 0x07, 0, 0}, kEmptyProgram, {0, 0, 0}}),
       "template parser derived certificates exceed the artifact load budget"},
      {"too many skips", concat({kMagic, {2, 1, 2, 0, 1}}), "too many compact skip terminals"},
      {"duplicate skip", concat({kMagic, {2, 2, 2, 0, 0}}), "duplicate compact skip terminal"},
      {"skip outside", concat({kMagic, {2, 1, 1, 1}}), "compact skip terminal outside alphabet"},
      {"skip delta overflow", concat({kMagic, {2, 3, 2, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}}),
       "compact skip delta overflow"},
      {"inventory past the bytes", concat({kMagic, {2, 5, 0}, kEmptyProgram, kEmptyProgram}),
       "compact program inventory exceeds remaining section"},
      {"trailing byte", concat({good, {0}}), "trailing compact parser bytes"},
      {"state count past the bytes", concat({head, {0x7F}, Bytes(20, 0)}),
       "compact template count exceeds remaining section"},
      {"start outside", body({1, 1, 0, 0, 0, 0, 0, 0}), "compact template start outside graph"},
      {"edges past the bytes", body({1, 0, 0x40, 0, 0, 0, 0, 0}),
       "compact template edge count exceeds remaining section"},
      {"duplicate label", body({2, 0, 4, 0, 1, 0, 1, 1, 0, 0, 0, 0, 0, 0}), "duplicate compact template edge label"},
      {"label delta overflow", body({2, 0, 4, 1, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 1, 1, 0, 0, 0, 0, 0, 0}),
       "template edge delta overflow"},
      {"missing target", body({2, 0, 2, 0, 2, 1, 0, 0, 0, 0, 0}), "compact template edge targets a missing state"},
      {"POP label past the wildcard", body({2, 0, 2, 3, 1, 1, 0, 0, 0, 0, 0}),
       "compact template edge outside its phase alphabet"},
      {"READ wildcard", body({0, 2, 0, 2, 2, 1, 1, 0, 0, 0, 0}), "compact template edge outside its phase alphabet"},
      {"PUSH wildcard", body({0, 0, 2, 0, 2, 2, 1, 1, 0, 0, 0}), "compact template edge outside its phase alphabet"},
      {"links past their source", body({1, 0, 1, 0, 0, 2, 0, 0, 0, 0}), "compact phase links exceed source states"},
      {"link to a missing state", body({1, 0, 1, 0, 0, 1, 1, 0, 0}), "compact phase link targets missing state"},
      {"composition flag 2", concat({Bytes(good.begin(), good.end() - 3), {2, 0, 0}}), "invalid composition flag"},
      {"embedding flag 2", concat({Bytes(good.begin(), good.end() - 2), {2, 0}}), "invalid embedding flag"},
      {"link flag 2", concat({Bytes(good.begin(), good.end() - 1), {2}}), "invalid template grammar metadata flag"},
      {"noncanonical flag", concat({Bytes(good.begin(), good.end() - 1), {0x80, 0x00}}),
       "noncanonical template varint"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_error(c.bytes), c.error) << c.name;

  // The wildcard's wire label decodes back to 0x7FFFFFFE.
  auto seed = compact::decode(body({2, 0, 2, 2, 1, 1, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(seed.has_value()) << seed.error();
  EXPECT_EQ((*seed->templates)[0]->pop.states[0].transitions.at(kAnyStateLabel), 1u);
}

// The embedding and link blocks, written by hand after a body without
// blocks.
TEST(TemplateWireCodec, EmbeddingAndLinkBlocks) {
  const TemplateParser bare = parser_of(3, 2, empty_program());
  const std::vector<std::shared_ptr<const CommitTemplateDfas>> two = {shared(pop_one(1)), shared(pop_one(2))};
  const Bytes good = compact::encode(bare, two, nullptr);
  const Bytes prefix(good.begin(), good.end() - 2);  // through the composition flag
  const Bytes finish = {2, 0, 2, 0, 1, 1, 0, 0, 2, 0, 0, 2, 0, 0, 0};  // pop_one(0) over one symbol
  auto with = [&](Bytes block) { return concat({prefix, {1}, block, {0}}); };
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"nullable 2", with({2}), "invalid embedding nullability flag"},
      {"return pop 3", with({1, 3}), "invalid embedding return convention"},
      {"entries above terminals", with({1, 1, 3, 0, 1, 2}), "embedding slot inventory exceeds terminals"},
      {"unordered entries", with({1, 1, 2, 1, 0}), "invalid or unordered embedding slot"},
      {"entry outside", with({1, 1, 1, 2}), "invalid or unordered embedding slot"},
      {"finish alphabet 0", with({1, 1, 1, 0, 0}), "invalid FINISH component alphabet"},
      {"finish alphabet above states", with({1, 1, 1, 0, 4}), "invalid FINISH component alphabet"},
      {"finish label outside its alphabet", concat({prefix, {1, 0, 2, 1, 1, 1, 2, 0, 2, 2, 1, 1, 0, 0, 0, 0, 0, 0}}),
       "compact template edge outside its phase alphabet"},
      {"link metadata over budget", concat({prefix, {0, 1, 0x81, 0x80, 0x80, 0x10}}),
       "template grammar metadata exceeds load budget"},
      {"link metadata past the bytes", concat({prefix, {0, 1, 9, 1}}), "truncated template parser section"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_error(c.bytes), c.error) << c.name;

  auto seed = compact::decode(with(concat({{1, 2, 1, 1, 1}, finish})));
  ASSERT_TRUE(seed.has_value()) << seed.error();
  ASSERT_TRUE(seed->embedding.has_value());
  EXPECT_TRUE(seed->embedding->nullable);
  EXPECT_EQ(seed->embedding->return_pop, 2u);
  EXPECT_EQ(seed->embedding->entries, (std::set<std::uint32_t>{1}));
  EXPECT_EQ(seed->embedding->finish_view.symbols, 1u);
  EXPECT_EQ(*seed->embedding->finish, pop_one(0));

  // And the encoder writes that very block.
  TemplateParser embedded = parser_of(3, 2, empty_program());
  auto embedding = TemplateEmbedding::create(true, 2, {1}, shared(pop_one(0)), 1);
  ASSERT_TRUE(embedding.has_value()) << embedding.error();
  embedded.embedding = std::make_shared<const TemplateEmbedding>(std::move(*embedding));
  EXPECT_EQ(compact::encode(embedded, two, nullptr), with(concat({{1, 2, 1, 1, 1}, finish})));
  expect_counted_as_written(embedded, two);
}

// Views name programs by table index: terminal programs first (a view of
// terminal 1's program names 1), the completion next, then each program
// only views use, once.
TEST(TemplateWireCodec, CompositionSharesProgramsByIdentity) {
  constexpr std::uint32_t kStates = 4;
  const auto t0 = shared(pop_one(0));
  const auto t1 = shared(pop_one(1));
  const auto control = shared(pop_push(2, 3));
  TemplateParser parser = parser_of(kStates, 2, pop_one(3));
  auto view = [](std::shared_ptr<const CommitTemplateDfas> source, std::uint32_t offset, std::uint32_t symbols,
                 std::optional<std::uint32_t> push = std::nullopt) {
    ScopedProgram v;
    v.source = std::move(source);
    v.offset = offset;
    v.symbols = symbols;
    v.append_push = push;
    return v;
  };
  auto composition = std::make_shared<TemplateComposition>();
  composition->control_start = 1;
  composition->outer_views = {view(t0, 0, kStates), view(t1, 0, kStates)};
  composition->views = {view(t1, 0, kStates), view(control, 0, kStates), view(control, 0, kStates, 1u)};
  composition->completion_view = view(parser.completion_template, 0, kStates);
  parser.composition = composition;
  const std::vector<std::shared_ptr<const CommitTemplateDfas>> templates = {t0, t1};
  const Bytes bytes = compact::encode(parser, templates, nullptr);

  auto seed = compact::decode(bytes);
  ASSERT_TRUE(seed.has_value()) << seed.error();
  ASSERT_TRUE(seed->composition.has_value());
  const CompositionSeed& c = *seed->composition;
  EXPECT_EQ(c.control_start, 1u);
  ASSERT_EQ(c.outer_views.size(), 2u);
  ASSERT_EQ(c.views.size(), 3u);
  EXPECT_EQ(c.outer_views[0].source, (*seed->templates)[0]);
  EXPECT_EQ(c.outer_views[1].source, (*seed->templates)[1]);
  EXPECT_EQ(c.views[0].source, (*seed->templates)[1]);
  // The extra program: one object for both views, none of the others.
  EXPECT_EQ(c.views[1].source, c.views[2].source);
  EXPECT_EQ(*c.views[1].source, *control);
  EXPECT_NE(c.views[1].source, (*seed->templates)[0]);
  EXPECT_EQ(c.views[2].append_push, std::optional<std::uint32_t>(1u));
  EXPECT_FALSE(c.views[1].append_push.has_value());
  // The completion view holds a copy of the completion program.
  EXPECT_EQ(*c.completion_view.source, seed->completion);
  EXPECT_NE(c.views[1].domain, nullptr);

  // Written once: the same composition with a third view of that program
  // grows by the view alone (5 bytes).
  composition->views.push_back(view(control, 0, kStates));
  EXPECT_EQ(compact::encode(parser, templates, nullptr).size(), bytes.size() + 5);
  expect_counted_as_written(parser, templates);

  // Installed on a constraint without names or programs: the outer views'
  // programs become the per-terminal list, and no fast forms.
  Constraint target;
  ASSERT_TRUE(std::move(*seed).install(target).has_value());
  ASSERT_NE(target.template_parser, nullptr);
  ASSERT_NE(target.template_parser->composition, nullptr);
  EXPECT_EQ(target.template_dfas_by_terminal.size(), 2u);
  EXPECT_EQ(*target.template_dfas_by_terminal[1], *t1);
  EXPECT_TRUE(target.fast_template_dfas_by_terminal.empty());
  // And writes the bytes it was read from.
  EXPECT_EQ(compact::encode(*target.template_parser, target.template_dfas_by_terminal, nullptr), bytes);

  // Cut and flipped, the composed body fails with messages or installs.
  std::mt19937 rng(11);
  for (std::size_t n = 0; n < bytes.size() + 400; ++n) {
    Bytes hostile = bytes;
    if (n < bytes.size()) {
      hostile.resize(n);
    } else {
      hostile[rng() % hostile.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    }
    try {
      auto decoded = compact::decode(hostile);
      Constraint other;
      if (decoded) (void)std::move(*decoded).install(other);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "input " << n << " threw: " << e.what();
    }
  }

  // A composition without a completion view has no place in the form.
  composition->completion_view.reset();
  auto refused = encode(parser, templates, nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "Serialization error: composed template parser without a completion view cannot be saved");
}

TEST(TemplateWireCodec, ViewRefusals) {
  const TemplateParser bare = parser_of(4, 1, pop_one(3));
  const std::vector<std::shared_ptr<const CommitTemplateDfas>> one = {shared(pop_one(0))};
  const Bytes good = compact::encode(bare, one, nullptr);
  const Bytes prefix(good.begin(), good.end() - 3);
  // Composition: control 0, no extras, the outer view, no views, then the
  // completion view under test; embedding and link flags 0.
  auto with = [&](Bytes completion_view) {
    return concat({prefix, {1, 0, 0}, {0, 0, 4, 1, 0}, {0}, completion_view, {0, 0}});
  };
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"symbols 0", with({0, 0, 0, 1, 0}), "scoped program coordinate outside parser alphabet"},
      {"past the alphabet", with({0, 1, 4, 1, 0}), "scoped program coordinate outside parser alphabet"},
      {"append push outside", with({0, 0, 4, 1, 5}), "scoped program coordinate outside parser alphabet"},
      {"guard 2", with({0, 0, 4, 2, 0}), "invalid scope owner guard"},
      {"source outside", with({2, 0, 4, 1, 0}), "scoped source reference outside dictionary"},
      {"control past views", concat({prefix, {1, 1, 0}, {0, 0, 4, 1, 0}, {0}, {1, 0, 4, 1, 0}, {0, 0}}),
       "composition control offset exceeds inventory"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_error(c.bytes), c.error) << c.name;
  EXPECT_EQ(decode_error(with({1, 0, 4, 1, 0})), "decoded");
}

// What the decoder refuses, the encoder refuses too.
TEST(TemplateWireCodec, LoadBudgetsOnBothSides) {
  // 700,000 states per program, three terminals: past 2,000,000 states.
  CommitTemplateDfas wide = empty_program();
  wide.pop = DFA(std::vector<DFAState>(700'000), 0);
  const auto program = shared(std::move(wide));
  const std::vector<std::shared_ptr<const CommitTemplateDfas>> states = {program, program, program};
  const TemplateParser small = parser_of(2, 3, empty_program());
  auto refused = encode(small, states, nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "Serialization error: template parser exceeds the artifact load budget");
  EXPECT_EQ(decode_error(compact::encode(small, states, nullptr)), "template graph exceeds decoded-state budget");
  EXPECT_EQ(compile_refusal(small, states),
            "Compilation error: resource limit exceeded: the template parser's programs hold 2100000 states, above the "
            "artifact load budget 2000000 (QUENLOR_TEMPLATE_ARTIFACT_MAX_STATES); advice "
            "[QUENLOR_TEMPLATE_ARTIFACT_MAX_STATES]");
  {
    // Raised, the budget holds on both sides alike.
    const test_support::ScopedEnv raised(kTemplateArtifactMaxStatesVariable, "2100000");
    EXPECT_EQ(compile_refusal(small, states), "fits");
    auto saved = encode(small, states, nullptr);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(decode_error(*saved), "decoded");
  }

  // One state with 3,000,000 edges per program: past 8,000,000 edges.
  CommitTemplateDfas dense = empty_program();
  dense.pop = DFA({DFAState{}}, 0);
  for (Label l = 0; l < 3'000'000; ++l) dense.pop.states[0].transitions.emplace_hint(dense.pop.states[0].transitions.end(), l, 0);
  const auto row = shared(std::move(dense));
  const std::vector<std::shared_ptr<const CommitTemplateDfas>> edges = {row, row, row};
  const TemplateParser alphabet = parser_of(3'000'000, 3, empty_program());
  refused = encode(alphabet, edges, nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "Serialization error: template parser exceeds the artifact load budget");
  EXPECT_EQ(decode_error(compact::encode(alphabet, edges, nullptr)), "template graph exceeds decoded-edge budget");
  EXPECT_EQ(compile_refusal(alphabet, edges),
            "Compilation error: resource limit exceeded: the template parser's programs hold 9000000 edges, above the "
            "artifact load budget 8000000 (QUENLOR_TEMPLATE_ARTIFACT_MAX_EDGES); advice "
            "[QUENLOR_TEMPLATE_ARTIFACT_MAX_EDGES]");
  {
    const test_support::ScopedEnv lowered(kTemplateArtifactMaxEdgesVariable, "5999999");
    EXPECT_FALSE(encode(parser_of(3'000'000, 2, empty_program()), {edges.begin(), 2}, nullptr).has_value());
    EXPECT_EQ(decode_error(compact::encode(parser_of(3'000'000, 2, empty_program()), {edges.begin(), 2}, nullptr)),
              "template graph exceeds decoded-edge budget");
  }
  // Two of them fit.
  EXPECT_TRUE(encode(parser_of(3'000'000, 2, empty_program()), {edges.begin(), 2}, nullptr).has_value());
  EXPECT_EQ(compile_refusal(parser_of(3'000'000, 2, empty_program()), {edges.begin(), 2}), "fits");

  // Derived certificates: 80 bytes per state for one terminal.
  const TemplateParser tall = parser_of(0x10000000 / 80 + 1, 0, empty_program());
  refused = encode(tall, {}, nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "Serialization error: template parser exceeds the artifact load budget");
  EXPECT_EQ(decode_error(compact::encode(tall, {}, nullptr)),
            "template parser derived certificates exceed the artifact load budget");
  EXPECT_EQ(compile_refusal(tall, {}),
            "Compilation error: resource limit exceeded: template parser exceeds the artifact load budget; advice");
  EXPECT_TRUE(encode(parser_of(0x10000000 / 80, 0, empty_program()), {}, nullptr).has_value());

  // Control certificates: (4 x 64 + 24) bytes for each of 2^20 states.
  TemplateParser composed = parser_of(1u << 20, 0, pop_one(0));
  auto composition = std::make_shared<TemplateComposition>();
  ScopedProgram control;
  control.source = composed.completion_template;
  control.symbols = 1;
  composition->views.assign(64, control);
  composition->completion_view = control;
  composed.composition = composition;
  refused = encode(composed, {}, nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "Serialization error: template parser exceeds the artifact load budget");
  EXPECT_EQ(decode_error(compact::encode(composed, {}, nullptr)), "composition control certificates exceed load budget");
  EXPECT_NE(compile_refusal(composed, {}), "fits");
  // 58 control views: exactly 256 bytes a state.
  composition->control_start = 6;
  EXPECT_TRUE(encode(composed, {}, nullptr).has_value());
  EXPECT_EQ(compile_refusal(composed, {}), "fits");
}

TEST(TemplateWireCodec, EncoderInvariants) {
  const TemplateParser parser = parser_of(2, 2, empty_program());
  const std::vector<std::shared_ptr<const CommitTemplateDfas>> missing = {shared(pop_one(0)), nullptr};
  EXPECT_THROW(compact::encode(parser, missing, nullptr), InternalInvariantViolation);
  EXPECT_THROW(compact::encode(parser, {missing.begin(), 1}, nullptr), InternalInvariantViolation);
  CommitTemplateDfas sentinel = pop_one(0);
  sentinel.pop_to_read = {0xFFFFFFFFu, std::nullopt};
  const std::vector<std::shared_ptr<const CommitTemplateDfas>> broken = {shared(pop_one(0)), shared(sentinel)};
  EXPECT_THROW(compact::encode(parser, broken, nullptr), InternalInvariantViolation);
}

TEST(TemplateWireCodec, ExternalVocabularyEnvelope) {
  const vocab::Vocab a = vocab::Vocab::create({{0, "x"}, {1, "yz"}});
  const vocab::Vocab b = vocab::Vocab::create({{0, "x"}, {1, "yZ"}});
  const Bytes body = compact::encode(parser_of(1, 0, empty_program()), {}, nullptr);
  const Bytes wrapped = encode_external(body, vocab::vocab_content_digest(a));
  ASSERT_EQ(wrapped.size(), 36 + body.size());
  EXPECT_EQ(Bytes(wrapped.begin(), wrapped.begin() + 4), (Bytes{'T', 'P', 'X', '1'}));
  EXPECT_EQ(Bytes(wrapped.begin() + 36, wrapped.end()), body);
  EXPECT_TRUE(decode_external(wrapped, a).has_value());
  auto error = [](Expected<ParserSeed, std::string> seed) { return seed ? std::string("decoded") : seed.error(); };
  EXPECT_EQ(error(decode_external(wrapped, b)), "template parser artifact does not match the supplied vocabulary");
  EXPECT_EQ(error(decode_external(Bytes(wrapped.begin(), wrapped.begin() + 35), a)),
            "invalid external-vocabulary template parser section");
  Bytes other = wrapped;
  other[3] = '2';
  EXPECT_EQ(error(decode_external(other, a)), "invalid external-vocabulary template parser section");
  // The body's own errors pass through.
  EXPECT_EQ(error(decode_external(concat({wrapped, {0}}), a)), "trailing compact parser bytes");
}

TEST(TemplateWireCodec, CoreProgramsAndTheExternalFlag) {
  const std::vector<std::shared_ptr<const CommitTemplateDfas>> programs = {shared(pop_one(0)), nullptr};
  auto write = [&] {
    Bytes out;
    base::RecordWriter w(out);
    core_programs::serialize(programs, w);
    return out;
  };
  const Bytes full = write();
  EXPECT_EQ(full, parser_dwa::templates::commit_templates_record_bytes(programs));
  base::RecordReader in(full);
  auto read = core_programs::deserialize(in);
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ(*(*read)[0], *programs[0]);
  EXPECT_EQ((*read)[1], nullptr);
  {
    core_programs::ExternalScope external;
    EXPECT_TRUE(core_programs::EXTERNAL);
    EXPECT_EQ(write(), Bytes(8, 0));
    bool other_thread = true;
    std::thread([&] { other_thread = core_programs::EXTERNAL; }).join();
    EXPECT_FALSE(other_thread);
    {
      core_programs::ExternalScope inner(false);
      EXPECT_EQ(write(), full);
    }
    EXPECT_TRUE(core_programs::EXTERNAL);
  }
  EXPECT_FALSE(core_programs::EXTERNAL);
  EXPECT_EQ(write(), full);
}

}  // namespace wire_codec_test
}  // namespace quenlor::runtime::parser_backend::wire
