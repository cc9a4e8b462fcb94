// Terminal expressions kept as their stored record and decoded on demand.
//
// A loaded constraint rarely needs its terminals' expressions: masks and
// commits run on the tokenizer's tables, and only composition, boundary
// analysis, some proofs and saving ask for them. The load therefore keeps the
// record bytes (a u64 count, then one `Expr` record per terminal, as
// `write_exprs_record` writes them), usually borrowed from the artifact, and
// decodes them the first time someone asks. A save writes the bytes back
// without decoding them.
//
// Ownership and threads. The holder is immutable apart from its one decoded
// list, published once: concurrent first readers may each decode, and all of
// them get the list stored first. A failed decode stores nothing, so the next
// caller decodes again.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quenlor/artifact_bytes/table.h"
#include "quenlor/fork_safe/mutex.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/lexer/expr.h"

namespace quenlor::lexer {

class DeferredTerminalExprs {
 public:
  using List = std::shared_ptr<const std::vector<Expr>>;

  // `bytes` hold the record of `terminals` expressions; nothing is checked
  // until the first decode.
  DeferredTerminalExprs(artifact_bytes::Table<std::uint8_t> bytes, std::uint32_t terminals);
  // The same, with the list already decoded from `bytes` (older records sit
  // inline in other data and are read in passing).
  DeferredTerminalExprs(artifact_bytes::Table<std::uint8_t> bytes, std::uint32_t terminals, List decoded);
  DeferredTerminalExprs(const DeferredTerminalExprs&) = delete;
  DeferredTerminalExprs& operator=(const DeferredTerminalExprs&) = delete;

  // The record bytes, as stored.
  const artifact_bytes::Table<std::uint8_t>& bytes() const { return bytes_; }
  // The list, decoded on the first call; null when the bytes do not decode
  // or hold another number of expressions than terminals.
  const List& get() const;
  // The decoding itself, with the reason it fails: the record reader's text,
  // or the count disagreeing with the terminals.
  Expected<List, std::string> decode() const;
  // The list when a call already decoded it, else null; never decodes.
  const List& decoded() const;

 private:
  artifact_bytes::Table<std::uint8_t> bytes_;
  std::uint32_t terminals_;
  mutable fork_safe::Mutex mutex_;
  mutable std::atomic<bool> ready_{false};
  mutable List list_;
};

}  // namespace quenlor::lexer
