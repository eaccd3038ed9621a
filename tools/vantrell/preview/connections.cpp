#include "tools/vantrell/preview/connections.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "tools/vantrell/preview/json.h"
#include "tools/vantrell/run_policy.h"

namespace vantrell::tool::preview {

namespace {

using Clock = std::chrono::steady_clock;

// A refused request's answer is sent, then what the client still sends is
// read and dropped for this long, so that closing does not reset the
// connection before the client has read the answer.
constexpr auto kDrainTime = std::chrono::seconds(1);
constexpr size_t kReadBytes = 4096;
constexpr auto kGrace = std::chrono::milliseconds(100);

const char* reasonPhrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
  }
}

// A refusal; 403 says nothing more, as the library's own does.
std::string answer(int status, const std::string& reason) {
  const std::string body = status == 403 ? "" : "{\"error\":" + jsonQuote(reason) + "}";
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
  if (!body.empty()) {
    head +=
        "Content-Type: application/json\r\nCache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\n";
  }
  return head + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

// Threads with a stack of a set size (std::thread takes the system's
// default, which a user's `ulimit -s` changes).
class Workers {
 public:
  Workers(size_t count, const Connections::Serve& serve, std::atomic<size_t>& handed)
      : serve_(serve), handed_(handed) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kWorkerStackBytes);
    for (size_t i = 0; i < count; ++i) {
      pthread_t t;
      if (pthread_create(&t, &attr, &Workers::start, this) != 0) {
        pthread_attr_destroy(&attr);
        stop();
        throw std::runtime_error("the preview cannot start its threads");
      }
      threads_.push_back(t);
    }
    pthread_attr_destroy(&attr);
  }
  ~Workers() { stop(); }

  void give(int socket, std::string request) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back({socket, std::move(request)});
    }
    ready_.notify_one();
  }

 private:
  struct Job {
    int socket;
    std::string request;
  };

  static void* start(void* self) {
    static_cast<Workers*>(self)->work();
    return nullptr;
  }

  void work() {
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        ++busy_;
      }
      serve_(job.socket, job.request);
      close(job.socket);
      job.request = std::string();
      bool quiet;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        quiet = --busy_ == 0 && jobs_.empty();
      }
      --handed_;
      // What the last requests allocated goes back once none is left.
      if (quiet) releaseFreeMemory();
    }
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      for (const Job& j : jobs_) close(j.socket);
      jobs_.clear();
    }
    ready_.notify_all();
    for (pthread_t t : threads_) pthread_join(t, nullptr);
    threads_.clear();
  }

  const Connections::Serve& serve_;
  std::atomic<size_t>& handed_;
  std::vector<pthread_t> threads_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;
  size_t busy_ = 0;
  bool stopping_ = false;
};

// A connection whose request is still coming, or whose refusal is going.
struct Pending {
  int socket = -1;
  Clock::time_point opened;
  Clock::time_point deadline;
  RequestReader reader;
  bool headChecked = false;
  bool draining = false;
  std::string output;  // still to be sent
};

}  // namespace

Connections::Connections(const std::string& address, int port) {
  const auto cannot = [&] {
    return std::runtime_error("the preview cannot listen on " + address +
                              (port ? ":" + std::to_string(port) : ""));
  };
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
    throw cannot();
  }
  for (const addrinfo* a = found; a && listener_ < 0; a = a->ai_next) {
    const int s = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) continue;
    // Without SO_REUSEPORT, which would let another program bind the same
    // port and take its connections.
    const int yes = 1, no = 0;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (a->ai_family == AF_INET6) setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    if (bind(s, a->ai_addr, a->ai_addrlen) != 0 || listen(s, SOMAXCONN) != 0) {
      close(s);
      continue;
    }
    listener_ = s;
  }
  freeaddrinfo(found);
  if (listener_ < 0) throw cannot();
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &length);
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

Connections::~Connections() {
  if (listener_ >= 0) close(listener_);
}

