// Helpers for the tests of media/ and of the program: running ffmpeg and
// other programs, files written whole, frames read back from raw video and
// from PNG pictures.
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

struct RunResult {
  int status = -1;
  std::string err;  // standard error
};

// Runs a shell command line; standard error is captured, stdout and stdin
// are what the command line redirects them to.
RunResult runShell(const std::string& commandLine, const ScratchDir& scratch);

// Runs ffmpeg quietly with the arguments; true on success.
bool runFfmpeg(const std::string& args, const ScratchDir& scratch);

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

// FNV-1a over `size` bytes, from `h` (kFnvOffset to start).
constexpr uint64_t kFnvOffset = 14695981039346656037ull;
uint64_t fnv1a(uint64_t h, const uint8_t* bytes, size_t size);

// A digest of the frame's visible pixels alone: rows of row size bytes,
// never the padding; for packed I420 frames, the fnv1a of their bytes.
uint64_t visibleDigest(const PVideoFrame& f);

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
