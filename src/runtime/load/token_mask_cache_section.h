// Reading the token-mask cache section of a saved constraint and installing
// it, so that a load keeps the saved caches instead of rebuilding them.
//
// Five forms are read: "TMC6"/"TMC7" (written today), "TMC3", "TMC4" and
// "TMC5" (older full forms) and "TWS1" (word-group sparse rows only); up to
// three zero bytes may stand before the magic. The prefix rows of a
// "TMC6"/"TMC7" section are viewed in the artifact when a backing is given
// and they sit on a 4-byte address; otherwise they are copied. Every check
// fails with a plain message; the load reports it as the Serialization
// error. The writer and the tail records are in
// runtime/save/token_mask_cache_section.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quenlor/artifact_bytes/backing.h"
#include "quenlor/invariant/expected.h"
#include "runtime/constraint/constraint.h"
#include "runtime/save/token_mask_cache_section.h"
#include "runtime/static_mask/tables/static_tables.h"
#include "runtime/switches.h"

namespace quenlor::runtime::load {

using save::ByteView;

// A decoded section, owned by the load until it is installed. Prefix rows
// viewed in place hold a reference to the artifact backing.
struct TokenMaskCacheArtifact {
  // "TMC3": every cache field and the prefix rows.
  struct Full {
    save::TokenMaskCacheTail tail;
    DenseBufMaskRows prefix_rows;
  };
  // "TMC4" to "TMC7": the irregular fields, the word-group sparse rows and
  // the prefix rows; the statistics are recomputed at install.
  struct Fast {
    save::TokenMaskCacheIrregular tail;
    std::vector<SparseMaskRow> word_group_sparse_masks;
    DenseBufMaskRows prefix_rows;
  };
  // "TWS1": the word-group sparse rows; the rebuild derives the rest.
  struct WordSparse {
    std::vector<SparseMaskRow> word_group_sparse_masks;
  };
  std::variant<Full, Fast, WordSparse> value;
};

// The section bytes as recorded (leading pad included). With a backing,
// `base_offset` is the position of `section` in it and prefix rows may be
// viewed there; without one (or with `materialize_tmc_prefix`) the rows
// are copied. Under `profile` the "TMC3" and fast forms print their decode
// line.
Expected<TokenMaskCacheArtifact, std::string> decode_token_mask_cache_impl(ByteView section,
                                                                           artifact_bytes::BackingRef backing,
                                                                           std::uint64_t base_offset,
                                                                           const SerializationSettings& settings = {});

// `rows` rows of `width` u32 words copied from `bytes` at `pos` (advanced
// past them): one flat buffer from 131,072 words on, else one per row.
Expected<DenseBufMaskRows, std::string> decode_cache_u32_rows(ByteView bytes, std::uint64_t& pos, std::uint64_t rows,
                                                              std::uint64_t width);

// The load's decode leaf: none for an empty section. `section` must lie in
// the backing ("token-mask cache section does not belong to artifact
// backing"). Under `profile`, prints the section's decode line.
Expected<std::optional<TokenMaskCacheArtifact>, std::string> decode_token_mask_cache_section(
    ByteView section, artifact_bytes::BackingRef backing, const SerializationSettings& settings = {});

// Moves a decoded cache into the constraint under construction: the token-
// mask caches, the LR table's guarded-shift index and the seed tables,
// which go into `tables` (the static tables the load is assembling). The
// derived rows are recomputed from the installed ones and the result is
// checked against the constraint's dimensions. Afterwards the run-time
// rebuild finds the caches current and keeps them. On an error the
// constraint is partly replaced and must be dropped.
std::optional<std::string> install_token_mask_cache(Constraint& c, static_mask::StaticMaskTables& tables,
                                                    TokenMaskCacheArtifact artifact);
// The same into a copy of the constraint's static tables (empty ones when
// it has none), which then replaces them.
std::optional<std::string> install_token_mask_cache(Constraint& c, TokenMaskCacheArtifact artifact);

}  // namespace quenlor::runtime::load
