// For tests only: the files a test reads at run time (a probe executable, the
// bench grammars), found at run time too. A path compiled into a test would
// put the checkout's folder into every object of its executable, and no
// clone in another folder could take them from the compiler cache.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace quenlor::test_support {

// The folder of the running executable.
inline std::filesystem::path executable_folder() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

// The executable `name` built beside the running one (a probe that the
// build puts in the same folder).
inline std::string executable_beside(const char* name) {
  const std::filesystem::path path = executable_folder() / name;
  if (!std::filesystem::exists(path)) {
    throw std::runtime_error(std::string(name) + " is not beside the test executable: " + path.string() +
                             " is missing (build its target)");
  }
  return path.string();
}

// The folder `relative` of the checkout: the environment's `variable` when
// set (ctest sets it), else the first folder above the executable that holds
// `relative` (a build folder inside the checkout); otherwise a failure that
// names `variable`.
inline std::string checkout_folder(const char* variable, const char* relative) {
  if (const char* value = std::getenv(variable); value != nullptr && *value != '\0') {
    if (!std::filesystem::is_directory(value)) {
      throw std::runtime_error(std::string(variable) + "=" + value + " is not a folder");
    }
    return value;
  }
  for (std::filesystem::path dir = executable_folder(); !dir.empty(); dir = dir.parent_path()) {
    if (std::filesystem::is_directory(dir / relative)) return (dir / relative).string();
    if (dir == dir.parent_path()) break;
  }
  throw std::runtime_error(std::string("no ") + relative + " above the test executable; set " + variable +
                           " to the checkout's " + relative + " folder");
}

// The bench grammars (bench/grammars), which some tests compile too.
inline std::string bench_grammars_folder() { return checkout_folder("QUENLOR_BENCH_GRAMMARS_DIR", "bench/grammars"); }

// The bytes of the file at `path`; empty when it cannot be read (the test's
// own checks then fail on the text).
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The text of the bench grammar `name`.
inline std::string bench_grammar(const std::string& name) { return read_file(bench_grammars_folder() + "/" + name); }

}  // namespace quenlor::test_support
