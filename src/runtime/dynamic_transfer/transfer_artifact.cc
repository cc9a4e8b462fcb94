#include "runtime/dynamic_transfer/transfer_artifact.h"

#include <tbb/parallel_invoke.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>

#include "quenlor/artifact_bytes/backing.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/glr/table/compact.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "runtime/switches.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/virtual/bounded_code_oracle.h"
#include "quenlor/lexer/tokenizer/fast_wire.h"
#include "quenlor/lexer/virtual/residual_runtime.h"
#include "quenlor/compile_context/pools.h"
#include "quenlor/vocab/content_digest.h"
#include "runtime/artifact/runtime_dynamic_vocab.h"
#include "runtime/dynamic_transfer/payload_assembly.h"
#include "runtime/wire_records/template_proofs.h"
#include "runtime/dynamic_transfer/transfer_metadata.h"
#include "runtime/load/constraint_load.h"
#include "runtime/load/virtual_runtimes.h"
#include "runtime/load/vocab_binding.h"
#include "runtime/save/constraint_save.h"
#include "runtime/save/static_residual_mask_wire.h"

namespace quenlor::runtime::dynamic_transfer {
namespace {

using artifact_bytes::load_le;
using artifact_bytes::store_le;
using artifact_bytes::store_le_at;
using Clock = std::chrono::steady_clock;


Error serialization(std::string message) { return Error::serialization(std::move(message)); }

bool starts_with(std::span<const std::uint8_t> bytes, const std::uint8_t (&magic)[8]) {
  return bytes.size() >= 8 && std::memcmp(bytes.data(), magic, 8) == 0;
}

Bytes table_section(const Constraint& constraint) {
  return glr::artifact_serde::to_compact_bytes(constraint.retained_table());
}

// The wire encoding overlaps with the scalar-dispatch proof, which sets the
// wire's flag.
Bytes tokenizer_section(const lexer::Tokenizer& tokenizer, diag::Sink lines) {
  if (!tokenizer.deterministic_dispatch_roots().has_value()) return lexer::to_fast_bytes_with_packed_metadata(tokenizer);
  Bytes wire;
  bool scalar = false;
  double wire_ms = 0;
  double proof_ms = 0;
  fork_safe::parallel_invoke(
      [&] {
        const Clock::time_point start = Clock::now();
        wire = lexer::to_fast_bytes_with_packed_metadata(tokenizer);
        wire_ms = ms_since(start);
      },
      [&] {
        const Clock::time_point start = Clock::now();
        scalar = tokenizer.has_scalar_deterministic_dispatch();
        proof_ms = ms_since(start);
      });
  if (scalar) lexer::mark_fast_wire_scalar_deterministic_dispatch(wire);
  if (lines.on()) {
    lines.line("[quenlor/profile][dynamic_transfer_scalar_proof_overlap] tokenizer_ms=%.3f scalar_proof_ms=%.3f "
               "scalar_dispatch=%s",
               wire_ms, proof_ms, scalar ? "true" : "false");
  }
  return wire;
}

struct ResidualSection {
  Bytes bytes;
  bool existing = false;  // the vocabulary's own projections
  double prepare_ms = 0;
  double encode_ms = 0;
};

// The residual runtimes' mask-time tokenizer and projections ("SRM3"): the
// vocabulary's own, else prepared on a copy of it (the constraint is left as
// it is). Empty under the transfer switch, without virtual runtimes, or when
// no projection builds; the load then restores the runtimes from the
// expressions.
ResidualSection residual_mask_section(const Constraint& constraint, bool stored) {
  ResidualSection out;
  if (!stored) return out;
  const lexer::Tokenizer& tokenizer = *constraint.tokenizer;
  const auto encode = [&](const artifact::DynamicMaskVocab& vocab) {
    const auto& projections = vocab.virtual_residual_projections();
    if (!projections || projections->empty() || vocab.mask_tokenizer() == nullptr) return false;
    const Clock::time_point start = Clock::now();
    const std::vector<lexer::Expr>* retained = constraint.retained_terminal_exprs().get();
    auto encoded =
        save::encode_static_virtual_residual_mask_wire_with_fallback(tokenizer, retained, *vocab.mask_tokenizer(),
                                                                     *projections);
    // A mask tokenizer the segmented writer refuses stays out: the section
    // is optional.
    if (encoded) out.bytes = std::move(*encoded);
    out.encode_ms = ms_since(start);
    return true;
  };
  if (encode(constraint.dynamic_tables.dynamic_mask_vocab)) {
    out.existing = true;
    return out;
  }
  if (!tokenizer.has_virtual_runtime()) return out;
  const Clock::time_point start = Clock::now();
  artifact::DynamicMaskVocab copy = constraint.dynamic_tables.dynamic_mask_vocab.clone();
  constraint.prepare_dynamic_virtual_residual_mask_projection(copy, DynamicRebuildSettings::read());
  out.prepare_ms = ms_since(start);
  encode(copy);
  return out;
}

bool any_template_parser(const DynamicConstraint& dc) {
  for (std::size_t i = 0; i < dc.size(); ++i) {
    if (dc.constraint(i).template_parser != nullptr) return true;
  }
  return false;
}

std::optional<Error> refuse_unsaveable(const DynamicConstraint& dc) {
  for (std::size_t i = 0; i < dc.size(); ++i) {
    const Constraint& c = dc.constraint(i);
    // The metadata has no field for late grammar slots: a loaded union would
    // lose them and admit the placeholder tokens.
    if (!c.composition.late_grammar_slots.empty()) {
      return serialization("dynamic constraints with open grammar slots cannot be saved");
    }
  }
  return std::nullopt;
}

// The template-alternatives form (version 14): each constraint a whole
// artifact saved without its vocabulary, the primary first.
Result<Bytes> save_template_alternatives(const DynamicConstraint& dc) {
  Bytes out(std::begin(kTransferMagic), std::end(kTransferMagic));
  store_le<std::uint16_t>(out, kTemplateAlternativesVersion);
  store_le<std::uint64_t>(out, 0);
  if (dc.size() > UINT32_MAX) return Unexpected(serialization("dynamic alternative count fits u32"));
  store_le<std::uint32_t>(out, static_cast<std::uint32_t>(dc.size()));
  for (std::size_t i = 0; i < dc.size(); ++i) {
    const Constraint& c = dc.constraint(i);
    // The payload holds table-free constraints only; an LR alternative has
    // no artifact of that kind.
    if (c.template_parser == nullptr) return Unexpected(serialization("mixed LR/template dynamic artifacts are unsupported"));
    // Open grammar slots would load as unresolved roots.
    if (!c.composition.late_grammar_slots.empty()) {
      return Unexpected(serialization("dynamic constraints with open grammar slots cannot be saved"));
    }
    Bytes artifact;
    try {
      artifact = save::save_with_vocab_policy(c, true);
    } catch (save::SaveRefused& refused) {
      return Unexpected(std::move(refused.error));
    }
    store_le<std::uint64_t>(out, artifact.size());
    out.insert(out.end(), artifact.begin(), artifact.end());
  }
  store_le_at<std::uint64_t>(out.data() + 10, out.size() - kPrefixLen);
  return out;
}

}  // namespace

std::array<Bytes, kSectionCount> transfer_sections_of(const Constraint& constraint,
                                                      const SerializationSettings& settings) {
  const diag::Sink lines = diag::Sink::when(settings.profile);
  const Clock::time_point start = Clock::now();
  std::array<Bytes, kSectionCount> sections;
  sections[0] = table_section(constraint);
  sections[1] = tokenizer_section(*constraint.tokenizer, lines);
  if (const auto& exprs = constraint.tokenizer->exprs()) {
    Expected<Bytes, std::string> packed = encode_terminal_exprs(*exprs);
    if (!packed) fail_internal_invariant("dynamic transfer terminal expression compression should succeed");
    sections[2] = std::move(*packed);
  }
  const double base_ms = ms_since(start);
  ResidualSection residual = residual_mask_section(constraint, settings.virtual_residual_projections);
  if (lines.on()) {
    lines.line("[quenlor/profile][dynamic_transfer_v12_save_sections] base_ms=%.3f residual_existing=%s "
               "residual_prepare_ms=%.3f residual_encode_ms=%.3f residual_bytes=%zu total_ms=%.3f",
               base_ms, residual.existing ? "true" : "false", residual.prepare_ms, residual.encode_ms,
               residual.bytes.size(), ms_since(start));
  }
  sections[5] = std::move(residual.bytes);
  // The metadata has no field for end tokens; an alternative with them
  // travels whole, its root wrapper carrying them, and loads from that alone.
  // Like the rest of the artifact it leaves the token bytes out: the load
  // reads it with the supplied vocabulary, whose digest it checks.
  if (!constraint.end_tokens.empty()) sections[3] = save::save_with_vocab_policy(constraint, true);
  const TransferMetadata metadata = transfer_metadata_of(constraint, settings.residual_oracle_sidecar);
  sections[4].reserve(metadata.record_size());
  metadata.write_record(sections[4]);
  return sections;
}

Result<Bytes> build_external_vocab_artifact_bytes(const DynamicConstraint& dc) {
  if (any_template_parser(dc)) return save_template_alternatives(dc);
  if (std::optional<Error> refused = refuse_unsaveable(dc)) return Unexpected(std::move(*refused));
  const SerializationSettings settings = SerializationSettings::read();
  const diag::Sink lines = diag::Sink::when(settings.profile);
  const Clock::time_point start = Clock::now();
  std::vector<std::array<Bytes, kSectionCount>> sections;
  sections.reserve(dc.size());
  try {
    for (std::size_t i = 0; i < dc.size(); ++i) sections.push_back(transfer_sections_of(dc.constraint(i), settings));
  } catch (save::SaveRefused& refused) {
    return Unexpected(std::move(refused.error));
  }
  const double sections_ms = ms_since(start);
  if (dc.size() > UINT32_MAX) fail_internal_invariant("dynamic transfer alternative count exceeds u32");
  std::uint64_t sum = 0;
  for (const auto& alt : sections) {
    for (const Bytes& s : alt) {
      if (__builtin_add_overflow(sum, s.size(), &sum)) fail_internal_invariant("dynamic transfer section size overflow");
    }
  }
  std::uint64_t payload = 0;
  if (__builtin_add_overflow(sum, kDescriptorLen * dc.size() + 40, &payload) || payload > UINT64_MAX - kPrefixLen) {
    fail_internal_invariant("dynamic transfer payload size overflow");
  }
  Bytes out;
  out.reserve(static_cast<std::size_t>(payload + kPrefixLen));
  out.insert(out.end(), std::begin(kTransferMagic), std::end(kTransferMagic));
  store_le<std::uint16_t>(out, kTransferVersion);
  store_le<std::uint64_t>(out, 0);
  store_le<std::uint32_t>(out, static_cast<std::uint32_t>(dc.size()));
  store_le<std::uint32_t>(out, 0);
  const vocab::VocabDigest digest = save::artifact_vocab_digest(dc.constraint(0));
  for (std::size_t i = 1; i < dc.size(); ++i) {
    if (save::artifact_vocab_digest(dc.constraint(i)) != digest) {
      fail_internal_invariant("dynamic transfer alternatives have different vocabularies");
    }
  }
  out.insert(out.end(), digest.begin(), digest.end());
  const std::size_t descriptors = out.size();
  out.resize(out.size() + kDescriptorLen * dc.size(), 0);
  for (std::size_t i = 0; i < sections.size(); ++i) {
    for (std::size_t k = 0; k < kSectionCount; ++k) {
      store_le_at<std::uint64_t>(out.data() + descriptors + kDescriptorLen * i + 8 * k, sections[i][k].size());
      out.insert(out.end(), sections[i][k].begin(), sections[i][k].end());
      Bytes().swap(sections[i][k]);
    }
  }
  store_le_at<std::uint64_t>(out.data() + 10, out.size() - kPrefixLen);
  if (lines.on()) {
    const double total_ms = ms_since(start);
    lines.line("[quenlor/profile][dynamic_transfer_v12_save] sections_ms=%.3f copy_ms=%.3f bytes=%zu total_ms=%.3f",
               sections_ms, total_ms - sections_ms, out.size(), total_ms);
  }
  return out;
}

Result<Bytes> save_without_vocab(const DynamicConstraint& dc) {
  if (const DynamicConstraint::ArtifactBytes& cached = dc.external_vocab_artifact()) return *cached;
  return build_external_vocab_artifact_bytes(dc);
}

Result<Bytes> into_saved(DynamicConstraint dc) {
  // The cached buffer is shared and immutable, so even its last holder
  // copies it out.
  return save_without_vocab(dc);
}

void cache_external_vocab_artifact_for_save(DynamicConstraint& dc) {
  // A template union's artifacts are its constraints' own saves, each
  // cached with its constraint: nothing to pay up front.
  if (dc.external_vocab_artifact() != nullptr || any_template_parser(dc)) return;
  // The compile calls this at its end: a union this build cannot encode
  // stays without a cache rather than failing the compile.
  Result<Bytes> built = catch_internal_invariant([&] { return build_external_vocab_artifact_bytes(dc); });
  if (built) dc.set_external_vocab_artifact(std::make_shared<const Bytes>(std::move(*built)));
}

Result<Constraint> load_constraint_artifact(std::span<const std::uint8_t> bytes, const vocab::Vocab* vocab) {
  std::vector<std::uint8_t> owned(bytes.begin(), bytes.end());
  if (vocab != nullptr) return load::load_with_vocab(std::move(owned), *vocab);
  return load::load_with_vocab_policy(std::move(owned), nullptr);
}

// ---- reader

namespace {

std::optional<std::string> check_terminal_ids(const TransferMetadata& m, const glr::GLRTable& table,
                                              const lexer::Tokenizer& tokenizer);

// The stored oracles must be those the restored runtimes hold: each names a
// residual runtime's terminal once and decodes to an equal oracle. A runtime
// built without an oracle (the liveness oracle switched off where the load
// runs) has nothing to compare against and keeps going without one.
std::optional<std::string> check_residual_runtime_oracles(
    const lexer::Tokenizer& tokenizer,
    const std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>& oracles) {
  std::set<std::uint32_t> seen;
  for (const auto& [terminal, bytes] : oracles) {
    const std::string which = "dynamic transfer residual runtime oracle of terminal " + std::to_string(terminal);
    if (!seen.insert(terminal).second) return which + " is stored twice";
    const auto& runtimes = tokenizer.virtual_residuals();
    const auto owner = std::find_if(runtimes.begin(), runtimes.end(),
                                    [&](const auto& runtime) { return runtime->terminal() == terminal; });
    if (owner == runtimes.end()) return which + " has no residual runtime";
    const std::optional<lexer::BoundedCodeIntersectionOracle> stored = lexer::decode_bounded_code_oracle(bytes);
    if (!stored) return which + " does not decode";
    const bool equal = (*owner)->with_oracle_locked([&](const lexer::BoundedCodeIntersectionOracle* held) {
      return held == nullptr || lexer::bounded_code_oracles_equal(*held, *stored);
    });
    if (!equal) return which + " does not match its expression";
  }
  return std::nullopt;
}

struct Descriptor {
  std::array<std::uint64_t, kSectionCount> sizes;
};

// An alternative stored as a whole constraint artifact with its token bytes
// (a composed one runs as one segmented parser): loaded from it alone, its
// table and tokenizer sections unread; the metadata gives what a mask
// vocabulary prepared for it and its boundary trigger.
Result<Constraint> load_composed_alternative(std::span<const std::uint8_t> section, TransferMetadata metadata,
                                             const vocab::Vocab& vocab) {
  Result<Constraint> loaded = load::load_with_vocab(std::vector<std::uint8_t>(section.begin(), section.end()), vocab);
  if (!loaded) return loaded;
  Constraint& constraint = *loaded;
  if (auto bad = lexer::restore_virtual_residual_master_slice_artifacts(
          *constraint.tokenizer, std::move(metadata.virtual_residual_master_slices))) {
    return Unexpected(serialization(std::move(*bad)));
  }
  if (metadata.projected_terminal_quotients_prepared) {
    if (std::optional<std::string> bad =
            restore_projected_terminal_quotients(constraint, std::move(metadata.projected_terminal_quotients))) {
      return Unexpected(serialization(std::move(*bad)));
    }
  }
  if (!metadata.prepared_master_proofs.empty()) {
    if (std::optional<std::string> bad = restore_prepared_master_proof_artifact(
            constraint.dynamic_tables.dynamic_mask_vocab, std::move(metadata.prepared_master_proofs), constraint.tokenizer->num_states())) {
      return Unexpected(serialization(std::move(*bad)));
    }
  }
  constraint.composition.boundary_trigger = trigger_from_wire(std::move(metadata.boundary_trigger));
  return loaded;
}

// A grammar-quotiented mask vocabulary from its stored record, over the
// supplied vocabulary's prepared tables (its slices come from there, as at
// its compile); it must name that very vocabulary.
std::optional<Error> install_grammar_quotient(Constraint& constraint, load::StoredVocabIndex index,
                                              const vocab::Vocab& vocab, diag::Sink lines) {
  const Clock::time_point start = Clock::now();
  const std::optional<std::array<std::uint8_t, 32>> digest = index.source_vocab_digest;
  const artifact::SharedDynamicMaskVocab full = artifact::prepared_llg_dynamic_vocab(vocab);
  auto built = load::mask_vocab_from_index(std::move(index), constraint, full.get());
  if (!built) return serialization(std::move(built.error()));
  const double from_artifact_ms = ms_since(start);
  const Clock::time_point validate_start = Clock::now();
  if (!digest || !load::vocab_digest_matches(*digest, vocab)) {
    return serialization("dynamic transfer grammar-quotient vocabulary does not match supplied vocabulary");
  }
  constraint.dynamic_tables.dynamic_mask_vocab = std::move(*built);
  if (lines.on()) {
    lines.line("[quenlor/profile][dynamic_transfer_quotient_assemble] from_artifact_ms=%.3f validate_ms=%.3f",
               from_artifact_ms, ms_since(validate_start));
  }
  return std::nullopt;
}

// The expressions of section 2, one per tokenizer terminal.
std::optional<std::string> decode_transfer_terminal_exprs(std::span<const std::uint8_t> section,
                                                          std::uint64_t max_decompressed, DynamicRuntimeParts& parts) {
  Expected<std::vector<lexer::Expr>, std::string> exprs = decode_terminal_exprs(section, max_decompressed);
  if (!exprs) return std::move(exprs.error());
  if (exprs->size() != parts.tokenizer.num_terminals()) {
    return "dynamic transfer terminal expressions do not match the tokenizer: " + std::to_string(exprs->size()) +
           " expressions for " + std::to_string(parts.tokenizer.num_terminals()) + " terminals";
  }
  parts.terminal_exprs = std::make_shared<const std::vector<lexer::Expr>>(std::move(*exprs));
  return std::nullopt;
}

// The virtual runtimes. Residual-only runtimes come back on their stored
// oracles and master slices; where the liveness oracle is switched off they
// are rebuilt without one from the expressions, as any other family is.
std::optional<std::string> restore_transfer_virtual_runtimes(
    lexer::Tokenizer& tokenizer, const std::shared_ptr<const std::vector<lexer::Expr>>& exprs,
    TransferMetadata& metadata, save::DecodedStaticVirtualResidualMask* residual_mask) {
  const std::vector<lexer::VirtualTokenizerRuntimeMetadata>& records = metadata.virtual_runtime_metadata;
  const bool stored_residuals =
      !records.empty() && exprs != nullptr && lexer::residual_liveness_oracle_enabled() &&
      std::all_of(records.begin(), records.end(),
                  [](const auto& r) { return r.kind == lexer::VirtualTokenizerRuntimeKind::Residual; });
  if (stored_residuals) {
    // Without the side-car's oracles the stored mask's projections carry
    // the same bytes.
    lexer::ResidualRuntimeOracles oracles = std::move(metadata.residual_runtime_oracles);
    if (oracles.empty() && residual_mask != nullptr) {
      for (const lexer::VirtualResidualMaskProjectionArtifact& p : residual_mask->projections) {
        if (!p.oracle_bytes.empty()) oracles.emplace_back(p.terminal, p.oracle_bytes);
      }
    }
    if (auto bad = tokenizer.restore_compiled_dynamic_residual_runtimes(
            *exprs, records, oracles, std::move(metadata.virtual_residual_master_slices))) {
      return bad;
    }
    // The run-time rebuild and a later save read the expressions.
    if (auto bad = tokenizer.restore_terminal_exprs_arc_only(exprs)) return bad;
  } else {
    if (auto bad = load::restore_loaded_virtual_runtimes(tokenizer, exprs, records, ConstraintRuntimeBackend::Dynamic,
                                                         residual_mask)) {
      return bad;
    }
    if (auto bad = check_residual_runtime_oracles(tokenizer, metadata.residual_runtime_oracles)) return bad;
    if (auto bad = lexer::restore_virtual_residual_master_slice_artifacts(
            tokenizer, std::move(metadata.virtual_residual_master_slices))) {
      return bad;
    }
  }
  return std::nullopt;
}

// The mask vocabulary's stored parts: the grammar quotient, the observation
// classes, the prepared master proofs, the projected terminal quotients and
// the boundary trigger.
std::optional<Error> restore_transfer_vocab_parts(Constraint& constraint, TransferMetadata& metadata,
                                                  const vocab::Vocab& vocab, std::uint32_t states, diag::Sink lines) {
  if (metadata.dynamic_mask_vocab) {
    if (std::optional<Error> bad =
            install_grammar_quotient(constraint, std::move(*metadata.dynamic_mask_vocab), vocab, lines)) {
      return bad;
    }
  }
  if (std::optional<std::string> bad =
          restore_terminal_observation_classes(constraint, std::move(metadata.terminal_observation_classes))) {
    return serialization(std::move(*bad));
  }
  if (!metadata.prepared_master_proofs.empty()) {
    if (std::optional<std::string> bad = restore_prepared_master_proof_artifact(
            constraint.dynamic_tables.dynamic_mask_vocab, std::move(metadata.prepared_master_proofs), states)) {
      return serialization(std::move(*bad));
    }
  }
  if (metadata.projected_terminal_quotients_prepared) {
    if (std::optional<std::string> bad =
            restore_projected_terminal_quotients(constraint, std::move(metadata.projected_terminal_quotients))) {
      return serialization(std::move(*bad));
    }
  }
  constraint.composition.boundary_trigger = trigger_from_wire(std::move(metadata.boundary_trigger));
  return std::nullopt;
}

// One alternative from its sections, which lie in `backing`; `at` is the
// offset of section 0.
Result<Constraint> load_alternative(const artifact_bytes::BackingRef& backing, std::uint64_t at,
                                    const Descriptor& d, const vocab::Vocab& vocab, std::uint64_t max_decompressed,
                                    diag::Sink lines) {
  const Clock::time_point start = Clock::now();
  std::array<std::span<const std::uint8_t>, kSectionCount> s;
  std::array<std::uint64_t, kSectionCount> offsets;
  for (std::size_t k = 0; k < kSectionCount; ++k) {
    offsets[k] = at;
    s[k] = backing->bytes().subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(d.sizes[k]));
    at += d.sizes[k];
  }
  Expected<TransferMetadata, MetadataFailure> metadata = read_transfer_metadata(s[4]);
  if (!metadata) {
    if (metadata.error().unsupported) return Unexpected(serialization(std::move(metadata.error().text)));
    return Unexpected(serialization("invalid dynamic v13 transfer metadata: " + metadata.error().text));
  }
  const double metadata_ms = ms_since(start);
  if (lines.on()) {
    lines.line("[quenlor/profile][dynamic_transfer_v12_metadata] version=%u projected_terminal_quotients_prepared=%s "
               "projected_terminal_quotients=%zu prepared_master_proofs=%s",
               unsigned{kTransferVersion}, metadata->projected_terminal_quotients_prepared ? "true" : "false",
               metadata->projected_terminal_quotients.size(),
               metadata->prepared_master_proofs.empty() ? "false" : "true");
  }
  if (!s[3].empty()) return load_composed_alternative(s[3], std::move(*metadata), vocab);

