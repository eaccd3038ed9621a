#include "tools/vantrell/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

namespace vantrell::tool {

namespace {

bool gClosed[3] = {false, false, false};

}  // namespace

void holdStandardStreams() {
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) continue;
    gClosed[fd] = true;
    // open() gives the lowest free number, which is fd itself.
    const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

bool standardStreamClosed(int fd) {
  return fd >= 0 && fd < 3 && gClosed[fd];
}

}  // namespace vantrell::tool
