// Evaluation of scanner-coordinate transport maps. A composition is walked
// as its list of atoms in application order, never by recursion, so chains
// of any length evaluate on a bounded stack.
#include "quenlor/terminal_dwa/terminal_interchange/transport_map.h"

#include <algorithm>
#include <numeric>
#include <string>

#include "quenlor/invariant/invariant.h"

namespace quenlor::terminal_dwa::terminal_interchange {
namespace {

std::uint32_t at(const SharedU32Array& array, std::uint64_t index) {
  QUENLOR_INVARIANT(array != nullptr && index < array->size(),
                    "TI scanner map index " + std::to_string(index) + " out of range");
  return (*array)[index];
}

std::uint32_t overridden(const SharedOverrides& overrides, std::uint32_t cls) {
  if (overrides == nullptr) return cls;
  const auto it = std::lower_bound(overrides->begin(), overrides->end(), cls,
                                   [](const auto& entry, std::uint32_t key) { return entry.first < key; });
  return it != overrides->end() && it->first == cls ? it->second : cls;
}

// The image of s under one map that is not a composition.
std::uint32_t atom_image(const TransportScannerStateMap::Shape& shape, std::uint32_t s) {
  if (const auto* m = std::get_if<TransportScannerStateMap::Materialized>(&shape)) return at(m->array, s);
  if (const auto* p = std::get_if<TransportScannerStateMap::Projection>(&shape)) {
    return at(p->exit, overridden(p->overrides, at(p->entry, s)));
  }
  const auto& t = std::get<TransportScannerStateMap::TwoLevelProjection>(shape);
  return at(t.exit, overridden(t.overrides, at(t.middle, at(t.entry, s))));
}

}  // namespace

TransportScannerStateMap::~TransportScannerStateMap() {
  auto* top = std::get_if<Composition>(&shape_);
  if (top == nullptr) return;
  std::vector<SharedTransportScannerStateMap> orphans;
  orphans.push_back(std::move(top->outer));
  orphans.push_back(std::move(top->inner));
  while (!orphans.empty()) {
    SharedTransportScannerStateMap next = std::move(orphans.back());
    orphans.pop_back();
    // A sole owner's children are taken before it dies, so its own
    // destructor finds nothing to release.
    if (next.use_count() != 1) continue;
    if (auto* c = std::get_if<Composition>(&next->shape_)) {
      orphans.push_back(std::move(c->outer));
      orphans.push_back(std::move(c->inner));
    }
  }
}

TransportScannerStateMap::TransportScannerStateMap(Shape shape) : shape_(std::move(shape)) {
  if (const auto* m = std::get_if<Materialized>(&shape_)) {
    QUENLOR_INVARIANT(m->array != nullptr, "TI scanner map needs its array");
    domain_ = m->array->size();
  } else if (const auto* p = std::get_if<Projection>(&shape_)) {
    domain_ = p->domain;
  } else if (const auto* t = std::get_if<TwoLevelProjection>(&shape_)) {
    domain_ = t->domain;
  } else {
    const auto& c = std::get<Composition>(shape_);
    QUENLOR_INVARIANT(c.outer != nullptr && c.inner != nullptr, "TI scanner map composition needs both maps");
    domain_ = c.outer->domain_;
  }
}

void TransportScannerStateMap::append_atomic_transforms(const SharedTransportScannerStateMap& map,
                                                        std::vector<SharedTransportScannerStateMap>& atoms) {
  // Popping inner before outer gives application order.
  std::vector<SharedTransportScannerStateMap> pending{map};
  while (!pending.empty()) {
    SharedTransportScannerStateMap next = std::move(pending.back());
    pending.pop_back();
    if (const auto* c = std::get_if<Composition>(&next->shape_)) {
      pending.push_back(c->outer);
      pending.push_back(c->inner);
    } else {
      atoms.push_back(std::move(next));
    }
  }
}

std::uint32_t TransportScannerStateMap::scanner_state(std::uint32_t state) const {
  if (!std::holds_alternative<Composition>(shape_)) return atom_image(shape_, state);
  const auto& c = std::get<Composition>(shape_);
  std::vector<SharedTransportScannerStateMap> atoms;
  append_atomic_transforms(c.inner, atoms);
  append_atomic_transforms(c.outer, atoms);
  for (const SharedTransportScannerStateMap& atom : atoms) state = atom_image(atom->shape_, state);
  return state;
}

SharedU32Array TransportScannerStateMap::materialized() const {
  if (const auto* m = std::get_if<Materialized>(&shape_)) return m->array;
  std::vector<std::uint32_t> images(domain_size());
  std::iota(images.begin(), images.end(), std::uint32_t{0});
  std::vector<SharedTransportScannerStateMap> atoms;
  if (const auto* c = std::get_if<Composition>(&shape_)) {
    append_atomic_transforms(c->inner, atoms);
    append_atomic_transforms(c->outer, atoms);
    for (const SharedTransportScannerStateMap& atom : atoms) {
      for (std::uint32_t& image : images) image = atom_image(atom->shape_, image);
    }
  } else {
    for (std::uint32_t& image : images) image = atom_image(shape_, image);
  }
  return std::make_shared<const std::vector<std::uint32_t>>(std::move(images));
}

SharedTransportScannerStateMap TransportScannerStateMap::compose(SharedTransportScannerStateMap outer,
                                                                 SharedTransportScannerStateMap inner) {
  QUENLOR_INVARIANT(outer != nullptr && inner != nullptr && outer->domain_size() == inner->domain_size(),
                    "TI scanner-coordinate composition requires equal state domains");
  return std::make_shared<const TransportScannerStateMap>(Composition{std::move(outer), std::move(inner)});
}

TerminalNwaTransportMode TerminalNwaTransportMode::ordinary(std::uint32_t n) {
  std::vector<std::uint32_t> identity(n);
  std::iota(identity.begin(), identity.end(), std::uint32_t{0});
  return TerminalNwaTransportMode{
      std::make_shared<const TransportScannerStateMap>(TransportScannerStateMap::Materialized{
          std::make_shared<const std::vector<std::uint32_t>>(std::move(identity))}),
      std::nullopt};
}

}  // namespace quenlor::terminal_dwa::terminal_interchange