  const Clock::time_point table_start = Clock::now();
  std::optional<Expected<glr::artifact_serde::DecodedCompactTable, std::string>> table;
  std::optional<Expected<lexer::Tokenizer, std::string>> tokenizer;
  fork_safe::parallel_invoke(
      [&] { table.emplace(glr::artifact_serde::from_compact_bytes_deferred_backed(s[0], backing, offsets[0])); },
      [&] { tokenizer.emplace(lexer::from_fast_bytes_backed(s[1], backing, offsets[1])); });
  if (!*table) return Unexpected(serialization(std::move(table->error())));
  if (!*tokenizer) return Unexpected(serialization(std::move(tokenizer->error())));
  const double table_tokenizer_ms = ms_since(table_start);
  if (auto bad = check_terminal_ids(*metadata, (*table)->table, **tokenizer)) return Unexpected(serialization(*bad));
  std::optional<save::DecodedStaticVirtualResidualMask> residual_mask;
  double residual_decode_ms = 0;
  if (!s[5].empty()) {
    const Clock::time_point residual_start = Clock::now();
    auto decoded = save::decode_static_virtual_residual_mask_wire(s[5], backing);
    if (!decoded) return Unexpected(serialization(std::move(decoded.error())));
    residual_mask = std::move(*decoded);
    residual_decode_ms = ms_since(residual_start);
  }
  // The runtimes are rebuilt from the expressions also beside a stored mask.
  if (!metadata->virtual_runtime_metadata.empty() && s[2].empty()) {
    return Unexpected(serialization("dynamic v12 virtual runtime metadata has no terminal expressions"));
  }

