// Boundary candidates of composed constraints: the R1 summary of a
// composition over its components, the flat R1 cache, the composition
// tails against the texts their languages enumerate, the composite
// fingerprint and the deferred summary.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "compiler/boundary/candidates/composition.h"
#include "compiler/boundary/candidates/root_calls.h"
#include "compiler/boundary/candidates/summary.h"
#include "compiler/boundary/candidates/tail.h"
#include "composition.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "result_message.h"
#include "runtime/constraint/composition/link_compose.h"

namespace quenlor {
namespace boundary_composition_test {

using compiler::boundary_candidates::BoundChild;
using compiler::boundary_candidates::BoundaryCandidateFingerprint;
using compiler::boundary_candidates::BoundaryCandidateSummary;
using compiler::boundary_candidates::BoundaryFingerprintForQuery;
namespace bc = compiler::boundary_candidates;
namespace bt = compiler::boundary_tail;
using runtime::Constraint;
using test_support::ScopedEnv;

// None for a parent the template road refuses (the random tests skip it).
std::optional<Constraint> try_template_parent(const Vocab& vocab, const std::string& source) {
  ScopedEnv native("QUENLOR_DYNAMIC_TEMPLATE_DFA", "1");
  Result<runtime::DynamicConstraint> compiled = compile_dynamic_constraint(Grammar(GrammarSourceKind::Qlor, source), vocab);
  if (!compiled) return std::nullopt;
  return compiled->primary();
}

Constraint template_parent(const Vocab& vocab, const std::string& source) {
  std::optional<Constraint> compiled = try_template_parent(vocab, source);
  if (!compiled) throw std::runtime_error("template road refuses " + source);
  return std::move(*compiled);
}

std::shared_ptr<const Constraint> static_child(const Vocab& vocab, const std::string& ebnf) {
  Result<std::shared_ptr<const Constraint>> compiled = compile_shared(Grammar(GrammarSourceKind::Ebnf, ebnf), vocab, {});
  if (!compiled) throw std::runtime_error(compiled.error().message() + " in " + ebnf);
  return *compiled;
}

std::shared_ptr<const Constraint> compose(const Constraint& parent, const std::shared_ptr<const Constraint>& child,
                                          const Vocab& vocab) {
  auto composed = runtime::link::compose_owned(parent, {{"g", child}}, vocab);
  if (!composed) throw std::runtime_error(composed.error().message());
  return std::make_shared<const Constraint>(std::move(composed->constraint));
}

std::uint32_t slot_named(const Constraint& parent, const std::string& name) {
  for (const runtime::LateGrammarSlot& slot : parent.composition.late_grammar_slots) {
    if (slot.name == name) return slot.terminal_id;
  }
  throw std::runtime_error("no slot " + name);
}

std::vector<std::uint32_t> ids_of(const BoundaryCandidateSummary& s, const Vocab& vocab) {
  const auto* known = std::get_if<BoundaryCandidateSummary::Known>(&s.value);
  if (!known) return {9999};
  return known->tokens.canonical_ids([&](auto&& f) {
    for (std::size_t i = 0; i < vocab.entries().size(); ++i) f(vocab.entries().id_at(i), vocab.entries().bytes_at(i));
  });
}

std::vector<std::uint32_t> r1_ids(const bt::ModuleSummaryR1& s, const Vocab& vocab) {
  base::U8Set tail = s.summary.tail_to_return.bytes;
  tail.union_with(s.summary.tail_to_event.bytes);
  return bc::candidate_ids_for_r1(vocab, tail, compiler::BoundarySettings::read());
}

// ---- Against the enumerated texts.

// A random finite composition: the parent's alternatives are sequences of
// literals, calls of the bound child "g" and, sometimes, of the open slot
// "h" (an event); the child's are literals.
struct RandomComposition {
  std::vector<std::vector<std::string>> parent;  // items: a literal, "<g>" or "<h>"
  std::vector<std::string> child;
  std::string parent_source, child_source;

