// The `VocabPartition` class: partitions compiled from grammar text, token
// and class lookups, and class masks expanded into token masks. Every
// member, compiling included, runs with the interpreter lock held.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>

#include <string>
#include <vector>

#include "classes.h"
#include "convert.h"
#include "quenlor/vocab_partition.h"

namespace quenlor::python {
namespace {

struct PyVocabPartition {
  VocabPartition partition;
  mutable BorrowFlag borrow;
};

// None is automatic; a str is trimmed of Unicode white space and its ASCII
// letters lowered, then "auto" and "automatic", "compact" or "dedicated".
VocabPartitionStrategy parse_strategy(nb::handle strategy) {
  if (strategy.is_none()) return VocabPartitionStrategy::Automatic;
  convert_argument("strategy", [&] { return to_text(strategy); });
  nb::handle str_type(reinterpret_cast<PyObject*>(&PyUnicode_Type));
  std::string text = to_text(str_type.attr("strip")(strategy));
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (text == "auto" || text == "automatic") return VocabPartitionStrategy::Automatic;
  if (text == "compact") return VocabPartitionStrategy::Compact;
  if (text == "dedicated") return VocabPartitionStrategy::Dedicated;
  throw nb::value_error(("unknown vocab partition strategy " + debug_quote(text) +
                         "; expected 'automatic', 'compact', or 'dedicated'")
                            .c_str());
}

PyVocabPartition compile(GrammarSourceKind kind, const char* text_name, nb::handle text, nb::handle vocab,
                         nb::handle strategy) {
  const std::string source = convert_argument(text_name, [&] { return to_text(text); });
  const PyVocab& py_vocab = convert_argument("vocab", [&]() -> const PyVocab& { return to_vocab(vocab); });
  BorrowFlag::Shared borrow(py_vocab.borrow);
  const VocabPartitionStrategy parsed = parse_strategy(strategy);
  return PyVocabPartition{unwrap(VocabPartition::compile_with_strategy(Grammar(kind, source), py_vocab.vocab, parsed)),
                          {}};
}

// Any sequence except str, each element an int in the u64 range.
std::vector<std::uint64_t> to_mask_words(nb::handle value) {
  if (PyUnicode_Check(value.ptr())) throw nb::type_error("Can't extract `str` to `Vec`");
  if (!PySequence_Check(value.ptr())) {
    throw nb::type_error(
        ("'" + std::string(Py_TYPE(value.ptr())->tp_name) + "' object cannot be converted to 'Sequence'").c_str());
  }
  nb::object sequence = nb::borrow(value);
  const std::size_t length = nb::len(sequence);
  std::vector<std::uint64_t> words;
  words.reserve(length);
  for (std::size_t i = 0; i < length; ++i) words.push_back(to_size(sequence[i]));
  return words;
}

std::vector<std::uint64_t> internal_words(nb::handle internal_mask) {
  return convert_argument("internal_mask", [&] { return to_mask_words(internal_mask); });
}

nb::list to_list(const std::vector<std::uint32_t>& values) {
  nb::list out;
  for (std::uint32_t v : values) out.append(v);
  return out;
}

template <std::size_t (VocabPartition::*Length)() const>
std::size_t length_of(const PyVocabPartition& self) {
  BorrowFlag::Shared borrow(self.borrow);
  return (self.partition.*Length)();
}

template <GrammarSourceKind Kind>
PyVocabPartition compile_kind(nb::handle text, nb::handle vocab, nb::handle strategy) {
  return compile(Kind, Kind == GrammarSourceKind::JsonSchema ? "schema" : "source", text, vocab, strategy);
}

}  // namespace

void register_vocab_partition(nb::module_ module) {
  nb::class_<PyVocabPartition>(module, "VocabPartition", nb::is_final(), nb::type_slots(no_constructor_slots), "")
      .def_static("from_json_schema", &compile_kind<GrammarSourceKind::JsonSchema>, nb::arg("schema").none(),
                  nb::arg("vocab").none(), nb::arg("strategy").none() = nb::none(),
                  nb::sig("def from_json_schema(schema, vocab, strategy=None)"))
      .def_static("from_ebnf", &compile_kind<GrammarSourceKind::Ebnf>, nb::arg("source").none(),
                  nb::arg("vocab").none(), nb::arg("strategy").none() = nb::none(),
                  nb::sig("def from_ebnf(source, vocab, strategy=None)"))
      .def_static("from_lark", &compile_kind<GrammarSourceKind::Lark>, nb::arg("source").none(),
                  nb::arg("vocab").none(), nb::arg("strategy").none() = nb::none(),
                  nb::sig("def from_lark(source, vocab, strategy=None)"))
      .def_static("from_qlor", &compile_kind<GrammarSourceKind::Qlor>, nb::arg("source").none(),
                  nb::arg("vocab").none(), nb::arg("strategy").none() = nb::none(),
                  nb::sig("def from_qlor(source, vocab, strategy=None)"))
      .def_prop_ro("num_classes", &length_of<&VocabPartition::num_classes>, "")
      .def_prop_ro("internal_mask_len", &length_of<&VocabPartition::internal_mask_len>, "")
      .def_prop_ro("original_mask_len", &length_of<&VocabPartition::original_mask_len>, "")
      .def(
          "class_of",
          [](const PyVocabPartition& self, nb::handle token_id) {
            BorrowFlag::Shared borrow(self.borrow);
            return self.partition.class_of(convert_argument("token_id", [&] { return to_token_id(token_id); }));
          },
          nb::arg("token_id").none(), nb::sig("def class_of(self, token_id)"))
      .def(
          "representative",
          [](const PyVocabPartition& self, nb::handle class_id) {
            BorrowFlag::Shared borrow(self.borrow);
            return self.partition.representative(convert_argument("class_id", [&] { return to_token_id(class_id); }));
          },
          nb::arg("class_id").none(), nb::sig("def representative(self, class_id)"))
      .def(
          "classes",
          [](const PyVocabPartition& self) {
            BorrowFlag::Shared borrow(self.borrow);
            nb::list out;
            for (const std::vector<std::uint32_t>& members : self.partition.classes()) out.append(to_list(members));
            return out;
          },
          nb::sig("def classes(self)"))
      .def(
          "original_to_class",
          [](const PyVocabPartition& self) {
            BorrowFlag::Shared borrow(self.borrow);
            return to_list(self.partition.original_to_class());
          },
          nb::sig("def original_to_class(self)"))
      .def(
          "expand_mask",
          [](const PyVocabPartition& self, nb::handle internal_mask) {
            BorrowFlag::Shared borrow(self.borrow);
            return to_list(self.partition.expand_mask(internal_words(internal_mask)));
          },
          nb::arg("internal_mask").none(), nb::sig("def expand_mask(self, internal_mask)"))
      .def(
          "fill_expanded_mask",
          [](const PyVocabPartition& self, nb::handle internal_mask, nb::handle bitmask) {
            BorrowFlag::Shared borrow(self.borrow);
            const std::vector<std::uint64_t> words = internal_words(internal_mask);
            MaskBuffer buffer(bitmask);
            self.partition.fill_expanded_mask(words, buffer.words());
          },
          nb::arg("internal_mask").none(), nb::arg("bitmask").none(),
          nb::sig("def fill_expanded_mask(self, internal_mask, bitmask)"));
}

}  // namespace quenlor::python
