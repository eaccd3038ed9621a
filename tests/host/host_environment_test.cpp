// The host environment on its own: script errors, the function registry and
// its signature checks, the frame pool, MakeWritable and the plug-in loader.
#include "host/host_environment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/memory_clip.h"
#include "tests/host/test_support.h"

namespace vantrell::host {
namespace {

using testing::errorOf;
using testing::stillClip;

// ---------------------------------------------------------------------------
// ThrowError

TEST(ThrowErrorTest, FormatsAndThrowsTheText) {
  HostEnvironment env;
  IScriptEnvironment* script = &env;
  EXPECT_EQ(errorOf([&] { script->ThrowError("%s needs %d bytes", "frame", 42); }),
            "frame needs 42 bytes");
  // Arguments are data, never a format.
  EXPECT_EQ(errorOf([&] { script->ThrowError("%s", "100%n%s"); }), "100%n%s");
}

TEST(ThrowErrorTest, CutsLongTextAtItsBound) {
  HostEnvironment env;
  // The formatted text would be 10001 characters, the last being the "!". Only the first 4095 may
  // remain, so the rest of the letters and the mark are dropped, and the throw still happens.
  const std::string text = errorOf([&] { env.ThrowError("%s!", std::string(10000, 'a').c_str()); });
  EXPECT_EQ(text, std::string(4095, 'a'));
}

// ---------------------------------------------------------------------------
// Registry and signature checks

struct Seen {
  int calls = 0;
  std::vector<char> types;
};

// Factory that logs its call in the Seen passed as userData, which must therefore be non-null and
// outlive the registration's use. The type list is cleared on each call, so it describes only the
// latest one, while the counter keeps growing. Returning the first argument lets a test compare
// the clip it gets back; the signature needs at least one parameter for that.
AVSValue AVSC_CC Record(AVSValue args, void* userData, IScriptEnvironment*) {
  Seen* seen = static_cast<Seen*>(userData);
  ++seen->calls;
  seen->types.clear();
  for (int i = 0; i < args.ArraySize(); ++i) seen->types.push_back(args[i].Type());
  return args[0];
}

AVSValue AVSC_CC ReturnNothing(AVSValue, void*, IScriptEnvironment*) {
  return AVSValue();
}

// Returns an int whatever it is given, so tests can see that results other than clips pass through
// Invoke and that a registration still works.
AVSValue AVSC_CC ReturnSeven(AVSValue, void*, IScriptEnvironment*) {
  return 7;
}

class RegistryTest : public ::testing::Test {
 protected:
  // The order here matters: the listing of names and the "known:" part of the unknown-function
  // message both follow it. A new fixture object is built for each test, so the counter in seen
  // starts at 0 every time.
  void SetUp() override {
    env.AddFunction("Probe", "cibfs", Record, &seen);
    env.AddFunction("Broken", "c", ReturnNothing, nullptr);
    env.AddFunction("Seven", "i", ReturnSeven, nullptr);
  }

  // Being declared first, it is destroyed last, so the clip below is released while its
  // environment still exists.
  HostEnvironment env;
  Seen seen;
  PClip clip =
      stillClip(makeVideoInfo(VideoInfo::CS_YV12, 2, 2, 1), PlaneData{{1, 2, 3, 4}, {5}, {6}});
};

TEST_F(RegistryTest, FindsByNameIgnoringCaseInRegistrationOrder) {
  const FunctionEntry* f = env.FindFunction("PROBE");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->name, "Probe");
  EXPECT_EQ(f->params, "cibfs");
  EXPECT_EQ(f->apply, &Record);
  EXPECT_EQ(f->userData, &seen);
  EXPECT_EQ(env.FindFunction("Prob"), nullptr);

