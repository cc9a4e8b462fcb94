// Tests of saving a compiled constraint: the section layout of a compiled
// fixture, hand-written core and runtime records, the external-vocabulary
// form, cached bodies, the tokenizer plan and the profile lines.
#include "runtime/save/constraint_save.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "quenlor/glr/table/compact.h"
#include "quenlor/grammar.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/captured_lines.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/lexer/tokenizer/compressed_segment.h"
#include "quenlor/lexer/tokenizer/fast_wire.h"
#include "quenlor/artifact_bytes/backing.h"
#include "quenlor/vocab/content_digest.h"
#include "quenlor/vocab/original_token_map.h"
#include "quenlor/vocab/packed_token_bytes.h"
#include "runtime/load/constraint_load.h"
#include "runtime/save/dynamic_vocab_artifact.h"
#include "segment_support.h"

namespace quenlor::runtime::save {
namespace {

constexpr char kAbc[] = "root ::= \"ab\" \"c\"";

Vocab fixture_vocab() { return Vocab::create({{0, "a"}, {1, "b"}, {2, "ab"}, {3, "c"}, {4, "abc"}, {5, "x"}}); }

Constraint compile(const Vocab& vocab, std::vector<std::uint32_t> end_tokens) {
  BuildOptions options;
  options.end_tokens = std::move(end_tokens);
  options.optimization = Optimization::FastBuild;
  Result<Constraint> compiled = Grammar(GrammarSourceKind::Ebnf, kAbc).compile_with(vocab, options);
  if (!compiled) throw std::runtime_error(compiled.error().message());
  return std::move(*compiled);
}

template <typename T>
T le_at(const Bytes& b, std::size_t at) {
  T v;
  std::memcpy(&v, b.data() + at, sizeof(T));
  return v;
}

// The eleven sections of a body, pads included.
std::array<Bytes, kSectionCount> split_body(const Bytes& body) {
  std::array<Bytes, kSectionCount> out;
  std::size_t at = kBodyHeaderLen;
  for (std::size_t i = 0; i < kSectionCount; ++i) {
    const auto len = le_at<std::uint64_t>(body, 22 + 8 * i);
    out[i].assign(body.begin() + at, body.begin() + at + len);
    at += len;
  }
  EXPECT_EQ(at, body.size());
  return out;
}

Bytes str(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(ConstraintSave, FixtureSectionsAreTheComponentsOwnForms) {
  const Vocab vocab = fixture_vocab();
  const Constraint c = compile(vocab, {7});
  const Bytes d = save(c);
  ASSERT_GE(d.size(), 20u);
  EXPECT_EQ(Bytes(d.begin(), d.begin() + 8), str("QNLROOT2"));
  EXPECT_EQ(le_at<std::uint32_t>(d, 8), 1u);
  EXPECT_EQ(le_at<std::uint32_t>(d, 12), 0u);
  EXPECT_EQ(le_at<std::uint32_t>(d, 16), 7u);
  const Bytes body(d.begin() + 20, d.end());
  EXPECT_EQ(Bytes(body.begin(), body.begin() + 8), str(std::string("QNLCONS\0", 8)));
  EXPECT_EQ(le_at<std::uint16_t>(body, 8), 30);
  EXPECT_EQ(le_at<std::uint64_t>(body, 10), body.size() - 18);
  EXPECT_EQ(Bytes(body.begin() + 18, body.begin() + 22), str(std::string("S30\0", 4)));

  const auto s = split_body(body);
  EXPECT_EQ(s[kWeights], str(std::string("WPL3\0\0", 6)));
  EXPECT_EQ(s[kDwa], (Bytes{'D', 'W', 'P', '6', 0, 0, 0, 0, 0, 0, 1, 1, 0, 1, 0, 0}));
  const glr::GLRTable& table = *c.table.table;
  EXPECT_EQ(s[kTable], glr::artifact_serde::to_compact_bytes_with_rules(table, table.rules));
  auto table_back = glr::artifact_serde::from_compact_bytes_deferred(s[kTable]);
  ASSERT_TRUE(table_back) << table_back.error();
  EXPECT_EQ(glr::artifact_serde::to_compact_bytes(table_back->table), s[kTable]);
  EXPECT_EQ(Bytes(s[kCore].begin(), s[kCore].begin() + 4), str(std::string("C22\0", 4)));
  EXPECT_EQ(Bytes(s[kRuntime].begin(), s[kRuntime].begin() + 4), str(std::string("R35\0", 4)));
  auto entries = vocab::unpack_token_bytes(s[kTokenBytes]);
  ASSERT_TRUE(entries) << entries.error();
  EXPECT_EQ(**entries, *c.token_bytes);
  EXPECT_EQ(s[kTokenBytes], vocab::pack_token_bytes(*c.token_bytes));
  auto map = vocab::unpack_original_token_map(s[kOriginalTokenMap]);
  ASSERT_TRUE(map) << map.error();
  EXPECT_EQ(*map, c.static_tables.original_token_to_internal);
  EXPECT_EQ(s[kTokenizer], lexer::to_fast_bytes(*c.tokenizer));
  auto tokenizer_back = lexer::from_fast_bytes(s[kTokenizer]);
  ASSERT_TRUE(tokenizer_back) << tokenizer_back.error();
  EXPECT_EQ(lexer::to_fast_bytes(*tokenizer_back), s[kTokenizer]);
  // "IBM2" with no tokens, behind the pad that puts its magic at a body
  // offset divisible by 4.
  std::size_t o9 = kBodyHeaderLen;
  for (std::size_t i = 0; i < kInternalTokenBufMasks; ++i) o9 += s[i].size();
  const std::size_t p9 = (4 - o9 % 4) % 4;
  Bytes ibm(p9, 0);
  const Bytes ibm_data = str(std::string("IBM2\0\0\0\0\0\0\0\0\0\0\0\0", 16));
  ibm.insert(ibm.end(), ibm_data.begin(), ibm_data.end());
  EXPECT_EQ(s[kInternalTokenBufMasks], ibm);
  EXPECT_TRUE(s[kTokenMaskCache].empty());
  EXPECT_TRUE(s[kCompositionMetadata].empty());
}

TEST(ConstraintSave, SavesAreReproducible) {
  const Vocab vocab = fixture_vocab();
  const Constraint a = compile(vocab, {7});
  const Constraint b = compile(vocab, {7});
  EXPECT_EQ(save(a), save(a));
  EXPECT_EQ(save(a), save(b));
  EXPECT_EQ(*save_without_vocab(a), *save_without_vocab(b));
}

// A constraint whose token bytes are read in place (as loading leaves them)
// saves the same bytes, and binds to the same vocabulary digest, as one
// holding the vocabulary's entry table.
TEST(ConstraintSave, PackedTokenByteStoreSavesLikeTheEntryTable) {
  const Vocab vocab = fixture_vocab();
  const Constraint plain = compile(vocab, {7});
  const Bytes table = vocab::pack_token_bytes(*plain.token_bytes);
  auto view = vocab::PackedTokenBytes::parse_backed(artifact_bytes::ArtifactBacking::from_vector(Bytes(table)), 0,
                                                    table.size());
  ASSERT_TRUE(view) << view.error();
  Constraint packed = plain;
  packed.packed_token_bytes = *view;
  packed.token_bytes = std::make_shared<const vocab::VocabEntries>();
  EXPECT_EQ(save(packed), save(plain));
  EXPECT_EQ(artifact_vocab_digest(packed), vocab::vocab_content_digest(vocab));
}

TEST(ConstraintSave, RootWrapperCarriesExactOnlyIds) {
  // No end tokens and a dict-built vocabulary: the bare body.
  const Constraint bare = compile(fixture_vocab(), {});
  const Bytes bare_bytes = save(bare);
  EXPECT_EQ(Bytes(bare_bytes.begin(), bare_bytes.begin() + 7), str("QNLCONS"));
  const std::vector<std::uint32_t> exact = {40, 9};
  const Vocab with_exact =
      Vocab::create_with_exact_token_ids({{0, "a"}, {1, "b"}, {2, "ab"}, {3, "c"}}, exact);
  const Bytes d = save(compile(with_exact, {}));
  EXPECT_EQ(Bytes(d.begin(), d.begin() + 8), str("QNLROOT2"));
  EXPECT_EQ(le_at<std::uint32_t>(d, 8), 0u);
  EXPECT_EQ(le_at<std::uint32_t>(d, 12), 2u);
  EXPECT_EQ(le_at<std::uint32_t>(d, 16), 9u);
  EXPECT_EQ(le_at<std::uint32_t>(d, 20), 40u);
  EXPECT_EQ(Bytes(d.begin() + 24, d.begin() + 31), str("QNLCONS"));
}

TEST(ConstraintSave, ExternalVocabularyForm) {
  const Vocab vocab = fixture_vocab();
  const Constraint c = compile(vocab, {});
  const Bytes body = *save_without_vocab(c);
  EXPECT_EQ(le_at<std::uint16_t>(body, 8), 39);
  const auto s = split_body(body);
  EXPECT_TRUE(s[kTokenBytes].empty());
  const vocab::VocabDigest digest = vocab::vocab_content_digest(vocab);
  ASSERT_GT(s[kTable].size(), 36u);
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), s[kTable].begin()));
  EXPECT_EQ(Bytes(s[kTable].begin() + 32, s[kTable].begin() + 36), str("GTC3"));
  EXPECT_EQ(artifact_vocab_digest(c), digest);
  // The runtime record without the vocabulary artifact is the v30 one minus
  // that artifact's bytes, with tag 0 in its place.
  const auto s30 = split_body(save(c));
  EXPECT_LT(s[kRuntime].size(), s30[kRuntime].size());
  // Everything outside the token bytes, table and runtime sections is
  // alike, but for the body digest that closes the core's base record.
  for (std::size_t i : {kWeights, kDwa, kOriginalTokenMap, kTokenizer}) EXPECT_EQ(s[i], s30[i]) << i;
  const auto undigested = [](Bytes core) {
    const std::size_t at = 24 + le_at<std::uint64_t>(core, 8) - kBodyDigestLen;
    std::fill_n(core.begin() + static_cast<std::ptrdiff_t>(at), kBodyDigestLen, 0);
    return core;
  };
  EXPECT_EQ(undigested(s[kCore]), undigested(s30[kCore]));
  EXPECT_NE(s[kCore], s30[kCore]);

