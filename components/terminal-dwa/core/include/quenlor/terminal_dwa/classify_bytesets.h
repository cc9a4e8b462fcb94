// One compile's tokenizer summarised once for every vocabulary partition:
// per terminal the bytes that can occur in, begin and end its lexemes (the
// classification and the L2P routing bound boundary byte pairs with them),
// the transitions in dense, per-byte and reverse per-byte forms, and per
// state its accepted and possible-future terminals.
//
// Everything is immutable after `build` except the route-setup cache, which
// the L2P routing fills under its own mutex. The value lives in a once-cell
// owned by the compile; callers without a cell build a private value.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "quenlor/fork_safe/mutex.h"
#include "quenlor/fork_safe/once_value.h"
#include "quenlor/base/bitset.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/base/u8set.h"
#include "quenlor/terminal_dwa/settings.h"

namespace quenlor::terminal_dwa {

struct CoreSettings;  // quenlor/terminal_dwa/settings.h

struct ActiveL2pRouteSetup;

// The sources of one byte's transitions grouped by target: group i (targets
// in order of first appearance) is sources[offsets[i] .. offsets[i + 1]),
// in input order. A byte without transitions has three empty lists.
struct ReverseByteTransitions {
  std::vector<std::uint32_t> targets;
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint32_t> sources;
};

using ByteTransitions = std::vector<std::pair<std::uint32_t, std::uint32_t>>;  // (source, target)

std::vector<ReverseByteTransitions> build_reverse_transitions_by_byte(std::span<const ByteTransitions> by_byte,
                                                                      std::uint32_t num_states);

// Route setups of one compile, keyed by (active terminal words, bit length,
// address of the disallowed-follow map). A stored setup holds a reference to
// its map, so the address cannot be reused while the entry lives.
class RouteSetupCache {
 public:
  using Key = std::tuple<std::vector<std::uint64_t>, std::uint64_t, const void*>;
  std::shared_ptr<const ActiveL2pRouteSetup> find(const Key& key) const;
  // Stores `setup` unless the key already holds one; returns the stored one.
  std::shared_ptr<const ActiveL2pRouteSetup> insert(Key key, std::shared_ptr<const ActiveL2pRouteSetup> setup);
  std::size_t size() const;

 private:
  mutable fork_safe::Mutex mutex_;
  std::map<Key, std::shared_ptr<const ActiveL2pRouteSetup>> entries_;
};

struct SharedClassifyBytesets {
  std::uint32_t num_terminals = 0;  // T
  std::uint32_t num_states = 0;     // S, the physical states
  std::uint64_t words_per_terminal_set = 0;  // ceil(T / 64)
  std::vector<base::U8Set> terminal_bytes;        // T
  std::vector<base::U8Set> terminal_first_bytes;  // T
  std::vector<base::U8Set> terminal_last_bytes;   // T
  // Byte-major: the target of s on b at b * S + s, lexer::NO_TRANSITION for
  // none; a target may be a virtual runtime's state (>= S).
  std::vector<std::uint32_t> dense_transitions;
  std::array<ByteTransitions, 256> transitions_by_byte;  // sources ascending
  // 256 entries; empty when the tokenizer has epsilon transitions.
  std::vector<ReverseByteTransitions> reverse_transitions_by_byte;
  std::vector<std::uint8_t> state_accepts;         // S
  std::vector<std::uint64_t> state_future_words;   // S * W
  std::vector<std::uint32_t> state_first_future_terminal;  // S; NO_TRANSITION when none
  // The output index terminal interchangeability shares without copying:
  // per state its matched and possible-future terminals, ascending (no
  // entries at all, not S empty ones, with
  // QUENLOR_DISABLE_CLASSIFY_TI_OUTPUT_INDEX), and per terminal its matching
  // and possible-future states, ascending (T lists; the future ones empty
  // with the index off).
  using SharedLists = std::shared_ptr<const std::vector<std::vector<std::uint32_t>>>;
  SharedLists state_matched_terminal_lists = std::make_shared<const std::vector<std::vector<std::uint32_t>>>();
  SharedLists state_future_terminal_lists = std::make_shared<const std::vector<std::vector<std::uint32_t>>>();
  SharedLists terminal_matching_states = std::make_shared<const std::vector<std::vector<std::uint32_t>>>();
  SharedLists terminal_future_states = std::make_shared<const std::vector<std::vector<std::uint32_t>>>();
  std::shared_ptr<RouteSetupCache> route_setup_cache = std::make_shared<RouteSetupCache>();

  // Scans the tokenizer's physical states; a virtual runtime's terminal gets
  // its whole byte support in all three byte sets. Profile line with
  // QUENLOR_PROFILE_COMPILE or QUENLOR_PROFILE_TOKENIZER_TIMING.
  static SharedClassifyBytesets build(const lexer::Tokenizer& tokenizer, std::uint32_t num_terminals);
  static SharedClassifyBytesets build(const lexer::Tokenizer& tokenizer, std::uint32_t num_terminals,
                                      const CoreSettings& settings);

  std::span<const std::uint64_t> future_row(std::uint32_t state) const {
    return std::span<const std::uint64_t>(state_future_words).subspan(state * words_per_terminal_set,
                                                                      words_per_terminal_set);
  }
  // Whether the state's possible-future row meets `set` (over the common
  // words); true for a virtual runtime's state, which has no row.
  bool future_meets(std::uint32_t state, const base::BitSet& set) const;
  std::uint32_t dense_step(std::uint32_t state, std::uint8_t byte) const {
    return dense_transitions[static_cast<std::size_t>(byte) * num_states + state];
  }
};

// The compile's once-cell.
using SharedClassifyCell = fork_safe::OnceValue<SharedClassifyBytesets>;

// The cell's value, built from (tokenizer, T) by its first user; a cell
// built for another terminal or state count raises
// InternalInvariantViolation.
const SharedClassifyBytesets& shared_classify_bytesets(const SharedClassifyCell& cell, const lexer::Tokenizer& tokenizer,
                                                       std::uint32_t num_terminals);
// Fills the cell under the compile's settings.
void prewarm_shared_classify_cache(const lexer::Tokenizer& tokenizer, std::uint32_t num_terminals,
                                   const SharedClassifyCell& cell, const CoreSettings& settings);

// Milliseconds since `start`, for the profile lines.
inline double classify_ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace quenlor::terminal_dwa
