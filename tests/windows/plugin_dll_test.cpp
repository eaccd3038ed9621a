// Vantrell.dll as a 32-bit Windows host meets it: loaded by name from the
// program's folder, entered through its stdcall export, and with the host's
// script errors thrown through the plug-in's frames.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/host_environment.h"
#include "host/memory_clip.h"
#include "plugin/host_interface.h"

namespace vantrell::host {
namespace {

constexpr char kPlugin[] = "Vantrell.dll";

class PluginDll : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(env_.LoadPlugin(kPlugin), "Osmerin plugin"); }

  // A clip of constant planes: luma `y`, chroma `u` and `v`.
  static PClip flatClip(unsigned pixelType, int width, int height, uint8_t y = 16,
                        uint8_t u = 128, uint8_t v = 128) {
    const VideoInfo vi = makeVideoInfo(pixelType, width, height, 5);
    return new MemoryClip(vi, [vi, y, u, v](int) {
      PlaneData p;
      p.y.assign(static_cast<size_t>(planeRowSize(vi, PLANAR_Y)) * planeHeight(vi, PLANAR_Y), y);
      if (vi.IsYV12()) {
        const size_t chroma =
            static_cast<size_t>(planeRowSize(vi, PLANAR_U)) * planeHeight(vi, PLANAR_U);
        p.u.assign(chroma, u);
        p.v.assign(chroma, v);
      }
      return p;
    });
  }

  PClip apply(const std::string& name, const PClip& clip, std::vector<AVSValue> args) {
    args.insert(args.begin(), AVSValue(clip));
    return env_.Invoke(name, args).AsClip();
  }

  // The text of the script error that frame 0 of `clip` raises, or "" if none.
  std::string frameError(const PClip& clip) {
    try {
      clip->GetFrame(0, &env_);
    } catch (const AvisynthError& e) {
      return e.msg();
    }
    return "";
  }

  HostEnvironment env_;
};

TEST_F(PluginDll, ExportsTheDecoratedEntryPointAndRegistersItsFunctions) {
  HMODULE lib = GetModuleHandleA(kPlugin);
  ASSERT_NE(lib, nullptr);
  EXPECT_NE(GetProcAddress(lib, "_AvisynthPluginInit2@4"), nullptr);

  const std::vector<FunctionEntry> functions = env_.Functions();
  ASSERT_EQ(functions.size(), 3u);
  EXPECT_EQ(functions[0].name, "Vantrell");
  EXPECT_EQ(functions[0].params, "ciiiii");
  EXPECT_EQ(functions[1].name, "Osmerin");
  EXPECT_EQ(functions[1].params, "ciiiii");
  EXPECT_EQ(functions[2].name, "RGBOsmerin");
  EXPECT_EQ(functions[2].params, "ciii");
}