  const std::string& root_source() const { return parent_source; }
  std::string trace() const { return parent_source + " with " + child_source; }
};

std::string literal(std::mt19937& rng, int max_len) {
  std::string out;
  for (int n = 1 + static_cast<int>(rng() % static_cast<unsigned>(max_len)); n > 0; --n) out.push_back("abcd"[rng() % 4]);
  return out;
}

RandomComposition random_composition(std::mt19937& rng, bool with_event) {
  RandomComposition out;
  bool called = false, evented = false;
  for (int a = 1 + static_cast<int>(rng() % 3); a > 0; --a) {
    std::vector<std::string> items;
    for (int i = 1 + static_cast<int>(rng() % 3); i > 0; --i) {
      const unsigned kind = rng() % 5;
      if (kind < 2) {
        items.push_back("<g>");
        called = true;
      } else if (kind == 2 && with_event) {
        items.push_back("<h>");
        evented = true;
      } else {
        items.push_back(literal(rng, 2));
      }
    }
    out.parent.push_back(std::move(items));
  }
  if (!called) out.parent.push_back({"<g>"});
  if (with_event && !evented) out.parent.push_back({literal(rng, 1), "<h>"});
  for (int a = 1 + static_cast<int>(rng() % 3); a > 0; --a) {
    std::string c = literal(rng, 3);
    if (std::find(out.child.begin(), out.child.end(), c) == out.child.end()) out.child.push_back(std::move(c));
  }
  out.parent_source = "qlor 1; start s; extern grammar g;";
  if (with_event) out.parent_source += " extern grammar h;";
  out.parent_source += " nt s =";
  for (std::size_t a = 0; a < out.parent.size(); ++a) {
    out.parent_source += a == 0 ? " " : " | ";
    for (const std::string& item : out.parent[a]) {
      out.parent_source += item == "<g>" ? "g " : item == "<h>" ? "h " : "\"" + item + "\" ";
    }
  }
  out.parent_source += ";";
  out.child_source = "root ::= ";
  for (std::size_t a = 0; a < out.child.size(); ++a) out.child_source += (a == 0 ? "\"" : " | \"") + out.child[a] + "\"";
  return out;
}

// Every text between two boundaries (the start or an event, and an event or
// the end), with the child's texts in place of its calls.
std::set<std::string> boundary_texts(const RandomComposition& g) {
  std::set<std::string> out;
  for (const auto& alternative : g.parent) {
    std::set<std::string> segment{""};
    for (const std::string& item : alternative) {
      if (item == "<h>") {
        out.insert(segment.begin(), segment.end());
        segment = {""};
        continue;
      }
      std::set<std::string> next;
      for (const std::string& s : segment) {
        if (item == "<g>") {
          for (const std::string& c : g.child) next.insert(s + c);
        } else {
          next.insert(s + item);
        }
      }
      segment = std::move(next);
    }
    out.insert(segment.begin(), segment.end());
  }
  return out;
}

// Tokens some proper prefix of which ends one of `texts`.
std::set<std::uint32_t> crossing(const Vocab& vocab, const std::set<std::string>& texts) {
  std::set<std::uint32_t> out;
  vocab.for_each([&](std::uint32_t id, std::string_view bytes) {
    for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
      const std::string_view u = bytes.substr(0, cut);
      for (const std::string& w : texts) {
        if (w.size() >= u.size() && std::string_view(w).substr(w.size() - u.size()) == u) out.insert(id);
      }
    }
  });
  return out;
}

Vocab random_vocab(std::mt19937& rng) {
  std::vector<std::pair<std::uint32_t, std::string>> tokens;
  std::set<std::string> seen;
  for (const char c : std::string("abcd")) {
    tokens.emplace_back(static_cast<std::uint32_t>(tokens.size()), std::string(1, c));
    seen.insert(std::string(1, c));
  }
  while (tokens.size() < 60) {
    const std::string w = literal(rng, 4);
    if (seen.insert(w).second) tokens.emplace_back(static_cast<std::uint32_t>(tokens.size()), w);
  }
  return Vocab::create(tokens);
}

bool contains_all(const std::vector<std::uint32_t>& got, const std::set<std::uint32_t>& want) {
  return std::all_of(want.begin(), want.end(), [&](std::uint32_t id) { return std::binary_search(got.begin(), got.end(), id); });
}

// `rounds` random vocabularies, each with a grammar from `make` (every other
// one with an open slot); `check` runs on those whose root the template road
// compiles. Returns how many it ran.
template <typename Make, typename Check>
int over_compiled_rounds(unsigned seed, int rounds, Make make, Check check) {
  std::mt19937 rng(seed);
  int checked = 0;
  for (int round = 0; round < rounds; ++round) {
    const Vocab vocab = random_vocab(rng);
    const auto g = make(rng, round % 2 == 1);
    SCOPED_TRACE(g.trace());
    std::optional<Constraint> compiled = try_template_parent(vocab, g.root_source());
    if (!compiled) continue;
    check(vocab, g, *compiled);
    ++checked;
  }
  return checked;
}

TEST(StoredSummary, BalancedCompilesKeepOneTheLinkerCanRead) {
  // "ab" then any number of "c": texts end in b or c, so exactly the tokens
  // with b or c before their last byte can cross the end. A BALANCED compile
  // (the bounded-template road) stores the summary before its template
  // parser is installed; it must still fit the finished constraint, or the
  // linker would read no ids from it. AUTO stores the same one.
  const Vocab vocab = Vocab::create(
      {{0, "a"}, {1, "b"}, {2, "c"}, {3, "ab"}, {4, "ba"}, {5, "ca"}, {6, "abc"}, {7, "aa"}, {9, "cc"}});
  const Grammar grammar(GrammarSourceKind::Ebnf, R"(root ::= "ab" "c"*)");
  for (Optimization road : {Optimization::Balanced, Optimization::Auto}) {
    SCOPED_TRACE(static_cast<int>(road));
    BuildOptions options;
    options.optimization = road;
    Result<std::shared_ptr<const Constraint>> compiled = compile_shared(grammar, vocab, options);
    ASSERT_TRUE(compiled) << compiled.error().message();
    const BoundaryCandidateSummary* held = (*compiled)->composition.boundary_candidate_summary.get();
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(ids_of(*held, vocab), (std::vector<std::uint32_t>{4, 5, 6, 9}));
    EXPECT_EQ(bc::persisted_boundary_candidate_ids(**compiled, vocab), (std::vector<std::uint32_t>{4, 5, 6, 9}));
  }
}

TEST(CompositionBoundaryTails, ContainEveryCrossingToken) {
  const ScopedEnv validate("QUENLOR_VALIDATE_BOUNDARY_R1_FRONTIER", "1");
  const int checked = over_compiled_rounds(5, 40, random_composition, [](const Vocab& vocab, const RandomComposition& g,
                                                                         Constraint& parent) {
    const std::shared_ptr<const Constraint> child = static_child(vocab, g.child_source);
    const std::shared_ptr<const Constraint> composed = compose(parent, child, vocab);
    const std::vector<BoundChild> pairs{{slot_named(parent, "g"), child.get()}};
    const std::set<std::uint32_t> want = crossing(vocab, boundary_texts(g));

    auto summary = bt::summarize_constraint_module_r1(*composed, compiler::BoundarySettings::read());
    ASSERT_TRUE(summary) << summary.error();
    const std::vector<std::uint32_t> composed_ids = r1_ids(*summary, vocab);
    auto r1 = bc::build_composition_boundary_tail_r1(parent, pairs, vocab, compiler::BoundarySettings::read());
    ASSERT_TRUE(r1) << r1.error();
    auto r2 = bc::build_composition_boundary_tail_r2(parent, pairs, vocab, compiler::BoundarySettings::read());
    ASSERT_TRUE(r2) << r2.error();
    EXPECT_TRUE(contains_all(composed_ids, want));
    EXPECT_TRUE(contains_all(r1->candidate_ids, want));
    EXPECT_TRUE(contains_all(r2->candidate_ids, want));
    EXPECT_TRUE(std::includes(r1->candidate_ids.begin(), r1->candidate_ids.end(), r2->candidate_ids.begin(),
                              r2->candidate_ids.end()));
    for (const std::vector<std::uint32_t>* ids :
         std::initializer_list<const std::vector<std::uint32_t>*>{&composed_ids, &r1->candidate_ids, &r2->candidate_ids}) {
      for (const std::uint32_t id : *ids) EXPECT_GE(vocab.get(id)->size(), 2u) << id;
    }
    EXPECT_FALSE(r1->widened || r2->widened || summary->widened);
    // What the linker stores for the composition (R2 here), and the scan of
    // the composed rules.
    auto linked = compose_named_children(parent, {{"g", child}}, vocab, true);
    ASSERT_TRUE(linked) << linked.error().message();
    EXPECT_EQ(ids_of(bc::boundary_candidate_summary(*linked, vocab), vocab), r2->candidate_ids);
    auto rules = bt::retained_table_rules(*linked);
    ASSERT_TRUE(rules) << rules.error();
    const BoundaryCandidateSummary scan = bc::scan_boundary_candidates(*linked, vocab, *rules, {});
    EXPECT_EQ(std::get<BoundaryCandidateSummary::Known>(scan.value).precision,
              runtime::SummaryPrecision::RegularUpperBound);
    EXPECT_TRUE(contains_all(ids_of(scan, vocab), want));
  });
  EXPECT_GE(checked, 30);
}

// A random finite grammar of up to four nonterminals, each calling only
// later ones (so at most four deep), whose last alternative is literal (so
// each is productive); items are literals of 1 to 3 bytes over 4 letters,
// calls, and with `with_event` the open slot "h". Its sentences are kept as
// their segments between events.
struct RandomLeaf {
  std::string source;
  std::set<std::vector<std::string>> sentences;

