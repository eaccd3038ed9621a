// Requests from arbitrary bytes, as a client would send them to the
// preview: read by the RequestReader that stands in front of the HTTP
// library, in pieces of sizes the input chooses, then what it passes handed
// to cpp-httplib's own request handling, as the server does. Whatever the
// bytes:
// - the outcome does not depend on how they were split;
// - a refusal has a status the server answers and a one-line reason;
// - a request passed holds a body within the limit, reads back whole, and
//   httplib reads in it the method, target, headers and body the
//   reader passed, and none of the headers the reader drops.
#include <httplib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "tools/vantrell/preview/request_reader.h"
#include "tools/vantrell/preview/security.h"

namespace {

using vantrell::fuzz::finding;
using vantrell::tool::preview::RequestReader;

struct Outcome {
  RequestReader::State state;
  int status = 0;
  std::string request;
};

// Feeds `bytes` in pieces of the sizes `split` gives (0: all at once); the
// head is admitted when `admit` is set, as the token check would.
Outcome readRequest(const std::string& bytes, uint8_t split, bool admit, RequestReader& r) {
  size_t at = 0;
  uint32_t seed = split;
  RequestReader::State s = RequestReader::State::More;
  bool headSeen = false;
  while (s == RequestReader::State::More || s == RequestReader::State::HeadRead) {
    if (s == RequestReader::State::HeadRead && !headSeen) {
      headSeen = true;
      if (!admit) break;
      s = r.take(nullptr, 0);
      continue;
    }
    if (at >= bytes.size()) break;
    seed = seed * 1103515245u + 12345u;
    const size_t n =
        split ? std::min<size_t>(1 + (seed >> 16) % 97, bytes.size() - at) : bytes.size() - at;
    s = r.take(bytes.data() + at, n);
    at += n;
  }
  return {s, r.state() == RequestReader::State::Refused ? r.status() : 0,
          s == RequestReader::State::Whole ? r.request() : ""};
}

// The request from memory; the answer is dropped but for its first line.
class MemoryStream : public httplib::Stream {
 public:
  explicit MemoryStream(const std::string& in) : in_(in) {}
  bool is_readable() const override { return at_ < in_.size(); }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    const size_t n = std::min(size, in_.size() - at_);
    std::memcpy(ptr, in_.data() + at_, n);
    at_ += n;
    return static_cast<ssize_t>(n);
  }
  using httplib::Stream::write;
  ssize_t write(const char* ptr, size_t size) override {
    if (out_.size() < 64) out_.append(ptr, std::min<size_t>(size, 64));
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 1;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 2;
  }
  socket_t socket() const override { return INVALID_SOCKET; }
  const std::string& answer() const { return out_; }

 private:
  const std::string& in_;
  size_t at_ = 0;
  std::string out_;
};

class Library : public httplib::Server {
 public:
  Library() {
    const auto keep = [this](const httplib::Request& req, httplib::Response& res) {
      seen = req;
      res.set_content("ok", "text/plain");
    };
    Get(".*", keep);
    Post(".*", keep);
    Put(".*", keep);
    Patch(".*", keep);
    Delete(".*", keep);
    Options(".*", keep);
  }
  void answer(httplib::Stream& s) {
    bool closed = false;
    process_request(s, true, closed, nullptr);
  }
  httplib::Request seen;
};

bool sameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

void checkWithLibrary(const RequestReader& passed, const std::string& request) {
  static Library* library = new Library();
  library->seen = httplib::Request();
  MemoryStream stream(request);
  library->answer(stream);
  if (stream.answer().rfind("HTTP/1.1 ", 0) != 0) finding("httplib gave no answer");
  const httplib::Request& seen = library->seen;
  if (seen.method.empty()) return;  // a method httplib does not serve: 400

  const auto& head = passed.head();
  if (seen.method != head.method || seen.target != head.target) {
    finding("httplib read another request line than was passed");
  }
  const auto dropped = [](const std::string& name) {
    for (const char* d :
         {"Transfer-Encoding", "Range", "If-Range", "Expect", "Connection", "Keep-Alive"}) {
      if (sameName(name, d)) return true;
    }
    return false;
  };
  for (const auto& h : seen.headers) {
    if (dropped(h.first)) finding("httplib was given " + h.first);
  }
  for (const auto& h : head.headers) {
    if (dropped(h.first) || sameName(h.first, "Content-Length") || h.second.empty()) continue;
    bool found = false;
    for (auto it = seen.headers.begin(); it != seen.headers.end() && !found; ++it) {
      found = sameName(it->first, h.first) && it->second == h.second;
    }
    if (!found) finding("httplib read the header " + h.first + " otherwise");
  }
  // The library reads a body for these methods alone, and a form's fields
  // rather than its body.
  const bool bodyRead = head.method == "POST" || head.method == "PUT" || head.method == "PATCH" ||
                        head.method == "DELETE";
  const std::string body = request.substr(request.find("\r\n\r\n") + 4);
  if (bodyRead && head.value("Content-Type").rfind("multipart/form-data", 0) != 0 &&
      seen.body != body) {
    finding("httplib read another body than was passed");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t split = data[0] >> 1;
  const bool admit = (data[0] & 1) == 0;
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  RequestReader pieces, whole;
  const Outcome a = readRequest(bytes, split, admit, pieces);
  const Outcome b = readRequest(bytes, 0, admit, whole);
  if (a.state != b.state || a.status != b.status || a.request != b.request) {
    finding("the outcome depends on how the bytes were split");
  }
  if (a.state == RequestReader::State::Refused) {
    static const int kStatuses[] = {400, 413, 414, 415, 417, 431, 501, 505};
    if (std::find(std::begin(kStatuses), std::end(kStatuses), a.status) == std::end(kStatuses)) {
      finding("a refusal with the status " + std::to_string(a.status));
    }
    vantrell::fuzz::expectOneLine("a refusal", pieces.reason());
  }
  if (a.state != RequestReader::State::Whole) return 0;

  const size_t bodyAt = a.request.find("\r\n\r\n");
  if (bodyAt == std::string::npos) finding("a request passed without the end of its head");
  if (a.request.size() - bodyAt - 4 > vantrell::tool::preview::kMaxBodyBytes) {
    finding("a body past the limit was passed");
  }
  RequestReader again;
  const Outcome c = readRequest(a.request, 0, true, again);
  if (c.state != RequestReader::State::Whole) finding("a request passed does not read back");
  checkWithLibrary(pieces, a.request);
  return 0;
}