// The format errors are raised by the host's ThrowError, called from inside
// the DLL, and caught here with their text intact; the filter keeps
// answering afterwards.
TEST_F(PluginDll, FormatErrorsCrossTheDllIntact) {
  struct Case {
    const char* function;
    std::vector<AVSValue> args;
    unsigned pixelType;
    const char* message;
  };
  const Case cases[] = {
      {"Vantrell", {81, 90, 240, 20, 10}, VideoInfo::CS_BGR32, "Vantrell requires YV12."},
      {"Osmerin", {81, 90, 240, 20, 10}, VideoInfo::CS_YUY2, "Osmerin requires YV12."},
      {"RGBOsmerin", {0x00FF00, 20, 10}, VideoInfo::CS_BGR24, "Osmerin requires YV12."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    const PClip filter = apply(c.function, flatClip(c.pixelType, 8, 4), c.args);
    ASSERT_TRUE(filter);
    EXPECT_EQ(frameError(filter), c.message);
    EXPECT_EQ(frameError(filter), c.message);
    EXPECT_TRUE(filter->GetVideoInfo().Is(c.pixelType));
  }
}

// A child that holds back its frames, so errors come from the host while the
// filter in the DLL is part-way through a frame.
class ProblemClip : public IClip {
 public:
  enum class Problem { ThrowsItself, EmptyFrame, HugeDescription };
  explicit ProblemClip(Problem problem) : problem_(problem) {
    vi_ = makeVideoInfo(VideoInfo::CS_YV12, 16, 16, 1);
    small_ = vi_;
    if (problem == Problem::HugeDescription) {
      vi_.width = 40000;
      vi_.height = 40000;
    }
  }

  PVideoFrame AVSC_CC GetFrame(int n, IScriptEnvironment* env) override {
    if (problem_ == Problem::ThrowsItself) env->ThrowError("source: frame %d is unreadable", n);
    if (problem_ == Problem::EmptyFrame) return PVideoFrame();
    return env->NewVideoFrame(small_);
  }
  bool AVSC_CC GetParity(int) override { return false; }
  void AVSC_CC GetAudio(void*, int64_t, int64_t, IScriptEnvironment*) override {}
  void AVSC_CC SetCacheHints(int, int) override {}
  const VideoInfo& AVSC_CC GetVideoInfo() override { return vi_; }

 private:
  Problem problem_;
  VideoInfo vi_;
  VideoInfo small_;
};

// Errors raised below the filter pass through it unchanged, and unwinding
// through the DLL's frames releases the frames it held: every pooled frame
// is free again once the test drops its handles.
TEST_F(PluginDll, ErrorsFromBelowUnwindThroughTheDll) {
  struct Case {
    const char* function;
    ProblemClip::Problem problem;
    const char* messageStart;
  };
  const Case cases[] = {
      {"Vantrell", ProblemClip::Problem::ThrowsItself, "source: frame 0 is unreadable"},
      {"Osmerin", ProblemClip::Problem::ThrowsItself, "source: frame 0 is unreadable"},
      {"Osmerin", ProblemClip::Problem::EmptyFrame, "MakeWritable"},
      {"Vantrell", ProblemClip::Problem::HugeDescription, "NewVideoFrame: a 40000x40000 frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.messageStart);
    const PClip filter =
        apply(c.function, new ProblemClip(c.problem), {81, 90, 240, 20, 10});
    ASSERT_TRUE(filter);
    const std::string message = frameError(filter);
    EXPECT_EQ(message.rfind(c.messageStart, 0), 0u) << message;
    EXPECT_EQ(env_.FramesFree(), env_.FramesAllocated());
  }
}

// The RGB key conversion inside the DLL runs on the x87 unit of a 32-bit
// build. Tolerances of 256 match every sample, so RGBOsmerin paints the whole
// frame with its key, which shows the key exactly.
TEST_F(PluginDll, RgbKeyIsExactOn32BitX86) {
  struct Case {
    int32_t colour;
    uint8_t y, u, v;
  };
  const Case cases[] = {
      {0xFFFFFF, 255, 128, 128}, {0x000000, 0, 128, 128},  {0x00FF00, 150, 44, 21},
      {0x123456, 46, 151, 108},  {0x00B140, 111, 101, 49}, {0x00240C, 22, 122, 112},
      {0x171702, 21, 117, 130},  {0xFFFF00, 226, 1, 149},  {0xFF0000, 76, 85, 255},
      {0x0000FF, 29, 255, 107},
  };
  const PClip source = flatClip(VideoInfo::CS_YV12, 6, 4, 200, 30, 220);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << "colour 0x" << c.colour);
    const PClip filter = apply("RGBOsmerin", source, {c.colour, 256, 256});
    const PlaneData out = readPlanes(filter->GetFrame(0, &env_), filter->GetVideoInfo());
    EXPECT_EQ(out.y, std::vector<uint8_t>(out.y.size(), c.y));
    EXPECT_EQ(out.u, std::vector<uint8_t>(out.u.size(), c.u));
    EXPECT_EQ(out.v, std::vector<uint8_t>(out.v.size(), c.v));
  }
}

}  // namespace
}  // namespace vantrell::host
