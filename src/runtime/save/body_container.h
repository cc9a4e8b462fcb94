// The containers of a saved constraint: the "QNLCONS" body with its "S30"
// section table, and the optional "QNLROOT2" root wrapper around it.
//
// Body: "QNLCONS\0", u16 version, u64 payload length (body length - 18),
// "S30\0", eleven u64 section lengths, then the eleven sections back to back
// from offset 110. Root wrapper: "QNLROOT2", u32 E, u32 R, E end-token ids,
// R root exact-only ids (u32 each, ascending), then the body. All
// little-endian.
//
// The assembly allocates the body once at its final size. Sections are copied
// into place (large ones in parallel chunks); a section whose owner can write
// its wire form straight into the body gets a slot instead, so it is never
// built in a temporary buffer first. A parser DWA whose length is learnt only
// by writing it is appended to a body written in order instead.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "quenlor/invariant/diagnostics.h"

namespace quenlor::runtime::save {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t kSectionCount = 11;
inline constexpr std::size_t kBodyHeaderLen = 110;
// Section indices, in container order.
enum SectionIndex : std::size_t {
  kWeights = 0,
  kDwa,
  kTable,
  kCore,
  kRuntime,
  kTokenBytes,
  kOriginalTokenMap,
  kTokenizer,
  kInternalTokenBufMasks,
  kTokenMaskCache,
  kCompositionMetadata,
};
// The section's name in profile lines ("weights", "dwa", ...).
std::string_view section_name(std::size_t index);

// 30 (LR table, vocabulary inside), 37 (template program, inside), 38
// (template program, external vocabulary) or 39 (LR table, external).
std::uint16_t body_version(bool external_vocab, bool template_parser);

// Zero bytes put in front of sections 9 and 10 so that the magic of an
// "IBM2" section (at least 12 bytes) and of a "TMC6"/"TMC7" section (at least
// 4 bytes) starts at a body offset divisible by 4. `lengths` are the unpadded
// lengths; `section9` and `section10` the sections' first bytes.
struct SectionPads {
  std::uint32_t p9 = 0;
  std::uint32_t p10 = 0;
};
SectionPads section_pads(const std::array<std::uint64_t, kSectionCount>& lengths, ByteView section9,
                         ByteView section10);

// A section written by its owner straight into its place in the body.
struct DirectSlot {
  std::uint64_t length = 0;
  // Fills exactly `length` bytes; a mismatch is the writer's broken invariant.
  std::function<void(std::span<std::uint8_t>)> write;
};

// A DWA section whose length is learnt only by writing it: the owner
// appends its wire form to the end of the growing body.
struct AppendedSection {
  // The expected length, when known; it only sizes the first allocation.
  std::optional<std::uint64_t> expected_length;
  // Appends the whole section to `out`; earlier bytes stay. Any growth
  // leaves room for `tail_room` more bytes, the sections after it.
  std::function<void(Bytes&, std::size_t tail_room)> append;
};

// The eleven encoded sections. A section with a slot, or the appended DWA,
// has no bytes here. The appended DWA excludes both slots: its body is
// written in order, not planned.
struct EncodedSections {
  std::array<ByteView, kSectionCount> bytes{};
  std::optional<DirectSlot> tokenizer_slot;
  std::optional<DirectSlot> dwa_slot;
  std::optional<AppendedSection> dwa_append;
};

// One plain copy of `len` bytes from `src` to body offset `dst`.
struct CopyJob {
  std::size_t dst = 0;
  const std::uint8_t* src = nullptr;
  std::size_t len = 0;
};

// The chunks (offset, length) one copy of `length` bytes is split into on a
// pool of `threads`: one piece below 4 MiB or on fewer than 2 threads, else
// pieces of max(ceil(length / t), 1 MiB) with t = threads clamped to 2..12.
std::vector<std::pair<std::size_t, std::size_t>> copy_chunks(std::size_t length, std::size_t threads);

// The thread count of the data-parallel pool the calling thread works in.
std::size_t pool_threads();

// Lays the sections out behind the header. With `lines` on, prints the
// assemble line and the total line timed from `save_start`. With an
// appended DWA the body is written in section order into one growing buffer
// (the DWA streamed after the weights, its length and the payload length
// patched afterwards); the pads of sections 9 and 10 follow the DWA's real
// length, so the same sections give the same body on either road.
Bytes assemble_body(std::uint16_t version, const EncodedSections& sections, diag::Sink lines,
                    std::chrono::steady_clock::time_point save_start);

// The body alone when there are neither end tokens nor root ids, else the
// "QNLROOT2" wrapper around it. Both lists must be strictly ascending.
Bytes wrap_root(std::span<const std::uint32_t> end_tokens, std::span<const std::uint32_t> root_exact_only_ids,
                Bytes body);

// A copy of cached body bytes, in parallel chunks from 4 MiB on.
Bytes clone_serialized_artifact(ByteView bytes);

// Whether a cached body can be returned for a save of `version`: the cache
// holds at least 10 bytes and its version equals `version`, or the save is a
// version-30 one and the cache's version is at most 36.
bool cached_body_reusable(ByteView cache, std::uint16_t version);

// The body digest. Every section but the core is read as stored, and the
// static roads' mask tables hold data no reader can check against the
// grammar, so a save closes the core section's base record with the tag
// "BDG1" and a BLAKE3-based digest of the whole body (the digest's own 32
// bytes read as zeros). Readers of the base record ignore bytes after its
// fields, so bodies without the tail (older saves) read as before.
inline constexpr std::string_view kBodyDigestTag{"BDG1", 4};
inline constexpr std::size_t kBodyDigestLen = 32;
inline constexpr std::size_t kBodyDigestTailLen = kBodyDigestTag.size() + kBodyDigestLen;

// The digest of `body` with the 32 bytes at `digest_at` read as zeros:
// BLAKE3 over the body length and the BLAKE3 of each 256 KiB piece, the
// pieces hashed in parallel.
std::array<std::uint8_t, kBodyDigestLen> body_digest(ByteView body, std::size_t digest_at);

// Fills the digest of a body whose core section ends with the tail (the
// digest bytes still zero).
void seal_body_digest(std::span<std::uint8_t> body);

}  // namespace quenlor::runtime::save
