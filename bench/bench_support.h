// Helpers shared by the C++ benchmarks: the bench grammars' text and a
// median-of-five timer.
#pragma once

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quenlor::bench {

// The text of bench/grammars/<name> (QUENLOR_BENCH_GRAMMARS_DIR).
inline std::string read_grammar(const std::string& name) {
  const std::string path = std::string(QUENLOR_BENCH_GRAMMARS_DIR) + "/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The upper median of `v` (not empty).
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Milliseconds of the median of five runs of `work`.
template <typename F>
double median_ms(F&& work) {
  std::vector<double> runs;
  for (int k = 0; k < 5; ++k) {
    const auto t0 = std::chrono::steady_clock::now();
    work();
    runs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return median(std::move(runs));
}

}  // namespace quenlor::bench
