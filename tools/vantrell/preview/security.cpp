/*
 * Makes the access token and judges a request's token, Host value and content type. allowedHosts
 * builds the list that hostAllowed later searches, so both work on the same name:port form. The
 * functions keep no state between calls.
 */
#include "tools/vantrell/preview/security.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>

namespace vantrell::tool::preview {

std::string newToken() {
  unsigned char bytes[32];
  size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // from what it has got.
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("cannot read random bytes for the preview's token");
    }
    got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    // High half first: the byte 0xA7 becomes "a7".
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

bool tokensEqual(const std::string& given, const std::string& expected) {
  // A difference in length sets a bit that no later OR can clear, so the loop can run to the end
  // of the expected token without an early exit.
  unsigned diff = given.size() == expected.size() ? 0 : 1;
  for (size_t i = 0; i < expected.size(); ++i) {
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= g ^ static_cast<unsigned char>(expected[i]);
  }
  return diff == 0;
}

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The numeric addresses of the machine's interfaces, for a server that
// listens on all of them.
std::vector<std::string> interfaceAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  // On failure the list is empty, which leaves allowedHosts with the loopback names alone.
  if (getifaddrs(&list) != 0) return out;
  for (const ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface may be listed without an address.
    if (!a->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const int family = a->ifa_addr->sa_family;
    if (family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, text,
                sizeof text);
    } else if (family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, text,
                sizeof text);
    } else {
      continue;
    }
    out.push_back(text);
  }
  freeifaddrs(list);
  return out;
}

}  // namespace

std::vector<std::string> allowedHosts(const std::string& listenAddress, int port) {
  const std::string p = ":" + std::to_string(port);
  std::vector<std::string> addresses = {listenAddress};
  if (listenAddress == "0.0.0.0" || listenAddress == "::") addresses = interfaceAddresses();
  std::vector<std::string> hosts = {"127.0.0.1" + p, "localhost" + p};
  for (const std::string& a : addresses) {
    if (a.empty() || a == "127.0.0.1") continue;
    // An IPv6 address needs brackets to keep its colons apart from the port's: "::1" with port
    // 8080 gives "[::1]:8080".
    hosts.push_back((a.find(':') != std::string::npos ? "[" + a + "]" : a) + p);
  }
  return hosts;
}

bool hostAllowed(const std::string& host, const std::vector<std::string>& allowed) {
  return std::any_of(allowed.begin(), allowed.end(),
                     [&](const std::string& a) { return lower(host) == lower(a); });
}

bool isJsonContentType(const std::string& value) {
  const std::string type = "application/json";
  // A value shorter than the type fails here, so the scan below starts within the string or at its
  // end.
  if (lower(value.substr(0, type.size())) != type) return false;
  size_t at = type.size();
  while (at < value.size() && (value[at] == ' ' || value[at] == '\t')) ++at;
  // "application/json ; charset=utf-8" stops at the semicolon and passes; "application/jsonp"
  // stops at the p and fails.
  return at == value.size() || value[at] == ';';
}

}  // namespace vantrell::tool::preview
