// Terminal expressions decoded on demand; see deferred_exprs.h.
#include "quenlor/lexer/deferred_exprs.h"

#include <exception>
#include <utility>

#include "quenlor/fork_safe/mutex.h"
#include "quenlor/lexer/expr_record.h"
#include "quenlor/base/record.h"

namespace quenlor::lexer {

DeferredTerminalExprs::DeferredTerminalExprs(artifact_bytes::Table<std::uint8_t> bytes, std::uint32_t terminals)
    : bytes_(std::move(bytes)), terminals_(terminals) {}

DeferredTerminalExprs::DeferredTerminalExprs(artifact_bytes::Table<std::uint8_t> bytes, std::uint32_t terminals,
                                             List decoded)
    : DeferredTerminalExprs(std::move(bytes), terminals) {
  if (decoded != nullptr && decoded->size() == terminals_) {
    list_ = std::move(decoded);
    ready_.store(true, std::memory_order_release);
  }
}

Expected<DeferredTerminalExprs::List, std::string> DeferredTerminalExprs::decode() const {
  if (const List& done = decoded()) return done;
  Expected<std::vector<Expr>, std::string> exprs = [&]() -> Expected<std::vector<Expr>, std::string> {
    try {
      base::RecordReader in(bytes_.span());
      return read_exprs_record(in);
    } catch (const std::exception& e) {
      // Outside bytes: whatever stops the reader makes them undecodable.
      return Unexpected(std::string(e.what()));
    }
  }();
  if (!exprs) return Unexpected(std::move(exprs.error()));
  if (exprs->size() != terminals_) {
    return Unexpected("serialized tokenizer has " + std::to_string(exprs->size()) + " terminal expressions for " +
                      std::to_string(terminals_) + " terminals");
  }
  List list = std::make_shared<const std::vector<Expr>>(std::move(*exprs));
  std::lock_guard<fork_safe::Mutex> lock(mutex_);
  if (!ready_.load(std::memory_order_relaxed)) {
    list_ = std::move(list);
    ready_.store(true, std::memory_order_release);
  }
  return list_;
}

const DeferredTerminalExprs::List& DeferredTerminalExprs::get() const {
  static const List kNone;
  if (const List& done = decoded()) return done;
  return decode() ? list_ : kNone;
}

const DeferredTerminalExprs::List& DeferredTerminalExprs::decoded() const {
  static const List kNone;
  return ready_.load(std::memory_order_acquire) ? list_ : kNone;
}

}  // namespace quenlor::lexer
