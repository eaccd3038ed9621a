// The decoder clip's seek contract: a frame asked for in any order is, byte
// for byte, the frame a read from the start gives. The clips are made by the
// ffmpeg program in the GOP structures that make seeking hard, each once per
// process; ffmpeg's own decoding is a second witness of the in-order frames.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/host_environment.h"
#include "media/input/ffmpeg/decoder_clip.h"
#include "media/input/ffmpeg/ffmpeg_reader.h"
#include "media_test_support.h"
#include "tests/support/test_files.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace vantrell::media {
namespace {

using testing::fnv1a;
using testing::kFnvOffset;
using testing::ScratchDir;
using testing::shellQuote;

constexpr int kWidth = 160, kHeight = 120;
constexpr size_t kFrameBytes = kWidth * kHeight * 3 / 2;

enum Trait : unsigned {
  kBFrames = 1,       // checked to hold B-frames
  kHiddenFrames = 2,  // checked to hold frames that are decoded and never shown
  kTwoPass = 4,       // libvpx makes hidden frames only with first-pass statistics
  // The second half's TS continuity counters go on from the first half's,
  // so that the join shows in the timestamps alone.
  kCountersContinued = 8,
  // Timestamps that cannot tell the frames apart across the file (none, or
  // a jump): frames are not known by their timestamps alone.
  kInOrderOnly = 16,
  // Of those, frames are sought within segments of the index.
  kSegmented = 32,
};

struct ClipCase {
  const char* name;  // of the test instance
  const char* file;
  std::string encode;  // ffmpeg's output options
  int frames;
  unsigned traits;
  const char* source = "testsrc2";
  // Encoded the same way and appended, its timestamps starting where the
  // first half's did.
  const char* joinedSource = nullptr;
};

std::string x264(const std::string& params) {
  return "-c:v libx264 -threads 1 -x264-params " + params;
}

const std::string kX265 =
    "-c:v libx265 -threads 1 -x265-params "
    "keyint=24:bframes=3:pools=none:frame-threads=1:log-level=error";
const std::string kMpeg4 = "-c:v mpeg4 -threads 1 -bf 2 -g 12";
const std::string kPyramid = x264("keyint=24:bframes=3:b-pyramid=normal");
const std::string kOpenGop = x264("keyint=24:bframes=3:open-gop=1");

const ClipCase kCases[] = {
    {"H264BPyramidMp4", "bpyramid.mp4", kPyramid, 96, kBFrames},
    {"H264BPyramidMkv", "bpyramid.mkv", kPyramid, 96, kBFrames},
    {"H264OpenGopMp4", "opengop.mp4", kOpenGop, 96, kBFrames},
    {"H264OpenGopTs", "opengop.ts", kOpenGop, 96, kBFrames},
    {"H264IntraRefreshMp4", "refresh.mp4", x264("keyint=30:intra-refresh=1"), 96, kBFrames},
    {"HevcMp4", "hevc.mp4", kX265, 96, kBFrames, "mandelbrot"},
    {"HevcMkv", "hevc.mkv", kX265, 96, kBFrames, "mandelbrot"},
    {"Mpeg2Ts", "mpeg2.ts", "-c:v mpeg2video -threads 1 -g 12 -bf 2", 96, kBFrames},
    {"Vp9HiddenFramesWebm", "vp9.webm",
     "-c:v libvpx-vp9 -threads 1 -row-mt 0 -b:v 300k -auto-alt-ref 1 -lag-in-frames 16 -g 30", 96,
     kHiddenFrames | kTwoPass},
    // Codecs that never reorder, their frames known by their timestamps
    // without decoding any to check that the decoder gives them in order.
    {"Ffv1Mkv", "ffv1.mkv", "-c:v ffv1 -threads 1", 48, 0},
    {"Vp8Webm", "vp8.webm", "-c:v libvpx -threads 1 -b:v 300k -auto-alt-ref 0 -g 12", 96, 0},
    // AVI holds no presentation timestamps, and B-frames reorder.
    {"Mpeg4Avi", "mpeg4.avi", kMpeg4, 96, kBFrames | kInOrderOnly},
    {"Mpeg4Mkv", "mpeg4.mkv", kMpeg4, 96, kBFrames},
    // No timestamps at all: frames are counted from the IDR picture decoding
    // starts at.
    {"H264AnnexB", "annexb.h264", x264("keyint=24:bframes=3") + " -f h264", 96,
     kBFrames | kInOrderOnly | kSegmented},
    // Two halves of 48 frames, both starting at the same timestamps. Joined
    // as they are, the restarted continuity counters make FFmpeg's demuxer
    // mark the first half's last packet corrupt, though it is whole.
    {"H264JoinedTs", "joined.ts", x264("keyint=24:bframes=3"), 48,
     kBFrames | kInOrderOnly | kSegmented, "testsrc2", "mandelbrot"},
    {"H264JoinedTsCountersContinued", "continued.ts", x264("keyint=24:bframes=3"), 48,
     kBFrames | kCountersContinued | kInOrderOnly | kSegmented, "testsrc2", "mandelbrot"},
};

// One folder for the whole process, so that each clip is made once.
const ScratchDir& scratch() {
  static const ScratchDir dir;
  return dir;
}

struct RunResult {
  bool ok = false;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs a shell command line, capturing what it writes.
RunResult run(const std::string& commandLine) {
  const std::string errPath = scratch().path("stderr-" + std::to_string(getpid()));
  RunResult r;
  std::FILE* pipe = popen((commandLine + " 2> " + shellQuote(errPath)).c_str(), "r");
  if (!pipe) return r;
  char chunk[1 << 16];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) r.out.append(chunk, n);
  const int status = pclose(pipe);
  r.ok = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  r.err = testing::readText(errPath);
  std::remove(errPath.c_str());
  return r;
}

std::string ffmpeg(const std::string& args) {
  return shellQuote(FFMPEG_PROGRAM) + " -nostdin -v error -y " + args;
}

std::string ffprobe(const std::string& args) {
  return shellQuote(FFPROBE_PROGRAM) + " -v error -select_streams v:0 " + args;
}

// Lines "KEY=VALUE" of ffprobe's flat output, in order.
std::vector<std::pair<std::string, std::string>> probeEntries(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> entries;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) entries.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  return entries;
}

