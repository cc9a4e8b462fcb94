#include "runtime/save/composition_metadata.h"

#include <zstd.h>

#include <cstring>
#include <utility>

#include "runtime/prepared_completion/prepared_completion.h"
#include "quenlor/artifact_bytes/backing.h"
#include "quenlor/grammar/grammar_record.h"
#include "quenlor/invariant/invariant.h"
#include "runtime/artifact/record_io.h"
#include "runtime/constraint/token_queries.h"
#include "runtime/wire_records/trigger_wire.h"
#include "runtime/save/composition_envelope.h"

namespace quenlor::runtime::save {
namespace {

namespace record_io = artifact::record_io;
using artifact_bytes::load_le;
using Bytes = std::vector<std::uint8_t>;
using MetadataView = std::span<const std::uint8_t>;

constexpr std::size_t kMetadataSplitHeader = 40;
constexpr std::size_t kMetadataSingleHeader = 12;
constexpr std::uint64_t kMetadataCompressFrom = 65536;

bool metadata_magic_is(MetadataView bytes, const char* magic) { return bytes.size() >= 4 && std::memcmp(bytes.data(), magic, 4) == 0; }
bool split_metadata_magic(MetadataView bytes) { return metadata_magic_is(bytes, "CMS5") || metadata_magic_is(bytes, "CMS4") || metadata_magic_is(bytes, "CMS3"); }

// The declared length of a compressed record, within the decompression cap.
Expected<Bytes, std::string> inflate_metadata_exactly(MetadataView frame, std::uint64_t len, const char* wrong_length) {
  const std::uint64_t cap = dynamic_transfer::max_decompressed_bytes();
  if (len > cap) {
    return Unexpected("composition metadata of " + std::to_string(len) + " bytes exceeds " +
                      dynamic_transfer::kMaxDecompressedBytesVar + "=" + std::to_string(cap));
  }
  Bytes out(static_cast<std::size_t>(len));
  const std::size_t n = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
  if (ZSTD_isError(n)) return Unexpected(std::string(ZSTD_getErrorName(n)));
  if (n != len) return Unexpected(std::string(wrong_length));
  return out;
}

// ---- Records.

void put_link_record(const Constraint& c, const BoundaryCandidateSummary* summary, base::RecordWriter& out) {
  record_io::write_u32_lists(out, c.composition.composition_reset_tokens_by_terminal);
  out.u64(0);  // unbound grammar placeholders: this build keeps none
  out.u8(c.composition.composition_grammar_summary ? 1 : 0);
  if (c.composition.composition_grammar_summary) c.composition.composition_grammar_summary->write_record(out);
  dynamic_transfer::write_trigger_wire(dynamic_transfer::trigger_wire_from_trigger(c.composition.boundary_trigger), out);
  if (summary != nullptr) {
    write_summary_record(*summary, out);
  } else {
    write_summary_record(BoundaryCandidateSummary{BoundaryCandidateSummary::Unknown{SummaryUnavailable::Deferred}}, out);
  }
}

std::vector<std::pair<std::string, std::uint32_t>> get_placeholders(base::RecordReader& in) {
  std::vector<std::pair<std::string, std::uint32_t>> out(record_io::read_count(in, 12));
  for (auto& [name, id] : out) {
    const auto bytes = record_io::take(in.bytes(record_io::read_u64(in)));
    name.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    id = record_io::read_u32(in);
  }
  return out;
}

std::optional<CompositionGrammarSummary> get_grammar_summary(base::RecordReader& in) {
  if (!record_io::read_option_tag(in)) return std::nullopt;
  return record_io::take(CompositionGrammarSummary::read_record(in));
}

BoundaryTrigger get_trigger(base::RecordReader& in) {
  bool unsupported = false;
  return dynamic_transfer::trigger_from_wire(record_io::take(dynamic_transfer::read_trigger_wire(in, unsupported)));
}

// `version` 5, 4 or 3: the fields that version has.
CompositionLinkMetadata get_link_record(base::RecordReader& in, int version) {
  CompositionLinkMetadata out;
  out.reset_tokens_by_terminal = record_io::read_u32_lists(in);
  out.unbound_grammar_placeholders = get_placeholders(in);
  out.grammar_summary = get_grammar_summary(in);
  if (version >= 4) out.trigger = get_trigger(in);
  if (version >= 5) out.summary = record_io::take(BoundaryCandidateSummaryWire::read_record(in));
  return out;
}

using KeptTemplateList = std::span<const std::optional<finite_automata::DFA>>;

template <typename T>
std::span<const T> kept_entries(const std::shared_ptr<const std::vector<T>>& list) {
  return list ? std::span<const T>(*list) : std::span<const T>();
}

// The characterizations are stored as they are kept: their records back to back.
void put_cache_record(KeptTemplateList templates, const parser_dwa::templates::KeptCharacterizations* characterizations,
                      base::RecordWriter& out) {
  out.u64(templates.size());
  for (const auto& dfa : templates) {
    out.u8(dfa ? 1 : 0);
    if (dfa) grammar::write_dfa_record(*dfa, out);
  }
  if (characterizations == nullptr) {
    out.u64(0);
    return;
  }
  out.u64(characterizations->size());
  for (std::uint8_t byte : characterizations->records()) out.u8(byte);
}

Bytes cache_record_bytes(KeptTemplateList templates, const parser_dwa::templates::KeptCharacterizations* characterizations) {
  Bytes out;
  base::RecordWriter w(out);
  put_cache_record(templates, characterizations, w);
  return out;
}

CompositionCacheMetadata get_cache_record(base::RecordReader& in) {
  CompositionCacheMetadata out;
  const std::size_t templates = record_io::read_count(in, 1);
  for (std::size_t i = 0; i < templates; ++i) {
    out.parser_templates_by_terminal.push_back(
        record_io::read_option_tag(in) ? std::optional(record_io::take(grammar::read_dfa_record(in))) : std::nullopt);
  }
  const std::size_t characterizations = record_io::read_count(in, 1);
  std::vector<std::optional<parser_dwa::templates::TerminalCharacterization>> decoded;
  for (std::size_t i = 0; i < characterizations; ++i) {
    decoded.push_back(record_io::take(parser_dwa::templates::read_optional_record(in)));
  }
  out.parser_characterizations_by_terminal = parser_dwa::templates::KeptCharacterizations(decoded);
  return out;
}

// The single-record forms: version 1 without placeholders.
CompositionMetadata get_single_record(base::RecordReader& in, int version) {
  CompositionMetadata out;
  out.link.reset_tokens_by_terminal = record_io::read_u32_lists(in);
  if (version == 2) out.link.unbound_grammar_placeholders = get_placeholders(in);
  CompositionCacheMetadata cache = get_cache_record(in);
  out.cache = std::move(cache);
  out.link.grammar_summary = get_grammar_summary(in);
  return out;
}

int metadata_version(MetadataView bytes) { return bytes[3] - '0'; }

// The section without its envelope, validated.
Expected<MetadataView, std::string> bare_metadata_section(MetadataView section) {
  Expected<EnvelopeParts, std::string> parts = split_envelope(section);
  if (!parts) return Unexpected(std::move(parts.error()));
  Expected<void, std::string> valid = validate_composition_metadata_wire(parts->first);
  if (!valid) return Unexpected(std::move(valid.error()));
  return parts->first;
}

// A single-record form's record bytes.
Expected<Bytes, std::string> single_metadata_record_bytes(MetadataView bare) {
  const std::uint64_t len = load_le<std::uint64_t>(bare.data() + 4);
  if (metadata_magic_is(bare, "CMP1") || metadata_magic_is(bare, "CMP2")) return Bytes(bare.begin() + kMetadataSingleHeader, bare.end());
  return inflate_metadata_exactly(bare.subspan(kMetadataSingleHeader), len, "invalid decompressed composition metadata length");
}

Expected<CompositionMetadata, std::string> decode_bare_metadata(MetadataView bare, bool link_only) {
  if (bare.empty()) return CompositionMetadata{};
  if (split_metadata_magic(bare)) {
    auto parts = split_composition_metadata_parts(bare);
    if (!parts) return Unexpected(std::move(parts.error()));
    Expected<Bytes, std::string> link = decode_composition_metadata_part(parts->first);
    if (!link) return Unexpected(std::move(link.error()));
    Bytes cache_bytes;
    if (!link_only) {
      Expected<Bytes, std::string> cache = decode_composition_metadata_part(parts->second);
      if (!cache) return Unexpected(std::move(cache.error()));
      cache_bytes = std::move(*cache);
    }
    return record_io::read_at_edge([&] {
      CompositionMetadata out;
      base::RecordReader link_in(*link);
      out.link = get_link_record(link_in, metadata_version(bare));
      if (!link_only) {
        base::RecordReader cache_in(cache_bytes);
        out.cache = get_cache_record(cache_in);
      }
      return out;
    });
  }
  Expected<Bytes, std::string> record = single_metadata_record_bytes(bare);
  if (!record) return Unexpected(std::move(record.error()));
  return record_io::read_at_edge([&] {
    base::RecordReader in(*record);
    return get_single_record(in, metadata_version(bare));
  });
}

// An empty list is kept as none, as a compile that kept nothing has it.
template <typename T>
std::shared_ptr<const std::vector<T>> shared_kept_list(std::vector<T> list) {
  if (list.empty()) return nullptr;
  return std::make_shared<const std::vector<T>>(std::move(list));
}

void install_link_fields(Constraint& c, CompositionLinkMetadata& link) {
  c.composition.composition_reset_tokens_by_terminal = std::move(link.reset_tokens_by_terminal);
  c.composition.composition_grammar_summary = std::move(link.grammar_summary);
  c.composition.boundary_trigger = std::move(link.trigger);
}

// The summary of the wire set when the cell is still empty.
Expected<void, std::string> restore_summary_when_unset(Constraint& c, BoundaryCandidateSummaryWire wire) {
  if (c.composition.boundary_candidate_summary.get() != nullptr) return {};
  Expected<BoundaryCandidateSummary, std::string> summary = restore_boundary_candidate_summary(std::move(wire), c);
  if (!summary) return Unexpected(std::move(summary.error()));
  c.composition.boundary_candidate_summary.get_or_init([&] { return std::move(*summary); });
  return {};
}

bool has_composition_fields(const Constraint& c) {
  return !c.composition.composition_reset_tokens_by_terminal.empty() || c.composition.composition_grammar_summary.has_value() ||
         !kept_entries(c.composition.composition_parser_templates_by_terminal).empty() ||
         (c.composition.composition_parser_characterizations_by_terminal != nullptr &&
          !c.composition.composition_parser_characterizations_by_terminal->empty()) ||
         !std::holds_alternative<BoundaryTriggerNone>(c.composition.boundary_trigger) ||
         c.composition.boundary_candidate_summary.get() != nullptr;
}

}  // namespace

OwnedCompositionMetadataPart encode_composition_metadata_part(Bytes record) {
  OwnedCompositionMetadataPart part;
  part.decoded_len = record.size();
  if (record.size() >= kMetadataCompressFrom) {
    Expected<Bytes, std::string> packed = dynamic_transfer::zstd_compress(record);
    QUENLOR_INVARIANT(packed.has_value(), "composition metadata compression should succeed");
    if (packed->size() < record.size()) {
      part.stored = std::move(*packed);
      part.compressed = true;
      return part;
    }
  }
  part.stored = std::move(record);
  return part;
}

Bytes assemble_composition_metadata_split(const CompositionMetadataPart& link, const CompositionMetadataPart& cache) {
  Bytes out;
  out.reserve(kMetadataSplitHeader + link.stored.size() + cache.stored.size());
  base::RecordWriter w(out);
  out.insert(out.end(), {'C', 'M', 'S', '5'});
  w.u32((link.compressed ? 1u : 0u) | (cache.compressed ? 2u : 0u));
  w.u64(link.decoded_len);
  w.u64(link.stored.size());
  w.u64(cache.decoded_len);
  w.u64(cache.stored.size());
  out.insert(out.end(), link.stored.begin(), link.stored.end());
  out.insert(out.end(), cache.stored.begin(), cache.stored.end());
  return out;
}

Expected<std::pair<CompositionMetadataPart, CompositionMetadataPart>, std::string> split_composition_metadata_parts(
    MetadataView s) {
  if (s.size() < kMetadataSplitHeader || !split_metadata_magic(s)) return Unexpected(std::string("invalid split composition metadata section"));
  const std::uint32_t flags = load_le<std::uint32_t>(s.data() + 4);
  if (flags > 3) return Unexpected(std::string("invalid split composition metadata flags"));
  const std::uint64_t link_decoded = load_le<std::uint64_t>(s.data() + 8);
  const std::uint64_t link_stored = load_le<std::uint64_t>(s.data() + 16);
  const std::uint64_t cache_decoded = load_le<std::uint64_t>(s.data() + 24);
  const std::uint64_t cache_stored = load_le<std::uint64_t>(s.data() + 32);
  if (link_stored > UINT64_MAX - kMetadataSplitHeader) return Unexpected(std::string("split composition metadata link range overflow"));
  const std::uint64_t link_end = kMetadataSplitHeader + link_stored;
  if (cache_stored > UINT64_MAX - link_end) return Unexpected(std::string("split composition metadata cache range overflow"));
  if (link_end + cache_stored != s.size()) return Unexpected(std::string("invalid split composition metadata section length"));
  const bool link_compressed = (flags & 1) != 0;
  const bool cache_compressed = (flags & 2) != 0;
  const auto bad_link = [&] {
    return link_compressed ? (link_stored == 0 || link_decoded == 0) : link_stored != link_decoded;
  };
  const auto bad_cache = [&] {
    return cache_compressed ? (cache_stored == 0 || cache_decoded == 0) : cache_stored != cache_decoded;
  };
  const char* link_message =
      link_compressed ? "invalid compressed split composition link section" : "invalid raw split composition link length";
  const char* cache_message = cache_compressed ? "invalid compressed split composition cache section"
                                               : "invalid raw split composition cache length";
  // A raw cache is checked before a compressed link; otherwise link first.
  if (link_compressed && !cache_compressed) {
    if (bad_cache()) return Unexpected(std::string(cache_message));
    if (bad_link()) return Unexpected(std::string(link_message));
  } else {
    if (bad_link()) return Unexpected(std::string(link_message));
    if (bad_cache()) return Unexpected(std::string(cache_message));
  }
  CompositionMetadataPart link{s.subspan(kMetadataSplitHeader, static_cast<std::size_t>(link_stored)), link_decoded, link_compressed};
  CompositionMetadataPart cache{s.subspan(static_cast<std::size_t>(link_end)), cache_decoded, cache_compressed};
  return std::pair(link, cache);
}

Expected<Bytes, std::string> decode_composition_metadata_part(const CompositionMetadataPart& part) {
  if (part.compressed) {
    if (part.stored.empty() || part.decoded_len == 0) {
      return Unexpected(std::string("invalid compressed split composition metadata section"));
    }
    return inflate_metadata_exactly(part.stored, part.decoded_len, "invalid decompressed split composition metadata length");
  }
  if (part.stored.size() != part.decoded_len) return Unexpected(std::string("invalid raw split composition metadata length"));
  return Bytes(part.stored.begin(), part.stored.end());
}

Expected<void, std::string> validate_composition_metadata_wire(MetadataView section) {
  Expected<EnvelopeParts, std::string> parts = split_envelope(section);
  if (!parts) return Unexpected(std::move(parts.error()));
  const MetadataView s = parts->first;
  if (s.empty()) return {};
  if (split_metadata_magic(s)) {
    auto split = split_composition_metadata_parts(s);
    if (!split) return Unexpected(std::move(split.error()));
    return {};
  }
  if (s.size() >= kMetadataSingleHeader) {
    const std::uint64_t len = load_le<std::uint64_t>(s.data() + 4);
    if (metadata_magic_is(s, "CMP1") || metadata_magic_is(s, "CMP2")) {
      if (len > s.size() - kMetadataSingleHeader || kMetadataSingleHeader + len != s.size()) {
        return Unexpected(std::string("invalid raw composition metadata section length"));
      }
      return {};
    }
    if (metadata_magic_is(s, "CMZ1") || metadata_magic_is(s, "CMZ2")) {
      if (s.size() <= kMetadataSingleHeader || len == 0) return Unexpected(std::string("invalid compressed composition metadata section"));
      return {};
    }
    return Unexpected(std::string("invalid composition metadata section magic"));
  }
  return Unexpected(std::string("truncated composition metadata section"));
}

Expected<CompositionMetadata, std::string> decode_composition_metadata(MetadataView section) {
  Expected<MetadataView, std::string> bare = bare_metadata_section(section);
  if (!bare) return Unexpected(std::move(bare.error()));
  return decode_bare_metadata(*bare, false);
}

Expected<CompositionLinkMetadata, std::string> decode_composition_link_metadata(MetadataView section) {
  Expected<MetadataView, std::string> bare = bare_metadata_section(section);
  if (!bare) return Unexpected(std::move(bare.error()));
  Expected<CompositionMetadata, std::string> decoded = decode_bare_metadata(*bare, true);
  if (!decoded) return Unexpected(std::move(decoded.error()));
  return std::move(decoded->link);
}

Bytes composition_link_record(const Constraint& constraint) {
  Bytes out;
  base::RecordWriter w(out);
  put_link_record(constraint, constraint.composition.boundary_candidate_summary.get(), w);
  return out;
}

Bytes composition_cache_record(const CompositionCacheMetadata& cache) {
  return cache_record_bytes(cache.parser_templates_by_terminal, &cache.parser_characterizations_by_terminal);
}

bool composition_templates_warrant_save_cache(const Constraint& constraint) {
  std::uint64_t states = 0;
  for (const auto& dfa : kept_entries(constraint.composition.composition_parser_templates_by_terminal)) {
    if (dfa) states += dfa->states.size();
    if (states >= kCompositionTemplateSaveCacheStates) return true;
  }
  return false;
}

namespace {

// The section without a "CMS6" envelope.
Bytes encode_bare_composition_metadata(const Constraint& c) {
  const auto& kept = c.composition.deferred_composition_metadata_blob;
  if (kept && !c.composition.composition_link_metadata_materialized) {
    Expected<EnvelopeParts, std::string> parts = split_envelope(kept->bytes());
    QUENLOR_INVARIANT(parts.has_value(), "retained composition envelope validated at load");
    return Bytes(parts->first.begin(), parts->first.end());
  }
  const OwnedCompositionMetadataPart link = encode_composition_metadata_part(composition_link_record(c));
  const CompositionMetadataPart link_view{link.stored, link.decoded_len, link.compressed};
  if (kept) {
    Expected<EnvelopeParts, std::string> parts = split_envelope(kept->bytes());
    QUENLOR_INVARIANT(parts.has_value(), "retained composition envelope validated at load");
    if (split_metadata_magic(parts->first)) {
      auto split = split_composition_metadata_parts(parts->first);
      QUENLOR_INVARIANT(split.has_value(), "loaded deferred composition metadata must remain structurally valid");
      return assemble_composition_metadata_split(link_view, split->second);
    }
    Expected<CompositionMetadata, std::string> decoded = decode_bare_metadata(parts->first, false);
    QUENLOR_INVARIANT(decoded.has_value(), "loaded deferred composition metadata must remain decodable");
    const OwnedCompositionMetadataPart cache = encode_composition_metadata_part(composition_cache_record(decoded->cache));
    return assemble_composition_metadata_split(link_view, {cache.stored, cache.decoded_len, cache.compressed});
  }
  if (!has_composition_fields(c)) return {};
  const OwnedCompositionMetadataPart cache =
      encode_composition_metadata_part(cache_record_bytes(kept_entries(c.composition.composition_parser_templates_by_terminal),
                                                          c.composition.composition_parser_characterizations_by_terminal.get()));
  return assemble_composition_metadata_split(link_view, {cache.stored, cache.decoded_len, cache.compressed});
}

}  // namespace

Bytes encode_composition_metadata_for_save(const Constraint& c) {
  Bytes section = encode_bare_composition_metadata(c);
  // A certified index goes back into the artifact only while it names the
  // very lexer the constraint reads its tokens with.
  if (!completion_index_is_current(c)) return section;
  Expected<Bytes, std::string> wrapped = wrap_envelope(std::move(section), *c.boundary_completion_index->wire());
  QUENLOR_INVARIANT(wrapped.has_value(), "certified component index fits its bounded envelope");
  return std::move(*wrapped);
}

Expected<void, std::string> materialize_composition_metadata_for_compilation(Constraint& c) {
  if (!c.composition.deferred_composition_metadata_blob) return {};
  Expected<CompositionMetadata, std::string> decoded = decode_composition_metadata(c.composition.deferred_composition_metadata_blob->bytes());
  if (!decoded) return Unexpected(std::move(decoded.error()));
  install_link_fields(c, decoded->link);
  c.composition.composition_parser_templates_by_terminal = shared_kept_list(std::move(decoded->cache.parser_templates_by_terminal));
  auto& characterizations = decoded->cache.parser_characterizations_by_terminal;
  c.composition.composition_parser_characterizations_by_terminal =
      characterizations.empty() ? nullptr
                                : std::make_shared<const parser_dwa::templates::KeptCharacterizations>(std::move(characterizations));
  Expected<void, std::string> restored = restore_summary_when_unset(c, std::move(decoded->link.summary));
  if (!restored) return restored;
  c.composition.composition_link_metadata_materialized = true;
  c.composition.deferred_composition_metadata_blob.reset();
  return {};
}

Expected<void, std::string> materialize_composition_link_metadata_for_compilation(Constraint& c) {
  // The blob stays for the save; once its fields are installed, a second
  // compile or link has nothing to decode.
  if (!c.composition.deferred_composition_metadata_blob || c.composition.composition_link_metadata_materialized) return {};
  Expected<CompositionLinkMetadata, std::string> decoded =
      decode_composition_link_metadata(c.composition.deferred_composition_metadata_blob->bytes());
  if (!decoded) return Unexpected(std::move(decoded.error()));
  install_link_fields(c, *decoded);
  Expected<void, std::string> restored = restore_summary_when_unset(c, std::move(decoded->summary));
  if (!restored) return restored;
  c.composition.composition_link_metadata_materialized = true;
  return {};
}

Expected<std::optional<BoundaryCandidateSummary>, std::string> retained_boundary_candidate_summary_for_compilation(
    const Constraint& c) {
  if (const BoundaryCandidateSummary* held = c.composition.boundary_candidate_summary.get()) return std::optional(*held);
  if (!c.composition.deferred_composition_metadata_blob) return std::optional<BoundaryCandidateSummary>();
  Expected<CompositionLinkMetadata, std::string> decoded =
      decode_composition_link_metadata(c.composition.deferred_composition_metadata_blob->bytes());
  if (!decoded) return Unexpected(std::move(decoded.error()));
  Expected<BoundaryCandidateSummary, std::string> summary = restore_boundary_candidate_summary(std::move(decoded->summary), c);
  if (!summary) return Unexpected(std::move(summary.error()));
  return std::optional(std::move(*summary));
}

}  // namespace quenlor::runtime::save
