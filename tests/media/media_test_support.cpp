/*
 * Runs ffmpeg and other shell commands for the media tests and turns what they write into frames
 * the tests can compare. Commands go through runShell, which returns the exit status and the
 * captured standard error; runFfmpeg sits above it and serves commands fed by lavfi sources alone
 * from a folder that test processes share. Decoded video passes through a raw file in the scratch
 * directory to splitFrames, and joined turns frames back into one buffer. A command or decoding
 * that fails gives false, a status other than 0 or an empty vector, while the file writers record
 * a gtest failure.
 */
#include "media_test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>

namespace vantrell::testing {

RunResult runShell(const std::string& commandLine, const ScratchDir& scratch) {
  const std::string errPath = scratch.path(".stderr");
  // The braces make the redirection cover the whole command line, so for "a | b" the errors of
  // both are captured. errPath is quoted for bash, and the full text is quoted again for the shell
  // that std::system starts.
  const std::string full = "{ " + commandLine + " ; } 2> " + shellQuote(errPath);
  const int raw = std::system(("bash -c " + shellQuote(full)).c_str());
  RunResult r;
  // A shell that was killed or never started gives -1, which no exit code (0 to 255) can equal.
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.err = readText(errPath);
  std::remove(errPath.c_str());
  return r;
}

namespace {

bool ffmpeg(const std::string& args, const ScratchDir& scratch) {
  // -nostdin keeps ffmpeg off the test's own standard input, and -y lets it overwrite a file
  // instead of refusing.
  return runShell(shellQuote(FFMPEG_PROGRAM) + " -nostdin -v error -y " + args, scratch).status ==
         0;
}

// Splits a command line that makes a file from ffmpeg's own sources alone
// (every -i a -f lavfi one) into its options and the file's absolute path;
// false for any other command line.
bool madeFromLavfi(const std::string& args, std::string* options, std::string* output) {
  // With a pipe, redirection or expansion the command does more than write its last word, so it
  // cannot be replaced by a copied file.
  if (args.find_first_of("|<>;&`$\n") != std::string::npos) return false;
  size_t cut;
  if (!args.empty() && args.back() == '\'') {
    // For "-f lavfi -i testsrc2 '/tmp/a.jpg'" this finds the space before the opening quote; the
    // output is then what follows, less that space and both quotes.
    cut = args.rfind(" '", args.size() - 2);
    if (cut == std::string::npos) return false;
    *output = args.substr(cut + 2, args.size() - cut - 3);
    if (output->find('\'') != std::string::npos) return false;
  } else {
    cut = args.rfind(' ');
    if (cut == std::string::npos) return false;
    *output = args.substr(cut + 1);
  }
  *options = args.substr(0, cut);
  if (output->empty() || output->front() != '/') return false;
  std::vector<std::string> words;
  size_t at = 0;
  while (at < options->size()) {
    const size_t end = std::min(options->find(' ', at), options->size());
    words.push_back(options->substr(at, end - at));
    at = end + 1;
  }
  bool anInput = false;
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] != "-i") continue;
    // One input read from a file is enough to refuse, since that file may change while the command
    // line stays the same.
    if (i < 2 || words[i - 2] != "-f" || words[i - 1] != "lavfi") return false;
    anInput = true;
  }
  return anInput;
}

}  // namespace

