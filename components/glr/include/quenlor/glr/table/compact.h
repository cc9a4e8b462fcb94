// The stored form of a parse table: the "GTC3" container.
//
// A table travels inside constraint artifacts as four length-prefixed
// sections (action rows, goto rows, advance rows, metadata) so a reader can
// decode them side by side. Large action-row lists are cut into chunks that
// are encoded and decoded in parallel ("GTA1" holds record lists, "GSA1" the
// smaller one-byte-tag encoding of rows whose actions are all of the common
// kinds). The rules of a grammar with 1024 rules or more go into a separately
// sized block ("GTM2") that the reader leaves undecoded until first use,
// either copied or as a window into the loaded artifact.
//
// Readers return every defect as an error text and never a partial table.
// Values inside rows are checked against the table's counts before the table
// is handed out, so a crafted artifact cannot make the parser index past its
// arrays. Thread count t is the calling thread's pool concurrency; it picks
// the action-section form and chunking, never the decoded table.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quenlor/artifact_bytes/backing.h"
#include "quenlor/glr/table/action_row.h"
#include "quenlor/glr/table/glr_table.h"
#include "quenlor/grammar/grammar_def.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/base/record.h"

namespace quenlor::glr::artifact_serde {

// ---- writer ----

// The action section in the plain, "GTA1" or "GSA1" form.
std::vector<std::uint8_t> encode_action_rows(const std::vector<ActionRow>& rows);
// The container of a table whose own rule list is complete.
std::vector<std::uint8_t> to_compact_bytes(const GLRTable& table);
// The container with the caller's full rule list; it must hold `num_rules`
// rules and start with the table's own first rule.
std::vector<std::uint8_t> to_compact_bytes_with_rules(const GLRTable& table, std::span<const grammar::Rule> rules);

// This thread's switch: while on, a table field of a record is written as the
// byte 0 (the table travels in its own section). Returns the previous value.
bool set_external_serde(bool enabled);
bool external_serde_enabled();
// Record adapter of a table field: the placeholder or the plain table form.
void serialize(const GLRTable& table, base::RecordWriter& out);
// Reads the field written by `serialize` under the same switch; the
// placeholder reads as an empty table.
Expected<GLRTable, std::string> deserialize(base::RecordReader& in);

// ---- reader ----

// Whether a table read from the plain record form is safe to run: one row
// of each kind per state, the rule count, and every state, terminal,
// nonterminal and rule inside the table's counts. The first fault's text.
std::optional<std::string> check_plain_table(const GLRTable& table);

// The undecoded rule list of a loaded table (u64 count, then the rules). A
// copy (`owned`) or a window into the artifact; copies share the bytes and
// the decoded list, which is built once on first use.
class DeferredRuleBytes {
 public:
  static DeferredRuleBytes owned(std::vector<std::uint8_t> bytes);
  // Requires start + len inside the backing.
  static DeferredRuleBytes backed(artifact_bytes::BackingRef backing, std::uint64_t start, std::uint64_t len);

  bool is_backed() const;
  std::span<const std::uint8_t> as_slice() const;
  // The decoded rules; decoded at the first call, kept for later calls.
  const Expected<std::vector<grammar::Rule>, std::string>& decoded() const;

 private:
  DeferredRuleBytes() = default;
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

struct DecodedCompactTable {
  GLRTable table;
  std::optional<DeferredRuleBytes> deferred_rules;  // exactly when the meta section was "GTM2"
};

// Decodes a container ("GTC3", "GTC2") or, without a magic, the plain table
// record. Deferred rules become an owned copy.
Expected<DecodedCompactTable, std::string> from_compact_bytes_deferred(std::span<const std::uint8_t> bytes);
// Decodes a table lying at `offset` of `backing` (the same memory, not a
// copy); deferred rules become a window and no rule byte is copied.
Expected<DecodedCompactTable, std::string> from_compact_bytes_deferred_backed(std::span<const std::uint8_t> bytes,
                                                                             artifact_bytes::BackingRef backing,
                                                                             std::uint64_t offset);
// The rows of an action section in any of its three forms.
Expected<std::vector<ActionRow>, std::string> decode_action_rows(std::span<const std::uint8_t> section);

// The table's complete rule list: its own list, or the deferred rules decoded
// once and checked against the table's count and retained start rule.
Expected<std::span<const grammar::Rule>, std::string> retained_table_rules(
    const GLRTable& table, const std::optional<DeferredRuleBytes>& deferred);

}  // namespace quenlor::glr::artifact_serde
