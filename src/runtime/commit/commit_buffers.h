// The scratch one state's commits reuse: tokenizer scan buffers, the
// admission and mask-equality memos, the offset queues and the in-place
// frontier. Owned by one state, never shared with a clone.
#pragma once

#include <algorithm>
#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <absl/container/btree_map.h>
#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "quenlor/base/bitset.h"
#include "quenlor/glr/gss/lower.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "runtime/commit/flat_frontier.h"
#include "runtime/position/parser_state_map.h"
#include "runtime/switches.h"

namespace quenlor::runtime::template_advance {
class TemplateAdvanceRuntime;
}  // namespace quenlor::runtime::template_advance

namespace quenlor::runtime {

struct Constraint;

// The tokenizer states a commit writes into the future-terminal records of
// one terminal, in end-state order.
using WrittenStates = absl::InlinedVector<std::uint32_t, 4>;
using CountedTerminals = absl::InlinedVector<std::uint32_t, 2>;

// Tokenizer scratch of the allocation-free scan: three buffers sized once and
// never grown; a scan that would outgrow them fails instead.
struct ReusableTokenizerExecScratch {
  std::vector<std::uint32_t> states;
  std::vector<std::uint32_t> next_states;
  std::vector<lexer::TokenizerMatch> matches;
  std::size_t capacity = 0;

  static ReusableTokenizerExecScratch with_capacity(std::size_t n);
};

// What the end-state liveness test learned about one stack graph: the
// terminals put through the exact batched admission (`tried`), the subset it
// admitted, and the last answers of the single test by future-terminal set.
// The handle keeps the graph, and so its identity, alive.
struct ParserAdmissionCacheEntry {
  static constexpr std::size_t kSingleResults = 8;
  ParserGss stacks;
  base::BitSet tried;
  base::BitSet admitted;
  absl::InlinedVector<std::pair<base::BitSet, bool>, kSingleResults> single_results;  // oldest first
};

// A pair of lexer states proven to give one mask under stacks that admit
// exactly the terminals `admitted` (lo below or equal to hi). `graph`, when
// kept, is the stack graph the pair was proven under: equal stacks admit
// the same terminals, so a later commit over that graph finds the pair
// before computing its admitted set.
struct ParserRelativeMaskEqCacheEntry {
  base::BitSet admitted;
  std::uint32_t lo = 0;
  std::uint32_t hi = 0;
  std::optional<ParserGss> graph;
};

// `nodes` (not empty) united one after another, as a fold without a memo
// unites them.
glr::LowerPtr unite_lower_nodes(std::span<const glr::LowerPtr> nodes);

// The first `size()` nodes of a list that fold runs share: a run that goes
// on from the last scan's run appends to the list in place while no other
// run has appended past its nodes, and copies them first otherwise, so a
// run growing by a node a scan costs that node, not a copy of the run.
class SharedNodePrefix {
 public:
  std::span<const glr::LowerPtr> view() const {
    if (nodes_ == nullptr) return {};
    return std::span<const glr::LowerPtr>(*nodes_).first(size_);
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const glr::LowerPtr& operator[](std::size_t k) const { return (*nodes_)[k]; }
  const glr::LowerPtr& back() const { return (*nodes_)[size_ - 1]; }
  // The first `k` nodes (k at most size()), sharing the list.
  SharedNodePrefix first(std::size_t k) const {
    SharedNodePrefix out = *this;
    out.size_ = k;
    return out;
  }
  void push_back(glr::LowerPtr node) {
    if (nodes_ == nullptr) {
      nodes_ = std::make_shared<std::vector<glr::LowerPtr>>();
    } else if (nodes_->size() != size_) {
      own();
    }
    nodes_->push_back(std::move(node));
    ++size_;
  }
  // The same nodes in a list of their own.
  void own() {
    if (nodes_ != nullptr) nodes_ = std::make_shared<std::vector<glr::LowerPtr>>(view().begin(), view().end());
  }
  // Copies the nodes into a list of their own when the shared list holds
  // more than twice as many: a run that only loses its newest nodes, scan
  // after scan, would otherwise keep every node it lost alive.
  void shed_unseen() {
    if (nodes_ != nullptr && nodes_->size() > 2 * size_) own();
  }

 private:
  std::shared_ptr<std::vector<glr::LowerPtr>> nodes_;
  std::size_t size_ = 0;
};

// The lower-node unions of one scan's staged folds, kept for the next scan.
// A fold unites, one after another, the lower nodes of the graphs that reach
// one pair under one accumulator. Between commits each count state of a
// counted terminal sends the same graph again, in the same order: the newest
// count adds nodes at the end and, once the counts reach their bound, the
// oldest drops out at the front, so a fold is the last one's nodes from some
// position on, then new ones. A run keeps its nodes in two parts, as a queue
// made of two stacks keeps them: a front with the union of a node and all
// after it in the front (at every kStride-th node), and a back with the
// union of each node and all before it. A fold that goes on from a front
// node walks to the next such union, takes it and the back (the back's whole
// union, or each back node in turn while the back is the shorter side), and
// adds its new nodes to the back; one that starts in the back makes all
// its nodes the new front. A fold then costs a few unions, however many
// nodes it shares with the last, and a front's unions once per front (a run
// kept as the last run's union grown by new nodes stores none, so a fold
// that goes on from inside it unites the front's nodes left). Lower nodes
// are unique by content, so a union taken from a run is the node the walk
// would give.
class FoldMemo {
 public:
  // Nodes kept from one scan, over all its runs; a run that would pass
  // them is not kept.
  static constexpr std::size_t kSteps = 16384;

