// A request as it arrives on a connection, read and checked against the
// preview's limits before anything else sees it: the request line, the
// header lines and their count, the body in either framing. What passes is
// given on in one form only: lines ending in CRLF, the body framed by its
// length, and none of the headers the preview does not honour (Range,
// Expect, Connection, a chunked framing).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vantrell::tool::preview {

constexpr size_t kMaxRequestLineBytes = 8192;
constexpr size_t kMaxHeaderLineBytes = 8192;
constexpr size_t kMaxHeaderCount = 64;
constexpr size_t kMaxHeadBytes = 16384;
// Chunk-size lines and the CRLFs between chunks, beside the body itself.
constexpr size_t kMaxChunkFramingBytes = 8192;

struct RequestHead {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent

  // The value of the header named (in any case); empty when it is absent.
  std::string value(const std::string& name) const;
  bool has(const std::string& name) const;
};

class RequestReader {
 public:
  enum class State {
    More,      // the request is not whole yet
    HeadRead,  // the head is whole and passed; the body may be still to come
    Whole,     // request() is ready to be given on
    Refused,   // status() and reason() say why
  };

  // Takes the next bytes of the connection. It stops at the end of the head
  // (HeadRead), so that the caller may refuse the request before its body
  // is looked at; the next call, with or without new bytes, goes on with the
  // body. Bytes after a whole or refused request are not read.
  State take(const char* data, size_t size);
  State state() const { return state_; }

  const RequestHead& head() const { return head_; }
  // Whether the client waits for "100 Continue" before sending the body.
  bool waitsToSend() const { return continueAsked_; }
  int status() const { return status_; }
  const std::string& reason() const { return reason_; }
  // The request in the form given on; only when Whole.
  std::string request() const;

 private:
  enum class Step { RequestLine, Header, Body, ChunkSize, ChunkData, ChunkEnd, Trailer };

  void requestLine(const std::string& text);
  void header(const std::string& text);
  void endOfHead();
  void chunkSize(const std::string& text);
  void refuse(int status, const std::string& reason);

  State state_ = State::More;
  Step step_ = Step::RequestLine;
  std::string pending_;
  RequestHead head_;
  std::vector<std::pair<std::string, std::string>> passed_;
  std::string body_;
  size_t headBytes_ = 0;
  size_t framingBytes_ = 0;
  size_t remaining_ = 0;  // of the body or of the current chunk
  size_t trailerLines_ = 0;
  bool bodyStarted_ = false;
  bool framed_ = false;  // a length or chunks were given
  bool continueAsked_ = false;
  int status_ = 0;
  std::string reason_;
};

}  // namespace vantrell::tool::preview
