// Component token coordinates: see token_coordinates.h.
#include "compiler/composition/token_coordinates.h"

#include <algorithm>
#include <map>
#include <optional>

#include "compiler/switches.h"
#include "runtime/constraint/token_space.h"

namespace quenlor::compiler {
namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFF;

// One component's internal token per original token, with its domain size.
struct Classes {
  bool explicit_partition = false;
  std::vector<std::uint32_t> map;  // kNone where the component knows no token
  std::size_t count = 0;
  std::uint32_t of(std::uint32_t token) const { return token < map.size() ? map[token] : kNone; }
};

class Builder {
 public:
  Builder(const std::vector<Classes>& classes, std::size_t n) : classes_(classes) {
    out_.original_to_coordinate.assign(n, kNone);
    for (const Classes& c : classes) out_.component_class_to_coordinates.emplace_back(c.count);
  }
  // A coordinate for the tokens, with per component its class (kNone: none).
  std::optional<std::string> add(const std::vector<std::uint32_t>& tokens, const std::vector<std::uint32_t>& keys) {
    if (tokens.empty() || std::all_of(keys.begin(), keys.end(), [](std::uint32_t k) { return k == kNone; })) {
      return std::nullopt;
    }
    return add_always(tokens, keys);
  }
  // The same even when no component knows the tokens.
  std::optional<std::string> add_always(const std::vector<std::uint32_t>& tokens,
                                        const std::vector<std::uint32_t>& keys) {
    const auto c = static_cast<std::uint32_t>(out_.coordinate_to_tokens.size());
    for (std::uint32_t t : tokens) out_.original_to_coordinate[t] = c;
    for (std::size_t k = 0; k < keys.size(); ++k) {
      if (keys[k] == kNone) continue;
      if (keys[k] >= classes_[k].count) return outside(k, keys[k]);
      out_.component_class_to_coordinates[k][keys[k]].push_back(c);
    }
    out_.coordinate_representative.push_back(tokens.front());
    out_.coordinate_to_tokens.push_back(tokens);
    return std::nullopt;
  }
  static std::string outside(std::size_t component, std::uint32_t token_class) {
    return "component " + std::to_string(component) + " token class " + std::to_string(token_class) +
           " lies outside its internal token domain";
  }
  DirectComponentTokenCoordinates take() && { return std::move(out_); }

 private:
  const std::vector<Classes>& classes_;
  DirectComponentTokenCoordinates out_;
};

// Tokens bucketed by the child's class, buckets in ascending class order,
// the tokens without a class last.
std::optional<std::string> add_child_buckets(Builder& builder, const Classes& child, std::uint32_t parent_class,
                                             const std::vector<std::uint32_t>& tokens, bool dense,
                                             std::vector<std::vector<std::uint32_t>>& buckets,
                                             std::vector<std::uint32_t>& touched) {
  std::vector<std::uint32_t> unmapped;
  if (dense) {
    for (std::uint32_t t : tokens) {
      const std::uint32_t c = child.of(t);
      if (c == kNone) {
        unmapped.push_back(t);
        continue;
      }
      if (c >= child.count) return Builder::outside(1, c);
      if (buckets[c].empty()) touched.push_back(c);
      buckets[c].push_back(t);
    }
    std::sort(touched.begin(), touched.end());
    std::optional<std::string> failure;
    for (std::uint32_t c : touched) {
      if (!failure) failure = builder.add(buckets[c], {parent_class, c});
      buckets[c].clear();
    }
    touched.clear();
    if (failure) return failure;
  } else {
    std::map<std::uint32_t, std::vector<std::uint32_t>> by_class;
    for (std::uint32_t t : tokens) {
      const std::uint32_t c = child.of(t);
      (c == kNone ? unmapped : by_class[c]).push_back(t);
    }
    for (const auto& [c, members] : by_class) {
      if (auto failure = builder.add(members, {parent_class, c})) return failure;
    }
  }
  return builder.add(unmapped, {parent_class, kNone});
}

}  // namespace

