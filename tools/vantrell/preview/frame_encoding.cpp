/*
 * Turns one 4:2:0 frame into bytes in memory along two separate paths, both of which throw on
 * other pixel types. The JPEG path converts the planes' colours and then compresses them, while
 * the YUV4MPEG2 path copies the samples unchanged behind a text header. Only the JPEG compressor
 * outlives a call, one per thread, so concurrent calls need no lock.
 */
#include "tools/vantrell/preview/frame_encoding.h"

#include <turbojpeg.h>

#include <memory>
#include <stdexcept>

#include "host/pixel_type.h"
#include "media/output/y4m_writer.h"

namespace vantrell::tool::preview {

namespace {

const int kPlanes[3] = {PLANAR_Y, PLANAR_U, PLANAR_V};

struct TjFree {
  void operator()(void* h) const { tjDestroy(h); }
};

}  // namespace

std::vector<unsigned char> encodeJpeg(const PVideoFrame& frame, const VideoInfo& vi,
                                      const media::YuvColours& colours, int quality) {
  // Made on a thread's first call and destroyed when that thread ends. A failed start is not
  // retried: the handle stays null and later calls on the thread throw too.
  thread_local std::unique_ptr<void, TjFree> handle(tjInitCompress());
  if (!handle) throw std::runtime_error("cannot start the JPEG encoder");
  if (!vi.IsYV12()) {
    throw std::runtime_error("the result is " + host::pixelTypeName(vi) +
                             "; the preview shows YV12 or I420");
  }
  // Not kept between frames: each of the server's threads would hold a
  // frame's worth for good.
  media::JpegPlanes ycc;
  media::convertToJpegYcc(frame, vi, colours, ycc);
  // A null pointer makes TurboJPEG allocate the output itself, so it must be released with tjFree.
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  if (tjCompressFromYUVPlanes(handle.get(), ycc.planes, vi.width, ycc.strides, vi.height,
                              TJSAMP_420, &jpeg, &size, quality, TJFLAG_FASTDCT) != 0) {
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
    // Rows are copied by width, not pitch, which leaves out their padding: 640x480 gives 307200 +
    // 2 * 76800 = 460800 bytes.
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