  const std::string& root_source() const { return source; }
  const std::string& trace() const { return source; }
};

RandomLeaf random_leaf(std::mt19937& rng, bool with_event) {
  using Segments = std::set<std::vector<std::string>>;
  const int count = 1 + static_cast<int>(rng() % 4);
  std::vector<std::vector<std::vector<std::string>>> alternatives(count);  // items: a literal, "<h>" or "<n>"
  RandomLeaf out;
  out.source = "qlor 1; start n0;";
  if (with_event) out.source += " extern grammar h;";
  for (int n = 0; n < count; ++n) {
    const int alts = 1 + static_cast<int>(rng() % 3);
    out.source += " nt n" + std::to_string(n) + " =";
    for (int a = 0; a < alts; ++a) {
      std::vector<std::string> items;
      for (int i = 1 + static_cast<int>(rng() % 3); i > 0; --i) {
        const unsigned kind = a + 1 < alts ? rng() % 4 : 3;
        if (kind == 0 && n + 1 < count) {
          items.push_back("<" + std::to_string(n + 1 + static_cast<int>(rng() % (count - n - 1))) + ">");
        } else if (kind == 1 && with_event) {
          items.push_back("<h>");
        } else {
          items.push_back(literal(rng, 3));
        }
      }
      out.source += a == 0 ? " " : " | ";
      for (const std::string& item : items) {
        out.source += item == "<h>" ? "h " : item[0] == '<' ? "n" + item.substr(1, item.size() - 2) + " " : "\"" + item + "\" ";
      }
      alternatives[n].push_back(std::move(items));
    }
    out.source += ";";
  }
  // Languages from the last nonterminal up; concatenation joins the last
  // segment of one side with the first of the other.
  std::vector<Segments> language(count);
  for (int n = count - 1; n >= 0; --n) {
    for (const auto& items : alternatives[n]) {
      Segments acc{{""}};
      for (const std::string& item : items) {
        const Segments part = item == "<h>" ? Segments{{"", ""}}
                              : item[0] == '<' ? language[std::stoi(item.substr(1))]
                                               : Segments{{item}};
        Segments next;
        for (const auto& a : acc) {
          for (const auto& b : part) {
            std::vector<std::string> joined = a;
            joined.back() += b.front();
            joined.insert(joined.end(), b.begin() + 1, b.end());
            next.insert(std::move(joined));
          }
        }
        acc = std::move(next);
      }
      language[n].insert(acc.begin(), acc.end());
    }
  }
  out.sentences = std::move(language[0]);
  return out;
}

TEST(LeafBoundaryCandidates, ContainEveryCrossingToken) {
  // No bound child: the summary driver's R1 road, R2 of the parent alone and
  // the scan against the tokens that cross a boundary of the enumerated
  // sentences; on these literal grammars both tails are exact.
  const ScopedEnv validate("QUENLOR_VALIDATE_BOUNDARY_R1_FRONTIER", "1");
  const int checked = over_compiled_rounds(17, 60, random_leaf, [](const Vocab& vocab, const RandomLeaf& g,
                                                                   const Constraint& c) {
    std::set<std::string> texts;
    bt::WordList words;
    for (const auto& sentence : g.sentences) {
      for (const std::string& segment : sentence) {
        if (texts.insert(segment).second) words.emplace_back(segment.begin(), segment.end());
      }
    }
    const std::set<std::uint32_t> want = crossing(vocab, texts);

    const std::vector<std::uint32_t> stored = ids_of(bc::boundary_candidate_summary(c, vocab), vocab);
    auto r2 = bc::build_composition_boundary_tail_r2(c, {}, vocab, compiler::BoundarySettings::read());
    ASSERT_TRUE(r2) << r2.error();
    auto rules = bt::retained_table_rules(c);
    ASSERT_TRUE(rules) << rules.error();
    const std::vector<std::uint32_t> scanned = ids_of(bc::scan_boundary_candidates(c, vocab, *rules, {}), vocab);
    for (const std::vector<std::uint32_t>* ids :
         std::initializer_list<const std::vector<std::uint32_t>*>{&stored, &r2->candidate_ids, &scanned}) {
      EXPECT_TRUE(contains_all(*ids, want));
      for (const std::uint32_t id : *ids) EXPECT_GE(vocab.get(id)->size(), 2u) << id;
    }
    EXPECT_TRUE(std::includes(stored.begin(), stored.end(), r2->candidate_ids.begin(), r2->candidate_ids.end()));

    base::U8Set last;
    for (const std::string& w : texts) {
      if (!w.empty()) last.insert(static_cast<std::uint8_t>(w.back()));
    }
    auto r1 = bt::summarize_rules_module_r1(c, {}, {}, compiler::BoundarySettings::read());
    ASSERT_TRUE(r1) << r1.error();
    base::U8Set tail = r1->summary.tail_to_return.bytes;
    tail.union_with(r1->summary.tail_to_event.bytes);
    EXPECT_EQ(tail, last);
    auto two = bt::summarize_rules_module_r2(c, {}, {}, compiler::BoundarySettings::read());
    ASSERT_TRUE(two) << two.error();
    bt::Tail2Language joined = two->summary.tail_to_return;
    joined.join(two->summary.tail_to_event);
    // A token may begin anywhere in the text, so every last byte is also a
    // one-byte tail.
    const bt::Tail2Language exact = bt::Tail2Language::from_words(words);
    EXPECT_EQ(joined.pairs, exact.pairs);
    EXPECT_EQ(joined.single, last);
  });
  EXPECT_GE(checked, 45);
}

TEST(CompositionBoundaryTails, R2MapsOneByteTailsAndPairs) {
  const Vocab vocab = Vocab::create({{0, "a"}, {1, "b"}, {2, "ab"}, {3, "abc"}, {4, "xab"}, {5, "bx"}, {6, "xabq"},
                                     {7, "ba"}, {8, ""}});
  const auto tail = [](std::string single, std::vector<std::string> pairs) {
    bt::Tail2Language t;
    for (const char c : single) t.single.insert(static_cast<std::uint8_t>(c));
    for (const std::string& p : pairs) t.pairs[static_cast<std::uint8_t>(p[0])].insert(static_cast<std::uint8_t>(p[1]));
    return t;
  };
  struct Case {
    const char* name;
    bt::Tail2Language tail;
    std::vector<std::uint32_t> want;
  };
  const std::vector<Case> cases = {
      // The last byte is never cut after; one-byte tokens never cross.
      {"one-byte tail b", tail("b", {}), {5, 7}},
      {"only the pair ab", tail("", {"ab"}), {3, 6}},
      {"both", tail("b", {"ab"}), {3, 5, 6, 7}},
      {"nothing", tail("", {}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bc::candidate_ids_for_r2(vocab, c.tail), c.want);
  }
}

// ---- R1 of a composition and the flat cache.

struct Fixture {
  Vocab vocab = Vocab::create({{0, "a"}, {1, "b"}, {2, "ab"}, {3, "c"}, {4, "abc"}, {5, "x"}, {6, "cx"}, {7, "bx"}});
  Constraint parent = template_parent(vocab, "qlor 1; start s; extern grammar g; nt s = \"x\" g \"c\" | g g;");
  std::shared_ptr<const Constraint> child = static_child(vocab, "root ::= \"ab\"");
  std::shared_ptr<const Constraint> composed = compose(parent, child, vocab);
};

TEST(ComposedModuleR1, LinksOutOfTheParentOnly) {
  const Fixture f;
  const std::uint32_t slot = slot_named(f.parent, "g");
  auto own = bt::summarize_rules_module_r1(*f.child, {}, {}, compiler::BoundarySettings::read());
  ASSERT_TRUE(own);
  auto parent_alone = bt::summarize_rules_module_r1(f.parent, {{slot, own->summary}}, {slot}, compiler::BoundarySettings::read());
  ASSERT_TRUE(parent_alone);
  const auto with_links = [&](std::vector<glr::ScopedSubgrammarLink> links) {
    Constraint c = *f.composed;
    c.composition.static_dynamic_overlay->segmented_parser_links = std::move(links);
    auto s = bt::summarize_constraint_module_r1(c, compiler::BoundarySettings::read());
    EXPECT_TRUE(s) << s.error();
    return *s;
  };
  struct Case {
    const char* name;
    std::vector<glr::ScopedSubgrammarLink> links;
    bt::BytePhaseSummary summary;
    std::uint64_t iterations;
    bool widened;
  };
  const std::uint32_t own_iterations = static_cast<std::uint32_t>(own->iterations);
  const std::vector<Case> cases = {
      {"one link", {{0, slot, 1, 0, 0, false}}, parent_alone->summary, own_iterations + parent_alone->iterations, false},
      // One child bound twice is summarized once and counted twice.
      {"two links to one child", {{0, slot, 1, 0, 0, false}, {0, slot, 1, 0, 0, false}}, parent_alone->summary,
       2 * own_iterations + parent_alone->iterations, false},
      {"a link out of a child", {{0, slot, 1, 0, 0, false}, {1, 0, 1, 0, 0, false}}, bt::BytePhaseSummary::top(),
       own_iterations, true},
      {"a child outside the list", {{0, slot, 7, 0, 0, false}}, {}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bt::ModuleSummaryR1 got = with_links(c.links);
    EXPECT_EQ(got.widened, c.widened);
    if (std::string(c.name) == "a child outside the list") {
      // The child is top: every byte may end the parent's text after it.
      EXPECT_EQ(got.summary.tail_to_return.bytes, base::U8Set::all());
      continue;
    }
    EXPECT_EQ(got.iterations, c.iterations);
    EXPECT_EQ(got.summary, c.summary);
  }
  // The real record's links give the same as binding by hand.
  EXPECT_EQ(bt::summarize_constraint_module_r1(*f.composed, compiler::BoundarySettings::read())->summary, parent_alone->summary);
  // Exits: an open slot of the constraint or of a component below it (the
  // parent component keeps its slot, bound or not).
  EXPECT_FALSE(bt::has_recursive_public_exit(*f.child));
  EXPECT_TRUE(bt::has_recursive_public_exit(f.parent));
  EXPECT_TRUE(f.composed->composition.late_grammar_slots.empty());
  EXPECT_TRUE(bt::has_recursive_public_exit(*f.composed));
  Constraint leaves = *f.composed;
  leaves.composition.static_dynamic_overlay->segmented_parser_components[0].constraint = f.child;
  EXPECT_FALSE(bt::has_recursive_public_exit(leaves));
}

TEST(FlatModuleR1, CachedInTheLinkGrammar) {
  const Fixture f;
  // A fresh link grammar, so the cell starts empty.
  Constraint c = *f.child;
  auto grammar = std::make_shared<runtime::parser_backend::LinkGrammar>(*c.template_link_grammar);
  grammar->flat_boundary_tail_r1 = {};
  c.template_link_grammar = grammar;
  auto identity = bt::flat_r1_identity(c, f.vocab, nullptr);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->link_grammar, grammar.get());
  EXPECT_EQ(identity->terminal_count, c.tokenizer->num_terminals());
  // A fingerprint for this very record is taken; one for a copy is not.
  const Constraint copy = c;
  const BoundaryFingerprintForQuery mine{&c, &f.vocab, BoundaryCandidateFingerprint{}};
  const BoundaryFingerprintForQuery other{&copy, &f.vocab, BoundaryCandidateFingerprint{}};
  EXPECT_EQ(bt::flat_r1_identity(c, f.vocab, &mine)->fingerprint, BoundaryCandidateFingerprint{});
  EXPECT_EQ(bt::flat_r1_identity(c, f.vocab, &other)->fingerprint, identity->fingerprint);

  auto first = bt::summarize_flat_module_r1_reusing_proof(c, f.vocab, nullptr, compiler::BoundarySettings::read());
  ASSERT_TRUE(first);
  const auto* entry = grammar->flat_boundary_tail_r1.get();
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(identity->matches(**entry));
  EXPECT_EQ((*entry)->summary.summary, first->summary);

  // A matching entry answers as it is: a marked one proves no fixed point ran.
  Constraint marked = c;
  auto marked_grammar = std::make_shared<runtime::parser_backend::LinkGrammar>(*grammar);
  marked_grammar->flat_boundary_tail_r1 = {};
  marked.template_link_grammar = marked_grammar;
  auto sentinel = std::make_shared<bt::FlatBoundaryTailR1>();
  sentinel->fingerprint = identity->fingerprint;
  sentinel->nullable = identity->nullable;
  sentinel->terminal_count = identity->terminal_count;
  sentinel->summary = {bt::BytePhaseSummary::top(), 12345, false};
  marked_grammar->flat_boundary_tail_r1.get_or_init([&] { return std::shared_ptr<const bt::FlatBoundaryTailR1>(sentinel); });
  EXPECT_EQ(bt::summarize_flat_module_r1_reusing_proof(marked, f.vocab, nullptr, compiler::BoundarySettings::read())->iterations, 12345u);
  // Another vocabulary content is another identity: computed again, the
  // entry kept.
  const Vocab other_vocab = Vocab::create({{0, "a"}, {1, "b"}, {2, "ab"}, {3, "c"}, {4, "abd"}, {5, "x"}, {6, "cx"}, {7, "bx"}});
  EXPECT_EQ(bt::summarize_flat_module_r1_reusing_proof(marked, other_vocab, nullptr, compiler::BoundarySettings::read())->summary, first->summary);
  EXPECT_EQ(marked_grammar->flat_boundary_tail_r1.get()->get(), sentinel.get());

  // The driver takes the entry's ids, computed once and kept.
  Constraint driven = marked;
  driven.composition.boundary_candidate_summary = {};
  const BoundaryCandidateSummary summary = bc::boundary_candidate_summary(driven, f.vocab);
  // Top's tail names every token of two bytes or more.
  EXPECT_EQ(ids_of(summary, f.vocab), (std::vector<std::uint32_t>{2, 4, 6, 7}));
  ASSERT_NE(sentinel->candidate_ids.get(), nullptr);
  EXPECT_EQ(**sentinel->candidate_ids.get(), (std::vector<std::uint32_t>{2, 4, 6, 7}));

  // Nothing is cached without a link grammar or without expressions.
  auto dynamic = compile_dynamic_constraint(Grammar(GrammarSourceKind::Ebnf, "root ::= \"ab\""), f.vocab);
  ASSERT_TRUE(dynamic);
  EXPECT_FALSE(bt::flat_r1_identity(dynamic->primary(), f.vocab, nullptr));
  EXPECT_TRUE(bt::summarize_flat_module_r1_reusing_proof(dynamic->primary(), f.vocab, nullptr, compiler::BoundarySettings::read()));
  EXPECT_FALSE(bt::flat_r1_identity(*f.composed, f.vocab, nullptr));
}

// ---- The composite fingerprint.

// A copy of the composed record whose link grammar has fresh boundary
// caches (null: no link grammar).
std::shared_ptr<Constraint> with_link_grammar(const Constraint& composed, bool keep = true) {
  auto out = std::make_shared<Constraint>(composed);
  if (!keep) {
    out->template_link_grammar.reset();
    return out;
  }
  auto grammar = std::make_shared<runtime::parser_backend::LinkGrammar>(*composed.template_link_grammar);
  grammar->flat_boundary_tail_r1 = {};
  grammar->deferred_boundary_summary = {};
  out->template_link_grammar = grammar;
  return out;
}

TEST(CompositeFingerprint, ComponentsLinksAndInterface) {
  const Fixture f;
  const std::shared_ptr<Constraint> c = with_link_grammar(*f.composed);
  auto plain = bc::fingerprint_for_constraint_with_component_queries(*c, f.vocab);
  ASSERT_TRUE(plain);
  // Without a link grammar the record has no rules and no fingerprint.
  EXPECT_EQ(bc::fingerprint_for_constraint_with_component_queries(*with_link_grammar(*f.composed, false), f.vocab).error(),
            runtime::SummaryUnavailable::MissingGrammarMetadata);
  const auto& components = c->composition.static_dynamic_overlay->segmented_parser_components;
  auto child_print = bc::fingerprint_for_constraint_with_component_queries(*components[1].constraint, f.vocab);
  ASSERT_TRUE(child_print);
  const auto print_with = [&](std::vector<std::optional<BoundaryFingerprintForQuery>> queries) {
    return *bc::fingerprint_for_constraint_with_component_queries(*c, f.vocab, queries);
  };
  BoundaryCandidateFingerprint bogus;
  bogus.component_semantics[0] = 1;
  // A query that serves gives the same digest as computing; a bogus one
  // shows it was taken; one for another object or vocabulary is ignored.
  const Vocab same_content = f.vocab;
  EXPECT_EQ(print_with({std::nullopt, BoundaryFingerprintForQuery{components[1].constraint.get(), &f.vocab, *child_print}}),
            *plain);
  EXPECT_NE(print_with({BoundaryFingerprintForQuery{components[0].constraint.get(), &f.vocab, bogus}}).component_semantics,
            plain->component_semantics);
  EXPECT_EQ(print_with({BoundaryFingerprintForQuery{&f.parent, &f.vocab, bogus}}), *plain);
  EXPECT_EQ(print_with({BoundaryFingerprintForQuery{components[0].constraint.get(), &same_content, bogus}}), *plain);

  // Links count by content, not order; an open slot is interface only.
  Constraint reordered = *c, relinked = *c, opened = *c;
  auto& links = reordered.composition.static_dynamic_overlay->segmented_parser_links;
  links.push_back({0, 99, 1, 0, 0, true});
  std::reverse(links.begin(), links.end());
  relinked.composition.static_dynamic_overlay->segmented_parser_links.push_back({0, 99, 1, 0, 0, true});
  EXPECT_EQ(*bc::fingerprint_for_constraint_with_component_queries(reordered, f.vocab),
            *bc::fingerprint_for_constraint_with_component_queries(relinked, f.vocab));
  EXPECT_NE(bc::fingerprint_for_constraint_with_component_queries(relinked, f.vocab)->component_semantics,
            plain->component_semantics);
  opened.composition.late_grammar_slots = {{"k", 3}};
  const auto open_print = *bc::fingerprint_for_constraint_with_component_queries(opened, f.vocab);
  EXPECT_EQ(open_print.component_semantics, plain->component_semantics);
  EXPECT_NE(open_print.public_interface, plain->public_interface);
  EXPECT_TRUE(bc::public_interface_matches(*c, *plain));
  EXPECT_FALSE(bc::public_interface_matches(opened, *plain));
  EXPECT_TRUE(bc::public_interface_matches(opened, open_print));
  // The composite interface is not the leaf's.
  EXPECT_NE(plain->public_interface, bc::fingerprint_for_constraint_with_component_queries(f.parent, f.vocab)->public_interface);
}

// The fingerprints of an AUTO leaf over a JSON-like grammar and of a
// composition with it as child, as hex text.
std::string fingerprint_text() {
  std::vector<std::pair<std::uint32_t, std::string>> tokens;
  for (const char* t : {"{", "}", "[", "]", ",", ":", "\"", "a", "b", "1", "2", "\"a", "a\"", "1,", "[1", "{\"", "\":",
                        "x", "xa", "ab"}) {
    tokens.emplace_back(static_cast<std::uint32_t>(tokens.size()), t);
  }
  const Vocab vocab = Vocab::create(tokens);
  const std::shared_ptr<const Constraint> leaf = static_child(
      vocab, "root ::= value\nvalue ::= obj | arr | str | num\nobj ::= \"{\" (str \":\" value (\",\" str \":\" value)*)? \"}\"\n"
             "arr ::= \"[\" (value (\",\" value)*)? \"]\"\nstr ::= \"\\\"\" [ab]* \"\\\"\"\nnum ::= [12]+");
  const Constraint parent = template_parent(vocab, "qlor 1; start s; extern grammar g; nt s = \"x\" g | g \"a\";");
  auto composed = compose_named_children(parent, {{"g", leaf}}, vocab, false);
  if (!composed) return composed.error().message();
  std::string out;
  const Constraint& linked = *composed;
  for (const Constraint* c : {leaf.get(), &linked}) {
    auto print = bc::fingerprint_for_constraint_with_component_queries(*c, vocab);
    if (!print) return "no fingerprint";
    for (const auto* digest : {&print->component_semantics, &print->public_interface, &print->vocabulary}) {
      for (const std::uint8_t b : *digest) {
        out.push_back("0123456789abcdef"[b >> 4]);
        out.push_back("0123456789abcdef"[b & 15]);
      }
      out.push_back(' ');
    }
  }
  return out;
}

TEST(CompositeFingerprint, SameInOtherProcessesAndThreadCounts) {
  // A child process prints its digests; the parent compares its own with
  // those of fresh processes compiling on one and on eight threads.
  if (std::getenv("BOUNDARY_FINGERPRINT_CHILD") != nullptr) {
    std::printf("digests=%s\n", fingerprint_text().c_str());
    return;
  }
  const std::string mine = fingerprint_text();
  ASSERT_EQ(mine.size(), 6u * 65);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (const char* threads : {"1", "8"}) {
    const std::string command = std::string("BOUNDARY_FINGERPRINT_CHILD=1 QUENLOR_COMPILE_THREADS=") + threads + " '" +
                                self + "' --gtest_filter=CompositeFingerprint.SameInOtherProcessesAndThreadCounts";
    FILE* child = popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::string output;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, child) != nullptr) output += buffer;
    EXPECT_EQ(pclose(child), 0) << output;
    EXPECT_NE(output.find("digests=" + mine + "\n"), std::string::npos) << threads << " threads: " << output;
  }
}