  std::vector<std::string> names;
  for (const FunctionEntry& e : env.Functions()) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Probe", "Broken", "Seven"}));
}

TEST_F(RegistryTest, RegisteringANameAgainReplacesIt) {
  // The pointer from before the second registration must still be the entry found afterwards, and
  // reading params through it shows "ii". Replacement thus happens inside the existing entry,
  // matched without regard to case, and the count stays at three.
  const FunctionEntry* before = env.FindFunction("Seven");
  env.AddFunction("seven", "ii", ReturnSeven, &seen);
  EXPECT_EQ(env.FindFunction("Seven"), before);
  EXPECT_EQ(before->params, "ii");
  EXPECT_EQ(env.Functions().size(), 3u);
}

TEST_F(RegistryTest, InvokePassesCheckedArgumentsToTheFactory) {
  // The 2 is in the float position. Record sees it with type 'i', so the check lets it through
  // without converting it, and a factory must be ready to read either kind there.
  const AVSValue result = env.Invoke("probe", {clip, 3, true, 2, "text"});
  EXPECT_EQ(seen.calls, 1);
  // An int is accepted where a float is asked for.
  EXPECT_EQ(seen.types, (std::vector<char>{'c', 'i', 'b', 'i', 's'}));
  EXPECT_EQ(result.AsClip().get(), clip.get());
  EXPECT_EQ(env.Invoke("Seven", {1}).AsInt(), 7);
}

// One rejected call: label only names the row in a failure, and message is the whole text
// expected, not a part of it.
struct BadCall {
  const char* label;
  std::string name;
  std::vector<AVSValue> args;
  std::string message;
};

TEST_F(RegistryTest, RejectsBadCallsBeforeTheFactoryRuns) {
  const std::string sig = " (signature \"cibfs\")";
  const std::vector<BadCall> cases = {
      {"unknown name", "Foo", {}, "unknown function \"Foo\"; known: Probe, Broken, Seven"},
      {"format characters in a name",
       "%s%n",
       {},
       "unknown function \"%s%n\"; known: Probe, "
       "Broken, Seven"},
      {"line breaks and bytes outside ASCII in a name",
       "Fo\no\"\xE3",
       {},
       "unknown function \"Fo\\x0Ao\\\"\\xE3\"; known: Probe, Broken, Seven"},
      {"no arguments",
       "Probe",
       {},
       "Probe(clip, int, bool, float, string) takes 5 arguments, "
       "got 0" +
           sig},
      {"too many",
       "Probe",
       {clip, 1, true, 2.5, "s", 6},
       "Probe(clip, int, bool, float, string) takes 5 arguments, got 6" + sig},
      {"one parameter", "Broken", {}, "Broken(clip) takes 1 argument, got 0 (signature \"c\")"},
      {"int for clip",
       "Probe",
       {1, 1, true, 2.5, "s"},
       "Probe: argument 1 must be a clip, got an int" + sig},
      {"clip value holding no clip",
       "Probe",
       {PClip(), 1, true, 2.5, "s"},
       "Probe: argument 1 must be a clip, got an empty value" + sig},
      {"string for int",
       "Probe",
       {clip, "1", true, 2.5, "s"},
       "Probe: argument 2 must be an int, got a string" + sig},
      {"float for int",
       "Probe",
       {clip, 1.0f, true, 2.5, "s"},
       "Probe: argument 2 must be an int, got a float" + sig},
      {"int for bool",
       "Probe",
       {clip, 1, 1, 2.5, "s"},
       "Probe: argument 3 must be a bool, got an int" + sig},
      {"string for float",
       "Probe",
       {clip, 1, true, "2.5", "s"},
       "Probe: argument 4 must be a float, got a string" + sig},
      {"clip for string",
       "Probe",
       {clip, 1, true, 2.5, clip},
       "Probe: argument 5 must be a string, got a clip" + sig},
  };
  for (const BadCall& c : cases) {
    EXPECT_EQ(errorOf([&] { env.Invoke(c.name, c.args); }), c.message) << c.label;
  }
  // Only Record changes this counter, so 0 after all the rows shows that Probe's factory was never
  // entered, not even for the row whose first four arguments are valid.
  EXPECT_EQ(seen.calls, 0);
}

TEST_F(RegistryTest, AFilterThatReturnsNoClipIsAnError) {
  // The clip satisfies "c", so the check passes and the factory does run. It is the undefined
  // result that raises the error, in contrast to Seven, whose int result is returned as it is.
  EXPECT_EQ(errorOf([&] { env.Invoke("Broken", {clip}); }),
            "Broken could not create its filter (signature \"c\")");
}

TEST(RegistryErrorsTest, UnknownNameWithEmptyRegistry) {
  HostEnvironment env;
  EXPECT_EQ(errorOf([&] { env.Invoke("Foo", {}); }),
            "unknown function \"Foo\"; no functions are registered");
}

TEST(RegistryErrorsTest, AddFunctionRejectsWhatCannotBeChecked) {
  HostEnvironment env;
  // The letter x is none of c, i, b, f or s that the other signatures use. The name goes through
  // the message formatting as data, so its %n must come out as written.
  EXPECT_EQ(errorOf([&] { env.AddFunction("Bad%n", "cx", ReturnSeven, nullptr); }),
            "AddFunction: Bad%n has an unknown parameter type 'x' in its signature \"cx\"");
  EXPECT_EQ(errorOf([&] { env.AddFunction("NoFactory", "c", nullptr, nullptr); }),
            "AddFunction: a function needs a name, a signature and a factory");
  EXPECT_TRUE(env.Functions().empty());
}

// ---------------------------------------------------------------------------
// Frame pool

struct Geometry {
  // Row sizes are in bytes, not pixels: 5 pixels of BGR24 make 15. A packed format has 0 in both
  // chroma fields.
  unsigned type;
  int width, height;
  int rowSize, rowSizeUV, heightUV;
};

bool aligned(const void* p, uintptr_t align) {
  return reinterpret_cast<uintptr_t>(p) % align == 0;
}

TEST(FramePoolTest, PlanesAreAlignedPaddedAndApart) {
  const std::vector<Geometry> cases = {
      {VideoInfo::CS_YV12, 640, 480, 640, 320, 240}, {VideoInfo::CS_YV12, 1, 1, 1, 1, 1},
      {VideoInfo::CS_YV12, 3, 5, 3, 2, 3},           {VideoInfo::CS_YV12, 7, 2, 7, 4, 1},
      {VideoInfo::CS_I420, 6, 4, 6, 3, 2},           {VideoInfo::CS_BGR24, 5, 3, 15, 0, 0},
      {VideoInfo::CS_BGR32, 5, 3, 20, 0, 0},         {VideoInfo::CS_YUY2, 6, 2, 12, 0, 0},
  };
  HostEnvironment env;
  for (const Geometry& c : cases) {
    // Chroma sizes round up, so odd frames keep their last column and row: 7x2 has one U row of 4
    // bytes, and 3x5 has 3 rows of 2 bytes.
    const VideoInfo vi = makeVideoInfo(c.type, c.width, c.height, 1);
    const std::string label = std::to_string(c.width) + "x" + std::to_string(c.height) + " type " +
                              std::to_string(c.type);
    PVideoFrame f = env.NewVideoFrame(vi, 16);
    EXPECT_EQ(f->GetRowSize(), c.rowSize) << label;
    EXPECT_EQ(f->GetHeight(), c.height) << label;
    EXPECT_EQ(f->GetRowSize(PLANAR_U), c.rowSizeUV) << label;
    EXPECT_EQ(f->GetHeight(PLANAR_U), c.heightUV) << label;
    EXPECT_EQ(f->GetRowSize(PLANAR_V), c.rowSizeUV) << label;
    EXPECT_EQ(f->GetHeight(PLANAR_V), c.heightUV) << label;

    // A packed frame has its whole picture under PLANAR_Y, so the loops below skip U and V for it.
    const bool planar = c.rowSizeUV > 0;
    std::vector<int> planes = {PLANAR_Y};
    if (planar) planes = {PLANAR_Y, PLANAR_U, PLANAR_V};
    for (int plane : planes) {
      EXPECT_GT(f->GetPitch(plane), f->GetRowSize(plane)) << label << " plane " << plane;
      EXPECT_EQ(f->GetPitch(plane) % 16, 0) << label << " plane " << plane;
      ASSERT_NE(f->GetWritePtr(plane), nullptr) << label;
      EXPECT_TRUE(aligned(f->GetWritePtr(plane), 16)) << label << " plane " << plane;
    }
    // Each plane filled whole, pitch padding included, leaves the others intact.
    for (int plane : planes) {
      // The plane constant doubles as the fill byte, so each plane has its own value. If two
      // planes overlapped, a later fill would overwrite an earlier one and show up in the
      // readback.
      std::memset(f->GetWritePtr(plane), plane,
                  static_cast<size_t>(f->GetPitch(plane)) * f->GetHeight(plane));
    }
    const PlaneData d = readPlanes(f, vi);
    EXPECT_EQ(d.y, std::vector<uint8_t>(d.y.size(), PLANAR_Y)) << label;
    EXPECT_EQ(d.u, std::vector<uint8_t>(d.u.size(), PLANAR_U)) << label;
    EXPECT_EQ(d.v, std::vector<uint8_t>(d.v.size(), PLANAR_V)) << label;
  }
}

TEST(FramePoolTest, YV12KeepsVBeforeUAndI420UBeforeV) {
  HostEnvironment env;
  PVideoFrame yv12 = env.NewVideoFrame(makeVideoInfo(VideoInfo::CS_YV12, 8, 8, 1));
  PVideoFrame i420 = env.NewVideoFrame(makeVideoInfo(VideoInfo::CS_I420, 8, 8, 1));
  EXPECT_LT(yv12->GetReadPtr(PLANAR_V), yv12->GetReadPtr(PLANAR_U));
  EXPECT_LT(i420->GetReadPtr(PLANAR_U), i420->GetReadPtr(PLANAR_V));
}

TEST(FramePoolTest, HonoursWiderAlignmentAndOtherPadding) {
  HostEnvironment env;
  const VideoInfo vi = makeVideoInfo(VideoInfo::CS_YV12, 100, 10, 1);
  PVideoFrame wide = env.NewVideoFrame(vi, 64);
  for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
    EXPECT_EQ(wide->GetPitch(plane) % 64, 0);
    EXPECT_TRUE(aligned(wide->GetReadPtr(plane), 64));
  }
  PVideoFrame normal = env.NewVideoFrame(vi);
  PVideoFrame padded = env.NewVideoFrame(vi, FramePadding{96, 80});
  // The row is rounded up to the alignment first and the padding added after: 100 becomes 112,
  // then 144 with 32 more. The chroma row of 50 becomes 64, then 80. With the custom padding the
  // rounded parts stay the same and only the second terms change.
  EXPECT_EQ(normal->GetPitch(), 112 + 32);
  EXPECT_EQ(normal->GetPitch(PLANAR_U), 64 + 16);
  EXPECT_EQ(padded->GetPitch(), 112 + 96);
  EXPECT_EQ(padded->GetPitch(PLANAR_U), 64 + 80);
}

