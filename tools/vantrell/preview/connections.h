// The preview's connections, held in front of the HTTP library. cpp-httplib
// 0.11 is Debian's shared library, so its compile-time limits are fixed as
// built, and they do not hold: it reads a header line whole before it
// checks its length, counts no header lines, applies its payload limit only
// to a body that states its length (a chunked one is read whole), inflates
// a compressed body, times out each read and not the request, gives every
// connection a thread while it waits, and answers many ranges with a
// multipart body. So one thread here accepts the connections and reads each
// request with the RequestReader's limits and a deadline for the whole
// request; only a request read whole and admitted goes to a worker, which
// hands it to the library from memory. Connections past the limit wait in
// the listener's backlog.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "tools/vantrell/preview/request_reader.h"

namespace vantrell::tool::preview {

constexpr size_t kMaxConnections = 128;
// From the connection's opening to its request read whole.
constexpr int kRequestSeconds = 5;
constexpr size_t kWorkerThreads = 16;
// Renders run on the workers; a script's chain of calls pulls its frame
// through one call after another on this stack.
constexpr size_t kWorkerStackBytes = 8u << 20;

class Connections {
 public:
  // Whether a request whose head is read may go on; false answers it 403.
  using Admit = std::function<bool(const RequestHead&)>;
  // Answers a whole request on the connection, on a worker thread. The
  // socket is closed afterwards.
  using Serve = std::function<void(int socket, const std::string& request)>;

  // Listens on the address and port (0: a free one). Throws
  // std::runtime_error when it cannot.
  Connections(const std::string& address, int port);
  ~Connections();
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  int port() const { return port_; }

  // Serves until `interrupted` is set.
  void run(const std::atomic<bool>& interrupted, const Admit& admit, const Serve& serve);

 private:
  int listener_ = -1;
  int port_ = 0;
};

}  // namespace vantrell::tool::preview