  const Clock::time_point assemble_start = Clock::now();
  double expr_ms = 0;
  DynamicRuntimeParts parts;
  glr::GLRTable lr = std::move((*table)->table);
  if ((*table)->deferred_rules) {
    // The run-time parser reads the whole rule list; this build keeps no
    // deferred form of it, so the rules are decoded now.
    auto rules = glr::artifact_serde::retained_table_rules(lr, (*table)->deferred_rules);
    if (!rules) return Unexpected(serialization(std::move(rules.error())));
    lr.rules.assign(rules->begin(), rules->end());
  }
  parts.table = std::move(lr);
  parts.tokenizer = std::move(**tokenizer);
  if (!s[2].empty() && parts.tokenizer.exprs() == nullptr) {
    // Kept decoded: the run-time rebuild reads the expressions.
    const Clock::time_point expr_start = Clock::now();
    std::optional<std::string> bad = decode_transfer_terminal_exprs(s[2], max_decompressed, parts);
    expr_ms = ms_since(expr_start);
    if (bad) return Unexpected(serialization(std::move(*bad)));
  }
  const Clock::time_point restore_start = Clock::now();
  const std::shared_ptr<const std::vector<lexer::Expr>> exprs =
      parts.terminal_exprs ? *parts.terminal_exprs : parts.tokenizer.exprs();
  if (auto bad = restore_transfer_virtual_runtimes(parts.tokenizer, exprs, *metadata,
                                                   residual_mask ? &*residual_mask : nullptr)) {
    return Unexpected(serialization(std::move(*bad)));
  }
  const double restore_ms = ms_since(restore_start);
  parts.terminal_display_names = std::move(metadata->terminal_display_names);
  parts.ignore_terminal = metadata->ignore_terminal;
  parts.ignore_expr = std::move(metadata->ignore_expr);
  parts.direct_regular_automaton = std::move(metadata->direct_regular_automaton);
  parts.special_token_terminals = std::move(metadata->special_token_terminals);
  parts.token_bytes = vocab.shared_entries();
  const std::uint32_t states = parts.tokenizer.num_states();

