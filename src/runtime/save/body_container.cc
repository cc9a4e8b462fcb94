#include "runtime/save/body_container.h"

#include <tuple>

#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include <blake3.h>

#include <algorithm>
#include <cstring>

#include "quenlor/artifact_bytes/backing.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::runtime::save {
namespace {

using artifact_bytes::load_le;
using artifact_bytes::store_le_at;

constexpr std::size_t kMinChunk = 1u << 20;
constexpr std::size_t kParallelCopyMin = 4u << 20;
constexpr std::size_t kMaxChunkDivisor = 12;

bool starts_with(ByteView bytes, std::string_view magic) {
  return bytes.size() >= magic.size() && std::memcmp(bytes.data(), magic.data(), magic.size()) == 0;
}

std::uint32_t pad_to_4(std::uint64_t offset) { return static_cast<std::uint32_t>((4 - offset % 4) % 4); }

void run_copies(std::span<const CopyJob> jobs, std::uint8_t* out, bool parallel) {
  auto copy = [&](const CopyJob& job) {
    if (job.len > 0) std::memcpy(out + job.dst, job.src, job.len);
  };
  if (!parallel) {
    for (const CopyJob& job : jobs) copy(job);
    return;
  }
  fork_safe::parallel_for(std::size_t{0}, jobs.size(), [&](std::size_t i) { copy(jobs[i]); });
}

}  // namespace

std::string_view section_name(std::size_t index) {
  static constexpr std::string_view kNames[kSectionCount] = {
      "weights",      "dwa",       "table", "core", "runtime", "token_bytes", "original_token_map", "tokenizer",
      "internal_token_buf_masks", "token_mask_cache", "composition_metadata"};
  QUENLOR_INVARIANT(index < kSectionCount, "constraint section index out of range");
  return kNames[index];
}

std::uint16_t body_version(bool external_vocab, bool template_parser) {
  if (external_vocab) return template_parser ? 38 : 39;
  return template_parser ? 37 : 30;
}

SectionPads section_pads(const std::array<std::uint64_t, kSectionCount>& lengths, ByteView section9,
                         ByteView section10) {
  SectionPads pads;
  std::uint64_t o9 = kBodyHeaderLen;
  for (std::size_t i = 0; i < kInternalTokenBufMasks; ++i) o9 += lengths[i];
  if (section9.size() >= 12 && starts_with(section9, "IBM2")) pads.p9 = pad_to_4(o9);
  const std::uint64_t o10 = o9 + pads.p9 + lengths[kInternalTokenBufMasks];
  if (section10.size() >= 4 && (starts_with(section10, "TMC6") || starts_with(section10, "TMC7"))) {
    pads.p10 = pad_to_4(o10);
  }
  return pads;
}

std::vector<std::pair<std::size_t, std::size_t>> copy_chunks(std::size_t length, std::size_t threads) {
  if (length < kParallelCopyMin || threads < 2) return {{0, length}};
  const std::size_t t = std::clamp<std::size_t>(threads, 2, kMaxChunkDivisor);
  const std::size_t chunk = std::max((length + t - 1) / t, kMinChunk);
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t at = 0; at < length; at += chunk) out.emplace_back(at, std::min(chunk, length - at));
  return out;
}

std::size_t pool_threads() { return static_cast<std::size_t>(std::max(1, fork_safe::max_concurrency())); }

