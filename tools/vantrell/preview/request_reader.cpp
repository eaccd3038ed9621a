/*
 * Reads one HTTP request from bytes that come in pieces of any size, holds it to fixed limits, and
 * writes it out again in a plain form for cpp-httplib. take() collects bytes in pending_ and moves
 * from the request line through the headers to the body; step_ says what the next bytes mean,
 * while state_ tells the caller how far the request is. Reading stops at HeadRead when the head
 * ends, and a further call goes on with the body. Once the state is Whole, request() builds the
 * text from head_, passed_ and body_.
 */
#include "tools/vantrell/preview/request_reader.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "tools/vantrell/preview/security.h"

namespace vantrell::tool::preview {

namespace {

constexpr size_t kMaxChunkSizeLineBytes = 256;

// The sizes are compared first because std::equal reads as many characters of b as a has. The
// casts keep bytes of 0x80 and up from reaching tolower as negative values, which is undefined.
bool sameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool isTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c);
}

bool isToken(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Headers whose meaning the preview does not give: each request has its own
// connection and its body in full, and a page file is sent whole.
bool dropped(const std::string& name) {
  // request() writes its own Content-Length from the collected body, so passing on the sent one
  // would give two.
  for (const char* n : {"Content-Length", "Transfer-Encoding", "Connection", "Keep-Alive", "Expect",
                        "Range", "If-Range"}) {
    if (sameName(name, n)) return true;
  }
  return false;
}

}  // namespace

std::string RequestHead::value(const std::string& name) const {
  for (const auto& h : headers) {
    if (sameName(h.first, name)) return h.second;
  }
  return "";
}

// Tells a header sent with an empty value from an absent one, which value() cannot.
bool RequestHead::has(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return sameName(h.first, name); });
}

// Bytes that came along with the head stay in pending_, so the call after HeadRead can finish the
// body even with size 0. After Whole or Refused, new bytes are ignored.
RequestReader::State RequestReader::take(const char* data, size_t size) {
  if (state_ == State::Whole || state_ == State::Refused) return state_;
  pending_.append(data, size);
  size_t at = 0;
  std::string text;
  // Puts the line at `at` into text without its CRLF and moves `at` past it. False means that the
  // line is still incomplete or was refused; state_ tells which, and the loop ends either way.
  const auto nextLine = [&](size_t limit, int status, const char* what) {
    const size_t end = pending_.find('\n', at);
    if (end == std::string::npos) {
      // The one byte over the limit may be a CR whose LF has not come yet. With a limit of 0, one
      // waiting byte is left alone and two without an LF are refused.
      if (pending_.size() - at > limit + 1) refuse(status, std::string(what) + " is too long");
      return false;
    }
    if (end == at || pending_[end - 1] != '\r') {
      refuse(400, std::string(what) + " does not end in CRLF");
      return false;
    }
    if (end - 1 - at > limit) {
      refuse(status, std::string(what) + " is too long");
      return false;
    }
    text.assign(pending_, at, end - 1 - at);
    const size_t used = end + 1 - at;
    at = end + 1;
    // Framing has its own budget because small chunks cost more than they carry: a one-byte chunk
    // takes "1", CRLF and a closing CRLF, 5 bytes in all. Trailer lines count toward the head's
    // budget.
    if (step_ == Step::ChunkSize || step_ == Step::ChunkEnd) {
      framingBytes_ += used;
      if (framingBytes_ > kMaxChunkFramingBytes) {
        refuse(413, "the body's chunk framing is too long");
        return false;
      }
    } else {
      headBytes_ += used;
      if (headBytes_ > kMaxHeadBytes) {
        refuse(431, "the request's head is too long");
        return false;
      }
    }
    return true;
  };
  // The body is looked at only once the caller has seen the head.
  if (state_ == State::HeadRead && !bodyStarted_) {
    bodyStarted_ = true;
    // endOfHead() checks only the form of the length; its size is judged here, so the caller still
    // sees the head of a request whose body is too long. A chunked body is at ChunkSize and meets
    // neither test.
    if (step_ == Step::Body && remaining_ > kMaxBodyBytes) {
      refuse(413, "the body is longer than " + std::to_string(kMaxBodyBytes) + " bytes");
    } else if (step_ == Step::Body && remaining_ == 0) {
      state_ = State::Whole;
    }
  }
  while (state_ == State::More || (state_ == State::HeadRead && bodyStarted_)) {
    if (step_ == Step::Body || step_ == Step::ChunkData) {
      // With 10 bytes remaining and 4 pending, 4 are moved and the loop ends with 6 to go.
      const size_t n = std::min(remaining_, pending_.size() - at);
      body_.append(pending_, at, n);
      at += n;
      remaining_ -= n;
      if (remaining_ > 0) break;
      if (step_ == Step::Body) {
        state_ = State::Whole;
      } else {
        step_ = Step::ChunkEnd;
      }
      continue;
    }
    // The limit of 0 at ChunkEnd lets nothing but a bare CRLF follow the chunk's data.
    const size_t limit = step_ == Step::RequestLine ? kMaxRequestLineBytes
                         : step_ == Step::ChunkSize ? kMaxChunkSizeLineBytes
                         : step_ == Step::ChunkEnd  ? 0
                                                    : kMaxHeaderLineBytes;
    const int status = step_ == Step::RequestLine                            ? 414
                       : step_ == Step::ChunkSize || step_ == Step::ChunkEnd ? 400
                                                                             : 431;
    const char* what = step_ == Step::RequestLine ? "the request line"
                       : step_ == Step::ChunkSize ? "a chunk-size line"
                       : step_ == Step::ChunkEnd  ? "a chunk"
                                                  : "a header line";
    if (!nextLine(limit, status, what)) break;
    switch (step_) {
      case Step::RequestLine: requestLine(text); break;
      case Step::Header: header(text); break;
      case Step::ChunkSize: chunkSize(text); break;
      case Step::ChunkEnd: step_ = Step::ChunkSize; break;
      case Step::Trailer:
        // The empty line closes the trailers. Others are counted but not kept, so they reach
        // neither head_ nor request().
        if (text.empty()) {
          state_ = State::Whole;
        } else if (++trailerLines_ > kMaxHeaderCount) {
          refuse(431, "more than " + std::to_string(kMaxHeaderCount) + " trailer lines");
        }
        break;
      default: break;
    }
  }
  // `at` starts from 0 in each call, so used bytes must go now or they would be read again.
  pending_.erase(0, at);
  return state_;
}

