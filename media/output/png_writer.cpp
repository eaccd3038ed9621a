/*
 * Puts two 4:2:0 frames side by side as RGB and encodes them with libpng. writeSideBySidePng
 * converts both into one buffer, points a row table at it and hands the rows to encode, which
 * reports failure by its result and a message. The TemporaryFile is committed only once encoding
 * and fclose have succeeded; a failed write ends in a MediaError naming the path.
 */
#include "media/output/png_writer.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "media/common/media_error.h"
#include "media/output/rgb_conversion.h"
#include "media/output/temporary_file.h"

namespace vantrell::media {

namespace {

// libpng's own messages stay unprinted: the program's one line tells of a
// failure, with libpng's words only when the system gave no reason.
extern "C" void keepPngError(png_structp png, png_const_charp message) {
  auto* kept = static_cast<std::string*>(png_get_error_ptr(png));
  if (kept->empty()) *kept = message;
  // libpng does not expect its error handler to return, so control goes back to the setjmp in
  // encode.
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
  // A later libpng error lands here again, with setjmp returning nonzero. info is set before
  // setjmp and not changed after it, so it still holds its value and can be freed.
  if (!info || setjmp(png_jmpbuf(png))) {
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
                        const VideoInfo& resultVi, const YuvColours& colours,
                        const std::vector<FileIdentity>& intact) {
  if (!sourceVi.IsYV12() || !resultVi.IsYV12()) {
    throw MediaError("a PNG picture needs YV12 or I420 frames");
  }
  const int width = sourceVi.width + resultVi.width;
  const int height = std::max(sourceVi.height, resultVi.height);
  // Zero is black, which stays visible below the shorter picture when the heights differ.
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3, 0);
  const ptrdiff_t stride = static_cast<ptrdiff_t>(width) * 3;
  RgbConverter(sourceVi.width, sourceVi.height, colours).convert(source, rgb.data(), stride);
  RgbConverter(resultVi.width, resultVi.height, colours)
      .convert(result, rgb.data() + static_cast<ptrdiff_t>(sourceVi.width) * 3, stride);
  std::vector<png_bytep> rows(height);
  for (int y = 0; y < height; ++y) rows[y] = rgb.data() + static_cast<size_t>(y) * width * 3;

  TemporaryFile temp(path, intact);
  FILE* file = fdopen(temp.fd(), "wb");
  if (!file) throw MediaError("cannot write '" + path + "': " + std::strerror(errno));
  // The stream owns the descriptor from here and fclose closes it; a failed fdopen leaves it with
  // temp.
  temp.release();
  std::string error;
  errno = 0;
  bool ok = encode(file, rows, width, height, &error);
  // fclose runs even after a failed encode. It flushes the last buffered bytes, so a full disk may
  // show only here.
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