  Constraint constraint =
      constraint_from_runtime_parts(std::move(parts), artifact::runtime_dynamic_vocab_for_vocab(vocab), &vocab);
  constraint.composition.late_bind_vocab.get_or_init([&] { return vocab; });
  if (std::optional<Error> bad = restore_transfer_vocab_parts(constraint, *metadata, vocab, states, lines)) {
    return Unexpected(std::move(*bad));
  }
  if (residual_mask && load::residual_runtimes_keep_coordinates(*constraint.tokenizer)) {
    const Clock::time_point residual_start = Clock::now();
    if (std::optional<std::string> bad =
            std::move(*residual_mask).restore_projections(*constraint.tokenizer, constraint.dynamic_tables.dynamic_mask_vocab)) {
      return Unexpected(serialization(std::move(*bad)));
    }
    if (lines.on()) {
      lines.line("[quenlor/profile][dynamic_transfer_v12_srm] restore_ms=%.3f bytes=%zu", ms_since(residual_start),
                 s[5].size());
    }
  }
  const double assemble_ms = ms_since(assemble_start);
  const Clock::time_point rebuild_start = Clock::now();
  constraint.rebuild_dynamic_runtime_caches();
  if (lines.on()) {
    // The expressions are decoded with the assembly.
    lines.line("[quenlor/profile][dynamic_transfer_v12_alt] metadata_ms=%.3f table_tokenizer_ms=%.3f "
               "residual_decode_ms=%.3f terminal_expr_decode_ms=%.3f virtual_runtime_restore_ms=%.3f "
               "assemble_ms=%.3f rebuild_ms=%.3f",
               metadata_ms, table_tokenizer_ms, residual_decode_ms, expr_ms, restore_ms, assemble_ms,
               ms_since(rebuild_start));
  }
  return constraint;
}

// The metadata must speak of the terminals the table and tokenizer have:
// the run-time indexes per-terminal arrays by these ids unchecked.
std::optional<std::string> check_terminal_ids(const TransferMetadata& m, const glr::GLRTable& table,
                                              const lexer::Tokenizer& tokenizer) {
  const std::uint32_t n = tokenizer.num_terminals();
  const auto mismatch = [](const std::string& what) {
    return "dynamic transfer metadata does not match its tokenizer: " + what;
  };
  const std::optional<std::string> bad =
      stored_terminal_ids_fault({.table = table,
                                 .tokenizer = tokenizer,
                                 .display_names = m.terminal_display_names.size(),
                                 .ignore_terminal = m.ignore_terminal,
                                 .special_token_terminals = m.special_token_terminals,
                                 .direct_regular_automaton = m.direct_regular_automaton});
  if (bad) {
    return mismatch(*bad);
  }
  const PreparedMasterProofArtifact& p = m.prepared_master_proofs;
  for (const auto* list : {&p.prover_terminals, &p.coverage_terminals, &p.safe_plus_complete_terminals}) {
    if (std::any_of(list->begin(), list->end(), [&](std::uint32_t t) { return t >= n; })) {
      return mismatch("prepared master proof terminal out of range");
    }
  }
  for (const auto& [terminal, radius] : p.safe_radius_entries) {
    if (terminal >= n) return mismatch("prepared master proof terminal out of range");
  }
  return std::nullopt;
}

}  // namespace

