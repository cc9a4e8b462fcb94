// The static residual mask wire: a constraint's mask-time tokenizer and the
// projections of its tokenizer's residual runtimes onto it, as the trailing
// bytes of the runtime section.
//
// "SRM3" (written and read): K, the mask tokenizer wire's length T, K
// descriptors of 56 bytes, the mask tokenizer wire (a tokenizer wire form,
// parsed in place on load), then per projection its mapped entries as
// (local index, mask state) pairs, its runtime's oracle bytes and its
// terminal's expression record. "SRM2" (read only) has 48-byte descriptors
// and dense maps. With the expression and oracle bytes a loaded tokenizer's
// residual runtimes are rebuilt without building an oracle again.
//
// The decoded mask keeps a reference to the artifact backing; the restored
// mask tokenizer keeps reading its tables from it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quenlor/artifact_bytes/backing.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/lexer/expr.h"
#include "quenlor/lexer/virtual/residual_artifacts.h"
#include "quenlor/lexer/virtual/residual_mask_projection.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "runtime/artifact/dynamic_mask_vocab.h"

namespace quenlor::runtime::save {

// A dense map longer than this is refused before it is allocated (the most
// layout positions a finite mask projection numbers).
inline constexpr std::uint64_t kStaticResidualMaxMapLength = 8'388'608;

// "SRM3" for `projections` over `mask_tokenizer`. The expressions are the
// tokenizer's own, else `retained`; the mask tokenizer is written in its
// fast form, or, with compressed segments, "TKS3" ("TKS2" when that writer
// declines). Fails only when the segmented writer refuses the tokenizer.
Expected<std::vector<std::uint8_t>, std::string> encode_static_virtual_residual_mask_wire_with_fallback(
    const lexer::Tokenizer& tokenizer, const std::vector<lexer::Expr>* retained,
    const lexer::Tokenizer& mask_tokenizer, std::span<const lexer::VirtualResidualMaskProjection> projections);

struct DecodedStaticVirtualResidualMask {
  std::uint64_t tokenizer_offset = 0;  // in the backing
  std::uint64_t tokenizer_len = 0;
  artifact_bytes::BackingRef backing;
  // One per projection, in descriptor order, with its window, expression
  // bytes and, for "SRM3", the component width its map was checked against.
  std::vector<lexer::VirtualResidualMaskProjectionArtifact> projections;

  // Parses the mask tokenizer from the backing, pairs the projections with
  // `tokenizer`'s rebuilt residual runtimes and installs both into `vocab`.
  std::optional<std::string> restore_projections(const lexer::Tokenizer& tokenizer,
                                                 artifact::DynamicMaskVocab& vocab) &&;
};

// `wire` lies inside `backing`.
Expected<DecodedStaticVirtualResidualMask, std::string> decode_static_virtual_residual_mask_wire(
    std::span<const std::uint8_t> wire, artifact_bytes::BackingRef backing);

}  // namespace quenlor::runtime::save