  // The union of `nodes` (at least two, in arrival order), from the last
  // scan's runs where this fold goes on from one; the fold is kept as a run
  // for the next scan.
  glr::LowerPtr unite(std::span<const glr::LowerPtr> nodes);
  // This scan's runs replace the last scan's.
  void end_scan();
  // The nodes the last scan's runs hold.
  std::size_t held() const { return last_steps_; }
  // The last scan's runs, for a cloned state's first scan (without them it
  // unites every count's nodes anew). The appendable lists are copied: two
  // states on two threads must not append to one list.
  FoldMemo copy_for_clone() const;
  // A fold that makes all its nodes the next front takes the unions that
  // an earlier such front made for the nodes it goes on with, each joined
  // with the union of the nodes after them, instead of uniting every node
  // again (the same nodes: lower nodes are unique by content).
  void reuse_fronts(bool on) { reuse_fronts_ = on; }
  // Such a front makes at once only the unions its fold reads now; the
  // others (the last front's unions joined with the rest, the rest's
  // blocks) are made a few a scan, or when read, so one scan does not pay
  // for the whole front (the same nodes).
  void spread_fronts(bool on) { spread_fronts_ = on; }
  // A front built anew (no earlier front to take unions from) leaves all
  // its unions waiting as well: the fold reads the union of its nodes,
  // which a union from the first node on gives at the cost of the first
  // node's depth a node where the window starts near the stacks' bottom,
  // and the waiting blocks are made from the end a share a scan (the same
  // nodes).
  void spread_new_fronts(bool on) { spread_new_fronts_ = on; }
  // A front that takes the last front's unions takes them from a front
  // built anew too, each joined with the union of the nodes after it,
  // instead of uniting that front's nodes anew on blocks (the same nodes).
  void join_new_fronts(bool on) { join_new_fronts_ = on; }
  // A fold that goes on from a front meets the back's nodes one by one
  // only while that is cheaper by their count and the front union's depth
  // (see kBackDepthShare), and the back's whole union otherwise, not while
  // the back is the shorter side (the same node).
  void back_by_depth(bool on) { back_by_depth_ = on; }