Result<DynamicConstraint> load_transfer_v12(std::span<const std::uint8_t> bytes, const vocab::Vocab& vocab) {
  const SerializationSettings settings = SerializationSettings::read();
  const diag::Sink lines = diag::Sink::when(settings.profile_dynamic_load);
  const Clock::time_point start = Clock::now();
  if (bytes.size() < kHeaderLen) return Unexpected(serialization("truncated dynamic v15 vocabulary digest"));
  if (!load::vocab_digest_matches(bytes.subspan(26, 32), vocab)) {
    return Unexpected(serialization("dynamic transfer artifact does not match supplied vocabulary"));
  }
  // The one copy: tables and tokenizers read from it, and it stays the
  // constraint's saved form.
  auto owned = std::make_shared<const Bytes>(bytes.begin(), bytes.end());
  const artifact_bytes::BackingRef backing = artifact_bytes::ArtifactBacking::borrowed(*owned, owned);
  const std::span<const std::uint8_t> in = backing->bytes();
  const double backing_ms = ms_since(start);
  const Clock::time_point framing_start = Clock::now();

  const std::uint32_t n = load_le<std::uint32_t>(in.data() + 18);
  if (n == 0) return Unexpected(serialization("dynamic v12 transfer artifact has no alternatives"));
  if (load_le<std::uint32_t>(in.data() + 22) != 0) return Unexpected(serialization("unsupported dynamic v12 transfer flags"));
  if ((in.size() - kHeaderLen) / kDescriptorLen < n) {
    return Unexpected(serialization("truncated dynamic v12 transfer descriptors"));
  }
  std::vector<Descriptor> descriptors(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < kSectionCount; ++k) {
      descriptors[i].sizes[k] = load_le<std::uint64_t>(in.data() + kHeaderLen + kDescriptorLen * i + 8 * k);
    }
    const auto& sz = descriptors[i].sizes;
    if (sz[0] == 0 || sz[1] == 0 || sz[4] == 0) {
      return Unexpected(serialization("dynamic v12 transfer has an empty required section"));
    }
  }
  std::uint64_t total = kHeaderLen + std::uint64_t{kDescriptorLen} * n;
  bool overflow = false;
  for (const Descriptor& d : descriptors) {
    for (std::uint64_t size : d.sizes) overflow = overflow || __builtin_add_overflow(total, size, &total);
  }
  if (overflow || total != in.size()) return Unexpected(serialization("invalid dynamic v12 transfer section lengths"));
  const double framing_ms = ms_since(framing_start);

  const Clock::time_point payload_start = Clock::now();
  const std::uint64_t max_decompressed = settings.max_decompressed_bytes;
  std::vector<Constraint> alternatives;
  std::uint64_t at = kHeaderLen + std::uint64_t{kDescriptorLen} * n;
  for (const Descriptor& d : descriptors) {
    Result<Constraint> alternative = load_alternative(backing, at, d, vocab, max_decompressed, lines);
    if (!alternative) return Unexpected(std::move(alternative.error()));
    alternatives.push_back(std::move(*alternative));
    for (std::uint64_t size : d.sizes) at += size;
  }
  DynamicConstraint loaded = DynamicConstraint::from_constraints(std::move(alternatives));
  loaded.set_external_vocab_artifact(std::move(owned));
  if (lines.on()) {
    lines.line(
        "[quenlor/profile][dynamic_transfer_load] version=%u bytes=%zu backing_ms=%.3f framing_ms=%.3f "
        "payload_decode_ms=%.3f finalize_ms=0.000 total_ms=%.3f",
        unsigned{kTransferVersion}, in.size(), backing_ms, framing_ms, ms_since(payload_start), ms_since(start));
  }
  return loaded;
}

