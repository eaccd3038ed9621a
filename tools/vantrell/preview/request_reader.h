// A request as it arrives on a connection, read by Beast's parser with the
// preview's head limit as its setting, and checked for what the parser lets
// through and the preview does not take: a body or its chunk framing past
// their limits, a transfer or content coding, an unknown expectation, a
// header the routes read given twice, lines or a header count past their
// limits. It reads nothing from a socket, so that
// the server and the fuzzer drive it alike.
#pragma once

#include <boost/beast/http.hpp>
#include <cstddef>
#include <functional>
#include <string>

namespace vantrell::tool::preview {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;

constexpr size_t kMaxRequestLineBytes = 8192;
constexpr size_t kMaxHeaderLineBytes = 8192;
constexpr size_t kMaxHeaderCount = 64;
constexpr size_t kMaxHeadBytes = 16384;
// Chunk-size lines and the CRLFs between chunks, beside the body itself.
constexpr size_t kMaxChunkFramingBytes = 8192;
// Request bodies are small JSON objects; anything larger is refused.
constexpr size_t kMaxBodyBytes = 4096;

class RequestReader {
 public:
  enum class State {
    More,      // the request is not whole yet
    HeadRead,  // the head is whole and passed; the body may be still to come
    Whole,     // request() is ready to be answered
    Refused,   // status() and reason() say why
  };

  RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Takes the next bytes of the connection. It stops at the end of the head
  // (HeadRead), so that the caller may refuse the request before its body
  // is looked at; the next call, with or without new bytes, goes on with
  // the body. Bytes after a whole or refused request are not read.
  State take(const char* data, size_t size);
  State state() const { return state_; }

  // The head once HeadRead; the body too once Whole.
  const Request& request() const { return parser_.get(); }
  // Whether the client waits for "100 Continue" before sending the body.
  bool waitsToSend() const { return continueAsked_; }
  int status() const { return status_; }
  const std::string& reason() const { return reason_; }

 private:
  void parse();
  void failed(const boost::beast::error_code& ec);
  void checkHead();
  void startBody();
  void whole();
  void refuse(int status, const std::string& reason);

  http::request_parser<http::string_body> parser_;
  // The parser keeps no bytes of its own: what it has not taken waits here,
  // at most a head's worth.
  std::string pending_;
  std::string incoming_;  // taken from the caller, not yet given to the parser
  size_t offset_ = 0;     // of pending_'s first byte in the connection
  const char* base_ = nullptr;
  size_t headBytes_ = 0;
  http::request_header<> head_;  // of a chunked request, as its head was
  bool framingTooLong_ = false;
  std::function<void(std::uint64_t, boost::beast::string_view, boost::beast::error_code&)>
      chunkHeader_;
  State state_ = State::More;
  bool bodyStarted_ = false;
  bool continueAsked_ = false;
  int status_ = 0;
  std::string reason_;
};

}  // namespace vantrell::tool::preview
