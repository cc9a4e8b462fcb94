// Layout constants of the "GTC3" container shared by its writer and reader.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quenlor::glr::artifact_serde {

inline constexpr char kContainerMagic[] = "GTC3";
inline constexpr char kContainerMagicOld[] = "GTC2";
inline constexpr char kMetaDeferredMagic[] = "GTM2";
inline constexpr char kChunkedActionMagic[] = "GTA1";
inline constexpr char kSimpleActionMagic[] = "GSA1";
inline constexpr std::size_t kContainerHeader = 36;
inline constexpr std::size_t kDeferredRulesThreshold = 1024;
inline constexpr std::uint32_t kParallelSectionStates = 1024;
inline constexpr std::size_t kChunkedRowThreshold = 512;
inline constexpr std::size_t kGeneralChunkedRowThreshold = 8192;
inline constexpr std::size_t kMaxChunks = 16;
inline constexpr std::size_t kParallelDecodeBytes = 0x20000;

// One-byte action tags of the simple row encoding (not the record's variant
// indices).
inline constexpr std::uint8_t kTagShift = 0;
inline constexpr std::uint8_t kTagReduce = 1;
inline constexpr std::uint8_t kTagAccept = 2;
inline constexpr std::uint8_t kTagSkip = 3;
inline constexpr std::uint8_t kTagSplit = 4;

}  // namespace quenlor::glr::artifact_serde
