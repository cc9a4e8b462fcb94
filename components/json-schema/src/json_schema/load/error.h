// The error of the JSON Schema front end: one text, shown as it is. Errors
// tied to a schema node read "{location}: {message}"; a few (the preflight's,
// the reader's) are a bare message.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace quenlor::json_schema {

class SchemaImportError {
 public:
  SchemaImportError() = default;
  explicit SchemaImportError(std::string message) : message_(std::move(message)) {}

  // "{location}: {message}".
  static SchemaImportError at(std::string_view location, std::string_view message);

  const std::string& message() const { return message_; }
  std::string take_message() && { return std::move(message_); }

  friend bool operator==(const SchemaImportError&, const SchemaImportError&) = default;

 private:
  std::string message_;
};

}  // namespace quenlor::json_schema