 private:
  // Every kStride-th front node keeps the union of itself and all after
  // it; a front union from any node walks at most kStride - 1 nodes to the
  // next. Each such union is as deep as the nodes and shares little with
  // the next, so a front holds a few rather than one per node.
  static constexpr std::size_t kStride = 16;
  // A fold costs about as many unions as its shorter side (see unite), so
  // a fold that goes on from a front whose back would hold more than an
  // eighth of the front's nodes left makes all its nodes the new front: a
  // front's unions cost about one union per node, paid once per a ninth of
  // the front. A window of K counts sliding by one then costs about K/18
  // unions a scan. A larger share costs fewer, but each rebuild leaves deep
  // unions in the lower-set caches until their slots are reused: against
  // a share of 4, a 5,786-count window held 6 MiB more at 10,000 tokens at
  // 8, 20 MiB at 16 and 140 MiB at 80.
  static constexpr std::size_t kBackShare = 8;
  struct Run {
    // The front is the nodes of `front_nodes` from `front_from` on: a run
    // that goes on from the last one's front shares its nodes rather than
    // copying them each scan. The nodes dropped before `front_from` stay
    // while they are no more than the front's own: a kept run whose front
    // lost more copies what is left (a window that only loses its oldest
    // counts never rebuilds its front).
    std::shared_ptr<const std::vector<glr::LowerPtr>> front_nodes;
    std::size_t front_from = 0;
    // front()[from..] united (null while pending), ascending by `from`, the
    // first below kStride and each next at most kStride on (0, kStride,
    // 2 kStride, ... of the front it was built for); dropped front nodes
    // shift `from`. A pending union is `join` united with `with`, or (no
    // `join`) the `block` nodes from `from` united with the next union, if
    // there is one.
    struct FrontUnion {
      std::size_t from = 0;
      glr::LowerPtr united;
      glr::LowerPtr join, with;
      std::size_t block = 0;
    };
    std::vector<FrontUnion> front_unions;
    // Where the front unions made by a rebuild that took the last front's
    // unions start (kNone for a front built anew); shifted as they are.
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::size_t joined_from = kNone;
    // Levels of waiting blocks (each block's first node's depth) a scan
    // makes besides kPendingPerScan entries: a spread new front's share.
    std::uint64_t pending_levels = 0;
    SharedNodePrefix back;
    SharedNodePrefix back_unions;  // [j]: back[..j] united
    glr::LowerPtr whole;  // every node united
    std::span<const glr::LowerPtr> front() const {
      if (front_nodes == nullptr) return {};
      return std::span<const glr::LowerPtr>(*front_nodes).subspan(front_from);
    }
    void set_front(std::span<const glr::LowerPtr> nodes) {
      front_nodes = std::make_shared<const std::vector<glr::LowerPtr>>(nodes.begin(), nodes.end());
      front_from = 0;
    }
    std::size_t size() const { return front().size() + back.size(); }
    const glr::LowerPtr& at(std::size_t k) const {
      const std::span<const glr::LowerPtr> f = front();
      return k < f.size() ? f[k] : back[k - f.size()];
    }
  };
  // Where the kept runs' first kIndexedNodes nodes and each back's first
  // node sit: their run and position, the first such place; keyed by the
  // node's address, which the run holds. A fold is looked up by its first
  // or second node, which is one of those when it goes on from a run: a
  // window of counts sliding by a token's bytes drops that many of the
  // front's first nodes, or starts where the back does. A fold found
  // nowhere is united without the memo: the same node, at a cost.
  static constexpr std::size_t kIndexedNodes = 32;
  using Index = absl::flat_hash_map<const void*, std::pair<std::size_t, std::size_t>>;
  // The union of the run's front (not empty).
  glr::LowerPtr front_union(Run& run) const;
  // Makes front union `i` of `unions` (over `front`) and the pending ones
  // it needs, or (a spread new front's road) the union of the nodes of its
  // waiting blocks walked from the first, when that is cheaper.
  void make_front_union(std::vector<Run::FrontUnion>& unions, std::span<const glr::LowerPtr> front,
                        std::size_t i) const;
  // Makes up to `n` pending front unions, and blocks while their levels
  // stay within the run's `pending_levels`, the last first (a block needs
  // the union after it).
  void make_pending(Run& run, std::size_t n) const;
  // Pending unions a scan makes on each run that holds some: a rebuild
  // leaves about one a scan until the next rebuild.
  static constexpr std::size_t kPendingPerScan = 2;
  // A spread new front's blocks are all made within about this many scans
  // that go on from it: its folds read unions near its start, which the
  // walk over the nodes up to the first made union gives, at a cost that
  // grows as the start moves away from the stacks' bottom.
  static constexpr std::uint64_t kNewFrontScans = 4;
  // A block costs about its first node's depth in levels merged, times
  // this; a union over consecutive nodes about the first node's depth for
  // each node (measured on deep counted windows).
  static constexpr std::uint64_t kBlockLevelCost = 4;
  // Meeting the back's nodes one by one costs up to about back² / 2 levels
  // where each back node is a level deeper than the last (a window sliding
  // past its bound: every merge walks down to the node before it), and the
  // back's whole union about twice the front union's depth. Measured on a
  // 4,300-count window: back 464, depth 4,298: 476 ms one by one, 24 ms
  // whole; at back 164 31.6 against 19.4 ms. The nodes go one by one while
  // back² < this times the depth.
  static constexpr std::uint64_t kBackDepthShare = 4;
  // A fold whose first node holds the last run's first few nodes (the
  // counts that reached their bound joined a state that goes on without
  // one) and whose other nodes follow that run to its end, then new ones:
  // their union is the last run's union with the first node and the new
  // ones, each a pair the last scan merged one level down. None for any
  // other fold. The fold is kept as a front without unions: a later fold
  // that goes on from inside it unites what it takes one node at a time.
  std::optional<glr::LowerPtr> grown_from_last(std::span<const glr::LowerPtr> nodes) const;
  // How many of the last run's first nodes the first node may hold.
  static constexpr std::size_t kCoveredNodes = 4;
  void keep(Run run);
  bool reuse_fronts_ = true;
  bool spread_fronts_ = true;
  bool spread_new_fronts_ = true;
  bool join_new_fronts_ = true;
  bool back_by_depth_ = true;
  std::vector<Run> last_, current_;
  Index last_index_, current_index_;
  std::size_t last_steps_ = 0;
  std::size_t current_steps_ = 0;
};

// The staged merges' scratch (see commit::StagedMerges): the arrivals of
// one offset, their sort keys and the fold's tables. A state keeps it so a
// commit reuses the capacity the last one grew (a counted terminal sends
// one arrival per count state each commit); emptied of graphs after every
// flush, and of capacity past kKeptArrivals.
struct StagedMergeScratch {
  // An arrival's place in the flush's order: by (target, state, depth),
  // then by arrival.
  struct SortKey {
    std::size_t target;
    std::uint32_t state;
    std::uint32_t depth;
    std::size_t index;  // the arrival's
  };
  struct Arrival {
    std::size_t target;
    std::uint32_t state;
    std::uint32_t depth;
    ParserGss stacks;  // emptied once united into an earlier arrival's
  };
  // One accumulator's fold: its first arrival and the lower nodes of its
  // arrivals, in order.
  struct FoldUnion {
    std::size_t first;
    std::vector<glr::LowerPtr> nodes;
  };
  // Arrivals whose capacity a flush keeps for the next (about 1 MiB over
  // the vectors below).
  static constexpr std::size_t kKeptArrivals = 16384;
  std::vector<Arrival> arrivals, sorted;
  std::vector<SortKey> order, order_scratch;
  std::vector<std::uint8_t> order_piles;
  // The first arrival of each accumulator by the accumulator's hash, and
  // its union; emptied for each pair.
  absl::flat_hash_map<std::size_t, absl::InlinedVector<std::size_t, 2>> fold_by_hash;
  std::vector<FoldUnion> fold_unions;
  // Drops every graph left behind (a flush that raised), and the capacity
  // past the bound.
  void reset();
};

// A counted run's graphs, count 1 first, over a store kept oldest first: a
// new count 1 is appended and the counts past a bound drop by raising `lo_`,
// so a commit's checkpoint shares the store (`View`) instead of copying
// thousands of handles. Only the owner writes, and never a slot a view may
// cover; a copy (a cloned state) gets a store of its own.
class RunGraphs {
 public:
  struct View {
    std::shared_ptr<const std::vector<ParserGss>> store;
    std::size_t lo = 0;
    std::size_t hi = 0;
    std::size_t size() const { return hi - lo; }
    const ParserGss& operator[](std::size_t k) const { return (*store)[hi - 1 - k]; }
  };

