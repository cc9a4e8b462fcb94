// Prepared completion data: the envelope and cut-wire framings with their
// exact texts, the readers of the three certified indexes against hostile
// bytes, the queries against a brute-force walk of the tokenizer, and the
// prepared cut and span supports against their ordinary counterparts on
// random compositions. Fixtures come from the test-side writer.
#include <gtest/gtest.h>

#include <set>

#include "automata_support.h"
#include "boundary_harness.h"
#include "compiler/boundary/crossing/cut_support.h"
#include "compiler/boundary/crossing/flat_transitions.h"
#include "compiler/boundary/completion/precomputed_completion.h"
#include "compiler/boundary/completion/cut_query.h"
#include "compiler/boundary/completion/prefix_span_support.h"
#include "compiler/boundary/completion/prefix_uniform.h"
#include "prepared_completion_writer.h"
#include "quenlor/lexer/tokenizer/disjoint_union.h"
#include "quenlor/lexer/regex.h"
#include "compiler/tests/test_env.h"

namespace quenlor::compiler::boundary_precomputed_completion {
namespace {

using testing::ByteVec;
using testing::put;
using testing::put_at;

ByteVec bytes_of(std::string_view text) { return ByteVec(text.begin(), text.end()); }

std::shared_ptr<const lexer::Tokenizer> shared(lexer::Tokenizer t) {
  return std::make_shared<const lexer::Tokenizer>(std::move(t));
}

std::shared_ptr<const lexer::Tokenizer> small_tokenizer() {
  return shared(lexer::testing::regexes({"ab", "a[bc]*", "c"}));
}

const std::vector<std::string> kSmallStrings = {"a", "ab", "abc", "b", "ca", "cc"};

ByteVec envelope(std::uint32_t f, std::uint32_t s, std::string_view body) {
  ByteVec out = bytes_of("CMS6");
  put(out, f);
  put(out, s);
  put(out, body);
  return out;
}

// "CMS6", F = 1, S = 1, "ab": an envelope to nest.
std::string inner_envelope() {
  const ByteVec inner = envelope(1, 1, "ab");
  return std::string(inner.begin(), inner.end());
}

std::string split_error(const ByteVec& input) {
  Expected<EnvelopeParts, std::string> out = split_envelope(input);
  return out ? std::string("ok") : out.error();
}

TEST(PreparedEnvelope, SplitCases) {
  struct Case {
    const char* name;
    ByteVec input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"short", bytes_of("CMS"), "ok"},
      {"other magic", bytes_of("CMS5xxxxxxxxxxxx"), "ok"},
      {"truncated", bytes_of("CMS6\x01\x00\x00"), "truncated prepared composition envelope"},
      {"empty first", envelope(0, 2, "ab"), "invalid prepared composition envelope lengths"},
      {"empty second", envelope(2, 0, "ab"), "invalid prepared composition envelope lengths"},
      {"one byte long", envelope(1, 1, "abc"), "invalid prepared composition envelope lengths"},
      {"one byte short", envelope(2, 1, "ab"), "invalid prepared composition envelope lengths"},
      {"over bound", envelope(134217729, 1, "ab"), "invalid prepared composition envelope lengths"},
      {"wrapped sum", envelope(0xFFFFFFFFu, 0xFFFFFFFFu, "ab"), "invalid prepared composition envelope lengths"},
      {"nested", envelope(12 + 2, 1, inner_envelope() + "z"),
       "nested prepared composition envelopes are forbidden"},
      {"good", envelope(2, 3, "abxyz"), "ok"},
      {"second may nest", envelope(1, 4, "aCMS6"), "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(split_error(c.input), c.expected) << c.name;

  const ByteVec whole = bytes_of("CMS5abc");
  const EnvelopeParts plain = *split_envelope(whole);
  EXPECT_EQ(plain.first.size(), whole.size());
  EXPECT_FALSE(plain.second);
  const ByteVec good = envelope(2, 3, "abxyz");
  const EnvelopeParts parts = *split_envelope(good);
  EXPECT_EQ(std::string(parts.first.begin(), parts.first.end()), "ab");
  EXPECT_EQ(std::string(parts.second->begin(), parts.second->end()), "xyz");
}

TEST(PreparedEnvelope, WrapRoundTripsAndReplacesTheSecondPart) {
  const ByteVec wire = bytes_of("wire");
  Expected<std::vector<std::uint8_t>, std::string> wrapped = wrap_envelope(bytes_of("meta"), wire);
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(*wrapped, envelope(4, 4, "metawire"));
  Expected<std::vector<std::uint8_t>, std::string> again = wrap_envelope(*wrapped, bytes_of("other"));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, envelope(4, 5, "metaother"));

  EXPECT_EQ(wrap_envelope(bytes_of("meta"), {}).error(), "prepared composition envelope exceeds bounds");
  EXPECT_EQ(wrap_envelope({}, wire).error(), "prepared composition envelope exceeds bounds");
  const ByteVec nested = envelope(14, 1, inner_envelope() + "z");
  EXPECT_EQ(wrap_envelope(nested, wire).error(), "nested prepared composition envelopes are forbidden");
}

ByteVec cut_header(std::uint32_t a, std::uint32_t b) {
  ByteVec out = bytes_of("GCCX0001");
  put(out, a);
  put(out, b);
  return out;
}

TEST(PreparedCutWire, SplitCases) {
  auto error = [](const ByteVec& input) {
    Expected<CutWireParts, std::string> out = split_cut_wire(input);
    return out ? std::string(out->reset ? "reset" : "alone") : out.error();
  };
  auto with_body = [](ByteVec head, std::string_view body) {
    put(head, body);
    return head;
  };
  EXPECT_EQ(error(bytes_of("GCCI0001....")), "alone");
  EXPECT_EQ(error(bytes_of("GCCX000")), "alone");
  EXPECT_EQ(error(bytes_of("GCCX0001\x01\x00\x00")), "truncated prepared cut wire");
  EXPECT_EQ(error(with_body(cut_header(0, 1), "a")), "invalid cut wire lengths");
  EXPECT_EQ(error(with_body(cut_header(1, 1), "abc")), "invalid cut wire lengths");
  EXPECT_EQ(error(with_body(cut_header(2, 1), "ab")), "invalid cut wire lengths");
  EXPECT_EQ(error(with_body(cut_header(16, 1), std::string("GCCX0001\x04\x00\x00\x00\x04\x00\x00\x00", 16) + "z")),
            "nested cut wire forbidden");
  EXPECT_EQ(error(with_body(cut_header(1, 2), "abc")), "reset");

  // The whole wire may be exactly 2^27 bytes, header included.
  const std::uint32_t a = 134217728 - 16 - 1;
  ByteVec largest = cut_header(a, 1);
  largest.resize(134217728, 0);
  EXPECT_EQ(error(largest), "reset");
  ByteVec over = cut_header(a + 1, 1);
  over.resize(134217729, 0);
  EXPECT_EQ(error(over), "invalid cut wire lengths");
}

std::string load_error(std::shared_ptr<const lexer::Tokenizer> tokenizer, ByteVec wire) {
  auto out = PreparedCompletion::load(std::move(tokenizer), std::make_shared<const ByteVec>(std::move(wire)));
  return out ? std::string((*out)->cut() ? "cut" : "index only") : out.error();
}

TEST(PreparedCompletionLoad, CertifiesAgainstTheLiveTokenizer) {
  const auto tokenizer = small_tokenizer();
  const ByteVec completion = testing::completion_bytes(tokenizer, kSmallStrings);
  const ByteVec reset = testing::reset_bytes(*tokenizer);
  EXPECT_EQ(load_error(tokenizer, completion), "index only");
  EXPECT_EQ(load_error(tokenizer, testing::cut_wire(completion, reset)), "cut");

  // A loaded completion keeps the wire it came from.
  const auto wire = std::make_shared<const ByteVec>(testing::cut_wire(completion, reset));
  const auto loaded = PreparedCompletion::load(tokenizer, wire);
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)->wire().get(), wire.get());
  EXPECT_EQ((*loaded)->context()->tokenizer().get(), tokenizer.get());

