// The frames the page shows, made the way the command line makes them: the
// script parsed by the program's parser and applied through the host to the
// source clip the program opened.
#pragma once

#include <string>
#include <vector>

#include "host/host_environment.h"
#include "media/common/source_clip.h"
#include "script/script_parser.h"

namespace vantrell::tool::preview {

struct Rendered {
  PVideoFrame frame;
  VideoInfo vi;
};

// Not safe for concurrent use; the server renders one request at a time.
class Renderer {
 public:
  Renderer(host::HostEnvironment& env, const PClip& sourceClip, media::SourceClip& source);

  const VideoInfo& sourceInfo() const { return vi_; }
  media::SourceClip& source() { return source_; }

  // Frame n of the source. The last one asked for stays decoded, so moving
  // a key does not decode again. Throws std::runtime_error for a frame
  // outside the clip, and whatever the source throws.
  Rendered sourceFrame(int n);

  // Frame n after the first `count` calls of the script (all of them when
  // count is past the end). Throws script::ScriptError for a call the host
  // refuses, std::runtime_error and the plug-in's AvisynthError otherwise.
  Rendered render(const std::vector<script::Call>& calls, int n, size_t count = SIZE_MAX);
  // Throws as render does for a script the host refuses, rendering nothing.
  void check(const std::vector<script::Call>& calls);
  // As render, past the kept frame, which stays kept: for frames the page
  // is not on.
  Rendered renderAside(const std::vector<script::Call>& calls, int n, size_t count = SIZE_MAX);
  // Frame n of the source, past the kept frame, which stays kept.
  Rendered sourceAside(int n);

 private:
  Rendered renderFrom(const PClip& source, const std::vector<script::Call>& calls, int n,
                      size_t count);

  host::HostEnvironment& env_;
  media::SourceClip& source_;
  VideoInfo vi_;
  PClip sourceClip_;
  PClip cached_;
};

}  // namespace vantrell::tool::preview