  RunGraphs() = default;
  RunGraphs(const RunGraphs& other) { *this = other; }
  RunGraphs& operator=(const RunGraphs& other) {
    if (this != &other) rebuild(other.view(), 0);
    return *this;
  }
  // A moved-from run is empty: its bounds go with the store.
  RunGraphs(RunGraphs&& other) noexcept
      : store_(std::move(other.store_)), lo_(std::exchange(other.lo_, 0)), hi_(std::exchange(other.hi_, 0)) {}
  RunGraphs& operator=(RunGraphs&& other) noexcept {
    if (this != &other) {
      store_ = std::move(other.store_);
      lo_ = std::exchange(other.lo_, 0);
      hi_ = std::exchange(other.hi_, 0);
    }
    return *this;
  }

  std::size_t size() const { return hi_ - lo_; }
  bool empty() const { return hi_ == lo_; }
  const ParserGss& operator[](std::size_t k) const { return (*store_)[hi_ - 1 - k]; }
  const ParserGss& front() const { return (*this)[0]; }
  // Counts 1..n (n at most size()).
  View view(std::size_t n) const { return {store_, hi_ - n, hi_}; }
  View view() const { return view(size()); }
  void clear() {
    store_.reset();
    lo_ = hi_ = 0;
  }
  // A new count 1.
  void push_front(ParserGss graph) {
    // The dropped slots still hold their graphs: past an eighth of the run
    // the store is rebuilt, eight handle copies per count dropped.
    if (lo_ > size() / 8 + 64) rebuild(view(), 0);
    if (!store_) store_ = std::make_shared<std::vector<ParserGss>>();
    store_->push_back(std::move(graph));
    ++hi_;
  }
  // Keeps counts 1..n.
  void resize(std::size_t n) {
    if (n < size()) lo_ = hi_ - n;
  }
  // A count past the last. A count that went back past the bound most often
  // holds the graph the slot below still has.
  void push_back(ParserGss graph) {
    if (lo_ > 0 && (*store_)[lo_ - 1].top() == graph.top()) {
      --lo_;
      return;
    }
    if (lo_ == 0 || store_.use_count() > 1) rebuild(view(), size() / 2 + 16);
    (*store_)[--lo_] = std::move(graph);
  }

 private:
  // A store of its own holding `from` above `room` free slots.
  void rebuild(const View& from, std::size_t room) {
    auto store = std::make_shared<std::vector<ParserGss>>();
    store->reserve(room + from.size());
    store->resize(room);
    if (from.store) store->insert(store->end(), from.store->begin() + from.lo, from.store->begin() + from.hi);
    store_ = std::move(store);
    lo_ = room;
    hi_ = store_->size();
  }

