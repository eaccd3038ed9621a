/*
 * Works out how many CPUs the process can run on, as the smaller of its affinity count and its
 * tightest cgroup quota. The mount table tells where quotas are kept and the process's cgroup file
 * gives its path there; the directories from that path up to the mount's top are read in turn and
 * the tightest value is kept. An empty optional means no limit throughout, so a missing or
 * malformed quota file drops out of the result instead of failing it.
 */
#include "media/common/cpu_count.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vantrell::media {
namespace {

std::string_view trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\n");
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(" \t\n");
  return text.substr(first, last - first + 1);
}

// The whole text has to be one number that fits: "max", an empty text, trailing characters and
// overflow all give nullopt, which quotaLimit takes as no limit.
std::optional<long long> number(std::string_view text) {
  long long v = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

std::optional<int> quotaLimit(std::optional<long long> quota, std::optional<long long> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  // Rounds up through the remainder, which cannot overflow as adding period - 1 first could:
  // 150000 over 100000 gives 1 + 1 = 2.
  const long long cpus = *quota / *period + (*quota % *period != 0);
  return static_cast<int>(std::min<long long>(cpus, INT_MAX));
}

// A file that cannot be opened gives an empty text, which the quota parsers turn into no limit.
std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int affinityCpus() {
  // A mask bigger than the default set, for machines of more than 1024 CPUs.
  for (int size = CPU_SETSIZE; size <= (1 << 20); size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (!set) break;
    const size_t bytes = CPU_ALLOC_SIZE(size);
    CPU_ZERO_S(bytes, set);
    const int status = sched_getaffinity(0, bytes, set);
    const int count = status == 0 ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (status == 0) return count;
    // EINVAL is how the kernel refuses a mask too small for its CPUs, so only that error is worth
    // trying again with a larger set.
    if (errno != EINVAL) break;
  }
  return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
}

struct CgroupMount {
  std::string root;   // the part of the hierarchy mounted
  std::string point;  // where
  bool v2 = false;
};

// The cgroup file systems that carry the CPU controller, from the lines of
// a mount table: "ID PARENT MAJ:MIN ROOT POINT OPTIONS... - TYPE SOURCE
// SUPER_OPTIONS".
std::vector<CgroupMount> cpuMounts(const std::string& mountinfo) {
  std::vector<CgroupMount> mounts;
  std::istringstream in(mountinfo);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point, field;
    fields >> id >> parent >> device >> root >> point;
    while (fields >> field && field != "-") {
    }
    std::string type, source, options;
    fields >> type >> source >> options;
    // The added commas make "cpu" match as a whole word, so that "cpuset" or "cpuacct" alone does
    // not.
    const bool v1Cpu = type == "cgroup" && ("," + options + ",").find(",cpu,") != std::string::npos;
    if (type == "cgroup2" || v1Cpu) mounts.push_back({root, point, type == "cgroup2"});
  }
  return mounts;
}

// The process's cgroup in the v2 hierarchy ("0::PATH") or in the v1 one
// that has the CPU controller ("N:cpu,cpuacct:PATH").
std::optional<std::string> cgroupPath(const std::string& cgroup, bool v2) {
  std::istringstream in(cgroup);
  for (std::string line; std::getline(in, line);) {
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const bool match = v2 ? line.compare(0, first, "0") == 0 && controllers.empty()
                          : ("," + controllers + ",").find(",cpu,") != std::string::npos;
    if (match) return line.substr(second + 1);
  }
  return std::nullopt;
}

// std::min on the optionals themselves would pick the empty one, since nullopt orders below every
// value, and the limit would be lost.
std::optional<int> tighter(std::optional<int> a, std::optional<int> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The tightest quota from the process's cgroup up to the mount's top. A
// cgroup outside what is mounted (a container's own view) is read at the top.
std::optional<int> mountLimit(const CgroupMount& mount, const std::string& cgroup) {
  const std::optional<std::string> path = cgroupPath(cgroup, mount.v2);
  if (!path) return std::nullopt;
  std::string below;
  const std::string root = mount.root == "/" ? "" : mount.root;
  // The root has to end at a path component: root "/a" holds "/a/b", leaving "/b" below it, but
  // does not hold "/ab".
  const bool inside = path->compare(0, root.size(), root) == 0 &&
                      (path->size() == root.size() || (*path)[root.size()] == '/');
  if (inside) below = path->substr(root.size());
  if (below == "/") below.clear();
  std::optional<int> limit;
  // For "/a/b" this reads /a/b, then /a, then the mount's top, because a parent's quota binds its
  // children too.
  for (;;) {
    const std::string dir = mount.point + below + "/";
    limit = tighter(limit, mount.v2 ? cpuMaxLimit(fileText(dir + "cpu.max"))
                                    : cfsQuotaLimit(fileText(dir + "cpu.cfs_quota_us"),
                                                    fileText(dir + "cpu.cfs_period_us")));
    const size_t slash = below.rfind('/');
    if (below.empty() || slash == std::string::npos) break;
    below.erase(slash);
  }
  return limit;
}

}  // namespace

std::optional<int> cpuMaxLimit(std::string_view text) {
  text = trimmed(text);
  const size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  return quotaLimit(number(text.substr(0, space)), number(trimmed(text.substr(space + 1))));
}

std::optional<int> cfsQuotaLimit(std::string_view quota, std::string_view period) {
  return quotaLimit(number(trimmed(quota)), number(trimmed(period)));
}

std::optional<int> cgroupCpuLimit(const std::string& mountinfo, const std::string& cgroup) {
  std::optional<int> limit;
  for (const CgroupMount& mount : cpuMounts(mountinfo)) {
    limit = tighter(limit, mountLimit(mount, cgroup));
  }
  return limit;
}

int usableCpus() {
  const std::optional<int> limit =
      cgroupCpuLimit(fileText("/proc/self/mountinfo"), fileText("/proc/self/cgroup"));
  const int cpus = affinityCpus();
  // An affinity of 8 with a quota of 2 gives 2; the floor of 1 also covers sysconf's -1 on
  // failure.
  return std::max(1, limit ? std::min(cpus, *limit) : cpus);
}

}  // namespace vantrell::media
