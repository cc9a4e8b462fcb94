// The unlinked-constraint artifact: "QNLMOD03" (no boundary trigger
// request) or "QNLMOD04" (the request as the manifest region's first byte),
// a u64 manifest length, the manifest, then the parent's constraint body.
//
// The manifest is a fixed-width little-endian record: the exact-only token
// ids of the vocabulary, the token slot names, then every binding as its
// name and a variant (0 a nested artifact of this format, 1 a saved
// constraint, 2 token ids), then, only when there are any, the names of the
// external grammars bound to grammars with no sentence, which have no slot
// (so an artifact without them keeps its bytes). A saved constraint whose
// token bytes are the parent's is an external-vocabulary artifact loaded with
// the parent's. A load trusts no count for allocation: every sequence is
// checked against the bytes left before anything is reserved.
// Nested artifacts are read on an explicit stack, at most
// QUENLOR_RECORD_MAX_DEPTH levels deep, in the order a recursive reading
// would take: an artifact's header, manifest and body, then its bindings in
// manifest order, each nested one whole before the next binding.
#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

#include "quenlor/artifact_bytes/backing.h"
#include "quenlor/constraint.h"
#include "quenlor/invariant/env.h"
#include "quenlor/base/record.h"
#include "quenlor/base/record_depth.h"
#include "quenlor/unlinked.h"
#include "runtime/artifact/record_io.h"
#include "runtime/constraint/constraint.h"
#include "runtime/constraint/token_queries.h"
#include "runtime/load/constraint_load.h"
#include "runtime/load/vocab_binding.h"
#include "runtime/save/composition_metadata.h"
#include "runtime/save/constraint_save.h"