namespace {

void write_header(std::uint8_t* out, std::uint16_t version, std::uint64_t total,
                  const std::array<std::uint64_t, kSectionCount>& lengths) {
  std::memcpy(out, "QNLCONS\0", 8);
  store_le_at<std::uint16_t>(out + 8, version);
  store_le_at<std::uint64_t>(out + 10, total - 18);
  std::memcpy(out + 18, "S30\0", 4);
  for (std::size_t i = 0; i < kSectionCount; ++i) store_le_at<std::uint64_t>(out + 22 + 8 * i, lengths[i]);
}

// The append road: sections in order, the DWA streamed onto the end after
// the weights. Only the first allocation uses the expected DWA length.
Bytes assemble_appended(std::uint16_t version, const EncodedSections& sections, diag::Sink lines,
                        std::chrono::steady_clock::time_point start,
                        std::chrono::steady_clock::time_point save_start) {
  const AppendedSection& dwa = *sections.dwa_append;
  // The sections after the DWA, with the pads at most 3 each: an appender
  // that grows the body keeps this room, so the body grows once.
  std::uint64_t tail_room = 6;
  for (std::size_t i = kTable; i < kSectionCount; ++i) tail_room += sections.bytes[i].size();
  Bytes out;
  out.reserve(kBodyHeaderLen + sections.bytes[kWeights].size() + dwa.expected_length.value_or(0) + tail_room);
  out.resize(kBodyHeaderLen);
  out.insert(out.end(), sections.bytes[kWeights].begin(), sections.bytes[kWeights].end());
  const auto t0 = std::chrono::steady_clock::now();
  const std::size_t dwa_at = out.size();
  dwa.append(out, tail_room);
  QUENLOR_INVARIANT(out.size() >= dwa_at, "an appended DWA only adds bytes");
  if (lines.on()) {
    lines.line("[quenlor/profile][constraint_save_section] name=dwa_direct ms=%.3f bytes=%zu", ms_since(t0),
               out.size() - dwa_at);
  }
  std::array<std::uint64_t, kSectionCount> lengths{};
  for (std::size_t i = 0; i < kSectionCount; ++i) lengths[i] = sections.bytes[i].size();
  lengths[kDwa] = out.size() - dwa_at;
  const SectionPads pads =
      section_pads(lengths, sections.bytes[kInternalTokenBufMasks], sections.bytes[kTokenMaskCache]);
  // No growth when the appender kept the room; else one, never a doubling
  // that the returned body would keep as spare capacity.
  std::uint64_t rest = pads.p9 + pads.p10;
  for (std::size_t i = kTable; i < kSectionCount; ++i) rest += lengths[i];
  out.reserve(out.size() + rest);
  for (std::size_t i = kTable; i < kSectionCount; ++i) {
    const std::uint32_t pad = i == kInternalTokenBufMasks ? pads.p9 : i == kTokenMaskCache ? pads.p10 : 0;
    out.insert(out.end(), pad, 0);
    out.insert(out.end(), sections.bytes[i].begin(), sections.bytes[i].end());
  }
  lengths[kInternalTokenBufMasks] += pads.p9;
  lengths[kTokenMaskCache] += pads.p10;
  write_header(out.data(), version, out.size(), lengths);
  if (lines.on()) {
    lines.line("[quenlor/profile][constraint_save_assemble] ms=%.3f", ms_since(start));
    lines.line("[quenlor/profile][constraint_save] total_ms=%.3f bytes=%zu", ms_since(save_start), out.size());
  }
  return out;
}

}  // namespace