std::string RequestReader::request() const {
  std::string out = head_.method + " " + head_.target + " " + head_.version + "\r\n";
  for (const auto& h : passed_) {
    out += h.first + ": ";
    // cpp-httplib 0.11 decodes %XX in header values; a '%' goes as %25, so
    // that the library reads the value as it was sent.
    for (char c : h.second) out += c == '%' ? std::string("%25") : std::string(1, c);
    out += "\r\n";
  }
  // A chunked body goes out under a plain length. A request sent without a body gets no length,
  // while one sent with length 0 keeps it.
  if (framed_) out += "Content-Length: " + std::to_string(body_.size()) + "\r\n";
  return out + "\r\n" + body_;
}

void RequestReader::requestLine(const std::string& text) {
  // Exactly two spaces are taken. In "GET / HTTP/1.1", a is 3 and b is 5, so the target is the one
  // character at 4.
  const size_t a = text.find(' ');
  const size_t b = a == std::string::npos ? a : text.find(' ', a + 1);
  if (b == std::string::npos || text.find(' ', b + 1) != std::string::npos) {
    return refuse(400, "the request line is not: method, target, version");
  }
  head_.method = text.substr(0, a);
  head_.target = text.substr(a + 1, b - a - 1);
  head_.version = text.substr(b + 1);
  if (!isToken(head_.method)) return refuse(400, "the method is malformed");
  // A path and a query; a fragment is never sent.
  if (head_.target.empty() || head_.target[0] != '/' ||
      !std::all_of(head_.target.begin(), head_.target.end(),
                   [](char c) { return c > 0x20 && c < 0x7F && c != '#'; })) {
    return refuse(400, "the target is malformed");
  }
  if (head_.version != "HTTP/1.1" && head_.version != "HTTP/1.0") {
    return refuse(505, "the version is not HTTP/1.0 or HTTP/1.1");
  }
  step_ = Step::Header;
}