// ---- Deferral.

class CountingRecipe final : public bc::DeferredBoundaryRecipe {
 public:
  explicit CountingRecipe(int* runs) : runs_(runs) {}
  std::string debug_string() const override { return "CountingRecipe"; }
  std::optional<BoundaryCandidateSummary> compute() const override {
    ++*runs_;
    return std::nullopt;
  }

 private:
  int* runs_;
};

TEST(DeferredCompositionSummary, ComputedOnceOnFirstNeed) {
  const Fixture f;
  const std::uint32_t slot = slot_named(f.parent, "g");
  const std::vector<BoundChild> pairs{{slot, f.child.get()}};
  const auto components = f.composed->composition.static_dynamic_overlay->segmented_parser_components;
  const std::vector<std::shared_ptr<const Constraint>> parts{components[0].constraint, components[1].constraint};
  auto r2 = bc::build_composition_boundary_tail_r2(*parts[0], pairs, f.vocab, compiler::BoundarySettings::read());
  ASSERT_TRUE(r2);

  // Deferring twice: the first recipe stays.
  const std::shared_ptr<Constraint> c = with_link_grammar(*f.composed);
  EXPECT_TRUE(bc::defer_composition_boundary_candidate_summary_with_queries(*c, f.vocab, parts, {{slot}}, {}));
  EXPECT_FALSE(bc::defer_composition_boundary_candidate_summary_with_queries(*c, f.vocab, parts, {{slot}}, {}));
  EXPECT_FALSE(bc::defer_composition_boundary_candidate_summary_with_queries(*with_link_grammar(*f.composed, false),
                                                                           f.vocab, parts, {{slot}}, {}));
  const auto& held = **c->template_link_grammar->deferred_boundary_summary.get();
  EXPECT_NE(held.recipe->debug_string().find("NativeCompositionBoundaryRecipe"), std::string::npos);
  EXPECT_EQ(held.completed.get(), nullptr);

  // The first reader materializes R2's ids under the deferred fingerprint;
  // the persisted-id reader serves them.
  EXPECT_EQ(bc::persisted_boundary_candidate_ids(*c, f.vocab), r2->candidate_ids);
  ASSERT_NE(held.completed.get(), nullptr);
  EXPECT_EQ(ids_of(**held.completed.get(), f.vocab), r2->candidate_ids);
  EXPECT_EQ(ids_of(bc::boundary_candidate_summary(*c, f.vocab), f.vocab), r2->candidate_ids);

  // R2 declines a parent that ignores a terminal: R1's ids and widening.
  Constraint ignoring = *parts[0];
  ignoring.ignore_terminal = 0;
  const auto ignoring_parent = std::make_shared<const Constraint>(ignoring);
  auto r1 = bc::build_composition_boundary_tail_r1(ignoring, pairs, f.vocab, compiler::BoundarySettings::read());
  ASSERT_TRUE(r1);
  EXPECT_EQ(bc::build_composition_boundary_tail_r2(ignoring, pairs, f.vocab, compiler::BoundarySettings::read()).error(),
            "r2 interface-tail summary declines parent skip/ignore; use r1");
  const bc::NativeCompositionBoundaryRecipe fallback({ignoring_parent, parts[1]}, {{slot}}, f.vocab, {});
  auto fell = fallback.compute();
  ASSERT_TRUE(fell);
  EXPECT_EQ(ids_of(*fell, f.vocab), r1->candidate_ids);
  // Neither tail: a parent without rules.
  Constraint bare;
  bare.template_parser = std::make_shared<runtime::TemplateParser>();
  const bc::NativeCompositionBoundaryRecipe nothing({std::make_shared<const Constraint>(bare), parts[1]}, {{slot}},
                                                    f.vocab, {});
  EXPECT_FALSE(nothing.compute());

  // A recipe without a result leaves the cell empty and never runs again;
  // a filled cell is never materialized.
  int runs = 0;
  const std::shared_ptr<Constraint> empty = with_link_grammar(*f.composed);
  auto holder = std::make_shared<bc::DeferredCompositionSummary>();
  holder->recipe = std::make_unique<const CountingRecipe>(&runs);
  empty->template_link_grammar->deferred_boundary_summary.get_or_init(
      [&] { return std::shared_ptr<const bc::DeferredCompositionSummary>(holder); });
  const Constraint sharing = *empty;
  bc::materialize_deferred_composition_boundary_summary(*empty);
  bc::materialize_deferred_composition_boundary_summary(sharing);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(empty->composition.boundary_candidate_summary.get(), nullptr);
  Constraint filled = *with_link_grammar(*f.composed);
  filled.composition.boundary_candidate_summary.get_or_init(
      [] { return BoundaryCandidateSummary{BoundaryCandidateSummary::Unknown{runtime::SummaryUnavailable::Disabled}}; });
  int other_runs = 0;
  auto other_holder = std::make_shared<bc::DeferredCompositionSummary>();
  other_holder->recipe = std::make_unique<const CountingRecipe>(&other_runs);
  filled.template_link_grammar->deferred_boundary_summary.get_or_init(
      [&] { return std::shared_ptr<const bc::DeferredCompositionSummary>(other_holder); });
  bc::materialize_deferred_composition_boundary_summary(filled);
  EXPECT_EQ(other_runs, 0);
}