struct PreparedClip {
  std::string path;
  int count = 0;
  std::vector<uint64_t> reference;  // of every frame, read in order from a fresh clip
  // Where decoding may start, in presentation order: the decoder's keyframes
  // and the container's sync packets.
  std::vector<int> keyframes;
};

constexpr size_t kTsPacket = 188;

// The TS packets of `second` with each stream's continuity counter going on
// from where `first` left it.
std::string withCountersContinued(const std::string& first, std::string second) {
  const auto pid = [](const uint8_t* p) { return ((p[1] & 0x1f) << 8) | p[2]; };
  const auto hasPayload = [](const uint8_t* p) { return (p[3] & 0x10) != 0; };
  const auto counter = [](const uint8_t* p) { return p[3] & 0xf; };
  std::map<int, int> next;  // the counter of each stream's next packet with a payload
  for (size_t at = 0; at + kTsPacket <= first.size(); at += kTsPacket) {
    const auto* p = reinterpret_cast<const uint8_t*>(&first[at]);
    if (hasPayload(p)) next[pid(p)] = (counter(p) + 1) & 0xf;
  }
  std::map<int, int> shift;  // from each stream's first counter in `second`
  for (size_t at = 0; at + kTsPacket <= second.size(); at += kTsPacket) {
    auto* p = reinterpret_cast<uint8_t*>(&second[at]);
    if (!hasPayload(p) || !next.count(pid(p))) continue;
    const int by = shift.emplace(pid(p), next[pid(p)] - counter(p)).first->second;
    p[3] = static_cast<uint8_t>((p[3] & 0xf0) | ((counter(p) + by) & 0xf));
  }
  return second;
}

