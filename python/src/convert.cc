// Argument conversion, borrow flags, mask buffers and error mapping.
#include "convert.h"

#include <nanobind/ndarray.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/memory_reserve.h"

namespace quenlor::python {
namespace {

PyObject* g_panic_type = nullptr;
PyObject* g_ndarray_type = nullptr;

// Memory regions of NumPy arrays currently borrowed for writing. A handful
// at most, so a vector beats any map; guarded by the interpreter lock.
struct Region {
  std::uintptr_t begin;
  std::uintptr_t end;
};
std::vector<Region>& borrowed_regions() {
  static std::vector<Region> regions;
  return regions;
}

[[noreturn]] void throw_current_python_error() { throw nb::python_error(); }

// Integer value through the index protocol, or the set Python error.
nb::object index_of(nb::handle value) {
  PyObject* index = PyNumber_Index(value.ptr());
  if (index == nullptr) throw_current_python_error();
  return nb::steal(index);
}

PyObject* no_constructor_new(PyTypeObject* type, PyObject*, PyObject*) {
  const char* name = type->tp_name;
  if (const char* dot = std::strrchr(name, '.')) name = dot + 1;
  PyErr_Format(PyExc_TypeError, "No constructor defined for %s", name);
  return nullptr;
}

void translate(const std::exception_ptr& pointer, void*) {
  try {
    std::rethrow_exception(pointer);
  } catch (const ApiError& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const UsageError& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const PanicError& e) {
    PyErr_SetString(g_panic_type, e.what());
  } catch (const Abort& e) {
    PyErr_SetString(g_panic_type, e.what());
  } catch (const nb::python_error&) {
    throw;
  } catch (const nb::builtin_exception&) {
    throw;
  } catch (const std::bad_alloc& e) {
    // Never an empty MemoryError: the stage when the library named it.
    const bool named = dynamic_cast<const memory::OutOfMemory*>(&e) != nullptr;
    PyErr_SetString(PyExc_MemoryError, named ? e.what() : "out of memory");
  } catch (const std::exception& e) {
    // Anything else that escapes the library is a failed internal check.
    PyErr_SetString(g_panic_type, e.what());
  }
}

}  // namespace

PyType_Slot no_constructor_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor_new)},
    {0, nullptr},
};

PyObject* panic_exception_type() { return g_panic_type; }

void install_error_mapping() {
  if (g_panic_type == nullptr) {
    g_panic_type = PyErr_NewExceptionWithDoc(
        "quenlor.PanicException",
        "A check inside quenlor failed. Derived from BaseException so that "
        "handlers for Exception do not hide it.",
        PyExc_BaseException, nullptr);
    if (g_panic_type == nullptr) throw_current_python_error();
    nb::register_exception_translator(translate);
  }
}

void raise_overflow(const char* message) {
  PyErr_SetString(PyExc_OverflowError, message);
  throw_current_python_error();
}

std::uint32_t to_token_id(nb::handle value) {
  const std::uint64_t wide = to_size(value);
  if (wide > std::numeric_limits<std::uint32_t>::max()) {
    raise_overflow("out of range integral type conversion attempted");
  }
  return static_cast<std::uint32_t>(wide);
}

std::uint64_t to_size(nb::handle value) {
  nb::object index = index_of(value);
  const unsigned long long result = PyLong_AsUnsignedLongLong(index.ptr());
  if (result == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_current_python_error();
  return result;
}

std::int64_t to_i64(nb::handle value) {
  nb::object index = index_of(value);
  const long long result = PyLong_AsLongLong(index.ptr());
  if (result == -1 && PyErr_Occurred()) throw_current_python_error();
  return result;
}

bool to_flag(nb::handle value) {
  if (PyBool_Check(value.ptr())) return value.ptr() == Py_True;
  // NumPy boolean scalars are accepted by type name, without importing NumPy.
  if (std::strcmp(Py_TYPE(value.ptr())->tp_name, "numpy.bool") == 0 ||
      std::strcmp(Py_TYPE(value.ptr())->tp_name, "numpy.bool_") == 0) {
    const int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) throw_current_python_error();
    return truth == 1;
  }
  throw nb::type_error(("'" + std::string(Py_TYPE(value.ptr())->tp_name) +
                        "' object cannot be converted to 'PyBool'").c_str());
}

