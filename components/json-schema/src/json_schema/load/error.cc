#include "json_schema/load/error.h"

namespace quenlor::json_schema {

SchemaImportError SchemaImportError::at(std::string_view location, std::string_view message) {
  std::string text;
  text.reserve(location.size() + 2 + message.size());
  text.append(location).append(": ").append(message);
  return SchemaImportError(std::move(text));
}

}  // namespace quenlor::json_schema
