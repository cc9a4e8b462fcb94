// Access to the mimalloc allocator's options and collection.
//
// The distribution's mimalloc shared library replaces malloc and free
// wherever it is linked. An extension module is loaded into a running
// interpreter whose memory glibc already owns, so linking it would let
// libraries free glibc blocks through mimalloc. It is therefore opened
// privately at run time (its symbols stay out of every other library's
// lookup scope) and reached only through the calls below. Each call is a
// no-op, or reports nothing set, when the library is missing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace quenlor::allocator {

// Whether mimalloc could be opened.
bool available();

// The switch that makes purged memory decommitted rather than reset. Newer
// mimalloc names it "purge_decommits"; the 2.0 series "allow_decommit".
bool purge_decommits();
void set_purge_decommits(bool enabled);
// Whether the switch off still purges, by reset (mimalloc 2.1 on). In the
// 2.0 series nothing resets in its place: with "allow_decommit" off, freed
// memory stays resident for good, the private heap's pages included
// (quenlor/base/heap.h), so the switch is left on there.
bool purge_resets_when_not_decommitting();

// Delay in milliseconds before freed memory is purged; negative: never.
// "purge_delay" in newer mimalloc, "decommit_delay" in the 2.0 series.
long purge_delay();
void set_purge_delay(long milliseconds);

void collect(bool force);

// Whether the builders' private heap (quenlor/base/heap.h) takes its blocks
// from mimalloc; fixed for the process at its first block.
bool private_heap_from_mimalloc() noexcept;

// The C library's allocator, which serves the process's blocks: glibc keeps
// the memory freed in each thread's arena, and raises its threshold for
// giving it back as large blocks come and go (up to 64 MiB per arena), so a
// process whose compile pool runs many compiles would hold the peak of every
// worker for good. This fixes the threshold instead: free memory past
// QUENLOR_ALLOCATOR_MAX_RETAINED_BYTES (a number; default 32 MiB; 0 leaves
// glibc's own rule) at the top of an arena is given back, and only blocks
// past 32 MiB (glibc's largest mapping threshold) are mapped on their own,
// so a compile's mid-sized blocks reuse arena pages. The threshold is the
// size of a long bounded string's tables: with 1 MiB each warm compile of
// one first-touched its whole working set again, a fifth of its time in
// page faults. What all arenas keep together stays under the resident
// growth bound below, which gives their free pages back. Left alone when
// the user configured glibc's malloc (MALLOC_TRIM_THRESHOLD_,
// MALLOC_MMAP_THRESHOLD_, MALLOC_TOP_PAD_ or a "glibc.malloc." tunable in
// GLIBC_TUNABLES), and a no-op under another C library.
void bound_heap_retention();

// Freed memory in the middle of an arena is never given back by the
// threshold above: a few blocks that outlive a compile (its constraint,
// interned weights, a pool thread's memos) pin the pages below them, every
// pool thread has its arena, and a server that compiles its users' schemas
// one after another would grow by hundreds of MiB per large compile. So the
// free pages of every arena go back to the system (`malloc_trim`, and
// mimalloc's collect when it is the process's allocator) at two moments,
// each bounded by QUENLOR_ALLOCATOR_MAX_RESIDENT_GROWTH_BYTES (a number;
// default 64 MiB; 0 turns both off):
// - as a compile or a load returns, when the resident set stands more than
//   the bound above where the last release left it;
// - as the last user of compiled results lets go of them, once what their
//   compiles had left resident adds up past the bound.
// The resident set then stays within about the bound of what the process
// holds in use. A release costs about a millisecond per 2 MiB given back.
// At most one thread releases at a time: a compile that finds the release
// busy goes on, a last user waits its turn so that its count is kept.
void release_resident_growth() noexcept;
void release_freed(std::uint64_t resident_bytes) noexcept;

