// The built plug-in library, loaded by path and driven the way a frame
// server drives it: functions invoked by name with argument values, frames
// pulled through GetFrame and compared with the library's scalar kernels run
// directly, so what is checked here is the wiring: keys, formats, frame
// layouts, copies and threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/host_environment.h"
#include "host/memory_clip.h"
#include "tests/host/test_support.h"

namespace vantrell::host {
namespace {

using testing::errorOf;
using testing::Key;
using testing::stillClip;

// Loads the built plug-in into a fresh host for each test and calls its functions by name, then
// pulls frames and compares their planes with known bytes or with the scalar kernels. The
// fixture's helpers form one path: mask and snap pass a key to call, which invokes the function,
// and frame pulls a result and copies it into packed planes. Around that path the tests check
// registration, argument errors, key conversion, formats, field order, frame reuse and sharing,
// odd sizes and threads. Clips and frames are locals of the test bodies, so they are gone before
// the fixture's host is destroyed.
class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override { description = env.LoadPlugin(VANTRELL_PLUGIN_PATH); }

  // The clip goes first and the ints follow in order, matching signatures such as "ciiiii". The
  // check is an EXPECT because an ASSERT cannot be used in a function that returns a value.
  PClip call(const std::string& name, const PClip& clip, const std::vector<int>& ints) {
    std::vector<AVSValue> args = {clip};
    for (int i : ints) args.push_back(i);
    const AVSValue result = env.Invoke(name, args);
    EXPECT_TRUE(result.IsClip()) << name;
    return result.AsClip();
  }
  PClip mask(const PClip& clip, const Key& k) {
    return call("Vantrell", clip, {k.y, k.u, k.v, k.lumaTolerance, k.chromaTolerance});
  }
  PClip snap(const PClip& clip, const Key& k) {
    return call("Osmerin", clip, {k.y, k.u, k.v, k.lumaTolerance, k.chromaTolerance});
  }
  // The host frame is released on return; only the copied planes live on, so a later call may get
  // the same buffer back.
  PlaneData frame(const PClip& clip, int n = 0) {
    return readPlanes(clip->GetFrame(n, &env), clip->GetVideoInfo());
  }

