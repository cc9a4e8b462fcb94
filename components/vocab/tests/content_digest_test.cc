// Tests of the vocabulary content digest against an independent one-shot
// BLAKE3 of the transcript, for both feeding modes and the staging edges.
#include "quenlor/vocab/content_digest.h"

#include <blake3.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "quenlor/invariant/testing/scoped_env.h"

namespace quenlor::vocab {
namespace {

using Pairs = std::vector<std::pair<TokenId, std::string>>;

template <typename T>
void append_le(std::string& out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// The transcript written out in full and hashed in one update.
VocabDigest reference(const Pairs& sorted) {
  std::string t("quenlor-vocab-content-v1", 24);
  t.push_back('\0');
  append_le<std::uint64_t>(t, sorted.size());
  for (const auto& [id, bytes] : sorted) {
    append_le<std::uint32_t>(t, id);
    append_le<std::uint64_t>(t, bytes.size());
    t += bytes;
  }
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, t.data(), t.size());
  VocabDigest out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

TEST(VocabContentDigest, LibraryMatchesKnownEmptyInputDigest) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  std::uint8_t out[32];
  blake3_hasher_finalize(&h, out, 32);
  EXPECT_EQ(out[0], 0xaf);
  EXPECT_EQ(out[1], 0x13);
  EXPECT_EQ(out[31], 0x62);
}

TEST(VocabContentDigest, BothFeedingModesEqualTheOneShotTranscript) {
  // Staging edges: a token of exactly 4096 bytes; a 10,000-byte token that
  // meets 100 staged bytes; a transcript of exactly 4096 bytes (33 + 12 +
  // 4051); an empty token; the empty vocabulary.
  const std::vector<Pairs> cases = {
      {},
      {{3, ""}, {7, ""}},
      {{0, std::string(4096, 'a')}, {1, "b"}},
      {{1, std::string(43, 'x')}, {2, std::string(10000, 'y')}, {3, "z"}},
      {{5, std::string(4051, 'q')}},
      {{9, std::string(5000, 'p')}, {10, std::string(8192, 'r')}},
  };
  for (const Pairs& pairs : cases) {
    const VocabDigest want = reference(pairs);
    const Vocab vocab = Vocab::create(pairs);
    EXPECT_EQ(compute_vocab_content_digest(vocab, true), want) << pairs.size();
    EXPECT_EQ(compute_vocab_content_digest(vocab, false), want) << pairs.size();
    EXPECT_EQ(vocab_content_digest(vocab), want);
  }
}

TEST(VocabContentDigest, DependsOnContentOnly) {
  const Vocab a = Vocab::create({{1, "ab"}, {4, "c"}});
  const Vocab b = Vocab::create({{4, "c"}, {1, "ab"}});
  EXPECT_EQ(vocab_content_digest(a), vocab_content_digest(b));
  EXPECT_NE(vocab_content_digest(a), vocab_content_digest(Vocab::create({{1, "ab"}, {4, "d"}})));
  EXPECT_NE(vocab_content_digest(a), vocab_content_digest(Vocab::create({{1, "ab"}, {5, "c"}})));
  // Exact-only ids are not part of the content.
  const std::vector<TokenId> exact = {9};
  EXPECT_EQ(vocab_content_digest(a), vocab_content_digest(Vocab::create_with_exact_token_ids({{1, "ab"}, {4, "c"}}, exact)));
}

// The validation line shows which feeding ran: it is printed for buffered
// feeding only, once per cache miss.
TEST(VocabContentDigest, FeedingSwitchAndValidationLine) {
  const test_support::ScopedEnv validate("QUENLOR_VALIDATE_BUFFERED_VOCAB_DIGEST", "");
  const std::string line = "[quenlor/validate][buffered_vocab_digest] exact=true tokens=2\n";
  const std::vector<std::pair<const char*, bool>> cases = {
      {nullptr, true}, {" Off ", false}, {"", false}, {"0", false}, {"FALSE", false}, {"2", true}, {"yes", true}};
  for (const auto& [value, buffered] : cases) {
    const test_support::ScopedEnv feeding("QUENLOR_BUFFERED_VOCAB_DIGEST", value);
    const Vocab vocab = Vocab::create({{1, "ab"}, {2, "c"}});
    ::testing::internal::CaptureStderr();
    const VocabDigest first = vocab_content_digest(vocab);
    vocab_content_digest(vocab);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, buffered ? line : "") << (value ? value : "unset");
    EXPECT_EQ(first, reference({{1, "ab"}, {2, "c"}}));
  }
}

}  // namespace
}  // namespace quenlor::vocab