  // One changed cell of the stored table.
  const PrefixObserver observer = testing::build_observer(*tokenizer, kSmallStrings);
  CompletionData data = testing::derive_data(tokenizer, observer);
  std::size_t cell = 0;
  while (cell < data.cells.size() && data.cells[cell] != 0) ++cell;
  ASSERT_LT(cell, data.cells.size());
  data.cells[cell] = 1;
  EXPECT_EQ(load_error(tokenizer, testing::completion_bytes(observer, data)),
            "completion index certificate: CertificateMismatch");

  // Another tokenizer with the same state count but other matched terminals.
  const auto other = shared(lexer::testing::regexes({"ab", "a[bc]*", "b"}));
  EXPECT_EQ(load_error(other, completion), "completion index certificate: CertificateMismatch");
  // Another tokenizer altogether, for the completion and the reset index.
  const auto larger = shared(lexer::testing::regexes({"abc", "a[bc]*", "c+"}));
  EXPECT_EQ(load_error(larger, completion), "completion index certificate: CertificateMismatch");
  const ByteVec larger_completion = testing::completion_bytes(larger, kSmallStrings);
  EXPECT_EQ(load_error(larger, testing::cut_wire(larger_completion, reset)), "prepared reset certificate invalid");

  ByteVec bad_magic = completion;
  bad_magic[7] = 'X';
  EXPECT_EQ(load_error(tokenizer, bad_magic), "completion index certificate: Malformed");
  EXPECT_EQ(load_error(tokenizer, bytes_of("GCCX0001\x01")), "truncated prepared cut wire");
}

// Random damage to a good wire (flipped bytes, forged words, cuts) is
// refused with one of the loader's own texts, or loads and certifies.
TEST(PreparedCompletionLoad, DamagedWiresFailCleanly) {
  const auto tokenizer = small_tokenizer();
  const ByteVec good = testing::cut_wire(testing::completion_bytes(tokenizer, kSmallStrings),
                                         testing::reset_bytes(*tokenizer));
  const std::set<std::string> texts = {
      "truncated prepared cut wire", "invalid cut wire lengths", "nested cut wire forbidden",
      "completion index certificate: ResourceLimit", "completion index certificate: Malformed",
      "completion index certificate: CertificateMismatch", "prepared reset certificate invalid", "index only", "cut"};
  boundary_harness::Random random(2027);
  const auto size = static_cast<std::uint32_t>(good.size());
  for (int round = 0; round < 3000; ++round) {
    ByteVec bytes = good;
    switch (random.below(3)) {
      case 0:
        for (std::uint32_t k = 1 + random.below(3); k > 0; --k) bytes[random.below(size)] ^= 1 + random.below(255);
        break;
      case 1: {
        const std::uint32_t at = random.below(size - 4);
        put_at(bytes, at, random.odds(2) ? 0xFFFFFFFFu : random.below(70000));
        break;
      }
      default:
        bytes.resize(random.below(size));
    }
    const std::string outcome = load_error(tokenizer, bytes);
    EXPECT_TRUE(texts.contains(outcome)) << outcome;
  }
}

