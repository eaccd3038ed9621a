// The preview's HTTP server on Boost.Beast: one thread holds the
// connections on asio and reads each request with the RequestReader's
// limits within a deadline for the whole request; only a request read whole
// and admitted goes to a worker, whose answer the connection's thread
// writes within a deadline of its own. Every connection carries one request
// and closes. Connections past the limit wait in the listener's backlog, and
// at the limit the oldest one still reading makes way.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <string>

#include "tools/vantrell/preview/request_reader.h"

namespace vantrell::tool::preview {

using Response = http::response<http::string_body>;

constexpr size_t kMaxConnections = 128;
// From the connection's opening to its request read whole.
constexpr int kRequestSeconds = 5;
constexpr size_t kWorkerThreads = 16;
// Renders run on the workers; a script's chain of calls pulls its frame
// through one call after another on this stack.
constexpr size_t kWorkerStackBytes = 8u << 20;

class HttpServer {
 public:
  // Whether a request whose head is read may go on; false answers it 403.
  using Admit = std::function<bool(const Request&)>;
  // The answer to a whole request, on a worker thread; it must not throw.
  using Handle = std::function<Response(const Request&)>;

  // Listens on the address and port (0: a free one). Throws
  // std::runtime_error, with the reason, when it cannot.
  HttpServer(const std::string& address, int port);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }

  // Serves until `interrupted` is set.
  void run(const std::atomic<bool>& interrupted, const Admit& admit, const Handle& handle);

 private:
  boost::asio::io_context io_{1};
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  int port_ = 0;
};

}  // namespace vantrell::tool::preview
