// Compiled constraints (AUTO, FAST_RUNTIME, BALANCED; fixture and random
// grammars) whose template parser goes through the wire: encoded, decoded
// and installed on a copy with its parser removed, the copy answers every
// mask, acceptance, forced-token and commit question as the compiled
// constraint does, along accepted texts and random walks, and its parser
// equals the compiled one field by field. Then the install's refusals on
// seeds that disagree with the constraint, and hostile bodies.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "quenlor/constraint.h"
#include "quenlor/glr/table/compact.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/parser_dwa/templates/commit_template_record.h"
#include "runtime/constraint/constraint.h"
#include "runtime/parser_backend/embedding.h"
#include "runtime/constraint/table_section.h"
#include "runtime/parser_backend/wire/wire.h"
#include "runtime/state/constraint_state.h"
#include "runtime/tests/lockstep_walk.h"

namespace quenlor::runtime::parser_backend::wire {
namespace wire_install_test {

namespace lockstep = runtime::lockstep;
using lockstep::fill;
using lockstep::has;
using lockstep::TokenPairs;
using lockstep::Words;

struct Case {
  const char* name;
  GrammarSourceKind kind;
  const char* source;
  std::vector<std::string> texts;  // accepted
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"repetition", GrammarSourceKind::Lark, R"(start: "a"+ "b")", {"ab", "aaab"}},
      {"alternatives", GrammarSourceKind::Lark, R"(start: "if" | "else" | "elif" | "end")", {"if", "elif", "end"}},
      {"nesting", GrammarSourceKind::Lark,
       R"g(start: value
value: "[" [value ("," value)*] "]" | "{" [pair ("," pair)*] "}" | NUM
pair: STR ":" value
NUM: /[0-9]+/
STR: /"[a-z]*"/)g",
       {"[1,[2,3],{\"a\":4}]", "{}", "[[]]"}},
      {"ignore", GrammarSourceKind::Lark,
       R"(start: stmt+
stmt: "let" NAME "=" NAME ";"
NAME: /[a-z]+/
%ignore " ")",
       {"let a = b;", "let let = lettuce; let x=y;"}},
      {"arithmetic", GrammarSourceKind::Lark,
       R"g(start: expr
expr: expr "+" term | term
term: term "*" atom | atom
atom: NUM | "(" expr ")"
NUM: /[0-9]+/
WS: /[ ]+/
%ignore WS)g",
       {"1 + 2*3", "(1+2)*3", "((7))"}},
      {"schema_object", GrammarSourceKind::JsonSchema,
       R"({"type":"object","properties":{"a":{"type":"integer"},"b":{"type":"array","items":{"type":"boolean"}}},
           "required":["a"],"additionalProperties":false})",
       {R"({"a": 1})", R"({"a": -12, "b": [true, false]})", R"({"a": 0, "b": []})"}},
  };
  return table;
}

const TokenPairs& vocab_pairs() {
  static const TokenPairs pairs = [] {
    TokenPairs p;
    std::uint32_t id = 0;
    for (int b = 32; b < 127; ++b) p.emplace_back(id++, std::string(1, static_cast<char>(b)));
    for (const char* piece : {"if", "el", "else", "elif", "end", "let", " =", "= ", "ab", "aa", "[1", ",[", "]}", ": ", ", ",
                              "\":", "{\"", "true", "false", "\"a\"", "\"b\"", ":[", "(1", "+2", "*3", "))"}) {
      p.emplace_back(id++, piece);
    }
    return p;
  }();
  return pairs;
}

// The end token lies past the vocabulary's ids.
constexpr std::uint32_t kEndToken = 500;

std::shared_ptr<const Constraint> compile_road(const Case& c, Optimization road, bool with_end = false) {
  const Vocab vocab = Vocab::create(vocab_pairs());
  BuildOptions options;
  options.optimization = road;
  Result<Constraint> compiled = Grammar(c.kind, c.source).compile_with(vocab, options);
  if (!compiled) throw std::runtime_error(compiled.error().display());
  if (with_end) {
    compiled = Constraint::with_end_tokens(std::move(*compiled), {kEndToken});
    if (!compiled) throw std::runtime_error(compiled.error().display());
  }
  return std::make_shared<const Constraint>(std::move(*compiled));
}

std::shared_ptr<const Constraint> compile_auto(const Case& c) { return compile_road(c, Optimization::Auto); }