std::string index_error(std::shared_ptr<const lexer::Tokenizer> tokenizer, const ByteVec& bytes) {
  Expected<CompletionContext, CompletionError> out = CompletionContext::load(std::move(tokenizer), bytes);
  return out ? std::string("ok") : std::string(completion_error_name(out.error()));
}

TEST(CompletionIndex, HeaderAndLengthRefusals) {
  const auto tokenizer = small_tokenizer();
  const ByteVec good = testing::completion_bytes(tokenizer, kSmallStrings);
  ASSERT_EQ(index_error(tokenizer, good), "ok");
  const std::uint32_t g = tokenizer->num_states();
  struct Case {
    const char* name;
    std::size_t at;
    std::uint32_t value;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"C = G + 1", 20, g + 1, "ResourceLimit"}, {"N = 0", 24, 0, "ResourceLimit"},
      {"G = 0", 12, 0, "ResourceLimit"},         {"W = 0", 16, 0, "ResourceLimit"},
      {"W x C too large", 16, 32768, "ResourceLimit"}, {"H too large", 8, 67108865, "ResourceLimit"},
      {"H past the input", 8, 60000000, "Malformed"},
  };
  for (const Case& c : cases) {
    ByteVec bytes = good;
    put_at(bytes, c.at, c.value);
    if (std::string_view(c.name) == "W x C too large") put_at(bytes, 20, 489);
    EXPECT_EQ(index_error(tokenizer, bytes), c.expected) << c.name;
  }
  ByteVec shorter(good.begin(), good.end() - 1);
  EXPECT_EQ(index_error(tokenizer, shorter), "Malformed");
  ByteVec longer = good;
  longer.push_back(0);
  EXPECT_EQ(index_error(tokenizer, longer), "Malformed");
  EXPECT_EQ(index_error(tokenizer, ByteVec(good.begin(), good.begin() + 27)), "Malformed");

  // A stored first observation that is not empty fails validation.
  const PrefixObserver observer = testing::build_observer(*tokenizer, kSmallStrings);
  CompletionData data = testing::derive_data(tokenizer, observer);
  data.observations[0] = {0};
  EXPECT_EQ(index_error(tokenizer, testing::completion_bytes(observer, data)), "Malformed");
  // A count forged to reach past the input allocates nothing.
  ByteVec forged = good;
  put_at(forged, forged.size() - 4 * (data.observations.back().size() + 1), 0x3FFFFFFF);
  EXPECT_EQ(index_error(tokenizer, forged), "ResourceLimit");
}

std::optional<PrefixObserver> parse_observer(const PrefixObserver& observer) {
  return PrefixObserver::from_bounded_bytes(testing::observer_bytes(observer));
}

TEST(PrefixObserver, RunsAndCertification) {
  const auto tokenizer = small_tokenizer();
  const PrefixObserver good = testing::build_observer(*tokenizer, kSmallStrings);
  ASSERT_TRUE(parse_observer(good));
  ASSERT_TRUE(PrefixObserver(good).certify(tokenizer));
  auto with_root = [&](std::vector<ObserverRun> runs) {
    PrefixObserver out = good;
    out.states[0].runs = std::move(runs);
    return out;
  };
  EXPECT_FALSE(parse_observer(with_root({{0, 0, 2, 1, 1}, {1, 1, 1, 0, 0}}))) << "overlap";
  EXPECT_FALSE(parse_observer(with_root({{0, 0, 1, 0, 0}, {0, 0, 1, 0, 0}}))) << "touch";
  EXPECT_FALSE(parse_observer(with_root({{0, 0, 2, 2, 0}}))) << "dx = 2";
  EXPECT_FALSE(parse_observer(with_root({{0, 0, 3, 0, 0}}))) << "(x, y, 3, 0, 0)";
  EXPECT_FALSE(parse_observer(with_root({{0, 0, 40, 1, 1}}))) << "past the universe";
  ASSERT_TRUE(parse_observer(with_root({{0, 0, 2, 1, 1}})));

  PrefixObserver missing = good;
  std::vector<StatePair> root = missing.pairs(0);
  root.erase(root.begin() + 1);
  missing.states[0].runs = testing::runs_of(root);
  ASSERT_TRUE(missing.validate());
  EXPECT_FALSE(std::move(missing).certify(tokenizer)) << "root omits one closure pair";

  PrefixObserver wider = good;
  ++wider.universe;
  EXPECT_FALSE(std::move(wider).certify(tokenizer)) << "universe mismatch";

  PrefixObserver unsorted = good;
  std::swap(unsorted.strings[0], unsorted.strings[1]);
  EXPECT_FALSE(parse_observer(unsorted));
}

std::optional<ResetIndex> read_reset(const lexer::Tokenizer& tokenizer,
                                     const std::vector<testing::WrittenResetNode>& nodes) {
  return ResetIndex::from_bytes(std::make_shared<const lexer::Tokenizer>(tokenizer),
                                testing::reset_bytes(tokenizer, nodes));
}

