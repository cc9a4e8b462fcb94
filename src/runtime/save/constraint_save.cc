#include "runtime/save/constraint_save.h"

#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/glr/table/compact.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/expr_record.h"
#include "quenlor/lexer/tokenizer/huge_wire.h"
#include "quenlor/lexer/tokenizer/packed_artifact.h"
#include "quenlor/base/record.h"
#include "quenlor/lexer/tokenizer/segment_wire.h"
#include "quenlor/lexer/tokenizer/tokenizer_codec.h"
#include "runtime/save/static_residual_mask_wire.h"
#include "quenlor/lexer/virtual/virtual_state_space.h"
#include "quenlor/grammar/grammar_record.h"
#include "quenlor/vocab/original_token_map.h"
#include "quenlor/vocab/packed_token_bytes.h"
#include "runtime/build_remainder_trace.h"
#include "runtime/constraint/token_queries.h"
#include "runtime/save/core_codec_modes.h"
#include "runtime/wire_records/template_proofs.h"
#include "runtime/parser_backend/wire/wire.h"
#include "runtime/save/dynamic_vocab_artifact.h"
#include "runtime/save/composition_metadata.h"
#include "runtime/save/segmented_runtime_record.h"
#include "runtime/save/token_mask_cache_section.h"
#include "runtime/save/weights_section.h"
#include "runtime/static_mask/tables/static_tables.h"
#include "runtime/switches.h"