std::vector<std::uint8_t> encoded(const Constraint& c) {
  auto bytes = encode(*c.template_parser, c.template_dfas_by_terminal, c.template_link_grammar.get());
  if (!bytes) throw std::runtime_error(bytes.error().display());
  return std::move(*bytes);
}

// The constraint as a load leaves it before the seed comes in: no parser,
// no programs, no fast forms, no link grammar.
Constraint without_parser(const Constraint& c) {
  Constraint copy = c;
  copy.template_parser.reset();
  copy.template_dfas_by_terminal.clear();
  copy.fast_template_dfas_by_terminal.clear();
  copy.template_link_grammar.reset();
  copy.saved.serialized_artifact_cache.reset();
  return copy;
}

// Through the artifact section, in its envelope when `external`.
std::shared_ptr<const Constraint> reinstalled(const Constraint& c, bool external = false) {
  const Vocab vocab = Vocab::create(vocab_pairs());
  auto section = encode_parser_section(c, external ? std::optional(vocab::vocab_content_digest(vocab)) : std::nullopt);
  if (!section) throw std::runtime_error(section.error().display());
  EXPECT_EQ(section->size(), encoded(c).size() + (external ? kExternalHeaderBytes : 0));
  Constraint copy = without_parser(c);
  if (auto installed = install_parser_section(*section, external ? &vocab : nullptr, copy); !installed) {
    throw std::runtime_error(installed.error());
  }
  // The dynamic rebuild still reads an LR table, which a template-only
  // constraint lacks; the dynamic caches of the copy are the compiled ones.
  if (copy.runtime_backend == ConstraintRuntimeBackend::Static) copy.rebuild_runtime_caches_impl();
  return std::make_shared<const Constraint>(std::move(copy));
}

// Random walks through both constraints, mostly on allowed tokens and now
// and then on a refused one (for the commit errors).
void compare_walks(const std::shared_ptr<const Constraint>& compiled, const std::shared_ptr<const Constraint>& loaded,
                   std::mt19937_64& rng, int walks, int steps) {
  static constexpr std::uint32_t kExtra[] = {kEndToken};
  lockstep::walks_in_lockstep(compiled, loaded, vocab_pairs(),
                              {.walks = walks, .steps = steps, .any_one_in = 5, .extra = kExtra}, rng, "",
                              lockstep::expect_same);
}

void expect_same_parser(const Constraint& want, const Constraint& got, const std::string& name) {
  const TemplateParser& a = *want.template_parser;
  const TemplateParser& b = *got.template_parser;
  EXPECT_EQ(a.state_count, b.state_count) << name;
  EXPECT_EQ(a.terminal_count, b.terminal_count) << name;
  EXPECT_EQ(a.skip_terminals, b.skip_terminals) << name;
  EXPECT_EQ(*a.completion_template, *b.completion_template) << name;
  EXPECT_EQ(a.domains.size(), b.domains.size()) << name;
  EXPECT_EQ(a.possible, b.possible) << name;
  EXPECT_EQ(a.unconditional, b.unconditional) << name;
  EXPECT_EQ(b.composition, nullptr) << name;
  ASSERT_EQ(a.embedding == nullptr, b.embedding == nullptr) << name;
  if (a.embedding) {
    EXPECT_EQ(a.embedding->nullable, b.embedding->nullable) << name;
    EXPECT_EQ(a.embedding->return_pop, b.embedding->return_pop) << name;
    EXPECT_EQ(a.embedding->entries, b.embedding->entries) << name;
    EXPECT_EQ(*a.embedding->finish, *b.embedding->finish) << name;
    EXPECT_EQ(a.embedding->finish_view.symbols, b.embedding->finish_view.symbols) << name;
  }
  ASSERT_EQ(want.template_link_grammar == nullptr, got.template_link_grammar == nullptr) << name;
  if (want.template_link_grammar) EXPECT_TRUE(*want.template_link_grammar == *got.template_link_grammar) << name;
  EXPECT_EQ(parser_dwa::templates::commit_templates_record_bytes(want.template_dfas_by_terminal),
            parser_dwa::templates::commit_templates_record_bytes(got.template_dfas_by_terminal))
      << name;
  ASSERT_EQ(want.fast_template_dfas_by_terminal.size(), got.fast_template_dfas_by_terminal.size()) << name;
  for (std::size_t t = 0; t < got.fast_template_dfas_by_terminal.size(); ++t) {
    EXPECT_EQ(want.fast_template_dfas_by_terminal[t] == nullptr, got.fast_template_dfas_by_terminal[t] == nullptr)
        << name << " terminal " << t;
  }
  EXPECT_FALSE(got.table.table.has_value()) << name;
}

