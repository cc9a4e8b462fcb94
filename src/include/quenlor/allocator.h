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

namespace quenlor::allocator {

// Whether mimalloc could be opened.
bool available();

// The switch that makes purged memory decommitted rather than reset. Newer
// mimalloc names it "purge_decommits"; the 2.0 series "allow_decommit".
bool purge_decommits();
void set_purge_decommits(bool enabled);

// Delay in milliseconds before freed memory is purged; negative: never.
// "purge_delay" in newer mimalloc, "decommit_delay" in the 2.0 series.
long purge_delay();
void set_purge_delay(long milliseconds);

void collect(bool force);

}  // namespace quenlor::allocator