TEST(FramePoolTest, ADroppedFrameComesBackWithItsBytes) {
  HostEnvironment env;
  const VideoInfo vi = makeVideoInfo(VideoInfo::CS_YV12, 8, 6, 1);
  PVideoFrame f = env.NewVideoFrame(vi);
  std::memset(f->GetWritePtr(PLANAR_Y), 0x5A, static_cast<size_t>(f->GetPitch()) * 6);
  std::memset(f->GetWritePtr(PLANAR_U), 0x11, static_cast<size_t>(f->GetPitch(PLANAR_U)) * 3);
  std::memset(f->GetWritePtr(PLANAR_V), 0x22, static_cast<size_t>(f->GetPitch(PLANAR_V)) * 3);
  const VideoFrame* first = f.get();
  const uint8_t* bytes = f->GetReadPtr();

  // A second handle keeps it in use.
  PVideoFrame alias = f;
  f = PVideoFrame();
  EXPECT_EQ(env.FramesFree(), 0u);
  PVideoFrame other = env.NewVideoFrame(vi);
  EXPECT_NE(other.get(), first);
  alias = PVideoFrame();
  EXPECT_EQ(env.FramesFree(), 1u);

  // The freed frame has the geometry asked for, so it is taken in place of a new allocation. Its
  // bytes are not cleared: a filter that leaves samples unwritten would pass on those of an
  // earlier frame. The 48 luma and 12 chroma samples are 8 by 6 and 4 by 3.
  PVideoFrame again = env.NewVideoFrame(vi);
  EXPECT_EQ(again.get(), first);
  EXPECT_EQ(again->GetReadPtr(), bytes);
  EXPECT_NE(again->GetWritePtr(), nullptr);
  const PlaneData d = readPlanes(again, vi);
  EXPECT_EQ(d.y, std::vector<uint8_t>(48, 0x5A));
  EXPECT_EQ(d.u, std::vector<uint8_t>(12, 0x11));
  EXPECT_EQ(d.v, std::vector<uint8_t>(12, 0x22));
  EXPECT_EQ(env.FramesAllocated(), 2u);
  EXPECT_EQ(env.FramesFree(), 0u);

  // Another geometry never takes it.
  again = PVideoFrame();
  PVideoFrame bigger = env.NewVideoFrame(makeVideoInfo(VideoInfo::CS_YV12, 10, 6, 1));
  EXPECT_NE(bigger.get(), first);
}