struct Road {
  const char* name;
  Optimization optimization;
  bool with_end;
};
const Road kRoads[] = {{"auto", Optimization::Auto, false},
                       {"auto+end", Optimization::Auto, true},
                       {"fast_runtime", Optimization::FastRuntime, false},
                       {"balanced+end", Optimization::Balanced, true}};

TEST(TemplateWireInstall, ReinstalledParsersAnswerAsCompiled) {
  std::size_t embedded = 0, linked = 0, with_effects = 0;
  for (const Road& road : kRoads) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(std::string(c.name) + " " + road.name);
    const auto compiled = compile_road(c, road.optimization, road.with_end);
    embedded += compiled->template_parser && compiled->template_parser->embedding ? 1 : 0;
    linked += compiled->template_link_grammar ? 1 : 0;
    with_effects += compiled->template_link_grammar && compiled->template_link_grammar->flat->stack_effects ? 1 : 0;
    // BALANCED runs the dynamic engine over the template parser.
    ASSERT_EQ(compiled->runtime_backend, road.optimization == Optimization::Balanced
                                             ? ConstraintRuntimeBackend::Dynamic
                                             : ConstraintRuntimeBackend::Static);
    ASSERT_NE(compiled->template_parser, nullptr);
    const auto loaded = reinstalled(*compiled, road.with_end);
    expect_same_parser(*compiled, *loaded, c.name);
    // The installed parser writes the same bytes again.
    EXPECT_EQ(encoded(*loaded), encoded(*compiled));

    for (const std::string& text : c.texts) {
      ConstraintState want = start(compiled);
      ConstraintState got = start(loaded);
      lockstep::text_in_lockstep(want, got, text, "", lockstep::expect_same);
      if (::testing::Test::HasFatalFailure()) return;
      EXPECT_TRUE(got.is_accepting()) << text;
    }

    std::mt19937_64 rng(97);
    compare_walks(compiled, loaded, rng, 10, 16);
    if (::testing::Test::HasFatalFailure()) return;
  }
  }
  // The fixtures reach the embedding and link-grammar blocks.
  EXPECT_GT(embedded, 0u);
  EXPECT_GT(linked, 0u);
  EXPECT_EQ(with_effects, linked) << "every compiled link grammar carries its stack effects";
}

// A random Lark grammar over a few literal and pattern terminals: rules of
// sequences with alternatives, optionals, repetitions and references to
// later rules (so recursion only through groups that may be skipped).
std::string random_grammar(std::mt19937_64& rng) {
  static const char* const kAtoms[] = {"\"a\"", "\"b\"", "\"ab\"", "\"(\"", "\")\"", "\",\"", "NUM", "NAME"};
  const int rules = 2 + static_cast<int>(rng() % 3);
  std::string out;
  for (int r = 0; r < rules; ++r) {
    out += r == 0 ? "start:" : "r" + std::to_string(r) + ":";
    const int alternatives = 1 + static_cast<int>(rng() % 3);
    for (int a = 0; a < alternatives; ++a) {
      if (a) out += " |";
      const int items = 1 + static_cast<int>(rng() % 3);
      for (int i = 0; i < items; ++i) {
        std::string item = kAtoms[rng() % std::size(kAtoms)];
        if (r + 1 < rules && rng() % 3 == 0) item = "r" + std::to_string(r + 1 + rng() % (rules - r - 1));
        if (rules > 1 && r > 0 && rng() % 6 == 0) item = "(\"(\" r1 \")\")?";
        switch (rng() % 5) {
          case 0: item += "*"; break;
          case 1: item = "[" + item + "]"; break;
          case 2: item = "(" + item + " \",\")+"; break;
          default: break;
        }
        out += " " + item;
      }
    }
    out += "\n";
  }
  out += "NUM: /[0-9]+/\nNAME: /[a-z]+/\n";
  if (rng() % 2) out += "%ignore \" \"\n";
  return out;
}

