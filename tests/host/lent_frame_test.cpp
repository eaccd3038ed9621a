// Frames over lent planes: read in place, given back exactly once when the
// last handle goes, copied before anything writes into read-only ones, and
// refused where their layout is not one of the host's frames.
#include "host/lent_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "host/function_clip.h"
#include "host/host_environment.h"
#include "host/memory_clip.h"
#include "tests/host/test_support.h"

namespace vantrell::host {
namespace {

using testing::Key;

// Planes of an owner of their own, each in an allocation that ends with its
// last row, as a decoder's may: a read past a row's end leaves it.
class Lender {
 public:
  // Lays each plane out with the pitch given but without padding after its last row. For 33x17
  // with a luma pitch of 48 that is 48 * 16 + 33 = 801 bytes, not 816. The bytes between rows keep
  // the fill value 0xEE. Height must be at least 1.
  Lender(const VideoInfo& vi, int pitchY, int pitchC, const PlaneData& planes) {
    const std::vector<uint8_t>* rows[3] = {&planes.y, &planes.u, &planes.v};
    const int pitches[3] = {pitchY, pitchC, pitchC};
    for (int i = 0; i < 3; ++i) {
      const int plane = i == 0 ? PLANAR_Y : i == 1 ? PLANAR_U : PLANAR_V;
      rowSize_[i] = planeRowSize(vi, plane);
      height_[i] = planeHeight(vi, plane);
      pitch_[i] = pitches[i];
      const size_t bytes = static_cast<size_t>(pitch_[i]) * (height_[i] - 1) + rowSize_[i];
      storage_[i].reset(static_cast<uint8_t*>(::operator new(bytes, std::align_val_t(64))));
      std::memset(storage_[i].get(), 0xEE, bytes);
      for (int r = 0; r < height_[i]; ++r) {
        std::memcpy(storage_[i].get() + static_cast<size_t>(r) * pitch_[i],
                    rows[i]->data() + static_cast<size_t>(r) * rowSize_[i],
                    static_cast<size_t>(rowSize_[i]));
      }
    }
  }

  LentPlanes planes(bool writable) const {
    LentPlanes p;
    for (int i = 0; i < 3; ++i) {
      p.data[i] = storage_[i].get();
      p.pitch[i] = pitch_[i];
    }
    p.writable = writable;
    return p;
  }
  // The frame refers to this object twice, for its bytes and as the argument of giveBack, so the
  // Lender has to stay at its address until the last handle is gone.
  PVideoFrame lend(const VideoInfo& vi, bool writable) {
    return lendFrame(vi, planes(writable), &Lender::giveBack, this);
  }
  PlaneData rows() const {
    std::vector<uint8_t> out[3];
    for (int i = 0; i < 3; ++i) {
      for (int r = 0; r < height_[i]; ++r) {
        const uint8_t* row = storage_[i].get() + static_cast<size_t>(r) * pitch_[i];
        out[i].insert(out[i].end(), row, row + rowSize_[i]);
      }
    }
    return PlaneData{out[0], out[1], out[2]};
  }
  const uint8_t* plane(int i) const { return storage_[i].get(); }
  int givenBack() const { return givenBack_; }

 private:
  // Only counts. The storage is released with the Lender, so a test can still look at the planes
  // after they were given back.
  static void giveBack(void* self) { ++static_cast<Lender*>(self)->givenBack_; }

  struct Free {
    // The storage comes from the aligned form of operator new, so it has to be released by the
    // matching form with the same alignment of 64.
    void operator()(uint8_t* p) const { ::operator delete(p, std::align_val_t(64)); }
  };
  std::unique_ptr<uint8_t, Free> storage_[3];
  int rowSize_[3] = {}, height_[3] = {}, pitch_[3] = {};
  int givenBack_ = 0;
};

TEST(LentFrameTest, ReadsThePlanesInPlaceAndGivesThemBackOnce) {
  HostEnvironment env;
  const VideoInfo vi = makeVideoInfo(VideoInfo::CS_I420, 33, 17, 1);
  const PlaneData planes = testing::randomPlanes(vi, 7);
  Lender lender(vi, 48, 32, planes);
  {
    PVideoFrame f = lender.lend(vi, false);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->GetReadPtr(PLANAR_Y), lender.plane(0));
    EXPECT_EQ(f->GetReadPtr(PLANAR_U), lender.plane(1));
    EXPECT_EQ(f->GetReadPtr(PLANAR_V), lender.plane(2));
    EXPECT_EQ(f->GetPitch(PLANAR_Y), 48);
    EXPECT_EQ(f->GetPitch(PLANAR_U), 32);
    EXPECT_EQ(f->GetRowSize(PLANAR_U), 17);
    EXPECT_EQ(f->GetHeight(PLANAR_V), 9);
    testing::expectPlanesEqual(planes, readPlanes(f, vi), "lent frame");
    for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) EXPECT_EQ(f->GetWritePtr(plane), nullptr);
    PVideoFrame copy = f;
    std::vector<PVideoFrame> more(3, f);
    // Five handles share the frame here. Clearing f and the vector leaves copy as the only one,
    // and the end of the block drops that too, which is when the planes are given back.
    f = PVideoFrame();
    more.clear();
    EXPECT_EQ(lender.givenBack(), 0) << "a handle still holds the frame";
    EXPECT_EQ(copy->RefCount(), 1);
  }
  EXPECT_EQ(lender.givenBack(), 1);
  EXPECT_EQ(env.FramesAllocated(), 0u);
}

