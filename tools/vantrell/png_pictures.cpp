/*
 * Keeps the requested frames of the source and of the result as they are pulled, then writes each
 * pair side by side as a PNG. tap() and tapResult() must have wrapped the clips, and the run must
 * have pulled the frames, before checkReached() or writeAll() reads the taps. With no requests the
 * clips pass through unwrapped and the later steps do nothing.
 */
#include "tools/vantrell/png_pictures.h"

#include <algorithm>
#include <string>

#include "host/tap_clip.h"
#include "media/output/png_writer.h"
#include "media/output/temporary_file.h"

namespace vantrell::tool {

PngPictures::PngPictures(std::vector<PngRequest> requests, std::vector<media::FileIdentity> intact)
    : requests_(std::move(requests)), intact_(std::move(intact)) {}

int PngPictures::lastFrame() const {
  int last = -1;
  for (const PngRequest& r : requests_) last = std::max(last, r.frame);
  return last;
}

std::vector<int> PngPictures::frames() const {
  std::vector<int> frames;
  for (const PngRequest& r : requests_) frames.push_back(r.frame);
  std::sort(frames.begin(), frames.end());
  // unique drops only neighbouring duplicates, hence the sort before it: 7, 3, 7 becomes 3, 7, 7
  // and then 3, 7.
  frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
  return frames;
}

namespace {

host::TapClip* tapped(const PClip& clip, const std::vector<PngRequest>& requests) {
  std::vector<int> frames;
  for (const PngRequest& r : requests) frames.push_back(r.frame);
  return new host::TapClip(clip, frames);
}

}  // namespace

PClip PngPictures::tap(const PClip& source) {
  if (requests_.empty()) return source;
  // The returned PClip holds the reference that keeps the tap alive; the member is a bare pointer,
  // good only while the clip chain lives.
  tap_ = tapped(source, requests_);
  return tap_;
}

PClip PngPictures::tapResult(const PClip& result) {
  if (requests_.empty()) return result;
  resultTap_ = tapped(result, requests_);
  return resultTap_;
}

void PngPictures::checkWritable() const {
  // Opens no FIFO or device and leaves nothing behind: the picture itself is
  // written once its frames are computed.
  for (const PngRequest& r : requests_) media::TemporaryFile::probe(r.path, intact_);
}

void PngPictures::checkReached(int frames) const {
  for (const PngRequest& r : requests_) {
    // What the result's tap kept decides; `frames` serves only the message.
    if (!resultTap_->kept(r.frame)) {
      throw UsageError("--png frame " + std::to_string(r.frame) + " is past the end of the clip (" +
                       std::to_string(frames) + " frames)");
    }
  }
}

void PngPictures::writeAll(const VideoInfo& sourceVi, const VideoInfo& resultVi,
                           const media::YuvColours& colours, int frames) {
  // Runs before the first picture is written, so a request past the end leaves no partial set
  // behind.
  checkReached(frames);
  for (const PngRequest& r : requests_) {
    media::writeSideBySidePng(r.path, tap_->kept(r.frame), sourceVi, resultTap_->kept(r.frame),
                              resultVi, colours, intact_);
  }
}

}  // namespace vantrell::tool