namespace quenlor::runtime::save {
namespace {

using Clock = std::chrono::steady_clock;
using artifact_bytes::store_le_at;

constexpr std::uint64_t kDirectTokenizerMin = 409'600;
constexpr std::uint64_t kCompactTokenizerAbove = 67'108'864;
constexpr std::size_t kDwaBytesMax = 1'048'576;

template <typename A, typename B>
void fork(const A& left, const B& right) {
  fork_safe::parallel_invoke(left, right);
}

// The expressions a writer needs beside the tokenizer's: a loaded record
// that does not decode stops the save rather than losing them.
const std::vector<lexer::Expr>* retained_terminal_exprs_for_save(const Constraint& constraint) {
  if (const auto& own = constraint.tokenizer->exprs()) return own.get();
  if (constraint.saved.saved_terminal_exprs == nullptr) return nullptr;
  Expected<lexer::DeferredTerminalExprs::List, std::string> list = constraint.saved.saved_terminal_exprs->decode();
  if (!list) throw SaveRefused{Error::serialization("stored terminal expressions do not decode: " + list.error())};
  return list->get();
}

// Times one section encoder and prints its profile line.
template <typename F>
Bytes timed_section(const char* name, diag::Sink lines, F&& encode) {
  const Clock::time_point start = Clock::now();
  Bytes out = encode();
  if (lines.on()) {
    lines.line("[quenlor/profile][constraint_save_section] name=%s ms=%.3f bytes=%zu", name, ms_since(start),
               out.size());
  }
  return out;
}

void put_magic(Bytes& out, const char (&magic)[5]) { out.insert(out.end(), magic, magic + 4); }

void write_optional_u32(const std::optional<std::uint32_t>& value, base::RecordWriter& out) {
  out.u8(value ? 1 : 0);
  if (value) out.u32(*value);
}

void write_text(std::string_view text, base::RecordWriter& out, Bytes& bytes) {
  out.u64(text.size());
  bytes.insert(bytes.end(), text.begin(), text.end());
}

// What a constraint without static mask tables writes: empty weight maps.
const static_mask::StaticMaskTables& tables_or_empty(const Constraint& c) {
  static const static_mask::StaticMaskTables kEmpty;
  return c.static_tables.static_mask_tables ? *c.static_tables.static_mask_tables : kEmpty;
}

// The constraint record with the large parts in their placeholder forms
// (they travel in sections of their own); weights are ids into `pool` (or
// the kept packed ones). Fields this build does not keep (product source
// lists, the sparse entry total) are written empty.
void write_constraint_record(const Constraint& c, bool omit_tsid_inverse, std::span<const weight::Weight> pool,
                             Bytes& bytes) {
  const static_mask::StaticMaskTables& t = tables_or_empty(c);
  base::RecordWriter out(bytes);
  out.u32(static_cast<std::uint32_t>(c.runtime_backend));
  out.u8(0);  // parser DWA: external placeholder
  write_top_accept_weight_maps(t, pool, out);
  grammar::write_optional_direct_regular_record(c.direct_regular_automaton, out);
  if (c.table.table) {
    glr::artifact_serde::serialize(*c.table.table, out);
  } else {
    out.u8(0);
  }
  out.u64(c.terminal_display_names.size());
  for (const std::string& name : c.terminal_display_names) write_text(name, out, bytes);
  auto tokenizer = lexer::serialize_tokenizer_field(*c.tokenizer, bytes);
  QUENLOR_INVARIANT(tokenizer.has_value(), "Constraint core serialization should succeed");
  write_optional_u32(c.ignore_terminal, out);
  out.u64(c.special_token_terminals.size());
  for (const SpecialTokenTerminal& pair : c.special_token_terminals) pair.write_record(out);
  write_possible_match_weight_map(t, pool, out);
  out.u8(c.static_tables.possible_matches_complete ? 1 : 0);
  write_u32s<std::uint32_t>(c.static_tables.state_to_internal_tsid, out);
  if (!omit_tsid_inverse) {
    const auto& inverse = t.internal_tsid_to_states;
    out.u64(inverse.size());
    for (const auto& states : inverse) write_u32s<std::uint32_t>(states, out);
  }
  write_optional_u32(c.static_tables.runtime_source_state_offset, out);
  write_u32s<std::uint32_t>(c.static_tables.runtime_product_source_offsets, out);
  write_u32s<std::uint32_t>(c.static_tables.runtime_product_source_states, out);
  write_u32s<std::uint32_t>(c.static_tables.runtime_product_exact_source_states, out);
  // Beside a template parser the list is empty: the table section carries
  // the programs.
  parser_backend::wire::core_programs::serialize(c.template_dfas_by_terminal, out);
  vocab::serialize_original_token_map(c.static_tables.original_token_to_internal, out);
  // internal_token_to_tokens: always omitted
  vocab::serialize_token_bytes(*token_bytes_entries(c), out);
  out.u64(0);  // word_group_sparse_total_entries
}

std::string optional_len(const std::optional<std::uint64_t>& value) {
  return value ? "Some(" + std::to_string(*value) + ")" : std::string("None");
}

std::vector<std::uint32_t> root_exact_only_ids(const Constraint& constraint) {
  const vocab::Vocab* vocab = constraint.composition.late_bind_vocab.get();
  if (vocab == nullptr) return {};
  const auto ids = vocab->exact_only_token_ids();
  return std::vector<std::uint32_t>(ids.begin(), ids.end());
}

}  // namespace

Bytes encode_tokenizer_section(const lexer::Tokenizer& tokenizer, const TokenizerPlan& plan) {
  if (plan.direct) return {};
  if (plan.preserve_compressed) {
    // Segments keep their compact form: "TKS3" when the tokenizer has its
    // shape, else "TKS2".
    if (std::optional<Bytes> huge = lexer::build_huge_bytes(tokenizer)) return std::move(*huge);
    Expected<Bytes, std::string> segmented = lexer::to_segment_bytes(tokenizer);
    if (!segmented) throw SaveRefused{Error::serialization(segmented.error())};
    return std::move(*segmented);
  }
  if (plan.compact) {
    Expected<Bytes, std::string> packed = lexer::to_packed_bytes(tokenizer);
    if (!packed) throw SaveRefused{Error::serialization(packed.error())};
    return std::move(*packed);
  }
  return lexer::to_fast_bytes(tokenizer);
}

Bytes encode_dwa_section(const Constraint& constraint) {
  const static_mask::StaticMaskTables* t = constraint.static_tables.static_mask_tables.get();
  // The run-time form is what a load reads: a packed one is written as its
  // fast wire (a loaded one gives back the bytes it views).
  if (t != nullptr && t->packed_parser_dwa_source) {
    return Bytes(t->packed_parser_dwa_source->bytes.begin(), t->packed_parser_dwa_source->bytes.end());
  }
  if (t != nullptr && t->packed_parser_dwa) return t->packed_parser_dwa->fast_wire_bytes();
  if (t != nullptr && t->parser_dwa) return t->parser_dwa->artifact_packed_bytes();
  return weighted_automata::DWA().artifact_packed_bytes();
}

DwaPlan plan_dwa_section(const Constraint& constraint) {
  DwaPlan plan;
  const static_mask::StaticMaskTables* t = constraint.static_tables.static_mask_tables.get();
  if (t == nullptr || !t->packed_parser_dwa) return plan;
  plan.packed = t->packed_parser_dwa.get();
  if (t->packed_parser_dwa_source) {
    plan.viewed = ByteView(t->packed_parser_dwa_source->bytes);
    return plan;
  }
  plan.len = plan.packed->fast_wire_len();
  plan.direct_len = plan.packed->direct_fast_wire_len();
  if (plan.packed->backed) {
    if (const auto bytes = plan.packed->backed->section_bytes()) {
      plan.viewed = ByteView(bytes->data(), bytes->size());
      return plan;
    }
  }
  if (plan.len && *plan.len <= kDwaBytesMax) return plan;
  // Past 1 MiB a form that knows its length up front is written into its
  // slot of the body instead of a buffer of its own; one that does not is
  // streamed onto the body.
  plan.direct = plan.direct_len && plan.direct_len == plan.len.value_or(0);
  plan.append = !plan.direct;
  return plan;
}

Bytes encode_table_section(const Constraint& constraint, std::uint16_t version) {
  const glr::GLRTable& table = constraint.retained_table();
  std::span<const grammar::Rule> rules = table.rules;
  if (const auto& deferred = constraint.table.deferred_rules) {
    const auto& decoded = deferred->decoded();
    QUENLOR_INVARIANT(decoded.has_value(), "a loaded table's rule bytes were checked at load");
    rules = *decoded;
  }
  Bytes gtc = glr::artifact_serde::to_compact_bytes_with_rules(table, rules);
  if (version != 39) return gtc;
  const vocab::VocabDigest digest = artifact_vocab_digest(constraint);
  Bytes out;
  out.reserve(digest.size() + gtc.size());
  out.insert(out.end(), digest.begin(), digest.end());
  out.insert(out.end(), gtc.begin(), gtc.end());
  return out;
}

std::vector<std::vector<std::uint32_t>> internal_tsid_inverse(std::span<const std::uint32_t> state_to_tsid) {
  std::vector<std::vector<std::uint32_t>> out;
  for (std::size_t s = 0; s < state_to_tsid.size(); ++s) {
    const std::uint32_t tsid = state_to_tsid[s];
    if (tsid == 0xFFFFFFFFu) continue;
    if (tsid >= out.size()) out.resize(static_cast<std::size_t>(tsid) + 1);
    out[tsid].push_back(static_cast<std::uint32_t>(s));
  }
  return out;
}

bool can_defer_internal_tsid_inverse(const Constraint& constraint) {
  if (constraint.static_tables.runtime_source_state_offset) return false;
  if (constraint.static_tables.state_to_internal_tsid.size() != constraint.tokenizer->num_states()) return false;
  if (std::any_of(constraint.static_tables.state_to_internal_tsid.begin(), constraint.static_tables.state_to_internal_tsid.end(),
                  [](std::uint32_t tsid) { return tsid == 0xFFFFFFFFu; })) {
    return false;
  }
  const static_mask::StaticMaskTables* t = constraint.static_tables.static_mask_tables.get();
  return t == nullptr || t->internal_tsid_to_states.empty() ||
         t->internal_tsid_to_states == internal_tsid_inverse(constraint.static_tables.state_to_internal_tsid);
}

Bytes encode_core_section(const Constraint& constraint, std::span<const weight::Weight> pool, diag::Sink lines) {
  return timed_section("core", lines, [&] {
    // Nothing below waits on pool work, so a stolen task never sees these
    // modes; isolation keeps it that way if an encoder ever forks.
    return fork_safe::isolate([&] {
      CoreCodecModes modes;
      const parser_backend::wire::core_programs::ExternalScope programs(constraint.template_parser != nullptr);
      const bool defer = can_defer_internal_tsid_inverse(constraint);
      Bytes out;
      out.reserve(3u << 20);
      put_magic(out, "C22\0");
      base::RecordWriter w(out);
      w.u32(defer ? 1 : 0);
      w.u64(0);
      w.u64(0);
      write_constraint_record(constraint, defer, pool, out);
      w.u8(constraint.ignore_expr ? 1 : 0);
      if (constraint.ignore_expr) {
        QUENLOR_INVARIANT(lexer::write_expr_record(*constraint.ignore_expr, w).has_value(),
                          "Constraint core serialization should succeed");
      }
      w.u64(0);  // parser_state_domain_labels: not kept, empty
      w.u8(constraint.composition.static_dynamic_overlay ? 1 : 0);
      if (constraint.composition.static_dynamic_overlay) constraint.composition.static_dynamic_overlay->write_record(w);
      w.u64(constraint.composition.late_grammar_slots.size());
      for (const LateGrammarSlot& slot : constraint.composition.late_grammar_slots) slot.write_record(w);
      // Room for the body digest, filled once the body is laid out.
      out.insert(out.end(), kBodyDigestTag.begin(), kBodyDigestTag.end());
      out.insert(out.end(), kBodyDigestLen, 0);
      store_le_at<std::uint64_t>(out.data() + 8, out.size() - 24);
      const std::size_t base_end = out.size();
      // A loaded constraint writes back the record it read, undecoded, as
      // long as its tokenizer's expressions are that record's.
      const lexer::Tokenizer& tokenizer = *constraint.tokenizer;
      const std::shared_ptr<const lexer::DeferredTerminalExprs>& saved = constraint.saved.saved_terminal_exprs;
      const bool deferred = saved != nullptr && tokenizer.deferred_exprs() == saved;
      if (deferred || (saved != nullptr && tokenizer.deferred_exprs() == nullptr && tokenizer.exprs() != nullptr &&
                       tokenizer.exprs() == saved->decoded())) {
        out.insert(out.end(), saved->bytes().begin(), saved->bytes().end());
      } else if (const auto& exprs = tokenizer.exprs()) {
        QUENLOR_INVARIANT(lexer::write_exprs_record(*exprs, w).has_value(),
                          "terminal expression serialization should succeed");
      }
      store_le_at<std::uint64_t>(out.data() + 16, out.size() - base_end);
      return out;
    });
  });
}

Bytes encode_runtime_section(const Constraint& constraint, diag::Sink lines, BodyVocab body_vocab) {
  return timed_section("runtime", lines, [&] {
    // The static residual mask travels behind the metadata record. A
    // residual runtime whose projection exceeded its dense-state budget at
    // compile has none to write: its load rebuilds the runtime from the
    // expressions, for shapes over that budget smaller and faster than a
    // stored projection.
    Bytes wire;
    const artifact::DynamicMaskVocab& vocab = constraint.dynamic_tables.dynamic_mask_vocab;
    if (const auto& projections = vocab.virtual_residual_projections();
        projections && !projections->empty() && vocab.mask_tokenizer()) {
      const std::vector<lexer::Expr>* retained = retained_terminal_exprs_for_save(constraint);
      auto encoded = encode_static_virtual_residual_mask_wire_with_fallback(*constraint.tokenizer, retained,
                                                                           *vocab.mask_tokenizer(), *projections);
      if (!encoded) throw SaveRefused{Error::serialization(encoded.error())};
      wire = std::move(*encoded);
    }
    Bytes out;
    out.reserve(wire.size() + 262'164);
    put_magic(out, "R35\0");
    base::RecordWriter w(out);
    w.u64(0);  // M, filled below
    w.u64(wire.size());
    w.u8(constraint.template_parser ? 1 : 0);
    if (constraint.template_parser) dynamic_transfer::TemplateDynamicProofs::from_constraint(constraint).write_record(w);
    w.u64(constraint.static_tables.terminal_live_states.size());
    for (const auto& states : constraint.static_tables.terminal_live_states) write_u32s<std::uint32_t>(states, w);
    write_segmented_runtime_field(constraint, w, body_vocab == BodyVocab::External);
    std::optional<DynamicMaskVocabArtifactRef> vocab_artifact;
    if (constraint.runtime_backend == ConstraintRuntimeBackend::Dynamic) {
      // A template parser has no LR table to derive the quotient from again,
      // so its quotient travels; an external vocabulary leaves the rest out.
      // A part's token bytes rebuild an unquotiented vocabulary as fast as
      // its record loads; a quotient's stored slices spare its load the
      // preparation of the full vocabulary.
      const bool template_backed = constraint.template_parser != nullptr;
      const bool rebuilt = body_vocab == BodyVocab::TokenBytes && !vocab.grammar_quotiented();
      if (body_vocab != BodyVocab::External && !rebuilt) {
        vocab_artifact = dynamic_vocab_artifact(vocab, template_backed);
      } else if (body_vocab == BodyVocab::External && template_backed) {
        vocab_artifact = template_external_dynamic_vocab_artifact(vocab);
      }
    }
    w.u8(vocab_artifact ? 1 : 0);
    if (vocab_artifact) vocab_artifact->write_record(w);
    const lexer::Tokenizer& tokenizer = *constraint.tokenizer;
    const bool virtual_runtimes = tokenizer.virtual_unit_repeat() != nullptr ||
                                  !tokenizer.virtual_repeat_intersections().empty() ||
                                  !tokenizer.virtual_residuals().empty();
    lexer::write_virtual_runtime_metadata(
        virtual_runtimes ? tokenizer.virtual_runtime_metadata() : std::vector<lexer::VirtualTokenizerRuntimeMetadata>{},
        w);
    w.u8(0);  // embedded static residual mask: never
    const static_mask::StaticMaskTables* t = constraint.static_tables.static_mask_tables.get();
    // A DWA read from "DWP6" writes, as the compile that wrote them did, no
    // dense rows: a load rebuilds them.
    if (t != nullptr && t->packed_parser_dwa && !t->packed_parser_dwa_source) {
      const static_mask::PackedDwaDenseWeightMaskCache& dense = t->packed_dwa_token_dense_masks;
      write_u32s<std::uint32_t>(dense.token_set_ids, w);
      w.u64(dense.rows->size());
      for (const std::uint64_t word : *dense.rows) w.u64(word);
    } else {
      w.u64(0);
      w.u64(0);
    }
    store_le_at<std::uint64_t>(out.data() + 4, out.size() - 20);
    out.insert(out.end(), wire.begin(), wire.end());
    return out;
  });
}

Bytes encode_token_bytes_section(const Constraint& constraint, bool external_vocab, diag::Sink lines) {
  return timed_section("token_bytes", lines, [&] {
    if (external_vocab) return Bytes();
    // A loaded constraint's store already is the packed table: copy it as read.
    if (const vocab::PackedTokenBytes* packed = constraint.packed_token_bytes.get()) {
      const std::span<const std::uint8_t> wire = packed->wire_bytes();
      return Bytes(wire.begin(), wire.end());
    }
    return vocab::pack_token_bytes(*constraint.token_bytes);
  });
}

Bytes encode_original_token_map_section(const Constraint& constraint, diag::Sink lines) {
  return timed_section("original_token_map", lines, [&] {
    // A loaded map is written back as read.
    const vocab::PackedOriginalTokenMap* packed = constraint.static_tables.packed_original_token_to_internal.get();
    if (packed != nullptr && constraint.static_tables.original_token_to_internal.empty()) {
      const std::span<const std::uint8_t> wire = packed->wire_bytes();
      return Bytes(wire.begin(), wire.end());
    }
    QUENLOR_INVARIANT(packed == nullptr || packed->size() == 0,
                      "an owned original-token map beside a packed one cannot be saved");
    return vocab::pack_original_token_map(constraint.static_tables.original_token_to_internal);
  });
}

Bytes encode_internal_token_buf_masks(const Constraint& constraint, diag::Sink lines, bool drop_unmasked_words) {
  return timed_section("internal_token_buf_masks", lines, [&] {
    // The flat form a load keeps: offsets as stored, entries copied as read.
    const auto& offsets = constraint.static_tables.internal_token_buf_offsets;
    const auto& flat = constraint.static_tables.backed_internal_token_buf_flat;
    if (flat && !offsets.empty() && offsets.back() == flat->len) {
      const std::span<const std::uint8_t> entries = *flat->raw_bytes();
      Bytes out(12 + 4 * offsets.size() + entries.size());
      std::memcpy(out.data(), "IBM2", 4);
      store_le_at<std::uint32_t>(out.data() + 4, static_cast<std::uint32_t>(offsets.size() - 1));
      store_le_at<std::uint32_t>(out.data() + 8, static_cast<std::uint32_t>(flat->len));
      std::memcpy(out.data() + 12, offsets.data(), 4 * offsets.size());
      if (!entries.empty()) std::memcpy(out.data() + 12 + 4 * offsets.size(), entries.data(), entries.size());
      return out;
    }
    // Words past the body's largest token id (a composition's bound slot
    // token, which no mask holds) are never written into a mask; a load
    // refuses them, so they stay out of the artifact.
    const std::optional<std::uint32_t> largest = body_max_original_token_id(constraint);
    const std::uint64_t words = mask_words_for(largest);
    std::vector<std::vector<SparseMaskEntry>> kept;
    const bool trim = drop_unmasked_words && std::any_of(constraint.static_tables.internal_token_buf_masks.begin(), constraint.static_tables.internal_token_buf_masks.end(),
                                  [&](const auto& row) {
                                    return std::any_of(row.begin(), row.end(),
                                                       [&](const SparseMaskEntry& e) { return e.word >= words; });
                                  });
    if (trim) {
      kept.reserve(constraint.static_tables.internal_token_buf_masks.size());
      for (const auto& row : constraint.static_tables.internal_token_buf_masks) {
        auto& out_row = kept.emplace_back();
        for (const SparseMaskEntry& e : row) {
          if (e.word < words) out_row.push_back(e);
        }
      }
    }
    const auto& rows = trim ? kept : constraint.static_tables.internal_token_buf_masks;
    std::uint64_t m = 0;
    for (const auto& row : rows) m += row.size();
    const std::uint64_t n = rows.size();
    QUENLOR_INVARIANT(n <= 0xFFFFFFFFu && m <= 0xFFFFFFFFu, "internal-token buffer masks exceed u32 counts");
    Bytes out(16 + 4 * n + 8 * m);
    std::memcpy(out.data(), "IBM2", 4);
    store_le_at<std::uint32_t>(out.data() + 4, static_cast<std::uint32_t>(n));
    store_le_at<std::uint32_t>(out.data() + 8, static_cast<std::uint32_t>(m));
    std::size_t at = 12;
    std::uint32_t running = 0;
    store_le_at<std::uint32_t>(out.data() + at, running);
    at += 4;
    for (const auto& row : rows) {
      running += static_cast<std::uint32_t>(row.size());
      store_le_at<std::uint32_t>(out.data() + at, running);
      at += 4;
    }
    for (const auto& row : rows) {
      for (const SparseMaskEntry& e : row) {
        store_le_at<std::uint16_t>(out.data() + at, e.word);  // then a zero u16
        store_le_at<std::uint32_t>(out.data() + at + 4, e.bits);
        at += 8;
      }
    }
    return out;
  });
}

bool parallel_assembly_candidate(const DwaPlan& dwa) {
  return dwa.packed == nullptr || dwa.viewed || (dwa.len && *dwa.len <= kDwaBytesMax);
}

TokenizerPlan plan_tokenizer_section(std::optional<lexer::FastLayout> layout, const DwaPlan& dwa) {
  TokenizerPlan plan;
  plan.preserve_compressed = !layout;
  plan.compact = layout && layout->total_len > kCompactTokenizerAbove;
  plan.direct = (parallel_assembly_candidate(dwa) || dwa.direct_len) && layout && !plan.compact &&
                layout->total_len >= kDirectTokenizerMin;
  plan.layout = std::move(layout);
  return plan;
}

vocab::VocabDigest artifact_vocab_digest(const Constraint& constraint) {
  if (const vocab::Vocab* vocab = constraint.composition.late_bind_vocab.get()) return vocab::vocab_content_digest(*vocab);
  return vocab::compute_vocab_content_digest(*token_bytes_entries(constraint), true);
}

Bytes encode_template_table_section(const Constraint& constraint, std::uint16_t version) {
  Result<Bytes> body = parser_backend::wire::encode(*constraint.template_parser, constraint.template_dfas_by_terminal,
                                                    constraint.template_link_grammar.get());
  if (!body) throw SaveRefused{std::move(body.error())};
  if (version != 38) return std::move(*body);
  return parser_backend::wire::encode_external(*body, artifact_vocab_digest(constraint));
}

std::optional<Error> template_parser_save_refusal(const Constraint& constraint, const char* advice) {
  if (constraint.template_parser == nullptr) return std::nullopt;
  return parser_backend::wire::load_budget_refusal(*constraint.template_parser, constraint.template_dfas_by_terminal,
                                                   constraint.template_link_grammar.get(), advice);
}

namespace {

Bytes save_body(const Constraint& constraint, BodyVocab body_vocab) {
  const remainder_trace::Session trace_session("constraint.snapshot_body");
  const bool external_vocab = body_vocab == BodyVocab::External;
  const bool template_backed = constraint.template_parser != nullptr;
  const std::uint16_t version = body_version(external_vocab, template_backed);
  const bool cache_fits = body_vocab != BodyVocab::TokenBytes || constraint.runtime_backend != ConstraintRuntimeBackend::Dynamic ||
                          constraint.dynamic_tables.dynamic_mask_vocab.grammar_quotiented();
  if (const auto& cache = constraint.saved.serialized_artifact_cache; cache && cache_fits) {
    if (cached_body_reusable(*cache, version)) return clone_serialized_artifact(*cache);
  }
  if (!template_backed) (void)constraint.retained_table();
  const SerializationSettings settings = SerializationSettings::read();
  const diag::Sink lines = diag::Sink::when(settings.profile);
  if (settings.profile_cache_artifact) print_runtime_mask_cache_sizes(constraint, diag::Sink::when(true));
  const Clock::time_point save_start = Clock::now();

  const lexer::Tokenizer& tokenizer = *constraint.tokenizer;
  const DwaPlan dwa_plan = plan_dwa_section(constraint);
  const TokenizerPlan plan = plan_tokenizer_section(lexer::fast_layout_for_write(tokenizer), dwa_plan);
  if (lines.on()) {
    const std::optional<std::uint64_t> fast_len =
        plan.layout ? std::optional<std::uint64_t>(plan.layout->total_len) : std::nullopt;
    const std::optional<std::uint64_t> dwa_len =
        dwa_plan.len ? std::optional<std::uint64_t>(*dwa_plan.len) : std::nullopt;
    lines.line(
        "[quenlor/profile][tokenizer_save_select] fast_len=%s fast_size=%llu compact=%s preserve_compressed=%s "
        "parallel_assembly_candidate=%s packed_dwa_len=%s",
        optional_len(fast_len).c_str(), static_cast<unsigned long long>(fast_len.value_or(0)),
        plan.compact ? "true" : "false", plan.preserve_compressed ? "true" : "false",
        parallel_assembly_candidate(dwa_plan) ? "true" : "false", optional_len(dwa_len).c_str());
  }

  // The fork-join tree: the left branch of each pair runs here, the right
  // one is offered to the pool.
  std::array<Bytes, kSectionCount> s;
  const auto tokenizer_leaf = [&] {
    if (!plan.direct) {
      s[kTokenizer] = timed_section("tokenizer", lines, [&] { return encode_tokenizer_section(tokenizer, plan); });
    } else if (lines.on()) {
      lines.line("[quenlor/profile][constraint_save_section] name=tokenizer ms=0.000 bytes=%llu",
                 static_cast<unsigned long long>(plan.layout->total_len));
    }
  };
  const auto group_a = [&] {
    fork([&] { s[kTokenBytes] = encode_token_bytes_section(constraint, external_vocab, lines); },
         [&] {
           fork([&] { s[kOriginalTokenMap] = encode_original_token_map_section(constraint, lines); },
                [&] {
                  fork(tokenizer_leaf,
                       [&] { s[kInternalTokenBufMasks] = encode_internal_token_buf_masks(constraint, lines, true); });
                });
         });
  };
  const auto weights_core = [&] {
    const Clock::time_point branch = Clock::now();
    const static_mask::StaticMaskTables& tables = tables_or_empty(constraint);
    const std::vector<weight::Weight> pool = non_dwa_weight_save_pool(tables);
    fork([&] {
           s[kWeights] = timed_section("weights", lines, [&] { return encode_non_dwa_weights_section(tables, pool); });
         },
         [&] { s[kCore] = encode_core_section(constraint, pool, lines); });
    if (lines.on()) {
      lines.line("[quenlor/profile][constraint_save_section] name=weights_core_branch ms=%.3f", ms_since(branch));
    }
  };
  const auto table_leaf = [&] {
    s[kTable] = timed_section("table", lines, [&] {
      return template_backed ? encode_template_table_section(constraint, version)
                             : encode_table_section(constraint, version);
    });
  };
  const auto group_b = [&] {
    fork(weights_core, [&] {
      fork([&] {
             fork([&] {
                    // A packed DWA prints no leaf line: its bytes are made
                    // after the tree or straight into the body.
                    if (dwa_plan.packed == nullptr) {
                      s[kDwa] = timed_section("dwa", lines, [&] { return encode_dwa_section(constraint); });
                    }
                  },
                  table_leaf);
           },
           [&] {
             fork([&] { s[kRuntime] = encode_runtime_section(constraint, lines, body_vocab); },
                  [&] {
                    fork(
                        [&] {
                          // The dynamic engine rebuilds its caches at load:
                          // its bodies keep the section empty.
                          if (constraint.runtime_backend == ConstraintRuntimeBackend::Static) {
                            s[kTokenMaskCache] = encode_token_mask_cache(constraint, lines);
                          }
                        },
                        [&] {
                          s[kCompositionMetadata] = timed_section(
                              "composition_metadata", lines, [&] { return encode_composition_metadata_for_save(constraint); });
                        });
                  });
           });
    });
  };
  fork(group_a, group_b);

  // The packed DWA after the tree, as planned. The append road cannot write
  // the tokenizer into a slot, and the plans can ask for both: a DWA with a
  // direct length but none known up front streams, while its direct length
  // still makes the tokenizer direct. The tokenizer keeps its slot then and
  // the DWA is made into bytes instead.
  const bool append = dwa_plan.append && !plan.direct;
  if (dwa_plan.packed != nullptr && !dwa_plan.viewed && !dwa_plan.direct && !append) {
    s[kDwa] = dwa_plan.packed->fast_wire_bytes();
  }
  EncodedSections sections;
  for (std::size_t i = 0; i < kSectionCount; ++i) sections.bytes[i] = s[i];
  if (dwa_plan.viewed) sections.bytes[kDwa] = *dwa_plan.viewed;
  if (append) {
    sections.dwa_append = AppendedSection{dwa_plan.len, [&](Bytes& out, std::size_t tail_room) {
                                            dwa_plan.packed->append_fast_wire_bytes(out, tail_room);
                                          }};
  }
  if (dwa_plan.direct) {
    sections.dwa_slot = DirectSlot{*dwa_plan.direct_len, [&](std::span<std::uint8_t> out) {
                                     QUENLOR_INVARIANT(dwa_plan.packed->write_direct_fast_wire_bytes(absl::MakeSpan(out.data(), out.size())),
                                                       "direct fast DWA length should match its slot");
                                   }};
  }
  if (plan.direct) {
    sections.tokenizer_slot = DirectSlot{plan.layout->total_len, [&](std::span<std::uint8_t> out) {
                                           auto written = lexer::write_fast_bytes_with_layout(tokenizer, *plan.layout, out);
                                           QUENLOR_INVARIANT(written.has_value(),
                                                             "precomputed fast tokenizer layout should match final section");
                                         }};
  }
  Bytes body = assemble_body(version, sections, lines, save_start);
  seal_body_digest(body);
  return body;
}

}  // namespace

Bytes save_body_with_vocab_policy(const Constraint& constraint, bool external_vocab) {
  return save_body(constraint, external_vocab ? BodyVocab::External : BodyVocab::Embedded);
}

Bytes save_component_body(const Constraint& constraint, const std::optional<vocab::VocabDigest>& external_vocab) {
  const bool external_form = constraint.template_parser != nullptr || constraint.table.table.has_value();
  if (external_vocab && external_form && artifact_vocab_digest(constraint) == *external_vocab) {
    return save_body(constraint, BodyVocab::External);
  }
  return save_body(constraint, BodyVocab::TokenBytes);
}

Bytes save_component_with_root(const Constraint& constraint, const std::optional<vocab::VocabDigest>& external_vocab) {
  const std::vector<std::uint32_t> roots = root_exact_only_ids(constraint);
  return wrap_root(constraint.end_tokens.span(), roots, save_component_body(constraint, external_vocab));
}

Bytes save_with_vocab_policy(const Constraint& constraint, bool external_vocab) {
  const std::vector<std::uint32_t> roots = root_exact_only_ids(constraint);
  Bytes body = save_body_with_vocab_policy(constraint, external_vocab);
  return wrap_root(constraint.end_tokens.span(), roots, std::move(body));
}

Bytes save(const Constraint& constraint) { return save_with_vocab_policy(constraint, false); }

Result<Bytes> save_without_vocab(const Constraint& constraint) {
  if (!constraint.template_parser && !constraint.table.table) {
    return Unexpected(Error::serialization(
        "external-vocabulary Constraint artifacts require a template parser or a retained LR table"));
  }
  return save_with_vocab_policy(constraint, true);
}

void cache_serialized_artifact_for_save(Constraint& constraint) {
  if (constraint.saved.serialized_artifact_cache) return;
  constraint.saved.serialized_artifact_cache =
      std::make_shared<const std::vector<std::uint8_t>>(save_body_with_vocab_policy(constraint, false));
}

}  // namespace quenlor::runtime::save
