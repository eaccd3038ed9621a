// The preview's HTTP server. Each request is read whole and checked by
// Connections, Host and token included, before cpp-httplib routes it (and
// checks Host and token again on its own reading); renders go one at a
// time, and a request that a newer one from the same page has overtaken is
// answered 409 unrendered.
#include <arpa/inet.h>
#include <httplib.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "analysis/clip_key.h"
#include "analysis/host_bridge.h"
#include "analysis/key_analysis.h"
#include "script/script_parser.h"
#include "tools/vantrell/preview/connections.h"
#include "tools/vantrell/preview/frame_encoding.h"
#include "tools/vantrell/preview/json.h"
#include "tools/vantrell/preview/page_files.h"
#include "tools/vantrell/preview/preview.h"
#include "tools/vantrell/preview/renderer.h"
#include "tools/vantrell/preview/security.h"
#include "tools/vantrell/preview/strip.h"
#include "tools/vantrell/run_policy.h"
#include "tools/vantrell/value_notes.h"

namespace vantrell::tool::preview {

namespace {

constexpr int kJpegQuality = 90;
constexpr size_t kMaxClients = 32;
constexpr auto kWriteTime = std::chrono::seconds(5);
constexpr const char* kTokenHeader = "X-Vantrell-Token";
// Frames the strip of the share keyed samples across the clip.
constexpr int kStripSamples = 48;
// When the first frame shows no backdrop to suggest a key from.
constexpr const char* kDefaultScript = "Vantrell(81, 90, 240, 20, 10)";

// A request the page made wrongly, or a script or frame that cannot be
// rendered: told to the page in words.
class RequestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The newest request number each page has sent; older requests are stale.
class Generations {
 public:
  // Records the request; false when a newer one of its page is known.
  bool note(const std::string& client, long long generation) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = latest_.find(client);
    if (it == latest_.end()) {
      if (latest_.size() >= kMaxClients) latest_.erase(oldest());
      it = latest_.emplace(client, Entry{generation, 0}).first;
    }
    it->second.used = ++clock_;
    if (generation < it->second.generation) return false;
    it->second.generation = generation;
    return true;
  }
  bool current(const std::string& client, long long generation) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = latest_.find(client);
    return it == latest_.end() || it->second.generation <= generation;
  }

 private:
  struct Entry {
    long long generation;
    unsigned long long used;
  };
  std::map<std::string, Entry>::iterator oldest() {
    auto best = latest_.begin();
    for (auto it = latest_.begin(); it != latest_.end(); ++it) {
      if (it->second.used < best->second.used) best = it;
    }
    return best;
  }
  std::mutex mutex_;
  std::map<std::string, Entry> latest_;
  unsigned long long clock_ = 0;
};

std::string callsJson(const std::vector<script::Call>& calls) {
  std::string out = "[";
  for (size_t i = 0; i < calls.size(); ++i) {
    out += (i ? ",{" : "{") + std::string("\"name\":") + jsonQuote(calls[i].name) + ",\"args\":[";
    for (size_t k = 0; k < calls[i].args.size(); ++k) {
      out += (k ? "," : "") + std::to_string(calls[i].args[k]);
    }
    out += "]}";
  }
  return out + "]";
}

std::string statsJson(const analysis::RegionStats& s) {
  const auto channel = [](const analysis::ChannelStats& c) {
    return "{\"min\":" + std::to_string(c.min) + ",\"p1\":" + std::to_string(c.p1) +
           ",\"median\":" + std::to_string(c.median) + ",\"p99\":" + std::to_string(c.p99) +
           ",\"max\":" + std::to_string(c.max) + "}";
  };
  return "{\"y\":" + channel(s.y) + ",\"u\":" + channel(s.u) + ",\"v\":" + channel(s.v) +
         ",\"pixels\":" + std::to_string(s.pixels) + "}";
}

std::string numberText(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}