  Constraint without_table = c;
  without_table.table.table.reset();
  auto refused = save_without_vocab(without_table);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Serialization);
  EXPECT_EQ(refused.error().message(),
            "external-vocabulary Constraint artifacts require a template parser or a retained LR table");
  // A Static-backend record keeping an LR table saves, and its load refuses
  // it: only dynamic runtimes read retained tables.
  Constraint static_backend = c;
  static_backend.runtime_backend = ConstraintRuntimeBackend::Static;
  auto loaded = load::load_with_vocab_policy(save(static_backend), nullptr);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "retained LR artifacts are supported only for ordinary Dynamic runtimes");
}

// A constraint record written out element by element.
TEST(ConstraintSave, CoreAndRuntimeRecordsMatchHandWrittenBytes) {
  Constraint c;
  c.runtime_backend = ConstraintRuntimeBackend::Dynamic;
  c.table.table = glr::GLRTable();
  c.terminal_display_names = {"AB"};
  c.ignore_terminal = 3;
  c.special_token_terminals = {{1, 9}};
  c.static_tables.possible_matches_complete = true;
  c.composition.late_grammar_slots = {{"g", 4}};
  c.static_tables.terminal_live_states = {{0, 2}, {}};
  ASSERT_EQ(c.tokenizer->num_states(), 0u);  // the state map covers it: the inverse may go
  ASSERT_TRUE(can_defer_internal_tsid_inverse(c));

  Bytes want;
  auto u8 = [&](std::uint8_t v) { want.push_back(v); };
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) want.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto u64 = [&](std::uint64_t v) {
    for (int i = 0; i < 8; ++i) want.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  for (char ch : std::string("C22\0", 4)) u8(static_cast<std::uint8_t>(ch));
  u32(1);  // flags: the tokenizer-state inverse is left out
  const std::size_t lengths_at = want.size();
  u64(0);
  u64(0);
  u32(1);                   // Dynamic
  u8(0);                    // DWA placeholder
  u64(0), u64(0), u64(0);   // three weight maps
  u8(0);                    // no direct-regular automaton
  u8(0);                    // table placeholder
  u64(1), u64(2), u8('A'), u8('B');
  u8(0);                    // tokenizer placeholder
  u8(1), u32(3);            // ignore terminal
  u64(1), u32(1), u32(9);   // special token (terminal 1, token 9)
  u64(0);                   // possible matches
  u8(1);                    // complete
  u64(0);                   // state -> internal tsid
  u8(0);                    // no source offset
  u64(0), u64(0), u64(0);   // product source offsets, states, exact states
  u64(0);                   // template automata
  u8(0);                    // original-token map placeholder
  u64(0);                   // token-bytes placeholder
  u64(0);                   // sparse entry total
  u8(0);                    // no ignore expression
  u64(0);                   // domain labels
  u8(0);                    // no overlay
  u64(1), u64(1), u8('g'), u32(4);  // late grammar slot
  for (char ch : kBodyDigestTag) u8(static_cast<std::uint8_t>(ch));
  want.insert(want.end(), kBodyDigestLen, 0);  // the digest, filled by the body's save
  const std::uint64_t base = want.size() - 24;
  for (int i = 0; i < 8; ++i) want[lengths_at + i] = static_cast<std::uint8_t>(base >> (8 * i));
  EXPECT_EQ(encode_core_section(c, {}, {}), want);

  want.clear();
  for (char ch : std::string("R35\0", 4)) u8(static_cast<std::uint8_t>(ch));
  u64(0), u64(0);
  u8(0);                                  // template proofs
  u64(2), u64(2), u32(0), u32(2), u64(0); // live states
  u8(0);                                  // segmented runtime
  u8(0);                                  // vocabulary never built: no artifact
  u64(0);                                 // virtual runtimes
  u8(0);                                  // embedded residual mask
  u64(0), u64(0);                         // dense masks
  const std::uint64_t m = want.size() - 20;
  for (int i = 0; i < 8; ++i) want[4 + i] = static_cast<std::uint8_t>(m >> (8 * i));
  EXPECT_EQ(encode_runtime_section(c, {}, BodyVocab::Embedded), want);

  // A state map shorter than the tokenizer, or a source offset, keeps the
  // (empty) inverse in the record: flags 0 and eight more bytes.
  Constraint offset = c;
  offset.static_tables.runtime_source_state_offset = 0;
  Bytes core = encode_core_section(offset, {}, {});
  EXPECT_EQ(le_at<std::uint32_t>(core, 4), 0u);
  EXPECT_EQ(core.size(), encode_core_section(c, {}, {}).size() + 8 + 4);
}