// ---- The linker's composition summary.

const bc::DeferredCompositionSummary* deferred_of(const Constraint& c) {
  const auto* held = c.template_link_grammar ? c.template_link_grammar->deferred_boundary_summary.get() : nullptr;
  return held ? held->get() : nullptr;
}

TEST(LinkedCompositionSummary, DeferredToItsFirstReader) {
  const Vocab vocab = Vocab::create({{0, "a"}, {1, "b"}, {2, "ab"}, {3, "c"}, {4, "abc"}, {5, "x"}, {6, "cx"},
                                     {7, "bx"}, {8, " "}, {9, "b "}, {10, " x"}, {11, "xa"}});
  const std::shared_ptr<const Constraint> child = static_child(vocab, "root ::= \"ab\"");
  struct Case {
    const char* name;
    const char* parent;
    bool install;
    bool r2;  // R2 serves; else it declines and R1 does
  };
  const Case cases[] = {
      {"linked", "qlor 1; start s; extern grammar g; nt s = \"x\" g \"c\" | g g;", false, true},
      {"installed", "qlor 1; start s; extern grammar g; nt s = \"x\" g \"c\" | g g;", true, true},
      {"a parent that ignores", "qlor 1; start s; ignore WS; t WS = \" \"; extern grammar g; nt s = \"x\" g;", false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A compiled parent keeps its own summary, so the linker gives its shard
    // ids.
    Constraint parent = template_parent(vocab, c.parent);
    bc::persist_boundary_candidate_summary(parent, vocab);
    const std::vector<BoundChild> pairs{{slot_named(parent, "g"), child.get()}};
    auto r2 = bc::build_composition_boundary_tail_r2(parent, pairs, vocab, compiler::BoundarySettings::read());
    auto r1 = bc::build_composition_boundary_tail_r1(parent, pairs, vocab, compiler::BoundarySettings::read());
    ASSERT_TRUE(r1) << r1.error();
    ASSERT_EQ(r2.has_value(), c.r2);
    const std::vector<std::uint32_t>& want = c.r2 ? r2->candidate_ids : r1->candidate_ids;

    std::optional<ScopedEnv> install_profile;
    if (c.install) install_profile.emplace("QUENLOR_PROFILE_COMPILE_SUMMARY", "1");
    ::testing::internal::CaptureStderr();
    auto linked = compose_named_children(parent, {{"g", child}}, vocab, !c.install);
    const std::string lines = ::testing::internal::GetCapturedStderr();
    install_profile.reset();
    ASSERT_TRUE(linked) << linked.error().message();
    // The installation narrows the parent's ids by the root calls the linker
    // already put on its shard.
    EXPECT_EQ(lines.find("[boundary_root_call_candidates] reused_link_proof=true") != std::string::npos, c.install)
        << lines;
    EXPECT_NE(linked->composition.static_dynamic_overlay->segmented_boundary_shards.at(0).candidate_tokens, nullptr);
    EXPECT_EQ(linked->runtime_backend == runtime::ConstraintRuntimeBackend::Static, c.install);
    // Linking left a recipe and computed nothing.
    const bc::DeferredCompositionSummary* deferred = deferred_of(*linked);
    ASSERT_NE(deferred, nullptr);
    EXPECT_EQ(deferred->completed.get(), nullptr);
    EXPECT_EQ(linked->composition.boundary_candidate_summary.get(), nullptr);
    const auto& components = linked->composition.static_dynamic_overlay->segmented_parser_components;
    const std::vector<std::shared_ptr<const Constraint>> parts{components[0].constraint, components[1].constraint};
    EXPECT_FALSE(bc::defer_composition_boundary_candidate_summary_with_queries(*linked, vocab, parts, {{pairs[0].first}}, {}));

    // The first reader computes it; its fingerprint still fits the finished
    // constraint, so the persisted-id reader serves it.
    EXPECT_EQ(bc::persisted_boundary_candidate_ids(*linked, vocab), want);
    ASSERT_NE(deferred->completed.get(), nullptr);
    ASSERT_NE(linked->composition.boundary_candidate_summary.get(), nullptr);
    EXPECT_EQ(ids_of(*linked->composition.boundary_candidate_summary.get(), vocab), want);
    // The driver takes the stored one without another R1 run.
    const ScopedEnv profile("QUENLOR_PROFILE_COMPILE_SUMMARY", "1");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ids_of(bc::boundary_candidate_summary(*linked, vocab), vocab), want);
    EXPECT_EQ(::testing::internal::GetCapturedStderr().find("[boundary_summary_r1]"), std::string::npos);
  }
  // A child without terminal expressions leaves the composition without a
  // fingerprint: nothing can be deferred, and the ids computed at once
  // cannot be installed either.
  Constraint bare = *child;
  auto tokenizer = std::make_shared<lexer::Tokenizer>(*bare.tokenizer);
  tokenizer->set_exprs(nullptr);
  bare.tokenizer = tokenizer;
  const Constraint parent = template_parent(vocab, cases[0].parent);
  EXPECT_EQ(testing::message_of(compose_named_children(parent, {{"g", std::make_shared<const Constraint>(bare)}}, vocab, true)),
            "cannot fingerprint precomputed boundary summary: MissingGrammarMetadata");
}

