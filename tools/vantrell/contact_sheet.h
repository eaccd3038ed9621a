// A PNG contact sheet: one frame's masks under a grid of tolerance pairs.
#pragma once

#include <string>
#include <vector>

#include "plugin/host_interface.h"

namespace vantrell::tool {

struct SheetTile {
  PVideoFrame mask;  // its luma is the mask
  int lumaTolerance, chromaTolerance;
  double keyedFraction;
};

// Draws the tiles in rows of `columns`, each the mask at reduced size with
// its tolerances and keyed fraction written under it, below a title line.
// The file takes its name only when complete. Throws media::MediaError.
void writeContactSheet(const std::string& path, const std::string& title,
                       const std::vector<SheetTile>& tiles, int columns);

}  // namespace vantrell::tool
