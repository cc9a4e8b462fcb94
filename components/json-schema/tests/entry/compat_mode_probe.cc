// Prints the calling thread's JSON string compatibility mode (0 or 1), for
// the test that copies this program under chosen names and environments.
#include <cstdio>

#include "json_schema/entry/compat_mode.h"

int main() {
  std::printf("%d\n", static_cast<int>(quenlor::json_schema::json_string_compat_mode()));
  return 0;
}
