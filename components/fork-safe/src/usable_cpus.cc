// The CPUs this process may use: the affinity mask (oneTBB reads it) and a
// cgroup CPU quota (oneTBB 2021 does not), so that a worker process in a
// container limited to two CPUs of a large machine sizes its pools for two.
#include "quenlor/fork_safe/fork_safe.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <oneapi/tbb/info.h>

namespace quenlor::fork_safe {
namespace {

// The files read here are a few lines each; mountinfo grows with the
// mounts, so reading stops at a bound instead of following a runaway file.
constexpr std::size_t kMostBytesRead = std::size_t{4} << 20;

std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buffer[4096];
  while (text.size() < kMostBytesRead && in.read(buffer, sizeof buffer).gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  return text;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find(separator, from);
    parts.push_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return parts;
    from = at + 1;
  }
}

bool lists(std::string_view comma_list, std::string_view item) {
  for (std::string_view part : split(comma_list, ',')) {
    if (part == item) return true;
  }
  return false;
}

// mountinfo writes a space, tab, newline and backslash in a path as \ooo.
std::string unescape(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const auto octal = [&](std::size_t at, char most) { return field[at] >= '0' && field[at] <= most; };
    if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1, '3') && octal(i + 2, '7') && octal(i + 3, '7')) {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

std::optional<std::int64_t> whole_number(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return negative ? -n : n;
}

// ceil(quota / period), at least one CPU; none for no quota or a figure
// that is not one.
std::optional<int> cpus_of(std::optional<std::int64_t> quota, std::optional<std::int64_t> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  const std::int64_t cpus = (*quota + *period - 1) / *period;
  return static_cast<int>(std::clamp<std::int64_t>(cpus, 1, INT_MAX));
}

// A hierarchy's mount as this process sees it: the cgroup path at its
// mount point and where it is mounted.
struct Mount {
  std::string root;
  std::string point;
};

// The limit of one cgroup directory: v2 "cpu.max" ("max PERIOD" or
// "QUOTA PERIOD"), v1 "cpu.cfs_quota_us" (-1 for none) over
// "cpu.cfs_period_us".
std::optional<int> limit_in(const std::string& dir, bool v2) {
  if (v2) {
    const std::optional<std::string> text = read_text(dir + "/cpu.max");
    if (!text) return std::nullopt;
    // Views into `text` itself: split keeps views, so its input must outlive them.
    const std::vector<std::string_view> fields = split(std::string_view(*text).substr(0, text->find('\n')), ' ');
    if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
    return cpus_of(whole_number(fields[0]), whole_number(fields[1]));
  }
  const std::optional<std::string> quota = read_text(dir + "/cpu.cfs_quota_us");
  const std::optional<std::string> period = read_text(dir + "/cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  return cpus_of(whole_number(*quota), whole_number(*period));
}

// The least limit from the process's cgroup up to its hierarchy's mount
// point: a parent's quota bounds every child. A cgroup path outside the
// mount's root (a namespace that hides it) is read at the mount point.
std::optional<int> least_limit(const std::string& prefix, const Mount& mount, std::string_view path, bool v2) {
  std::string dir = mount.point;
  const std::string_view root = mount.root;
  if (root == "/") {
    if (path != "/") dir += path;
  } else if (path == root || (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/')) {
    dir += path.substr(root.size());
  }
  std::optional<int> least;
  for (;;) {
    if (const std::optional<int> here = limit_in(prefix + dir, v2)) least = least ? std::min(*least, *here) : *here;
    if (dir.size() <= mount.point.size()) return least;
    dir.resize(std::max(dir.rfind('/'), mount.point.size()));
  }
}

}  // namespace

std::optional<int> cgroup_cpu_quota(const std::string& prefix) {
  const std::optional<std::string> cgroups = read_text(prefix + "/proc/self/cgroup");
  const std::optional<std::string> mounts = read_text(prefix + "/proc/self/mountinfo");
  if (!cgroups || !mounts) return std::nullopt;
  // "ID:CONTROLLERS:PATH": v2 is "0::PATH"; the v1 line that lists "cpu".
  std::optional<std::string> v2_path, v1_path;
  for (std::string_view line : split(*cgroups, '\n')) {
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (path.empty() || path.front() != '/') continue;
    if (id == "0" && controllers.empty()) {
      v2_path.emplace(path);
    } else if (lists(controllers, "cpu")) {
      v1_path.emplace(path);
    }
  }
  // "ID PARENT DEV ROOT POINT OPTIONS [TAGS...] - TYPE SOURCE SUPER".
  std::optional<Mount> v2_mount, v1_mount;
  for (std::string_view line : split(*mounts, '\n')) {
    const std::size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const std::vector<std::string_view> before = split(line.substr(0, dash), ' ');
    const std::vector<std::string_view> after = split(line.substr(dash + 3), ' ');
    if (before.size() < 5 || after.size() < 3) continue;
    Mount mount{unescape(before[3]), unescape(before[4])};
    if (after[0] == "cgroup2" && !v2_mount) {
      v2_mount = std::move(mount);
    } else if (after[0] == "cgroup" && lists(after[2], "cpu") && !v1_mount) {
      v1_mount = std::move(mount);
    }
  }
  std::optional<int> least;
  const auto take = [&](std::optional<int> limit) {
    if (limit) least = least ? std::min(*least, *limit) : *limit;
  };
  if (v2_path && v2_mount) take(least_limit(prefix, *v2_mount, *v2_path, true));
  if (v1_path && v1_mount) take(least_limit(prefix, *v1_mount, *v1_path, false));
  return least;
}

int default_concurrency() {
  if (in_forked_child()) return 1;
  // Read once: a pool sized from it is built once, and the quota is read
  // from files no compile should wait on.
  static const int usable = [] {
    const int affinity = std::max(1, tbb::info::default_concurrency());
    const std::optional<int> quota = cgroup_cpu_quota("");
    return quota ? std::min(affinity, *quota) : affinity;
  }();
  return usable;
}

}  // namespace quenlor::fork_safe