  std::shared_ptr<std::vector<ParserGss>> store_;
  std::size_t lo_ = 0;
  std::size_t hi_ = 0;
};

// The counts of a counted run from count 1 whose lexer states share count
// 1's key (`key`, read from `source`, identity only; null until it is
// there), at most the run's united counts and grown with them. While they
// (at least kCountedRunMin) stop short of the united counts, `apart`
// unites the chained parts of counts 1..`apart_counts`, pushed with the
// run's union, so a mask still seeds them once; else `apart_counts` is 0.
struct CountPrefix {
  const void* source = nullptr;
  std::uint32_t key = 0;
  std::size_t counts = 0;
  ParserGss apart;
  std::size_t apart_counts = 0;

  // `apart` one count on, the run's value pushed (none while not apart).
  ParserGss pushed(std::uint32_t value) const { return apart_counts > 0 ? apart.push(value) : ParserGss(); }
  void drop() {
    source = nullptr;
    counts = 0;
    apart = ParserGss();
    apart_counts = 0;
  }
};

// The run of a counted terminal's count states that the last general commit
// left in the map: counts 1..graphs.size() at tokenizer states `first` on
// (`state_of`: upwards, or downwards where the DFA numbers them so),
// each graph the next count's with `value` pushed (a count started one
// byte later), every one accumulator-free and admitted where it stands.
// A one-byte commit moves such a run on by one count without touching its
// graphs, so their union (`united`, the first `united_counts` graphs) and
// the records they write need one step instead of one per count state.
// Holds graphs the map holds too; dropped with the state.
struct CountedRun {
  const void* runtime = nullptr;  // the unit repeat the states count in; null: no run
  std::uint32_t first = 0;
  // Count k + 1 sits at first - k rather than first + k (physical states
  // only: a virtual unit repeat counts upwards).
  bool downward = false;
  std::uint32_t value = 0;
  // The terminals a count's step completes at width 1, ascending: one on
  // a virtual unit repeat; on physical states, every terminal the states
  // share (an overlapping one's lexeme reads through the same states).
  CountedTerminals terminals;
  RunGraphs graphs;  // count 1 first
  ParserGss united;
  std::size_t united_counts = 0;
  // End states first + 1 .. first + written_counts write `written` for the
  // terminals, each terminal's list after its length (checked one by one as
  // the run grows).
  std::size_t written_counts = 0;
  WrittenStates written;
  // Commits to wait before looking for a run again, after a failed look.
  std::uint32_t wait = 0;
  std::uint32_t misses = 0;
  // Shifts the run served since it was found.
  std::uint32_t shifts = 0;
  // The counts from count 1 that the static mask reads through count 1's
  // table state (`band_table_state`), at most `united_counts` (it grows
  // with the union while the counts read alike); 0 without static tables
  // or for a band too short to pay. While `united_counts` exceeds it,
  // `banded` unites the chained parts of counts 1..band apart.
  std::size_t band = 0;
  std::uint32_t band_table_state = 0;
  ParserGss banded;
  // The counts from count 1 that the dynamic mask reads through count 1's
  // mask state (`key`) in the mask vocabulary (`source`, its identity
  // only), so the mask asks one comparison, not one lookup per count; null
  // `source` until that vocabulary is built (a commit never builds it).
  CountPrefix by_mask_state;
  // The counts from count 1 whose mask states share count 1's horizon class
  // (`key`) in the constraint's HorizonClasses (`source`): far from the
  // bound a physical count has a mask state of its own, yet no token tells
  // it from count 1. Null `source` until a mask has read the classes (a
  // commit never reads them); kept apart only where it reaches further
  // than `by_mask_state`.
  CountPrefix by_class;

  // Without a virtual unit repeat the counts are physical states, whose
  // steps are checked rather than known: per byte, the counts from
  // `checked_first` found to read it as count 1 does (into the next state,
  // the same matches and futures one state on), and whether the count
  // after them failed. The tokenizer does not change, so this outlives a
  // drop of the run while its first state stays.
  std::uint32_t checked_first = 0xFFFFFFFF;
  bool checked_downward = false;
  std::array<std::uint32_t, 256> checked_steps{};
  std::bitset<256> checked_stops;

  // The seal (ParserStateMap::seal) of the map the run was last read from
  // or checked against, every count of `graphs` in it at its count's state;
  // 0 for none.
  std::uint64_t map_seal = 0;

  // Whether `map` is the one the run was last checked against, unchanged.
  bool sealed_in(const ParserStateMap& map) const { return map_seal != 0 && map.sealed() == map_seal; }

