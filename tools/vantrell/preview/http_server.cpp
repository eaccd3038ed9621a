#include "tools/vantrell/preview/http_server.h"

#include <pthread.h>

#include <array>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "tools/vantrell/preview/json.h"
#include "tools/vantrell/run_policy.h"

namespace vantrell::tool::preview {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A refused request's answer is sent, then what the client still sends is
// read and dropped for this long, so that closing does not reset the
// connection before the client has read the answer.
constexpr auto kDrainTime = std::chrono::seconds(1);
// An answer is written within this time, so a client that does not read
// frees its connection.
constexpr auto kWriteTime = std::chrono::seconds(5);
// At the limit a connection still reading makes way for a new one once it
// has had this long: a crowd of idle or slow connections cannot keep a
// page's request out, and a new one is not dropped before its request
// could come.
constexpr auto kGrace = std::chrono::milliseconds(100);
constexpr size_t kReadBytes = 4096;
constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

// A refusal; 403 says nothing more.
Response refusal(int status, const std::string& reason) {
  Response res{static_cast<http::status>(status), 11};
  if (status != 403) {
    res.set(http::field::content_type, "application/json");
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = "{\"error\":" + jsonQuote(reason) + "}";
  }
  return res;
}

// Threads with a stack of a set size (std::thread takes the system's
// default, which a user's `ulimit -s` changes).
class Workers {
 public:
  explicit Workers(size_t count) {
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

  void give(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
  }

  // Ends once the jobs taken have run; those not yet taken are dropped.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      jobs_.clear();
    }
    ready_.notify_all();
    for (pthread_t t : threads_) pthread_join(t, nullptr);
    threads_.clear();
  }

 private:
  static void* start(void* self) {
    static_cast<Workers*>(self)->work();
    return nullptr;
  }

  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        ++busy_;
      }
      job();
      job = nullptr;
      bool quiet;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        quiet = --busy_ == 0 && jobs_.empty();
      }
      // What the last requests allocated goes back once none is left.
      if (quiet) releaseFreeMemory();
    }
  }

  std::vector<pthread_t> threads_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  size_t busy_ = 0;
  bool stopping_ = false;
};

class Connection;

// The connections of one run, on the connection thread alone.
class Connections {
 public:
  Connections(asio::io_context& io, tcp::acceptor& acceptor, const HttpServer::Admit& admit,
              const HttpServer::Handle& handle, Workers& workers)
      : io_(io), acceptor_(acceptor), admit_(admit), handle_(handle), workers_(workers) {}

  void accept();
  void ended(std::list<std::weak_ptr<Connection>>::iterator reading, bool listed) {
    if (listed) reading_.erase(reading);
    --open_;
    accept();
  }
  // Read to its end: it makes way no more.
  void answering(std::list<std::weak_ptr<Connection>>::iterator reading) {
    reading_.erase(reading);
  }

  asio::io_context& io_;
  tcp::acceptor& acceptor_;
  const HttpServer::Admit& admit_;
  const HttpServer::Handle& handle_;
  Workers& workers_;

 private:
  std::shared_ptr<Connection> oldestReading();

  std::list<std::weak_ptr<Connection>> reading_;  // oldest first
  size_t open_ = 0;
  bool accepting_ = false;
  asio::steady_timer grace_{io_};
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Connections& owner, tcp::socket socket)
      : owner_(owner), stream_(std::move(socket)), opened_(Clock::now()) {}

  void start(std::list<std::weak_ptr<Connection>>::iterator reading) {
    reading_ = reading;
    listed_ = true;
    // Past its deadline a request is dropped unanswered: a client that
    // sends a byte now and then holds nothing for long.
    stream_.expires_at(opened_ + std::chrono::seconds(kRequestSeconds));
    read();
  }

  Clock::time_point opened() const { return opened_; }

  // A handler that completes after this, its bytes read or written, only
  // comes here again.
  void end() {
    if (ended_) return;
    ended_ = true;
    beast::error_code ignored;
    stream_.socket().close(ignored);
    owner_.ended(reading_, listed_);
    listed_ = false;
  }

 private:
  void read() {
    stream_.async_read_some(asio::buffer(buffer_),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec || self->ended_) return self->end();
                              self->took(n);
                            });
  }

  void took(size_t n) {
    RequestReader::State s = reader_.take(buffer_.data(), n);
    if (s == RequestReader::State::HeadRead && !headChecked_) {
      headChecked_ = true;
      if (!owner_.admit_(reader_.request())) return send(refusal(403, ""), true);
      s = reader_.take(nullptr, 0);
      if (s == RequestReader::State::HeadRead && reader_.waitsToSend()) {
        return asio::async_write(stream_, asio::buffer(kContinue, sizeof kContinue - 1),
                                 [self = shared_from_this()](beast::error_code ec, size_t) {
                                   if (ec || self->ended_) return self->end();
                                   self->read();
                                 });
      }
    }
    if (s == RequestReader::State::Refused) {
      return send(refusal(reader_.status(), reader_.reason()), true);
    }
    if (s == RequestReader::State::Whole) return work();
    read();
  }

  // Its request read, the connection makes way no more: a refusal's answer
  // is not cut off while the client reads it.
  void answering() {
    if (listed_) owner_.answering(reading_);
    listed_ = false;
  }

  void work() {
    answering();
    stream_.expires_never();
    owner_.workers_.give([self = shared_from_this()] {
      auto answer = std::make_shared<Response>(self->owner_.handle_(self->reader_.request()));
      asio::post(self->owner_.io_, [self, answer] { self->send(std::move(*answer), false); });
    });
  }

  void send(Response res, bool refused) {
    if (ended_) return;
    answering();
    res.keep_alive(false);
    res.prepare_payload();
    answer_ = std::move(res);
    stream_.expires_after(kWriteTime);
    http::async_write(stream_, answer_,
                      [self = shared_from_this(), refused](beast::error_code ec, size_t) {
                        if (ec || self->ended_) return self->end();
                        // The client reads the answer to its end.
                        beast::error_code ignored;
                        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                        if (!refused) return self->end();
                        self->stream_.expires_after(kDrainTime);
                        self->drain();
                      });
  }

  void drain() {
    stream_.async_read_some(asio::buffer(buffer_),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec || self->ended_) return self->end();
                              self->drain();
                            });
  }

  Connections& owner_;
  beast::tcp_stream stream_;
  const Clock::time_point opened_;
  std::list<std::weak_ptr<Connection>>::iterator reading_;
  bool listed_ = false;
  bool ended_ = false;
  bool headChecked_ = false;
  RequestReader reader_;
  std::array<char, kReadBytes> buffer_;
  Response answer_;
};