TEST(ResetIndex, Certification) {
  const auto tokenizer = small_tokenizer();
  const std::vector<testing::WrittenResetNode> good = testing::reset_nodes(*tokenizer);
  ASSERT_TRUE(read_reset(*tokenizer, good));
  ASSERT_GE(good.size(), 2u);
  auto changed = [&](auto edit) {
    std::vector<testing::WrittenResetNode> nodes = good;
    edit(nodes);
    return read_reset(*tokenizer, nodes).has_value();
  };
  EXPECT_FALSE(changed([](auto& n) { n[1].states.clear(); })) << "empty state list";
  EXPECT_FALSE(changed([](auto& n) { n[1].states.push_back(n[1].states.back()); })) << "repeated id";
  EXPECT_FALSE(changed([](auto& n) { n[0].edges[1] = {65, 0}; })) << "bytes out of order";
  EXPECT_FALSE(changed([](auto& n) { n[0].edges.back() = {256, kResetNoNode}; })) << "byte 256";
  EXPECT_FALSE(changed([](auto& n) {
    for (auto& edge : n[0].edges) {
      if (edge.second != kResetNoNode) edge.second = kResetNoNode;
    }
  })) << "dead edge for a live step";
  EXPECT_TRUE(changed([](auto& n) { n[0].edges.resize(66); })) << "a node may cover fewer bytes";
  // An index of a tokenizer with other reset states fails at node 0.
  const auto other = shared(lexer::testing::regexes({"b", "a[bc]*", "c"}));
  EXPECT_FALSE(ResetIndex::from_bytes(other, testing::reset_bytes(*tokenizer, good)));
}

// ---- Queries against a brute-force walk.

std::vector<std::uint32_t> matched_after(const lexer::Tokenizer& tokenizer, std::uint32_t state,
                                         std::string_view bytes) {
  lexer::StateList at = tokenizer.epsilon_closure_states(std::vector<std::uint32_t>{state});
  for (char ch : bytes) at = tokenizer.step_all(at, static_cast<std::uint8_t>(ch));
  std::set<std::uint32_t> out;
  for (std::uint32_t s : at) {
    for (std::uint32_t t : tokenizer.matched_terminals_slice(s)) out.insert(t);
  }
  return {out.begin(), out.end()};
}

// Per state, the matched sets at every prefix of every text (the empty
// prefix first when `with_root`).
std::vector<std::vector<std::uint32_t>> signature(const lexer::Tokenizer& tokenizer, std::uint32_t state,
                                                  const std::vector<std::string_view>& texts, bool with_root) {
  std::vector<std::vector<std::uint32_t>> out;
  if (with_root) out.push_back(matched_after(tokenizer, state, ""));
  for (std::string_view text : texts) {
    for (std::size_t k = 1; k <= text.size(); ++k) out.push_back(matched_after(tokenizer, state, text.substr(0, k)));
  }
  return out;
}

std::vector<CompletionClass> brute_classes(const lexer::Tokenizer& tokenizer, const std::vector<bool>& mask,
                                           const std::vector<std::string_view>& texts) {
  std::map<std::vector<std::vector<std::uint32_t>>, std::vector<std::uint32_t>> groups;
  for (std::uint32_t s = 0; s < mask.size(); ++s) {
    if (mask[s]) groups[signature(tokenizer, s, texts, true)].push_back(s);
  }
  std::vector<CompletionClass> out;
  for (auto& [key, members] : groups) out.push_back({members.front(), members});
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.representative < b.representative; });
  return out;
}

bool brute_supported(const lexer::Tokenizer& tokenizer, std::uint32_t state,
                     const std::vector<std::string_view>& texts) {
  for (const auto& set : signature(tokenizer, state, texts, false)) {
    if (!set.empty()) return true;
  }
  return false;
}

struct RandomIndex {
  std::shared_ptr<const lexer::Tokenizer> tokenizer;
  std::vector<std::string> strings;
  std::shared_ptr<const CompletionContext> context;
};

lexer::Tokenizer random_tokenizer(boundary_harness::Random& random, std::string_view alphabet) {
  std::vector<lexer::Expr> exprs;
  const std::uint32_t k = 1 + random.below(3);
  for (std::uint32_t t = 0; t < k; ++t) exprs.push_back(lexer::parse_regex(random.pattern(alphabet), false));
  return lexer::testing::assemble(exprs);
}

std::vector<std::string> texts_of(const vocab::Vocab& vocab) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < vocab.entries().size(); ++i) {
    if (!vocab.entries().bytes_at(i).empty()) out.emplace_back(vocab.entries().bytes_at(i));
  }
  return out;
}

TEST(CompletionIndex, QueriesAgreeWithTheTokenizer) {
  boundary_harness::Random random(1191);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const auto tokenizer = shared(random_tokenizer(random, "abc"));
    std::vector<std::string> strings;
    for (int i = 0; i < 12; ++i) strings.push_back(random.letters("abc", 1, 4));
    const ByteVec bytes = testing::completion_bytes(tokenizer, strings);
    Expected<CompletionContext, CompletionError> context = CompletionContext::load(tokenizer, bytes);
    ASSERT_TRUE(context) << completion_error_name(context.error());
    std::vector<bool> mask(tokenizer->num_states());
    for (std::size_t s = 0; s < mask.size(); ++s) mask[s] = !random.odds(3);
    std::vector<std::string_view> texts;
    for (const std::string& s : strings) {
      if (random.odds(2)) texts.push_back(s);
    }
    EXPECT_EQ(*context->query(mask, texts), brute_classes(*tokenizer, mask, texts));
    const std::vector<bool> support = *context->prefix_support(mask, texts);
    for (std::uint32_t s = 0; s < mask.size(); ++s) {
      EXPECT_EQ(support[s], mask[s] && brute_supported(*tokenizer, s, texts)) << s;
    }
    // The first unions: at every reached state, the union over masked states.
    auto shared_context = std::make_shared<const CompletionContext>(std::move(*context));
    Expected<FirstUnionIndex, CompletionError> unions = FirstUnionIndex::prepare(shared_context);
    ASSERT_TRUE(unions);
    Expected<PrefixUnionViews, CompletionError> views = unions->query_borrowed(mask, texts);
    ASSERT_TRUE(views);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      ASSERT_EQ(views->paths[i].size(), texts[i].size() + 1);
      for (std::size_t k = 0; k <= texts[i].size(); ++k) {
        std::set<std::uint32_t> expected;
        for (std::uint32_t s = 0; s < mask.size(); ++s) {
          if (!mask[s]) continue;
          for (std::uint32_t t : matched_after(*tokenizer, s, texts[i].substr(0, k))) expected.insert(t);
        }
        EXPECT_EQ(views->unions[views->paths[i][k]], std::vector<std::uint32_t>(expected.begin(), expected.end()));
      }
    }
  }
}

