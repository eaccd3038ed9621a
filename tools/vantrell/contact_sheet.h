// A PNG contact sheet: one frame's masks, or snapped frames, under a grid of
// tolerance pairs.
#pragma once

#include <string>
#include <vector>

#include "media/temporary_file.h"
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
  bool fullRange;
};

// Draws the tiles in rows of `columns`, each its frame at reduced size with
// its tolerances and keyed fraction written under it, below a title line.
// The file is a media::TemporaryFile, named only when complete, and never
// one of `intact` (the input). Throws media::MediaError.
void writeContactSheet(const std::string& path, const std::string& title,
                       const std::vector<SheetTile>& tiles, const SheetPictures& pictures,
                       int columns, const std::vector<media::FileIdentity>& intact = {});

}  // namespace vantrell::tool
