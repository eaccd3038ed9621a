/*
 * Lays out one labelled, reduced picture per tile on a single sheet and writes it as a PNG.
 * writeContactSheet works out the sizes, opens the temporary file, fills the background and title
 * with cairo, lets drawTile write pixels straight into the surface's memory, then returns to cairo
 * for the labels. writeSurfacePng streams the result through writeToFd and writeFully into the
 * file, and commits it only if each step succeeded. Failures there reach the caller as MediaError.
 */
#include "tools/vantrell/contact_sheet.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "media/common/media_error.h"
#include "media/output/rgb_conversion.h"
#include "media/output/temporary_file.h"

namespace vantrell::tool {

namespace {

constexpr int kTileWidth = 320;
// Tall frames shrink to this height, so that a sheet stays within the
// 32767 pixels a cairo surface can have.
constexpr int kTileHeight = 480;
constexpr int kGap = 12;
constexpr int kTitleHeight = 40;
constexpr int kLabelHeight = 26;
constexpr double kTitleSize = 17;
constexpr double kLabelSize = 14;
constexpr const char* kFont = "DejaVu Sans";

// Where cairo's PNG goes; the system's reason for a failed write is kept
// for the program's message, as cairo's own names none.
struct Sink {
  int fd;
  int error;
};

// The error status makes cairo give up the picture; the errno left in the sink tells
// writeSurfacePng why.
cairo_status_t writeToFd(void* closure, const unsigned char* data, unsigned int length) {
  Sink& sink = *static_cast<Sink*>(closure);
  sink.error = writeFully(sink.fd, data, length);
  return sink.error == 0 ? CAIRO_STATUS_SUCCESS : CAIRO_STATUS_WRITE_ERROR;
}

void drawText(cairo_t* cr, double x, double y, double size, const std::string& text) {
  drawSheetText(cr, x, y, size, text);
}

// Nearest-sample reduction of a frame into the surface: a mask's luma as
// grey, a snapped frame in colour, converted whole as a PNG picture is.
void drawTile(cairo_surface_t* surface, int left, int top, const PVideoFrame& frame,
              const SheetPictures& p, int step, int tileHeight,
              std::unique_ptr<media::RgbConverter>& converter, std::vector<uint8_t>& rgb) {
  unsigned char* pixels = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const int width = p.vi.width, height = p.vi.height;
  const uint8_t* luma = frame->GetReadPtr(PLANAR_Y);
  const int pitch = frame->GetPitch(PLANAR_Y);
  // The first snapped tile builds the converter and sizes the buffer, and later tiles reuse both,
  // so the frames must share the size and colours in p.
  if (p.snapped) {
    if (!converter) {
      converter = std::make_unique<media::RgbConverter>(width, height, p.colours);
      rgb.resize(static_cast<size_t>(width) * height * 3);
    }
    converter->convert(frame, rgb.data(), static_cast<ptrdiff_t>(width) * 3);
  }
  for (int ty = 0; ty < tileHeight && ty * step < height; ++ty) {
    // left counts pixels and stride counts bytes, so the row is found in bytes before the cast and
    // left is added after it.
    auto* row = reinterpret_cast<uint32_t*>(pixels + static_cast<size_t>(top + ty) * stride) + left;
    for (int tx = 0; tx * step < width && tx < kTileWidth; ++tx) {
      const int x = tx * step, y = ty * step;
      if (p.snapped) {
        const uint8_t* c = &rgb[(static_cast<size_t>(y) * width + x) * 3];
        row[tx] = 0xFF000000u | uint32_t(c[0]) << 16 | uint32_t(c[1]) << 8 | c[2];
      } else {
        const uint32_t g = luma[static_cast<ptrdiff_t>(y) * pitch + x];
        row[tx] = 0xFF000000u | g << 16 | g << 8 | g;
      }
    }
  }
}

}  // namespace

void writeContactSheet(const std::string& path, const std::string& title,
                       const std::vector<SheetTile>& tiles, const SheetPictures& pictures,
                       int columns, const std::vector<media::FileIdentity>& intact) {
  // Zero columns would divide by zero in the row count and in origin.
  if (tiles.empty() || columns <= 0) throw media::MediaError("a contact sheet needs tiles");
  const int width = pictures.vi.width, height = pictures.vi.height;
  // The larger reduction wins, rounded up so that neither side outgrows its tile: 1920x1080 needs
  // 6 for the width and 3 for the height, so every sixth sample is kept and the tile is 320x180.
  const int step = std::max(
      {1, (width + kTileWidth - 1) / kTileWidth, (height + kTileHeight - 1) / kTileHeight});
  const int tileWidth = (width + step - 1) / step, tileHeight = (height + step - 1) / step;
  const int rows = static_cast<int>((tiles.size() + columns - 1) / columns);
  // Wide enough for a label under a narrow tile.
  const int cellWidth = std::max(tileWidth, 200) + kGap;
  const int cellHeight = tileHeight + kLabelHeight + kGap;
  const int sheetWidth = kGap + columns * cellWidth;
  const int sheetHeight = kTitleHeight + rows * cellHeight;

  // The file first: a folder that cannot take it fails the run before any drawing.
  media::TemporaryFile file(path, intact);
  cairo_surface_t* surface =
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, sheetWidth, sheetHeight);
  const SheetDrawing drawing{surface};
  if (const cairo_status_t status = cairo_surface_status(surface)) {
    throw media::MediaError("cannot draw a " + std::to_string(sheetWidth) + "x" +
                            std::to_string(sheetHeight) +
                            " contact sheet: " + cairo_status_to_string(status));
  }
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 0.16, 0.16, 0.18);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  drawText(cr, kGap, kTitleHeight - 14, kTitleSize, title);
  // cairo must finish its pending drawing before drawTile touches the pixels directly.
  cairo_surface_flush(surface);
  // The top left corner of tile i.
  const auto origin = [&](size_t i) {
    // With 3 columns of 332x218 cells, tile 4 falls in column 1 of row 1, at 344, 258.
    return std::pair<int, int>{kGap + static_cast<int>(i % columns) * cellWidth,
                               kTitleHeight + static_cast<int>(i / columns) * cellHeight};
  };
  std::unique_ptr<media::RgbConverter> converter;
  std::vector<uint8_t> rgb;
  for (size_t i = 0; i < tiles.size(); ++i) {
    const auto [left, top] = origin(i);
    drawTile(surface, left, top, tiles[i].picture, pictures, step, tileHeight, converter, rgb);
  }
  // Tells cairo that the pixels changed behind its back, before it draws on them again. The labels
  // wait for a loop of their own so that one flush and one mark cover every tile.
  cairo_surface_mark_dirty(surface);
  for (size_t i = 0; i < tiles.size(); ++i) {
    const SheetTile& t = tiles[i];
    const auto [left, top] = origin(i);
    char label[96];
    std::snprintf(label, sizeof label, "luma %d, chroma %d: %.1f%% keyed", t.lumaTolerance,
                  t.chromaTolerance, 100.0 * t.keyedFraction);
    drawText(cr, left, top + tileHeight + kLabelHeight - 8, kLabelSize, label);
  }
  // The context holds a reference to the surface, and must be gone before SheetDrawing resets
  // cairo's static data.
  cairo_destroy(cr);
  writeSurfacePng(surface, file, path);
}

