// The filters of the definition reports: a comma-separated list whose
// pieces are trimmed of ASCII white space, empty pieces dropped.
#pragma once

#include <cctype>
#include <string>
#include <vector>

namespace quenlor::terminal_dwa {

inline std::vector<std::string> definition_filter_pieces(const std::string& filter) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= filter.size()) {
    std::size_t end = filter.find(',', start);
    if (end == std::string::npos) end = filter.size();
    std::size_t a = start, b = end;
    while (a < b && std::isspace(static_cast<unsigned char>(filter[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(filter[b - 1]))) --b;
    if (b > a) pieces.push_back(filter.substr(a, b - a));
    start = end + 1;
  }
  return pieces;
}

}  // namespace quenlor::terminal_dwa