  // The state of count k + 1.
  std::uint32_t state_of(std::size_t k) const {
    return downward ? first - static_cast<std::uint32_t>(k) : first + static_cast<std::uint32_t>(k);
  }
  // The index of count k + 1's entry among `n` counts whose entries
  // (ascending by state) are [lo, lo + n).
  static std::size_t slot_of(bool downward, std::size_t lo, std::size_t n, std::size_t k) {
    return downward ? lo + n - 1 - k : lo + k;
  }
  // Count k + 1's entry in `entries`, where count 1's entry is at index
  // `one`, when the map has one at its state.
  const ParserStateMap::Entry* count_entry(const ParserStateMap::Entries& entries, std::size_t one,
                                           std::size_t k) const {
    if (downward && k > one) return nullptr;
    const std::size_t i = downward ? one - k : one + k;
    if (i >= entries.size()) return nullptr;
    const ParserStateMap::Entry& e = entries[i];
    return e.first == state_of(k) ? &e : nullptr;
  }
  // Where `n` counts from count 1 would sit in `entries`: the index of the
  // lowest one's entry, or none when too few entries lie on that side.
  std::optional<std::size_t> counts_begin(const ParserStateMap::Entries& entries, std::size_t n) const {
    const auto at = std::lower_bound(entries.begin(), entries.end(), first,
                                     [](const ParserStateMap::Entry& e, std::uint32_t s) { return e.first < s; });
    const std::size_t i = static_cast<std::size_t>(at - entries.begin());
    if (!downward) return entries.size() - i < n ? std::nullopt : std::optional<std::size_t>(i);
    if (at == entries.end() || at->first != first || i + 1 < n) return std::nullopt;
    return i + 1 - n;
  }

  // The index of the lowest of the run's first `n` counts (n > 0) in a
  // state map's entries, each at its count's state with its count's graph
  // on top; none when they do not sit so (the map moved on without the run).
  std::optional<std::size_t> counts_in(const ParserStateMap& map, std::size_t n) const {
    const ParserStateMap::Entries& entries = map.entries();
    const std::optional<std::size_t> lo = counts_begin(entries, n);
    if (!lo.has_value()) return std::nullopt;
    if (n <= graphs.size() && sealed_in(map)) return lo;
    if (n > graphs.size()) return std::nullopt;
    for (std::size_t k = 0; k < n; ++k) {
      const ParserStateMap::Entry& e = entries[slot_of(downward, *lo, n, k)];
      if (e.first != state_of(k) || e.second.top() != graphs[k].top()) return std::nullopt;
    }
    return lo;
  }

  // `states` with the run's first `n` counts seeded once, as `united` at
  // count 1's state; none when the map does not hold them where the commit
  // left them.
  std::optional<ParserStateMap> with_counts_united(const ParserStateMap& states, std::size_t n,
                                                   const ParserGss& stacks) const {
    const ParserStateMap::Entries& entries = states.entries();
    const std::optional<std::size_t> lo = counts_in(states, n);
    if (!lo.has_value()) return std::nullopt;
    // Count 1 is the run's lowest state or its highest: either way the
    // seeds stay ascending.
    ParserStateMap seeds;
    for (std::size_t i = 0; i < *lo; ++i) seeds.push_back_unordered(entries[i].first, entries[i].second);
    seeds.push_back_unordered(first, stacks);
    for (std::size_t i = *lo + n; i < entries.size(); ++i) seeds.push_back_unordered(entries[i].first, entries[i].second);
    return seeds;
  }

  bool banded_apart() const { return band > 0 && band < united_counts; }
  std::size_t banded_counts() const { return band == 0 ? 0 : std::min(united_counts, band); }
  // The union of the chained parts of counts 1..banded_counts().
  const ParserGss& banded_union() const { return banded_apart() ? banded : united; }

  void drop() {
    runtime = nullptr;
    graphs.clear();
    united = ParserGss();
    united_counts = 0;
    band = 0;
    banded = ParserGss();
    by_mask_state.drop();
    by_class.drop();
    map_seal = 0;
  }
};

// Scratch reused by every commit of one state; owned, never shared.
struct CommitBuffers {
  // The commits' settings: read where the state starts (the factories
  // below), or the source's for a clone and the served state's for a
  // mask-only shadow. Defaults in a default-constructed value.
  commit::CommitSettings settings;
  // Where a commit's path lines go: the road it took and the in-place
  // roads' declines and steps (`settings.path_debug`); null unless set.
  diag::Sink path_lines;
  // Takes `s` as the commits' settings.
  void adopt(const commit::CommitSettings& s) {
    settings = s;
    path_lines = diag::Sink::when(s.path_debug);
    union_memo.limit_levels(static_cast<std::size_t>(s.union_memo_levels));
    fold_memo.reuse_fronts(s.fold_front_reuse);
    fold_memo.spread_fronts(s.fold_front_spread);
    fold_memo.spread_new_fronts(s.fold_new_front_spread);
    fold_memo.join_new_fronts(s.fold_join_new_fronts);
    fold_memo.back_by_depth(s.fold_back_by_depth);
  }