int writeFully(int fd, const void* data, size_t length) {
  const auto* at = static_cast<const unsigned char*>(data);
  while (length > 0) {
    const ssize_t n = ::write(fd, at, length);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing is reported as EIO, as trying again could loop forever.
    if (n <= 0) return n < 0 ? errno : EIO;
    at += n;
    length -= static_cast<size_t>(n);
  }
  return 0;
}

double drawSheetText(cairo_t* cr, double x, double y, double size, const std::string& text,
                     double align) {
  cairo_select_font_face(cr, kFont, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, size);
  cairo_text_extents_t extents;
  cairo_text_extents(cr, text.c_str(), &extents);
  // align is the share of the width left of x: with x 100 and a width of 40, 0.5 starts the text
  // at 80.
  cairo_move_to(cr, x - align * extents.x_advance, y);
  cairo_show_text(cr, text.c_str());
  return extents.x_advance;
}

// The order matters: cairo's static data may be reset only once its objects are gone, and its font
// caches must let go of fontconfig before FcFini.
SheetDrawing::~SheetDrawing() {
  cairo_surface_destroy(surface);
  cairo_debug_reset_static_data();
  FcFini();
}

void writeSurfacePng(cairo_surface_t* surface, media::TemporaryFile& file,
                     const std::string& path) {
  Sink sink{file.fd(), 0};
  const cairo_status_t status = cairo_surface_write_to_png_stream(surface, writeToFd, &sink);
  int err = 0;
  std::string error;
  if (sink.error != 0) {
    error = std::strerror(sink.error);
  } else if (status != CAIRO_STATUS_SUCCESS) {
    error = cairo_status_to_string(status);
  }
  // The file is closed even after a failure, whose message is kept; commit runs only if nothing
  // has failed.
  if ((err = file.close()) != 0 && error.empty()) error = std::strerror(err);
  if (error.empty() && (err = file.commit()) != 0) error = std::strerror(err);
  if (!error.empty()) throw media::MediaError("cannot write '" + path + "': " + error);
}

}  // namespace vantrell::tool
