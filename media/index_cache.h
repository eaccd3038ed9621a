// Frame indexes kept in the user's cache folder, so that a file indexed once
// opens at once the next time.
//
// An entry is trusted only for the very file it was made from: it is keyed by
// the file's device, inode, size and modification time, and by the stream.
// Each (device, inode, stream) has one entry, so a file that changes replaces
// its old entry rather than piling up new ones. An entry, all little-endian:
//   offset  0  8 bytes  "VTRLINDX"
//           8  u32      format version (2)
//          12  u64      device
//          20  u64      inode
//          28  u64      size
//          36  i64      modification time, seconds
//          44  u32      modification time, nanoseconds
//          48  i32      stream
//          52  u8       timestamps trusted (0 or 1)
//          53  u64      frame count
//          61  frames, 25 bytes each: i64 pts, i64 dts, i64 pos, u8 flags (1 seekable, 2 damaged)
//   then       u64      FNV-1a (64-bit) of every byte before it
#pragma once

#include <optional>
#include <string>

#include "media/frame_index.h"

namespace vantrell::media {

// The index kept for the regular file at `path` for stream `stream`, or
// std::nullopt when none is kept or it cannot be trusted.
std::optional<FrameIndex> loadCachedIndex(const std::string& path, int stream);
// Keeps `index` for the file at `path`, under the key the file has now: an
// index made before the file last changed would be kept as the new file's.
// Never throws.
void storeCachedIndex(const std::string& path, const FrameIndex& index) noexcept;
// The folder used: $XDG_CACHE_HOME/vantrell when XDG_CACHE_HOME is set to an
// absolute path, else $HOME/.cache/vantrell; empty when neither is known.
std::string indexCacheFolder();

}  // namespace vantrell::media
