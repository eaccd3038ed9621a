#include "tools/vantrell/preview/frame_encoding.h"

#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <stdexcept>

#include "host/pixel_type.h"
#include "media/y4m_writer.h"

namespace vantrell::tool::preview {

namespace {

const int kPlanes[3] = {PLANAR_Y, PLANAR_U, PLANAR_V};

struct Stretch {
  std::array<unsigned char, 256> luma, chroma;
  Stretch() {
    for (int i = 0; i < 256; ++i) {
      luma[i] =
          static_cast<unsigned char>(std::clamp(std::lround((i - 16) * 255.0 / 219.0), 0L, 255L));
      chroma[i] = static_cast<unsigned char>(
          std::clamp(std::lround((i - 128) * 255.0 / 224.0 + 128.0), 0L, 255L));
    }
  }
};

struct TjFree {
  void operator()(void* h) const { tjDestroy(h); }
};

}  // namespace

std::vector<unsigned char> encodeJpeg(const PVideoFrame& frame, const VideoInfo& vi, bool fullRange,
                                      int quality) {
  thread_local std::unique_ptr<void, TjFree> handle(tjInitCompress());
  // Not kept between frames: each of the server's threads would hold a
  // frame's worth for good.
  std::vector<unsigned char> stretched;
  if (!handle) throw std::runtime_error("cannot start the JPEG encoder");
  if (!vi.IsYV12()) {
    throw std::runtime_error("the result is " + host::pixelTypeName(vi) +
                             "; the preview shows YV12 or I420");
  }
  const unsigned char* planes[3];
  int strides[3];
  if (fullRange) {
    for (int p = 0; p < 3; ++p) {
      planes[p] = frame->GetReadPtr(kPlanes[p]);
      strides[p] = frame->GetPitch(kPlanes[p]);
    }
  } else {
    static const Stretch stretch;
    size_t total = 0;
    for (int p = 0; p < 3; ++p) {
      total += size_t(frame->GetRowSize(kPlanes[p])) * frame->GetHeight(kPlanes[p]);
    }
    stretched.resize(total);
    unsigned char* out = stretched.data();
    for (int p = 0; p < 3; ++p) {
      const int w = frame->GetRowSize(kPlanes[p]), h = frame->GetHeight(kPlanes[p]);
      const auto& table = p == 0 ? stretch.luma : stretch.chroma;
      planes[p] = out;
      strides[p] = w;
      for (int y = 0; y < h; ++y) {
        const uint8_t* row =
            frame->GetReadPtr(kPlanes[p]) + size_t(y) * frame->GetPitch(kPlanes[p]);
        for (int x = 0; x < w; ++x) out[x] = table[row[x]];
        out += w;
      }
    }
  }
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  if (tjCompressFromYUVPlanes(handle.get(), planes, vi.width, strides, vi.height, TJSAMP_420, &jpeg,
                              &size, quality, TJFLAG_FASTDCT) != 0) {
    const std::string why = tjGetErrorStr2(handle.get());
    tjFree(jpeg);
    throw std::runtime_error("JPEG encoding failed: " + why);
  }
  std::vector<unsigned char> bytes(jpeg, jpeg + size);
  tjFree(jpeg);
  return bytes;
}

std::string y4mFrame(const PVideoFrame& frame, const VideoInfo& vi,
                     const media::SourceDescription& source) {
  if (!vi.IsYV12()) {
    throw std::runtime_error("the result is " + host::pixelTypeName(vi) +
                             "; YUV4MPEG2 holds YV12 or I420");
  }
  std::string out = media::y4mHeader(vi, source) + "FRAME\n";
  for (const int plane : kPlanes) {
    const int w = frame->GetRowSize(plane), h = frame->GetHeight(plane);
    for (int y = 0; y < h; ++y) {
      out.append(reinterpret_cast<const char*>(frame->GetReadPtr(plane)) +
                     size_t(y) * frame->GetPitch(plane),
                 size_t(w));
    }
  }
  return out;
}

}  // namespace vantrell::tool::preview
