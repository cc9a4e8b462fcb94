// Helpers shared by the benches: reading a bench grammar and timing a piece
// of work as the median of five runs.
#pragma once

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace quenlor::bench {

inline std::string read_grammar(const std::string& name) {
  const std::string path = std::string(QUENLOR_BENCH_GRAMMARS_DIR) + "/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

template <typename F>
inline double median_ms(F&& work) {
  std::vector<double> runs;
  for (int k = 0; k < 5; ++k) {
    const auto t0 = std::chrono::steady_clock::now();
    work();
    runs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(runs.begin(), runs.end());
  return runs[2];
}

}  // namespace quenlor::bench
