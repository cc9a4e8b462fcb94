// Rewrites the import runs on the parsed document before anything is loaded.
//
// oneOf coercion: every array-valued "oneOf" becomes an "anyOf" over the
// same branches, so that the anyOf lowering handles them. The walk follows
// schema positions only (keyword members, property maps, unknown members
// holding objects) and copies data members as they are. It builds the new
// document with an explicit work list of (source, destination slot, how to
// read the source); a slot is handed out only once its object stops growing,
// so slots never move.
#include "json_schema/entry/mod.h"

#include <string_view>
#include <vector>

namespace quenlor::json_schema {
namespace {

enum class Position : std::uint8_t {
  Schema,     // an object is a schema; anything else is copied
  OneOrMany,  // a schema, or an array of schemas (also unknown members)
  List,       // an array of schemas; anything else is copied
  Map,        // an object mapping names to schemas; anything else is copied
  Data,       // copied
};

Position position_of(std::string_view name) {
  static constexpr std::string_view kOne[] = {"not",         "if",           "then",           "else",
                                              "items",       "contains",     "contentSchema",  "propertyNames",
                                              "additionalItems", "unevaluatedItems", "additionalProperties",
                                              "unevaluatedProperties"};
  static constexpr std::string_view kList[] = {"allOf", "anyOf", "prefixItems"};
  static constexpr std::string_view kMap[] = {"properties",  "patternProperties", "definitions",
                                              "$defs",       "dependencies",      "dependentSchemas"};
  static constexpr std::string_view kData[] = {"enum", "const", "default", "examples"};
  for (std::string_view n : kOne) {
    if (n == name) return Position::OneOrMany;
  }
  for (std::string_view n : kList) {
    if (n == name) return Position::List;
  }
  for (std::string_view n : kMap) {
    if (n == name) return Position::Map;
  }
  for (std::string_view n : kData) {
    if (n == name) return Position::Data;
  }
  return Position::OneOrMany;
}

struct Task {
  const JsonValue* source;
  JsonValue* slot;
  Position position;
};

class Coercion {
 public:
  JsonValue run(const JsonValue& value) {
    JsonValue result;
    tasks_.push_back({&value, &result, Position::Schema});
    while (!tasks_.empty()) {
      Task task = tasks_.back();
      tasks_.pop_back();
      step(task);
    }
    return result;
  }

 private:
  void step(const Task& task) {
    const JsonValue& source = *task.source;
    switch (task.position) {
      case Position::Data: *task.slot = source; return;
      case Position::Schema:
        if (source.is_object()) return schema(source.as_object(), *task.slot);
        *task.slot = source;
        return;
      case Position::OneOrMany:
        if (source.is_object()) return schema(source.as_object(), *task.slot);
        if (source.is_array()) return list(source.as_array(), *task.slot);
        *task.slot = source;
        return;
      case Position::List:
        if (source.is_array()) return list(source.as_array(), *task.slot);
        *task.slot = source;
        return;
      case Position::Map:
        if (!source.is_object()) {
          *task.slot = source;
          return;
        }
        *task.slot = JsonValue::object({});
        JsonObject& out = task.slot->as_object();
        for (const auto& [name, value] : source.as_object()) out.set(name, JsonValue());
        for (std::size_t i = 0; i < out.size(); ++i) {
          tasks_.push_back({&source.as_object().at(i).second, &out.value_at(i), Position::Schema});
        }
        return;
    }
  }

  // An array whose elements are each read as a schema, placed in `slot`.
  void list(const JsonValue::Array& items, JsonValue& slot) {
    slot = JsonValue::array(JsonValue::Array(items.size()));
    JsonValue::Array& out = slot.as_array();
    for (std::size_t i = 0; i < items.size(); ++i) tasks_.push_back({&items[i], &out[i], Position::Schema});
  }

  void schema(const JsonObject& source, JsonValue& slot) {
    slot = JsonValue::object({});
    JsonObject& out = slot.as_object();
    // Member positions in `out`, filled once `out` has its final shape.
    struct Pending {
      std::size_t index;
      const JsonValue* source;
      Position position;
    };
    std::vector<Pending> pending;
    const JsonValue* one_of = nullptr;
    for (const auto& [name, value] : source) {
      if (name == "oneOf") {
        one_of = &value;
        continue;
      }
      out.set(name, JsonValue());
      pending.push_back({out.size() - 1, &value, position_of(name)});
    }

    const JsonValue::Array* branches = nullptr;  // the oneOf branches to rewrite into `target`
    if (one_of != nullptr && !one_of->is_array()) {
      out.set("oneOf", *one_of);
    } else if (one_of != nullptr) {
      branches = &one_of->as_array();
      JsonValue any_of = JsonValue::array(JsonValue::Array(branches->size()));
      if (!out.contains("anyOf")) {
        out.set("anyOf", std::move(any_of));
      } else {
        JsonObject wrapper;
        wrapper.set("anyOf", std::move(any_of));
        const JsonValue* all_of = source.find("allOf");
        JsonValue::Array items;
        if (all_of != nullptr && all_of->is_array()) {
          // The rewritten allOf list gains the wrapper at its end: its own
          // elements are filled below, not by the member's pending entry.
          items.resize(all_of->as_array().size());
        }
        items.push_back(JsonValue::object(std::move(wrapper)));
        out.set("allOf", JsonValue::array(std::move(items)));
        for (Pending& p : pending) {
          if (out.at(p.index).first == "allOf") {
            p.position = all_of->is_array() ? Position::List : Position::Data;
            if (all_of->is_array()) {
              JsonValue::Array& list_out = out.find("allOf")->as_array();
              for (std::size_t i = 0; i < all_of->as_array().size(); ++i) {
                tasks_.push_back({&all_of->as_array()[i], &list_out[i], Position::Schema});
              }
            }
            p.source = nullptr;  // filled above, or replaced in place
          }
        }
      }
    }

    for (const Pending& p : pending) {
      if (p.source != nullptr) tasks_.push_back({p.source, &out.value_at(p.index), p.position});
    }
    if (branches != nullptr) {
      JsonValue* any_of = out.find("anyOf");
      if (source.contains("anyOf")) {
        JsonValue::Array& all_of = out.find("allOf")->as_array();
        any_of = all_of.back().as_object().find("anyOf");
      }
      JsonValue::Array& target = any_of->as_array();
      for (std::size_t i = 0; i < branches->size(); ++i) {
        tasks_.push_back({&(*branches)[i], &target[i], Position::Schema});
      }
    }
  }

  std::vector<Task> tasks_;
};

}  // namespace

JsonValue coerce_one_of_to_any_of_schema_node(const JsonValue& value) { return Coercion().run(value); }

}  // namespace quenlor::json_schema
