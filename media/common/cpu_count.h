// The CPUs this process may use, which on a shared machine, in a container
// or under taskset is fewer than the machine has: the thread counts of the
// program and of the decoder follow this, not the machine's core count.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantrell::media {

// The CPUs that cgroup v2's cpu.max ("QUOTA PERIOD", or "max PERIOD" for
// none) allows, rounded up; nullopt for no limit or a text not understood.
std::optional<int> cpuMaxLimit(std::string_view text);

// The same from cgroup v1's cpu.cfs_quota_us and cpu.cfs_period_us, whose
// quota is -1 for none.
std::optional<int> cfsQuotaLimit(std::string_view quota, std::string_view period);

// The tightest CPU quota of a process's cgroup and its parents, read from the
// cgroup file systems (v2, and v1's CPU controller) that the mount table
// `mountinfo` names, for the process whose cgroup file is `cgroup` (the
// texts of /proc/self/mountinfo and /proc/self/cgroup); nullopt for none.
std::optional<int> cgroupCpuLimit(const std::string& mountinfo, const std::string& cgroup);

// The CPUs of the process's affinity mask, within the tightest CPU quota of
// its cgroup and the cgroup's parents; at least 1.
int usableCpus();

}  // namespace vantrell::media