void makeClip(const ClipCase& c, const std::string& path) {
  std::vector<std::string> sources{c.source};
  if (c.joinedSource) sources.push_back(c.joinedSource);
  std::vector<std::string> pieces;
  for (size_t i = 0; i < sources.size(); ++i) {
    const std::string input = "-f lavfi -i " + sources[i] + "=size=" + std::to_string(kWidth) +
                              "x" + std::to_string(kHeight) + ":rate=25 -frames:v " +
                              std::to_string(c.frames) + " -pix_fmt yuv420p " + c.encode;
    std::filesystem::path piece = path;
    if (sources.size() > 1) {
      piece.replace_filename(piece.stem().string() + "-" + std::to_string(i) +
                             piece.extension().string());
    }
    const std::string out = shellQuote(piece.string());
    if (c.traits & kTwoPass) {
      const std::string log = " -passlogfile " + shellQuote(path + ".pass");
      const RunResult first = run(ffmpeg(input + " -pass 1" + log + " -f null -"));
      ASSERT_TRUE(first.ok) << first.err;
      const RunResult second = run(ffmpeg(input + " -pass 2" + log + " " + out));
      ASSERT_TRUE(second.ok) << second.err;
    } else {
      const RunResult made = run(ffmpeg(input + " " + out));
      ASSERT_TRUE(made.ok) << made.err;
    }
    pieces.push_back(testing::readText(piece.string()));
  }
  if (pieces.size() == 1) return;
  if (c.traits & kCountersContinued) {
    ASSERT_EQ(pieces[0].size() % kTsPacket, 0u);
    pieces[1] = withCountersContinued(pieces[0], pieces[1]);
  }
  std::ofstream out(path, std::ios::binary);
  out << pieces[0] << pieces[1];
  ASSERT_TRUE(out.flush()) << path;
}

// Fails unless the clip has the structure its case is about, so that a
// different encoder default cannot leave a case testing nothing hard.
void checkStructure(const ClipCase& c, const std::string& path, int count,
                    const std::vector<std::pair<std::string, std::string>>& frameEntries) {
  if (c.traits & kBFrames) {
    const bool any = std::any_of(frameEntries.begin(), frameEntries.end(), [](const auto& e) {
      return e.first == "pict_type" && e.second == "B";
    });
    EXPECT_TRUE(any) << path << " holds no B-frames";
  }
  if (c.traits & kHiddenFrames) {
    // Split into one packet per coded frame, the hidden ones are extra packets.
    const RunResult split = run(
        ffmpeg("-i " + shellQuote(path) + " -c copy -bsf:v vp9_superframe_split -f framecrc -"));
    ASSERT_TRUE(split.ok) << split.err;
    std::istringstream lines(split.out);
    int packets = 0;
    for (std::string line; std::getline(lines, line);) packets += line.rfind("0,", 0) == 0;
    EXPECT_GT(packets, count) << path << " holds no hidden frames";
  }
}

std::vector<int> findKeyframes(const std::string& path, int count,
                               const std::vector<std::pair<std::string, std::string>>& frames) {
  std::set<int> keys;
  int index = 0;
  for (const auto& [key, value] : frames) {
    if (key != "key_frame") continue;
    if (value == "1") keys.insert(index);
    ++index;
  }
  // A sync packet's place in presentation order is its timestamp's rank,
  // where every packet has a timestamp of its own.
  const RunResult packets =
      run(ffprobe("-show_entries packet=pts,flags -of default=nw=1 " + shellQuote(path)));
  EXPECT_TRUE(packets.ok) << packets.err;
  std::vector<std::pair<long long, bool>> stamped;
  bool usable = true;
  long long pts = 0;
  for (const auto& [key, value] : probeEntries(packets.out)) {
    if (key == "pts") {
      usable = usable && value != "N/A";
      pts = usable ? std::stoll(value) : 0;
    } else if (key == "flags") {
      stamped.emplace_back(pts, value.find('K') != std::string::npos);
    }
  }
  std::sort(stamped.begin(), stamped.end());
  const auto samePts = [](const auto& a, const auto& b) { return a.first == b.first; };
  usable = usable && std::adjacent_find(stamped.begin(), stamped.end(), samePts) == stamped.end();
  if (usable && static_cast<int>(stamped.size()) == count) {
    for (size_t i = 0; i < stamped.size(); ++i) {
      if (stamped[i].second) keys.insert(static_cast<int>(i));
    }
  }
  std::vector<int> inRange;
  for (int k : keys) {
    if (k < count) inRange.push_back(k);
  }
  return inRange;
}