TEST(FramePoolTest, RefusesAbsurdFrames) {
  struct Case {
    unsigned type;
    int width, height;
    const char* message;
  };
  // The size has to be worked out in more than 32 bits: 65536 * 65536 is 2^32, which would wrap to
  // 0, and 40000 * 3 * 30000 is 3600000000, which is beyond INT_MAX. The limit itself, 1073741824,
  // is 2^30.
  const std::vector<Case> cases = {
      {VideoInfo::CS_YV12, 0, 480, "NewVideoFrame: frame size 0x480 is not positive"},
      {VideoInfo::CS_YV12, 640, -2, "NewVideoFrame: frame size 640x-2 is not positive"},
      {VideoInfo::CS_YV12, 65536, 65536,
       "NewVideoFrame: a 65536x65536 frame is larger than 1073741824 bytes"},
      {VideoInfo::CS_YV12, 2, INT_MAX,
       "NewVideoFrame: a 2x2147483647 frame is larger than 1073741824 bytes"},
      {VideoInfo::CS_BGR32, INT_MAX, 1,
       "NewVideoFrame: a 2147483647x1 frame is larger than 1073741824 bytes"},
      {VideoInfo::CS_BGR32, INT_MAX, INT_MAX,
       "NewVideoFrame: a 2147483647x2147483647 frame is larger than 1073741824 bytes"},
      {VideoInfo::CS_BGR24, 40000, 30000,
       "NewVideoFrame: a 40000x30000 frame is larger than 1073741824 bytes"},
      {0, 16, 16, "NewVideoFrame: unsupported pixel type 0x00000000"},
  };
  HostEnvironment env;
  for (const Case& c : cases) {
    const VideoInfo vi = makeVideoInfo(c.type, c.width, c.height, 1);
    EXPECT_EQ(errorOf([&] { env.NewVideoFrame(vi); }), c.message);
  }
  const VideoInfo vi = makeVideoInfo(VideoInfo::CS_YV12, 16, 16, 1);
  EXPECT_EQ(errorOf([&] { env.NewVideoFrame(vi, 24); }),
            "NewVideoFrame: alignment 24 is not a power of two up to 4096");
  // Each refusal comes before the pool counts a frame, so even nine failed requests leave the
  // total at 0.
  EXPECT_EQ(env.FramesAllocated(), 0u);
}

