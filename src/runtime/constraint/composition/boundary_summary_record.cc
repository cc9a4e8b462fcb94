#include "runtime/constraint/composition/boundary_summary_record.h"

#include <algorithm>

#include "runtime/constraint/token_queries.h"

namespace quenlor::runtime {

namespace {

void write_digest(const BoundaryDigest& d, base::RecordWriter& out) {
  for (const std::uint8_t b : d) out.u8(b);
}

Expected<BoundaryDigest, std::string> read_digest(base::RecordReader& in) {
  auto bytes = in.bytes(32);
  if (!bytes) return Unexpected(std::move(bytes.error()));
  BoundaryDigest d;
  std::copy(bytes->begin(), bytes->end(), d.begin());
  return d;
}

}  // namespace

void write_summary_record(const BoundaryCandidateSummary& summary, base::RecordWriter& out) {
  if (const auto* unknown = std::get_if<BoundaryCandidateSummary::Unknown>(&summary.value)) {
    out.u32(0);
    out.u8(static_cast<std::uint8_t>(unknown->reason));
    return;
  }
  const auto& known = std::get<BoundaryCandidateSummary::Known>(summary.value);
  out.u32(1);
  out.u8(static_cast<std::uint8_t>(known.fingerprint.algorithm_version & 0xFF));
  out.u8(static_cast<std::uint8_t>(known.fingerprint.algorithm_version >> 8));
  write_digest(known.fingerprint.component_semantics, out);
  write_digest(known.fingerprint.public_interface, out);
  write_digest(known.fingerprint.vocabulary, out);
  const auto& form = known.tokens.form();
  if (std::holds_alternative<vocab::OriginalTokenSet::Empty>(form)) {
    out.u32(0);
  } else if (std::holds_alternative<vocab::OriginalTokenSet::AllByteTokensAtLeastTwo>(form)) {
    out.u32(2);
  } else {
    // The listed forms need no vocabulary to enumerate.
    const std::vector<std::uint32_t> ids = known.tokens.canonical_ids([](auto&&) {});
    out.u32(1);
    out.u64(ids.size());
    for (const std::uint32_t id : ids) out.u32(id);
  }
  out.u8(static_cast<std::uint8_t>(known.precision));
}

Expected<BoundaryCandidateSummaryWire, std::string> BoundaryCandidateSummaryWire::read_record(base::RecordReader& in) {
  auto variant = in.u32();
  if (!variant) return Unexpected(std::move(variant.error()));
  BoundaryCandidateSummaryWire out;
  if (*variant == 0) {
    auto reason = in.u8();
    if (!reason) return Unexpected(std::move(reason.error()));
    out.value = Unknown{*reason};
    return out;
  }
  if (*variant != 1) return Unexpected("invalid boundary summary variant " + std::to_string(*variant));
  Known known;
  auto lo = in.u8();
  if (!lo) return Unexpected(std::move(lo.error()));
  auto hi = in.u8();
  if (!hi) return Unexpected(std::move(hi.error()));
  known.fingerprint.algorithm_version = static_cast<std::uint16_t>(*lo | (*hi << 8));
  for (BoundaryDigest* d : {&known.fingerprint.component_semantics, &known.fingerprint.public_interface,
                    &known.fingerprint.vocabulary}) {
    auto digest = read_digest(in);
    if (!digest) return Unexpected(std::move(digest.error()));
    *d = *digest;
  }
  auto tokens = in.u32();
  if (!tokens) return Unexpected(std::move(tokens.error()));
  if (*tokens > 2) return Unexpected("invalid boundary summary token set variant " + std::to_string(*tokens));
  known.tokens = static_cast<Tokens>(*tokens);
  if (known.tokens == Tokens::Sparse) {
    auto count = in.count(4);
    if (!count) return Unexpected(std::move(count.error()));
    known.ids.resize(*count);
    for (std::uint32_t& id : known.ids) {
      auto v = in.u32();
      if (!v) return Unexpected(std::move(v.error()));
      id = *v;
    }
  }
  auto precision = in.u8();
  if (!precision) return Unexpected(std::move(precision.error()));
  known.precision = *precision;
  out.value = std::move(known);
  return out;
}

Expected<BoundaryCandidateSummary, std::string> restore_boundary_candidate_summary(
    BoundaryCandidateSummaryWire wire, const Constraint& constraint) {
  using Wire = BoundaryCandidateSummaryWire;
  if (const auto* unknown = std::get_if<Wire::Unknown>(&wire.value)) {
    if (unknown->reason > 7) {
      return Unexpected("invalid boundary summary unavailable code " + std::to_string(unknown->reason));
    }
    return BoundaryCandidateSummary{BoundaryCandidateSummary::Unknown{static_cast<SummaryUnavailable>(unknown->reason)}};
  }
  auto& known = std::get<Wire::Known>(wire.value);
  BoundaryCandidateSummary::Known out;
  out.fingerprint = known.fingerprint;
  if (known.tokens == Wire::Tokens::Sparse) {
    for (std::size_t i = 1; i < known.ids.size(); ++i) {
      if (known.ids[i] <= known.ids[i - 1]) {
        return Unexpected(std::string("boundary summary sparse token IDs are not strictly sorted/unique"));
      }
    }
    for (const std::uint32_t id : known.ids) {
      if (!lookup_token_bytes(constraint, id)) {
        return Unexpected("boundary summary token ID " + std::to_string(id) + " is outside the artifact vocabulary");
      }
    }
    known.ids.shrink_to_fit();
    out.tokens = vocab::OriginalTokenSet(
        vocab::OriginalTokenSet::Sparse{std::make_shared<const std::vector<std::uint32_t>>(std::move(known.ids))});
  } else if (known.tokens == Wire::Tokens::AllByteTokensAtLeastTwo) {
    out.tokens = vocab::OriginalTokenSet::all_byte_tokens_at_least_two();
  }
  if (known.precision > 2) return Unexpected("invalid boundary summary precision code " + std::to_string(known.precision));
  out.precision = static_cast<SummaryPrecision>(known.precision);
  return BoundaryCandidateSummary{std::move(out)};
}

}  // namespace quenlor::runtime