TEST(CompletionIndex, QueryEdgeCases) {
  const auto tokenizer = small_tokenizer();
  Expected<CompletionContext, CompletionError> loaded =
      CompletionContext::load(tokenizer, testing::completion_bytes(tokenizer, kSmallStrings));
  ASSERT_TRUE(loaded) << completion_error_name(loaded.error());
  const CompletionContext& context = *loaded;
  const std::vector<bool> all(tokenizer->num_states(), true);
  const std::vector<bool> none(tokenizer->num_states(), false);
  const std::vector<std::string_view> covered = {"abc", "ca"};
  auto error_of = [](const auto& result) {
    return result ? std::string("ok") : std::string(completion_error_name(result.error()));
  };
  EXPECT_EQ(error_of(context.query(all, std::vector<std::string_view>{"ca"})), "ok");
  EXPECT_EQ(error_of(context.query(all, std::vector<std::string_view>{"ac"})), "QueryOutsideCoverage");
  EXPECT_EQ(error_of(context.prefix_support(all, std::vector<std::string_view>{"abca"})), "QueryOutsideCoverage");
  EXPECT_EQ(error_of(context.query(std::vector<bool>(3, true), covered)), "Malformed");
  // No prefixes: states still split by what they match at the root.
  EXPECT_EQ(*context.query(all, {}), brute_classes(*tokenizer, all, {}));
  const std::vector<bool> nothing = *context.prefix_support(all, {});
  EXPECT_EQ(std::count(nothing.begin(), nothing.end(), true), 0);
  EXPECT_TRUE(context.query(none, covered)->empty());
  const std::vector<bool> unsupported = *context.prefix_support(none, covered);
  EXPECT_EQ(std::count(unsupported.begin(), unsupported.end(), true), 0);
}

// ---- Compositions of leaves with prepared data.

struct PreparedComposition {
  std::vector<std::shared_ptr<const lexer::Tokenizer>> leaves;
  lexer::Tokenizer composed;
  std::vector<std::uint32_t> roots;
  std::vector<std::uint32_t> terminal_offsets;
  std::vector<std::uint32_t> owners;
  terminal_dwa::scope::BoundaryOwnership ownership;
  std::vector<std::optional<PreparedSourceSpan>> spans;
  boundary_harness::Follows disallowed;
  std::optional<std::uint32_t> ignore_terminal;
  std::optional<base::BitSet> follow_transparent;
  boundary_harness::Follows extra_adjacency;

  cut_query::Follows follows() const {
    return {disallowed, ignore_terminal, follow_transparent ? &*follow_transparent : nullptr, &extra_adjacency};
  }
};

boundary_harness::Follows random_follows(boundary_harness::Random& random, std::uint32_t terminals,
                                         std::uint32_t odds_of_row) {
  boundary_harness::Follows out;
  for (std::uint32_t t = 0; t < terminals; ++t) {
    if (!random.odds(odds_of_row)) continue;
    base::BitSet row(terminals);
    for (std::uint32_t u = 0; u < terminals; ++u) {
      if (random.odds(2)) row.set(u);
    }
    out.emplace(t, std::move(row));
  }
  return out;
}

// Every leaf its own component, each with a certified completion over the
// vocabulary's texts (and a reset index unless `without_reset` names it).
PreparedComposition prepared_composition(boundary_harness::Random& random, const vocab::Vocab& vocab,
                                         std::optional<std::size_t> without_reset = std::nullopt,
                                         std::vector<lexer::Tokenizer> fixed = {}) {
  PreparedComposition c;
  const auto leaves = fixed.empty() ? 2 + random.below(3) : static_cast<std::uint32_t>(fixed.size());
  std::vector<std::pair<const lexer::Tokenizer*, std::uint32_t>> refs;
  std::uint32_t offset = 0;
  for (std::uint32_t leaf = 0; leaf < leaves; ++leaf) {
    c.leaves.push_back(shared(fixed.empty() ? random_tokenizer(random, random.odds(2) ? "abc" : "abcd")
                                            : std::move(fixed[leaf])));
    c.terminal_offsets.push_back(offset);
    offset += c.leaves.back()->num_terminals();
  }
  for (std::uint32_t leaf = 0; leaf < leaves; ++leaf) refs.emplace_back(c.leaves[leaf].get(), c.terminal_offsets[leaf]);
  auto [joined, roots] = lexer::disjoint_union_with_terminal_offsets(refs);
  c.composed = std::move(joined);
  c.roots = roots;
  c.ownership = *terminal_dwa::scope::BoundaryOwnership::flat(c.terminal_offsets, offset);
  c.owners = *c.ownership.terminal_owners;
  const std::vector<std::string> texts = texts_of(vocab);
  for (std::uint32_t leaf = 0; leaf < leaves; ++leaf) {
    const ByteVec completion = testing::completion_bytes(c.leaves[leaf], texts);
    ByteVec wire = without_reset == leaf ? completion : testing::cut_wire(completion, testing::reset_bytes(*c.leaves[leaf]));
    auto loaded = PreparedCompletion::load(c.leaves[leaf], std::make_shared<const ByteVec>(std::move(wire)));
    if (!loaded) throw std::runtime_error(loaded.error());
    c.spans.push_back(PreparedSourceSpan{*loaded, roots[leaf], c.terminal_offsets[leaf]});
  }
  c.disallowed = random_follows(random, offset, 2);
  if (random.odds(3)) c.ignore_terminal = random.below(offset);
  if (random.odds(3)) {
    c.follow_transparent = base::BitSet(offset);
    c.follow_transparent->set(random.below(offset));
  }
  if (random.odds(3)) c.extra_adjacency = random_follows(random, offset, 3);
  return c;
}