TEST(ConstraintSave, RuntimeRecordOfACompiledConstraintCarriesItsVocabulary) {
  const Constraint c = compile(fixture_vocab(), {});
  const Bytes r = encode_runtime_section(c, {}, BodyVocab::Embedded);
  Bytes want_artifact;
  base::RecordWriter w(want_artifact);
  auto artifact = dynamic_vocab_artifact(c.dynamic_tables.dynamic_mask_vocab, false);
  ASSERT_TRUE(artifact);
  artifact->write_record(w);
  std::size_t at = 20 + 1;  // header, proofs tag
  at += 8;
  for (const auto& states : c.static_tables.terminal_live_states) at += 8 + 4 * states.size();
  EXPECT_EQ(r[at], 0);      // segmented runtime
  EXPECT_EQ(r[at + 1], 1);  // the vocabulary artifact follows
  EXPECT_TRUE(std::equal(want_artifact.begin(), want_artifact.end(), r.begin() + at + 2));
  at += 2 + want_artifact.size();
  EXPECT_EQ(Bytes(r.begin() + at, r.end()), Bytes(8 + 1 + 16, 0));  // empty list, tag 0, two empty lists
  EXPECT_EQ(le_at<std::uint64_t>(r, 12), 0u);

  const Bytes external = encode_runtime_section(c, {}, BodyVocab::External);
  EXPECT_EQ(external.size(), r.size() - want_artifact.size());
}