std::string to_text(nb::handle value) {
  if (!PyUnicode_Check(value.ptr())) {
    throw nb::type_error(
        ("'" + std::string(Py_TYPE(value.ptr())->tp_name) + "' object cannot be converted to 'PyString'").c_str());
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (data == nullptr) throw nb::python_error();
  return std::string(data, static_cast<std::size_t>(size));
}

std::string to_bytes(nb::handle value) {
  if (!PyBytes_Check(value.ptr())) {
    throw nb::type_error(("'" + std::string(Py_TYPE(value.ptr())->tp_name) +
                          "' object cannot be converted to 'PyBytes'").c_str());
  }
  return std::string(PyBytes_AS_STRING(value.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(value.ptr())));
}

std::vector<std::uint32_t> to_token_ids(nb::handle value) {
  if (PyUnicode_Check(value.ptr())) throw nb::type_error("Can't extract `str` to `Vec`");
  if (!PySequence_Check(value.ptr())) {
    throw nb::type_error(("'" + std::string(Py_TYPE(value.ptr())->tp_name) +
                          "' object cannot be converted to 'Sequence'").c_str());
  }
  const Py_ssize_t length = PySequence_Size(value.ptr());
  if (length < 0) throw_current_python_error();
  std::vector<std::uint32_t> ids;
  ids.reserve(static_cast<std::size_t>(length));
  for (Py_ssize_t i = 0; i < length; ++i) {
    PyObject* item = PySequence_GetItem(value.ptr(), i);
    if (item == nullptr) throw_current_python_error();
    ids.push_back(to_token_id(nb::steal(item)));
  }
  return ids;
}

nb::dict to_dict(nb::handle value) {
  if (!PyDict_Check(value.ptr())) {
    throw nb::type_error(("'" + std::string(Py_TYPE(value.ptr())->tp_name) +
                          "' object cannot be converted to 'PyDict'").c_str());
  }
  return nb::borrow<nb::dict>(value);
}

BorrowFlag::Shared::Shared(BorrowFlag& flag) : flag_(&flag) {
  if (flag.exclusive_) throw nb::builtin_exception(nb::exception_type::runtime_error, "Already mutably borrowed");
  ++flag.readers_;
}

BorrowFlag::Exclusive::Exclusive(BorrowFlag& flag) : flag_(&flag) {
  if (flag.exclusive_ || flag.readers_ != 0) {
    throw nb::builtin_exception(nb::exception_type::runtime_error, "Already borrowed");
  }
  flag.exclusive_ = true;
}

void append_to_all(nb::module_ module, const char* name) {
  nb::object all = nb::getattr(module, "__all__", nb::none());
  if (all.is_none()) {
    all = nb::list();
    module.attr("__all__") = all;
  }
  nb::borrow<nb::list>(all).append(nb::str(name));
}

void bind_numpy() {
  if (g_ndarray_type != nullptr) return;
  PyObject* multiarray = PyImport_ImportModule("numpy._core.multiarray");
  if (multiarray == nullptr) {
    PyErr_Clear();
    multiarray = PyImport_ImportModule("numpy.core.multiarray");
  }
  if (multiarray == nullptr) {
    nb::python_error cause;
    throw PanicError(std::string("Failed to access NumPy array API capsule: ") + cause.what());
  }
  nb::object module = nb::steal(multiarray);
  PyObject* capsule = PyObject_GetAttrString(multiarray, "_ARRAY_API");
  if (capsule == nullptr || !PyCapsule_CheckExact(capsule)) {
    Py_XDECREF(capsule);
    PyErr_Clear();
    throw PanicError("Failed to access NumPy array API capsule: _ARRAY_API is missing");
  }
  Py_DECREF(capsule);
  PyObject* ndarray = PyObject_GetAttrString(multiarray, "ndarray");
  if (ndarray == nullptr || !PyType_Check(ndarray)) {
    Py_XDECREF(ndarray);
    PyErr_Clear();
    throw PanicError("Failed to access NumPy array API capsule: ndarray type is missing");
  }
  g_ndarray_type = ndarray;  // kept for the life of the process
}

MaskBuffer::MaskBuffer(nb::handle array) {
  auto type_error = [](const char* reason) {
    throw nb::type_error((std::string("argument 'bitmask': ") + reason).c_str());
  };
  if (g_ndarray_type == nullptr || !PyObject_TypeCheck(array.ptr(), reinterpret_cast<PyTypeObject*>(g_ndarray_type))) {
    type_error("expected a one-dimensional numpy.int32 array");
  }
  if (PyObject_GetBuffer(array.ptr(), &view_, PyBUF_RECORDS_RO) != 0) throw_current_python_error();
  const char* format = view_.format != nullptr ? view_.format : "B";
  const bool int32 = view_.itemsize == 4 && (std::strcmp(format, "i") == 0 || std::strcmp(format, "=i") == 0 ||
                                             (std::strcmp(format, "<i") == 0 && std::endian::native == std::endian::little));
  if (view_.ndim != 1 || !int32) {
    PyBuffer_Release(&view_);
    type_error("expected a one-dimensional numpy.int32 array");
  }
  length_ = static_cast<std::size_t>(view_.shape[0]);
  if (view_.readonly) {
    PyBuffer_Release(&view_);
    throw nb::value_error("argument 'bitmask': array is not writeable (NotWriteable)");
  }
  if (length_ > 1 && view_.strides[0] != 4) {
    PyBuffer_Release(&view_);
    throw nb::value_error("Array must be contiguous: NotContiguousError");
  }
  const auto begin = reinterpret_cast<std::uintptr_t>(view_.buf);
  const Region region{begin, begin + length_ * 4};
  auto& regions = borrowed_regions();
  const bool overlaps = std::any_of(regions.begin(), regions.end(), [&](const Region& other) {
    return region.begin < other.end && other.begin < region.end;
  });
  if (overlaps && length_ != 0) {
    PyBuffer_Release(&view_);
    throw nb::value_error("argument 'bitmask': array is already borrowed (AlreadyBorrowed)");
  }
  regions.push_back(region);
  data_ = static_cast<std::uint32_t*>(view_.buf);
}

MaskBuffer::~MaskBuffer() {
  auto& regions = borrowed_regions();
  const auto begin = reinterpret_cast<std::uintptr_t>(view_.buf);
  for (auto it = regions.begin(); it != regions.end(); ++it) {
    if (it->begin == begin && it->end == begin + length_ * 4) {
      regions.erase(it);
      break;
    }
  }
  PyBuffer_Release(&view_);
}

std::uint64_t resolved_mask_size(std::uint32_t max_token_id, std::optional<std::uint64_t> size) {
  const std::uint64_t token_range = static_cast<std::uint64_t>(max_token_id) + 1;
  const std::uint64_t result = size.value_or(token_range);
  if (result <= max_token_id) {
    throw nb::value_error(("mask size " + std::to_string(result) + " is smaller than the constraint token range " +
                           std::to_string(token_range)).c_str());
  }
  return result;
}

void expand_mask_words(std::span<const std::uint32_t> words, std::span<bool> out) {
  std::fill(out.begin(), out.end(), false);
  const std::size_t size = out.size();
  for (std::size_t w = 0; w < words.size() && 32 * w < size; ++w) {
    const std::uint32_t word = words[w];
    const std::size_t count = std::min<std::size_t>(32, size - 32 * w);
    for (std::size_t j = 0; j < count; ++j) out[32 * w + j] = ((word >> j) & 1u) != 0;
  }
}

nb::object words_to_bool_array(std::span<const std::uint32_t> words, std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) throw std::bad_alloc();
  auto storage = std::make_unique<bool[]>(static_cast<std::size_t>(size));  // throws bad_alloc -> MemoryError
  expand_mask_words(words, std::span<bool>(storage.get(), static_cast<std::size_t>(size)));
  bool* data = storage.release();
  nb::capsule owner(data, [](void* p) noexcept { delete[] static_cast<bool*>(p); });
  const std::size_t shape[1] = {static_cast<std::size_t>(size)};
  return nb::cast(nb::ndarray<nb::numpy, bool, nb::ndim<1>>(data, 1, shape, owner));
}

}  // namespace quenlor::python
