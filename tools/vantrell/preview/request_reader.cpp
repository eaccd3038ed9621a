#include "tools/vantrell/preview/request_reader.h"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <cctype>
#include <limits>

namespace vantrell::tool::preview {

namespace {

namespace beast = boost::beast;

std::string lower(beast::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// What the parser was given of the request line, without its line end.
std::string firstLine(const std::string& bytes) {
  std::string line = bytes.substr(0, bytes.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Whether what waits begins with the last chunk, so that it is the trailer
// that has not ended.
bool atLastChunk(const std::string& waiting) {
  size_t at = waiting.compare(0, 2, "\r\n") == 0 ? 2 : 0;
  const size_t digits = at;
  while (at < waiting.size() && waiting[at] == '0') ++at;
  if (at == digits) return false;
  const size_t end = waiting.find("\r\n", at);
  return end != std::string::npos && (end == at || waiting[at] == ';');
}

}  // namespace

RequestReader::RequestReader() {
  parser_.header_limit(kMaxHeadBytes);
  // The length a head gives is judged once the head has been admitted (an
  // empty limit would refuse every length in Beast 1.74).
  parser_.body_limit(std::numeric_limits<std::uint64_t>::max());
  parser_.eager(false);
  // Each chunk is judged once its size line has been read whole: the body
  // it adds, and the framing up to the end of the line.
  chunkHeader_ = [this](std::uint64_t size, beast::string_view extensions, beast::error_code& ec) {
    const size_t body = parser_.get().body().size();
    const size_t lineEnd = offset_ + size_t(extensions.data() + extensions.size() - base_) + 2;
    if (lineEnd - headBytes_ - body > kMaxChunkFramingBytes) {
      framingTooLong_ = true;
      ec = http::error::body_limit;
    } else if (size > kMaxBodyBytes - body) {
      ec = http::error::body_limit;
    }
  };
  parser_.on_chunk_header(chunkHeader_);
}

RequestReader::State RequestReader::take(const char* data, size_t size) {
  if (state_ == State::Whole || state_ == State::Refused) return state_;
  if (state_ == State::HeadRead && !bodyStarted_) startBody();
  if (size) incoming_.append(data, size);
  // At most a head's worth waits for the parser, however the bytes came.
  while (state_ == State::More || (state_ == State::HeadRead && bodyStarted_)) {
    const size_t n = std::min(kMaxHeadBytes - pending_.size(), incoming_.size());
    pending_.append(incoming_, 0, n);
    incoming_.erase(0, n);
    parse();
    if (incoming_.empty() || pending_.size() >= kMaxHeadBytes) break;
  }
  if (state_ == State::Whole || state_ == State::Refused) incoming_.clear();
  return state_;
}

void RequestReader::parse() {
  while (!pending_.empty()) {
    // The parser reads a part of the head it has been given the start of
    // only once that part has ended, so it is given the request line whole,
    // then the header lines whole (or a head's worth of either): what it
    // makes of the head then does not depend on how the bytes came.
    size_t given = pending_.size();
    if (!parser_.is_header_done() && pending_.size() < kMaxHeadBytes) {
      if (offset_ == 0) {
        const size_t end = pending_.find('\n');
        if (end == std::string::npos) return;
        // The parser would wait for a byte after a bare LF.
        if (end == 0 || pending_[end - 1] != '\r') {
          return refuse(400, "a line does not end in CRLF");
        }
        given = end + 1;
      } else if (pending_.compare(0, 2, "\r\n") != 0 &&
                 pending_.find("\r\n\r\n") == std::string::npos) {
        return;
      }
    }
    base_ = pending_.data();
    beast::error_code ec;
    const size_t used = parser_.put(boost::asio::buffer(pending_.data(), given), ec);
    pending_.erase(0, used);
    offset_ += used;
    if (ec && ec != http::error::need_more) return failed(ec);
    if (parser_.is_header_done() && state_ == State::More) {
      headBytes_ = offset_;
      checkHead();
      if (state_ != State::Refused) state_ = State::HeadRead;
      return;
    }
    if (parser_.is_done()) return whole();
    if (used == 0) {
      // The parser waits for the end of a chunk-size line or of the
      // trailer; the head's own limit is the parser's.
      if (pending_.size() >= kMaxHeadBytes) {
        if (atLastChunk(pending_)) return refuse(431, "the request's trailer is too long");
        refuse(400, "a chunk-size line is too long");
      }
      return;
    }
  }
}

void RequestReader::failed(const beast::error_code& ec) {
  using E = http::error;
  if (ec == E::header_limit) {
    // The parser takes the request line alone once it is whole.
    if (offset_ == 0) return refuse(414, "the request line is too long");
    return refuse(431, "the request's head is too long");
  }
  if (ec == E::body_limit) {
    if (framingTooLong_) return refuse(413, "the body's chunk framing is too long");
    return refuse(413, "the body is longer than " + std::to_string(kMaxBodyBytes) + " bytes");
  }
  if (ec == E::bad_version) {
    // Three words, the last a version other than 1.0 or 1.1.
    const std::string line = firstLine(pending_);
    const size_t a = line.find(' '), b = line.rfind(' ');
    if (a != b && line.find(' ', a + 1) == b && line.compare(b + 1, 5, "HTTP/") == 0) {
      return refuse(505, "the version is not HTTP/1.0 or HTTP/1.1");
    }
    return refuse(400, "the request line is not: method, target, version");
  }
  if (ec == E::bad_line_ending) return refuse(400, "a line does not end in CRLF");
  if (ec == E::bad_method) return refuse(400, "the method is malformed");
  if (ec == E::bad_target) return refuse(400, "the target is malformed");
  if (ec == E::bad_field) return refuse(400, "a header line is malformed");
  if (ec == E::bad_value) return refuse(400, "a header value is malformed");
  if (ec == E::bad_content_length) return refuse(400, "the Content-Length is malformed");
  if (ec == E::bad_transfer_encoding) {
    return refuse(400, "the Transfer-Encoding is given twice or with a Content-Length");
  }
  if (ec == E::bad_chunk || ec == E::bad_chunk_extension) {
    return refuse(400, "a chunk is malformed");
  }
  refuse(400, "the request is malformed: " + ec.message());
}

void RequestReader::checkHead() {
  const Request& head = parser_.get();
  const beast::string_view target = head.target();
  if (head.method_string().size() + target.size() + 10 > kMaxRequestLineBytes) {
    return refuse(414, "the request line is too long");
  }
  // A path and a query; a fragment is never sent.
  if (target.empty() || target[0] != '/' || !std::all_of(target.begin(), target.end(), [](char c) {
        return c > 0x20 && c < 0x7F && c != '#';
      })) {
    return refuse(400, "the target is malformed");
  }
  if (headBytes_ > kMaxHeadBytes) return refuse(431, "the request's head is too long");
  size_t count = 0;
  for (const auto& field : head) {
    if (++count > kMaxHeaderCount) {
      return refuse(431, "more than " + std::to_string(kMaxHeaderCount) + " header lines");
    }
    if (field.name_string().size() + 2 + field.value().size() > kMaxHeaderLineBytes) {
      return refuse(431, "a header line is too long");
    }
    if (std::any_of(field.value().begin(), field.value().end(), [](char c) {
          const unsigned char u = static_cast<unsigned char>(c);
          return (u < 0x20 && u != '\t') || u == 0x7F;
        })) {
      return refuse(400, "a header value holds a control character");
    }
  }
  for (const char* once : {"Host", "Content-Length", "Transfer-Encoding", "Content-Type",
                           "X-Vantrell-Token", "Expect"}) {
    if (head.count(once) > 1)
      return refuse(400, std::string("the header ") + once + " is given twice");
  }
  // A body is read as it was sent, never inflated.
  const auto coding = head.find(http::field::content_encoding);
  if (coding != head.end() && !coding->value().empty() && lower(coding->value()) != "identity") {
    return refuse(415, "a body in a content coding is not taken");
  }
  const std::string expect = lower(head[http::field::expect]);
  if (!expect.empty() && expect != "100-continue") return refuse(417, "the expectation is unknown");
  if (head.count(http::field::transfer_encoding)) {
    if (lower(head[http::field::transfer_encoding]) != "chunked") {
      return refuse(501, "the only transfer coding taken is chunked");
    }
    continueAsked_ = !expect.empty();
    head_ = head.base();
  }
  if (head.count(http::field::content_length)) {
    const beast::string_view length = head[http::field::content_length];
    if (!std::all_of(length.begin(), length.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      return refuse(400, "the Content-Length is malformed");
    }
    continueAsked_ = !expect.empty() && parser_.content_length().value_or(0) > 0;
  }
}

void RequestReader::startBody() {
  bodyStarted_ = true;
  // A body comes framed; without a length or chunks a request has none,
  // which a method that carries one is told.
  const http::verb method = parser_.get().method();
  if ((method == http::verb::post || method == http::verb::put || method == http::verb::patch) &&
      !parser_.content_length() && !parser_.chunked()) {
    return refuse(411, "the body has no Content-Length and is not chunked");
  }
  if (parser_.content_length().value_or(0) > kMaxBodyBytes) {
    return refuse(413, "the body is longer than " + std::to_string(kMaxBodyBytes) + " bytes");
  }
  // Not the parser's own body limit: Beast 1.74 takes a chunk's size off it
  // each time it reads the chunk's line, again when the line's extensions
  // were cut short by the bytes at hand, so that the outcome would depend
  // on how they came.
  parser_.body_limit(boost::none);
  parser_.eager(true);
  if (parser_.is_done()) whole();
}

void RequestReader::whole() {
  // The parser adds a trailer's fields among the head's; the request was
  // judged and admitted by its head alone, so they go.
  if (parser_.chunked()) parser_.get().base() = head_;
  state_ = State::Whole;
}

void RequestReader::refuse(int status, const std::string& reason) {
  // The first refusal stands, with its status and reason.
  if (state_ == State::Refused) return;
  state_ = State::Refused;
  status_ = status;
  reason_ = reason;
}

}  // namespace vantrell::tool::preview
