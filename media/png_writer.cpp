/*
 * Converts two YV12 frames to RGB side by side on one canvas and writes it as a PNG.
 * writeSideBySidePng owns the canvas, the row pointers and the temporary file, while encode only
 * drives libpng, whose errors come back by longjmp through keepPngError. The picture takes its
 * final name after encoding and closing have both succeeded; otherwise one MediaError carries the
 * first reason found.
 */
#include "media/png_writer.h"

#include <png.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "media/media_error.h"
#include "media/temporary_file.h"

namespace vantrell::media {

namespace {

// Valid YUV can lie outside RGB: studio Y 235 with V 240 gives a red of 434, stored as 255.
uint8_t clampByte(int v) {
  return static_cast<uint8_t>(std::clamp(v, 0, 255));
}

// BT.601 in 16.16 fixed point, rounded.
struct YuvToRgb {
  int yScale, yOffset, rv, gu, gv, bu;
};
// Studio luma is stretched by 76309 / 65536, about 255 / 219, so that 16 becomes 0 and 235 becomes
// 255.
constexpr YuvToRgb kStudio{76309, 16, 104597, -25675, -53279, 132201};
constexpr YuvToRgb kFull{65536, 0, 91881, -22554, -46802, 116130};

inline void toRgb(const YuvToRgb& m, int y, int u, int v, uint8_t* out) {
  // The added 32768 is half of 65536. Being part of the shared luma term, it rounds all three
  // channels when they are shifted down.
  const int l = (y - m.yOffset) * m.yScale + 32768;
  u -= 128;
  v -= 128;
  out[0] = clampByte((l + m.rv * v) >> 16);
  out[1] = clampByte((l + m.gu * u + m.gv * v) >> 16);
  out[2] = clampByte((l + m.bu * u) >> 16);
}

}  // namespace

// Uses the same tables and arithmetic as convertToRgb, so a single pixel gives the same colour as
// in a picture.
std::array<uint8_t, 3> rgbOfPixel(int y, int u, int v, bool fullRange) {
  std::array<uint8_t, 3> rgb;
  toRgb(fullRange ? kFull : kStudio, y, u, v, rgb.data());
  return rgb;
}

// Writes only the frame's own rectangle, starting `left` pixels in; `rgb` must already be large
// enough for it.
void convertToRgb(std::vector<uint8_t>& rgb, int canvasWidth, int left, const PVideoFrame& frame,
                  const VideoInfo& vi, bool fullRange) {
  const YuvToRgb& m = fullRange ? kFull : kStudio;
  const int width = vi.width, height = vi.height;
  const uint8_t* yp = frame->GetReadPtr(PLANAR_Y);
  const uint8_t* up = frame->GetReadPtr(PLANAR_U);
  const uint8_t* vp = frame->GetReadPtr(PLANAR_V);
  const int pitch = frame->GetPitch(PLANAR_Y), pitchUV = frame->GetPitch(PLANAR_U);
  for (int y = 0; y < height; ++y) {
    // On a canvas 1440 wide with `left` 720, row 1 starts at byte (1440 + 720) * 3 = 6480.
    uint8_t* out = rgb.data() + (static_cast<size_t>(y) * canvasWidth + left) * 3;
    const uint8_t* yr = yp + static_cast<ptrdiff_t>(y) * pitch;
    const uint8_t* ur = up + static_cast<ptrdiff_t>(y / 2) * pitchUV;
    const uint8_t* vr = vp + static_cast<ptrdiff_t>(y / 2) * pitchUV;
    // Chroma is repeated, not interpolated: each sample serves a block of two by two pixels.
    for (int x = 0; x < width; ++x, out += 3) toRgb(m, yr[x], ur[x / 2], vr[x / 2], out);
  }
}

namespace {

// libpng's own messages stay unprinted: the program's one line tells of a
// failure, with libpng's words only when the system gave no reason.
extern "C" void keepPngError(png_structp png, png_const_charp message) {
  auto* kept = static_cast<std::string*>(png_get_error_ptr(png));
  if (kept->empty()) *kept = message;
  // libpng does not allow an error handler to return; this jumps to the setjmp in encode.
  png_longjmp(png, 1);
}

extern "C" void dropPngWarning(png_structp, png_const_charp) {}

// libpng reports errors by longjmp, so this frame holds nothing that needs
// destruction; the caller owns the rows, the file and `message`.
bool encode(FILE* file, const std::vector<png_bytep>& rows, int width, int height,
            std::string* message) {
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, message, keepPngError, dropPngWarning);
  if (!png) {
    *message = "out of memory";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    // The system's reason replaces libpng's words. This relies on errno having been cleared before
    // encode was called.
    if (errno != 0) *message = std::strerror(errno);
    if (message->empty()) *message = std::strerror(EIO);
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, const_cast<png_bytepp>(rows.data()));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

void writeSideBySidePng(const std::string& path, const PVideoFrame& source,
                        const VideoInfo& sourceVi, const PVideoFrame& result,
                        const VideoInfo& resultVi, bool fullRange,
                        const std::vector<FileIdentity>& intact) {
  if (!sourceVi.IsYV12() || !resultVi.IsYV12()) {
    throw MediaError("a PNG picture needs YV12 or I420 frames");
  }
  const int width = sourceVi.width + resultVi.width;
  const int height = std::max(sourceVi.height, resultVi.height);
  // The zero fill leaves black below the shorter of the two pictures.
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3, 0);
  convertToRgb(rgb, width, 0, source, sourceVi, fullRange);
  convertToRgb(rgb, width, sourceVi.width, result, resultVi, fullRange);
  std::vector<png_bytep> rows(height);
  for (int y = 0; y < height; ++y) rows[y] = rgb.data() + static_cast<size_t>(y) * width * 3;

  TemporaryFile temp(path, intact);
  FILE* file = fdopen(temp.fd(), "wb");
  if (!file) throw MediaError("cannot write '" + path + "': " + std::strerror(errno));
  // The stream now owns the descriptor, and fclose closes it. Released only after fdopen
  // succeeded, so that on failure `temp` still closes it.
  temp.release();
  std::string error;
  errno = 0;
  bool ok = encode(file, rows, width, height, &error);
  // fclose runs even after a failed encode, and writes out what is still buffered, so its result
  // counts before commit. An earlier error is kept over this one.
  if (std::fclose(file) != 0 && ok) {
    ok = false;
    error = std::strerror(errno);
  }
  if (ok) {
    if (const int err = temp.commit()) {
      ok = false;
      error = std::strerror(err);
    }
  }
  if (!ok) throw MediaError("cannot write '" + path + "': " + error);
}

}  // namespace vantrell::media