std::vector<bool> random_source_mask(boundary_harness::Random& random, const PreparedComposition& c,
                                     std::uint32_t component) {
  std::vector<bool> mask(c.composed.num_states(), false);
  for (std::uint32_t s = 0; s < c.leaves[component]->num_states(); ++s) mask[c.roots[component] + s] = !random.odds(3);
  return mask;
}

std::optional<boundary_cut_support::CutSupport> ordinary_cut(const PreparedComposition& c, const vocab::Vocab& vocab,
                                                             const std::vector<bool>& mask, std::uint32_t component) {
  return boundary_cut_support::crossing_support_with_transitions(
      c.composed, vocab, mask, c.owners, component, c.disallowed, c.ignore_terminal,
      c.follow_transparent ? &*c.follow_transparent : nullptr, &c.extra_adjacency, nullptr);
}

TEST(PreparedCut, EqualsTheCutSupport) {
  boundary_harness::Random random(119);
  int compared = 0;
  int decided = 0;
  for (int round = 0; round < 120; ++round) {
    SCOPED_TRACE(round);
    const vocab::Vocab vocab = random.vocabulary();
    const PreparedComposition c = prepared_composition(random, vocab);
    for (std::uint32_t component = 0; component < c.leaves.size(); ++component) {
      const std::vector<bool> mask = random_source_mask(random, c, component);
      const auto prepared = cut_support(c.spans, c.composed, vocab, mask, c.ownership, component, c.follows());
      const auto ordinary = ordinary_cut(c, vocab, mask, component);
      ASSERT_TRUE(prepared);
      ASSERT_TRUE(ordinary);
      EXPECT_EQ(prepared->tokens, ordinary->tokens) << "component " << component;
      ++compared;
      std::size_t empty = 0;
      for (std::size_t i = 0; i < vocab.entries().size(); ++i) empty += vocab.entries().bytes_at(i).empty();
      if (ordinary->tokens.size() > empty && ordinary->tokens.size() < vocab.size()) ++decided;
    }
  }
  EXPECT_GT(compared, 200);
  EXPECT_GT(decided, 50) << "cuts that keep some tokens and drop others";
}

TEST(PreparedCut, AnswersNothingWithoutCompletePreparedData) {
  boundary_harness::Random random(7);
  const vocab::Vocab vocab = vocab::Vocab::create({{0, ""}, {1, "ab"}, {2, "ba"}, {3, "abc"}});
  const PreparedComposition c = prepared_composition(random, vocab);
  const std::vector<bool> mask = random_source_mask(random, c, 0);
  const auto full = cut_support(c.spans, c.composed, vocab, mask, c.ownership, 0, c.follows());
  ASSERT_TRUE(full);
  EXPECT_EQ(full->tokens.front(), 0u) << "an empty token always cuts";

  const PreparedComposition no_reset = prepared_composition(random, vocab, 1);
  EXPECT_FALSE(cut_support(no_reset.spans, no_reset.composed, vocab, random_source_mask(random, no_reset, 0),
                           no_reset.ownership, 0, no_reset.follows()));
  auto spans = c.spans;
  spans[1].reset();
  EXPECT_FALSE(cut_support(spans, c.composed, vocab, mask, c.ownership, 0, c.follows())) << "missing span";
  spans = c.spans;
  spans[0]->state_offset = 0;
  EXPECT_FALSE(cut_support(spans, c.composed, vocab, mask, c.ownership, 0, c.follows())) << "not at state 1";
  spans = c.spans;
  spans[1]->state_offset += 1;
  EXPECT_FALSE(cut_support(spans, c.composed, vocab, mask, c.ownership, 0, c.follows())) << "gap";
  std::vector<bool> outside = mask;
  outside[c.roots[1]] = true;
  EXPECT_FALSE(cut_support(c.spans, c.composed, vocab, outside, c.ownership, 0, c.follows())) << "foreign state";

  // 1,001 bytes: 1,001 squared is past the per-token bound.
  const vocab::Vocab longer = vocab::Vocab::create({{0, "ab"}, {1, std::string(1001, 'a')}});
  const PreparedComposition long_c = prepared_composition(random, longer);
  EXPECT_FALSE(cut_support(long_c.spans, long_c.composed, longer, random_source_mask(random, long_c, 0),
                           long_c.ownership, 0, long_c.follows()));
}

std::vector<bool> brute_seeds(const PreparedComposition& c, const vocab::Vocab& vocab, const std::vector<bool>& mask,
                              std::uint32_t component) {
  std::vector<std::string_view> texts;
  for (std::size_t i = 0; i < vocab.entries().size(); ++i) texts.push_back(vocab.entries().bytes_at(i));
  std::vector<bool> out(mask.size(), false);
  for (std::uint32_t s = 0; s < mask.size(); ++s) {
    if (!mask[s]) continue;
    out[s] = closure_reaches_foreign(c.composed, s, c.ownership, component) ||
             brute_supported(c.composed, s, texts);
  }
  return out;
}