  HostEnvironment env;
  std::string description;
};

TEST_F(PluginTest, RegistersItsThreeFunctions) {
  EXPECT_EQ(description, "Osmerin plugin");
  const std::vector<FunctionEntry> functions = env.Functions();
  // Fatal, since the lines below index the first three entries.
  ASSERT_EQ(functions.size(), 3u);
  EXPECT_EQ(functions[0].name, "Vantrell");
  EXPECT_EQ(functions[0].params, "ciiiii");
  EXPECT_EQ(functions[1].name, "Osmerin");
  EXPECT_EQ(functions[1].params, "ciiiii");
  EXPECT_EQ(functions[2].name, "RGBOsmerin");
  // One clip, then the colour as a single int, then the luma and chroma tolerances.
  EXPECT_EQ(functions[2].params, "ciii");
  for (const FunctionEntry& f : functions) EXPECT_EQ(f.userData, nullptr) << f.name;
  ASSERT_EQ(env.Plugins().size(), 1u);
  EXPECT_EQ(env.Plugins()[0].path, VANTRELL_PLUGIN_PATH);
  EXPECT_EQ(env.Plugins()[0].description, "Osmerin plugin");
}

TEST_F(PluginTest, BadScriptCallsNeverReachTheFactories) {
  const VideoInfo vi = makeVideoInfo(VideoInfo::CS_YV12, 2, 2, 1);
  PClip src = stillClip(vi, PlaneData{{1, 2, 3, 4}, {5}, {6}});
  EXPECT_EQ(errorOf([&] {
              env.Invoke("Vantrell", {src, 1, 2});
            }),
            "Vantrell(clip, int, int, int, int, int) takes 6 arguments, got 3 "
            "(signature \"ciiiii\")");
  EXPECT_EQ(errorOf([&] {
              // Arguments are counted from 1 with the clip included, so the string is argument 2.
              // It is refused even though its text is a number.
              env.Invoke("Vantrell", {src, "81", 90, 240, 20, 10});
            }),
            "Vantrell: argument 2 must be an int, got a string (signature \"ciiiii\")");
  EXPECT_EQ(errorOf([&] {
              // The lower-case name still finds the function, and the message gives the name as it
              // was registered.
              env.Invoke("osmerin", {PClip(), 81, 90, 240, 20, 10});
            }),
            "Osmerin: argument 1 must be a clip, got an empty value (signature \"ciiiii\")");
  EXPECT_EQ(errorOf([&] {
              env.Invoke("RGBOsmerin", {src, 0xFF0000, 1.5, 3});
            }),
            "RGBOsmerin: argument 3 must be an int, got a float (signature \"ciii\")");
  EXPECT_EQ(errorOf([&] { env.Invoke("Foo", {src}); }),
            "unknown function \"Foo\"; known: Vantrell, Osmerin, RGBOsmerin");
}

TEST_F(PluginTest, EachCallBuildsANewFilterThatDescribesItsSource) {
  const VideoInfo vi = makeVideoInfo(VideoInfo::CS_YV12, 6, 4, 9, 30000, 1001);
  PClip src = stillClip(vi, testing::randomPlanes(vi, 1));
  for (const char* name : {"Vantrell", "Osmerin"}) {
    PClip a = call(name, src, {1, 2, 3, 4, 5});
    PClip b = call(name, src, {1, 2, 3, 4, 5});
    // Both filters are still held here, so equal addresses could only mean one shared object.
    EXPECT_NE(a.get(), b.get()) << name;
    const VideoInfo& out = a->GetVideoInfo();
    EXPECT_EQ(out.width, 6);
    EXPECT_EQ(out.height, 4);
    EXPECT_EQ(out.num_frames, 9);
    EXPECT_EQ(out.fps_numerator, 30000u);
    EXPECT_EQ(out.fps_denominator, 1001u);
    EXPECT_EQ(out.pixel_type, vi.pixel_type);
    EXPECT_EQ(a->GetVersion(), 2);
  }
}

// ---------------------------------------------------------------------------
// 2x2 frames, one chroma sample each. The tolerance edges and the vote are
// answered at kernel level; here, that the keys a script passes keep their
// low 8 bits on the way in.

TEST_F(PluginTest, KeysKeepTheirLowEightBits) {
  // One 2x2 block and its single chroma sample. With tolerance 1 only equal samples match: key 300
  // keeps 300 - 256 = 44, so luma 44 gives 255 while 45 and 43 give 0.
  struct Case {
    const char* function;
    const char* label;
    std::vector<uint8_t> y;
    uint8_t u, v;
    Key key;
    std::vector<uint8_t> expectedY;
    // The defaults suit the mask, whose chroma is 128. The snap row names its own: keys 256, -1,
    // 256 act as 0, 255, 0, luma 1, 2 and 0 lie within 3 of the key, and three votes move chroma
    // from 254, 1 to 255, 0.
    uint8_t expectedU = 128, expectedV = 128;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"Vantrell", "key 256 acts as 0", {0, 1, 0, 255}, 100, 200, {256, 100, 200, 1, 1},
       {255, 0, 255, 0}},
      {"Vantrell", "key -1 acts as 255", {255, 254, 0, 255}, 100, 200, {-1, 100, 200, 1, 1},
       {255, 0, 0, 255}},
      {"Vantrell", "key 300 acts as 44", {44, 45, 43, 44}, 100, 200, {300, 100, 200, 1, 1},
       {255, 0, 0, 255}},
      {"Vantrell", "chroma keys 256 and -1", {50, 51, 50, 50}, 0, 255, {50, 256, -1, 1, 1},
       {255, 0, 255, 255}},
      {"Osmerin", "keys 256 and -1", {1, 2, 3, 0}, 254, 1, {256, -1, 256, 3, 3}, {0, 0, 3, 0},
       255, 0},
  };
  // clang-format on
  const VideoInfo vi = makeVideoInfo(VideoInfo::CS_YV12, 2, 2, 1);
  for (const Case& c : cases) {
    const Key& k = c.key;
    const PlaneData d = frame(call(c.function, stillClip(vi, PlaneData{c.y, {c.u}, {c.v}}),
                                   {k.y, k.u, k.v, k.lumaTolerance, k.chromaTolerance}));
    EXPECT_EQ(d.y, c.expectedY) << c.function << ", " << c.label;
    EXPECT_EQ(d.u, std::vector<uint8_t>{c.expectedU}) << c.function << ", " << c.label;
    EXPECT_EQ(d.v, std::vector<uint8_t>{c.expectedV}) << c.function << ", " << c.label;
  }
}

