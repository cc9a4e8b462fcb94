// Display and debug texts of the library error.
#include "quenlor/error.h"

namespace quenlor {
namespace {

const char* kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::GrammarParse: return "GrammarParse";
    case ErrorKind::Compilation: return "Compilation";
    case ErrorKind::InternalInvariant: return "InternalInvariant";
    case ErrorKind::Serialization: return "Serialization";
    case ErrorKind::State: return "State";
  }
  return "Unknown";
}

const char* display_prefix(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::GrammarParse: return "Grammar parse error: ";
    case ErrorKind::Compilation: return "Compilation error: ";
    case ErrorKind::InternalInvariant: return "Internal compiler invariant violated: ";
    case ErrorKind::Serialization: return "Serialization error: ";
    case ErrorKind::State: return "Constraint state error: ";
  }
  return "";
}

}  // namespace

std::string Error::display() const { return display_prefix(kind_) + message_; }

std::string Error::debug() const { return std::string(kind_name(kind_)) + "(" + debug_quote(message_) + ")"; }

}  // namespace quenlor