TEST(TemplateWireInstall, RandomGrammarsRoundTrip) {
  std::mt19937_64 rng(4242);
  test_support::ScopedEnv validate("QUENLOR_VALIDATE_TEMPLATE_WIRE", "1");
  std::size_t checked = 0;
  for (int g = 0; g < 30; ++g) {
    const std::string source = random_grammar(rng);
    SCOPED_TRACE(source);
    const Case c{"random", GrammarSourceKind::Lark, source.c_str(), {}};
    std::shared_ptr<const Constraint> compiled;
    try {
      compiled = compile_road(c, Optimization::Auto, g % 2 == 1);
    } catch (const std::runtime_error&) {
      continue;  // a grammar the front end or the compile refuses
    }
    ::testing::internal::CaptureStderr();
    const auto loaded = reinstalled(*compiled, g % 3 == 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[quenlor/validate][template_parser_wire] exact_graphs=true"), std::string::npos) << err;
    expect_same_parser(*compiled, *loaded, source);
    ++checked;
    compare_walks(compiled, loaded, rng, 4, 10);
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_GE(checked, 20u);
}

TEST(TemplateWireInstall, ValidationSwitchChecksAndReports) {
  const auto compiled = compile_auto(cases()[2]);
  test_support::ScopedEnv validate("QUENLOR_VALIDATE_TEMPLATE_WIRE", "");
  ::testing::internal::CaptureStderr();
  const std::vector<std::uint8_t> bytes = encoded(*compiled);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[quenlor/validate][template_parser_wire] exact_graphs=true templates=" +
                     std::to_string(compiled->template_dfas_by_terminal.size()) +
                     " bytes=" + std::to_string(bytes.size()) + "\n");
}

// A seed that disagrees with the constraint it is installed on.
TEST(TemplateWireInstall, Refusals) {
  const auto compiled = compile_auto(cases()[3]);
  const std::vector<std::uint8_t> bytes = encoded(*compiled);
  auto fresh = [&] {
    auto seed = compact::decode(bytes);
    if (!seed) throw std::runtime_error(seed.error());
    return std::move(*seed);
  };
  auto refusal = [](ParserSeed seed, Constraint target) {
    auto installed = std::move(seed).install(target);
    return installed ? std::string("installed") : installed.error();
  };
  const Constraint bare = without_parser(*compiled);

  // Programs already in the core record, even of the right count.
  Constraint duplicate = bare;
  duplicate.template_dfas_by_terminal = compiled->template_dfas_by_terminal;
  EXPECT_EQ(refusal(fresh(), duplicate), "compact template artifact has duplicate core parser programs");

  // Terminal names of another count; no names skip the check.
  Constraint names = bare;
  names.terminal_display_names.push_back("EXTRA");
  EXPECT_EQ(refusal(fresh(), names), "template parser terminal coordinate disagrees with lexical metadata");
  Constraint unnamed = bare;
  unnamed.terminal_display_names.clear();
  EXPECT_EQ(refusal(fresh(), unnamed), "installed");

  // A seed without programs over a constraint holding too few.
  ParserSeed no_programs = fresh();
  no_programs.templates.reset();
  Constraint short_inventory = bare;
  short_inventory.template_dfas_by_terminal.assign(compiled->template_dfas_by_terminal.begin(),
                                                   compiled->template_dfas_by_terminal.end() - 1);
  EXPECT_EQ(refusal(std::move(no_programs), short_inventory),
            "template parser terminal count does not match its relation inventory");

  // A finish that pushes the symbol just past the alphabet.
  ParserSeed pushes = fresh();
  ASSERT_TRUE(pushes.embedding.has_value());
  CommitTemplateDfas finish = *pushes.embedding->finish;
  finish.push = finite_automata::DFA(
      {finite_automata::DFAState{false, {{static_cast<finite_automata::Label>(pushes.state_count | 0x80000000u), 1}}},
       finite_automata::DFAState{true, {}}},
      0);
  pushes.embedding->finish = std::make_shared<const CommitTemplateDfas>(std::move(finish));
  const std::string n = std::to_string(pushes.state_count);
  EXPECT_EQ(refusal(std::move(pushes), bare), "template stack symbol " + n + " outside alphabet " + n);

  // A link grammar of another terminal coordinate.
  ParserSeed linked = fresh();
  ASSERT_NE(linked.link_grammar, nullptr);
  auto grammar = std::make_shared<LinkGrammar>(*linked.link_grammar);
  auto flat = std::make_shared<FlatLinkGrammar>(*grammar->flat);
  grammar->terminal_count += 1;
  flat->terminal_count += 1;
  // The stack effects move along: only the parser's coordinate disagrees.
  ASSERT_NE(flat->stack_effects, nullptr);
  auto effects = std::make_shared<compiler::boundary_stack_support::CompilerEffects>(*flat->stack_effects);
  effects->terminals += 1;
  flat->stack_effects = effects;
  grammar->flat = flat;
  linked.link_grammar = grammar;
  EXPECT_EQ(refusal(std::move(linked), bare), "template grammar terminal coordinate disagrees with parser");
  // The decoder checks the same coordinate when it reads the record.
  auto off_coordinate = compact::encode(*compiled->template_parser, compiled->template_dfas_by_terminal, grammar.get());
  auto decoded = compact::decode(off_coordinate);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error(), "template grammar terminal coordinate mismatch");

  // After an install the LR traces are gone, even if the core record had
  // them.
  Constraint with_table = bare;
  with_table.table.table.emplace();
  with_table.table.deferred_rules = std::make_shared<const glr::artifact_serde::DeferredRuleBytes>(
      glr::artifact_serde::DeferredRuleBytes::owned({0, 0, 0, 0, 0, 0, 0, 0}));
  auto seed = fresh();
  ASSERT_TRUE(std::move(seed).install(with_table).has_value());
  EXPECT_FALSE(with_table.table.table.has_value());
  EXPECT_EQ(with_table.table.deferred_rules, nullptr);
  EXPECT_EQ(with_table.fast_template_dfas_by_terminal.size(), with_table.template_dfas_by_terminal.size());
}