TEST(LentFrameTest, MakeWritableCopiesOnlyAReadOnlyFrame) {
  HostEnvironment env;
  const VideoInfo vi = makeVideoInfo(VideoInfo::CS_I420, 64, 6, 1);
  const PlaneData planes = testing::randomPlanes(vi, 8);

  Lender readOnly(vi, 64, 32, planes);
  PVideoFrame f = readOnly.lend(vi, false);
  EXPECT_TRUE(env.MakeWritable(&f));
  EXPECT_EQ(readOnly.givenBack(), 1) << "the lent frame's only handle moved to the copy";
  ASSERT_NE(f->GetWritePtr(PLANAR_U), nullptr);
  EXPECT_GT(f->GetPitch(), f->GetRowSize()) << "the copy has the pool's layout";
  testing::expectPlanesEqual(planes, readPlanes(f, vi), "copy");
  std::memset(f->GetWritePtr(PLANAR_U), 0, static_cast<size_t>(f->GetRowSize(PLANAR_U)));
  testing::expectPlanesEqual(planes, readOnly.rows(), "lender after the copy was written");
  f = PVideoFrame();
  EXPECT_EQ(env.FramesFree(), 1u);

  Lender writable(vi, 64, 32, planes);
  f = writable.lend(vi, true);
  PVideoFrame second = f;
  EXPECT_EQ(f->GetWritePtr(), nullptr) << "two handles share it";
  second = PVideoFrame();
  // With second gone, f is the sole handle to writable planes, so no copy is needed and writes
  // land in the lender's own memory. The pool's total of one below is still the copy made from the
  // read-only frame.
  EXPECT_FALSE(env.MakeWritable(&f));
  EXPECT_EQ(f->GetWritePtr(PLANAR_V), writable.plane(2));
  f = PVideoFrame();
  EXPECT_EQ(writable.givenBack(), 1);
  EXPECT_EQ(env.FramesAllocated(), 1u);
}

