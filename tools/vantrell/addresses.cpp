#include "tools/vantrell/addresses.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "tools/vantrell/options.h"

namespace vantrell::tool {

// The characters a protocol's name may have, then a colon ("subfile," puts
// its options before the colon). A name that is no protocol of this FFmpeg
// build ("C:x", "dir:name/x.y4m") fails to open in FFmpeg while the
// program's own Y4M reader opens it as a file, and which names are
// protocols depends on the build: so every such prefix is taken for a
// protocol, and "./" before a name reads it as a file.
std::string protocolOf(const std::string& name) {
  static const char kSchemeCharacters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.";
  const size_t length = std::strspn(name.c_str(), kSchemeCharacters);
  if (length > 0 && length < name.size() && name[length] == ':') return name.substr(0, length);
  if (name.rfind("subfile,", 0) == 0 && name.find(':') != std::string::npos) return "subfile";
  return "";
}

int pipeDescriptor(const std::string& rest, int otherwise) {
  char* end = nullptr;
  const long fd = std::strtol(rest.c_str(), &end, 10);
  if (end == rest.c_str() || *end != '\0') return otherwise;
  return fd >= 0 && fd <= INT_MAX ? static_cast<int>(fd) : -1;
}

void refuseProtocols(const std::string& option, const std::string& role, const std::string& name) {
  const std::string protocol = protocolOf(name);
  if (protocol.empty() || protocol == "file" || protocol == "pipe") return;
  throw UsageError(option + " '" + name + "' is an address of FFmpeg's " + protocol +
                   " protocol; the " + role +
                   " must be a path, file:PATH, '-' or pipe:N (for a file whose name has a "
                   "colon, write ./" +
                   name + ")");
}

}  // namespace vantrell::tool