// A frame from the pool still holds old bytes, so the mask has to write its chroma planes itself.
// The test dirties a frame, releases it and makes sure the mask is given that very one.
TEST_F(PluginTest, MaskChromaIsNeutralOnAReusedFrame) {
  const VideoInfo vi = makeVideoInfo(VideoInfo::CS_YV12, 8, 4, 1);
  // The source's own padding keeps it off the frame that the mask will get.
  PClip out =
      mask(stillClip(vi, testing::randomPlanes(vi, 3), {64, 64}, true), {50, 100, 200, 256, 256});
  PVideoFrame junk = env.NewVideoFrame(vi);
  for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
    // Pitch times height covers the padding too, so the whole plane holds 0x33 and no leftover
    // byte can pass for 128.
    std::memset(junk->GetWritePtr(plane), 0x33,
                static_cast<size_t>(junk->GetPitch(plane)) * junk->GetHeight(plane));
  }
  // A raw pointer does not count as a reference. It serves only for comparing addresses, and the
  // next line drops the last reference so that the frame can be handed out again.
  const VideoFrame* reused = junk.get();
  junk = PVideoFrame();

  PVideoFrame f = out->GetFrame(0, &env);
  // Without the reuse the checks below would prove nothing about stale bytes, so this one is
  // fatal.
  ASSERT_EQ(f.get(), reused);
  const PlaneData d = readPlanes(f, vi);
  // Tolerance 256 takes every sample, so all 8x4 = 32 luma bytes are 255. Chroma is 4x2 = 8 bytes
  // a plane.
  EXPECT_EQ(d.y, std::vector<uint8_t>(32, 255));
  EXPECT_EQ(d.u, std::vector<uint8_t>(8, 128));
  EXPECT_EQ(d.v, std::vector<uint8_t>(8, 128));
}

TEST_F(PluginTest, SnapCopiesAFrameItSharesWithItsSource) {
  // A source that keeps its frame, as a cache would, hands out a shared one.
  class KeepingClip : public GenericVideoFilter {
   public:
    KeepingClip(PClip child, PVideoFrame kept) : GenericVideoFilter(child), kept_(kept) {}
    // Returns the same frame for any n while kept_ still refers to it, so the caller never holds
    // the only reference.
    PVideoFrame AVSC_CC GetFrame(int, IScriptEnvironment*) override { return kept_; }

   private:
    PVideoFrame kept_;
  };
  const VideoInfo vi = makeVideoInfo(VideoInfo::CS_YV12, 2, 2, 1);
  // Three luma samples equal the key and 90 does not. Three votes move chroma to the key, so U
  // goes from 103 to 100, a change that would show in the kept frame if the snap wrote into it.
  const PlaneData planes{{50, 50, 50, 90}, {103}, {200}};
  PClip src = stillClip(vi, planes);
  PVideoFrame kept = src->GetFrame(0, &env);
  PClip out = snap(new KeepingClip(src, kept), {50, 100, 200, 5, 5});
  const PlaneData d = frame(out);
  EXPECT_EQ(d.u, std::vector<uint8_t>{100});
  testing::expectPlanesEqual(planes, readPlanes(kept, vi), "kept frame");
}

// ---------------------------------------------------------------------------
// RGBOsmerin against Osmerin with the converted key.