TEST(FramePoolTest, ThreadsNeverShareAFrame) {
  HostEnvironment env;
  const VideoInfo vi = makeVideoInfo(VideoInfo::CS_YV12, 32, 8, 1);
  constexpr int kThreads = 8;
  std::atomic<int> clashes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        PVideoFrame f = env.NewVideoFrame(vi);
        uint8_t* y = f->GetWritePtr();
        // A sole handle to a pool frame gets a write pointer, so null means that some other handle
        // to the frame exists, which already is a clash.
        if (!y) {
          ++clashes;
          continue;
        }
        // Every thread writes its own number over the first luma row, 32 bytes wide, and yields
        // before reading it back. Another thread holding the same frame would then have time to
        // overwrite it.
        std::memset(y, t, 32);
        std::this_thread::yield();
        for (int x = 0; x < 32; ++x) {
          if (y[x] != t) {
            ++clashes;
            break;
          }
        }
      }
    });
  }
  // Joining first makes the clash count final and ends each thread's last handle, so the pool
  // figures below are settled.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(clashes.load(), 0);
  // Each thread holds one frame at a time; a frame caught mid-release may
  // cost one more.
  EXPECT_LE(env.FramesAllocated(), 2u * kThreads);
  EXPECT_EQ(env.FramesFree(), env.FramesAllocated());
}

// ---------------------------------------------------------------------------
// MakeWritable

TEST(MakeWritableTest, LeavesAFrameOwnedAloneUntouched) {
  HostEnvironment env;
  const VideoInfo vi = makeVideoInfo(VideoInfo::CS_YV12, 6, 4, 1);
  PVideoFrame f = env.NewVideoFrame(vi);
  std::memset(f->GetWritePtr(), 9, static_cast<size_t>(f->GetPitch()) * 4);
  const VideoFrame* before = f.get();
  // False means that no copy was made: f is the only handle, so the frame is already writable and
  // keeps its address and bytes.
  EXPECT_FALSE(env.MakeWritable(&f));
  EXPECT_EQ(f.get(), before);
  EXPECT_EQ(readPlanes(f, vi).y, std::vector<uint8_t>(24, 9));
  EXPECT_EQ(env.FramesAllocated(), 1u);
}

