// Helpers for the program's tests: a scratch folder, running programs, and
// frames read back from raw video.
#pragma once

#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/host_environment.h"
#include "host/memory_clip.h"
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

struct RunResult {
  int status = -1;
  std::string err;  // standard error
};

// Runs a shell command line; standard error is captured, stdout and stdin
// are what the command line redirects them to.
RunResult runShell(const std::string& commandLine, const ScratchDir& scratch);

// Runs the vantrell program with the arguments; `stdoutPath` receives its
// standard output (default /dev/null), `stdinPath` feeds its input, through
// a pipe when it is "|PATH".
RunResult runVantrell(const std::vector<std::string>& args, const ScratchDir& scratch,
                      const std::string& stdoutPath = "/dev/null",
                      const std::string& stdinPath = "/dev/null");

// Records a failure unless `err` is one line "vantrell: ..." holding `message`.
void expectOneErrorLine(const std::string& err, const std::string& message);

// Runs ffmpeg quietly with the arguments; true on success.
bool runFfmpeg(const std::string& args, const ScratchDir& scratch);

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

// Writes the file whole, or records a fatal failure.
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes);
void writeFile(const std::string& path, const std::string& bytes);

// The bytes with every 61st of their second half overwritten, as damage a
// decoder must notice.
std::vector<uint8_t> damaged(std::vector<uint8_t> bytes);

// The picture's pixels in `format`, or none when it cannot be read; `image`
// receives its size.
std::vector<uint8_t> readPng(const std::string& path, png_uint_32 format, png_image* image);

// 4:2:0 frames of raw video: ffmpeg's decoding of `path` to yuv420p.
std::vector<host::PlaneData> decodeWithFfmpeg(const std::string& path, int width, int height,
                                              const ScratchDir& scratch,
                                              const std::string& pixelFormat = "yuv420p");

// ffmpeg's frames of `path` as its decoder gives them, none repeated or
// dropped to keep a frame rate: the frames the program reads.
std::vector<host::PlaneData> decodedFramesOf(const std::string& path, int width, int height,
                                             const ScratchDir& scratch);

// Frames of a packed I420 raw buffer.
std::vector<host::PlaneData> splitFrames(const std::vector<uint8_t>& raw, int width, int height);

// Every frame of a clip, pulled in order, rows packed.
std::vector<host::PlaneData> pullAll(const PClip& clip, IScriptEnvironment* env);

// The planes of all frames, one after the other, as raw I420 video holds them.
std::vector<uint8_t> joined(const std::vector<host::PlaneData>& frames);

// A 4:2:0 YUV4MPEG2 file's bytes with every plain FRAME line given
// parameters, the first one longer than the others.
std::vector<uint8_t> withFrameParameters(const std::vector<uint8_t>& y4m);

}  // namespace vantrell::testing