// Many tests make the same small clips from ffmpeg's test sources, which
// depend on nothing but the command line. Under CTest each test is a process
// of its own, so the suite keeps them in one folder (VANTRELL_TEST_CLIPS, made
// and removed by a fixture): each is made once, under a lock, and copied from
// there, so a test may still change its copy.
bool runFfmpeg(const std::string& args, const ScratchDir& scratch) {
  const char* folder = std::getenv("VANTRELL_TEST_CLIPS");
  std::string options, output;
  if (!folder || !*folder || !madeFromLavfi(args, &options, &output)) return ffmpeg(args, scratch);
  const std::string extension = std::filesystem::path(output).extension().string();
  char name[32];
  // The output's folder is left out of the key, so tests with different scratch directories share
  // a clip. The extension is in it because ffmpeg picks the container by it.
  std::snprintf(name, sizeof name, "%016zx", std::hash<std::string>{}(options + " " + extension));
  const std::string kept = std::string(folder) + "/" + name + extension;
  // Each clip has its own lock file, so different clips can be made at the same time. O_CLOEXEC
  // keeps the ffmpeg child from inheriting the descriptor, which would hold the lock for as long
  // as the child had it open.
  const int lock = open((std::string(folder) + "/" + name + ".lock").c_str(),
                        O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) {
    if (lock >= 0) close(lock);
    return ffmpeg(args, scratch);
  }
  // Looked up only once the lock is held: a process that waited for another to make the clip finds
  // it here.
  bool made = std::filesystem::exists(kept);
  if (!made) {
    // ffmpeg writes under another name and the rename puts the finished clip in place, so a run
    // cut short never leaves half a clip under the kept name. ".part" stands before the extension
    // so that ffmpeg still chooses the same container.
    const std::string part = std::string(folder) + "/" + name + ".part" + extension;
    made = ffmpeg(options + " " + shellQuote(part), scratch) &&
           std::rename(part.c_str(), kept.c_str()) == 0;
    if (!made) std::remove(part.c_str());
  }
  // Closing releases the lock. The copy below needs none, as a kept clip is not written again
  // here.
  close(lock);
  if (!made) return false;
  std::error_code error;
  std::filesystem::copy_file(kept, output, std::filesystem::copy_options::overwrite_existing,
                             error);
  return !error;
}

namespace {

void writeBytes(const std::string& path, const void* data, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  // An empty vector's data() may be null, which fwrite must not be given.
  const size_t written = size ? std::fwrite(data, 1, size, f) : 0;
  // Closing flushes the buffer, so a full disk may show only now. It comes before the check of the
  // count so that a short write still closes the file.
  ASSERT_EQ(std::fclose(f), 0) << path;
  ASSERT_EQ(written, size) << path;
}

}  // namespace

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  writeBytes(path, bytes.data(), bytes.size());
}

void writeFile(const std::string& path, const std::string& bytes) {
  writeBytes(path, bytes.data(), bytes.size());
}

std::vector<uint8_t> damaged(std::vector<uint8_t> bytes) {
  // With 200 bytes this overwrites bytes 100 and 161; the length stays the same, and an empty
  // vector is returned as it came.
  for (size_t i = bytes.size() / 2; i < bytes.size(); i += 61) bytes[i] = 0x5A;
  return bytes;
}

std::vector<uint8_t> readPng(const std::string& path, png_uint_32 format, png_image* image) {
  *image = png_image{};
  image->version = PNG_IMAGE_VERSION;
  std::vector<uint8_t> pixels;
  if (!png_image_begin_read_from_file(image, path.c_str())) return pixels;
  // The format has to be set between the two reads: PNG_IMAGE_SIZE and the conversion in the
  // second one both depend on it.
  image->format = format;
  pixels.resize(PNG_IMAGE_SIZE(*image));
  if (!png_image_finish_read(image, nullptr, pixels.data(), 0, nullptr)) pixels.clear();
  return pixels;
}

std::vector<host::PlaneData> splitFrames(const std::vector<uint8_t>& raw, int width, int height) {
  const size_t luma = static_cast<size_t>(width) * height;
  // Chroma sizes round up: a 5x3 frame has 15 luma bytes and two chroma planes of 3x2, 27 bytes in
  // all.
  const size_t chroma = static_cast<size_t>((width + 1) / 2) * ((height + 1) / 2);
  const size_t frameSize = luma + 2 * chroma;
  std::vector<host::PlaneData> frames;
  for (size_t at = 0; at + frameSize <= raw.size(); at += frameSize) {
    host::PlaneData p;
    p.y.assign(raw.begin() + at, raw.begin() + at + luma);
    p.u.assign(raw.begin() + at + luma, raw.begin() + at + luma + chroma);
    p.v.assign(raw.begin() + at + luma + chroma, raw.begin() + at + frameSize);
    frames.push_back(std::move(p));
  }
  // Bytes left over mean a wrong size or a cut file, so no frames are returned rather than
  // misaligned ones: 60 bytes at 27 a frame give none, not two.
  if (frames.size() * frameSize != raw.size()) frames.clear();
  return frames;
}