vocab::Vocab nonempty_vocabulary(boundary_harness::Random& random) {
  std::vector<std::pair<vocab::TokenId, std::string>> pairs;
  const std::uint32_t count = 1 + random.below(30);
  for (std::uint32_t i = 0; i < count; ++i) pairs.emplace_back(i * 2, random.letters("abcd", 1, 4));
  return vocab::Vocab::create(std::move(pairs));
}

// A random source question, drawn in this order: a vocabulary of nonempty
// tokens, a prepared composition over it, one of its leaves, and a random
// mask of that leaf's states.
struct RandomSource {
  vocab::Vocab vocab;
  PreparedComposition c;
  std::uint32_t leaf = 0;
  std::vector<bool> mask;
};

RandomSource random_source(boundary_harness::Random& random) {
  RandomSource s{nonempty_vocabulary(random), {}, 0, {}};
  s.c = prepared_composition(random, s.vocab);
  s.leaf = random.below(static_cast<std::uint32_t>(s.c.leaves.size()));
  s.mask = random_source_mask(random, s.c, s.leaf);
  return s;
}

TEST(PreparedSpans, SupportEqualsTheBruteForceSeeds) {
  boundary_harness::Random random(4117);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const auto [vocab, c, leaf, mask] = random_source(random);
    const CompletionContext& context = *c.spans[leaf]->prepared->context();
    const std::vector<bool> expected = brute_seeds(c, vocab, mask, leaf);
    // Uniform: every terminal of the span is the source's.
    const auto uniform = prefix_uniform::in_verified_uniform_span(context, c.roots[leaf], c.terminal_offsets[leaf],
                                                                  c.composed, vocab, mask, c.ownership, leaf);
    ASSERT_TRUE(uniform);
    EXPECT_TRUE(uniform->uniform);
    EXPECT_EQ(uniform->flags, expected);
    // Seen from another component, the span's terminals are foreign.
    const std::uint32_t other = (leaf + 1) % static_cast<std::uint32_t>(c.leaves.size());
    const auto mixed = prefix_uniform::in_verified_uniform_span(context, c.roots[leaf], c.terminal_offsets[leaf],
                                                                c.composed, vocab, mask, c.ownership, other);
    ASSERT_TRUE(mixed);
    EXPECT_FALSE(mixed->uniform);
    EXPECT_EQ(mixed->flags, brute_seeds(c, vocab, mask, other));
    // The ordinary prefix seeds, restricted to the source states, agree.
    const auto table = boundary_flat_transitions::build(c.composed, false);
    for (std::uint32_t component : {leaf, other}) {
      const auto ordinary =
          terminal_dwa::scope::crossing_prefix_seed_support(c.composed, vocab, *table, c.owners, component);
      ASSERT_TRUE(ordinary);
      std::vector<bool> restricted(mask.size());
      for (std::size_t s = 0; s < mask.size(); ++s) restricted[s] = mask[s] && ordinary->support[s];
      EXPECT_EQ(restricted, component == leaf ? uniform->flags : mixed->flags) << "component " << component;
    }
  }
}

TEST(PreparedSpans, RefusalsAnswerNothing) {
  boundary_harness::Random random(3);
  const vocab::Vocab vocab = vocab::Vocab::create({{0, "ab"}, {1, "c"}});
  const vocab::Vocab with_empty = vocab::Vocab::create({{0, "ab"}, {1, ""}});
  const PreparedComposition c = prepared_composition(random, vocab);
  const CompletionContext& context = *c.spans[0]->prepared->context();
  std::vector<bool> mask = random_source_mask(random, c, 0);
  auto span = [&](const vocab::Vocab& v, const std::vector<bool>& m) {
    return prefix_span_support::in_verified_span(context, c.roots[0], c.composed, v, m, c.ownership, 0).has_value();
  };
  auto uniform = [&](const vocab::Vocab& v, const std::vector<bool>& m, std::uint32_t component) {
    return prefix_uniform::in_verified_uniform_span(context, c.roots[0], 0, c.composed, v, m, c.ownership, component)
        .has_value();
  };
  EXPECT_TRUE(span(vocab, mask));
  EXPECT_FALSE(span(with_empty, mask));
  EXPECT_FALSE(uniform(with_empty, mask, 0));
  mask[c.roots[1]] = true;
  EXPECT_FALSE(span(vocab, mask));
  EXPECT_FALSE(uniform(vocab, mask, 0));
  EXPECT_FALSE(uniform(vocab, mask, 1));
  const vocab::Vocab uncovered = vocab::Vocab::create({{0, "ab"}, {1, "dd"}});
  EXPECT_FALSE(span(uncovered, random_source_mask(random, c, 0)));
}

// The terminals still possible where each text ends.
std::vector<std::vector<std::uint32_t>> end_futures(const lexer::Tokenizer& tokenizer, std::uint32_t state,
                                                    const std::vector<std::string_view>& texts) {
  std::vector<std::vector<std::uint32_t>> out;
  for (std::string_view text : texts) {
    lexer::StateList at = tokenizer.epsilon_closure_states(std::vector<std::uint32_t>{state});
    for (char ch : text) at = tokenizer.step_all(at, static_cast<std::uint8_t>(ch));
    std::set<std::uint32_t> futures;
    for (std::uint32_t s : at) {
      for (std::uint64_t t : tokenizer.state_futures(s).iter_ones()) futures.insert(static_cast<std::uint32_t>(t));
    }
    out.emplace_back(futures.begin(), futures.end());
  }
  return out;
}

