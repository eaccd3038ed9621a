// Requests from arbitrary bytes, as a client would send them to the
// preview: read by the RequestReader (Beast's parser with the preview's
// limits) in pieces of sizes the input chooses, as the server reads them.
// Whatever the bytes:
// - the outcome does not depend on how they were split;
// - a refusal has a status the server answers and a one-line reason;
// - a request passed holds a body within the limit, a target that is a
//   path, no header the routes read given twice, and none past the limits;
//   written out by Beast it reads back as the same method, target, headers
//   and body.
#include <algorithm>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "fuzz/fuzz_support.h"
#include "tools/vantrell/preview/request_reader.h"

namespace {

namespace http = boost::beast::http;
using vantrell::fuzz::finding;
using vantrell::tool::preview::kMaxBodyBytes;
using vantrell::tool::preview::kMaxHeaderCount;
using vantrell::tool::preview::Request;
using vantrell::tool::preview::RequestReader;

struct Outcome {
  RequestReader::State state;
  int status = 0;
  std::string request;  // as Beast writes the request passed
};

std::string written(const Request& r) {
  std::ostringstream out;
  Request copy = r;
  out << copy;
  return out.str();
}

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
          s == RequestReader::State::Whole ? written(r.request()) : ""};
}

void checkPassed(const Request& req) {
  if (req.body().size() > kMaxBodyBytes) finding("a body past the limit was passed");
  if (req.target().empty() || req.target()[0] != '/') finding("a target that is not a path");
  if (req.version() != 10 && req.version() != 11) finding("a version other than 1.0 or 1.1");
  size_t count = 0;
  for (const auto& field : req) {
    (void)field;
    ++count;
  }
  if (count > kMaxHeaderCount) finding("more header lines than the limit were passed");
  for (const char* once : {"Host", "Content-Length", "Transfer-Encoding", "Content-Type",
                           "X-Vantrell-Token", "Expect"}) {
    if (req.count(once) > 1) finding(std::string("the header ") + once + " was passed twice");
  }
}

void checkReadsBack(const Request& passed, const std::string& text) {
  RequestReader again;
  const Outcome back = readRequest(text, 0, true, again);
  if (back.state != RequestReader::State::Whole) finding("a request passed does not read back");
  const Request& r = again.request();
  if (r.method_string() != passed.method_string() || r.target() != passed.target()) {
    finding("the request line reads back otherwise");
  }
  if (r.body() != passed.body()) finding("the body reads back otherwise");
  auto a = passed.begin();
  auto b = r.begin();
  for (; a != passed.end() && b != r.end(); ++a, ++b) {
    if (a->name_string() != b->name_string() || a->value() != b->value()) {
      finding("the header " + std::string(a->name_string()) + " reads back otherwise");
    }
  }
  if (a != passed.end() || b != r.end()) finding("the headers read back otherwise");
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
    static const int kStatuses[] = {400, 411, 413, 414, 415, 417, 431, 501, 505};
    if (std::find(std::begin(kStatuses), std::end(kStatuses), a.status) == std::end(kStatuses)) {
      finding("a refusal with the status " + std::to_string(a.status));
    }
    vantrell::fuzz::expectOneLine("a refusal", pieces.reason());
  }
  if (a.state != RequestReader::State::Whole) return 0;
  checkPassed(pieces.request());
  checkReadsBack(pieces.request(), a.request);
  return 0;
}