void Connections::run(const std::atomic<bool>& interrupted, const Admit& admit,
                      const Serve& serve) {
  std::atomic<size_t> handed{0};
  Workers workers(kWorkerThreads, serve, handed);
  std::list<Pending> pending;  // oldest first
  std::vector<pollfd> polled;
  std::vector<std::list<Pending>::iterator> order;
  char buffer[kReadBytes];

  const auto refuse = [&](Pending& p, int status, const std::string& reason) {
    p.output = answer(status, reason);
    p.draining = true;
    p.deadline = Clock::now() + kDrainTime;
  };
  // Sends what it can without waiting; a refusal is followed by the end of
  // sending, so the client reads the answer to its end.
  const auto flush = [](Pending& p) {
    while (!p.output.empty()) {
      const ssize_t n = send(p.socket, p.output.data(), p.output.size(), MSG_NOSIGNAL);
      if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EINTR);
      p.output.erase(0, size_t(n));
    }
    if (p.draining) shutdown(p.socket, SHUT_WR);
    return true;
  };

  while (!interrupted) {
    // Connections past the limit wait in the listener's backlog, which
    // costs no thread.
    const bool full = pending.size() + handed >= kMaxConnections;
    const bool makeWay = !pending.empty() && pending.front().opened + kGrace <= Clock::now();
    polled.assign(1, pollfd{listener_, short(!full || makeWay ? POLLIN : 0), 0});
    order.clear();
    Clock::time_point next = Clock::now() + std::chrono::milliseconds(100);
    if (full && !pending.empty()) next = std::min(next, pending.front().opened + kGrace);
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      polled.push_back({it->socket, short(POLLIN | (it->output.empty() ? 0 : POLLOUT)), 0});
      order.push_back(it);
      next = std::min(next, it->deadline);
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
    if (poll(polled.data(), polled.size(), std::max<int>(0, int(wait.count()) + 1)) < 0 &&
        errno != EINTR) {
      break;
    }
    const Clock::time_point now = Clock::now();

    for (size_t i = 0; i < order.size(); ++i) {
      Pending& p = *order[i];
      const short events = polled[i + 1].revents;
      if (!events) continue;
      bool done = false;
      if ((events & POLLOUT) && !flush(p)) done = true;
      if (!done && (events & (POLLIN | POLLHUP | POLLERR))) {
        const ssize_t n = recv(p.socket, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
          done = true;
        } else if (n > 0 && !p.draining) {
          RequestReader::State s = p.reader.take(buffer, size_t(n));
          if (s == RequestReader::State::HeadRead && !p.headChecked) {
            p.headChecked = true;
            if (!admit(p.reader.head())) {
              refuse(p, 403, "");
              s = RequestReader::State::Refused;
            } else {
              s = p.reader.take(nullptr, 0);
              if (s == RequestReader::State::HeadRead && p.reader.waitsToSend()) {
                p.output = "HTTP/1.1 100 Continue\r\n\r\n";
              }
            }
          }
          if (s == RequestReader::State::Refused && !p.draining) {
            refuse(p, p.reader.status(), p.reader.reason());
          }
          if (s == RequestReader::State::Whole) {
            ++handed;
            workers.give(p.socket, p.reader.request());
            p.socket = -1;
            done = true;
          } else if (!p.output.empty() && !flush(p)) {
            done = true;
          }
        }
      }
      if (done) {
        if (p.socket >= 0) close(p.socket);
        pending.erase(order[i]);
      }
    }

    // Past its deadline a request is dropped unanswered: a client that
    // sends a byte now and then holds nothing for long.
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->deadline <= now) {
        close(it->socket);
        it = pending.erase(it);
      } else {
        ++it;
      }
    }

    if (polled[0].revents & POLLIN) {
      for (size_t k = 0; k < kMaxConnections; ++k) {
        // At the limit the oldest connection still reading makes way, once
        // it has had a moment: a crowd of idle or slow connections cannot
        // keep a page's request out, and a new one is not dropped before
        // its request could come.
        const bool makeWay = pending.size() + handed >= kMaxConnections;
        if (makeWay && (pending.empty() || pending.front().opened + kGrace > now)) break;
        const int s = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (s < 0) break;
        if (makeWay) {
          close(pending.front().socket);
          pending.pop_front();
        }
        pending.emplace_back();
        pending.back().socket = s;
        pending.back().opened = now;
        pending.back().deadline = now + std::chrono::seconds(kRequestSeconds);
      }
    }
  }
  for (const Pending& p : pending) close(p.socket);
}

}  // namespace vantrell::tool::preview
