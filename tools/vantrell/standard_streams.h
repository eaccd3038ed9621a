// Descriptors 0 to 2 as the program found them.
#pragma once

namespace vantrell::tool {

// Puts /dev/null on each of descriptors 0 to 2 that was closed, before the
// program opens anything: a pipe or file it opens would otherwise take the
// number and be read or written as a standard stream. Call first.
void holdStandardStreams();

// True when descriptor `fd` (0 to 2) was closed when the program started.
bool standardStreamClosed(int fd);

}  // namespace vantrell::tool
