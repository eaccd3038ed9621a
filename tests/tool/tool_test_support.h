// Helpers for the program's tests: the program run as users run it, a small
// disk, the README's blocks; and those of the media tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/host_environment.h"
#include "host/memory_clip.h"
#include "tests/media/media_test_support.h"
#include "tests/support/test_files.h"

namespace vantrell::testing {

// A small tmpfs (128 KiB) mounted at dir_ for the test's life; the test is
// skipped without the right to mount.
class SmallDisk : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  ScratchDir scratch_;
  std::string dir_;
  bool mounted_ = false;
};

// Runs the vantrell program with the arguments; `stdoutPath` receives its
// standard output (default /dev/null), `stdinPath` feeds its input, through
// a pipe when it is "|PATH".
RunResult runVantrell(const std::vector<std::string>& args, const ScratchDir& scratch,
                      const std::string& stdoutPath = "/dev/null",
                      const std::string& stdinPath = "/dev/null");

// Records a failure unless `err` is one line "vantrell: ..." holding `message`.
void expectOneErrorLine(const std::string& err, const std::string& message);

// Runs the vantrell program and gives its standard output; a status other
// than `expectStatus` is recorded as a failure.
std::string vantrellOutput(const std::vector<std::string>& args, const ScratchDir& scratch,
                           int expectStatus = 0);

// The lines of the fenced block (opened by `fence`, closed by three
// backquotes) after the README's first line that starts with `marker`; empty
// when there is none.
std::string readmeBlock(const std::string& marker, const std::string& fence);

// The folder of the program under test, for a PATH that finds it.
std::string programDir();

}  // namespace vantrell::testing
