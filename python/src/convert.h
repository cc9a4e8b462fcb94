// The thin layer every Python-visible entry passes through: argument
// conversion with the module's own error texts, object borrow flags, NumPy
// mask buffers, and the mapping of library failures to Python exceptions.
//
// Conversions raise C++ exceptions that nanobind turns back into the Python
// error they carry (nb::python_error for an error already set, nb::type_error
// and friends for new ones). `ArgumentScope` adds the "argument '{}': "
// prefix to a TypeError raised while converting one parameter.
#pragma once

#include <cxxabi.h>
#include <nanobind/nanobind.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "quenlor/constraint.h"
#include "quenlor/error.h"

namespace quenlor::python {

namespace nb = nanobind;

// ---- Exceptions ------------------------------------------------------------

// A library Error on its way to Python: raised as ValueError(display text).
class ApiError : public std::exception {
 public:
  explicit ApiError(Error error) : error_(std::move(error)), text_(error_.display()) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  Error error_;
  std::string text_;
};

// Raised for a failed check inside the library or this layer. Maps to the
// panic exception, a direct BaseException subclass, so that `except
// Exception` in a serving loop does not swallow broken invariants.
class PanicError : public std::exception {
 public:
  explicit PanicError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// The panic exception type (created at start-up) and the translator that
// maps library exceptions onto Python exceptions.
PyObject* panic_exception_type();
void install_error_mapping();

[[noreturn]] void raise_overflow(const char* message);

template <typename T>
T unwrap(Result<T> result) {
  if (!result) throw ApiError(std::move(result).error());
  return std::move(result).value();
}

// ---- Argument conversion ----------------------------------------------------

// Runs `convert` for the parameter `name`; a TypeError it raises becomes
// TypeError("argument '{name}': {original text}"). Other errors pass.
template <typename F>
auto convert_argument(const char* name, F&& convert) -> decltype(convert()) {
  try {
    return convert();
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    std::string text = "argument '" + std::string(name) + "': " + nb::str(e.value()).c_str();
    throw nb::type_error(text.c_str());
  } catch (nb::builtin_exception& e) {
    if (e.type() != nb::exception_type::type_error) throw;
    std::string text = "argument '" + std::string(name) + "': " + e.what();
    throw nb::type_error(text.c_str());
  }
}

// Integer value through the index protocol; TypeError for a non-integer,
// OverflowError outside 0..4294967295 (resp. the u64 range). Unprefixed.
std::uint32_t to_token_id(nb::handle value);
std::uint64_t to_size(nb::handle value);
std::int64_t to_i64(nb::handle value);
// A bool or a NumPy boolean scalar; anything else is a TypeError.
bool to_flag(nb::handle value);
// Text of a str (or subclass) as UTF-8; anything else is a TypeError.
std::string to_text(nb::handle value);
// Bytes of a bytes object (or subclass); anything else is a TypeError.
std::string to_bytes(nb::handle value);
// Any sequence except str, each element a token id.
std::vector<std::uint32_t> to_token_ids(nb::handle value);
// Exactly a dict (or subclass).
nb::dict to_dict(nb::handle value);

// ---- Object borrow flags ------------------------------------------------------

// Per-object borrow counter: readers share, a mutating method is exclusive.
// All access happens with the interpreter lock held.
class BorrowFlag {
 public:
  class Shared {
   public:
    explicit Shared(BorrowFlag& flag);
    ~Shared() { --flag_->readers_; }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

   private:
    BorrowFlag* flag_;
  };
  class Exclusive {
   public:
    explicit Exclusive(BorrowFlag& flag);
    ~Exclusive() { flag_->exclusive_ = false; }
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;

   private:
    BorrowFlag* flag_;
  };

 private:
  std::uint32_t readers_ = 0;
  bool exclusive_ = false;
};

// ---- Classes ------------------------------------------------------------------

// Slots shared by every class of the module: instances of a class without a
// constructor cannot be created from Python.
extern PyType_Slot no_constructor_slots[];

// Appends `name` to the module's __all__, creating the list when missing.
void append_to_all(nb::module_ module, const char* name);

// ---- Mask buffers ---------------------------------------------------------------

// Binds NumPy: imports its core, checks that the array API capsule exists,
// and caches the ndarray type. Raises PanicError when NumPy is unusable.
void bind_numpy();

// An int32 NumPy array borrowed for writing. The process-wide registry keeps
// two live borrows off the same memory; the borrow ends with this object.
class MaskBuffer {
 public:
  // Checks type, dtype and shape (TypeError naming `bitmask`), writability
  // and overlap with a live borrow (ValueError), and contiguity (ValueError
  // "Array must be contiguous: NotContiguousError").
  explicit MaskBuffer(nb::handle array);
  ~MaskBuffer();
  MaskBuffer(const MaskBuffer&) = delete;
  MaskBuffer& operator=(const MaskBuffer&) = delete;

  std::span<std::uint32_t> words() { return {data_, length_}; }

 private:
  Py_buffer view_{};
  std::uint32_t* data_ = nullptr;
  std::size_t length_ = 0;
};

// Tokens a boolean mask is made for: `size` when given, else
// max_token_id + 1; ValueError when that does not cover max_token_id.
std::uint64_t resolved_mask_size(std::uint32_t max_token_id, std::optional<std::uint64_t> size);

// Expands mask words into `size` booleans (bit j of word w is element 32w+j);
// elements with no word behind them stay false.
void expand_mask_words(std::span<const std::uint32_t> words, std::span<bool> out);

// A new NumPy bool array of `size` elements expanded from `words`.
nb::object words_to_bool_array(std::span<const std::uint32_t> words, std::uint64_t size);

// The interpreter lock released for a scope. A daemon thread that waits to
// take it back while the interpreter finalizes is ended by pthread_exit
// inside the reacquisition; that forced unwind, let through this destructor
// (noexcept), would abort the whole process at exit. Such a thread waits for
// the exit instead, holding nothing.
class ReleasedGil {
 public:
  ReleasedGil() noexcept : state_(PyEval_SaveThread()) {}
  ReleasedGil(const ReleasedGil&) = delete;
  ReleasedGil& operator=(const ReleasedGil&) = delete;
  ~ReleasedGil() {
    try {
      PyEval_RestoreThread(state_);
    } catch (abi::__forced_unwind&) {
      for (;;) pause();
    }
  }

 private:
  PyThreadState* state_;
};

// Runs `work` with the interpreter lock released; reacquired on every exit.
template <typename F>
auto without_gil(F&& work) -> decltype(work()) {
  ReleasedGil release;
  return work();
}

}  // namespace quenlor::python
