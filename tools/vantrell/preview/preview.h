// `vantrell --preview`: a page served on the user's own machine to tune the
// script by eye, rendered through the program's host and loaded plug-in.
#pragma once

#include <atomic>
#include <string>

#include "host/host_environment.h"
#include "media/common/source_clip.h"

namespace vantrell::tool::preview {

struct PreviewSettings {
  std::string script;  // the script to start from; empty: a default
  std::string input;   // the clip's path as given, for the command line shown
  std::string listen;  // empty: 127.0.0.1
  int port = 0;        // 0: a free port
};

// Prints the address to open, with its access token, on standard output and
// serves until `interrupted` is set. Returns 130 then. Throws
// std::runtime_error when the server cannot start.
int runPreview(const PreviewSettings& settings, host::HostEnvironment& env, const PClip& sourceClip,
               media::SourceClip& source, const std::atomic<bool>& interrupted);

}  // namespace vantrell::tool::preview