TEST_F(PluginTest, RgbKeysSnapAsTheirConvertedKeys) {
  // The two keys differ where a converted component falls outside 0..255. For 0xFF0000 V comes to
  // 256, which is 255 when clamped and 0 when only the low 8 bits are kept.
  struct Case {
    int colour;
    Key key;
    Key wrapped;  // the key the colour would give without clamping
  };
  // The rows 0x1000000 and -16777216 have nothing in their low 24 bits. Their keys differ from
  // each other, so the bits above those 24 must take part in the conversion.
  const std::vector<Case> cases = {
      {0xFF0000, {76, 85, 255, 3, 3}, {76, 85, 0, 3, 3}},
      {0x0000FF, {29, 255, 107, 3, 3}, {29, 0, 107, 3, 3}},
      {0x1000000, {77, 85, 255, 3, 3}, {77, 85, 0, 3, 3}},
      {-16777216, {0, 171, 0, 3, 3}, {180, 171, 0, 3, 3}},
      {0xFFFFFF, {255, 128, 128, 3, 3}, {255, 128, 128, 3, 3}},
      {0x00B140, {111, 101, 49, 3, 3}, {111, 101, 49, 3, 3}},
      {0x00240C, {22, 122, 112, 3, 3}, {22, 122, 112, 3, 3}},
  };
  const VideoInfo vi = makeVideoInfo(VideoInfo::CS_YV12, 32, 16, 1);
  for (const Case& c : cases) {
    // Samples around both keys, so a wrong key shows.
    std::vector<uint8_t> values;
    for (int base : {c.key.y, c.key.u, c.key.v, c.wrapped.y, c.wrapped.u, c.wrapped.v}) {
      // With tolerance 3 a distance of up to 2 matches, so these are the samples each key accepts.
      // Near the ends of the range the clamp repeats values: base 0 gives 0, 0, 0, 1, 2.
      for (int d = -2; d <= 2; ++d)
        values.push_back(static_cast<uint8_t>(std::clamp(base + d, 0, 255)));
    }
    // All three planes draw from this one list, because randomPlanes falls back to the luma values
    // when no chroma values are given. The cast of a negative colour wraps to a valid seed.
    const PlaneData planes = testing::randomPlanes(vi, static_cast<uint32_t>(c.colour), values);
    PClip src = stillClip(vi, planes);
    const PlaneData rgb = frame(call("RGBOsmerin", src, {c.colour, 3, 3}));
    const std::string label = "colour " + std::to_string(c.colour);
    testing::expectPlanesEqual(frame(snap(src, c.key)), rgb, label);
    testing::expectPlanesEqual(testing::scalarSnap(planes, 32, 16, c.key), rgb, label);
    // Where both keys are the same the outputs are too, so only the other rows can show that these
    // samples tell a clamped key from a wrapped one.
    if (c.key.y != c.wrapped.y || c.key.u != c.wrapped.u || c.key.v != c.wrapped.v) {
      const PlaneData wrapped = frame(snap(src, c.wrapped));
      EXPECT_TRUE(wrapped.y != rgb.y || wrapped.u != rgb.u || wrapped.v != rgb.v) << label;
    }
  }
}

// ---------------------------------------------------------------------------
// Formats

TEST_F(PluginTest, OtherFormatsFailEveryFrameRequest) {
  struct Call {
    const char* name;
    std::vector<int> ints;
    const char* message;
  };
  // RGBOsmerin fails with Osmerin's message, not one under its own name.
  const std::vector<Call> calls = {
      {"Vantrell", {81, 90, 240, 20, 10}, "Vantrell requires YV12."},
      {"Osmerin", {81, 90, 240, 20, 10}, "Osmerin requires YV12."},
      {"RGBOsmerin", {0xFF0000, 20, 10}, "Osmerin requires YV12."},
  };
  for (unsigned type : {VideoInfo::CS_BGR24, VideoInfo::CS_BGR32, VideoInfo::CS_YUY2}) {
    const VideoInfo vi = makeVideoInfo(type, 8, 4, 3);
    PClip src = stillClip(vi, testing::randomPlanes(vi, type));
    for (const Call& c : calls) {
      // The call itself must succeed for an unsupported format and still describe the source; the
      // error belongs to GetFrame, for each frame asked for.
      PClip out = call(c.name, src, c.ints);
      ASSERT_TRUE(out) << c.name;
      const VideoInfo& info = out->GetVideoInfo();
      EXPECT_EQ(info.pixel_type, vi.pixel_type) << c.name;
      EXPECT_EQ(info.IsRGB(), type != VideoInfo::CS_YUY2) << c.name;
      EXPECT_EQ(info.width, 8);
      EXPECT_EQ(info.num_frames, 3);
      EXPECT_FALSE(out->GetParity(0));
      for (int n : {0, 1, 2}) {
        EXPECT_EQ(errorOf([&] { out->GetFrame(n, &env); }), c.message) << c.name << " " << n;
      }
    }
  }
}