// ---- Entry-prefix covers and root call candidates.

TEST(EntryPrefixCover, Expressions) {
  using lexer::Expr;
  const auto lit = [](const char* s) { return Expr::u8seq(s); };
  const auto dfa = std::make_shared<const lexer::DFA>(lexer::DFA(1));
  struct Case {
    const char* name;
    Expr expr;
    std::optional<bt::Cover> cover;
  };
  const std::vector<Case> cases = {
      {"an optional byte", Expr::choice({lit("a"), Expr::epsilon()}), std::nullopt},
      {"one or more", Expr::repeat(lit("a"), 1, std::nullopt), bt::Cover{"a"}},
      {"zero or more", Expr::repeat(lit("a"), 0, std::nullopt), std::nullopt},
      {"an empty item first", Expr::seq({Expr::epsilon(), Expr::repeat(lit("b"), 1, std::nullopt)}), bt::Cover{"b"}},
      {"an empty word list first", Expr::seq({Expr::choice({}), lit("b")}), std::nullopt},
      {"words kept whole", Expr::choice({lit("ab"), lit("a")}), bt::Cover{"a", "ab"}},
      {"a choice of covers", Expr::choice({Expr::repeat(lit("b"), 1, std::nullopt), lit("a")}), bt::Cover{"a", "b"}},
      {"an automaton", Expr::dfa(dfa), std::nullopt},
      {"shared", Expr::shared(Expr::repeat(lit("xy"), 2, std::nullopt)), bt::Cover{"xy"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bt::nonempty_entry_prefix_cover(c.expr), c.cover);
  }
}

TEST(EntryPrefixCover, Components) {
  const Vocab vocab = Vocab::create({{0, "a"}, {1, "b"}, {2, " "}, {3, "ab"}, {4, "c"}, {5, "d"}});
  struct Case {
    const char* name;
    std::shared_ptr<const Constraint> child;
    std::optional<bt::Cover> cover;
  };
  const std::vector<Case> cases = {
      {"first terminals", static_child(vocab, "root ::= x \"c\" | \"d\"\nx ::= \"ab\" | \"b\""),
       bt::Cover{"ab", "b", "d"}},
      {"a nullable start", static_child(vocab, "root ::= \"a\"?"), std::nullopt},
      {"a nullable first nonterminal", static_child(vocab, "root ::= x \"c\"\nx ::= \"a\"?"), bt::Cover{"a", "c"}},
      {"an open slot first",
       std::make_shared<const Constraint>(template_parent(vocab, "qlor 1; start s; extern grammar g; nt s = g \"c\";")),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bt::component_entry_prefix_cover(*c.child), c.cover);
  }
  // What is ignored can come first, also in a component below.
  auto ignoring = compile_shared(
      Grammar(GrammarSourceKind::Qlor, "qlor 1; start s; ignore WS; t WS = \" \"; nt s = \"ab\" | \"b\";"), vocab, {});
  ASSERT_TRUE(ignoring) << ignoring.error().message();
  EXPECT_EQ(bt::component_entry_prefix_cover(**ignoring), (bt::Cover{" ", "ab", "b"}));
  Constraint above = *static_child(vocab, "root ::= \"ab\"");
  above.composition.static_dynamic_overlay.emplace();
  above.composition.static_dynamic_overlay->segmented_parser_components.push_back({*ignoring, std::nullopt, 0, 0, {}});
  EXPECT_EQ(bt::component_entry_prefix_cover(above), (bt::Cover{" ", "ab"}));
}

TEST(EntryPrefixCover, CoversWhatRandomChildrenBeginWith) {
  // Every nonempty text of up to four bytes that a child can begin with
  // starts with a cover string or is a prefix of one.
  std::mt19937 rng(23);
  int covered = 0;
  for (int round = 0; round < 40; ++round) {
    const Vocab vocab = random_vocab(rng);
    const RandomLeaf g = random_leaf(rng, false);
    SCOPED_TRACE(g.source);
    std::optional<Constraint> child = try_template_parent(vocab, g.source);
    if (!child) continue;
    const std::optional<bt::Cover> cover = bt::component_entry_prefix_cover(*child);
    if (!cover) continue;
    for (const auto& sentence : g.sentences) {
      const std::string& text = sentence.front();
      for (std::size_t n = 1; n <= std::min<std::size_t>(4, text.size()); ++n) {
        const std::string_view begin = std::string_view(text).substr(0, n);
        EXPECT_TRUE(std::any_of(cover->begin(), cover->end(), [&](const std::string& p) {
          return begin.starts_with(p) || std::string_view(p).starts_with(begin);
        })) << begin;
      }
    }
    ++covered;
  }
  EXPECT_GE(covered, 25);
}

Vocab wide_vocab(std::mt19937& rng, std::size_t size) {
  std::vector<std::pair<std::uint32_t, std::string>> tokens;
  std::set<std::string> seen;
  while (tokens.size() < size) {
    std::string w;
    for (std::size_t n = 1 + rng() % 6; n > 0; --n) w.push_back("abcdefgh"[rng() % 8]);
    if (seen.insert(w).second) tokens.emplace_back(static_cast<std::uint32_t>(2 * tokens.size()), w);
  }
  return Vocab::create(tokens);
}

TEST(RootCallCandidates, IndexedStrategyIsTheScan) {
  std::mt19937 rng(3);
  for (const std::size_t size : {5000u, 3000u}) {
    const Vocab vocab = wide_vocab(rng, size);
    for (int round = 0; round < 12; ++round) {
      base::U8Set call;
      for (int n = round % 3 == 2 ? 8 : 1 + static_cast<int>(rng() % 2); n > 0; --n) call.insert(static_cast<std::uint8_t>("abcdefgh"[rng() % 8]));
      bt::Cover prefixes;
      for (int n = 1 + static_cast<int>(rng() % (round % 3 == 2 ? 40 : 3)); n > 0; --n) {
        std::string p;
        for (std::size_t k = 1 + rng() % 3; k > 0; --k) p.push_back("abcdefgh"[rng() % 8]);
        prefixes.push_back(p);
      }
      std::sort(prefixes.begin(), prefixes.end());
      prefixes.erase(std::unique(prefixes.begin(), prefixes.end()), prefixes.end());
      SCOPED_TRACE(std::to_string(size) + " tokens, round " + std::to_string(round));
      const auto reference = bt::root_call_candidate_ids_reference(vocab.entries(), call, prefixes);
      EXPECT_EQ(bt::root_call_candidate_ids_indexed(vocab, call, prefixes), reference);
      // Against the cut test itself.
      std::vector<std::uint32_t> brute;
      vocab.for_each([&](std::uint32_t id, std::string_view bytes) {
        for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
          const std::string_view rest = bytes.substr(cut);
          const bool fits = std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) {
            return rest.starts_with(p) || std::string_view(p).starts_with(rest);
          });
          if (call.contains(static_cast<std::uint8_t>(bytes[cut - 1])) && fits) {
            brute.push_back(id);
            break;
          }
        }
      });
      EXPECT_EQ(reference, brute);
      if (round == 0) {
        // No restriction: any byte of the set before the last.
        const auto free = bt::root_call_candidate_ids_reference(vocab.entries(), call, std::nullopt);
        EXPECT_EQ(free, bc::candidate_ids_for_r1(vocab, call, compiler::BoundarySettings::read()));
        EXPECT_TRUE(bt::root_call_candidate_ids_reference(vocab.entries(), call, bt::Cover{}).empty());
        EXPECT_TRUE(bt::root_call_candidate_ids_reference(vocab.entries(), {}, prefixes).empty());
      }
    }
  }
}

