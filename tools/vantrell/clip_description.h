// What --list and --info print: the plug-in's functions, and the clip a
// run would give with the frames of its range.
#pragma once

#include <string>

#include "host/host_environment.h"
#include "media/common/source_clip.h"
#include "plugin/host_interface.h"

namespace vantrell::tool {

void printList(const host::HostEnvironment& env, const std::string& path,
               const std::string& description);

// The frames start..end that a run would give; `end` is INT_MAX - 1 when it
// is the end of an input of unknown length.
void printInfo(const VideoInfo& vi, bool countKnown, int start, int end,
               const media::SourceDescription& source);

}  // namespace vantrell::tool
