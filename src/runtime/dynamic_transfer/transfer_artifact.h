// The dynamic transfer artifact ("QNLDXF"): a `DynamicConstraint` saved
// without its vocabulary and bound to it by the vocabulary's content digest.
//
// Layout (little-endian): the 8-byte magic, u16 version 15, u64 payload
// length (total - 18); u32 alternative count n >= 1, u32 flags (0), the
// 32-byte digest; n descriptors of six u64 section sizes; then per
// alternative its six sections back to back: 0 the GLR table ("GTC3"), 1 the
// tokenizer ("TKF3", byte 30 bit 0 set when scalar dispatch is proven), 2
// the terminal expressions (one zstd frame, may be empty), 3 an embedded
// constraint artifact with its token bytes (this build never writes one; a
// load builds the alternative from it alone when present), 4 the metadata
// record (transfer_metadata.h), 5 the static residual-mask wire ("SRM3": the
// residual runtimes' mask-time tokenizer and projections, under
// QUENLOR_DYNAMIC_TRANSFER_VIRTUAL_RESIDUAL_PROJECTIONS; may be empty). With
// it a load rebuilds the residual runtimes from their stored oracles and
// installs the projections instead of building them again.
//
// The reader checks the whole frame (digest, counts, flags, required
// sections, exact length) before decoding a section, copies the input once
// into a shared backing that the tables and tokenizers read in place, and
// keeps that copy as the loaded constraint's saved form, so saving it again
// returns the very bytes it was loaded from. Every refusal is a
// Serialization error.
//
// The "QNLDYN" container of older builds is recognised and its header
// checked; its payload records are not readable by this build. The
// template-alternatives payload (QNLDXF version 14, QNLDYN version 21) is
// framed here and each artifact in it goes to the given constraint loader.
//
// Profile lines on stderr, both switches read by presence once per save or
// load (SerializationSettings): QUENLOR_PROFILE_SERIALIZATION for a save
// (per alternative, then per artifact), QUENLOR_PROFILE_DYNAMIC_LOAD for a
// load (per alternative, then once at the end of a successful load).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "quenlor/error.h"
#include "quenlor/vocab/vocab.h"
#include "runtime/constraint/dynamic_constraint.h"
#include "runtime/switches.h"

namespace quenlor::runtime::dynamic_transfer {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kTransferMagic[8] = {'Q', 'N', 'L', 'D', 'X', 'F', 0, 0};
inline constexpr std::uint8_t kDynamicMagic[8] = {'Q', 'N', 'L', 'D', 'Y', 'N', 0, 0};
inline constexpr std::uint16_t kTransferVersion = 15;
inline constexpr std::uint16_t kTemplateAlternativesVersion = 14;
inline constexpr std::size_t kPrefixLen = 18;
inline constexpr std::size_t kHeaderLen = 58;
inline constexpr std::size_t kDescriptorLen = 48;
inline constexpr std::size_t kSectionCount = 6;

// The six sections of one alternative, in stored order.
std::array<Bytes, kSectionCount> transfer_sections_of(const Constraint& constraint,
                                                      const SerializationSettings& settings);

// Always encodes; never touches the cache. A union holding a template
// parser takes the template-alternatives form (version 14), refused with a
// Serialization error when it mixes in LR constraints; any other union with
// open grammar slots or end tokens is refused (the sectioned form has no
// field for them).
Result<Bytes> build_external_vocab_artifact_bytes(const DynamicConstraint& constraint);
// A copy of the cached artifact, else a fresh encoding (the cache stays as
// it is).
Result<Bytes> save_without_vocab(const DynamicConstraint& constraint);
// Ends the constraint in its saved bytes: the cached artifact, else a fresh
// encoding.
Result<Bytes> into_saved(DynamicConstraint constraint);
// Encodes once and caches the result; a constraint that cannot be saved is
// left without a cache.
void cache_external_vocab_artifact_for_save(DynamicConstraint& constraint);

// Loads a template-alternatives artifact; `vocab` may be null.
using ConstraintLoader = std::function<Result<Constraint>(std::span<const std::uint8_t>, const vocab::Vocab*)>;
// The constraint loader: bound exactly to `vocab` when given, else loaded
// without one.
Result<Constraint> load_constraint_artifact(std::span<const std::uint8_t> bytes, const vocab::Vocab* vocab);

Result<DynamicConstraint> load_transfer_v12(std::span<const std::uint8_t> bytes, const vocab::Vocab& vocab);
Result<DynamicConstraint> load_template_alternatives(std::span<const std::uint8_t> payload, const vocab::Vocab* vocab,
                                                     const ConstraintLoader& load);
// The "QNLDYN" container.
Result<DynamicConstraint> load_dynamic_container(std::span<const std::uint8_t> bytes, const ConstraintLoader& load);
// The public loader: "QNLDXF" (checked prefix, then versions 14 or 15), else
// "QNLDYN" with every constraint bound exactly to `vocab` in order, the first
// binder message failing the load.
Result<DynamicConstraint> load_with_vocab(std::span<const std::uint8_t> bytes, const vocab::Vocab& vocab,
                                          const ConstraintLoader& load = load_constraint_artifact);

}  // namespace quenlor::runtime::dynamic_transfer
