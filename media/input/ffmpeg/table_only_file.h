// An MP4 or MOV file as its demuxer reads it to index it: the boxes as they
// are, the samples' payloads as zeros but for the first bytes of each sync
// sample of the video, where its NAL units say whether decoding can start
// there. The pass over its tables then reads a small part of the file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vantrell::media {

class TableOnlyFile {
 public:
  struct Payload {
    int64_t pos, end;  // the sample's bytes
    int64_t realEnd;   // read up to here; zeros from here to end
  };

  TableOnlyFile(const std::string& path, std::vector<Payload> payloads);
  ~TableOnlyFile();
  TableOnlyFile(const TableOnlyFile&) = delete;
  TableOnlyFile& operator=(const TableOnlyFile&) = delete;

  bool open();

  // The read and seek callbacks of an AVIOContext whose opaque is the file.
  static int read(void* opaque, uint8_t* buf, int len);
  static int64_t seek(void* opaque, int64_t offset, int whence);

 private:
  std::string path_;
  std::vector<Payload> payloads_;  // by position
  int fd_ = -1;
  int64_t size_ = 0;
  int64_t pos_ = 0;
};

}  // namespace vantrell::media