// An installed parser that is not the compiled one may stop a step with a
// broken invariant (the parser DWA was built for the other), but runs
// twenty mask and commit steps without harm.
void walk(Constraint target, const std::string& what) {
  try {
    target.rebuild_runtime_caches_impl();
    ConstraintState state = start(std::make_shared<const Constraint>(std::move(target)));
    const TokenPairs& pairs = vocab_pairs();
    for (int step = 0; step < 20 && !state.is_rejected(); ++step) {
      const Words mask = fill(state);
      std::uint32_t next = pairs[(step * 7) % pairs.size()].first;
      for (const auto& [id, bytes] : pairs) {
        if (has(mask, id)) next = id;
      }
      (void)state.is_accepting();
      (void)state.forced();
      if (state.commit_token(next)) break;
    }
  } catch (const Abort&) {
  } catch (const std::exception& e) {
    ADD_FAILURE() << what << " stopped with " << e.what();
  }
}

// Cut and flipped bodies of compiled parsers: the decode answers with a
// seed or a message, a seed either installs or is refused with one, and
// nothing throws.
TEST(TemplateWireInstall, HostileBodiesFailWithMessages) {
  std::mt19937_64 rng(2026);
  std::size_t refused = 0, installed = 0;
  for (const std::size_t k : {std::size_t{2}, std::size_t{5}}) {
    const auto compiled = compile_auto(cases()[k]);
    const std::vector<std::uint8_t> good = encoded(*compiled);
    const Constraint bare = without_parser(*compiled);
    auto attempt = [&](const std::vector<std::uint8_t>& bytes, const std::string& what) {
      try {
        auto seed = compact::decode(bytes);
        if (!seed) {
          EXPECT_FALSE(seed.error().empty()) << what;
          ++refused;
          return;
        }
        const bool composed = seed->composition.has_value();
        Constraint target = bare;
        auto done = std::move(*seed).install(target);
        (done ? installed : refused) += 1;
        if (!done) return;
        // The form is canonical: what installs encodes back to its bytes.
        if (!composed) EXPECT_EQ(encoded(target), bytes) << what;
        walk(std::move(target), what);
      } catch (const std::exception& e) {
        ADD_FAILURE() << what << " threw: " << e.what();
      }
    };
    for (std::size_t cut = 0; cut < good.size(); ++cut) {
      attempt(std::vector<std::uint8_t>(good.begin(), good.begin() + cut), "cut at " + std::to_string(cut));
    }
    for (int flip = 0; flip < 1000; ++flip) {
      std::vector<std::uint8_t> bytes = good;
      const std::size_t at = rng() % bytes.size();
      bytes[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      attempt(bytes, "flip at " + std::to_string(at));
    }
  }
  EXPECT_GT(refused, 0u);
  EXPECT_GT(installed, 0u);
}

}  // namespace wire_install_test
}  // namespace quenlor::runtime::parser_backend::wire