// A compile's or a load's bracket, opened as the entry starts. `close`
// runs the first release above and returns how far the resident set then
// stands above where it stood at the opening (0 when lower or unknown): what
// the entry's result holds, to hand to `share_releasing`. The destructor
// closes a bracket still open, on the failure paths. The opening first frees,
// on its own thread, the values still queued for `free_later`'s thread, so
// that the entry reuses their memory rather than adding to it.
class ResidentGrowthScope {
 public:
  ResidentGrowthScope() noexcept;
  ResidentGrowthScope(const ResidentGrowthScope&) = delete;
  ResidentGrowthScope& operator=(const ResidentGrowthScope&) = delete;
  ~ResidentGrowthScope() { close(); }
  std::uint64_t close() noexcept;

 private:
  std::uint64_t opened_at_;
  bool open_ = true;
};

// Deletion off the caller's thread. A large constraint is a few million
// small heap blocks (lexer states, their transition lists and bit sets), and
// giving them back one by one costs the thread that drops it tens of
// milliseconds: a server's request thread, holding the interpreter lock.
// `free_later` hands `dispose(value)` to one background thread, started at the
// first hand-over (again in a forked child), which runs the frees in the
// order given and then reports `resident_bytes` freed as `release_freed`
// does. What waits is bounded: at most kMostPendingFrees values are handed
// over and not yet freed; past that, and when the thread cannot be started,
// the caller disposes of `value` itself, so a thread that drops values faster
// than they are freed pays for the surplus and memory never piles up. A
// thread that could not be started is tried again at a later hand-over, the
// tries further apart after each failure (at most 1024 hand-overs). The
// bound of the release after a free is read on the dropping thread. The
// thread runs below the serving threads' priority, and a compile or a load
// frees what is still queued before it starts (`ResidentGrowthScope`). From
// the moment the process starts exiting nothing more is handed over and the
// thread starts no new free; nothing waits for it either (the values still
// queued are the process's memory, returned with it).
//
// The weight interners' sweep at a compile's end is handed over the same
// way, from `start_background_frees` on.
//
// The thread is taken only between `start_background_frees` and
// `stop_background_frees`; outside them the caller disposes. The Python
// module starts it as it loads and stops it from the interpreter's atexit,
// before any teardown: a free still running while the process destroys its
// statics could reach one already destroyed. `stop_background_frees` frees
// what is queued on the calling thread and waits for the one in flight.
inline constexpr std::size_t kMostPendingFrees = 2;
void free_later(void (*dispose)(const void*), const void* value, std::uint64_t resident_bytes) noexcept;
void start_background_frees() noexcept;
void stop_background_frees() noexcept;
// Blocks until every value handed over before the call is freed; for tests.
void wait_for_pending_frees() noexcept;
// Makes the next `count` starts of the free thread fail as a shortage of
// threads would; for tests.
void fail_thread_starts_for_testing(unsigned count) noexcept;

// Whether values shared below go to `free_later`; off under
// QUENLOR_DISABLE_BACKGROUND_FREE. Read once per shared value.
bool frees_in_background() noexcept;

// Shares `value`; its last user hands it to `free_later` (or, with the
// background free off, deletes it and reports `resident_bytes` freed).
template <typename T>
std::shared_ptr<const T> share_releasing(std::unique_ptr<T> value, std::uint64_t resident_bytes) {
  return std::shared_ptr<const T>(value.release(), [resident_bytes, later = frees_in_background()](const T* freed) {
    if (later) {
      free_later([](const void* p) { delete static_cast<const T*>(p); }, freed, resident_bytes);
    } else {
      delete freed;
      release_freed(resident_bytes);
    }
  });
}

// Whether the user set mimalloc's purge option through its own variables
// (MIMALLOC_PURGE_DECOMMITS or MIMALLOC_RESET_DECOMMITS, presence, read at
// each call); then the binding leaves the option alone.
bool purge_decommits_configured();

}  // namespace quenlor::allocator