Result<DynamicConstraint> load_template_alternatives(std::span<const std::uint8_t> payload, const vocab::Vocab* vocab,
                                                     const ConstraintLoader& load) {
  const std::uint64_t p = payload.size();
  if (p < 4) return Unexpected(serialization("truncated template dynamic count"));
  const std::uint32_t n = load_le<std::uint32_t>(payload.data());
  if (n == 0 || n > (p - 4) / 26) return Unexpected(serialization("invalid template dynamic alternative count"));
  std::vector<Constraint> constraints;
  std::uint64_t offset = 4;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (p - offset < 8) return Unexpected(serialization("truncated template dynamic descriptor"));
    const std::uint64_t len = load_le<std::uint64_t>(payload.data() + offset);
    std::uint64_t end = 0;
    if (__builtin_add_overflow(offset + 8, len, &end)) {
      return Unexpected(serialization("template dynamic length overflow"));
    }
    if (end > p) return Unexpected(serialization("truncated template dynamic alternative"));
    Result<Constraint> constraint = load(payload.subspan(static_cast<std::size_t>(offset + 8),
                                                         static_cast<std::size_t>(len)), vocab);
    if (!constraint) return Unexpected(std::move(constraint.error()));
    if (constraint->template_parser == nullptr || constraint->table.table.has_value()) {
      return Unexpected(serialization("template dynamic alternative is not a table-free constraint"));
    }
    if (!constraints.empty() && *constraint->token_bytes != *constraints.front().token_bytes) {
      return Unexpected(serialization("template dynamic alternatives have different token bytes"));
    }
    constraints.push_back(std::move(*constraint));
    offset = end;
  }
  if (offset != p) return Unexpected(serialization("trailing template dynamic bytes"));
  return DynamicConstraint::from_constraints(std::move(constraints));
}