  // Graphs whose admission answers are remembered, oldest first; survives
  // `clear_all`, dropped when a token's byte path fails.
  static constexpr std::size_t kAdmissionCacheEntries = 8;
  absl::InlinedVector<ParserAdmissionCacheEntry, kAdmissionCacheEntries> admission_cache;
  // Pairs proven to carry a cached mask over a commit, oldest first;
  // survives `clear_all`, dropped when a token's byte path fails.
  static constexpr std::size_t kMaskEqCacheEntries = 8;
  absl::InlinedVector<ParserRelativeMaskEqCacheEntry, kMaskEqCacheEntries> mask_eq_cache;
  bool has_mask_eq(const base::BitSet& admitted, std::uint32_t lo, std::uint32_t hi) const;
  // The pair proven under a graph equal to `graph`, or null.
  const ParserRelativeMaskEqCacheEntry* mask_eq_for_graph(const ParserGss& graph, std::uint32_t lo,
                                                          std::uint32_t hi) const;
  // Adds the pair, first dropping the oldest of a full cache; `graph` (a
  // shared handle) is kept with it when given.
  void remember_mask_eq(const base::BitSet& admitted, std::uint32_t lo, std::uint32_t hi,
                        std::optional<ParserGss> graph = std::nullopt);

  static constexpr std::size_t kTokenizerScratchStates = 512;

  ReusableTokenizerExecScratch scan_a;
  ReusableTokenizerExecScratch scan_b;
  // Small scans of the whole input, by start tokenizer state.
  absl::flat_hash_map<std::uint32_t, lexer::TokenizerExecResult> exec_cache;
  // The last general commit's scans by start state, and its bytes: a
  // counted terminal's count states start the next commit of the same
  // token from the states the last one started from. Kept only for inputs
  // of at most kLastScanBytes bytes, at most kLastScansKept scans; a
  // commit's scans move here from `exec_cache` when it ends.
  static constexpr std::size_t kLastScanBytes = 256;
  static constexpr std::size_t kLastScansKept = 8192;
  std::vector<std::uint8_t> last_scan_bytes;
  absl::flat_hash_map<std::uint32_t, lexer::TokenizerExecResult> last_scans;
  // Stacks waiting to lex from byte offsets 0..n, by offset and tokenizer
  // state; only offsets some match reaches have an entry, so a long commit
  // costs its live offsets, not one queue per byte. Ordered maps: graphs
  // merge in state order, never in hash order. A queue is a B-tree: a
  // counted terminal queues thousands of count states each commit, which
  // it holds in a few nodes rather than one allocation each.
  using StateGraphs = absl::btree_map<std::uint32_t, ParserGss>;
  std::map<std::size_t, StateGraphs> offset_queues;
  // Stacks alive at the end of the input, by tokenizer state.
  StateGraphs pending;
  // Advanced graphs keyed by (source graph top, terminal). The value keeps
  // the source alive so its address cannot be reused. Two generations of at
  // most kAdvanceMemoGeneration entries: a long commit keeps the recent
  // advances (a graph meets the same terminal again within a few offsets)
  // without holding every graph it passed through. The newest generation of
  // the last scan is kept for the next one (`end_scan`): a graph
  // that only moves to another tokenizer state between commits, as each
  // count state of a counted terminal does, meets the same terminal again
  // there. A generation holds one advance for each count state of a
  // counted terminal bounded in the thousands: a smaller one would drop
  // the oldest counts' advances every scan, and the next scan would make
  // them again. An entry stays until a later general scan ends without
  // using it, so an idle state keeps at most one generation. The
  // generations share one table, each entry stamped with the last that
  // used it: a count state's advance found again is restamped in place
  // rather than moved between tables, and a new generation or a scan's end
  // sweeps out the entries it lets go.
  struct AdvanceMemoEntry {
    ParserGss source;
    ParserGss advanced;
    // `advanced` with the future-terminal records of the written states
    // `written` added, once a scan asked for it.
    WrittenStates written;
    std::optional<ParserGss> guarded;
    std::uint64_t generation = 0;  // the last that used it
  };
  using AdvanceKey = std::pair<const void*, std::uint32_t>;
  using AdvanceMemo = absl::flat_hash_map<AdvanceKey, AdvanceMemoEntry>;
  static constexpr std::size_t kAdvanceMemoGeneration = 8192;
  AdvanceMemo advance_memo;
  // The newest generation, this scan's first one (the last scan's newest
  // is the one before it), and the entries the newest holds.
  std::uint64_t advance_newest = 1;
  std::uint64_t advance_scan_first = 1;
  std::size_t advance_newest_entries = 0;
  std::size_t flat_frontier_reservation = 0;
  // The in-place commits' workspace, built on their first attempt with
  // `flat_frontier_reservation` spares (and the lexer's epsilon closures
  // warmed, so their scans allocate nothing); the flat stack and path
  // buffers (64 states) are never grown by them.
  std::optional<FlatFrontierScratch> flat_frontier;
  std::vector<std::uint32_t> flat_stack_buffer;
  std::vector<std::uint32_t> path_buffer;
  FlatFrontierScratch& flat_scratch(const Constraint& constraint);
  // The interned stack languages of the language small-queue commit, made
  // on its first attempt and started afresh by each (bounded per commit).
  std::shared_ptr<template_advance::TemplateAdvanceRuntime> language_runtime;
  template_advance::TemplateAdvanceRuntime& template_advance_runtime();

