#include "runtime/load/section_readers.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "quenlor/glr/table/compact.h"
#include "quenlor/grammar/grammar_record.h"
#include "quenlor/lexer/dfa_wire.h"
#include "quenlor/lexer/expr_record.h"
#include "quenlor/base/record.h"
#include "quenlor/lexer/tokenizer/tokenizer_codec.h"
#include "quenlor/base/u8set.h"
#include "quenlor/lexer/virtual/virtual_state_space.h"
#include "quenlor/vocab/original_token_map.h"
#include "quenlor/vocab/packed_token_bytes.h"
#include "runtime/artifact/dynamic_mask_trie.h"
#include "runtime/artifact/record_io.h"
#include "runtime/artifact/token_aliases.h"
#include "runtime/parser_backend/wire/wire.h"
#include "runtime/save/core_codec_modes.h"
#include "runtime/save/weights_section.h"
#include "runtime/save/constraint_save.h"
#include "runtime/save/segmented_runtime_record.h"

namespace quenlor::runtime::load {
namespace {

namespace record_io = artifact::record_io;
using artifact_bytes::load_le;

[[noreturn]] void refuse(const std::string& what) { throw record_io::RecordReadError{what + " cannot be loaded by this build"}; }

// The constraint record of the core section, its large fields placeholders.
void read_constraint_record(base::RecordReader& in, bool omit_tsid_inverse, std::uint32_t weight_count,
                            DecodedCore& out) {
  Constraint& c = out.skeleton;
  static_mask::StaticMaskTables& t = *out.tables;
  const std::uint32_t backend = record_io::read_u32(in);
  if (backend > 1) throw record_io::RecordReadError{"invalid runtime backend " + std::to_string(backend)};
  c.runtime_backend = static_cast<ConstraintRuntimeBackend>(backend);
  if (record_io::read_u8(in) != 0) refuse("an embedded parser DWA");
  save::read_top_accept_weight_maps(in, weight_count, t, out.weight_ids);
  c.direct_regular_automaton = record_io::take(grammar::read_optional_direct_regular_record(in));
  (void)record_io::take(glr::artifact_serde::deserialize(in));  // the placeholder; the table has its section
  c.terminal_display_names.resize(record_io::read_count(in, 8));
  for (std::string& name : c.terminal_display_names) {
    const std::uint64_t len = record_io::read_u64(in);
    const auto bytes = record_io::take(in.bytes(len));
    name.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  (void)record_io::take(lexer::deserialize_tokenizer_field(in));  // the placeholder
  c.ignore_terminal = record_io::read_optional_u32(in);
  c.special_token_terminals.resize(record_io::read_count(in, 8));
  for (SpecialTokenTerminal& pair : c.special_token_terminals) pair = record_io::take(SpecialTokenTerminal::read_record(in));
  save::read_possible_match_weight_map(in, weight_count, t, out.weight_ids);
  c.static_tables.possible_matches_complete = record_io::read_bool(in);
  c.static_tables.state_to_internal_tsid = record_io::read_u32s(in);
  if (!omit_tsid_inverse) out.internal_tsid_to_states = record_io::read_u32_lists(in);
  c.static_tables.runtime_source_state_offset = record_io::read_optional_u32(in);
  c.static_tables.runtime_product_source_offsets = record_io::read_u32s(in);
  c.static_tables.runtime_product_source_states = record_io::read_u32s(in);
  c.static_tables.runtime_product_exact_source_states = record_io::read_u32s(in);
  auto programs = record_io::take(parser_backend::wire::core_programs::deserialize(in));
  c.template_dfas_by_terminal.assign(programs.begin(), programs.end());
  c.static_tables.original_token_to_internal = record_io::take(vocab::deserialize_original_token_map(in));
  const auto entries = record_io::take(vocab::deserialize_token_bytes(in));
  if (entries != nullptr && entries->size() != 0) throw record_io::RecordReadError{"external packed token-byte placeholder must be empty"};
  (void)record_io::read_u64(in);  // word_group_sparse_total_entries: no grouped caches are kept
}

// A slice DFA's record, refused unless every class and target is in range.
lexer::VocabPartitionDfa read_slice_dfa(base::RecordReader& in) {
  lexer::VocabPartitionDfa dfa = record_io::take(lexer::VocabPartitionDfa::read_record(in));
  const std::uint64_t class_count = dfa.class_count;
  const std::uint64_t states = dfa.accepting.size();
  const bool shaped = class_count >= 1 && class_count <= 256 && states >= 1 &&
                      states <= lexer::VocabPartitionDfa::kMaxStates && dfa.can_reach_accepting.size() == states &&
                      dfa.transitions.size() == states * class_count;
  if (!shaped) throw record_io::RecordReadError{"invalid vocabulary slice DFA"};
  for (std::uint8_t c : dfa.byte_to_class) {
    if (c >= class_count) throw record_io::RecordReadError{"invalid vocabulary slice DFA"};
  }
  for (std::uint32_t t : dfa.transitions) {
    if (t >= states && t != lexer::VocabPartitionDfa::kNoState) throw record_io::RecordReadError{"invalid vocabulary slice DFA"};
  }
  return dfa;
}

// One stored slice trie; its markers and subtree lists are passed over (the
// install derives them from the trie).
StoredSlice read_slice_trie(base::RecordReader& in) {
  StoredSlice slice;
  slice.cache_id = record_io::read_u32(in);
  slice.dfa = read_slice_dfa(in);
  slice.trie = record_io::take(artifact::DynamicMaskTrie::read_record(in));
  const std::size_t markers = record_io::read_count(in, 8);
  for (std::size_t i = 0; i < markers; ++i) (void)record_io::read_u64(in);
  for (int list = 0; list < 2; ++list) (void)record_io::read_u32s(in);
  slice.words = record_io::read_u32s(in);
  slice.bytes = record_io::take(base::U8Set::read_record(in));
  slice.max_len = record_io::read_u32(in);
  return slice;
}

// The dynamic-mask vocabulary record: its trie, classes, slices, quotient
// and flags.
StoredVocabIndex read_dynamic_vocab_artifact(base::RecordReader& in) {
  StoredVocabIndex index{record_io::take(artifact::DynamicMaskTrie::read_record(in)),
                         record_io::take(artifact::DynamicMaskAliasStore::read_record(in))};
  if (index.trie.nodes.empty()) throw record_io::RecordReadError{"dynamic-mask vocabulary artifact has no trie root"};
  const std::size_t slices = record_io::read_count(in, 8);
  index.slices.reserve(std::min<std::size_t>(slices, 64));
  for (std::size_t i = 0; i < slices; ++i) index.slices.push_back(read_slice_trie(in));
  if (record_io::read_bool(in)) {
    lexer::DFA dfa = record_io::take(lexer::read_dfa_record(in));
    const std::uint32_t terminals = record_io::read_u32(in);
    index.mask_tokenizer = lexer::Tokenizer::from_parts(std::move(dfa), terminals, nullptr);
  }
  index.full_to_mask_state = record_io::read_u32s(in);
  if (!index.mask_tokenizer && !index.full_to_mask_state.empty()) {
    throw record_io::RecordReadError{"dynamic-mask vocabulary artifact has a quotient map without a tokenizer"};
  }
  index.grammar_quotiented = record_io::read_bool(in);
  if (record_io::read_bool(in)) {
    std::array<std::uint8_t, 32> digest{};
    for (std::uint8_t& b : digest) b = record_io::read_u8(in);
    index.source_vocab_digest = digest;
  }
  return index;
}

}  // namespace

Expected<StoredVocabIndex, std::string> read_stored_vocab_index(base::RecordReader& in) {
  return record_io::read_at_edge([&] { return read_dynamic_vocab_artifact(in); });
}

Expected<std::shared_ptr<const weighted_automata::PackedRuntimeDwa>, std::string> decode_dwa_section(
    ByteView s, const artifact_bytes::BackingRef& backing) {
  using weighted_automata::PackedRuntimeDwa;
  const auto magic = [&](const char* m) { return s.size() >= 4 && std::memcmp(s.data(), m, 4) == 0; };
  Expected<PackedRuntimeDwa, std::string> dwa = Unexpected(std::string());
  if (magic("DWF3") || magic("DWF4") || magic("DWF5") || magic("DWF6") || magic("DWF7") || magic("DWF8")) {
    if (backing == nullptr) return Unexpected(std::string("current backed DWA has no artifact backing"));
    if (s.data() < backing->data()) return Unexpected(std::string("DWA section does not belong to artifact backing"));
    dwa = PackedRuntimeDwa::from_fast_wire_bytes_backed(s, backing, static_cast<std::size_t>(s.data() - backing->data()));
  } else if (magic("DWF1") || magic("DWF2")) {
    dwa = PackedRuntimeDwa::from_fast_wire_bytes(s);
  } else {
    dwa = PackedRuntimeDwa::from_packed_bytes(s);
  }
  if (!dwa) return Unexpected(std::move(dwa.error()));
  return std::make_shared<const PackedRuntimeDwa>(std::move(*dwa));
}

namespace {

// The header-less core of older saves: the constraint record with its
// internal tokenizer-state inverse, the ignore expression, the terminal
// expressions inline, the domain labels; bytes after the record are ignored.
Expected<DecodedCore, std::string> decode_v18_core(ByteView s, std::uint32_t weight_count) {
  return record_io::read_at_edge([&] {
    save::CoreCodecModes modes;
    DecodedCore out;
    out.tables = std::make_shared<static_mask::StaticMaskTables>();
    base::RecordReader in(s);
    read_constraint_record(in, false, weight_count, out);
    if (record_io::read_bool(in)) out.skeleton.ignore_expr = record_io::take(lexer::read_expr_record(in));
    if (record_io::read_bool(in)) {
      const std::size_t at = in.position();
      out.terminal_exprs = std::make_shared<const std::vector<lexer::Expr>>(record_io::take(lexer::read_exprs_record(in)));
      out.terminal_exprs_bytes = s.subspan(at, in.position() - at);
    }
    out.parser_state_domain_labels = record_io::read_u32s(in);
    return out;
  });
}

}  // namespace

Expected<DecodedCore, std::string> decode_core_section(ByteView s, std::uint32_t weight_count) {
  struct Header {
    const char* magic;
    std::size_t size;
    std::size_t b_at;
    bool flags;
    const char* truncated;
    const char* bad_flags;
  };
  static constexpr Header kHeaders[] = {
      {"C22", 24, 8, true, "truncated current constraint core header", "unsupported current constraint core flags"},
      {"C21", 24, 8, true, "truncated previous current-core header", "unsupported previous current constraint core flags"},
      {"C20", 24, 4, false, "truncated previous-previous current-core header", ""},
      {"C19", 20, 4, false, "truncated previous-previous-previous current-core header", ""},
  };
  const Header* h = nullptr;
  for (const Header& k : kHeaders) {
    if (s.size() >= 4 && std::memcmp(s.data(), k.magic, 4) == 0) h = &k;
  }
  if (h == nullptr) return decode_v18_core(s, weight_count);
  if (s.size() < h->size) return Unexpected(std::string(h->truncated));
  std::uint32_t flags = 0;
  if (h->flags) {
    flags = load_le<std::uint32_t>(s.data() + 4);
    if (flags > 1) return Unexpected(std::string(h->bad_flags));
  }
  const std::uint64_t b = load_le<std::uint64_t>(s.data() + h->b_at);
  const std::uint64_t e = load_le<std::uint64_t>(s.data() + h->b_at + 8);
  if (b > UINT64_MAX - h->size) return Unexpected(std::string("current core base length overflow"));
  const std::uint64_t base_end = h->size + b;
  if (e > UINT64_MAX - base_end) return Unexpected(std::string("current core expression length overflow"));
  if (base_end + e != s.size()) return Unexpected(std::string("invalid current constraint core section lengths"));
  const bool is_c22 = h == &kHeaders[0];
  const bool with_overlay = h == &kHeaders[0] || h == &kHeaders[1];

  return record_io::read_at_edge([&] {
    save::CoreCodecModes modes;
    DecodedCore out;
    out.tables = std::make_shared<static_mask::StaticMaskTables>();
    base::RecordReader in(s.subspan(h->size, static_cast<std::size_t>(b)));
    read_constraint_record(in, flags == 1, weight_count, out);
    if (record_io::read_bool(in)) out.skeleton.ignore_expr = record_io::take(lexer::read_expr_record(in));
    out.parser_state_domain_labels = record_io::read_u32s(in);
    if (with_overlay && record_io::read_bool(in)) {
      out.skeleton.composition.static_dynamic_overlay = record_io::take(StaticDynamicOverlayMetadata::read_record(in));
    }
    if (is_c22) {
      out.skeleton.composition.late_grammar_slots.resize(record_io::read_count(in, 12));
      for (LateGrammarSlot& slot : out.skeleton.composition.late_grammar_slots) {
        slot = record_io::take(LateGrammarSlot::read_record(in));
      }
      // Other bytes after the fields are not read.
      if (in.remaining() == save::kBodyDigestTailLen) {
        const ByteView tail = record_io::take(in.bytes(save::kBodyDigestTailLen));
        if (std::memcmp(tail.data(), save::kBodyDigestTag.data(), save::kBodyDigestTag.size()) == 0) {
          out.body_digest_at = h->size + in.position() - save::kBodyDigestLen;
        }
      }
    }
    // The expressions are decoded when first asked for (or by the load,
    // when virtual runtimes need them).
    if (e > 0) out.terminal_exprs_bytes = s.subspan(static_cast<std::size_t>(base_end));
    return out;
  });
}

Expected<DecodedRuntime, std::string> decode_runtime_section(ByteView s, const artifact_bytes::BackingRef& backing) {
  if (s.size() < 20 || std::memcmp(s.data(), "R35\0", 4) != 0) {
    return Unexpected(std::string("invalid current runtime wire header"));
  }
  const std::uint64_t m = load_le<std::uint64_t>(s.data() + 4);
  const std::uint64_t w = load_le<std::uint64_t>(s.data() + 12);
  if (m > UINT64_MAX - 20) return Unexpected(std::string("runtime metadata range overflow"));
  if (w > UINT64_MAX - (m + 20)) return Unexpected(std::string("runtime static range overflow"));
  if (20 + m + w != s.size()) return Unexpected(std::string("invalid current runtime wire lengths"));
  return record_io::read_at_edge([&] {
    DecodedRuntime out;
    base::RecordReader in(s.subspan(20, static_cast<std::size_t>(m)));
    if (record_io::read_bool(in)) out.proofs = record_io::take(dynamic_transfer::TemplateDynamicProofs::read_record(in));
    out.terminal_live_states = record_io::read_u32_lists(in);
    out.segmented = save::read_segmented_runtime_field(in);
    if (record_io::read_bool(in)) out.vocab_index = read_dynamic_vocab_artifact(in);
    out.virtual_runtimes = record_io::take(lexer::read_virtual_runtime_metadata(in));
    if (record_io::read_bool(in)) {
      throw record_io::RecordReadError{"current runtime metadata unexpectedly embeds static residual payload"};
    }
    out.dense_mask_token_set_ids = record_io::read_u32s(in);
    out.dense_mask_rows.resize(record_io::read_count(in, 8));
    for (std::uint64_t& word : out.dense_mask_rows) word = record_io::read_u64(in);
    if (out.dense_mask_token_set_ids.empty() && !out.dense_mask_rows.empty()) {
      throw record_io::RecordReadError{"packed DWA dense-mask slab has rows but no ids"};
    }
    if (w > 0) {
      auto mask = save::decode_static_virtual_residual_mask_wire(s.subspan(static_cast<std::size_t>(20 + m)), backing);
      if (!mask) throw record_io::RecordReadError{std::move(mask.error())};
      out.static_residual_mask = std::move(*mask);
    }
    return out;
  });
}

Expected<std::optional<DecodedBufMasks>, std::string> decode_internal_token_buf_masks(ByteView s,
                                                                                      artifact_bytes::BackingRef backing) {
  if (s.empty()) return std::optional<DecodedBufMasks>();
  if (backing == nullptr) {
    backing = artifact_bytes::ArtifactBacking::from_vector(std::vector<std::uint8_t>(s.begin(), s.end()));
    s = backing->bytes();
  }
  if (s.data() < backing->data()) {
    return Unexpected(std::string("internal-token buffer-mask section does not belong to artifact backing"));
  }
  if (s.size() < 4) return Unexpected(std::string("invalid internal-token buffer-mask section"));
  if (std::memcmp(s.data(), "IBM1", 4) != 0 && std::memcmp(s.data(), "IBM2", 4) != 0) {
    for (std::size_t k = 1; k <= 3; ++k) {
      if (s.size() >= k + 4 && s[k - 1] == 0 && std::memcmp(s.data() + k, "IBM2", 4) == 0) {
        s = s.subspan(k);
        break;
      }
      if (s[k - 1] != 0) break;
    }
  }
  if (s.size() < 12 || (std::memcmp(s.data(), "IBM1", 4) != 0 && std::memcmp(s.data(), "IBM2", 4) != 0)) {
    return Unexpected(std::string("invalid internal-token buffer-mask section"));
  }
  const bool ibm2 = s[3] == '2';
  const std::uint64_t width = ibm2 ? 8 : 6;
  const std::uint64_t n = load_le<std::uint32_t>(s.data() + 4);
  const std::uint64_t m = load_le<std::uint32_t>(s.data() + 8);
  if (s.size() != 12 + 4 * (n + 1) + width * m) {
    return Unexpected(std::string("invalid internal-token buffer-mask section length"));
  }
  std::vector<std::uint32_t> offsets(n + 1);
  for (std::uint64_t i = 0; i <= n; ++i) offsets[i] = load_le<std::uint32_t>(s.data() + 12 + 4 * i);
  if (offsets[0] != 0 || offsets[n] != m) return Unexpected(std::string("invalid internal-token buffer-mask offsets"));
  for (std::uint64_t i = 1; i <= n; ++i) {
    if (offsets[i] < offsets[i - 1]) return Unexpected(std::string("non-monotonic internal-token buffer-mask offsets"));
  }
  const std::uint8_t* entries = s.data() + 12 + 4 * (n + 1);
  DecodedBufMasks out;
  if (ibm2) {
    const auto start = static_cast<std::uint64_t>(entries - backing->data());
    artifact_bytes::Window<PackedInternalTokenBufMask> flat{backing, start, m};
    if (!flat.inside()) return Unexpected(std::string("backed internal-token buffer-mask range is outside artifact"));
    out.offsets = std::move(offsets);
    out.flat = std::move(flat);
    return std::optional<DecodedBufMasks>(std::move(out));
  }
  out.rows.resize(n);
  for (std::uint64_t t = 0; t < n; ++t) {
    out.rows[t].reserve(offsets[t + 1] - offsets[t]);
    for (std::uint64_t k = offsets[t]; k < offsets[t + 1]; ++k) {
      const std::uint8_t* at = entries + width * k;
      out.rows[t].push_back(SparseMaskEntry{load_le<std::uint16_t>(at), load_le<std::uint32_t>(at + 2)});
    }
  }
  return std::optional<DecodedBufMasks>(std::move(out));
}

std::optional<std::string> check_domain_labels(std::span<const std::uint32_t> labels, std::uint32_t states) {
  const std::string count = std::to_string(states);
  if (labels.size() != states) {
    return "parser-state domain map has " + std::to_string(labels.size()) + " entries for " + count + " parser states";
  }
  for (const std::uint32_t stored : labels) {
    const std::int64_t label = static_cast<std::int32_t>(stored);
    if (label == 2147483647) continue;
    if (label < states || label == 2147483646) {
      return "invalid parser-state domain label " + std::to_string(label) + " for " + count + " parser states";
    }
  }
  return std::nullopt;
}

}  // namespace quenlor::runtime::load