Expected<DirectComponentTokenCoordinates, std::string> build_direct_component_token_coordinates(
    std::span<const runtime::Constraint* const> components, std::span<const std::uint32_t> tokens) {
  const std::size_t n = tokens.empty() ? 0 : std::size_t{tokens.back()} + 1;
  std::vector<bool> present(n, false);
  for (std::uint32_t t : tokens) present[t] = true;
  std::vector<Classes> classes;
  for (const runtime::Constraint* component : components) {
    Classes c;
    c.explicit_partition = runtime::has_internal_token_map(*component);
    if (c.explicit_partition) {
      c.map = runtime::original_token_map_entries(*component);
      c.count = runtime::internal_token_count(*component);
    } else {
      c.count = n;
    }
    classes.push_back(std::move(c));
  }
  Builder builder(classes, n);
  const auto done = [&](std::optional<std::string> failure, bool identity)
      -> Expected<DirectComponentTokenCoordinates, std::string> {
    if (failure) return Unexpected(std::move(*failure));
    DirectComponentTokenCoordinates out = std::move(builder).take();
    out.identity = identity;
    return out;
  };
  std::vector<std::uint32_t> keys(classes.size());
  std::optional<std::string> failure;

  // Identity road: some component has no partition of its own.
  if (!std::all_of(classes.begin(), classes.end(), [](const Classes& c) { return c.explicit_partition; })) {
    for (std::uint32_t t : tokens) {
      for (std::size_t k = 0; k < classes.size(); ++k) keys[k] = classes[k].explicit_partition ? classes[k].of(t) : t;
      if ((failure = builder.add_always({t}, keys))) break;
    }
    return done(std::move(failure), true);
  }

  const auto& groups = runtime::internal_token_groups(*components[0]);
  const auto parent_tokens_of = [&](const std::vector<std::uint32_t>& group) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t t : group) {
      if (t < n && present[t]) out.push_back(t);
    }
    return out;
  };
  std::vector<std::uint32_t> unmapped;
  for (std::uint32_t t : tokens) {
    if (classes[0].of(t) == kNone) unmapped.push_back(t);
  }

  if (classes.size() == 2) {
    const bool singleton_fast = !token_coord_singleton_fast_disabled();
    const bool dense = !token_coord_dense_child_buckets_disabled();
    std::vector<std::vector<std::uint32_t>> buckets(dense ? classes[1].count : 0);
    std::vector<std::uint32_t> touched;
    for (std::uint32_t g = 0; g < groups.size() && !failure; ++g) {
      if (singleton_fast && groups[g].size() == 1) {
        const std::uint32_t t = groups[g][0];
        if (t < n && present[t]) failure = builder.add({t}, {g, classes[1].of(t)});
        continue;
      }
      failure = add_child_buckets(builder, classes[1], g, parent_tokens_of(groups[g]), dense, buckets, touched);
    }
    if (!failure) failure = add_child_buckets(builder, classes[1], kNone, unmapped, dense, buckets, touched);
    return done(std::move(failure), false);
  }

  if (groups.empty()) return Unexpected(std::string("composed parent has no explicit internal-token partition"));
  // General road: tokens keyed by their classes in the other components.
  const auto add_keyed = [&](std::uint32_t parent_class, const std::vector<std::uint32_t>& members) {
    std::map<std::vector<std::uint32_t>, std::vector<std::uint32_t>> by_key;
    for (std::uint32_t t : members) {
      std::vector<std::uint32_t> key;
      for (std::size_t k = 1; k < classes.size(); ++k) key.push_back(classes[k].of(t));
      by_key[std::move(key)].push_back(t);
    }
    for (const auto& [key, group_tokens] : by_key) {
      std::vector<std::uint32_t> all{parent_class};
      all.insert(all.end(), key.begin(), key.end());
      if (auto error = builder.add(group_tokens, all)) return error;
    }
    return std::optional<std::string>();
  };
  for (std::uint32_t g = 0; g < groups.size() && !failure; ++g) failure = add_keyed(g, parent_tokens_of(groups[g]));
  if (!failure) failure = add_keyed(kNone, unmapped);
  return done(std::move(failure), false);
}

}  // namespace quenlor::compiler
