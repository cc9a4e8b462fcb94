// Structural memoization of lowered keyword nodes.
//
// A keyword node is keyed by a copy of itself with locations made relative
// to its own, plus the lowering context that changes the result (the current
// terminal class, whether it sits under "additionalProperties", the refs
// being expanded inline). Equal keys met again reuse the first expression,
// and the rules it refers to, instead of emitting new ones. The same frames
// catch a lowering that would revisit itself without a new `$ref` rule in
// between, which could never finish.
#include <bit>

#include "json_schema/lower/lower.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::json_schema {
namespace {

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

std::uint64_t read_le(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
  return v;
}

constexpr char kAdditionalProperties[] = "/additionalProperties";

}  // namespace

bool StructuralSchemaCacheKey::operator==(const StructuralSchemaCacheKey& other) const {
  return schema.location == other.schema.location && schema.kind == other.schema.kind &&
         terminal_class == other.terminal_class && in_additional_properties == other.in_additional_properties &&
         expanding_refs == other.expanding_refs;
}

std::string encode_structural_key(const StructuralSchemaCacheKey& key) {
  std::string out;
  encode_binary(key.schema, out);
  put_u32(out, static_cast<std::uint32_t>(key.terminal_class));
  put_u32(out, key.in_additional_properties ? 1 : 0);
  put_u64(out, key.expanding_refs.size());
  for (const std::string& ref : key.expanding_refs) {
    put_u64(out, ref.size());
    out += ref;
  }
  return out;
}

std::uint64_t structural_hash(std::string_view encoded) {
  std::uint64_t h = 0;
  auto fold = [&h](std::uint64_t word) { h = (std::rotl(h, 5) ^ word) * 0x517cc1b727220a95ULL; };
  std::size_t at = 0;
  for (; at + 8 <= encoded.size(); at += 8) fold(read_le(encoded, at, 8));
  for (std::size_t width : {4, 2, 1}) {
    if (encoded.size() - at >= width) {
      fold(read_le(encoded, at, width));
      at += width;
    }
  }
  return h;
}

std::size_t Lowerer::memo_entries() const {
  std::size_t n = 0;
  for (const auto& [hash, entries] : structural_memo_) n += entries.size();
  return n;
}

LowerResult<GrammarExpr> Lowerer::lower_schema_memoized(const Schema& schema) {
  StructuralSchemaCacheKey key{schema, terminal_class, schema.location.ends_with(kAdditionalProperties),
                               std::vector<std::string>(expanding_refs.begin(), expanding_refs.end())};
  key.schema.normalize_locations_relative_to(schema.location);
  const std::uint64_t h = structural_hash(encode_structural_key(key));

  if (structural_memo_enabled && !structural_memo_.empty()) {
    if (auto it = structural_memo_.find(h); it != structural_memo_.end()) {
      for (const MemoEntry& entry : it->second) {
        if (entry.key == key) {
          ++memo_hits_;
          return entry.expr;
        }
      }
    }
  }
  for (const Frame& frame : active_frames_) {
    if (frame.hash == h && frame.ref_rule_count == ref_rules_.size() && frame.key == key) {
      return Unexpected(LowerError{
          SchemaImportError::at(schema.location,
                                "recursive schema constraint revisits an unresolved lowering state; this recursive "
                                "constraint specialization is not supported"),
          false});
    }
  }
  ++memo_misses_;
  active_frames_.push_back({h, std::move(key), ref_rules_.size()});

  LowerResult<GrammarExpr> lowered = lower_assertions(schema, schema.kind.assertions());

  QUENLOR_INVARIANT(!active_frames_.empty(), "active lowering frame must survive nested calls");
  Frame frame = std::move(active_frames_.back());
  active_frames_.pop_back();
  if (!lowered) return lowered;
  if (structural_memo_enabled) structural_memo_[h].push_back({std::move(frame.key), *lowered});
  return lowered;
}

}  // namespace quenlor::json_schema
