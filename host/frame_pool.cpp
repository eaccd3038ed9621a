/*
 * Builds video frames over pooled memory and hands them out as counted handles. newFrame checks a
 * requested format and works out its planes through layout, while copyOf takes over a source's
 * geometry or asks newFrame for one; both end in take, which reuses an idle entry or allocates
 * another. Idleness is read from the reference counts, so a dropped handle reports nothing to the
 * pool. The mutex guards the entry list, and copyOf fills its planes after take has released it.
 */
#include "host/frame_pool.h"

#include <algorithm>
#include <new>
#include <string>

#include "host/message_text.h"
#include "host/plane_copy.h"

namespace vantrell::host {
namespace {

constexpr int kMaxAlign = 4096;
// The buffer itself is aligned wider than any plane needs.
constexpr size_t kBufferAlign = 64;

// Rounds up by integer division: 1930 at 16 becomes 1945 / 16 * 16 = 1936, and an aligned value
// stays as it is.
long long alignUp(long long value, int align) {
  return (value + align - 1) / align * align;
}

bool sameGeometry(const FrameGeometry& a, const FrameGeometry& b) {
  return a.offset == b.offset && a.pitch == b.pitch && a.row_size == b.row_size &&
         a.height == b.height && a.offsetU == b.offsetU && a.offsetV == b.offsetV &&
         a.pitchUV == b.pitchUV && a.row_sizeUV == b.row_sizeUV && a.heightUV == b.heightUV;
}

// Plane layout of vi's format, or a script error naming what is wrong.
FrameGeometry layout(const VideoInfo& vi, int align, FramePadding pad, long long* bytes) {
  if (vi.width <= 0 || vi.height <= 0) {
    throw AvisynthError(
        formatText("NewVideoFrame: frame size %dx%d is not positive", vi.width, vi.height));
  }
  // Zero, negative and small requests are raised first, so only larger ones can fail the test
  // below: 24 & 23 is 16, hence 24 is refused.
  if (align < FRAME_ALIGN) align = FRAME_ALIGN;
  if (align > kMaxAlign || (align & (align - 1)) != 0) {
    throw AvisynthError(
        formatText("NewVideoFrame: alignment %d is not a power of two up to %d", align, kMaxAlign));
  }
  if (pad.luma < 0 || pad.chroma < 0 || pad.luma > kMaxAlign || pad.chroma > kMaxAlign) {
    throw AvisynthError(formatText("NewVideoFrame: padding %d/%d is outside 0..%d", pad.luma,
                                   pad.chroma, kMaxAlign));
  }
  const int pixelBytes = bytesPerPixel(vi);
  if (pixelBytes == 0) {
    throw AvisynthError(formatText("NewVideoFrame: unsupported pixel type 0x%08X",
                                   static_cast<unsigned>(vi.pixel_type)));
  }
  const auto tooLarge = [&] {
    throw AvisynthError(
        formatText("NewVideoFrame: a %dx%d frame is larger than ", vi.width, vi.height) +
        std::to_string(kMaxFrameBytes) + " bytes");
  };
  // Checked in 64 bits before anything is narrowed to the frame's int fields.
  const long long rowSize = static_cast<long long>(vi.width) * pixelBytes;
  // Bounding the row first keeps the pitch close to 2^30 at most, so its product with an int
  // height fits in 64 bits.
  if (rowSize > kMaxFrameBytes) tooLarge();
  // A 1920 byte row at alignment 16 with the default padding gives 1920 + 32 = 1952, already a
  // multiple of 16.
  const long long lumaPitch = alignUp(alignUp(rowSize, align) + pad.luma, align);
  long long total = lumaPitch * vi.height;
  if (total > kMaxFrameBytes) tooLarge();

  FrameGeometry g;
  g.pitch = static_cast<int>(lumaPitch);
  g.row_size = static_cast<int>(rowSize);
  g.height = vi.height;
  if (vi.IsYV12()) {
    // Odd sizes round up, 5 giving 3, and 1LL keeps the sum from overflowing int.
    g.row_sizeUV = static_cast<int>((vi.width + 1LL) / 2);
    g.heightUV = static_cast<int>((vi.height + 1LL) / 2);
    g.pitchUV = static_cast<int>(alignUp(alignUp(g.row_sizeUV, align) + pad.chroma, align));
    const long long planeUV = static_cast<long long>(g.pitchUV) * g.heightUV;
    total += 2 * planeUV;
    if (total > kMaxFrameBytes) tooLarge();
    // YV12 keeps V before U, I420 U before V; the accessors hide the order.
    const int first = g.pitch * g.height;
    const int second = static_cast<int>(first + planeUV);
    if (vi.Is(VideoInfo::CS_I420)) {
      g.offsetU = first;
      g.offsetV = second;
    } else {
      g.offsetV = first;
      g.offsetU = second;
    }
  }
  *bytes = total;
  return g;
}

}  // namespace

// One pooled frame: its bytes, the buffer over them and the frame over that.
struct FramePool::Entry {
  struct Free {
    void operator()(uint8_t* p) const { ::operator delete(p, std::align_val_t(kBufferAlign)); }
  };
  // Members are destroyed in reverse, so the frame goes before the buffer it refers to, and the
  // buffer before its bytes.
  std::unique_ptr<uint8_t, Free> bytes;
  std::unique_ptr<VideoFrameBuffer> buffer;
  std::unique_ptr<VideoFrame> frame;