Bytes assemble_body(std::uint16_t version, const EncodedSections& sections, diag::Sink lines,
                    std::chrono::steady_clock::time_point save_start) {
  const auto start = std::chrono::steady_clock::now();
  if (sections.dwa_append) {
    QUENLOR_INVARIANT(!sections.dwa_slot && !sections.tokenizer_slot && sections.bytes[kDwa].empty(),
                      "an appended DWA takes neither slot and has no encoded section");
    return assemble_appended(version, sections, lines, start, save_start);
  }
  QUENLOR_INVARIANT(!sections.tokenizer_slot || sections.bytes[kTokenizer].empty(),
                    "a directly written tokenizer has no encoded section");
  QUENLOR_INVARIANT(!sections.dwa_slot || sections.bytes[kDwa].empty(), "a directly written DWA has no encoded section");
  const auto slot_of = [&](std::size_t i) -> const DirectSlot* {
    if (i == kTokenizer && sections.tokenizer_slot) return &*sections.tokenizer_slot;
    if (i == kDwa && sections.dwa_slot) return &*sections.dwa_slot;
    return nullptr;
  };
  std::array<std::uint64_t, kSectionCount> lengths{};
  for (std::size_t i = 0; i < kSectionCount; ++i) {
    lengths[i] = slot_of(i) != nullptr ? slot_of(i)->length : sections.bytes[i].size();
  }
  const SectionPads pads =
      section_pads(lengths, sections.bytes[kInternalTokenBufMasks], sections.bytes[kTokenMaskCache]);
  lengths[kInternalTokenBufMasks] += pads.p9;
  lengths[kTokenMaskCache] += pads.p10;

  std::uint64_t total = kBodyHeaderLen;
  for (std::uint64_t len : lengths) total += len;
  Bytes out(total);
  write_header(out.data(), version, total, lengths);

  const std::size_t threads = pool_threads();
  std::vector<CopyJob> jobs;
  jobs.reserve(24);
  // (section, offset, length) of the directly written sections.
  std::vector<std::tuple<std::size_t, std::size_t, std::size_t>> slots;
  std::size_t at = kBodyHeaderLen;
  for (std::size_t i = 0; i < kSectionCount; ++i) {
    if (slot_of(i) != nullptr) {
      slots.emplace_back(i, at, lengths[i]);
      at += lengths[i];
      continue;
    }
    const std::uint32_t pad = i == kInternalTokenBufMasks ? pads.p9 : i == kTokenMaskCache ? pads.p10 : 0;
    at += pad;  // the buffer is zero-filled
    const ByteView src = sections.bytes[i];
    if (lengths[i] < kParallelCopyMin || threads < 2) {
      jobs.push_back({at, src.data(), src.size()});
    } else {
      for (auto [offset, len] : copy_chunks(src.size(), threads)) jobs.push_back({at + offset, src.data() + offset, len});
    }
    at += src.size();
  }

  auto write_slots = [&] {
    const auto write = [&](std::size_t k) {
      const auto [section, offset, len] = slots[k];
      const auto t0 = std::chrono::steady_clock::now();
      slot_of(section)->write(std::span<std::uint8_t>(out.data() + offset, len));
      if (lines.on()) {
        lines.line("[quenlor/profile][constraint_save_section] name=%s_direct ms=%.3f bytes=%zu",
                   std::string(section_name(section)).c_str(), ms_since(t0), len);
      }
    };
    if (slots.size() == 2 && threads >= 2) {
      fork_safe::parallel_invoke([&] { write(0); }, [&] { write(1); });
    } else {
      for (std::size_t k = 0; k < slots.size(); ++k) write(k);
    }
  };
  if (threads < 2) {
    run_copies(jobs, out.data(), false);
    write_slots();
  } else {
    fork_safe::parallel_invoke([&] { run_copies(jobs, out.data(), true); }, write_slots);
  }
  if (lines.on()) {
    lines.line("[quenlor/profile][constraint_save_assemble] ms=%.3f mode=parallel", ms_since(start));
    lines.line("[quenlor/profile][constraint_save] total_ms=%.3f bytes=%zu", ms_since(save_start), out.size());
  }
  return out;
}

Bytes wrap_root(std::span<const std::uint32_t> end_tokens, std::span<const std::uint32_t> root_exact_only_ids,
                Bytes body) {
  if (end_tokens.empty() && root_exact_only_ids.empty()) return body;
  const std::size_t head = 16 + 4 * (end_tokens.size() + root_exact_only_ids.size());
  Bytes out(head + body.size());
  std::memcpy(out.data(), "QNLROOT2", 8);
  store_le_at<std::uint32_t>(out.data() + 8, static_cast<std::uint32_t>(end_tokens.size()));
  store_le_at<std::uint32_t>(out.data() + 12, static_cast<std::uint32_t>(root_exact_only_ids.size()));
  std::size_t at = 16;
  for (std::span<const std::uint32_t> ids : {end_tokens, root_exact_only_ids}) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      QUENLOR_INVARIANT(i == 0 || ids[i - 1] < ids[i], "root wrapper ids must be strictly ascending");
      store_le_at<std::uint32_t>(out.data() + at, ids[i]);
      at += 4;
    }
  }
  if (!body.empty()) std::memcpy(out.data() + head, body.data(), body.size());
  return out;
}