Result<DynamicConstraint> load_dynamic_container(std::span<const std::uint8_t> bytes, const ConstraintLoader& load) {
  if (bytes.size() < kPrefixLen || !starts_with(bytes, kDynamicMagic)) {
    return Unexpected(serialization("invalid dynamic constraint artifact header"));
  }
  const std::uint16_t version = load_le<std::uint16_t>(bytes.data() + 8);
  const bool known = version == 1 || version == 2 || (version >= 7 && version <= 18) || version == 20 || version == 21;
  if (!known) return Unexpected(serialization("unsupported dynamic constraint artifact version " + std::to_string(version)));
  const std::uint64_t payload = load_le<std::uint64_t>(bytes.data() + 10);
  if (payload > UINT64_MAX - kPrefixLen || payload + kPrefixLen != bytes.size()) {
    return Unexpected(serialization("invalid dynamic constraint artifact payload length"));
  }
  if (version == 7 || version == 8) {
    return Unexpected(serialization("dynamic constraint artifact contains removed precompiled token programs; rebuild it"));
  }
  if (version == 21) return load_template_alternatives(bytes.subspan(kPrefixLen), nullptr, load);
  // A limit that the stored parts run into (the inflation cap, a table
  // sized by a stored id) refuses the artifact like any other fault in it.
  try {
    Expected<DynamicPayload, std::string> payload_record =
        read_dynamic_payload(bytes.subspan(kPrefixLen), version, SerializationSettings::read().max_decompressed_bytes);
    if (!payload_record) return Unexpected(serialization(std::move(payload_record.error())));
    return assemble_dynamic_payload(std::move(*payload_record),
                                    [&](std::span<const std::uint8_t> artifact) { return load(artifact, nullptr); });
  } catch (CompilationResourceLimit& limit) {
    return Unexpected(serialization("resource limit exceeded: " + limit.take_message()));
  }
}

