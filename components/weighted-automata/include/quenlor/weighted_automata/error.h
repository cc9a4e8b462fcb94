// The error of the weighted-automata algorithms.
//
// Only the algorithms that can refuse their input (equivalence of cyclic
// automata, for one) return it; the automaton containers never fail. Code
// that turns it into the library's error takes `message()`, never
// `display()`, so the prefix is not doubled.
#pragma once

#include <ostream>
#include <string>
#include <utility>

namespace quenlor::weighted_automata {

class Error {
 public:
  enum class Kind { kCompilation };

  static Error compilation(std::string message) { return Error(Kind::kCompilation, std::move(message)); }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // "Compilation error: " followed by the message.
  std::string display() const { return "Compilation error: " + message_; }

  friend bool operator==(const Error&, const Error&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.display(); }

 private:
  Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

}  // namespace quenlor::weighted_automata