void prepare(const ClipCase& c, PreparedClip* p) {
  p->path = scratch().path(c.file);
  ASSERT_NO_FATAL_FAILURE(makeClip(c, p->path));

  host::HostEnvironment env;
  {
    SourceClip* source = openDecoderClip(p->path, &env);
    const PClip clip = source;
    ASSERT_TRUE(source->frameCountKnown());
    const VideoInfo& vi = clip->GetVideoInfo();
    ASSERT_TRUE(vi.Is(VideoInfo::CS_I420));
    ASSERT_EQ(vi.width, kWidth);
    ASSERT_EQ(vi.height, kHeight);
    p->count = vi.num_frames;
    for (int n = 0; n < p->count; ++n)
      p->reference.push_back(testing::visibleDigest(clip->GetFrame(n, &env)));
  }
  // A seek landing on the wrong frame is seen only where frames differ.
  ASSERT_EQ(std::set<uint64_t>(p->reference.begin(), p->reference.end()).size(),
            p->reference.size())
      << "frames of " << c.file << " repeat";

  const RunResult frames = run(
      ffprobe("-show_entries frame=key_frame,pict_type -of default=nw=1 " + shellQuote(p->path)));
  ASSERT_TRUE(frames.ok) << frames.err;
  const auto entries = probeEntries(frames.out);
  ASSERT_NO_FATAL_FAILURE(checkStructure(c, p->path, p->count, entries));
  p->keyframes = findKeyframes(p->path, p->count, entries);
}

// Made on first use, so that a process running one case makes one clip.
const PreparedClip* preparedClip(const ClipCase& c) {
  static std::map<std::string, PreparedClip> made;
  auto it = made.find(c.name);
  if (it != made.end()) return &it->second;
  PreparedClip p;
  prepare(c, &p);
  if (::testing::Test::HasFatalFailure()) return nullptr;
  return &made.emplace(c.name, std::move(p)).first->second;
}

// Frames in an order that jumps forward and back: the ends; each keyframe
// with its neighbours, from the last keyframe back; random frames; a step
// back by one; the same frame twice.
std::vector<int> seekPlan(int count, const std::vector<int>& keyframes) {
  std::vector<int> plan{count - 1, 0};
  for (auto k = keyframes.rbegin(); k != keyframes.rend(); ++k) {
    for (int n : {*k - 1, *k, *k + 1}) {
      if (n >= 0 && n < count) plan.push_back(n);
    }
  }
  std::mt19937 random(20240611);
  for (int i = 0; i < 8; ++i) plan.push_back(static_cast<int>(random() % count));
  const int middle = count / 2 + 3;
  for (int n : {middle, middle - 1, middle - 1, count - 1}) plan.push_back(n);
  return plan;
}

// Names the case in gtest's messages.
void PrintTo(const ClipCase& c, std::ostream* os) {
  *os << c.name;
}

class SeekContract : public ::testing::TestWithParam<ClipCase> {
 protected:
  void SetUp() override {
    // The indexes the reader keeps are of clips gone when the process ends,
    // so they stay out of the user's cache.
    ::setenv("XDG_CACHE_HOME", scratch().path("cache").c_str(), 1);
    clip_ = preparedClip(GetParam());
    ASSERT_NE(clip_, nullptr);
  }

  // Compares frame n of `clip` with the in-order read; `context` tells the
  // frames asked for before it. A frame that fails to read is a failure, and
  // the reading goes on.
  void expectFrame(const PClip& clip, int n, const std::string& context) {
    try {
      EXPECT_EQ(testing::visibleDigest(clip->GetFrame(n, &env_)), clip_->reference[n])
          << "frame " << n << ", " << context;
    } catch (const std::exception& e) {
      ADD_FAILURE() << "frame " << n << ", " << context << ": " << e.what();
    }
  }