void RequestReader::header(const std::string& text) {
  if (text.empty()) return endOfHead();
  if (head_.headers.size() >= kMaxHeaderCount) {
    return refuse(431, "more than " + std::to_string(kMaxHeaderCount) + " header lines");
  }
  const size_t colon = text.find(':');
  // A space before the colon, as in "Host : x", or at the start of a folded line fails the token
  // test.
  if (colon == std::string::npos || !isToken(text.substr(0, colon))) {
    return refuse(400, "a header line is malformed");
  }
  size_t from = colon + 1, to = text.size();
  while (from < to && (text[from] == ' ' || text[from] == '\t')) ++from;
  while (to > from && (text[to - 1] == ' ' || text[to - 1] == '\t')) --to;
  const std::string value = text.substr(from, to - from);
  if (std::any_of(value.begin(), value.end(), [](char c) {
        // Where char is signed, bytes of 0x80 and up would otherwise be negative and count as
        // control characters.
        const unsigned char u = static_cast<unsigned char>(c);
        return (u < 0x20 && u != '\t') || u == 0x7F;
      })) {
    return refuse(400, "a header value holds a control character");
  }
  head_.headers.emplace_back(text.substr(0, colon), value);
}

void RequestReader::endOfHead() {
  for (const char* once : {"Host", "Content-Length", "Transfer-Encoding", "Content-Type",
                           "X-Vantrell-Token", "Expect"}) {
    // value() gives the first match, so a second, differing one would go unnoticed by the checks
    // below.
    const auto n = std::count_if(head_.headers.begin(), head_.headers.end(),
                                 [&](const auto& h) { return sameName(h.first, once); });
    if (n > 1) return refuse(400, std::string("the header ") + once + " is given twice");
  }
  // The library would inflate a compressed body past the limit.
  for (const auto& h : head_.headers) {
    if (sameName(h.first, "Content-Encoding") && !h.second.empty() &&
        lower(h.second) != "identity") {
      return refuse(415, "a body in a content coding is not taken");
    }
  }
  const std::string expect = lower(head_.value("Expect"));
  if (!expect.empty() && expect != "100-continue") return refuse(417, "the expectation is unknown");
  // An empty value the library would skip, so it is not passed at all.
  for (const auto& h : head_.headers) {
    if (!dropped(h.first) && !h.second.empty()) passed_.push_back(h);
  }
  // Set before the framing checks, so that a refusal there replaces it.
  state_ = State::HeadRead;
  if (head_.has("Transfer-Encoding")) {
    if (head_.has("Content-Length")) {
      return refuse(400, "the body has both a length and a transfer coding");
    }
    if (lower(head_.value("Transfer-Encoding")) != "chunked") {
      return refuse(501, "the only transfer coding taken is chunked");
    }
    framed_ = true;
    continueAsked_ = !expect.empty();
    step_ = Step::ChunkSize;
    return;
  }
  if (head_.has("Content-Length")) {
    const std::string length = head_.value("Content-Length");
    // Eighteen digits fit in 64 bits, so stoull cannot overflow. The digit test also turns away
    // signs and lists such as "5, 5".
    if (length.empty() || length.size() > 18 ||
        !std::all_of(length.begin(), length.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      return refuse(400, "the Content-Length is malformed");
    }
    framed_ = true;
    remaining_ = std::stoull(length);
    continueAsked_ = !expect.empty() && remaining_ > 0;
  }
  step_ = Step::Body;
}

void RequestReader::chunkSize(const std::string& text) {
  // Without a ';', find gives npos and the whole line is the size. For "1A ;x=y", end is 3 and
  // digits 2, which reads as 26; the extension is ignored.
  const size_t end = std::min(text.find(';'), text.size());
  size_t digits = end;
  while (digits > 0 && (text[digits - 1] == ' ' || text[digits - 1] == '\t')) --digits;
  // Eight hex digits fit even a 32-bit unsigned long. Leading zeros count toward the eight.
  if (digits == 0 || digits > 8 || !std::all_of(text.begin(), text.begin() + digits, [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c));
      })) {
    return refuse(400, "a chunk size is malformed");
  }
  const size_t n = std::stoul(text.substr(0, digits), nullptr, 16);
  if (n == 0) {
    step_ = Step::Trailer;
    return;
  }
  // Tested before the chunk's data is read, so body_ never grows past the limit; a body of exactly
  // the limit is taken.
  if (body_.size() + n > kMaxBodyBytes) {
    return refuse(413, "the body is longer than " + std::to_string(kMaxBodyBytes) + " bytes");
  }
  remaining_ = n;
  step_ = Step::ChunkData;
}

void RequestReader::refuse(int status, const std::string& reason) {
  // The first refusal stands, with its status and reason.
  if (state_ == State::Refused) return;
  state_ = State::Refused;
  status_ = status;
  reason_ = reason;
}

}  // namespace vantrell::tool::preview
