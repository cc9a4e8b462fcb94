#include "quenlor/vocab/content_digest.h"

#include <blake3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "quenlor/invariant/invariant.h"
#include "switches.h"

namespace quenlor::vocab {
namespace {

constexpr char kDomain[] = "quenlor-vocab-content-v1";  // fed with its NUL: 25 bytes
static_assert(sizeof(kDomain) == 25);
constexpr std::size_t kStage = 4096;

template <typename T>
void put_le(std::uint8_t* out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

class Unbuffered {
 public:
  Unbuffered() { blake3_hasher_init(&hasher_); }
  void feed(const void* data, std::size_t size) { blake3_hasher_update(&hasher_, data, size); }
  void feed_bytes(std::string_view bytes) { feed(bytes.data(), bytes.size()); }
  VocabDigest finish() {
    VocabDigest out;
    blake3_hasher_finalize(&hasher_, out.data(), out.size());
    return out;
  }

 private:
  blake3_hasher hasher_;
};

// Stages pieces into whole 4096-byte updates; a byte string's rest of 4096
// bytes or more that meets an empty stage goes to the hasher directly.
class Buffered {
 public:
  Buffered() { blake3_hasher_init(&hasher_); }
  void feed(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (size > 0) stage_some(p, size);
  }
  void feed_bytes(std::string_view bytes) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    std::size_t size = bytes.size();
    while (size > 0) {
      if (fill_ == 0 && size >= kStage) {
        blake3_hasher_update(&hasher_, p, size);
        return;
      }
      stage_some(p, size);
    }
  }
  VocabDigest finish() {
    flush();
    VocabDigest out;
    blake3_hasher_finalize(&hasher_, out.data(), out.size());
    return out;
  }

 private:
  // Stages as much of the piece as fits and moves past it.
  void stage_some(const std::uint8_t*& p, std::size_t& size) {
    const std::size_t take = std::min(size, kStage - fill_);
    std::memcpy(stage_.get() + fill_, p, take);
    fill_ += take;
    p += take;
    size -= take;
    if (fill_ == kStage) flush();
  }
  void flush() {
    if (fill_ > 0) blake3_hasher_update(&hasher_, stage_.get(), fill_);
    fill_ = 0;
  }
  blake3_hasher hasher_;
  std::unique_ptr<std::uint8_t[]> stage_ = std::make_unique<std::uint8_t[]>(kStage);
  std::size_t fill_ = 0;
};

template <typename Feeder>
VocabDigest transcript(const VocabEntries& entries) {
  Feeder feeder;
  feeder.feed(kDomain, sizeof(kDomain));
  std::uint8_t word[8];
  put_le<std::uint64_t>(word, entries.size());
  feeder.feed(word, 8);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string_view bytes = entries.bytes_at(i);
    put_le<std::uint32_t>(word, entries.id_at(i));
    feeder.feed(word, 4);
    put_le<std::uint64_t>(word, bytes.size());
    feeder.feed(word, 8);
    feeder.feed_bytes(bytes);
  }
  return feeder.finish();
}

std::string hex(const VocabDigest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// The derived-data cache entry of `vocab_content_digest`.
struct VocabContentDigest {
  VocabDigest digest;
};

}  // namespace

VocabDigest compute_vocab_content_digest(const VocabEntries& entries, bool buffered) {
  return buffered ? transcript<Buffered>(entries) : transcript<Unbuffered>(entries);
}

VocabDigest vocab_content_digest(const Vocab& vocab) {
  if (auto cached = vocab.vocab_derived_cache_get_internal<VocabContentDigest>()) return cached->digest;
  const Settings settings = Settings::read();
  const bool buffered = settings.buffered_vocab_digest;
  const VocabDigest digest = compute_vocab_content_digest(vocab.entries(), buffered);
  if (buffered && settings.buffered_vocab_digest_validated) {
    const VocabDigest plain = compute_vocab_content_digest(vocab.entries(), false);
    QUENLOR_INVARIANT(plain == digest, "buffered vocabulary digest changed the canonical byte transcript (buffered " +
                                           hex(digest) + ", unbuffered " + hex(plain) + ")");
    std::fprintf(stderr, "[quenlor/validate][buffered_vocab_digest] exact=true tokens=%zu\n", vocab.size());
  }
  vocab.vocab_derived_cache_set_internal<VocabContentDigest>(std::make_shared<const VocabContentDigest>(VocabContentDigest{digest}));
  return digest;
}

}  // namespace quenlor::vocab