  const PreparedClip* clip_ = nullptr;
  host::HostEnvironment env_;
};

TEST_P(SeekContract, FfmpegDecodesTheFramesReadInOrder) {
  const RunResult decoded =
      run(ffmpeg("-i " + shellQuote(clip_->path) +
                 " -map 0:v:0 -fps_mode passthrough -f rawvideo -pix_fmt yuv420p -"));
  ASSERT_TRUE(decoded.ok) << decoded.err;
  ASSERT_EQ(decoded.out.size() % kFrameBytes, 0u);
  ASSERT_EQ(static_cast<int>(decoded.out.size() / kFrameBytes), clip_->count);
  for (int n = 0; n < clip_->count; ++n) {
    const auto* frame = reinterpret_cast<const uint8_t*>(decoded.out.data()) + n * kFrameBytes;
    EXPECT_EQ(fnv1a(kFnvOffset, frame, kFrameBytes), clip_->reference[n]) << "frame " << n;
  }
}

TEST_P(SeekContract, EveryFrameReachedBySeekingIsTheFrameReadInOrder) {
  const PClip clip = openDecoderClip(clip_->path, &env_);
  ASSERT_EQ(clip->GetVideoInfo().num_frames, clip_->count);
  const std::vector<int> plan = seekPlan(clip_->count, clip_->keyframes);
  for (size_t i = 0; i < plan.size(); ++i) {
    const int n = plan[i];
    expectFrame(clip, n, "asked for after frame " + std::to_string(i ? plan[i - 1] : -1));
  }
}

TEST_P(SeekContract, ReadingOnFromWhereASeekLandedGivesTheFramesReadInOrder) {
  const int count = clip_->count;
  const std::vector<int>& keys = clip_->keyframes;
  ASSERT_FALSE(keys.empty());
  const PClip clip = openDecoderClip(clip_->path, &env_);
  ASSERT_EQ(clip->GetVideoInfo().num_frames, count);
  expectFrame(clip, count - 1, "asked for first");
  // Runs longer than the longest GOP, so each crosses a keyframe: from just
  // before a keyframe (the frames an open GOP shows first), from a random
  // frame, and on to the last frame.
  constexpr int kRun = 36;
  std::mt19937 random(7);
  const int landings[] = {std::max(keys[keys.size() / 2] - 2, 0),
                          1 + static_cast<int>(random() % (count / 2)), count - 10};
  for (int from : landings) {
    for (int n = from; n < std::min(from + kRun, count); ++n) {
      expectFrame(clip, n, "reading on from frame " + std::to_string(from));
    }
  }
}