// A share as the double it is, so that the page rounds it as the command
// line does.
std::string exactText(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// The library's request handling, given requests that Connections has read
// whole and checked.
class Routes : public httplib::Server {
 public:
  void answer(httplib::Stream& stream) {
    bool closed = false;
    process_request(stream, true, closed, nullptr);
  }
};

// A request held in memory, answered on its connection. The answer is sent
// within kWriteTime of its start, so a client that does not read frees the
// thread.
class HeldRequest : public httplib::Stream {
 public:
  HeldRequest(int socket, const std::string& request) : socket_(socket), request_(request) {}

  bool is_readable() const override { return read_ < request_.size(); }
  bool is_writable() const override { return waitWritable(); }

  ssize_t read(char* ptr, size_t size) override {
    const size_t n = std::min(size, request_.size() - read_);
    std::memcpy(ptr, request_.data() + read_, n);
    read_ += n;
    return ssize_t(n);
  }

  using httplib::Stream::write;
  ssize_t write(const char* ptr, size_t size) override {
    size_t sent = 0;
    while (sent < size) {
      if (!until_) until_ = std::chrono::steady_clock::now() + kWriteTime;
      const ssize_t n = send(socket_, ptr + sent, size - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += size_t(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno == EAGAIN && waitWritable()) {
        continue;
      } else {
        return -1;
      }
    }
    return ssize_t(sent);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address(getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address(getsockname, ip, port);
  }
  socket_t socket() const override { return socket_; }

 private:
  bool waitWritable() const {
    const auto now = std::chrono::steady_clock::now();
    if (!until_) until_ = now + kWriteTime;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until_ - now);
    if (left.count() <= 0) return false;
    pollfd p{socket_, POLLOUT, 0};
    return poll(&p, 1, int(left.count())) == 1 && (p.revents & POLLOUT);
  }

  template <typename Get>
  void address(Get get, std::string& ip, int& port) const {
    sockaddr_storage a{};
    socklen_t length = sizeof a;
    char text[INET6_ADDRSTRLEN] = {};
    port = 0;
    if (get(socket_, reinterpret_cast<sockaddr*>(&a), &length) != 0) return;
    if (a.ss_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
      inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
      port = ntohs(v4->sin_port);
    } else if (a.ss_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
      inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
      port = ntohs(v6->sin6_port);
    }
    ip = text;
  }

  int socket_;
  const std::string& request_;
  size_t read_ = 0;
  mutable std::optional<std::chrono::steady_clock::time_point> until_;
};

class PreviewServer {
 public:
  PreviewServer(const PreviewSettings& settings, host::HostEnvironment& env,
                const PClip& sourceClip, media::SourceClip& source)
      : settings_(settings), token_(newToken()), env_(env), renderer_(env, sourceClip, source) {
    server_.set_default_headers({
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
    });
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (admitted(req)) return httplib::Server::HandlerResponse::Unhandled;
      res = httplib::Response();
      res.status = 403;
      return httplib::Server::HandlerResponse::Handled;
    });
    routes();
  }

  // The strip's thread, ending with the server, waits on the page no more.
  ~PreviewServer() { closing_ = true; }

  int serve(const std::atomic<bool>& interrupted) {
    const std::string address = settings_.listen.empty() ? "127.0.0.1" : settings_.listen;
    Connections connections(address, settings_.port);
    hosts_ = allowedHosts(address, connections.port());
    const bool anyAddress = address == "127.0.0.1" || address == "0.0.0.0" || address == "::";
    const std::string shown = anyAddress ? hosts_.front() : hosts_.back();
    std::printf("vantrell: preview at http://%s/?token=%s (Ctrl-C ends it)\n", shown.c_str(),
                token_.c_str());
    std::fflush(stdout);
    interrupted_ = &interrupted;
    connections.run(
        interrupted,
        [this](const RequestHead& head) {
          std::string query;
          const size_t mark = head.target.find('?');
          if (mark != std::string::npos) query = head.target.substr(mark + 1);
          httplib::Params params;
          httplib::detail::parse_query_text(query, params);
          const auto token = params.find("token");
          return admitted(head.value("Host"), head.has(kTokenHeader), head.value(kTokenHeader),
                          token == params.end() ? "" : token->second);
        },
        [this](int socket, const std::string& request) {
          HeldRequest stream(socket, request);
          server_.answer(stream);
        });
    printLastScript();
    return 130;
  }

 private:
  // The token comes in its header or, for the page's own address, in the
  // query.
  bool admitted(const std::string& host, bool tokenHeader, const std::string& headerToken,
                const std::string& queryToken) const {
    if (!hostAllowed(host, hosts_)) return false;
    return tokensEqual(tokenHeader ? headerToken : queryToken, token_);
  }

  bool admitted(const httplib::Request& req) const {
    return admitted(req.get_header_value("Host"), req.has_header(kTokenHeader),
                    req.get_header_value(kTokenHeader), req.get_param_value("token"));
  }

  void routes() {
    server_.Get("/", [this](const httplib::Request&, httplib::Response& res) {
      std::string html = pageFile("page.html");
      for (size_t at; (at = html.find("{{TOKEN}}")) != std::string::npos;) {
        html.replace(at, 9, token_);
      }
      res.set_header(
          "Content-Security-Policy",
          "default-src 'none'; script-src 'self'; style-src 'self'; img-src blob:; "
          "connect-src 'self' blob:; frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
      res.set_content(html, "text/html; charset=utf-8");
    });
    server_.Get("/page.css", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(pageFile("page.css"), "text/css; charset=utf-8");
    });
    server_.Get("/page.js", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(pageFile("page.js"), "text/javascript; charset=utf-8");
    });
    server_.Get("/api/info", [this](const httplib::Request&, httplib::Response& res) {
      try {
        res.set_content(infoJson(), "application/json");
      } catch (const std::exception& e) {
        fail(res, 422, e.what());
      }
    });
    post("/api/parse", [this](const JsonObject& q, httplib::Response& res) {
      const std::vector<script::Call> calls = parse(q);
      res.set_content("{\"calls\":" + callsJson(calls) + "}", "application/json");
    });
    post("/api/source", [this](const JsonObject& q, httplib::Response& res) {
      std::optional<Rendered> r;
      rendering(
          q, res, [&] { r = renderer_.sourceFrame(q.integer("frame")); },
          [&] { sendJpeg(*r, res); });
    });
    post("/api/render", [this](const JsonObject& q, httplib::Response& res) {
      const std::vector<script::Call> calls = parse(q);
      const std::string format = q.string("format", "jpeg");
      if (format != "jpeg" && format != "y4m") throw RequestError("format must be jpeg or y4m");
      std::optional<Rendered> r;
      rendering(
          q, res,
          [&] {
            const int frame = q.integer("frame");
            r = renderer_.render(calls, frame);
            res.set_header("X-Value-Notes", notesJson(calls));
            const std::optional<double> keyed =
                shareKeyed(calls, frame, q.integer("selected", 0), false);
            if (keyed) res.set_header("X-Keyed-Fraction", numberText(*keyed));
          },
          [&] {
            if (format == "y4m") {
              media::SourceClip& s = renderer_.source();
              res.set_content(y4mFrame(r->frame, r->vi, s.description()),
                              "application/octet-stream");
            } else {
              sendJpeg(*r, res);
            }
            rendered(*q.text("script"));
          });
    });
    post("/api/mask", [this](const JsonObject& q, httplib::Response& res) {
      const std::vector<script::Call> calls = parse(q);
      std::optional<Rendered> r;
      rendering(
          q, res, [&] { r = renderer_.render(calls, q.integer("frame"), maskCalls(calls)); },
          [&] { res.set_content(maskBits(*r), "application/octet-stream"); });
    });
    post("/api/strip", [this](const JsonObject& q, httplib::Response& res) {
      res.set_content(stripJson(parse(q), q.integer("selected", 0)), "application/json");
    });
    post("/api/pick", [this](const JsonObject& q, httplib::Response& res) {
      rendering(q, res, [&] {
        const Yuv k = yuvAt(q);
        res.set_content(yuvFields(k) + rgbFields(k.y, k.u, k.v) + "}", "application/json");
      });
    });
    // The page's readout under the pointer: a pick without the RGB search.
    post("/api/yuv", [this](const JsonObject& q, httplib::Response& res) {
      rendering(q, res, [&] { res.set_content(yuvFields(yuvAt(q)) + "}", "application/json"); });
    });
    post("/api/region", [this](const JsonObject& q, httplib::Response& res) {
      rendering(q, res, [&] {
        const SourceView source = sourceView(q.integer("frame"));
        const analysis::FrameView& view = source.view;
        const analysis::Rect r{q.integer("x"), q.integer("y"), q.integer("width"),
                               q.integer("height")};
        if (!analysis::rectInside(view, r)) throw RequestError("the region is outside the frame");
        const analysis::RegionKey measured = analysis::measureRegion(view, r);
        res.set_content(
            "{\"stats\":" + statsJson(measured.stats) + ",\"key\":" + keyJson(measured.call) + "}",
            "application/json");
      });
    });
    post("/api/suggest", [this](const JsonObject& q, httplib::Response& res) {
      rendering(q, res, [&] {
        const std::optional<analysis::Suggestion> s =
            analysis::suggestKey(sourceView(q.integer("frame")).view);
        if (!s) {
          res.set_content("{\"found\":false}", "application/json");
          return;
        }
        res.set_content("{\"found\":true,\"key\":" + keyJson(s->call) +
                            ",\"stats\":" + statsJson(s->stats) +
                            ",\"keyedFraction\":" + numberText(s->keyedFraction) + "}",
                        "application/json");
      });
    });
    // Not a render of the page's: it reads its frames between them.
    post("/api/suggest-clip", [this](const JsonObject&, httplib::Response& res) {
      res.set_content(clipKeyJson(clipKey()), "application/json");
    });
  }

  // The share of frame n that the selected call keys, in the frame it
  // receives: what the page shows beside the result and along the strip.
  // Empty when that call is not a key call. With the render slot held.
  std::optional<double> shareKeyed(const std::vector<script::Call>& calls, int n, int selected,
                                   bool aside) {
    if (selected < 0 || size_t(selected) >= calls.size()) return std::nullopt;
    const std::optional<analysis::KeyCall> key = keyTest(calls[selected]);
    if (!key) return std::nullopt;
    const Rendered input = aside ? renderer_.renderAside(calls, n, size_t(selected))
                                 : renderer_.render(calls, n, size_t(selected));
    return analysis::keyedFraction(analysis::viewOf(input.frame), *key);
  }

  // The calls up to the script's last mask call, whose result is the mask a
  // composite takes.
  size_t maskCalls(const std::vector<script::Call>& calls) {
    for (size_t i = calls.size(); i-- > 0;) {
      const std::optional<analysis::KeyFunctionCall> k =
          analysis::keyFunctionCall(env_, calls[i].name, calls[i].args, nullptr);
      if (k && analysis::keyFunctionNamed(k->function)->kind == analysis::KeyKind::kMask)
        return i + 1;
    }
    throw std::runtime_error("the composite needs a mask call (Vantrell) in the script");
  }

  // One bit a pixel, row after row, the first pixel in the top bit: set
  // where the mask is 255 (keyed).
  static std::string maskBits(const Rendered& r) {
    const analysis::PlaneView y = analysis::viewOf(r.frame).y;
    std::string bits((size_t(y.width) * y.height + 7) / 8, '\0');
    size_t at = 0;
    for (int row = 0; row < y.height; ++row) {
      const uint8_t* p = y.data + size_t(row) * y.pitch;
      for (int x = 0; x < y.width; ++x, ++at) {
        if (p[x] == 255) bits[at >> 3] = char(bits[at >> 3] | (0x80 >> (at & 7)));
      }
    }
    return bits;
  }

  // Why `what` cannot sample frames across the clip; empty when it can.
  std::string whyNotSampled(const std::string& what) {
    media::SourceClip& source = renderer_.source();
    if (source.forwardOnly()) {
      return what + " needs a clip that can be read again; this one is read once, in order";
    }
    if (!source.frameCountKnown()) return what + " needs the clip's length, which is not known";
    return "";
  }

  // The strip of the share keyed over sampled frames: its job is started
  // for a script it does not have, and measured on the strip's thread
  // between the page's own renders.
  std::string stripJson(const std::vector<script::Call>& calls, int selected) {
    const std::string unavailable = whyNotSampled("the strip");
    if (!unavailable.empty()) {
      return "{\"state\":\"unavailable\",\"reason\":" + jsonQuote(unavailable) + "}";
    }
    const std::vector<int> frames = stripFrames(renderer_.sourceInfo().num_frames, kStripSamples);
    // Names as the host looks them up, without regard to case.
    std::vector<script::Call> named = calls;
    for (script::Call& c : named) {
      for (char& ch : c.name) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    }
    const std::string key = callsJson(named) + "#" + std::to_string(selected);
    std::optional<Strip::Status> s = strip_.status(key);
    if (!s) {
      bool keyCall;
      {
        const Interactive counted(interactive_);
        std::lock_guard<std::mutex> lock(renderMutex_);
        renderer_.check(calls);
        keyCall = selected >= 0 && size_t(selected) < calls.size() && keyTest(calls[selected]);
      }
      // A call that keys nothing still ends the job of the one before.
      s = strip_.follow(key, keyCall ? frames : std::vector<int>(), [&] {
        return [this, calls, selected](int n) {
          waitForPage();
          std::lock_guard<std::mutex> lock(renderMutex_);
          return *shareKeyed(calls, n, selected, true);
        };
      });
    }
    if (s->frames.empty()) return "{\"state\":\"none\",\"call\":" + std::to_string(selected) + "}";
    std::string framesText, keyedText;
    for (size_t i = 0; i < s->frames.size(); ++i) {
      framesText += (i ? "," : "") + std::to_string(s->frames[i]);
      keyedText += (i ? "," : "") + (s->keyed[i] ? numberText(*s->keyed[i]) : std::string("null"));
    }
    const char* state = !s->error.empty()             ? "failed"
                        : s->done == s->frames.size() ? "done"
                                                      : "running";
    std::string out = "{\"state\":\"" + std::string(state) +
                      "\",\"call\":" + std::to_string(selected) +
                      ",\"done\":" + std::to_string(s->done) +
                      ",\"samples\":" + std::to_string(s->frames.size()) + ",\"frames\":[" +
                      framesText + "],\"keyed\":[" + keyedText + "]";
    if (!s->error.empty()) out += ",\"error\":" + jsonQuote(s->error);
    if (s->replacedDone) {
      out += ",\"replaced\":{\"done\":" + std::to_string(*s->replacedDone) +
             ",\"samples\":" + std::to_string(s->replacedSamples) + "}";
    }
    return out + "}";
  }

  // The whole clip's key as `--suggest-key` finds it without --frame, on the
  // same sampled frames.
  struct ClipKeyFound {
    std::string unavailable;               // why it cannot be had; empty: it was looked for
    std::vector<int> frames;               // sampled
    std::optional<analysis::ClipKey> key;  // empty: no backdrop in any sampled frame
  };

  // Found once, as the source does not change; a second asking meanwhile
  // waits for the first.
  const ClipKeyFound& clipKey() {
    std::lock_guard<std::mutex> lock(clipKeyMutex_);
    if (!clipKey_) clipKey_ = findClipKey();
    return *clipKey_;
  }

  // Each sampled frame is read past the page's kept one, in the render slot
  // and after the page's own requests, as the strip reads; only what the
  // key needs of it is kept.
  ClipKeyFound findClipKey() {
    ClipKeyFound found;
    found.unavailable = whyNotSampled("the suggestion for the clip");
    if (!found.unavailable.empty()) return found;
    found.frames = analysis::samplePositions(0, renderer_.sourceInfo().num_frames - 1);
    std::vector<analysis::FrameSample> samples;
    for (const int n : found.frames) {
      waitForPage();
      // A stop need not wait for the rest of the clip.
      if (closing_.load() || (interrupted_ && interrupted_->load())) {
        throw RequestError("the preview is stopping");
      }
      std::lock_guard<std::mutex> lock(renderMutex_);
      samples.push_back(analysis::sampleFrame(analysis::viewOf(renderer_.sourceAside(n).frame), n));
    }
    found.key = analysis::keyAcrossFrames(samples, std::nullopt);
    return found;
  }

  std::string clipKeyJson(const ClipKeyFound& f) {
    if (!f.unavailable.empty()) {
      return "{\"available\":false,\"reason\":" + jsonQuote(f.unavailable) + "}";
    }
    std::string out = "{\"available\":true,\"first\":" + std::to_string(f.frames.front()) +
                      ",\"last\":" + std::to_string(f.frames.back()) +
                      ",\"samples\":" + std::to_string(f.frames.size()) +
                      ",\"found\":" + (f.key ? "true" : "false");
    if (!f.key) return out + "}";
    const analysis::ClipKey& k = *f.key;
    // The worst frame as the command line names it: the first of the least
    // backdrop keyed.
    const analysis::SampledFrame* worst = nullptr;
    std::string failed, missing;
    for (const analysis::SampledFrame& s : k.frames) {
      if (!s.found) {
        missing += (missing.empty() ? "" : ",") + std::to_string(s.frame);
        continue;
      }
      if (!worst || s.backdropKeyed < worst->backdropKeyed) worst = &s;
      if (!s.covered) {
        failed += (failed.empty() ? "{" : ",{") + std::string("\"frame\":") +
                  std::to_string(s.frame) + ",\"backdropKeyed\":" + exactText(s.backdropKeyed) +
                  "}";
      }
    }
    out += ",\"holds\":" + std::string(k.holds ? "true" : "false") + ",\"key\":" + keyJson(k.call) +
           ",\"stats\":" + statsJson(k.stats) + ",\"step\":" + std::to_string(k.step);
    if (worst) {
      out += ",\"worst\":{\"frame\":" + std::to_string(worst->frame) +
             ",\"backdropKeyed\":" + exactText(worst->backdropKeyed) +
             ",\"keyed\":" + exactText(worst->keyed) + "}";
    }
    return out + ",\"failed\":[" + failed + "],\"missing\":[" + missing + "]}";
  }

  // A source frame and its planes as the key finding reads them; the view
  // points into the frame it holds.
  struct SourceView {
    PVideoFrame frame;
    analysis::FrameView view;
  };

  // Every source is planar 4:2:0: the input refuses any other format when
  // it opens.
  SourceView sourceView(int n) {
    const PVideoFrame frame = renderer_.sourceFrame(n).frame;
    return SourceView{frame, analysis::viewOf(frame)};
  }

  struct Yuv {
    int y, u, v;
  };

  // The source's Y, U and V at the request's frame and point.
  Yuv yuvAt(const JsonObject& q) {
    const SourceView source = sourceView(q.integer("frame"));
    const analysis::FrameView& view = source.view;
    const int x = q.integer("x"), y = q.integer("y");
    if (x < 0 || y < 0 || x >= view.y.width || y >= view.y.height) {
      throw RequestError("the point is outside the frame");
    }
    return {view.y.data[size_t(y) * view.y.pitch + x],
            view.u.data[size_t(y / 2) * view.u.pitch + x / 2],
            view.v.data[size_t(y / 2) * view.v.pitch + x / 2]};
  }

  // An object's opening and its Y, U and V fields.
  static std::string yuvFields(const Yuv& k) {
    return "{\"y\":" + std::to_string(k.y) + ",\"u\":" + std::to_string(k.u) +
           ",\"v\":" + std::to_string(k.v);
  }

  // The RGB colour of a key, for a page whose call takes one; empty when the
  // plug-in has no RGB form.
  std::string rgbFields(int y, int u, int v) {
    const analysis::RgbConverter* convert = rgbConverter();
    if (!convert) return "";
    const analysis::RgbKey k = analysis::rgbForKey(y, u, v, *convert);
    return ",\"rgb\":" + std::to_string(k.rgb) + ",\"rgbExact\":" + (k.exact ? "true" : "false");
  }

  std::string keyJson(const analysis::KeyCall& k) {
    return yuvFields({k.y, k.u, k.v}) + ",\"lumaTolerance\":" + std::to_string(k.lumaTolerance) +
           ",\"chromaTolerance\":" + std::to_string(k.chromaTolerance) + rgbFields(k.y, k.u, k.v) +
           "}";
  }

  const analysis::RgbConverter* rgbConverter() {
    if (!rgbConverterTried_) {
      rgbConverterTried_ = true;
      if (analysis::loadedKeyFunction(env_, analysis::KeyKind::kSnap, analysis::KeyForm::kRgb)) {
        rgbConverter_ = analysis::pluginRgbConverter(env_);
      }
    }
    return rgbConverter_ ? &*rgbConverter_ : nullptr;
  }

  // What the filters make of values they take only in part, as the command
  // line says it.
  std::string notesJson(const std::vector<script::Call>& calls) {
    std::string out = "[";
    for (const ValueNote& n : valueNotes(env_, calls, rgbConverter())) {
      out += (out.size() > 1 ? ",{" : "{") + std::string("\"call\":") + std::to_string(n.call) +
             ",\"argument\":" + std::to_string(n.argument) +
             ",\"value\":" + std::to_string(n.value) + ",\"used\":" + std::to_string(n.used) +
             ",\"text\":" + jsonQuote(n.text) + "}";
    }
    return out + "]";
  }

  // The key test of a call, as the plug-in reads its arguments; empty
  // for a call that is not one of the key functions.
  std::optional<analysis::KeyCall> keyTest(const script::Call& c) {
    const std::optional<analysis::KeyFunctionCall> k =
        analysis::keyFunctionCall(env_, c.name, c.args, rgbConverter());
    if (!k) return std::nullopt;
    return k->key;
  }

  std::string infoJson() {
    const VideoInfo& vi = renderer_.sourceInfo();
    // Found once: the page asks again while a clip's length is being read.
    std::string initial;
    {
      std::lock_guard<std::mutex> lock(infoMutex_);
      if (!initialScript_) {
        initialScript_ = settings_.script.empty() ? startingScript() : settings_.script;
      }
      initial = *initialScript_;
    }
    // A clip whose length is found by reading (a pipe) gives the frames read
    // so far, until its end.
    bool complete = false;
    const int frames = renderer_.source().framesSoFar(complete);
    std::ostringstream o;
    o << "{\"width\":" << vi.width << ",\"height\":" << vi.height << ",\"frames\":" << frames
      << ",\"framesKnown\":" << (complete ? "true" : "false")
      << ",\"input\":" << jsonQuote(settings_.input) << ",\"script\":" << jsonQuote(initial) << "}";
    return o.str();
  }

  // Without a script given, the page starts from the key suggested for the
  // first frame. The whole clip's would hold the first picture back by its
  // sampled frames' reads: over a second on a few hundred frames of 1080p
  // H.264.
  std::string startingScript() {
    std::lock_guard<std::mutex> lock(renderMutex_);
    const std::optional<analysis::Suggestion> s =
        analysis::suggestKey(analysis::viewOf(renderer_.sourceFrame(0).frame));
    return s ? analysis::maskCallText(s->call) : kDefaultScript;
  }

  static std::vector<script::Call> parse(const JsonObject& q) {
    const std::optional<std::string> text = q.text("script");
    if (!text) throw RequestError("\"script\" is missing");
    std::vector<script::Call> calls = script::parseScript(*text);
    if (calls.empty()) throw RequestError("the script has no call");
    return calls;
  }

  // Runs `work` in the render slot unless a newer request of the page has
  // come meanwhile, then `after` (the encoding of what it rendered) outside
  // it, so that one picture is encoded while the next renders. At most
  // kInFlight requests are between the two, which bounds the frames held.
  template <typename Work, typename After>
  void rendering(const JsonObject& q, httplib::Response& res, Work work, After after) {
    const std::string client = q.string("client", "");
    if (client.size() > 64) throw RequestError("\"client\" is too long");
    const long long generation = q.integer("generation", 0);
    if (!generations_.note(client, generation)) return stale(res);
    const Interactive counted(interactive_);
    const InFlight flight(*this);
    {
      std::lock_guard<std::mutex> lock(renderMutex_);
      if (!generations_.current(client, generation)) return stale(res);
      work();
    }
    after();
  }
  template <typename Work>
  void rendering(const JsonObject& q, httplib::Response& res, Work work) {
    rendering(q, res, work, [] {});
  }

  static constexpr int kInFlight = 2;
  struct InFlight {
    explicit InFlight(PreviewServer& s) : s_(s) {
      std::unique_lock<std::mutex> lock(s_.flightMutex_);
      s_.flightFree_.wait(lock, [&] { return s_.inFlight_ < kInFlight; });
      ++s_.inFlight_;
    }
    ~InFlight() {
      {
        std::lock_guard<std::mutex> lock(s_.flightMutex_);
        --s_.inFlight_;
      }
      s_.flightFree_.notify_one();
    }
    PreviewServer& s_;
  };

  // A read aside lets the page's own requests go first: it waits until none
  // waits for or holds the render slot, or the server closes.
  void waitForPage() const {
    while (interactive_.load() > 0 && !closing_.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // Counts the page's requests waiting for or holding the render slot.
  struct Interactive {
    explicit Interactive(std::atomic<int>& n) : n_(n) { ++n_; }
    ~Interactive() { --n_; }
    std::atomic<int>& n_;
  };

  // The script of the last result rendered, printed when the preview ends.
  void rendered(std::string script) {
    // One line, whatever spacing the parser let through.
    std::replace_if(
        script.begin(), script.end(), [](unsigned char c) { return std::isspace(c); }, ' ');
    std::lock_guard<std::mutex> lock(lastScriptMutex_);
    lastScript_ = std::move(script);
  }

  void printLastScript() {
    std::lock_guard<std::mutex> lock(lastScriptMutex_);
    if (lastScript_.empty()) return;
    // After the terminal's "^C", on a line of its own.
    std::printf("%s%s\n", isatty(STDOUT_FILENO) ? "\n" : "", lastScript_.c_str());
    std::fflush(stdout);
  }

  static void stale(httplib::Response& res) {
    res.status = 409;
    res.set_content("{\"stale\":true}", "application/json");
  }

  void sendJpeg(const Rendered& r, httplib::Response& res) {
    const std::vector<unsigned char> jpeg =
        encodeJpeg(r.frame, r.vi, media::coloursOf(renderer_.source()), kJpegQuality);
    res.set_content(std::string(jpeg.begin(), jpeg.end()), "image/jpeg");
  }

  // POST routes take a JSON object and answer errors in words, as JSON.
  template <typename Handler>
  void post(const char* path, Handler handler) {
    server_.Post(path, [handler](const httplib::Request& req, httplib::Response& res) {
      try {
        if (!isJsonContentType(req.get_header_value("Content-Type"))) {
          throw RequestError("the body must be JSON (Content-Type: application/json)");
        }
        handler(JsonObject::parse(req.body), res);
      } catch (const script::ScriptError& e) {
        fail(res, 422, "script " + std::string(e.what()));
      } catch (const RequestError& e) {
        fail(res, 400, e.what());
      } catch (const JsonError& e) {
        fail(res, 400, e.what());
      } catch (const std::exception& e) {
        fail(res, 422, e.what());
      }
    });
  }

  static void fail(httplib::Response& res, int status, const std::string& message) {
    res.status = status;
    res.set_content("{\"error\":" + jsonQuote(message) + "}", "application/json");
  }

  PreviewSettings settings_;
  const std::string token_;
  host::HostEnvironment& env_;
  std::optional<analysis::RgbConverter> rgbConverter_;
  bool rgbConverterTried_ = false;
  std::vector<std::string> hosts_;
  std::mutex infoMutex_;
  std::optional<std::string> initialScript_;
  std::mutex clipKeyMutex_;
  std::optional<ClipKeyFound> clipKey_;
  Routes server_;
  Renderer renderer_;
  std::mutex renderMutex_;
  std::atomic<int> interactive_{0};
  std::atomic<bool> closing_{false};
  const std::atomic<bool>* interrupted_ = nullptr;  // set while serving
  std::mutex flightMutex_;
  std::condition_variable flightFree_;
  int inFlight_ = 0;
  Generations generations_;
  std::mutex lastScriptMutex_;
  std::string lastScript_;
  // Last: its thread ends before what it renders with.
  Strip strip_;
};

}  // namespace

int runPreview(const PreviewSettings& settings, host::HostEnvironment& env, const PClip& sourceClip,
               media::SourceClip& source, const std::atomic<bool>& interrupted) {
  giveMemoryBack();
  PreviewServer server(settings, env, sourceClip, source);
  return server.serve(interrupted);
}

}  // namespace vantrell::tool::preview