TEST(LentFrameTest, RefusesLayoutsNoHostFrameHas) {
  const VideoInfo vi = makeVideoInfo(VideoInfo::CS_YV12, 32, 4, 1);
  // Static, so the captureless lambda can name it. Each plane has 256 bytes, a multiple of 64, so
  // all three start aligned; the luma needs 4 rows of 48, which is 192.
  alignas(64) static uint8_t bytes[3][256];
  const auto fitting = [] {
    LentPlanes p;
    for (int i = 0; i < 3; ++i) p.data[i] = bytes[i];
    p.pitch[0] = 48;
    p.pitch[1] = p.pitch[2] = 16;
    return p;
  };
  struct Case {
    const char* what;
    void (*change)(LentPlanes&, VideoInfo&);
  };
  // Each change breaks one condition of a layout that is otherwise accepted. The pitch of 40
  // covers the 32-byte row but is no multiple of 16, and the 32 given to V alone would be long
  // enough by itself.
  const Case cases[] = {
      {"U and V of different pitches", [](LentPlanes& p, VideoInfo&) { p.pitch[2] = 32; }},
      {"a pitch short of its row", [](LentPlanes& p, VideoInfo&) { p.pitch[0] = 16; }},
      {"a negative pitch", [](LentPlanes& p, VideoInfo&) { p.pitch[1] = p.pitch[2] = -16; }},
      {"a pitch not aligned", [](LentPlanes& p, VideoInfo&) { p.pitch[0] = 40; }},
      {"a plane not aligned", [](LentPlanes& p, VideoInfo&) { p.data[1] += 8; }},
      {"a missing plane", [](LentPlanes& p, VideoInfo&) { p.data[2] = nullptr; }},
      {"packed RGB", [](LentPlanes&, VideoInfo& v) { v.SetPixelType(VideoInfo::CS_BGR32); }},
  };
  int givenBack = 0;
  const auto count = [](void* n) { ++*static_cast<int*>(n); };
  {
    VideoInfo v = vi;
    EXPECT_TRUE(lendFrame(v, fitting(), count, &givenBack)) << "the layout the cases change";
  }
  {
    // Planes in allocations apart, on either side of Y's.
    LentPlanes p = fitting();
    // Made-up addresses that must never be read: the test compares pointers only. U lies below Y
    // and V above it, so the distances from Y have both signs, and GetReadPtr must still return
    // each address exactly.
    p.data[0] = reinterpret_cast<const uint8_t*>(uintptr_t{0x40000000});
    p.data[1] = reinterpret_cast<const uint8_t*>(uintptr_t{0x10000});
    p.data[2] = reinterpret_cast<const uint8_t*>(uintptr_t{0x7FFF0000});
    VideoInfo v = vi;
    const PVideoFrame far = lendFrame(v, p, count, &givenBack);
    ASSERT_TRUE(far);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(far->GetReadPtr(i == 0 ? PLANAR_Y : i == 1 ? PLANAR_U : PLANAR_V), p.data[i]);
    }
  }
  EXPECT_EQ(givenBack, 2);
  for (const Case& c : cases) {
    LentPlanes p = fitting();
    VideoInfo v = vi;
    c.change(p, v);
    EXPECT_FALSE(lendFrame(v, p, count, &givenBack)) << c.what;
  }
  EXPECT_EQ(givenBack, 2) << "a refused layout stays the caller's";
}

// The loaded plug-in over lent frames whose rows end their allocations.
class LentFramePluginTest : public ::testing::Test {
 protected:
  void SetUp() override { env.LoadPlugin(VANTRELL_PLUGIN_PATH); }

  // Runs one filter on frame 0 and reads the result with the source's format, so it suits filters
  // that keep size and pixel type.
  PlaneData run(const char* name, const PClip& src, const Key& k) {
    const AVSValue clip =
        env.Invoke(name, {src, k.y, k.u, k.v, k.lumaTolerance, k.chromaTolerance});
    return readPlanes(clip.AsClip()->GetFrame(0, &env), src->GetVideoInfo());
  }

  HostEnvironment env;
};

TEST_F(LentFramePluginTest, FiltersReadInPlaceAndSnapLeavesTheLenderAlone) {
  // The sample values listed differ from the key by at most 2 in Y and 3 in U and V, just under
  // the tolerances 3 and 4.
  const Key k = {50, 100, 200, 3, 4};
  const std::vector<uint8_t> ys = {48, 49, 50, 51, 52}, us = {98, 100, 101, 103},
                             vs = {197, 198, 200, 202};
  for (auto [w, h] : {std::pair{64, 8}, std::pair{96, 5}, std::pair{48, 3}}) {
    const std::string label = std::to_string(w) + "x" + std::to_string(h);
    const VideoInfo vi = makeVideoInfo(VideoInfo::CS_I420, w, h, 1);
    const PlaneData planes = testing::randomPlanes(vi, static_cast<uint32_t>(w + h), ys, us, vs);
    // Pitches equal to the rows where alignment allows: no padding to read.
    const int pitchC = ((w + 1) / 2 + 15) / 16 * 16;
    // The Y pitch is the width, a multiple of 16 in all three sizes. For width 48 the chroma row
    // of 24 needs a pitch of 32.
    Lender lender(vi, w, pitchC, planes);
    {
      // Each frame request lends the planes anew, once for the mask and once for the snap. The
      // clip ends with the inner block, before the loans are counted.
      const PClip src = new host::FunctionClip(vi, [&](int) { return lender.lend(vi, false); });
      testing::expectPlanesEqual(testing::scalarMask(planes, w, h, k), run("Vantrell", src, k),
                                 "mask " + label);
      const PlaneData snapped = run("Osmerin", src, k);
      testing::expectPlanesEqual(testing::scalarSnap(planes, w, h, k), snapped, "snap " + label);
      // Without this, a snap that returned its input could pass if the expected planes happened to
      // equal it.
      EXPECT_NE(snapped.y, planes.y) << "the key must change the frame " << label;
    }
    testing::expectPlanesEqual(planes, lender.rows(), "lender after the snap " + label);
    EXPECT_EQ(lender.givenBack(), 2) << label;
  }
}

}  // namespace
}  // namespace vantrell::host