// Tokens that can carry the parent's text into a call of the child: a proper
// prefix ends a parent segment right before a call, and the rest fits a
// child text (begins with it, or ends inside it).
std::set<std::uint32_t> crossing_into_calls(const Vocab& vocab, const RandomComposition& g) {
  std::set<std::string> before;
  for (const auto& alternative : g.parent) {
    std::set<std::string> segment{""};
    for (const std::string& item : alternative) {
      if (item == "<g>" || item == "<h>") {
        if (item == "<g>") before.insert(segment.begin(), segment.end());
        segment = {""};
        continue;
      }
      std::set<std::string> next;
      for (const std::string& s : segment) next.insert(s + item);
      segment = std::move(next);
    }
  }
  std::set<std::uint32_t> out;
  vocab.for_each([&](std::uint32_t id, std::string_view bytes) {
    for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
      const std::string_view u = bytes.substr(0, cut), rest = bytes.substr(cut);
      const bool ends = std::any_of(before.begin(), before.end(), [&](const std::string& w) {
        return w.size() >= u.size() && std::string_view(w).substr(w.size() - u.size()) == u;
      });
      const bool fits = std::any_of(g.child.begin(), g.child.end(), [&](const std::string& c) {
        return rest.starts_with(c) || std::string_view(c).starts_with(rest);
      });
      if (ends && fits) out.insert(id);
    }
  });
  return out;
}