TEST(MakeWritableTest, CopiesASharedFrame) {
  HostEnvironment env;
  for (unsigned type : {VideoInfo::CS_YV12, VideoInfo::CS_BGR24}) {
    const VideoInfo vi = makeVideoInfo(type, 7, 5, 1);
    const PlaneData original = testing::randomPlanes(vi, type);
    PClip source = stillClip(vi, original);
    PVideoFrame f = source->GetFrame(0, &env);
    // This second handle makes the frame shared whatever the clip itself holds, so the write
    // pointers are refused until MakeWritable has moved f to a copy.
    PVideoFrame other = f;
    EXPECT_EQ(f->GetWritePtr(PLANAR_Y), nullptr);
    EXPECT_EQ(f->GetWritePtr(PLANAR_U), nullptr);
    EXPECT_EQ(f->GetWritePtr(PLANAR_V), nullptr);

    EXPECT_TRUE(env.MakeWritable(&f));
    EXPECT_NE(f.get(), other.get());
    ASSERT_NE(f->GetWritePtr(), nullptr);
    EXPECT_EQ(f->GetPitch(), other->GetPitch());
    testing::expectPlanesEqual(original, readPlanes(f, vi), "copy");

    // Clearing just the first row of the copy is enough to reveal shared memory, since other must
    // still read as the original planes.
    std::memset(f->GetWritePtr(), 0, static_cast<size_t>(f->GetRowSize()));
    testing::expectPlanesEqual(original, readPlanes(other, vi), "original");
  }
}

TEST(MakeWritableTest, RefusesAnEmptyHandle) {
  HostEnvironment env;
  PVideoFrame empty;
  EXPECT_EQ(errorOf([&] { env.MakeWritable(&empty); }), "MakeWritable: the handle holds no frame");
  EXPECT_EQ(errorOf([&] { env.MakeWritable(nullptr); }), "MakeWritable: the handle holds no frame");
}

// ---------------------------------------------------------------------------
// Plug-in loading

TEST(LoadPluginTest, AMissingFileNamesThePath) {
  HostEnvironment env;
  const std::string path = std::string(FIXTURE_DIR) + "/does_not_exist.so";
  const std::string message = errorOf([&] { env.LoadPlugin(path); });
  // rfind with start position 0 tests for a prefix. What follows the last colon is not compared,
  // as the reason for a failed load depends on the platform.
  EXPECT_EQ(message.rfind("LoadPlugin: cannot load \"" + path + "\": ", 0), 0u) << message;
  EXPECT_TRUE(env.Plugins().empty());
}

TEST(LoadPluginTest, ALibraryWithoutTheEntryPoint) {
  HostEnvironment env;
  EXPECT_EQ(errorOf([&] { env.LoadPlugin(FIXTURE_NO_ENTRY); }),
            std::string("LoadPlugin: \"") + FIXTURE_NO_ENTRY +
                "\" has no entry point AvisynthPluginInit2");
  EXPECT_TRUE(env.Plugins().empty());
}

TEST(LoadPluginTest, AFailingEntryPointIsUndone) {
  HostEnvironment env;
  // Registered before the load, so it shows that undoing removes the plug-in's functions alone and
  // leaves earlier ones callable.
  env.AddFunction("Seven", "i", ReturnSeven, nullptr);
  EXPECT_EQ(errorOf([&] { env.LoadPlugin(FIXTURE_THROWS_SCRIPT_ERROR); }),
            std::string("LoadPlugin: the entry point of \"") + FIXTURE_THROWS_SCRIPT_ERROR +
                "\" failed: broken on purpose (42)");
  // What it registered before failing is gone with the library.
  EXPECT_EQ(env.FindFunction("Leftover"), nullptr);
  ASSERT_EQ(env.Functions().size(), 1u);
  EXPECT_EQ(env.Invoke("Seven", {0}).AsInt(), 7);

  EXPECT_EQ(errorOf([&] { env.LoadPlugin(FIXTURE_THROWS_FOREIGN); }),
            std::string("LoadPlugin: the entry point of \"") + FIXTURE_THROWS_FOREIGN +
                "\" failed: no licence file");
  EXPECT_TRUE(env.Plugins().empty());
}

}  // namespace
}  // namespace vantrell::host