namespace {

Result<DynamicConstraint> load_with_vocab_here(std::span<const std::uint8_t> bytes, const vocab::Vocab& vocab,
                                               const ConstraintLoader& load) {
  if (!starts_with(bytes, kTransferMagic)) {
    Result<DynamicConstraint> loaded = load_dynamic_container(bytes, load);
    if (!loaded) return loaded;
    loaded->set_external_vocab_artifact(nullptr);
    for (std::size_t i = 0; i < loaded->size(); ++i) {
      if (std::optional<std::string> bad = load::bind_vocab_exact(loaded->constraint_mut(i), vocab)) {
        return Unexpected(serialization(std::move(*bad)));
      }
    }
    return loaded;
  }
  if (bytes.size() < kPrefixLen) return Unexpected(serialization("invalid dynamic transfer artifact header"));
  const std::uint16_t version = load_le<std::uint16_t>(bytes.data() + 8);
  if (version <= 13) {
    return Unexpected(serialization("unsupported dynamic transfer artifact version " + std::to_string(version) +
                                    ": lacks mandatory exact vocabulary identity; recompile the pre-release artifact"));
  }
  if (version >= 16) {
    return Unexpected(serialization("unsupported dynamic transfer artifact version " + std::to_string(version)));
  }
  const std::uint64_t payload = load_le<std::uint64_t>(bytes.data() + 10);
  if (payload > UINT64_MAX - kPrefixLen || payload + kPrefixLen != bytes.size()) {
    return Unexpected(serialization("invalid dynamic transfer artifact payload length"));
  }
  if (version == kTemplateAlternativesVersion) {
    Result<DynamicConstraint> loaded = load_template_alternatives(bytes.subspan(kPrefixLen), &vocab, load);
    if (loaded) loaded->set_external_vocab_artifact(std::make_shared<const Bytes>(bytes.begin(), bytes.end()));
    return loaded;
  }
  return load_transfer_v12(bytes, vocab);
}

}  // namespace

Result<DynamicConstraint> load_with_vocab(std::span<const std::uint8_t> bytes, const vocab::Vocab& vocab,
                                          const ConstraintLoader& load) {
  // The readers fork on the compile pool, as wide as QUENLOR_COMPILE_THREADS
  // asks, never on the machine-wide arena.
  return compile_context::run_with_compile_thread_pool([&] { return load_with_vocab_here(bytes, vocab, load); });
}

}  // namespace quenlor::runtime::dynamic_transfer