TEST(RootCallCandidates, ContainEveryTokenIntoACall) {
  const int checked = over_compiled_rounds(9, 30, random_composition, [](const Vocab& vocab, const RandomComposition& g,
                                                                        Constraint& parent) {
    const std::shared_ptr<const Constraint> child = static_child(vocab, g.child_source);
    const std::set<std::uint32_t> want = crossing_into_calls(vocab, g);
    const std::uint32_t slot = slot_named(parent, "g");
    const std::vector<const Constraint*> children{child.get()};
    const std::vector<std::uint32_t> calls{slot};
    auto root = bt::build_root_call_candidates_with_queries(parent, children, calls, vocab, nullptr, {}, compiler::BoundarySettings::read());
    ASSERT_TRUE(root) << root.error();
    EXPECT_TRUE(contains_all(root->candidates, want));
    ASSERT_TRUE(root->entry_prefix_count.has_value());
    // The linker keeps the parent's persisted tokens that the refinement
    // names, on the parent's shard.
    bc::persist_boundary_candidate_summary(parent, vocab);
    const std::optional<std::vector<std::uint32_t>> persisted = bc::persisted_boundary_candidate_ids(parent, vocab);
    ASSERT_TRUE(persisted);
    auto linked = compose_named_children(parent, {{"g", child}}, vocab, true);
    ASSERT_TRUE(linked) << linked.error().message();
    const auto& shard = linked->composition.static_dynamic_overlay->segmented_boundary_shards.at(0);
    ASSERT_NE(shard.candidate_tokens, nullptr);
    std::vector<std::uint32_t> expected;
    std::set_intersection(persisted->begin(), persisted->end(), root->candidates.begin(), root->candidates.end(),
                          std::back_inserter(expected));
    EXPECT_EQ(*shard.candidate_tokens, expected);
    EXPECT_EQ(linked->composition.static_dynamic_overlay->segmented_parser_components[0].boundary->candidate_tokens,
              shard.candidate_tokens);
  });
  EXPECT_GE(checked, 20);
}

TEST(RootCallCandidates, ParentsAndSwitches) {
  const Fixture f;
  std::mt19937 rng(4);
  const Vocab vocab = wide_vocab(rng, 5000);
  const Constraint parent = template_parent(vocab, "qlor 1; start s; extern grammar g; nt s = \"ab\" g | \"c\" g \"d\";");
  const std::shared_ptr<const Constraint> child = static_child(vocab, "root ::= \"ab\" | \"ba\" \"c\"");
  const std::vector<const Constraint*> children{child.get()};
  const std::vector<std::uint32_t> calls{slot_named(parent, "g")};
  auto indexed = bt::build_root_call_candidates_with_queries(parent, children, calls, vocab, nullptr, {}, compiler::BoundarySettings::read());
  ASSERT_TRUE(indexed) << indexed.error();
  EXPECT_EQ(indexed->entry_prefix_count, 2u);
  EXPECT_EQ(indexed->call_byte_count, 2u);  // "b" before the first call, "c" before the second
  {
    const ScopedEnv validate("QUENLOR_VALIDATE_BOUNDARY_ROOT_PREFIX_INDEX", "");
    ::testing::internal::CaptureStderr();
    auto checked = bt::build_root_call_candidates_with_queries(parent, children, calls, vocab, nullptr, {}, compiler::BoundarySettings::read());
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(checked);
    EXPECT_NE(err.find("[quenlor/validate][boundary_root_prefix_index] exact=true candidates=" +
                       std::to_string(indexed->candidates.size())),
              std::string::npos)
        << err;
  }
  for (const char* off : {"0", "off", " False "}) {
    const ScopedEnv index("QUENLOR_BOUNDARY_ROOT_PREFIX_INDEX", off);
    EXPECT_EQ(bt::build_root_call_candidates_with_queries(parent, children, calls, vocab, nullptr, {}, compiler::BoundarySettings::read())->candidates,
              indexed->candidates);
  }
  // A call terminal that is not outward is seeded as one.
  Constraint closed = parent;
  closed.composition.late_grammar_slots.clear();
  closed.special_token_terminals.clear();
  EXPECT_EQ(bt::build_root_call_candidates_with_queries(closed, children, calls, vocab, nullptr, {}, compiler::BoundarySettings::read())->candidates,
            indexed->candidates);
  // A child without a cover lifts the restriction.
  const std::shared_ptr<const Constraint> nullable = static_child(vocab, "root ::= \"ab\"?");
  const std::vector<const Constraint*> both{child.get(), nullable.get()};
  auto free = bt::build_root_call_candidates_with_queries(parent, both, calls, vocab, nullptr, {}, compiler::BoundarySettings::read());
  ASSERT_TRUE(free);
  EXPECT_FALSE(free->entry_prefix_count);
  EXPECT_TRUE(std::includes(free->candidates.begin(), free->candidates.end(), indexed->candidates.begin(),
                            indexed->candidates.end()));
  // The child's cover is cached in its link grammar under its identity.
  const auto* proof = child->template_link_grammar->entry_prefix_cover.get();
  ASSERT_NE(proof, nullptr);
  EXPECT_EQ((*proof)->prefixes, (bt::Cover{"ab", "ba"}));
  EXPECT_EQ(bt::build_root_call_candidates_with_queries(*f.composed, {}, {}, f.vocab, nullptr, {}, compiler::BoundarySettings::read()).error(),
            "root CALL refinement requires a flat parent component");
}

}  // namespace boundary_composition_test
}  // namespace quenlor
