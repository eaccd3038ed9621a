/*
 * Gives the tests a small disk, runs the program through a shell line and checks or returns what
 * came out. runVantrell builds the line and hands it to runShell, and vantrellOutput wraps it with
 * a scratch file for standard output. SetUp and TearDown share mounted_, which decides whether
 * there is anything to unmount.
 */
#include "tool_test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>

namespace vantrell::testing {

void SmallDisk::SetUp() {
  dir_ = scratch_.path("disk");
  ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
  // A skip leaves mounted_ false, and TearDown, which still runs, then unmounts nothing.
  if (mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=128k") != 0) {
    GTEST_SKIP() << "cannot mount a 128 KiB tmpfs on " << dir_ << " (" << std::strerror(errno)
                 << "); this test needs root or CAP_SYS_ADMIN";
  }
  mounted_ = true;
}

void SmallDisk::TearDown() {
  // A lazy unmount succeeds even while a file on the disk is still open.
  if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
}

RunResult runVantrell(const std::vector<std::string>& args, const ScratchDir& scratch,
                      const std::string& stdoutPath, const std::string& stdinPath) {
  // The stdin path "|a.y4m" gives: cat a.y4m | program args > out, so the program reads an input
  // it cannot seek in.
  const bool piped = !stdinPath.empty() && stdinPath[0] == '|';
  std::string line = piped ? "cat " + shellQuote(stdinPath.substr(1)) + " | " : "";
  line += shellQuote(VANTRELL_PROGRAM);
  for (const std::string& a : args) line += " " + shellQuote(a);
  if (!piped) line += " < " + shellQuote(stdinPath);
  line += " > " + shellQuote(stdoutPath);
  return runShell(line, scratch);
}

std::string vantrellOutput(const std::vector<std::string>& args, const ScratchDir& scratch,
                           int expectStatus) {
  const std::string out = scratch.path("stdout.txt");
  const RunResult r = runVantrell(args, scratch, out);
  EXPECT_EQ(r.status, expectStatus) << r.err;
  return readText(out);
}

void expectOneErrorLine(const std::string& err, const std::string& message) {
  EXPECT_EQ(err.rfind("vantrell: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find(message), std::string::npos) << err;
}

std::string readmeBlock(const std::string& marker, const std::string& fence) {
  std::ifstream in(VANTRELL_SOURCE_DIR "/README.md");
  std::string line, block;
  bool marked = false, inside = false;
  while (std::getline(in, line)) {
    // Passes from marker to fence to contents; a block that is never closed falls out of the loop
    // and counts as none.
    if (!marked) {
      marked = line.rfind(marker, 0) == 0;
    } else if (!inside) {
      inside = line == fence;
    } else if (line == "```") {
      return block;
    } else {
      block += line + "\n";
    }
  }
  return {};
}

std::string programDir() {
  const std::string program = VANTRELL_PROGRAM;
  return program.substr(0, program.rfind('/'));
}

}  // namespace vantrell::testing
