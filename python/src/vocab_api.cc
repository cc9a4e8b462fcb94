// The Python `Vocab`: construction from dictionaries or from a llama.cpp
// model object, and exact-token resolution.
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "classes.h"

namespace quenlor::python {
namespace {

using Pairs = std::vector<std::pair<TokenId, std::string>>;

nb::object make_vocab(Vocab vocab, std::vector<std::uint32_t> end_ids = {}) {
  return nb::cast(PyVocab{std::move(end_ids), std::move(vocab), {}});
}

// Reads a dict item by item in iteration order. User code can run inside an
// integer conversion; a dict it resizes stops the call with the RuntimeError
// Python's own dict iteration raises.
template <typename F>
void for_each_item(nb::dict dict, F&& visit) {
  const Py_ssize_t size = PyDict_Size(dict.ptr());
  Py_ssize_t position = 0;
  PyObject* key;
  PyObject* value;
  while (PyDict_Next(dict.ptr(), &position, &key, &value)) {
    nb::object key_ref = nb::borrow(key), value_ref = nb::borrow(value);
    visit(key_ref, value_ref);
    if (PyDict_Size(dict.ptr()) != size) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
      throw nb::python_error();
    }
  }
}

nb::object from_dict(nb::handle argument) {
  nb::dict dict = convert_argument("token_to_id", [&] { return to_dict(argument); });
  Pairs pairs;
  pairs.reserve(static_cast<std::size_t>(PyDict_Size(dict.ptr())));
  for_each_item(dict, [&](nb::handle key, nb::handle value) {
    if (!PyBytes_Check(key.ptr())) throw nb::value_error("vocab keys must be Python bytes");
    std::string bytes = to_bytes(key);
    pairs.emplace_back(to_token_id(value), std::move(bytes));
  });
  return make_vocab(Vocab::create(std::move(pairs)));
}

nb::object from_id_to_bytes(nb::handle argument) {
  nb::dict dict = convert_argument("id_to_bytes", [&] { return to_dict(argument); });
  Pairs pairs;
  pairs.reserve(static_cast<std::size_t>(PyDict_Size(dict.ptr())));
  for_each_item(dict, [&](nb::handle key, nb::handle value) {
    const TokenId id = to_token_id(key);
    if (!PyBytes_Check(value.ptr())) throw nb::value_error("vocab values must be Python bytes");
    pairs.emplace_back(id, to_bytes(value));
  });
  return make_vocab(Vocab::create(std::move(pairs)));
}

// Reads the byte vocabulary of a llama-cpp-python `Llama`. End-of-generation,
// control, unused and empty-piece tokens stay out of the byte map but remain
// nameable as exact tokens; the end-of-generation ids are also returned so
// that the caller's stopping policy can use them.
nb::object from_llama_cpp(nb::handle llm) {
  nb::module_ llama = nb::module_::import_("llama_cpp");
  nb::module_ ctypes = nb::module_::import_("ctypes");
  nb::object vocab_handle = llama.attr("llama_model_get_vocab")(llm.attr("model"));
  const std::uint32_t n = to_token_id(llm.attr("n_vocab")());
  const std::uint32_t skip_bits =
      to_token_id(llama.attr("LLAMA_TOKEN_ATTR_CONTROL")) | to_token_id(llama.attr("LLAMA_TOKEN_ATTR_UNUSED"));
  nb::object is_eog = llama.attr("llama_vocab_is_eog");
  nb::object get_attr = llama.attr("llama_vocab_get_attr");
  nb::object token_to_piece = llama.attr("llama_token_to_piece");
  nb::object create_string_buffer = ctypes.attr("create_string_buffer");

  Pairs entries;
  entries.reserve(n);
  std::vector<std::uint32_t> end_ids, exact_only_ids;
  for (std::uint32_t id = 0; id < n; ++id) {
    nb::object eog = is_eog(vocab_handle, id);
    const int truth = PyObject_IsTrue(eog.ptr());
    if (truth < 0) throw nb::python_error();
    if (truth == 1) {
      end_ids.push_back(id);
      exact_only_ids.push_back(id);
      continue;
    }
    if ((to_token_id(get_attr(vocab_handle, id)) & skip_bits) != 0) {
      exact_only_ids.push_back(id);
      continue;
    }
    const std::int64_t probe = to_i64(token_to_piece(vocab_handle, id, nb::none(), 0, 0, false));
    if (probe == 0) {
      exact_only_ids.push_back(id);
      continue;
    }
    if (probe == std::numeric_limits<std::int64_t>::min()) {
      throw nb::value_error(
          ("llama_token_to_piece returned an invalid size for token " + std::to_string(id)).c_str());
    }
    const std::int64_t size = probe < 0 ? -probe : probe;
    nb::object buffer = create_string_buffer(size);
    const std::int64_t written = to_i64(token_to_piece(vocab_handle, id, buffer, size, 0, false));
    if (written < 0 || written > size) {
      throw nb::value_error(("llama_token_to_piece returned invalid length " + std::to_string(written) +
                             " for token " + std::to_string(id)).c_str());
    }
    if (written == 0) {
      exact_only_ids.push_back(id);
      continue;
    }
    nb::object raw = buffer.attr("raw");
    if (!PyBytes_Check(raw.ptr())) {
      throw nb::type_error(("'" + std::string(Py_TYPE(raw.ptr())->tp_name) +
                            "' object cannot be converted to 'PyBytes'").c_str());
    }
    const auto raw_length = static_cast<std::int64_t>(PyBytes_GET_SIZE(raw.ptr()));
    if (written > raw_length) {
      throw nb::value_error(("llama.cpp wrote " + std::to_string(written) + " bytes for token " +
                             std::to_string(id) + " into a " + std::to_string(raw_length) + "-byte buffer")
                                .c_str());
    }
    entries.emplace_back(id, std::string(PyBytes_AS_STRING(raw.ptr()), static_cast<std::size_t>(written)));
  }
  return make_vocab(Vocab::create_with_exact_token_ids(std::move(entries), exact_only_ids), std::move(end_ids));
}

template <typename T>
T unwrap_exact(Expected<T, vocab::ExactTokenError> result) {
  if (!result) throw nb::value_error(result.error().message.c_str());
  return std::move(result).value();
}

}  // namespace