TEST(ConstraintSave, CachedBodiesAreReusedByVersion) {
  Constraint c = compile(fixture_vocab(), {});
  const Bytes fresh = save_body_with_vocab_policy(c, false);
  cache_serialized_artifact_for_save(c);
  ASSERT_NE(c.saved.serialized_artifact_cache, nullptr);
  EXPECT_EQ(*c.saved.serialized_artifact_cache, fresh);
  // A sentinel body proves that nothing is encoded while the cache fits.
  auto sentinel = [](std::uint16_t version, std::size_t len) {
    Bytes b(len, 0xAB);
    if (len >= 10) std::memcpy(b.data() + 8, &version, 2);
    return std::make_shared<const Bytes>(b);
  };
  struct Case {
    std::uint16_t cached;
    std::size_t len;
    bool external;
    bool reused;
  };
  for (const Case& k : std::vector<Case>{
           {30, 40, false, true}, {36, 40, false, true}, {37, 40, false, false}, {39, 40, true, true},
           {30, 40, true, false}, {30, 9, false, false}}) {
    c.saved.serialized_artifact_cache = sentinel(k.cached, k.len);
    const Bytes got = save_body_with_vocab_policy(c, k.external);
    EXPECT_EQ(got == *c.saved.serialized_artifact_cache, k.reused) << k.cached << " " << k.len << " " << k.external;
    if (!k.reused) EXPECT_EQ(le_at<std::uint16_t>(got, 8), k.external ? 39 : 30);
  }
  // A filled cache stays as it is.
  c.saved.serialized_artifact_cache = sentinel(30, 40);
  const auto kept = c.saved.serialized_artifact_cache;
  cache_serialized_artifact_for_save(c);
  EXPECT_EQ(c.saved.serialized_artifact_cache, kept);
}