std::vector<host::PlaneData> decodeWithFfmpeg(const std::string& path, int width, int height,
                                              const ScratchDir& scratch,
                                              const std::string& pixelFormat) {
  const std::string raw = scratch.path(".decoded.yuv");
  if (!runFfmpeg(
          "-i " + shellQuote(path) + " -f rawvideo -pix_fmt " + pixelFormat + " " + shellQuote(raw),
          scratch)) {
    return {};
  }
  // splitFrames knows one layout, so pixelFormat must be planar 4:2:0 with 8-bit samples.
  std::vector<host::PlaneData> frames = splitFrames(readFile(raw), width, height);
  std::remove(raw.c_str());
  return frames;
}

std::vector<host::PlaneData> decodedFramesOf(const std::string& path, int width, int height,
                                             const ScratchDir& scratch) {
  const std::string raw = scratch.path(".decoded.yuv");
  if (!runFfmpeg("-i " + shellQuote(path) +
                     " -map 0:v:0 -fps_mode passthrough -f rawvideo -pix_fmt yuv420p " +
                     shellQuote(raw),
                 scratch)) {
    return {};
  }
  std::vector<host::PlaneData> frames = splitFrames(readFile(raw), width, height);
  std::remove(raw.c_str());
  return frames;
}

std::vector<host::PlaneData> pullAll(const PClip& clip, IScriptEnvironment* env) {
  const VideoInfo vi = clip->GetVideoInfo();
  std::vector<host::PlaneData> frames;
  for (int n = 0; n < vi.num_frames; ++n) {
    frames.push_back(host::readPlanes(clip->GetFrame(n, env), vi));
  }
  return frames;
}

// Undoes splitFrames: the frames of a whole raw buffer give that buffer back.
std::vector<uint8_t> joined(const std::vector<host::PlaneData>& frames) {
  std::vector<uint8_t> all;
  for (const host::PlaneData& f : frames) {
    all.insert(all.end(), f.y.begin(), f.y.end());
    all.insert(all.end(), f.u.begin(), f.u.end());
    all.insert(all.end(), f.v.begin(), f.v.end());
  }
  return all;
}

std::vector<uint8_t> withFrameParameters(const std::vector<uint8_t>& y4m) {
  const auto headerEnd = std::find(y4m.begin(), y4m.end(), '\n') + 1;
  const std::string header(y4m.begin(), headerEnd);
  const auto field = [&](const char* name) {
    // The space in " W" ties the match to the start of a parameter, and stoll stops at the next
    // space: " W320 H240" gives 320.
    return std::stoll(header.substr(header.find(name) + 2));
  };
  const int64_t width = field(" W"), height = field(" H");
  const int64_t frameBytes = width * height + 2 * ((width + 1) / 2) * ((height + 1) / 2);
  std::vector<uint8_t> out(y4m.begin(), headerEnd);
  int n = 0;
  // The 6 is the length of "FRAME\n", so the input must have plain FRAME lines and whole frames.
  // The first line written takes 18 bytes and the others 9, so a reader that takes its stride from
  // the first frame goes astray at the second.
  for (auto at = headerEnd; at < y4m.end(); at += 6 + frameBytes, ++n) {
    const std::string line = n == 0 ? "FRAME Ip XFOO=bar\n" : "FRAME Ip\n";
    out.insert(out.end(), line.begin(), line.end());
    out.insert(out.end(), at + 6, at + 6 + frameBytes);
  }
  return out;
}

uint64_t fnv1a(uint64_t h, const uint8_t* bytes, size_t size) {
  // The result can be passed in as the next h, so hashing a buffer in pieces gives the same value
  // as hashing it whole.
  for (size_t i = 0; i < size; ++i) h = (h ^ bytes[i]) * 1099511628211ull;
  return h;
}

uint64_t visibleDigest(const PVideoFrame& f) {
  uint64_t h = kFnvOffset;
  for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
    const uint8_t* row = f->GetReadPtr(plane);
    // Steps by the pitch but hashes only the row size, so equal pictures with different padding
    // have equal digests.
    for (int y = 0; y < f->GetHeight(plane); ++y, row += f->GetPitch(plane)) {
      h = fnv1a(h, row, static_cast<size_t>(f->GetRowSize(plane)));
    }
  }
  return h;
}

}  // namespace vantrell::testing