// A clip of woven fields whose order changes from frame to frame.
class FieldsClip : public GenericVideoFilter {
 public:
  FieldsClip(const PClip& child, int imageType) : GenericVideoFilter(child) {
    // The base constructor has filled vi from the child, so changing it here alters only what this
    // clip reports.
    vi.image_type = imageType;
  }
  // True for frames 1 and 4 of 0..5. Neither a constant answer nor one that alternates by frame
  // gives this pattern, so a filter has to ask its child.
  bool AVSC_CC GetParity(int n) override { return n % 3 == 1; }
};

TEST_F(PluginTest, FieldOrderAndParityPassThroughEveryFilter) {
  const VideoInfo vi = makeVideoInfo(VideoInfo::CS_I420, 8, 4, 6);
  const PClip plain = stillClip(vi, testing::randomPlanes(vi, 11));
  const std::vector<std::pair<const char*, std::vector<int>>> calls = {
      {"Vantrell", {81, 90, 240, 20, 10}},
      {"Osmerin", {81, 90, 240, 20, 10}},
      {"RGBOsmerin", {0xFF0000, 20, 10}},
  };
  for (int imageType : {VideoInfo::IT_TFF, VideoInfo::IT_BFF, VideoInfo::IT_FIELDBASED}) {
    const PClip src = new FieldsClip(plain, imageType);
    for (const auto& [name, ints] : calls) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(imageType));
      // Twice over, so that a filter's child is itself a filter.
      const PClip out = call(name, call(name, src, ints), ints);
      ASSERT_TRUE(out);
      EXPECT_EQ(out->GetVideoInfo().image_type, imageType);
      for (int n = 0; n < 6; ++n) EXPECT_EQ(out->GetParity(n), n % 3 == 1) << "frame " << n;
    }
  }
}

// I420 stores U before V and YV12 the other way round, so a filter that went by position in memory
// would swap the chroma planes.
TEST_F(PluginTest, I420IsProcessedLikeYV12) {
  const VideoInfo yv12 = makeVideoInfo(VideoInfo::CS_YV12, 16, 8, 1);
  const VideoInfo i420 = makeVideoInfo(VideoInfo::CS_I420, 16, 8, 1);
  const PlaneData planes =
      testing::randomPlanes(yv12, 5, {48, 49, 50, 52}, {98, 100, 102}, {198, 200, 203});
  // The bounds are strict: luma 49 and 50 match while 48 and 52 miss, and V 203 misses. The U and
  // V values lie far apart, so swapped chroma planes would match nothing.
  const Key k = {50, 100, 200, 2, 3};
  PClip asI420 = stillClip(i420, planes);
  PClip maskI420 = mask(asI420, k);
  EXPECT_EQ(maskI420->GetVideoInfo().pixel_type, i420.pixel_type);
  testing::expectPlanesEqual(testing::scalarMask(planes, 16, 8, k), frame(maskI420), "mask");
  testing::expectPlanesEqual(frame(mask(stillClip(yv12, planes), k)), frame(maskI420), "mask");
  testing::expectPlanesEqual(testing::scalarSnap(planes, 16, 8, k), frame(snap(asI420, k)), "snap");
}

// ---------------------------------------------------------------------------
// Geometry: odd sizes, odd tails, pitches wider than rows and unequal.