// Source states grouped by their signatures and the terminals still
// possible at each token's end, the states whose closure touches a foreign
// terminal kept alone.
PreparedRefinement brute_refinement(const PreparedComposition& c, const vocab::Vocab& vocab,
                                    const std::vector<bool>& mask, std::uint32_t component, bool uniform) {
  std::vector<std::string_view> texts;
  for (std::size_t i = 0; i < vocab.entries().size(); ++i) texts.push_back(vocab.entries().bytes_at(i));
  PreparedRefinement out;
  const std::uint32_t e = c.composed.num_states();
  out.kept.assign(e, false);
  for (std::uint32_t s = 0; s < e; ++s) out.representative.push_back(s);
  std::map<std::pair<std::vector<std::vector<std::uint32_t>>, std::vector<std::vector<std::uint32_t>>>, std::uint32_t>
      first;
  for (std::uint32_t s = 0; s < e; ++s) {
    if (!mask[s]) continue;
    ++out.before;
    if (!uniform && closure_reaches_foreign(c.composed, s, c.ownership, component)) {
      out.kept[s] = true;
      ++out.after;
      continue;
    }
    const auto [it, inserted] =
        first.try_emplace(std::pair(signature(c.composed, s, texts, true), end_futures(c.composed, s, texts)), s);
    out.representative[s] = it->second;
    if (inserted) {
      out.kept[s] = true;
      ++out.after;
    }
  }
  return out;
}

TEST(PreparedSpans, RefineGroupsBySignature) {
  boundary_harness::Random random(64116);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const auto [vocab, c, leaf, mask] = random_source(random);
    for (std::uint32_t component : {leaf, (leaf + 1) % static_cast<std::uint32_t>(c.leaves.size())}) {
      const RefineSource source{mask, c.ownership, component, true};
      for (bool uniform : {true, false}) {
        const auto refined = c.spans[leaf]->refine_impl(c.composed, vocab, source, uniform);
        ASSERT_TRUE(refined);
        EXPECT_EQ(*refined, brute_refinement(c, vocab, mask, component, uniform && component == leaf));
      }
    }
  }
}

// "b" completes nothing from the root of "abb" nor from its state after
// "a", so the index groups the two; but only the second reads "b" as "abb"
// in progress, so they must stay apart.
TEST(PreparedSpans, RefineKeepsApartTokensEndingInsideATerminal) {
  boundary_harness::Random random(9);
  const vocab::Vocab vocab = vocab::Vocab::create({{0, "b"}});
  std::vector<lexer::Tokenizer> leaves;
  leaves.push_back(lexer::testing::regexes({"abb"}));
  leaves.push_back(lexer::testing::regexes({"c"}));
  const PreparedComposition c = prepared_composition(random, vocab, std::nullopt, std::move(leaves));
  const std::uint32_t root = c.roots[0];
  const std::uint32_t from[1] = {root};
  const lexer::StateList after_a = c.composed.step_all(from, 'a');
  ASSERT_EQ(after_a.size(), 1u);
  std::vector<bool> mask(c.composed.num_states(), false);
  mask[root] = mask[after_a[0]] = true;
  std::vector<bool> local(c.leaves[0]->num_states(), false);
  local[0] = local[after_a[0] - root] = true;
  const std::string_view texts[1] = {"b"};
  const auto classes = c.spans[0]->prepared->context()->query(local, texts);
  ASSERT_TRUE(classes);
  ASSERT_EQ(classes->size(), 1u) << "the index alone groups them";
  for (bool uniform : {true, false}) {
    const auto refined = c.spans[0]->refine_impl(c.composed, vocab, RefineSource{mask, c.ownership, 0, true}, uniform);
    ASSERT_TRUE(refined);
    EXPECT_EQ(refined->after, 2u);
    EXPECT_TRUE(refined->kept[root] && refined->kept[after_a[0]]);
    EXPECT_EQ(refined->representative[after_a[0]], after_a[0]);
  }
}

TEST(PreparedSpans, RefineEdgeCases) {
  boundary_harness::Random random(5);
  const vocab::Vocab vocab = vocab::Vocab::create({{0, "ab"}, {1, "c"}});
  const PreparedComposition c = prepared_composition(random, vocab);
  const PreparedSourceSpan& span = *c.spans[0];
  std::vector<bool> mask(c.composed.num_states(), false);
  const auto empty = span.refine(c.composed, vocab, RefineSource{mask, c.ownership, 0, true}, BoundarySettings{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->before, 0u);
  EXPECT_EQ(empty->after, 0u);
  EXPECT_FALSE(span.refine(c.composed, vocab, RefineSource{mask, c.ownership, 0, false}, BoundarySettings{})) << "not refinable";
  mask[c.roots[1]] = true;
  EXPECT_FALSE(span.refine(c.composed, vocab, RefineSource{mask, c.ownership, 0, true}, BoundarySettings{})) << "outside the span";
  const vocab::Vocab with_empty = vocab::Vocab::create({{0, "ab"}, {1, ""}});
  EXPECT_FALSE(span.refine(c.composed, with_empty, RefineSource{random_source_mask(random, c, 0), c.ownership, 0, true},
                           BoundarySettings{}));

  // The validation switch compares both roads and stays quiet otherwise.
  const std::vector<bool> source = random_source_mask(random, c, 0);
  ::quenlor::test_support::ScopedEnv validate("QUENLOR_VALIDATE_BOUNDARY_UNIFORM_FIRST_PROOF", "1");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(span.refine(c.composed, vocab, RefineSource{source, c.ownership, 0, true}, BoundarySettings::read()));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[quenlor/validate][uniform_first_proof] exact=true before="),
            std::string::npos);
}

}  // namespace
}  // namespace quenlor::compiler::boundary_precomputed_completion
