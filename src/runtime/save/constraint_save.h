// Saving a compiled constraint: the eleven section encoders, the fork-join
// tree that runs them, and the save entries (body, root wrapper, cache).
//
// Section encoders only read the constraint and never fail on its data; a
// stop inside one is a broken invariant. A dynamic-engine constraint saves
// its retained LR table (versions 30/39), a static one its template parser
// (37/38) with the parser DWA, the non-DWA weight pool and the mask caches.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "quenlor/error.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/lexer/tokenizer/fast_wire.h"
#include "quenlor/vocab/content_digest.h"
#include "quenlor/weighted_automata/packed_runtime_dwa.h"
#include "runtime/constraint/constraint.h"
#include "runtime/save/body_container.h"

namespace quenlor::runtime::save {

// ---- Section encoders.
// The parser DWA: a packed run-time one as its fast wire form, else the
// owned one as "DWP6" (the one-state DWA of a dynamic-engine constraint).
Bytes encode_dwa_section(const Constraint& constraint);
// The retained LR table ("GTC3"); for version 39 behind the 32-byte
// vocabulary digest.
Bytes encode_table_section(const Constraint& constraint, std::uint16_t version);
// "C22": flags, the base record (the constraint record with its large parts
// as placeholders, the ignore expression, domain labels, overlay and late
// grammar slots), then the terminal expressions.
// `pool` is the save's pool of non-DWA weights (weights_section.h); each
// weight of the record is its id there.
Bytes encode_core_section(const Constraint& constraint, std::span<const weight::Weight> pool, diag::Sink lines);
// What a body carries of its vocabulary: all of it; nothing (the load is
// given it); or, for a composition's part, all but the dynamic engine's mask
// vocabulary when that is no grammar quotient: the part's load rebuilds it
// from the token bytes, or shares its composition's.
enum class BodyVocab : std::uint8_t { Embedded, External, TokenBytes };

// "R35": the runtime metadata record and, when the constraint's mask
// vocabulary projects residual runtimes, the static residual mask wire.
Bytes encode_runtime_section(const Constraint& constraint, diag::Sink lines, BodyVocab body_vocab);
Bytes encode_token_bytes_section(const Constraint& constraint, bool external_vocab, diag::Sink lines);
Bytes encode_original_token_map_section(const Constraint& constraint, diag::Sink lines);
// "IBM2" from the per-token sparse rows. A save drops the words past the
// body's largest token id (a composition's bound slot token, which no mask
// holds and a load refuses).
Bytes encode_internal_token_buf_masks(const Constraint& constraint, diag::Sink lines, bool drop_unmasked_words = false);

// Whether the internal tokenizer-state inverse may be left out of the core
// record: the state map covers every tokenizer state with no gap, no source
// offset is set, and the kept inverse (if any) is exactly the map's.
bool can_defer_internal_tsid_inverse(const Constraint& constraint);
// TSID -> its tokenizer states, ascending; one list per TSID up to the
// largest one mapped.
std::vector<std::vector<std::uint32_t>> internal_tsid_inverse(std::span<const std::uint32_t> state_to_tsid);

// ---- DWA and tokenizer section plans.
// Where a packed parser DWA's section comes from, first that applies: the
// loaded bytes it views (copied unchanged), its fast wire made into bytes
// (up to 1 MiB), written directly into its slot (a larger form whose length
// is known up front), or appended onto the growing body.
struct DwaPlan {
  const weighted_automata::PackedRuntimeDwa* packed = nullptr;
  std::optional<std::size_t> len;
  std::optional<std::size_t> direct_len;
  std::optional<ByteView> viewed;
  bool direct = false;
  bool append = false;
};
DwaPlan plan_dwa_section(const Constraint& constraint);

struct TokenizerPlan {
  std::optional<lexer::FastLayout> layout;
  bool preserve_compressed = false;  // no fast layout
  bool compact = false;              // fast form above 64 MiB
  bool direct = false;               // written into its slot by the assembly
};
// Fast forms of 409,600 to 67,108,864 bytes are written directly when the
// DWA section's length is known before the assembly.
TokenizerPlan plan_tokenizer_section(std::optional<lexer::FastLayout> layout, const DwaPlan& dwa = {});
// The tokenizer section: "TKS3", or "TKS2" when the huge writer declines, for
// a tokenizer without fast layout; "TKP1" above 67,108,864 bytes; else "TKF2".
// Empty when the assembly writes it directly.
Bytes encode_tokenizer_section(const lexer::Tokenizer& tokenizer, const TokenizerPlan& plan);

// ---- Save entries.
// A save its own load would refuse (a template parser past the artifact
// load budgets) stops with this; the entries of the library return its
// error.
struct SaveRefused {
  Error error;
};
// The 32-byte content digest of the constraint's vocabulary: the attached
// vocabulary's cached one, else one over its token bytes.
vocab::VocabDigest artifact_vocab_digest(const Constraint& constraint);
// The body container ("QNLCONS"): cached bytes when their version fits,
// else the eleven sections encoded and assembled.
Bytes save_body_with_vocab_policy(const Constraint& constraint, bool external_vocab);
// The body of a composition's part (BodyVocab::TokenBytes). An unquotiented
// part of the dynamic engine is encoded afresh: bytes cached from a whole
// load may hold its vocabulary record. Given the digest of the vocabulary
// its composition's external load is given, a part saved against that
// vocabulary, with a parser an external body can carry, is written as an
// external body: it leaves its token bytes to that vocabulary, and its load
// checks it is the one.
Bytes save_component_body(const Constraint& constraint,
                          const std::optional<vocab::VocabDigest>& external_vocab = std::nullopt);
// A bound child of an unlinked constraint: its component body (against
// `external_vocab` as above) with the root wrapper of a whole save.
Bytes save_component_with_root(const Constraint& constraint, const std::optional<vocab::VocabDigest>& external_vocab);
// The refusal a save of this constraint's template parser would meet, as a
// compile's resource-limit error ending in `advice`; nothing when it fits
// or there is no template parser.
std::optional<Error> template_parser_save_refusal(const Constraint& constraint, const char* advice);
// The root wrapper around the body (the bare body without end tokens and
// root exact-only ids).
Bytes save_with_vocab_policy(const Constraint& constraint, bool external_vocab);
Bytes save(const Constraint& constraint);
// Requires a template parser or a retained LR table; the Serialization
// error otherwise.
Result<Bytes> save_without_vocab(const Constraint& constraint);
// Fills `serialized_artifact_cache` with the body a save would write (its
// version by the parser it carries) when it is empty.
void cache_serialized_artifact_for_save(Constraint& constraint);

}  // namespace quenlor::runtime::save
