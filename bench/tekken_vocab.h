// The 131k-token Tekken vocabulary (mistral_common's tekken_240911.json) as
// the real-vocabulary benchmarks read it: ids num_special + rank, bytes from
// base64 `token_bytes`, the special ranks left out.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quenlor::bench {

inline std::string base64_decode(std::string_view in) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const char c : in) {
    if (c == '=') break;
    const std::size_t v = alphabet.find(c);
    if (v == std::string::npos) continue;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

struct Tekken {
  std::vector<std::pair<std::uint32_t, std::string>> pairs;
  std::uint32_t size = 0;
};

inline Tekken load_tekken(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  const nlohmann::json data = nlohmann::json::parse(in);
  const std::uint32_t num_special = data["config"]["default_num_special_tokens"].get<std::uint32_t>();
  Tekken out;
  out.size = data["config"]["default_vocab_size"].get<std::uint32_t>();
  for (const auto& entry : data["vocab"]) {
    const std::uint32_t rank = entry["rank"].get<std::uint32_t>();
    if (rank < out.size - num_special) {
      out.pairs.emplace_back(num_special + rank, base64_decode(entry["token_bytes"].get<std::string>()));
    }
  }
  return out;
}

// The arguments of a bench over the Tekken file: its path, then optionally
// "--rounds N" (N at least 1; `rounds` when not given).
struct TekkenRounds {
  std::string path;
  int rounds = 0;
};
inline TekkenRounds tekken_rounds_args(int argc, char** argv, int rounds) {
  TekkenRounds out{{}, rounds};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      out.rounds = std::max(1, std::stoi(argv[++i]));
    } else if (out.path.empty()) {
      out.path = a;
    } else {
      throw std::runtime_error("unknown argument " + a);
    }
  }
  if (out.path.empty()) throw std::runtime_error(std::string("usage: ") + argv[0] + " TEKKEN_JSON [--rounds N]");
  return out;
}

}  // namespace quenlor::bench
