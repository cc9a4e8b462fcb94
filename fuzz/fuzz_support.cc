// Start-up shared by every fuzz target.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quenlor::fuzz::set_fuzz_limits();
  return 0;
}