TEST(ConstraintSave, TokenizerPlan) {
  struct Case {
    std::optional<std::uint64_t> len;
    bool direct, compact, preserve;
  };
  for (const Case& k : std::vector<Case>{{std::nullopt, false, false, true},
                                         {409'599, false, false, false},
                                         {409'600, true, false, false},
                                         {67'108'864, true, false, false},
                                         {67'108'865, false, true, false}}) {
    std::optional<lexer::FastLayout> layout;
    if (k.len) {
      layout.emplace();
      layout->total_len = *k.len;
    }
    const TokenizerPlan plan = plan_tokenizer_section(layout);
    EXPECT_EQ(plan.direct, k.direct) << k.len.value_or(0);
    EXPECT_EQ(plan.compact, k.compact) << k.len.value_or(0);
    EXPECT_EQ(plan.preserve_compressed, k.preserve) << k.len.value_or(0);
  }
}

// The section's form follows the tokenizer: segments ending at the last
// state take "TKS3", other segments "TKS2", a fast layout above 64 MiB (the
// plan's compact flag) "TKP1", the rest "TKF2"; each reads back.
TEST(ConstraintSave, TokenizerSectionForms) {
  auto segmented = [](std::uint32_t states, std::uint32_t offset) {
    lexer::DFA dfa(states);
    dfa.add_transition(0, 'a', offset);
    return lexer::Tokenizer::from_parts_with_compressed_transitions(std::move(dfa), 0, nullptr,
                                                                    {lexer::testing::small_segment(offset)});
  };
  lexer::DFA plain_dfa(2);
  plain_dfa.add_transition(0, 'a', 1);
  const lexer::Tokenizer plain = lexer::Tokenizer::from_parts(std::move(plain_dfa), 0, nullptr);
  TokenizerPlan compact;
  compact.compact = true;
  struct Case {
    lexer::Tokenizer tokenizer;
    TokenizerPlan plan;
    std::string magic;
  };
  for (const Case& c : std::vector<Case>{
           {segmented(3, 1), plan_tokenizer_section(std::nullopt), "TKS3"},
           {segmented(5, 1), plan_tokenizer_section(std::nullopt), "TKS2"},
           {plain, compact, "TKP1"},
           {plain, plan_tokenizer_section(lexer::fast_layout_for_write(plain)), "TKF2"}}) {
    const Bytes section = encode_tokenizer_section(c.tokenizer, c.plan);
    ASSERT_GE(section.size(), 4u);
    EXPECT_EQ(std::string(section.begin(), section.begin() + 4), c.magic);
    auto back = lexer::from_fast_bytes(section);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->step(0, 'a'), c.tokenizer.step(0, 'a')) << c.magic;
    EXPECT_EQ(back->num_states(), c.tokenizer.num_states()) << c.magic;
  }
}

TEST(ConstraintSave, InternalTokenBufMasks) {
  Constraint c;
  c.static_tables.internal_token_buf_masks = {{{1, 0x80000001u}}, {}, {{0, 5}, {3, 6}}};
  Bytes want = str("IBM2");
  for (std::uint32_t v : {3u, 3u, 0u, 1u, 1u, 3u}) {
    for (int i = 0; i < 4; ++i) want.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  for (auto [word, bits] : std::vector<std::pair<std::uint16_t, std::uint32_t>>{{1, 0x80000001u}, {0, 5}, {3, 6}}) {
    want.push_back(static_cast<std::uint8_t>(word));
    want.push_back(static_cast<std::uint8_t>(word >> 8));
    want.push_back(0);
    want.push_back(0);
    for (int i = 0; i < 4; ++i) want.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
  EXPECT_EQ(encode_internal_token_buf_masks(c, {}), want);
}

TEST(ConstraintSave, ProfileLines) {
  const Constraint c = compile(fixture_vocab(), {});
  const test_support::ScopedEnv serialization("QUENLOR_PROFILE_SERIALIZATION", "");
  const test_support::ScopedEnv cache_artifact("QUENLOR_PROFILE_CACHE_ARTIFACT", "");
  Bytes body;
  const std::string err = test_support::stderr_of([&] { body = save(c); });
  for (const std::string& line :
       // Record sizes of the empty caches: an empty sequence is its count,
       // a word-group table its fixed fields besides.
       {std::string("[quenlor/profile][runtime_mask_cache_sizes] word_sparse=8 word_prefix=28 word_sparse_prefix=8 "
                    "pair=28 quad=28 super=28 mega=28 giga=28 all=8 heavy=8 flat=8 offsets=8 op_costs=8 word_costs=8\n"),
        std::string("[quenlor/profile][tokenizer_save_select] fast_len=Some("),
        std::string("[quenlor/profile][constraint_save_section] name=core "),
        std::string("[quenlor/profile][constraint_save_section] name=weights_core_branch "),
        std::string("[quenlor/profile][constraint_save_assemble] ms="),
        std::string("[quenlor/profile][constraint_save] total_ms=")}) {
    EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
  }
  EXPECT_NE(err.find("bytes=" + std::to_string(body.size()) + "\n"), std::string::npos);
  for (std::string_view name : {"token_bytes", "original_token_map", "tokenizer", "internal_token_buf_masks",
                                "weights", "dwa", "table", "runtime"}) {
    EXPECT_NE(err.find("name=" + std::string(name) + " ms="), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace quenlor::runtime::save

namespace quenlor::runtime::save {
namespace {

// A tokenizer whose fast form passes 409,600 bytes takes the direct slot;
// the body must hold the same bytes the tree would have encoded.
TEST(ConstraintSave, LargeTokenizerIsWrittenIntoItsSlot) {
  std::string grammar = "root ::= ";
  std::uint64_t state = 12345;
  for (int i = 0; i < 2500; ++i) {
    if (i > 0) grammar += " | ";
    grammar += '"';
    for (int k = 0; k < 10; ++k) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      grammar += static_cast<char>('a' + (state >> 59) % 26);
    }
    grammar += '"';
  }
  BuildOptions options;
  options.optimization = Optimization::FastBuild;
  Result<Constraint> compiled =
      Grammar(GrammarSourceKind::Ebnf, grammar).compile_with(fixture_vocab(), options);
  ASSERT_TRUE(compiled) << compiled.error().message();
  const auto layout = lexer::fast_layout_for_write(*compiled->tokenizer);
  ASSERT_TRUE(layout);
  ASSERT_GE(layout->total_len, 409'600u);
  ASSERT_TRUE(plan_tokenizer_section(layout).direct);
  const test_support::ScopedEnv serialization("QUENLOR_PROFILE_SERIALIZATION", "");
  Bytes body;
  const std::string err = test_support::stderr_of([&] { body = save(*compiled); });
  EXPECT_EQ(split_body(body)[kTokenizer], lexer::to_fast_bytes(*compiled->tokenizer));
  EXPECT_NE(err.find("name=tokenizer ms=0.000 bytes=" + std::to_string(layout->total_len) + "\n"), std::string::npos);
  EXPECT_NE(err.find("name=tokenizer_direct ms="), std::string::npos) << err;
}

}  // namespace
}  // namespace quenlor::runtime::save

namespace quenlor::runtime::save {
namespace {

// A tokenizer keeping compressed rows has no fast layout of its own; its
// section holds the fast form of the expanded rows, which must step exactly
// like the tokenizer.
TEST(ConstraintSave, CompressedTokenizerIsSavedExpanded) {
  lexer::DFA dfa(3);
  dfa.ensure_group_capacity(1);
  dfa.add_transition(0, 'x', 1);
  dfa.add_transition(1, 'z', 2);
  dfa.overwrite_state_metadata(2, base::BitSet::from_sparse_u32(1, std::vector<std::uint32_t>{0}), base::BitSet(1));
  // States 1 and 2 hold the segment: 1 -a-> 2, -bc-> 1; 2 has no row.
  const lexer::CompressedTransitionSegment seg = lexer::testing::small_segment(1);
  const auto tokenizer = std::make_shared<const lexer::Tokenizer>(
      lexer::Tokenizer::from_parts_with_compressed_transitions(std::move(dfa), 1, nullptr, {seg}));
  ASSERT_FALSE(lexer::fast_layout_for_write(*tokenizer));

  Constraint c;
  c.runtime_backend = ConstraintRuntimeBackend::Dynamic;
  c.table.table = glr::GLRTable();
  c.tokenizer = tokenizer;
  const Bytes section = split_body(save(c))[kTokenizer];
  auto back = lexer::from_fast_bytes(section);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->num_states(), 3u);
  for (std::uint32_t s = 0; s < 3; ++s) {
    for (int b = 0; b < 256; ++b) {
      EXPECT_EQ(back->step(s, static_cast<std::uint8_t>(b)), tokenizer->step(s, static_cast<std::uint8_t>(b)))
          << s << " " << b;
    }
    EXPECT_EQ(back->matched_terminals_slice(s).size(), tokenizer->matched_terminals_slice(s).size()) << s;
  }
}

}  // namespace
}  // namespace quenlor::runtime::save