  // The entry of `key`, brought into the newest generation when an older
  // one held it; null when none has it. Valid until the next insertion.
  AdvanceMemoEntry* find_advance(const AdvanceKey& key);
  AdvanceMemoEntry& remember_advance(const AdvanceKey& key, AdvanceMemoEntry entry);
  // Stamps `entry` with the newest generation, first starting a new one
  // when the newest is full.
  void bring_to_newest(AdvanceMemoEntry& entry);
  // Keeps the entries of the generations `keep` accepts.
  template <typename Keep>
  void sweep_advances(Keep keep);
  // The staged folds' unions of the last scan (see FoldMemo); an idle
  // state keeps at most one scan's runs.
  FoldMemo fold_memo;
  // The general scans' staged merges' scratch (see StagedMergeScratch).
  StagedMergeScratch staged;
  // The staged merges' unions into the queues, this scan's and the last
  // scan's (at most `settings.union_memo_levels` levels each, see
  // UpperUnionMemo).
  glr::UpperUnionMemo<glr::DisallowAlternatives> union_memo;
  // For deep graphs (glr::remembers_maps), this scan's and
  // the last scan's answers by branch node: whether every accumulator under
  // it is unguarded, and its graph after the initial state's records are
  // carried over the bytes `pruned_over`, by state (at most
  // UpperNodeMemo::kEntriesPerScan each a scan; the second is emptied when
  // the bytes change).
  glr::UpperNodeMemo<glr::DisallowAlternatives, bool> unguarded_walks;
  glr::UpperNodeMemo<glr::DisallowAlternatives, glr::UpperPtr<glr::DisallowAlternatives>> pruned_walks;
  std::vector<std::uint8_t> pruned_over;
  // End-state liveness answers of single end states by (graph top, future
  // terminals), this scan's and the last scan's: a count state's graph
  // moves to the next count state between commits, whose future terminals
  // are the same, and the eight-graph admission cache has long let it go
  // when a run of counts is tested again. At most kLivenessGeneration
  // answers and kLivenessWords words of future terminals a scan (a grammar
  // of many terminals keeps fewer answers, not more memory); an idle state
  // keeps at most two scans'. Both scans' answers share one table, each
  // stamped with the last scan that used it (as the advances are).
  struct LivenessAnswer {
    ParserGss stacks;  // keeps the top, and so the key, alive
    base::BitSet futures;
    bool alive = false;
    std::uint64_t scan = 0;  // the last that used it
  };
  using LivenessKey = std::pair<const void*, std::size_t>;  // top, the futures' hash
  using LivenessMemo = absl::flat_hash_map<LivenessKey, LivenessAnswer>;
  static constexpr std::size_t kLivenessGeneration = 8192;
  static constexpr std::size_t kLivenessWords = std::size_t{1} << 14;
  LivenessMemo liveness;
  std::uint64_t liveness_scan = 1;
  std::size_t liveness_entries = 0;  // this scan's answers
  std::size_t liveness_words = 0;    // their futures' words
  // The remembered answer for `stacks` and `futures`, or none.
  std::optional<bool> find_liveness(const ParserGss& stacks, const base::BitSet& futures);
  void remember_liveness(const ParserGss& stacks, const base::BitSet& futures, bool alive);
  bool liveness_has_room(const base::BitSet& futures) const;

  // Hands every memo kept across scans over to the next scan: this scan's
  // newest advances, fold runs and liveness answers replace the last
  // scan's, and the rest is dropped. The one call a scan makes at its end,
  // so a memo added here cannot be left out of it.
  void end_scan();

  // Full scratch of a committing state, with `reservation` spare flat
  // stacks; reads the commits' settings (a state starts here), or takes
  // `settings`.
  static CommitBuffers with_flat_frontier_preallocation(std::size_t reservation);
  static CommitBuffers with_flat_frontier_preallocation(std::size_t reservation,
                                                        const commit::CommitSettings& settings);
  // Minimal scratch for a state that only computes masks, under the
  // settings of the state it serves.
  static CommitBuffers for_mask_only_shadow(const commit::CommitSettings& settings = {});
  // Empties every per-commit container, keeping capacity.
  void clear_all();

  // Survives `clear_all`: commits compare it with the map they start from.
  CountedRun counted_run;
};

}  // namespace quenlor::runtime
