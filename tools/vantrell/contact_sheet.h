// A PNG contact sheet: one frame's masks, or snapped frames, under a grid of
// tolerance pairs.
#pragma once

#include <cairo.h>

#include <cstddef>
#include <string>
#include <vector>

#include "media/output/rgb_conversion.h"
#include "media/output/temporary_file.h"
#include "plugin/host_interface.h"

namespace vantrell::tool {

struct SheetTile {
  PVideoFrame picture;  // a mask, drawn as its luma, or a snapped frame, in colour
  int lumaTolerance, chromaTolerance;
  double keyedFraction;
};

// How the tiles' frames are drawn: snapped frames are converted to RGB as
// the program's PNG pictures are.
struct SheetPictures {
  VideoInfo vi;
  bool snapped;
  media::YuvColours colours;
};

// Draws the tiles in rows of `columns`, each its frame at reduced size with
// its tolerances and keyed fraction written under it, below a title line.
// The file is a media::TemporaryFile, named only when complete, and never
// one of `intact` (the input). Throws media::MediaError.
void writeContactSheet(const std::string& path, const std::string& title,
                       const std::vector<SheetTile>& tiles, const SheetPictures& pictures,
                       int columns, const std::vector<media::FileIdentity>& intact = {});

// The sheet's way of drawing, for the program's other pictures: its text in
// DejaVu Sans, `align` 0 from x, 0.5 centred on it, 1 ending at it (returns
// the text's width); its surface, which goes with cairo's and fontconfig's
// caches, the program drawing one picture; and the PNG written into `file`,
// which is then committed. Throws media::MediaError.
double drawSheetText(cairo_t* cr, double x, double y, double size, const std::string& text,
                     double align = 0);
struct SheetDrawing {
  cairo_surface_t* surface;
  ~SheetDrawing();
};
void writeSurfacePng(cairo_surface_t* surface, media::TemporaryFile& file, const std::string& path);

// Writes all `length` bytes to `fd`, again where a signal breaks a write
// off. Returns 0, or the system's reason (EIO for a write of nothing).
int writeFully(int fd, const void* data, size_t length);

}  // namespace vantrell::tool
