// Scanner-coordinate transport maps: the map of raw tokenizer states that a
// swap certificate of two terminals provides, in the shape it was found in
// (a plain array, a projection through state classes with the swapped
// classes as overrides, the same through a fine and a coarse quotient, or a
// composition of two maps). Every array is shared by reference count; a
// clone shares them, and later stages compare arrays by address, so maps are
// never copied into new arrays unless `materialized` is asked for.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace quenlor::terminal_dwa::terminal_interchange {

using SharedU32Array = std::shared_ptr<const std::vector<std::uint32_t>>;
// (class, image class) remappings, sorted by class, each class at most once.
using SharedOverrides = std::shared_ptr<const std::vector<std::pair<std::uint32_t, std::uint32_t>>>;

class TransportScannerStateMap;
using SharedTransportScannerStateMap = std::shared_ptr<const TransportScannerStateMap>;

class TransportScannerStateMap {
 public:
  // The image of s is array[s]; the domain is the array's length.
  struct Materialized {
    SharedU32Array array;
  };
  // exit[override(entry[s])].
  struct Projection {
    std::uint64_t domain = 0;
    SharedU32Array entry;  // raw state -> class
    SharedU32Array exit;   // class -> raw state (its representative)
    SharedOverrides overrides;
  };
  // exit[override(middle[entry[s]])]; the representatives of the fine
  // classes are kept for the stages that walk them.
  struct TwoLevelProjection {
    std::uint64_t domain = 0;
    SharedU32Array entry;            // raw state -> fine class
    SharedU32Array representatives;  // fine class -> raw state
    SharedU32Array middle;           // fine class -> coarse class
    SharedOverrides overrides;       // on coarse classes
    SharedU32Array exit;             // coarse class -> raw state
  };
  // outer(inner(s)); the domain is the outer map's.
  struct Composition {
    SharedTransportScannerStateMap outer;
    SharedTransportScannerStateMap inner;
  };
  using Shape = std::variant<Materialized, Projection, TwoLevelProjection, Composition>;

  explicit TransportScannerStateMap(Shape shape);
  TransportScannerStateMap(const TransportScannerStateMap&) = default;
  TransportScannerStateMap(TransportScannerStateMap&&) = default;
  TransportScannerStateMap& operator=(const TransportScannerStateMap&) = default;
  TransportScannerStateMap& operator=(TransportScannerStateMap&&) = default;
  // Releases the compositions it alone holds one at a time, so that a long
  // chain does not recurse once per link.
  ~TransportScannerStateMap();

  const Shape& shape() const { return shape_; }
  std::uint64_t domain_size() const { return domain_; }
  // The image of one raw state; an index outside an array stops with an
  // invariant failure.
  std::uint32_t scanner_state(std::uint32_t state) const;
  // A copy sharing every array.
  TransportScannerStateMap clone() const { return *this; }
  // One image per state of the domain: the stored array itself for
  // `Materialized`, else a new array. Maps are equal when these are.
  SharedU32Array materialized() const;
  // outer after inner; unequal domains stop with "TI scanner-coordinate
  // composition requires equal state domains".
  static SharedTransportScannerStateMap compose(SharedTransportScannerStateMap outer,
                                                SharedTransportScannerStateMap inner);
  // Appends the atoms of `map` in application order (a composition's inner
  // atoms, then its outer ones; any other shape is itself). Walks with an
  // explicit stack, so deep compositions cannot exhaust the thread's stack.
  static void append_atomic_transforms(const SharedTransportScannerStateMap& map,
                                       std::vector<SharedTransportScannerStateMap>& atoms);

 private:
  // Mutable only for the destructor, which takes the children of the
  // compositions it is the last owner of.
  mutable Shape shape_;
  // Kept so that composing onto a long chain stays constant time.
  std::uint64_t domain_ = 0;
};

// One transport mode: a scanner map and, for a member's mode, the pair
// (representative terminal, member terminal).
struct TerminalNwaTransportMode {
  SharedTransportScannerStateMap map;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> member;

  // The identity over n raw states, without a member pair.
  static TerminalNwaTransportMode ordinary(std::uint32_t n);
};

}  // namespace quenlor::terminal_dwa::terminal_interchange