TEST_F(PluginTest, AnySizeMatchesTheScalarKernelsWithUnequalPitches) {
  const Key k = {50, 100, 200, 2, 3};
  // Chroma samples that match the luma key too show a kernel reading luma
  // past the plane's last row.
  const std::vector<uint8_t> ys = {48, 49, 50, 51, 52}, us = {98, 100, 101, 103, 50},
                             vs = {196, 198, 200, 202, 50};
  // Odd sizes leave partial blocks: 3x5 has 2x3 chroma samples. Widths 15 to 17 and 31 to 33 lie
  // around the 16 and 32 bytes of SSE2 and AVX2 registers.
  const std::vector<std::pair<int, int>> sizes = {{1, 1},  {3, 5},  {7, 2},  {2, 7},  {5, 3},
                                                  {2, 2},  {15, 4}, {16, 1}, {17, 3}, {31, 6},
                                                  {33, 5}, {64, 8}, {70, 9}};
  for (auto [w, h] : sizes) {
    const VideoInfo vi = makeVideoInfo(VideoInfo::CS_YV12, w, h, 1);
    const PlaneData planes =
        testing::randomPlanes(vi, static_cast<uint32_t>(w * 100 + h), ys, us, vs);
    // The source has its own padding, filled with samples equal to the key. A kernel that reads
    // past a row's end then counts false matches instead of harmless bytes.
    PClip src = new testing::PaddingFillClip(stillClip(vi, planes, {96, 80}, true), 50, 100, 200);
    const std::string label = std::to_string(w) + "x" + std::to_string(h);

    PClip masked = mask(src, k);
    PVideoFrame in = src->GetFrame(0, &env);
    PVideoFrame out = masked->GetFrame(0, &env);
    // Holds the test to its premise: with equal pitches, a kernel using the source's pitch for the
    // destination would go unnoticed.
    EXPECT_NE(in->GetPitch(), out->GetPitch()) << label;
    EXPECT_NE(in->GetPitch(PLANAR_U), out->GetPitch(PLANAR_U)) << label;
    in = PVideoFrame();
    testing::expectPlanesEqual(testing::scalarMask(planes, w, h, k), readPlanes(out, vi),
                               "mask " + label);
    testing::expectPlanesEqual(testing::scalarSnap(planes, w, h, k), frame(snap(src, k)),
                               "snap " + label);
  }
}

TEST_F(PluginTest, ThreadsGetTheSameBytesAsOneThread) {
  const VideoInfo vi = makeVideoInfo(VideoInfo::CS_YV12, 66, 34, 24);
  const std::vector<uint8_t> ys = {48, 49, 50, 51, 52, 0}, us = {98, 99, 100, 101, 102},
                             vs = {198, 199, 200, 201, 202};
  // Called from several threads at once below. Each call seeds a generator of its own with n, so
  // nothing is shared and frame n has the same planes whoever asks.
  PClip src = new MemoryClip(vi, [&](int n) { return testing::randomPlanes(vi, n, ys, us, vs); });
  const Key k = {50, 100, 200, 2, 2};
  for (PClip filter : {mask(src, k), snap(src, k)}) {
    std::vector<PlaneData> expected;
    // Filled before any thread starts and only read afterwards, so the threads need no lock for
    // it.
    for (int n = 0; n < vi.num_frames; ++n) expected.push_back(frame(filter, n));

    constexpr int kThreads = 6;
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it. The rest is by reference and
      // outlives the threads, which are joined before the end of this scope.
      threads.emplace_back([&, t] {
        for (int round = 0; round < 4; ++round) {
          for (int i = 0; i < vi.num_frames; ++i) {
            // Each thread steps by t + 1 and each round shifts the start, so threads meet on some
            // frames and differ on others. Thread 1 in round 1 asks for 1, 3, 5 and so on up to
            // 23, then 1 again.
            const int n = (i * (t + 1) + round) % vi.num_frames;
            const PlaneData d = readPlanes(filter->GetFrame(n, &env), vi);
            if (d.y != expected[n].y || d.u != expected[n].u || d.v != expected[n].v) {
              ++mismatches;
            }
          }
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
  }
}

}  // namespace
}  // namespace vantrell::host