const PyVocab& to_vocab(nb::handle value) {
  if (!nb::isinstance<PyVocab>(value)) {
    throw nb::type_error(
        ("'" + std::string(Py_TYPE(value.ptr())->tp_name) + "' object cannot be converted to 'Vocab'").c_str());
  }
  return nb::cast<const PyVocab&>(value);
}

void register_vocab(nb::module_ module) {
  nb::class_<PyVocab>(module, "Vocab", nb::is_final(), nb::type_slots(no_constructor_slots), "")
      .def(
          "token",
          [](const PyVocab& self, nb::handle id) {
            BorrowFlag::Shared borrow(self.borrow);
            const TokenId token_id = convert_argument("id", [&] { return to_token_id(id); });
            return PyExactToken{unwrap_exact(self.vocab.token(token_id)), {}};
          },
          nb::arg("id").none(), nb::sig("def token(self, id)"), "Resolve one exact token, preserving this complete vocabulary identity.")
      .def(
          "tokens",
          [](const PyVocab& self, nb::handle ids) {
            BorrowFlag::Shared borrow(self.borrow);
            auto token_ids = convert_argument("ids", [&] { return to_token_ids(ids); });
            return PyExactTokens{unwrap_exact(self.vocab.tokens(std::move(token_ids))), {}};
          },
          nb::arg("ids").none(), nb::sig("def tokens(self, ids)"), "Resolve a nonempty set of distinct exact token IDs.")
      .def_static("from_dict", &from_dict, nb::arg("token_to_id").none(), nb::sig("def from_dict(token_to_id)"))
      .def_static("from_id_to_bytes", &from_id_to_bytes, nb::arg("id_to_bytes").none(),
                  nb::sig("def from_id_to_bytes(id_to_bytes)"))
      .def_static("from_llama_cpp", &from_llama_cpp, nb::arg("llm").none(), nb::sig("def from_llama_cpp(llm)"),
                  "Build the byte vocabulary used by a llama-cpp-python `Llama` model.\n"
                  "\n"
                  "EOG, control, unused, and empty-piece tokens are omitted from the byte\n"
                  "vocabulary. EOG IDs remain available through `llama_cpp_end_token_ids`\n"
                  "for the decoder's stopping policy.")
      .def_prop_ro("llama_cpp_end_token_ids",
                   [](const PyVocab& self) {
                     BorrowFlag::Shared borrow(self.borrow);
                     nb::list ids;
                     for (auto id : self.llama_cpp_end_token_ids) ids.append(id);
                     return ids;
                   })
      .def("__len__", [](const PyVocab& self) {
        BorrowFlag::Shared borrow(self.borrow);
        return self.vocab.size();
      });
  append_to_all(module, "Vocab");
}

}  // namespace quenlor::python
