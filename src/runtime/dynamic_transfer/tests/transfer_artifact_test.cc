// Saving dynamic constraints without their vocabulary and loading them back:
// round trips against the original on seeded random walks, the artifact
// layout, every framing refusal in its order, the "QNLDYN" and
// template-alternatives framing, and cut-and-flip hostile bytes.
#include "runtime/dynamic_transfer/transfer_artifact.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "quenlor/artifact_bytes/backing.h"
#include "quenlor/constraint.h"
#include "quenlor/dynamic_transfer.h"
#include "quenlor/glr/table/compact.h"
#include "quenlor/grammar.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/lexer/tokenizer/fast_wire.h"
#include "quenlor/lexer/tokenizer/projected_quotient.h"
#include "quenlor/state.h"
#include "quenlor/vocab/content_digest.h"
#include "quenlor/weighted_automata/dwa.h"
#include "runtime/dynamic_transfer/tests/dynamic_walks.h"
#include "runtime/dynamic_transfer/transfer_metadata.h"
#include "runtime/save/constraint_save.h"
#include "runtime/state/dynamic_constraint_state.h"

namespace quenlor::runtime::dynamic_transfer {
namespace {

using Pairs = std::vector<std::pair<std::uint32_t, std::string>>;
using walks::compile;

Vocab fixture_vocab() {
  return Vocab::create(Pairs{{0, "a"}, {1, "b"}, {2, "ab"}, {3, "c"}, {4, " "}, {5, "{"}, {6, "}"}, {7, "\""},
                             {8, "1"}, {9, "12"}, {10, ":"}, {11, ","}, {12, "x\"y"}, {13, "true"}, {14, "ba"},
                             {15, ""}, {17, "[1"}});
}

const walks::Language kFixtures[] = {
    {"ebnf_ignore", GrammarSourceKind::Lark, "start: (\"ab\" | \"c\")+ \"b\"?\n%ignore \" \"\n"},
    {"lark_regex", GrammarSourceKind::Lark, "start: NUM (\",\" NUM)*\nNUM: /[0-9]+/\n"},
    {"json_schema", GrammarSourceKind::JsonSchema,
     R"({"type":"object","properties":{"a":{"type":"integer"},"b":{"type":"boolean"}},"required":["a"]})"},
};

DynamicConstraint two_alternatives(const Vocab& vocab) {
  std::vector<DynamicConstraint> parts;
  parts.push_back(compile(GrammarSourceKind::Lark, "start: \"ab\"+\n", vocab));
  parts.push_back(compile(GrammarSourceKind::Lark, "start: \"b\" (\"a\" | \"c\")*\n", vocab));
  return DynamicConstraint::from_alternatives(std::move(parts));
}

Bytes save_bytes(const DynamicConstraint& dc) {
  Result<Bytes> saved = save_without_vocab(dc);
  if (!saved) throw std::runtime_error(saved.error().display());
  return std::move(*saved);
}

DynamicConstraint load_ok(std::span<const std::uint8_t> bytes, const Vocab& vocab) {
  Result<DynamicConstraint> loaded = load_with_vocab(bytes, vocab);
  if (!loaded) throw std::runtime_error(loaded.error().display());
  return std::move(*loaded);
}

void expect_same_walks(const DynamicConstraint& a, const DynamicConstraint& b, const Vocab& vocab) {
  walks::expect_same_walks(a, b, vocab, 18);
}

TEST(DynamicTransfer, RoundTripsMatchTheOriginalAndResaveTheSameBytes) {
  const Vocab vocab = fixture_vocab();
  for (const walks::Language& f : kFixtures) {
    SCOPED_TRACE(f.name);
    const DynamicConstraint dc = compile(f.kind, f.source, vocab);
    const Bytes saved = save_bytes(dc);
    EXPECT_EQ(saved, *build_external_vocab_artifact_bytes(dc)) << "the compile caches exactly the encoding";
    const DynamicConstraint loaded = load_ok(saved, vocab);
    EXPECT_EQ(save_bytes(loaded), saved);
    // A fresh encoding of the loaded constraint gives the same bytes too.
    EXPECT_EQ(*build_external_vocab_artifact_bytes(loaded), saved);
    expect_same_walks(dc, loaded, vocab);
  }
  const DynamicConstraint pair = two_alternatives(vocab);
  const Bytes saved = save_bytes(pair);
  const DynamicConstraint loaded = load_ok(saved, vocab);
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(save_bytes(loaded), saved);
  expect_same_walks(pair, loaded, vocab);
  // The same content under a new vocabulary object loads too.
  EXPECT_EQ(load_with_vocab(saved, fixture_vocab()).has_value(), true);
}

template <typename T>
T le_at(const Bytes& b, std::size_t at) {
  T v;
  std::memcpy(&v, b.data() + at, sizeof(T));
  return v;
}

TEST(DynamicTransfer, LayoutOfOneAlternative) {
  const Vocab vocab = fixture_vocab();
  const DynamicConstraint dc = compile(GrammarSourceKind::Lark, kFixtures[0].source, vocab);
  const Bytes a = save_bytes(dc);
  ASSERT_EQ(Bytes(a.begin(), a.begin() + 8), Bytes(std::begin(kTransferMagic), std::end(kTransferMagic)));
  EXPECT_EQ(le_at<std::uint16_t>(a, 8), 15);
  EXPECT_EQ(le_at<std::uint64_t>(a, 10), a.size() - 18);
  EXPECT_EQ(le_at<std::uint32_t>(a, 18), 1u);
  EXPECT_EQ(le_at<std::uint32_t>(a, 22), 0u);
  const vocab::VocabDigest digest = vocab::vocab_content_digest(vocab);
  EXPECT_EQ(Bytes(a.begin() + 26, a.begin() + 58), Bytes(digest.begin(), digest.end()));
  std::array<std::uint64_t, 6> s;
  for (std::size_t k = 0; k < 6; ++k) s[k] = le_at<std::uint64_t>(a, 58 + 8 * k);
  EXPECT_EQ(a.size(), 58 + 48 + s[0] + s[1] + s[2] + s[3] + s[4] + s[5]);
  EXPECT_EQ(s[3], 0u);
  EXPECT_EQ(s[5], 0u);
  EXPECT_GT(s[2], 0u);
  const Constraint& c = dc.primary();
  const Bytes table(a.begin() + 106, a.begin() + 106 + s[0]);
  EXPECT_EQ(table, glr::artifact_serde::to_compact_bytes(*c.table.table));
  const Bytes tokenizer(a.begin() + 106 + s[0], a.begin() + 106 + s[0] + s[1]);
  EXPECT_EQ(Bytes(tokenizer.begin(), tokenizer.begin() + 4), (Bytes{'T', 'K', 'F', '3'}));
  const bool scalar = c.tokenizer->deterministic_dispatch_roots().has_value() &&
                      c.tokenizer->has_scalar_deterministic_dispatch();
  EXPECT_EQ(tokenizer[30] & 1, scalar ? 1 : 0);
  const Bytes exprs(a.begin() + 106 + s[0] + s[1], a.begin() + 106 + s[0] + s[1] + s[2]);
  EXPECT_EQ(*decode_terminal_exprs(exprs, kMaxDecompressedBytesDefault), *c.tokenizer->exprs());

  // Two alternatives: one header, two descriptors, sections in order.
  const Bytes two = save_bytes(two_alternatives(vocab));
  EXPECT_EQ(le_at<std::uint32_t>(two, 18), 2u);
  std::uint64_t sum = 0;
  for (std::size_t k = 0; k < 12; ++k) sum += le_at<std::uint64_t>(two, 58 + 8 * k);
  EXPECT_EQ(two.size(), 58 + 96 + sum);
}

std::string load_error(const Bytes& bytes, const Vocab& vocab,
                       const ConstraintLoader& loader = load_constraint_artifact) {
  Result<DynamicConstraint> loaded = load_with_vocab(bytes, vocab, loader);
  if (loaded) return "loaded";
  EXPECT_EQ(loaded.error().kind(), ErrorKind::Serialization);
  return loaded.error().display();
}

Bytes prefix(const std::uint8_t (&magic)[8], std::uint16_t version, std::uint64_t payload) {
  Bytes out(std::begin(magic), std::end(magic));
  out.resize(18);
  std::memcpy(out.data() + 8, &version, 2);
  std::memcpy(out.data() + 10, &payload, 8);
  return out;
}

template <typename T>
void put(Bytes& b, std::size_t at, T value) {
  std::memcpy(b.data() + at, &value, sizeof(T));
}

TEST(DynamicTransfer, RefusalsComeInTheirOrder) {
  const Vocab vocab = fixture_vocab();
  const Bytes good = save_bytes(compile(GrammarSourceKind::Lark, kFixtures[0].source, vocab));
  const std::string e = "Serialization error: ";
  using Edit = void (*)(Bytes&);
  struct Case {
    const char* name;
    Edit edit;
    std::string message;
  };
  const Case cases[] = {
      {"8 bytes", [](Bytes& b) { b.resize(8); }, "invalid dynamic transfer artifact header"},
      {"17 bytes", [](Bytes& b) { b.resize(17); }, "invalid dynamic transfer artifact header"},
      {"version 13", [](Bytes& b) { put<std::uint16_t>(b, 8, 13); },
       "unsupported dynamic transfer artifact version 13: lacks mandatory exact vocabulary identity; recompile the "
       "pre-release artifact"},
      {"version 16", [](Bytes& b) { put<std::uint16_t>(b, 8, 16); }, "unsupported dynamic transfer artifact version 16"},
      {"length +1", [](Bytes& b) { put<std::uint64_t>(b, 10, b.size() - 17); },
       "invalid dynamic transfer artifact payload length"},
      {"length wraps", [](Bytes& b) { put<std::uint64_t>(b, 10, UINT64_MAX - 17); },
       "invalid dynamic transfer artifact payload length"},
      {"18 bytes", [](Bytes& b) { b = prefix(kTransferMagic, 15, 0); }, "truncated dynamic v15 vocabulary digest"},
      {"digest", [](Bytes& b) { b[40] ^= 1; }, "dynamic transfer artifact does not match supplied vocabulary"},
      {"n = 0", [](Bytes& b) { put<std::uint32_t>(b, 18, 0); }, "dynamic v12 transfer artifact has no alternatives"},
      {"flags 1", [](Bytes& b) { put<std::uint32_t>(b, 22, 1); }, "unsupported dynamic v12 transfer flags"},
      {"descriptors", [](Bytes& b) { put<std::uint32_t>(b, 18, 1000); }, "truncated dynamic v12 transfer descriptors"},
      {"s1 = 0",
       [](Bytes& b) {
         put<std::uint64_t>(b, 58 + 16, le_at<std::uint64_t>(b, 58 + 16) + le_at<std::uint64_t>(b, 58 + 8));
         put<std::uint64_t>(b, 58 + 8, 0);
       },
       "dynamic v12 transfer has an empty required section"},
      {"extra byte",
       [](Bytes& b) {
         b.push_back(0);
         put<std::uint64_t>(b, 10, b.size() - 18);
       },
       "invalid dynamic v12 transfer section lengths"},
      {"sizes wrap",
       [](Bytes& b) {
         // s3 takes 2^64 - s5... so that the sum wraps to the exact total.
         put<std::uint64_t>(b, 58 + 24, le_at<std::uint64_t>(b, 58 + 24) + (UINT64_MAX - 99));
         put<std::uint64_t>(b, 58 + 40, le_at<std::uint64_t>(b, 58 + 40) + 100);
       },
       "invalid dynamic v12 transfer section lengths"},
      {"metadata", [](Bytes& b) { put<std::uint64_t>(b, b.size() - le_at<std::uint64_t>(b, 58 + 32), 99); },
       "invalid dynamic v13 transfer metadata: unexpected end of input"},
      {"table and tokenizer",
       [](Bytes& b) {
         b[106] ^= 0xFF;
         b[106 + le_at<std::uint64_t>(b, 58)] ^= 0xFF;
       },
       ""},
  };
  for (const Case& c : cases) {
    Bytes b = good;
    c.edit(b);
    const std::string got = load_error(b, vocab);
    if (c.message.empty()) {
      // The table's own decoder message wins over the tokenizer's.
      Bytes table(b.begin() + 106, b.begin() + 106 + le_at<std::uint64_t>(b, 58));
      auto decoded = glr::artifact_serde::from_compact_bytes_deferred(table);
      ASSERT_FALSE(decoded);
      EXPECT_EQ(got, e + decoded.error()) << c.name;
    } else {
      EXPECT_EQ(got, e + c.message) << c.name;
    }
  }
  // One changed vocabulary byte.
  Pairs changed{{0, "a"}, {1, "B"}};
  EXPECT_EQ(load_error(good, Vocab::create(changed)),
            e + "dynamic transfer artifact does not match supplied vocabulary");
}

// A one-alternative artifact with its metadata record edited; `drop_exprs`
// empties section 2 too.
Bytes with_metadata(const Bytes& b, void (*edit)(TransferMetadata&), bool drop_exprs) {
  std::array<std::uint64_t, 6> s;
  for (std::size_t k = 0; k < 6; ++k) s[k] = le_at<std::uint64_t>(b, 58 + 8 * k);
  auto metadata = read_transfer_metadata(std::span<const std::uint8_t>(b).subspan(b.size() - s[4]));
  EXPECT_TRUE(metadata);
  edit(*metadata);
  Bytes rewritten;
  metadata->write_record(rewritten);
  Bytes out(b.begin(), b.begin() + 106 + s[0] + s[1] + (drop_exprs ? 0 : s[2]));
  out.insert(out.end(), rewritten.begin(), rewritten.end());
  if (drop_exprs) put<std::uint64_t>(out, 58 + 16, 0);
  put<std::uint64_t>(out, 58 + 32, rewritten.size());
  put<std::uint64_t>(out, 10, out.size() - 18);
  return out;
}

TEST(DynamicTransfer, MetadataMustFitTheTokenizer) {
  const Vocab vocab = fixture_vocab();
  const Bytes b = save_bytes(compile(GrammarSourceKind::Lark, kFixtures[0].source, vocab));
  const std::string e = "Serialization error: ";
  const std::string mismatch = e + "dynamic transfer metadata does not match its tokenizer: ";
  using Edit = void (*)(TransferMetadata&);
  const std::pair<Edit, std::string> cases[] = {
      {[](TransferMetadata& m) { m.virtual_runtime_metadata.push_back({lexer::VirtualTokenizerRuntimeKind::Residual, 0, 0}); },
       e + "dynamic v12 virtual runtime metadata has no terminal expressions"},
      {[](TransferMetadata& m) { m.ignore_terminal = 999; }, mismatch + "ignore terminal out of range"},
      {[](TransferMetadata& m) { m.special_token_terminals.push_back({999, 1}); },
       mismatch + "special-token terminal out of range"},
      {[](TransferMetadata& m) { m.special_token_terminals = {{0, 5}, {0, 3}}; },
       mismatch + "special-token pairs not in ascending order"},
      {[](TransferMetadata& m) { m.prepared_master_proofs.safe_plus_complete_terminals = {999}; },
       mismatch + "prepared master proof terminal out of range"},
      {[](TransferMetadata& m) { m.terminal_display_names.pop_back(); }, ""},
      {[](TransferMetadata& m) { m.terminal_observation_classes.push_back({0, {}}); }, ""},
      {[](TransferMetadata& m) { m.residual_runtime_oracles.push_back({0, {1}}); },
       e + "dynamic transfer residual runtime oracle of terminal 0 has no residual runtime"},
  };
  for (const auto& [edit, message] : cases) {
    const std::string got = load_error(with_metadata(b, edit, message.find("no terminal expressions") != std::string::npos), vocab);
    if (message.empty()) {
      EXPECT_EQ(got.rfind(e, 0), 0u) << got;  // a refusal whose numbers depend on the fixture
      EXPECT_NE(got, "loaded");
    } else {
      EXPECT_EQ(got, message);
    }
  }
  // The record re-encoded unedited loads.
  EXPECT_EQ(load_error(with_metadata(b, [](TransferMetadata&) {}, false), vocab), "loaded");
}

TEST(DynamicTransfer, ProjectedTerminalQuotientsTravelAndAreCheckedOnLoad) {
  const Vocab vocab = fixture_vocab();
  DynamicConstraint dc = compile(GrammarSourceKind::Lark, kFixtures[1].source, vocab);
  Constraint& c = dc.constraint_mut(0);
  std::vector<std::uint32_t> asked(c.tokenizer->num_terminals());
  for (std::uint32_t t = 0; t < asked.size(); ++t) asked[t] = t;
  const lexer::TerminalQuotientList list =
      lexer::build_containment_candidates_with_limits(*c.tokenizer, asked, std::nullopt);
  ASSERT_FALSE(list.empty()) << "the fixture must have a quotient";
  c.dynamic_tables.dynamic_mask_vocab.set_projected_terminal_quotients(list);
  dc.set_external_vocab_artifact(nullptr);  // the compile's cache predates the quotients
  const Bytes saved = save_bytes(dc);
  const DynamicConstraint loaded = load_ok(saved, vocab);
  EXPECT_TRUE(loaded.primary().dynamic_tables.dynamic_mask_vocab.projected_terminal_quotients_prepared());
  EXPECT_EQ(loaded.primary().dynamic_tables.dynamic_mask_vocab.projected_terminal_quotients_for_artifact().size(), list.size());
  // Encoding the loaded constraint afresh gives the same bytes: the
  // quotients came back whole.
  EXPECT_EQ(*build_external_vocab_artifact_bytes(loaded), saved);
  expect_same_walks(dc, loaded, vocab);
  // A quotient that is not the tokenizer's projection is refused.
  const std::string got = load_error(
      with_metadata(saved, [](TransferMetadata& m) { m.projected_terminal_quotients.front().second.projected_states.clear(); },
                    false),
      vocab);
  EXPECT_EQ(got.rfind("Serialization error: ", 0), 0u) << got;
  EXPECT_NE(got, "loaded");
}

TEST(DynamicTransfer, TerminalExpressionsOverTheDecompressionCapAreAResourceLimit) {
  const Vocab vocab = fixture_vocab();
  const Bytes b = save_bytes(compile(GrammarSourceKind::Lark, kFixtures[0].source, vocab));
  auto capped = [&] {
    const test_support::ScopedEnv cap(kMaxDecompressedBytesVar, "8");
    return load_dynamic_constraint(b, vocab);
  }();
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().display(), "Compilation error: resource limit exceeded: terminal expressions inflate beyond "
                                      "QUENLOR_ARTIFACT_MAX_DECOMPRESSED_BYTES=8 bytes");
  EXPECT_TRUE(load_dynamic_constraint(b, vocab));
}

TEST(DynamicTransfer, ObservationClassesTravelAndAreCheckedOnRestore) {
  // A looks like B's prefix, so states inside A observe it alike.
  const Vocab vocab = Vocab::create(Pairs{{0, "x"}, {1, "y"}, {2, "\""}, {3, "a"}, {4, "b"}, {5, "ab"}, {6, "\"a"},
                                          {7, "b\""}, {8, "\"!"}, {9, "!"}, {10, "a\"!"}, {11, "x\"b"}});
  // Non-literal terminals share one tokenizer component, so that states
  // hold several futures.
  const DynamicConstraint dc = [&] {
    const test_support::ScopedEnv shared("QUENLOR_DYNAMIC_NONLITERAL_SINGLETONS", "0");
    return compile(GrammarSourceKind::Lark,
                   "start: X A | Y B\nX: \"x\"\nY: \"y\"\nA: /\"[^\"]*\"/\nB: /\"a[^\"]*\"!/\n", vocab);
  }();
  const auto classes = dc.primary().dynamic_tables.dynamic_mask_vocab.terminal_observation_classes_for_artifact();
  ASSERT_FALSE(classes.empty()) << "the fixture must carry observation classes";
  const DynamicConstraint loaded = load_ok(save_bytes(dc), vocab);
  EXPECT_EQ(loaded.primary().dynamic_tables.dynamic_mask_vocab.terminal_observation_classes_for_artifact(), classes);
  expect_same_walks(dc, loaded, vocab);

  Constraint target = dc.primary();
  const std::uint32_t states = target.tokenizer->num_states();
  const std::uint32_t terminals = target.tokenizer->num_terminals();
  using Classes = std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>>;
  const std::vector<std::uint32_t> row(states, 1);
  const std::pair<Classes, std::string> cases[] = {
      {{{terminals, row}},
       "terminal-observation certificate references terminal " + std::to_string(terminals) + ", but tokenizer has " +
           std::to_string(terminals) + " terminals"},
      {{{0, row}, {0, row}}, "terminal-observation certificate repeats terminal 0"},
      {{{0, std::vector<std::uint32_t>(states + 1, 1)}},
       "terminal-observation certificate for terminal 0 has " + std::to_string(states + 1) + " states, expected " +
           std::to_string(states)},
  };
  for (const auto& [given, message] : cases) {
    EXPECT_EQ(restore_terminal_observation_classes(target, given), std::optional<std::string>(message));
    EXPECT_EQ(target.dynamic_tables.dynamic_mask_vocab.terminal_observation_classes_for_artifact(), classes) << "nothing installed";
  }
}

// The profile lines, in order, by their leading text.
std::vector<std::string> profile_tags(const std::string& err) {
  std::vector<std::string> tags;
  std::size_t at = 0;
  while ((at = err.find("[quenlor/profile][", at)) != std::string::npos) {
    const std::size_t end = err.find(']', at + 18);
    tags.push_back(err.substr(at + 18, end - at - 18));
    at = end;
  }
  return tags;
}

TEST(DynamicTransfer, ProfileLinesOfSaveAndLoad) {
  const Vocab vocab = fixture_vocab();
  const DynamicConstraint dc = compile(GrammarSourceKind::Lark, kFixtures[0].source, vocab);
  Bytes bytes;
  std::string err;
  {
    const test_support::ScopedEnv profile("QUENLOR_PROFILE_SERIALIZATION", "");
    ::testing::internal::CaptureStderr();
    bytes = *build_external_vocab_artifact_bytes(dc);
    err = ::testing::internal::GetCapturedStderr();
  }
  std::vector<std::string> tags = profile_tags(err);
  ASSERT_FALSE(tags.empty());
  EXPECT_EQ(tags.back(), "dynamic_transfer_v12_save");
  EXPECT_EQ(tags[tags.size() - 2], "dynamic_transfer_v12_save_sections");
  EXPECT_NE(err.find("bytes=" + std::to_string(bytes.size()) + " "), std::string::npos) << err;

  {
    const test_support::ScopedEnv profile("QUENLOR_PROFILE_DYNAMIC_LOAD", "1");
    ::testing::internal::CaptureStderr();
    (void)load_ok(bytes, vocab);
    err = ::testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(profile_tags(err),
            (std::vector<std::string>{"dynamic_transfer_v12_metadata", "dynamic_transfer_v12_alt",
                                      "dynamic_transfer_load"}))
      << err;
  EXPECT_NE(err.find("version=15 bytes=" + std::to_string(bytes.size()) + " "), std::string::npos) << err;
  EXPECT_NE(err.find(" finalize_ms=0.000 "), std::string::npos) << err;
}

TEST(DynamicTransfer, SavesAreRefusedForOpenSlotsAndCacheAsStated) {
  const Vocab vocab = fixture_vocab();
  DynamicConstraint dc = compile(GrammarSourceKind::Lark, kFixtures[0].source, vocab);
  ASSERT_NE(dc.external_vocab_artifact(), nullptr) << "the compile caches the artifact";
  EXPECT_EQ(*dc.external_vocab_artifact(), *build_external_vocab_artifact_bytes(dc));
  dc.constraint_mut(0).composition.late_grammar_slots.push_back(LateGrammarSlot{"child", 0});
  EXPECT_EQ(dc.external_vocab_artifact(), nullptr);
  Result<Bytes> refused = save_without_vocab(dc);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Serialization error: dynamic constraints with open grammar slots cannot be saved");
  cache_external_vocab_artifact_for_save(dc);
  EXPECT_EQ(dc.external_vocab_artifact(), nullptr);

  // An automaton trigger is saved as its DWA record and loads back.
  DynamicConstraint exact = compile(GrammarSourceKind::Lark, kFixtures[0].source, vocab);
  exact.constraint_mut(0).composition.boundary_trigger = BoundaryTriggerExact{std::make_shared<const weighted_automata::DWA>()};
  cache_external_vocab_artifact_for_save(exact);
  ASSERT_NE(exact.external_vocab_artifact(), nullptr);
  Result<Bytes> saved = save_without_vocab(exact);
  ASSERT_TRUE(saved) << saved.error().display();
  Result<DynamicConstraint> reloaded = load_with_vocab(*saved, vocab);
  ASSERT_TRUE(reloaded) << reloaded.error().display();
  EXPECT_TRUE(std::holds_alternative<BoundaryTriggerExact>(reloaded->constraint(0).composition.boundary_trigger));

}

TEST(DynamicTransfer, GrammarQuotientedVocabulariesTravelInTheMetadata) {
  // A partitioned compile's mask vocabulary groups the tokens its grammar
  // cannot tell apart; the load restores that grouping over the supplied
  // vocabulary instead of falling back to the full one.
  const Vocab vocab = fixture_vocab();
  for (const walks::Language& f : kFixtures) {
    SCOPED_TRACE(f.name);
    Result<DynamicConstraint> compiled = compile_dynamic_constraint_with_vocab_partition(Grammar(f.kind, f.source), vocab);
    ASSERT_TRUE(compiled) << compiled.error().display();
    const DynamicConstraint& dc = *compiled;
    ASSERT_TRUE(dc.constraint(0).dynamic_tables.dynamic_mask_vocab.grammar_quotiented());
    const Bytes saved = save_bytes(dc);
    ASSERT_EQ(le_at<std::uint16_t>(saved, 8), kTransferVersion) << "the sectioned form";
    const DynamicConstraint loaded = load_ok(saved, vocab);
    EXPECT_TRUE(loaded.constraint(0).dynamic_tables.dynamic_mask_vocab.grammar_quotiented());
    EXPECT_EQ(loaded.constraint(0).dynamic_tables.dynamic_mask_vocab.token_aliases().canonical_count(),
              dc.constraint(0).dynamic_tables.dynamic_mask_vocab.token_aliases().canonical_count());
    EXPECT_EQ(save_bytes(loaded), saved);
    EXPECT_EQ(*build_external_vocab_artifact_bytes(loaded), saved);
    expect_same_walks(dc, loaded, vocab);
  }
}

TEST(DynamicTransfer, AlternativesWithEndTokensTravelWhole) {
  // The metadata has no end tokens: such an alternative is stored as a whole
  // constraint artifact in its composed-constraint section, beside one
  // without them stored in sections.
  const Vocab vocab = fixture_vocab();
  std::vector<DynamicConstraint> parts;
  parts.push_back(compile(GrammarSourceKind::Lark, kFixtures[0].source, vocab));
  parts.push_back(compile(GrammarSourceKind::Lark, kFixtures[1].source, vocab));
  DynamicConstraint ended = DynamicConstraint::from_alternatives(std::move(parts));
  Constraint& primary = ended.constraint_mut(0);
  primary = *Constraint::with_end_tokens(std::move(primary), {16});
  const Bytes saved = save_bytes(ended);
  ASSERT_EQ(le_at<std::uint32_t>(saved, 18), 2u);
  EXPECT_NE(le_at<std::uint64_t>(saved, 58 + 3 * 8), 0u) << "the ended alternative travels whole";
  EXPECT_EQ(le_at<std::uint64_t>(saved, 58 + 48 + 3 * 8), 0u) << "the other one in sections";
  // Without its token bytes, as the rest of the artifact.
  EXPECT_LT(le_at<std::uint64_t>(saved, 58 + 3 * 8), save::save_with_vocab_policy(ended.constraint(0), false).size());
  const DynamicConstraint loaded = load_ok(saved, vocab);
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(std::vector<std::uint32_t>(loaded.constraint(0).end_tokens.begin(), loaded.constraint(0).end_tokens.end()),
            std::vector<std::uint32_t>{16});
  EXPECT_TRUE(loaded.constraint(1).end_tokens.empty());
  EXPECT_EQ(save_bytes(loaded), saved);
  EXPECT_EQ(*build_external_vocab_artifact_bytes(loaded), saved);
  // The end token is allowed exactly where the grammar accepts, as before.
  expect_same_walks(ended, loaded, vocab);
  DynamicConstraintState state = loaded.start();
  ASSERT_FALSE(state.commit_bytes("ab"));
  const auto mask = walks::mask_of(state);
  EXPECT_TRUE((mask[0] >> 16) & 1);
}

TEST(DynamicConstraintContainer, HeaderVersionsAndLengthChecks) {
  const Vocab vocab = fixture_vocab();
  const std::string e = "Serialization error: ";
  Bytes short17 = prefix(kDynamicMagic, 13, 0);
  short17.resize(17);
  EXPECT_EQ(load_error(short17, vocab), e + "invalid dynamic constraint artifact header");
  EXPECT_EQ(load_error(Bytes{1, 2, 3}, vocab), e + "invalid dynamic constraint artifact header");
  for (std::uint16_t v : {0, 3, 19, 22}) {
    EXPECT_EQ(load_error(prefix(kDynamicMagic, v, 0), vocab),
              e + "unsupported dynamic constraint artifact version " + std::to_string(v));
  }
  EXPECT_EQ(load_error(prefix(kDynamicMagic, 7, 0), vocab),
            e + "dynamic constraint artifact contains removed precompiled token programs; rebuild it");
  EXPECT_EQ(load_error(prefix(kDynamicMagic, 7, 1), vocab), e + "invalid dynamic constraint artifact payload length");
  EXPECT_EQ(load_error(prefix(kDynamicMagic, 13, UINT64_MAX - 17), vocab),
            e + "invalid dynamic constraint artifact payload length");
  // An empty version-13 payload reaches the record decoder.
  EXPECT_EQ(load_error(prefix(kDynamicMagic, 13, 0), vocab), e + "unexpected end of input");
}

// A template-alternatives payload of `artifacts` (count from their number
// unless given).
Bytes template_artifact(const std::uint8_t (&magic)[8], std::uint16_t version, const std::vector<Bytes>& artifacts,
                        std::optional<std::uint32_t> count = std::nullopt) {
  Bytes payload(4);
  put<std::uint32_t>(payload, 0, count.value_or(static_cast<std::uint32_t>(artifacts.size())));
  for (const Bytes& a : artifacts) {
    Bytes len(8);
    put<std::uint64_t>(len, 0, a.size());
    payload.insert(payload.end(), len.begin(), len.end());
    payload.insert(payload.end(), a.begin(), a.end());
  }
  Bytes out = prefix(magic, version, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

TEST(DynamicConstraintContainer, TemplateAlternativesFraming) {
  const Vocab vocab = fixture_vocab();
  const std::string e = "Serialization error: ";
  // A stand-in loader: artifacts starting with 'T' hold a template parser,
  // others are ordinary table constraints; the second byte picks the
  // token bytes.
  const Vocab other = Vocab::create(Pairs{{0, "q"}});
  const ConstraintLoader loader = [&](std::span<const std::uint8_t> bytes, const vocab::Vocab*) -> Result<Constraint> {
    Constraint c = compile(GrammarSourceKind::Lark, "start: \"a\"\n", bytes.size() > 1 && bytes[1] == 'o' ? other : vocab)
                       .primary();
    if (!bytes.empty() && bytes[0] == 'T') {
      c.template_parser = std::make_shared<const TemplateParser>();
      c.table.table.reset();
    }
    return c;
  };
  const Bytes t(26, 'T');
  Bytes t_other = t;
  t_other[1] = 'o';
  struct Case {
    Bytes bytes;
    std::string message;
  };
  Bytes count_29 = template_artifact(kTransferMagic, 14, {Bytes(17, 'T')});
  Bytes count_30 = template_artifact(kTransferMagic, 14, {Bytes(18, 'T')});
  Bytes overflow = template_artifact(kTransferMagic, 14, {Bytes(18, 'T')});
  put<std::uint64_t>(overflow, 22, UINT64_MAX);
  Bytes runs_past = template_artifact(kTransferMagic, 14, {Bytes(18, 'T')});
  put<std::uint64_t>(runs_past, 22, 19);
  Bytes trailing = template_artifact(kTransferMagic, 14, {t});
  trailing.push_back(0);
  put<std::uint64_t>(trailing, 10, trailing.size() - 18);
  const Case cases[] = {
      {count_29, "invalid template dynamic alternative count"},
      {overflow, "template dynamic length overflow"},
      {runs_past, "truncated template dynamic alternative"},
      {trailing, "trailing template dynamic bytes"},
      {template_artifact(kTransferMagic, 14, {t, t_other}), "template dynamic alternatives have different token bytes"},
      {template_artifact(kDynamicMagic, 21, {t}, 0), "invalid template dynamic alternative count"},
  };
  for (const Case& c : cases) EXPECT_EQ(load_error(c.bytes, vocab, loader), e + c.message);
  // 30 bytes pass the count check; the loaded union keeps the input as its
  // saved form.
  Result<DynamicConstraint> loaded = load_with_vocab(count_30, vocab, loader);
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(*loaded->external_vocab_artifact(), count_30);
  Result<DynamicConstraint> two = load_with_vocab(template_artifact(kTransferMagic, 14, {t, t}), vocab, loader);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
  // The older container loads without a vocabulary, then every constraint
  // is bound exactly to the caller's (the binder's message on a mismatch),
  // and the saved form is dropped.
  Result<DynamicConstraint> dyn = load_with_vocab(template_artifact(kDynamicMagic, 21, {t}), vocab, loader);
  ASSERT_TRUE(dyn) << dyn.error().display();
  EXPECT_EQ(dyn->external_vocab_artifact(), nullptr);
  EXPECT_EQ(load_error(template_artifact(kDynamicMagic, 21, {t_other}), vocab, loader),
            e + "constraint was not compiled for the supplied exact vocabulary");
  // The real constraint loader, with and without the caller's vocabulary:
  // a saved table constraint is no template alternative; a broken one
  // fails with the constraint loader's own message.
  const Bytes saved = save::save(compile(GrammarSourceKind::Lark, "start: \"a\"\n", vocab).primary());
  for (const Bytes& artifact : {template_artifact(kTransferMagic, 14, {saved}),
                                template_artifact(kDynamicMagic, 21, {saved})}) {
    EXPECT_EQ(load_error(artifact, vocab), e + "template dynamic alternative is not a table-free constraint");
  }
  const Bytes cut(saved.begin(), saved.begin() + 26);
  Result<Constraint> direct = load_constraint_artifact(cut, &vocab);
  ASSERT_FALSE(direct);
  EXPECT_EQ(load_error(template_artifact(kTransferMagic, 14, {cut}), vocab), direct.error().display());
}

// A union of template-parser constraints saves each as a whole constraint
// artifact without its vocabulary, the primary first, and loads back with
// every alternative; one LR constraint among them has no such form.
TEST(DynamicConstraintContainer, TemplateUnionsSaveTheirConstraintArtifacts) {
  const Vocab vocab = fixture_vocab();
  const auto native = [&](const char* source) {
    DynamicConstraint dc = compile(GrammarSourceKind::Lark, source, vocab);
    if (std::optional<Error> failure = dc.constraint_mut(0).install_template_parser_in_coordinate(false)) {
      throw std::runtime_error(failure->display());
    }
    return dc;
  };
  std::vector<DynamicConstraint> parts;
  parts.push_back(native("start: \"ab\"+\n"));
  parts.push_back(native("start: \"b\" (\"a\" | \"c\")*\n"));
  DynamicConstraint both = DynamicConstraint::from_alternatives(std::move(parts));
  cache_external_vocab_artifact_for_save(both);
  EXPECT_EQ(both.external_vocab_artifact(), nullptr) << "no eager encoding of a template union";
  Result<Bytes> saved = save_without_vocab(both);
  ASSERT_TRUE(saved) << saved.error().display();
  const Bytes& d = *saved;
  ASSERT_GE(d.size(), 22u);
  EXPECT_EQ(artifact_bytes::load_le<std::uint16_t>(d.data() + 8), kTemplateAlternativesVersion);
  EXPECT_EQ(artifact_bytes::load_le<std::uint64_t>(d.data() + 10), d.size() - kPrefixLen);
  EXPECT_EQ(artifact_bytes::load_le<std::uint32_t>(d.data() + 18), 2u);
  const Bytes first = save::save_with_vocab_policy(both.constraint(0), true);
  EXPECT_EQ(artifact_bytes::load_le<std::uint64_t>(d.data() + 22), first.size());
  EXPECT_TRUE(std::equal(first.begin(), first.end(), d.begin() + 30));

  Result<DynamicConstraint> loaded = load_with_vocab(d, vocab);
  ASSERT_TRUE(loaded) << loaded.error().display();
  ASSERT_EQ(loaded->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_NE(loaded->constraint(i).template_parser, nullptr);
    EXPECT_FALSE(loaded->constraint(i).table.table.has_value());
  }
  EXPECT_EQ(*save_without_vocab(*loaded), d);

  std::vector<DynamicConstraint> mixed_parts;
  mixed_parts.push_back(native("start: \"ab\"+\n"));
  mixed_parts.push_back(compile(GrammarSourceKind::Lark, "start: \"b\"\n", vocab));
  const DynamicConstraint mixed = DynamicConstraint::from_alternatives(std::move(mixed_parts));
  Result<Bytes> refused = save_without_vocab(mixed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Serialization error: mixed LR/template dynamic artifacts are unsupported");
}

TEST(DynamicTransfer, CutAndFlippedArtifactsFailCleanlyOrLoad) {
  const Vocab vocab = fixture_vocab();
  // Also a grammar-quotiented vocabulary in the metadata, and an alternative
  // stored whole for its end tokens.
  Result<DynamicConstraint> partitioned =
      compile_dynamic_constraint_with_vocab_partition(Grammar(kFixtures[1].kind, kFixtures[1].source), vocab);
  ASSERT_TRUE(partitioned) << partitioned.error().display();
  DynamicConstraint ended = compile(GrammarSourceKind::Lark, kFixtures[0].source, vocab);
  ended.constraint_mut(0) = *Constraint::with_end_tokens(std::move(ended.constraint_mut(0)), {16});
  for (const Bytes& good : {save_bytes(compile(GrammarSourceKind::Lark, kFixtures[1].source, vocab)),
                            save_bytes(two_alternatives(vocab)), save_bytes(*partitioned), save_bytes(ended)}) {
    std::mt19937 rng(11);
    int loads = 0;
    for (int trial = 0; trial < 300; ++trial) {
      Bytes b = good;
      if (trial % 3 == 0) {
        b.resize(rng() % b.size());
      } else {
        // Flips outside the digest; the length field is kept consistent
        // half of the time so the payload is reached.
        const std::size_t at = 18 + 40 + rng() % (b.size() - 58);
        b[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      }
      Result<DynamicConstraint> loaded = load_with_vocab(b, vocab);
      if (!loaded) {
        EXPECT_EQ(loaded.error().kind(), ErrorKind::Serialization) << loaded.error().display();
        continue;
      }
      // Whatever loads must serve states without failing hard.
      DynamicConstraintState state = loaded->start();
      std::vector<std::uint32_t> mask(state.mask_len());
      (void)state.fill_mask(mask);
      ++loads;
    }
    EXPECT_LT(loads, 300) << "most damage is refused";
  }
}

}  // namespace
}  // namespace quenlor::runtime::dynamic_transfer