Bytes clone_serialized_artifact(ByteView bytes) {
  Bytes out(bytes.size());
  if (bytes.empty()) return out;
  const auto chunks = copy_chunks(bytes.size(), pool_threads());
  if (chunks.size() == 1) {
    std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
  }
  fork_safe::parallel_for(std::size_t{0}, chunks.size(), [&](std::size_t i) {
    std::memcpy(out.data() + chunks[i].first, bytes.data() + chunks[i].first, chunks[i].second);
  });
  return out;
}

bool cached_body_reusable(ByteView cache, std::uint16_t version) {
  if (cache.size() < 10) return false;
  const auto cached = load_le<std::uint16_t>(cache.data() + 8);
  return cached == version || (version == 30 && cached <= 36);
}

std::array<std::uint8_t, kBodyDigestLen> body_digest(ByteView body, std::size_t digest_at) {
  QUENLOR_INVARIANT(digest_at <= body.size() && body.size() - digest_at >= kBodyDigestLen,
                    "the body digest lies inside the body");
  using Digest = std::array<std::uint8_t, kBodyDigestLen>;
  // Small enough that a body of a few MiB already spreads over the pool.
  constexpr std::size_t kPiece = std::size_t{1} << 18;
  const std::size_t pieces = std::max<std::size_t>(1, (body.size() + kPiece - 1) / kPiece);
  std::vector<Digest> leaves(pieces);
  const auto hash_piece = [&](std::size_t i) {
    const std::size_t begin = i * kPiece;
    const std::size_t end = std::min(body.size(), begin + kPiece);
    blake3_hasher h;
    blake3_hasher_init(&h);
    const auto update = [&](std::size_t from, std::size_t to) {
      if (from < to) blake3_hasher_update(&h, body.data() + from, to - from);
    };
    const std::size_t hole = digest_at;
    const std::size_t hole_end = digest_at + kBodyDigestLen;
    update(begin, std::min(end, hole));
    if (begin < hole_end && hole < end) {
      static constexpr Digest kZeros{};
      blake3_hasher_update(&h, kZeros.data(), std::min(end, hole_end) - std::max(begin, hole));
    }
    update(std::max(begin, hole_end), end);
    blake3_hasher_finalize(&h, leaves[i].data(), kBodyDigestLen);
  };
  if (pieces < 4 || pool_threads() < 2) {
    for (std::size_t i = 0; i < pieces; ++i) hash_piece(i);
  } else {
    fork_safe::parallel_for(std::size_t{0}, pieces, hash_piece);
  }
  blake3_hasher root;
  blake3_hasher_init(&root);
  std::array<std::uint8_t, 8> length{};
  store_le_at<std::uint64_t>(length.data(), body.size());
  blake3_hasher_update(&root, length.data(), length.size());
  for (const Digest& leaf : leaves) blake3_hasher_update(&root, leaf.data(), leaf.size());
  Digest out;
  blake3_hasher_finalize(&root, out.data(), out.size());
  return out;
}

void seal_body_digest(std::span<std::uint8_t> body) {
  QUENLOR_INVARIANT(body.size() >= kBodyHeaderLen, "a sealed body has its section table");
  std::uint64_t core = kBodyHeaderLen;
  for (std::size_t i = 0; i < kCore; ++i) core += load_le<std::uint64_t>(body.data() + 22 + 8 * i);
  const std::uint64_t base = load_le<std::uint64_t>(body.data() + core + 8);
  const std::size_t digest_at = static_cast<std::size_t>(core + 24 + base - kBodyDigestLen);
  QUENLOR_INVARIANT(base >= kBodyDigestTailLen &&
                        std::memcmp(body.data() + digest_at - kBodyDigestTag.size(), kBodyDigestTag.data(),
                                    kBodyDigestTag.size()) == 0,
                    "the core section closes with the body digest tail");
  const auto digest = body_digest(body, digest_at);
  std::memcpy(body.data() + digest_at, digest.data(), digest.size());
}

}  // namespace quenlor::runtime::save