// The pts and position of every packet of the video stream that is shown, in
// decoding order, by a demuxing pass of this test's own over the whole file.
void demuxPackets(const std::string& path, std::vector<std::pair<int64_t, int64_t>>* packets) {
  AVFormatContext* fmt = nullptr;
  ASSERT_GE(avformat_open_input(&fmt, path.c_str(), nullptr, nullptr), 0);
  ASSERT_GE(avformat_find_stream_info(fmt, nullptr), 0);
  const int stream = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  AVPacket* pkt = av_packet_alloc();
  while (av_read_frame(fmt, pkt) >= 0) {
    if (pkt->stream_index == stream && !(pkt->flags & AV_PKT_FLAG_DISCARD)) {
      packets->emplace_back(pkt->pts, pkt->pos);
    }
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avformat_close_input(&fmt);
}

// The index against a demuxing pass of this test's own over the whole file:
// every shown frame once, in presentation order, where its packet lies; and
// decoding starts only at frames the decoder or the container calls
// keyframes. Where the timestamps cannot tell frames apart, the reader says
// so and decodes in order.
TEST_P(SeekContract, TheIndexHoldsEveryShownFrameOnceInPresentationOrder) {
  const FfmpegReader reader(clip_->path);
  const FrameIndex& index = reader.index();
  ASSERT_EQ(static_cast<int>(index.frames.size()), clip_->count);
  ASSERT_EQ(reader.seeks(), !(GetParam().traits & kInOrderOnly));
  ASSERT_EQ(reader.seeksWithinSegments(), (GetParam().traits & kSegmented) != 0);
  if (!reader.seeks()) return;

  std::vector<std::pair<int64_t, int64_t>> packets;
  ASSERT_NO_FATAL_FAILURE(demuxPackets(clip_->path, &packets));
  std::sort(packets.begin(), packets.end());
  ASSERT_EQ(packets.size(), index.frames.size());
  for (size_t n = 0; n < packets.size(); ++n) {
    EXPECT_EQ(index.frames[n].pts, packets[n].first) << "frame " << n;
    EXPECT_EQ(index.frames[n].pos, packets[n].second) << "frame " << n;
    if (index.frames[n].seekable) {
      EXPECT_TRUE(
          std::binary_search(clip_->keyframes.begin(), clip_->keyframes.end(), static_cast<int>(n)))
          << "decoding starts at frame " << n << ", which is no keyframe";
    }
  }
  EXPECT_TRUE(index.frames[0].seekable);
}

// Where the index is split, each segment holds once every packet from its
// start to the next segment's: in presentation order where its timestamps
// tell its frames apart, else in decoding order, decoding starting at its
// first frame alone.
class SplitClips : public SeekContract {};

TEST_P(SplitClips, EachSegmentHoldsEveryPacketFromItsStartOnce) {
  const FfmpegReader reader(clip_->path);
  const FrameIndex& index = reader.index();
  ASSERT_TRUE(reader.seeksWithinSegments());
  std::vector<std::pair<int64_t, int64_t>> packets;
  ASSERT_NO_FATAL_FAILURE(demuxPackets(clip_->path, &packets));
  ASSERT_EQ(packets.size(), index.frames.size());
  const std::vector<IndexSegment>& segments = index.segments;
  ASSERT_EQ(segments.front().first, 0);
  size_t packet = 0;
  for (size_t s = 0; s < segments.size(); ++s) {
    SCOPED_TRACE("segment " + std::to_string(s));
    const size_t first = static_cast<size_t>(segments[s].first);
    const size_t end =
        s + 1 < segments.size() ? static_cast<size_t>(segments[s + 1].first) : packets.size();
    ASSERT_LT(first, end);
    std::vector<std::pair<int64_t, int64_t>> theirs;
    for (; packet < packets.size() &&
           (s + 1 == segments.size() || packets[packet].second < segments[s + 1].start);
         ++packet) {
      theirs.push_back(packets[packet]);
    }
    ASSERT_FALSE(theirs.empty());
    EXPECT_EQ(theirs.front().second, segments[s].start);
    if (!segments[s].counted) std::sort(theirs.begin(), theirs.end());
    std::vector<std::pair<int64_t, int64_t>> mine;
    for (size_t n = first; n < end; ++n) {
      mine.emplace_back(index.frames[n].pts, index.frames[n].pos);
      if (segments[s].counted) {
        EXPECT_EQ(index.frames[n].seekable, n == first) << "frame " << n;
      }
    }
    EXPECT_EQ(mine, theirs);
    EXPECT_TRUE(index.frames[first].seekable);
  }
  EXPECT_EQ(packet, packets.size());
}

INSTANTIATE_TEST_SUITE_P(Clips, SeekContract, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ClipCase>& info) {
                           return std::string(info.param.name);
                         });

std::vector<ClipCase> splitClips() {
  std::vector<ClipCase> clips;
  std::copy_if(std::begin(kCases), std::end(kCases), std::back_inserter(clips),
               [](const ClipCase& clip) { return (clip.traits & kSegmented) != 0; });
  return clips;
}

INSTANTIATE_TEST_SUITE_P(Clips, SplitClips, ::testing::ValuesIn(splitClips()),
                         [](const ::testing::TestParamInfo<ClipCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace vantrell::media
