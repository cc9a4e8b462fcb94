// The one writer of the library's profile and diagnostic lines.
//
// Lines go to standard error, each in a single write, so that lines from
// concurrent threads never interleave mid-line. Callers decide whether to
// print (their switches are read once per request); this writer only formats.
#pragma once

namespace quenlor::diag {

// Formats like printf and writes the text plus a newline to standard error.
// `format` carries no trailing newline.
[[gnu::format(printf, 1, 2)]] void line(const char* format, ...);

}  // namespace quenlor::diag