std::shared_ptr<Connection> Connections::oldestReading() {
  while (!reading_.empty()) {
    if (auto c = reading_.front().lock()) return c;
    reading_.pop_front();
  }
  return nullptr;
}

void Connections::accept() {
  if (accepting_) return;
  if (open_ >= kMaxConnections) {
    const std::shared_ptr<Connection> oldest = oldestReading();
    // Every connection is being answered: the next waits in the backlog.
    if (!oldest) return;
    if (oldest->opened() + kGrace > Clock::now()) {
      grace_.expires_at(oldest->opened() + kGrace);
      grace_.async_wait([this](beast::error_code ec) {
        if (!ec) accept();
      });
      return;
    }
  }
  accepting_ = true;
  acceptor_.async_accept(io_, [this](beast::error_code ec, tcp::socket socket) {
    accepting_ = false;
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors, say: the backlog holds the client meanwhile.
      grace_.expires_after(kGrace);
      grace_.async_wait([this](beast::error_code e) {
        if (!e) accept();
      });
      return;
    }
    if (open_ >= kMaxConnections) {
      if (const std::shared_ptr<Connection> oldest = oldestReading()) {
        oldest->end();
      } else {
        beast::error_code ignored;
        socket.close(ignored);
        return accept();
      }
    }
    auto c = std::make_shared<Connection>(*this, std::move(socket));
    ++open_;
    reading_.push_back(c);
    c->start(std::prev(reading_.end()));
    accept();
  });
}

}  // namespace

HttpServer::HttpServer(const std::string& address, int port) {
  const std::string where = address + (port ? ":" + std::to_string(port) : "");
  const auto cannot = [&](const beast::error_code& ec) {
    return std::runtime_error("the preview cannot listen on " + where + ": " + ec.message());
  };
  beast::error_code ec;
  tcp::resolver resolver(io_);
  const auto found = resolver.resolve(address, std::to_string(port),
                                      tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) throw cannot(ec);
  for (const auto& entry : found) {
    const tcp::endpoint endpoint = entry.endpoint();
    acceptor_.open(endpoint.protocol(), ec);
    if (ec) continue;
    // Without SO_REUSEPORT, which would let another program bind the same
    // port and take its connections.
    acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (endpoint.address().is_v6()) acceptor_.set_option(asio::ip::v6_only(false), ec);
    acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) break;
    beast::error_code ignored;
    acceptor_.close(ignored);
  }
  if (!acceptor_.is_open()) throw cannot(ec ? ec : asio::error::host_not_found);
  port_ = acceptor_.local_endpoint().port();
}

HttpServer::~HttpServer() = default;

void HttpServer::run(const std::atomic<bool>& interrupted, const Admit& admit,
                     const Handle& handle) {
  Workers workers(kWorkerThreads);
  {
    Connections connections(io_, acceptor_, admit, handle, workers);
    connections.accept();
    asio::steady_timer watch(io_);
    const std::function<void()> check = [&] {
      if (interrupted) return io_.stop();
      watch.expires_after(std::chrono::milliseconds(100));
      watch.async_wait([&](beast::error_code) { check(); });
    };
    check();
    io_.run();
    // The answers being made end before what they answer on goes.
    workers.stop();
    beast::error_code ignored;
    acceptor_.close(ignored);
  }
}

}  // namespace vantrell::tool::preview
