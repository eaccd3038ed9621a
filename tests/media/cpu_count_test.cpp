// The CPUs the process may use: a cgroup's quota as its files state it, and
// the affinity mask as taskset sets it, for the program and the decoder.
#include "media/common/cpu_count.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "media/input/ffmpeg/ffmpeg_reader.h"
#include "tests/support/test_files.h"
#include "tests/support/two_cpus.h"

namespace vantrell::media {
namespace {

// Table-driven: each text goes through cpuMaxLimit, which divides quota by period and rounds up,
// so 150000 over 100000 is 1.5 and gives 2, and 1 over 1000000 still gives 1. "max", a missing or
// extra field, a zero or negative number and a quota too big for 64 bits give no limit. The
// largest 64-bit quota over a period of 1 parses, and is held to the largest int, 2147483647.
TEST(CpuCount, QuotaTexts) {
  const struct {
    const char* text;
    std::optional<int> cpus;
  } cpuMax[] = {
      {"max 100000\n", std::nullopt},
      {"200000 100000\n", 2},
      {"150000 100000\n", 2},  // a part of a CPU is one more thread
      {"50000 100000\n", 1},
      {"100001 100000", 2},
      {"400000 50000", 8},
      {"  300000   100000  \n", 3},
      {"1 1000000", 1},
      {"", std::nullopt},
      {"max", std::nullopt},
      {"200000", std::nullopt},
      {"0 100000", std::nullopt},
      {"-1 100000", std::nullopt},
      {"200000 0", std::nullopt},
      {"2e5 100000", std::nullopt},
      {"200000 100000 7", std::nullopt},
      {"99999999999999999999 100000", std::nullopt},
      {"9223372036854775807 1", 2147483647},
  };
  for (const auto& c : cpuMax) {
    SCOPED_TRACE(std::string("cpu.max \"") + c.text + "\"");
    // Both sides are optionals, so "no limit" matches only nullopt; a returned 0 would fail the
    // row.
    EXPECT_EQ(cpuMaxLimit(c.text), c.cpus);
  }
  // cgroup v1 keeps quota and period in two files, so cfsQuotaLimit takes two texts. A quota of -1
  // is v1's way to say unlimited; otherwise the rounding is the same: 250000 over 100000 is 2.5
  // and gives 3.
  const struct {
    const char* quota;
    const char* period;
    std::optional<int> cpus;
  } cfs[] = {
      {"-1\n", "100000\n", std::nullopt},  {"200000\n", "100000\n", 2},
      {"250000\n", "100000\n", 3},         {"20000\n", "100000\n", 1},
      {"200000\n", "", std::nullopt},      {"", "100000\n", std::nullopt},
      {"abc\n", "100000\n", std::nullopt},
  };
  for (const auto& c : cfs) {
    SCOPED_TRACE(std::string("cfs quota \"") + c.quota + "\", period \"" + c.period + "\"");
    EXPECT_EQ(cfsQuotaLimit(c.quota, c.period), c.cpus);
  }
}

// The files of cgroup trees made in a scratch folder, as the mount table and
// the process's cgroup file name them.
TEST(CpuCount, CgroupTrees) {
  // In a mountinfo line the fourth field is the cgroup shown at the top of the mount and the fifth
  // the mount point; the file system type follows the lone dash. The '@' holds the place of the
  // scratch folder, whose path is known only once a case runs.
  const std::string v2 = "30 25 0:26 / @/unified rw,nosuid - cgroup2 cgroup2 rw\n";
  const std::string v1 = "31 25 0:27 / @/cpu rw,nosuid shared:9 - cgroup cgroup rw,cpu,cpuacct\n";
  const std::string memory = "32 25 0:28 / @/memory rw - cgroup cgroup rw,memory\n";
  const struct {
    const char* what;
    std::string mountinfo;
    std::string cgroup;
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<int> cpus;
  } cases[] = {
      {"v2, a quota on the parent",
       v2,
       "0::/a/b\n",
       {{"unified/a/b/cpu.max", "max 100000\n"}, {"unified/a/cpu.max", "300000 100000\n"}},
       3},
      {"v2, the tighter of two levels",
       v2,
       "0::/a/b\n",
       {{"unified/a/b/cpu.max", "150000 100000\n"}, {"unified/a/cpu.max", "300000 100000\n"}},
       2},
      {"v2, no quota", v2, "0::/a\n", {{"unified/a/cpu.max", "max 100000\n"}}, std::nullopt},
      {"v1 beside v2, the tighter",
       v2 + v1,
       "4:cpu,cpuacct:/a\n0::/a/b\n",
       {{"unified/a/cpu.max", "300000 100000\n"},
        {"cpu/a/cpu.cfs_quota_us", "150000\n"},
        {"cpu/a/cpu.cfs_period_us", "100000\n"}},
       2},
      {"v1, no quota",
       v1,
       "4:cpu,cpuacct:/\n",
       {{"cpu/cpu.cfs_quota_us", "-1\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"v1, another controller's files",
       memory,
       "5:memory:/\n",
       {{"memory/cpu.cfs_quota_us", "100000\n"}, {"memory/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"a container's view: its own cgroup mounted as the top",
       "30 25 0:26 /a/b @/unified rw - cgroup2 cgroup2 rw\n",
       "0::/a/b\n",
       {{"unified/cpu.max", "200000 100000\n"}},
       2},
      {"a cgroup outside what is mounted is read at the top",
       "30 25 0:26 /a/b @/unified rw - cgroup2 cgroup2 rw\n",
       "0::/a/bc\n",
       {{"unified/cpu.max", "400000 100000\n"}, {"unifiedc/cpu.max", "100000 100000\n"}},
       4},
      {"no cgroup file system", "", "0::/\n", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each case, so no quota file of an earlier case can be found by a later one.
    const testing::ScratchDir scratch;
    for (const auto& [name, text] : c.files) {
      const std::filesystem::path file = scratch.path(name);
      std::filesystem::create_directories(file.parent_path());
      // The stream is a temporary, closed at the end of this statement, so the text is on file
      // before cgroupCpuLimit reads it.
      std::ofstream(file) << text;
    }
    std::string mountinfo = c.mountinfo;
    // Replaces every '@', since a table may hold two mounts, as v2 + v1 does. Each search starts
    // at the front again, so the folder's path must hold no '@' of its own.
    for (size_t at; (at = mountinfo.find('@')) != std::string::npos;) {
      mountinfo.replace(at, 1, scratch.dir());
    }
    // In the case of /a/bc, the mounted /a/b is a prefix of the text but not a parent: cutting it
    // off would leave "c" and read unifiedc/cpu.max, giving 1 instead of 4.
    EXPECT_EQ(cgroupCpuLimit(mountinfo, c.cgroup), c.cpus);
  }
}

// Counts this process's threads, the caller included: /proc/self/task has one entry for each,
// besides "." and "..", which the test of the first character leaves out. It gives 0 if the folder
// cannot be opened.
int processThreads() {
  int threads = 0;
  DIR* tasks = opendir("/proc/self/task");
  while (const dirent* task = tasks ? readdir(tasks) : nullptr) threads += task->d_name[0] != '.';
  if (tasks) closedir(tasks);
  return threads;
}

TEST(CpuCount, FollowsTheAffinityMask) {
  const int all = usableCpus();
  if (all < 2) GTEST_SKIP() << "fewer than two CPUs to choose from";
  {
    const testing::TwoCpus two;
    EXPECT_EQ(usableCpus(), 2);
  }
  // The mask must be back to what it was once `two` is gone, or later tests in this process would
  // see two CPUs.
  EXPECT_EQ(usableCpus(), all);
}

// FFmpeg starts the decoder's threads when it opens it: as many as the
// CPUs the process may use (up to 16), not the machine's.
TEST(CpuCount, DecoderThreadsFollowTheAffinityMask) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "under ThreadSanitizer the decoder runs on one thread";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
  // Clang reports the sanitizer through __has_feature, GCC through the macro above. The check is
  // nested because a compiler without __has_feature could not parse it in the same condition.
  GTEST_SKIP() << "under ThreadSanitizer the decoder runs on one thread";
#endif
#endif
  // With only two CPUs both counts would be alike and the last check would fail.
  if (usableCpus() < 4) GTEST_SKIP() << "fewer than four CPUs to choose from";
  const testing::ScratchDir scratch;
  const std::string clip = scratch.path("clip.mp4");
  const std::string make = std::string(FFMPEG_PROGRAM) +
                           " -v error -f lavfi -i testsrc2=size=64x48:rate=10 -frames:v 4"
                           " -pix_fmt yuv420p -c:v libx264 " +
                           testing::shellQuote(clip);
  ASSERT_EQ(std::system(make.c_str()), 0);
  const auto threadsOfAnOpenDecoder = [&] {
    const int before = processThreads();
    // A named reader, not a temporary, keeps the decoder open while the threads are counted again.
    // The difference leaves out threads that ran before: 3 before and 5 now give 2.
    const FfmpegReader reader(clip);
    return processThreads() - before;
  };
  const int unbounded = threadsOfAnOpenDecoder();
  int onTwo = 0;
  {
    const testing::TwoCpus two;
    onTwo = threadsOfAnOpenDecoder();
  }
  EXPECT_EQ(onTwo, 2);
  EXPECT_GT(unbounded, onTwo);
}

}  // namespace
}  // namespace vantrell::media