  bool idle() const { return frame->RefCount() == 0 && buffer->RefCount() == 0; }
};

FramePool::FramePool() = default;

FramePool::~FramePool() {
  for (std::unique_ptr<Entry>& e : entries_) {
    if (!e->idle()) {
      // The three are given up together, because a held frame still reaches its buffer and,
      // through that, the bytes.
      e->bytes.release();
      e->buffer.release();
      e->frame.release();
    }
  }
}

PVideoFrame FramePool::newFrame(const VideoInfo& vi, int align, FramePadding padding) {
  long long bytes = 0;
  const FrameGeometry g = layout(vi, align, padding, &bytes);
  return take(g, bytes);
}

PVideoFrame FramePool::copyOf(const VideoFrame& src, FramePadding padding) {
  PVideoFrame copy;
  if (src.GetFrameBuffer()->IsLent()) {
    VideoInfo vi;
    // The row size in bytes serves as the width because 8-bit luma has one byte per pixel.
    vi.width = src.GetRowSize(PLANAR_Y);
    vi.height = src.GetHeight(PLANAR_Y);
    vi.SetPixelType(VideoInfo::CS_I420);
    copy = newFrame(vi, FRAME_ALIGN, padding);
  } else {
    copy = take(src.Geometry(), src.GetFrameBuffer()->GetDataSize());
  }
  for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
    copyPlane(copy->GetWritePtr(plane), copy->GetPitch(plane), src.GetReadPtr(plane),
              src.GetPitch(plane), src.GetRowSize(plane), src.GetHeight(plane));
  }
  return copy;
}

PVideoFrame FramePool::take(const FrameGeometry& g, long long bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::unique_ptr<Entry>& e : entries_) {
    // The size is compared besides the geometry because copyOf passes the source buffer's own
    // size, which the geometry does not determine.
    if (e->idle() && e->buffer->GetDataSize() == bytes && sameGeometry(e->frame->Geometry(), g)) {
      // The handle is made while the lock is held, so its reference marks the entry as taken
      // before another thread can scan the list.
      return PVideoFrame(e->frame.get());
    }
  }
  auto e = std::make_unique<Entry>();
  try {
    e->bytes.reset(static_cast<uint8_t*>(
        ::operator new(static_cast<size_t>(bytes), std::align_val_t(kBufferAlign))));
  } catch (const std::bad_alloc&) {
    throw AvisynthError("NewVideoFrame: out of memory for a frame of " + std::to_string(bytes) +
                        " bytes");
  }
  e->buffer = std::make_unique<VideoFrameBuffer>(e->bytes.get(), static_cast<int>(bytes));
  e->frame = std::make_unique<VideoFrame>(e->buffer.get(), g);
  entries_.push_back(std::move(e));
  return PVideoFrame(entries_.back()->frame.get());
}

// Entries are not removed before the pool is destroyed, so this number does not fall.
size_t FramePool::allocated() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

size_t FramePool::free() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<size_t>(std::count_if(
      entries_.begin(), entries_.end(), [](const std::unique_ptr<Entry>& e) { return e->idle(); }));
}

}  // namespace vantrell::host