namespace quenlor {
namespace {

using runtime::Constraint;
using Bytes = std::vector<std::uint8_t>;

constexpr char kMagicNoTrigger[] = "QNLMOD03";
constexpr char kMagicTrigger[] = "QNLMOD04";
constexpr std::size_t kHeader = 16;

Error fail(std::string text) { return Error::serialization(std::move(text)); }

// ---- Manifest.

struct BindingArtifact {
  std::uint32_t variant = 0;  // 0 nested artifact, 1 saved constraint, 2 token ids
  Bytes bytes;
  std::vector<std::uint32_t> ids;
};

struct Manifest {
  std::vector<std::uint32_t> exact_only_token_ids;
  std::vector<std::string> token_slots;
  std::vector<std::pair<std::string, BindingArtifact>> bindings;
  std::vector<std::string> bound_without_slot;
};

void write_string(base::RecordWriter& out, std::string_view text) {
  out.u8s(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Bytes encode(const Manifest& manifest) {
  Bytes bytes;
  base::RecordWriter out(bytes);
  out.u32s(manifest.exact_only_token_ids);
  out.u64(manifest.token_slots.size());
  for (const std::string& name : manifest.token_slots) write_string(out, name);
  out.u64(manifest.bindings.size());
  for (const auto& [name, binding] : manifest.bindings) {
    write_string(out, name);
    out.u32(binding.variant);
    if (binding.variant == 2) {
      out.u32s(binding.ids);
    } else {
      out.u8s(binding.bytes);
    }
  }
  if (!manifest.bound_without_slot.empty()) {
    out.u64(manifest.bound_without_slot.size());
    for (const std::string& name : manifest.bound_without_slot) write_string(out, name);
  }
  return bytes;
}

Expected<std::string, std::string> read_string(base::RecordReader& in) {
  Expected<std::uint64_t, std::string> n = in.count(1);
  if (!n) return Unexpected(std::move(n.error()));
  Expected<std::span<const std::uint8_t>, std::string> bytes = in.bytes(*n);
  if (!bytes) return Unexpected(std::move(bytes.error()));
  std::string text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!env::is_valid_utf8(text)) return Unexpected(std::string("invalid utf-8 sequence in a string"));
  return text;
}

// Each binding is at least its name's count and its variant.
constexpr std::size_t kMinBindingBytes = 8 + 4;

Expected<Manifest, std::string> decode(std::span<const std::uint8_t> region) {
  base::RecordReader in(region);
  Manifest manifest;
  Expected<std::vector<std::uint32_t>, std::string> ids = in.u32s();
  if (!ids) return Unexpected(std::move(ids.error()));
  manifest.exact_only_token_ids = std::move(*ids);
  Expected<std::uint64_t, std::string> slots = in.count(8);
  if (!slots) return Unexpected(std::move(slots.error()));
  for (std::uint64_t i = 0; i < *slots; ++i) {
    Expected<std::string, std::string> name = read_string(in);
    if (!name) return Unexpected(std::move(name.error()));
    manifest.token_slots.push_back(std::move(*name));
  }
  Expected<std::uint64_t, std::string> bindings = in.count(kMinBindingBytes);
  if (!bindings) return Unexpected(std::move(bindings.error()));
  for (std::uint64_t i = 0; i < *bindings; ++i) {
    Expected<std::string, std::string> name = read_string(in);
    if (!name) return Unexpected(std::move(name.error()));
    Expected<std::uint32_t, std::string> variant = runtime::artifact::record_io::variant_index(in, 3);
    if (!variant) return Unexpected(std::move(variant.error()));
    BindingArtifact binding;
    binding.variant = *variant;
    if (*variant == 2) {
      Expected<std::vector<std::uint32_t>, std::string> tokens = in.u32s();
      if (!tokens) return Unexpected(std::move(tokens.error()));
      binding.ids = std::move(*tokens);
    } else {
      Expected<std::vector<std::uint8_t>, std::string> bytes = in.u8s();
      if (!bytes) return Unexpected(std::move(bytes.error()));
      binding.bytes = std::move(*bytes);
    }
    manifest.bindings.emplace_back(std::move(*name), std::move(binding));
  }
  // Fewer bytes than a count are no list: just bytes left over.
  if (in.remaining() >= 8) {
    Expected<std::uint64_t, std::string> names = in.count(8);
    if (!names) return Unexpected(std::move(names.error()));
    if (*names == 0) return Unexpected(std::string("an empty list of grammars bound without a slot"));
    for (std::uint64_t i = 0; i < *names; ++i) {
      Expected<std::string, std::string> name = read_string(in);
      if (!name) return Unexpected(std::move(name.error()));
      manifest.bound_without_slot.push_back(std::move(*name));
    }
  }
  if (in.remaining() != 0) return Unexpected(std::string("Slice had bytes remaining after deserialization"));
  return manifest;
}

// ---- Save.

Result<Bytes> save_value(const UnlinkedConstraint& value) {
  Manifest manifest;
  const std::span<const TokenId> exact = value.vocab().exact_only_token_ids();
  manifest.exact_only_token_ids.assign(exact.begin(), exact.end());
  manifest.token_slots.assign(value.token_slots().begin(), value.token_slots().end());
  manifest.bound_without_slot.assign(value.bound_without_slot().begin(), value.bound_without_slot().end());
  try {
    // The vocabulary the load rebuilds from the parent's token bytes and
    // exact-only ids: a child saved against it leaves its token bytes to it.
    const vocab::VocabDigest own = runtime::save::artifact_vocab_digest(*value.constraint());
    const auto against_own = [&](const Constraint& child) -> std::optional<vocab::VocabDigest> {
      const vocab::Vocab* held = child.composition.late_bind_vocab.get();
      const bool same_exact = held != nullptr ? std::ranges::equal(held->exact_only_token_ids(), exact) : exact.empty();
      if (!same_exact) return std::nullopt;
      return own;
    };
    for (const auto& [name, binding] : value.bindings()) {
      BindingArtifact artifact;
      if (const auto* child = std::get_if<std::shared_ptr<const UnlinkedConstraint>>(&binding)) {
        Result<Bytes> nested = save_value(**child);
        if (!nested) return nested;
        artifact.bytes = std::move(*nested);
      } else if (const auto* compiled = std::get_if<std::shared_ptr<const Constraint>>(&binding)) {
        artifact.variant = 1;
        artifact.bytes = runtime::save::save_component_with_root(**compiled, against_own(**compiled));
      } else {
        artifact.variant = 2;
        artifact.ids = *std::get<std::shared_ptr<const std::vector<std::uint32_t>>>(binding);
      }
      manifest.bindings.emplace_back(name, std::move(artifact));
    }
    const Bytes region = encode(manifest);
    const Bytes body = runtime::save::save_body_with_vocab_policy(*value.constraint(), false);
    const std::uint8_t trigger = value.boundary_trigger_request();
    Bytes out;
    out.reserve(kHeader + 1 + region.size() + body.size());
    out.insert(out.end(), trigger == 0 ? kMagicNoTrigger : kMagicTrigger,
               (trigger == 0 ? kMagicNoTrigger : kMagicTrigger) + 8);
    base::RecordWriter header(out);
    header.u64(region.size() + (trigger == 0 ? 0 : 1));
    if (trigger != 0) out.push_back(trigger);
    out.insert(out.end(), region.begin(), region.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
  } catch (runtime::save::SaveRefused& refused) {
    return Unexpected(std::move(refused.error));
  }
}

// ---- Load.

// One artifact read to its parts: load steps 1 to 5.
struct Parts {
  Constraint constraint;
  Manifest manifest;
  std::uint8_t trigger = 0;
};

Result<Parts> read_parts(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  if (n < kHeader || (std::memcmp(bytes.data(), kMagicNoTrigger, 8) != 0 &&
                      std::memcmp(bytes.data(), kMagicTrigger, 8) != 0)) {
    return Unexpected(fail("invalid unlinked-constraint artifact header"));
  }
  const std::uint64_t length = artifact_bytes::load_le<std::uint64_t>(bytes.data() + 8);
  // A header alone holds no body byte (and n - kHeader - 1 would wrap).
  if (n == kHeader || length > n - kHeader - 1) return Unexpected(fail("invalid unlinked-constraint manifest length"));
  std::uint8_t trigger = 0;
  std::size_t manifest_start = kHeader;
  if (bytes[7] == '4') {
    if (length < 2 || (bytes[kHeader] != 1 && bytes[kHeader] != 2)) {
      return Unexpected(fail("invalid unlinked-constraint boundary-trigger request"));
    }
    trigger = bytes[kHeader];
    manifest_start = kHeader + 1;
  }
  const std::size_t body_start = kHeader + static_cast<std::size_t>(length);
  Expected<Manifest, std::string> manifest = decode(bytes.subspan(manifest_start, body_start - manifest_start));
  if (!manifest) return Unexpected(fail("invalid unlinked-constraint manifest: " + manifest.error()));
  Result<Constraint> constraint =
      runtime::load::load_body_with_vocab_policy(Bytes(bytes.begin() + body_start, bytes.end()), nullptr);
  if (!constraint) return Unexpected(std::move(constraint.error()));
  return Parts{std::move(*constraint), std::move(*manifest), trigger};
}

// From-parts steps 1 to 3: the vocabulary and the token slots.
struct Frame {
  Parts parts;
  std::set<std::string> token_slots;
  std::map<std::string, ModuleBinding> bindings;
  std::set<std::string> bound_without_slot;
  std::size_t next = 0;
};

// A loaded parent is left as the compile left it, so that linking it gives the
// bytes linking the compiled one gives: its composition fields decoded (a kept
// metadata blob would be saved as is, whatever the link computes), no saved
// body kept (a kept body stops the link from filling the summary cell), and a
// summary the save wrote as not yet computed left for the link to compute.
std::optional<std::string> restore_as_compiled(Constraint& c) {
  Expected<void, std::string> decoded = runtime::save::materialize_composition_metadata_for_compilation(c);
  if (!decoded) return std::move(decoded.error());
  c.saved.serialized_artifact_cache = nullptr;
  const runtime::BoundaryCandidateSummary* held = c.composition.boundary_candidate_summary.get();
  const auto* unknown = held ? std::get_if<runtime::BoundaryCandidateSummary::Unknown>(&held->value) : nullptr;
  if (unknown && unknown->reason == runtime::SummaryUnavailable::Deferred) {
    c.composition.boundary_candidate_summary = runtime::CopyableOnceCell<runtime::BoundaryCandidateSummary>();
  }
  return std::nullopt;
}

Result<Frame> open_frame(Parts parts) {
  Constraint& c = parts.constraint;
  const std::vector<std::uint32_t>& exact = parts.manifest.exact_only_token_ids;
  for (std::size_t i = 0; i < exact.size(); ++i) {
    if ((i > 0 && exact[i - 1] >= exact[i]) || runtime::lookup_token_bytes(c, exact[i]).has_value()) {
      return Unexpected(fail("unlinked-constraint exact-only token domain is invalid"));
    }
  }
  std::vector<std::pair<TokenId, std::string>> pairs;
  runtime::for_each_token_bytes(c, [&](std::uint32_t id, std::string_view bytes) {
    pairs.emplace_back(id, std::string(bytes));
  });
  const Vocab vocab = Vocab::create_with_exact_token_ids(std::move(pairs), exact);
  if (std::optional<std::string> refused = runtime::load::bind_vocab_exact(c, vocab)) {
    return Unexpected(fail(std::move(*refused)));
  }
  if (std::optional<std::string> refused = restore_as_compiled(c)) return Unexpected(fail(std::move(*refused)));
  Frame frame{std::move(parts), {}, {}, {}, 0};
  for (const std::string& name : frame.parts.manifest.token_slots) {
    if (name.empty() || !frame.token_slots.insert(name).second) {
      return Unexpected(fail("empty or duplicate unlinked-constraint token slot"));
    }
  }
  for (const std::string& name : frame.parts.manifest.bound_without_slot) {
    if (!frame.bound_without_slot.insert(name).second) {
      return Unexpected(fail("duplicate unlinked-constraint grammar bound without a slot"));
    }
  }
  return frame;
}

Result<UnlinkedConstraint> close_frame(Frame frame) {
  UnlinkedConstraint value(std::make_shared<const Constraint>(std::move(frame.parts.constraint)),
                           std::move(frame.token_slots), std::move(frame.bindings), frame.parts.trigger,
                           std::move(frame.bound_without_slot));
  // Its nested children closed before it, each checked then.
  if (std::optional<Error> invalid = value.validate_slot_manifest_level()) return Unexpected(std::move(*invalid));
  return value;
}

}  // namespace

Result<std::vector<std::uint8_t>> UnlinkedConstraint::save() const { return save_value(*this); }

Result<UnlinkedConstraint> UnlinkedConstraint::load(std::vector<std::uint8_t> bytes) {
  const std::uint64_t max_depth = base::record_max_depth();
  std::vector<Frame> stack;
  {
    Result<Parts> parts = read_parts(bytes);
    if (!parts) return Unexpected(std::move(parts.error()));
    bytes.clear();
    Result<Frame> frame = open_frame(std::move(*parts));
    if (!frame) return Unexpected(std::move(frame.error()));
    stack.push_back(std::move(*frame));
  }
  while (true) {
    Frame& top = stack.back();
    auto& entries = top.parts.manifest.bindings;
    if (top.next == entries.size()) {
      Result<UnlinkedConstraint> value = close_frame(std::move(top));
      stack.pop_back();
      if (!value) return value;
      if (stack.empty()) return value;
      Frame& parent = stack.back();
      parent.bindings.emplace(parent.parts.manifest.bindings[parent.next].first,
                              std::make_shared<const UnlinkedConstraint>(std::move(*value)));
      ++parent.next;
      continue;
    }
    auto& [name, artifact] = entries[top.next];
    if (name.empty() || top.bindings.contains(name)) {
      return Unexpected(fail("empty or duplicate unlinked-constraint binding"));
    }
    if (artifact.variant == 0) {
      if (stack.size() >= max_depth) {
        return Unexpected(
            fail("unlinked-constraint artifact nesting exceeds " + std::to_string(max_depth) + " levels"));
      }
      Result<Parts> parts = read_parts(artifact.bytes);
      if (!parts) return Unexpected(std::move(parts.error()));
      Bytes().swap(artifact.bytes);
      Result<Frame> frame = open_frame(std::move(*parts));
      if (!frame) return Unexpected(std::move(frame.error()));
      stack.push_back(std::move(*frame));  // `top` and `name` are stale from here
      continue;
    }
    if (artifact.variant == 1) {
      // Given its parent's vocabulary (an external child's own, a warm
      // source otherwise), the children share the mask vocabulary the link
      // prepares from it too.
      const Vocab* parents = top.parts.constraint.composition.late_bind_vocab.get();
      Result<Constraint> compiled = runtime::load::load_with_vocab_policy(std::move(artifact.bytes), parents);
      if (!compiled) return Unexpected(std::move(compiled.error()));
      top.bindings.emplace(name, std::make_shared<const Constraint>(std::move(*compiled)));
    } else {
      std::vector<std::uint32_t> ids = std::move(artifact.ids);
      std::sort(ids.begin(), ids.end());
      if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) {
        return Unexpected(fail("unlinked-constraint exact-token binding contains duplicate IDs"));
      }
      top.bindings.emplace(name, std::make_shared<const std::vector<std::uint32_t>>(std::move(ids)));
    }
    ++top.next;
  }
}

Result<UnlinkedConstraint> UnlinkedConstraint::load_with_vocab(std::vector<std::uint8_t> bytes, const Vocab& vocab) {
  Result<UnlinkedConstraint> loaded = load(std::move(bytes));
  if (!loaded) return loaded;
  if (std::optional<Error> failure = loaded->bind_vocab_recursive(vocab)) return Unexpected(std::move(*failure));
  if (std::optional<Error> invalid = loaded->validate_slot_manifest()) return Unexpected(std::move(*invalid));
  return loaded;
}

}  // namespace quenlor
