// Frame indexes kept in the user's cache folder, so that a file indexed once
// opens at once the next time.
//
// An entry is trusted only for the very file it was made from: it is keyed by
// the file's device, inode, size, modification time and status change time,
// and by the stream. The change time is what no user sets: a file replaced
// in place by another of its size, its modification time put back (touch -r,
// a copy that reuses the inode), has a new one. Each (device, inode, stream)
// has one entry, so a file that changes replaces its old entry rather than
// piling up new ones. An entry, all little-endian:
//   offset  0  8 bytes  "VTRLINDX"
//           8  u32      format version (10)
//          12  u64      device
//          20  u64      inode
//          28  u64      size
//          36  i64      modification time, seconds
//          44  u32      modification time, nanoseconds
//          48  i64      status change time, seconds
//          56  u32      status change time, nanoseconds
//          60  i32      stream
//          64  u8       timestamps trusted (0 or 1)
//          65  u64      frame count
//          73  u32      the decoder's thread count the digests were taken with
//          77  frames, 33 bytes each: i64 pts, i64 dts, i64 pos,
//              u8 flags (1 seekable, 2 damaged, 4 digested, 8 starts a
//              segment, 16 that segment's frames are counted, bits 5-6 its
//              CutShort), u64 digest
//   then       u64      FNV-1a (64-bit) of every byte before it
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "media/input/ffmpeg/frame_index.h"

namespace vantrell::media {

// The cache's entry for one stream of the file at `path`, as the file is
// when this is made: made before the file is indexed, it keeps the index
// only if the file is still the one indexed.
class KeptIndex {
 public:
  KeptIndex(const std::string& path, int stream);

  // The index kept for the file, or std::nullopt when none is kept, it
  // cannot be trusted, or the file is not a regular file.
  std::optional<FrameIndex> load() const;
  // Keeps `index`, unless the file has changed since this was made: its
  // index would then be kept as the new file's. Never throws.
  void store(const FrameIndex& index) const noexcept;

  // What an entry is keyed by.
  struct Key {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t seconds = 0;
    uint32_t nanoseconds = 0;
    int64_t changeSeconds = 0;
    uint32_t changeNanoseconds = 0;
    int32_t stream = 0;

    bool operator==(const Key& o) const;
  };

 private:
  static std::optional<Key> keyOf(const std::string& path, int stream);
  void storeEntry(const FrameIndex& index) const;

  std::string path_;
  int stream_;
  std::optional<Key> key_;
};
// The folder used: $XDG_CACHE_HOME/vantrell when XDG_CACHE_HOME is set to an
// absolute path, else $HOME/.cache/vantrell; empty when neither is known.
std::string indexCacheFolder();

}  // namespace vantrell::media
