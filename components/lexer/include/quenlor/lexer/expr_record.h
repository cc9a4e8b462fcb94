// The stored forms of lexer expressions: the binary record (written and read
// wherever terminal expressions are stored, and hashed for content
// fingerprints, so one expression always gives the same bytes) and the JSON
// form read from flat grammar definitions.
//
// The record has no back-references: a `Shared` node or a shared DFA is
// written in full wherever it occurs and read back as a fresh shared node per
// occurrence. Readers accept bytes after a complete value; the caller decides
// what follows.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quenlor/invariant/expected.h"
#include "quenlor/base/json_value.h"
#include "quenlor/base/record.h"
#include "quenlor/lexer/expr.h"

namespace quenlor::lexer {

// The binary reader refuses deeper nesting instead of exhausting the stack;
// nothing the system writes comes near it.
inline constexpr std::size_t MAX_EXPR_RECORD_DEPTH = 4096;

// Exact byte counts of the writers below.
std::size_t expr_record_size(const Expr& expr);
std::size_t exprs_record_size(std::span<const Expr> exprs);
std::size_t optional_exprs_record_size(const std::optional<std::vector<Expr>>& exprs);

// Writing fails only where a DFA cannot be stored; nothing useful is left in
// `out` then.
Expected<void, std::string> write_expr_record(const Expr& expr, base::RecordWriter& out);
Expected<void, std::string> write_exprs_record(std::span<const Expr> exprs, base::RecordWriter& out);
Expected<void, std::string> write_optional_exprs_record(const std::optional<std::vector<Expr>>& exprs,
                                                        base::RecordWriter& out);

Expected<Expr, std::string> read_expr_record(base::RecordReader& in);
Expected<std::vector<Expr>, std::string> read_exprs_record(base::RecordReader& in);
Expected<std::optional<Expr>, std::string> read_optional_expr_record(base::RecordReader& in);
Expected<std::optional<std::vector<Expr>>, std::string> read_optional_exprs_record(base::RecordReader& in);

// JSON form, externally tagged: {"Seq": [...]}, {"Repeat": {"expr": ..,
// "min": 1}}, "Epsilon", ...
Expected<Expr, std::string> expr_from_json(std::string_view json);
Expected<std::vector<Expr>, std::string> exprs_from_json(std::string_view json);

namespace json {
// The same form, from an already parsed document, for readers of enclosing
// documents.
Expected<Expr, std::string> read_expr(const base::json::Value& value);
}  // namespace json

}  // namespace quenlor::lexer
