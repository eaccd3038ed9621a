// The preview server's guards: the access token, the Host header, the
// type of a request's body.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vantrell::tool::preview {

// 64 hexadecimal digits of 32 bytes from the kernel's random source. Throws
// std::runtime_error when it cannot be read.
std::string newToken();

// Compares in a time that depends only on the expected token's length.
bool tokensEqual(const std::string& given, const std::string& expected);

// The Host header values a request may carry: the loopback address and
// `localhost` with the port, and the listening address when it is another.
std::vector<std::string> allowedHosts(const std::string& listenAddress, int port);

// Compared without regard to case, as host names are.
bool hostAllowed(const std::string& host, const std::vector<std::string>& allowed);

// `application/json` in any case, alone or followed by parameters after ';'.
bool isJsonContentType(const std::string& value);

}  // namespace vantrell::tool::preview
