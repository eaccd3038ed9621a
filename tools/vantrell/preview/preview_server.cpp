// The preview's routes. Each request is read whole and checked by the
// HttpServer, Host and token included, before it is routed here; renders go
// through the render slot one at a time, and a request that a newer one
// from the same page has overtaken is answered 409 unrendered.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "analysis/clip_key.h"
#include "analysis/host_bridge.h"
#include "analysis/key_analysis.h"
#include "script/script_parser.h"
#include "tools/vantrell/preview/answers.h"
#include "tools/vantrell/preview/clip_suggestion.h"
#include "tools/vantrell/preview/frame_encoding.h"
#include "tools/vantrell/preview/http_server.h"
#include "tools/vantrell/preview/json.h"
#include "tools/vantrell/preview/page_files.h"
#include "tools/vantrell/preview/preview.h"
#include "tools/vantrell/preview/render_slot.h"
#include "tools/vantrell/preview/renderer.h"
#include "tools/vantrell/preview/security.h"
#include "tools/vantrell/preview/strip.h"
#include "tools/vantrell/run_policy.h"
#include "tools/vantrell/value_notes.h"

namespace vantrell::tool::preview {

namespace {

namespace beast = boost::beast;

constexpr int kJpegQuality = 90;
constexpr size_t kMaxClients = 32;
// Requests between the render slot and their answer's encoding, which
// bounds the frames held.
constexpr int kInFlight = 2;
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

Response reply(http::status status, std::string body, const char* type) {
  Response res{status, 11};
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("X-Frame-Options", "DENY");
  res.set("Referrer-Policy", "no-referrer");
  if (type) res.set(http::field::content_type, type);
  res.body() = std::move(body);
  return res;
}

void setJson(Response& res, const Json& j) {
  res.body() = dumpJson(j);
  res.set(http::field::content_type, "application/json");
}

void fail(Response& res, int status, const std::string& message) {
  res.result(status);
  setJson(res, {{"error", message}});
}

// The value of `name` in a query, %XX and '+' decoded; empty when absent.
std::string queryValue(beast::string_view target, const std::string& name) {
  const size_t mark = target.find('?');
  if (mark == beast::string_view::npos) return "";
  const std::string query(target.substr(mark + 1));
  for (size_t at = 0; at <= query.size();) {
    const size_t end = std::min(query.find('&', at), query.size());
    const std::string pair = query.substr(at, end - at);
    const size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      const std::string raw = eq == std::string::npos ? "" : pair.substr(eq + 1);
      std::string out;
      for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '+') {
          out += ' ';
        } else if (raw[i] == '%' && i + 2 < raw.size() && std::isxdigit(uint8_t(raw[i + 1])) &&
                   std::isxdigit(uint8_t(raw[i + 2]))) {
          out += char(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          out += raw[i];
        }
      }
      return out;
    }
    at = end + 1;
  }
  return "";
}

class PreviewServer {
 public:
  PreviewServer(const PreviewSettings& settings, host::HostEnvironment& env,
                const PClip& sourceClip, media::SourceClip& source)
      : settings_(settings), token_(newToken()), env_(env), renderer_(env, sourceClip, source) {
    routes();
  }

  int serve(const std::atomic<bool>& interrupted) {
    const std::string address = settings_.listen.empty() ? "127.0.0.1" : settings_.listen;
    HttpServer server(address, settings_.port);
    hosts_ = allowedHosts(address, server.port());
    const bool anyAddress = address == "127.0.0.1" || address == "0.0.0.0" || address == "::";
    const std::string shown = anyAddress ? hosts_.front() : hosts_.back();
    // Standard output carries the last script alone.
    std::fprintf(stderr, "vantrell: preview at http://%s/?token=%s (Ctrl-C ends it)\n",
                 shown.c_str(), token_.c_str());
    std::fflush(stderr);
    interrupted_ = &interrupted;
    server.run(
        interrupted, [this](const Request& req) { return admitted(req); },
        [this](const Request& req) { return answer(req); });
    printLastScript();
    return 130;
  }

 private:
  using Get = std::function<void(Response&)>;
  using Post = std::function<void(const JsonObject&, Response&)>;
  struct Route {
    Get get;
    Post post;
  };

  // The token comes in its header or, for the page's own address, in the
  // query.
  bool admitted(const Request& req) const {
    if (!hostAllowed(std::string(req[http::field::host]), hosts_)) return false;
    const std::string given = req.count(kTokenHeader) ? std::string(req[kTokenHeader])
                                                      : queryValue(req.target(), "token");
    return tokensEqual(given, token_);
  }

  Response answer(const Request& req) {
    const beast::string_view target = req.target();
    const auto route = routes_.find(std::string(target.substr(0, target.find('?'))));
    if (route == routes_.end()) return reply(http::status::not_found, "", nullptr);
    const bool get = req.method() == http::verb::get, post = req.method() == http::verb::post;
    if (!(get && route->second.get) && !(post && route->second.post)) {
      Response res = reply(http::status::method_not_allowed, "", nullptr);
      res.set(http::field::allow, route->second.get ? "GET" : "POST");
      return res;
    }
    Response res = reply(http::status::ok, "", nullptr);
    try {
      if (get) {
        route->second.get(res);
      } else {
        if (!isJsonContentType(std::string(req[http::field::content_type]))) {
          throw RequestError("the body must be JSON (Content-Type: application/json)");
        }
        route->second.post(JsonObject::parse(req.body()), res);
      }
    } catch (const script::ScriptError& e) {
      fail(res, 422, "script " + std::string(e.what()));
    } catch (const RequestError& e) {
      fail(res, 400, e.what());
    } catch (const JsonError& e) {
      fail(res, 400, e.what());
    } catch (const std::exception& e) {
      fail(res, 422, e.what());
    }
    return res;
  }

  void routes() {
    routes_["/"].get = [this](Response& res) {
      std::string html = pageFile("page.html");
      for (size_t at; (at = html.find("{{TOKEN}}")) != std::string::npos;) {
        html.replace(at, 9, token_);
      }
      res.set(
          "Content-Security-Policy",
          "default-src 'none'; script-src 'self'; style-src 'self'; img-src blob:; "
          "connect-src 'self' blob:; frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
      res.set(http::field::content_type, "text/html; charset=utf-8");
      res.body() = std::move(html);
    };
    routes_["/page.css"].get = [](Response& res) {
      res.set(http::field::content_type, "text/css; charset=utf-8");
      res.body() = pageFile("page.css");
    };
    routes_["/page.js"].get = [](Response& res) {
      res.set(http::field::content_type, "text/javascript; charset=utf-8");
      res.body() = pageFile("page.js");
    };
    routes_["/api/info"].get = [this](Response& res) { setJson(res, infoJson()); };
    routes_["/api/parse"].post = [](const JsonObject& q, Response& res) {
      setJson(res, {{"calls", callsJson(parse(q))}});
    };
    routes_["/api/source"].post = [this](const JsonObject& q, Response& res) {
      std::optional<Rendered> r;
      rendering(
          q, res, [&] { r = renderer_.sourceFrame(q.integer("frame")); },
          [&] { sendJpeg(*r, res); });
    };
    routes_["/api/render"].post = [this](const JsonObject& q, Response& res) {
      const std::vector<script::Call> calls = parse(q);
      const std::string format = q.string("format", "jpeg");
      if (format != "jpeg" && format != "y4m") throw RequestError("format must be jpeg or y4m");
      std::optional<Rendered> r;
      rendering(
          q, res,
          [&] {
            const int frame = q.integer("frame");
            r = renderer_.render(calls, frame);
            res.set("X-Value-Notes", dumpJson(notesJson(calls)));
            const std::optional<double> keyed =
                shareKeyed(calls, frame, q.integer("selected", 0), false);
            if (keyed) res.set("X-Keyed-Fraction", sixPlacesText(*keyed));
          },
          [&] {
            if (format == "y4m") {
              res.set(http::field::content_type, "application/octet-stream");
              res.body() = y4mFrame(r->frame, r->vi, renderer_.source().description());
            } else {
              sendJpeg(*r, res);
            }
            rendered(*q.text("script"));
          });
    };
    routes_["/api/mask"].post = [this](const JsonObject& q, Response& res) {
      const std::vector<script::Call> calls = parse(q);
      std::optional<Rendered> r;
      rendering(
          q, res, [&] { r = renderer_.render(calls, q.integer("frame"), maskCalls(calls)); },
          [&] {
            res.set(http::field::content_type, "application/octet-stream");
            res.body() = maskBits(*r);
          });
    };
    routes_["/api/strip"].post = [this](const JsonObject& q, Response& res) {
      setJson(res, stripJson(parse(q), q.integer("selected", 0)));
    };
    routes_["/api/pick"].post = [this](const JsonObject& q, Response& res) {
      rendering(q, res, [&] {
        const Yuv k = yuvAt(q);
        Json out = yuvJson(k.y, k.u, k.v);
        if (const analysis::RgbConverter* convert = rgbConverter()) {
          addRgb(out, k.y, k.u, k.v, *convert);
        }
        setJson(res, out);
      });
    };
    // The page's readout under the pointer: a pick without the RGB search.
    routes_["/api/yuv"].post = [this](const JsonObject& q, Response& res) {
      rendering(q, res, [&] {
        const Yuv k = yuvAt(q);
        setJson(res, yuvJson(k.y, k.u, k.v));
      });
    };
    // A drag keys the backdrop of the rectangle's colour as --pick does over
    // a range: here the clip's sampled frames and the rectangle's own, or
    // that frame alone when the clip cannot be sampled.
    routes_["/api/region"].post = [this](const JsonObject& q, Response& res) {
      const int n = q.integer("frame");
      const analysis::Rect r{q.integer("x"), q.integer("y"), q.integer("width"),
                             q.integer("height")};
      std::optional<SourceView> source;
      std::optional<analysis::RegionKey> measured;
      rendering(q, res, [&] {
        source = sourceView(n);
        if (!analysis::rectInside(source->view, r)) {
          throw RequestError("the region is outside the frame");
        }
        measured = analysis::measureRegion(source->view, r);
      });
      if (!measured) return;
      // Outside the render slot: the clip's samples take turns with the
      // page's renders, read aside.
      const analysis::FrameSample held = analysis::sampleFrame(source->view, n);
      const std::string alone = whyNotSampled("the key over the clip");
      const analysis::RectKey picked = analysis::keyForRect(
          held, source->view, r,
          alone.empty() ? clipSamples() : std::vector<analysis::FrameSample>(),
          alone.empty() ? ClipSamples::Sample(sampleAside()) : ClipSamples::Sample());
      const analysis::RectColours& c = picked.colours;
      Json colour = {{"u", c.seed >> 8}, {"v", c.seed & 255}, {"share", sixPlaces(c.share)}};
      if (c.second) {
        colour["second"] = {
            {"u", *c.second >> 8}, {"v", *c.second & 255}, {"share", sixPlaces(c.secondShare)}};
      }
      Json out = {{"rectangle",
                   {{"stats", statsJson(measured->stats)},
                    {"key", key(measured->call)},
                    {"colour", colour}}}};
      out.update(keyAcrossJson(picked.frames, picked.key,
                               [this](const analysis::KeyCall& k) { return key(k); }));
      if (!alone.empty()) out["alone"] = alone;
      setJson(res, out);
    };
    routes_["/api/suggest"].post = [this](const JsonObject& q, Response& res) {
      rendering(q, res, [&] {
        const std::optional<analysis::Suggestion> s =
            analysis::suggestKey(sourceView(q.integer("frame")).view);
        if (!s) return setJson(res, {{"found", false}});
        setJson(res, {{"found", true},
                      {"key", key(s->call)},
                      {"stats", statsJson(s->stats)},
                      {"keyedFraction", sixPlaces(s->keyedFraction)}});
      });
    };
    // Not a render of the page's: it reads its frames between them.
    routes_["/api/suggest-clip"].post = [this](const JsonObject&, Response& res) {
      const ClipKeyFound& found = clipSuggestion_.find(
          whyNotSampled("the suggestion for the clip"),
          [this]() -> const std::vector<analysis::FrameSample>& { return clipSamples(); },
          sampleAside());
      setJson(res, clipKeyJson(found, [this](const analysis::KeyCall& k) { return key(k); }));
    };
  }

  // Frame n sampled, read aside between the page's renders.
  ClipSamples::Sample sampleAside() {
    return [this](int n) {
      // A stop need not wait for the rest of the clip.
      if (interrupted_ && interrupted_->load()) throw RequestError("the preview is stopping");
      const RenderSlot::Held held(slot_, RenderSlot::Kind::kAside);
      return analysis::sampleFrame(analysis::viewOf(renderer_.sourceAside(n).frame), n);
    };
  }

  // The clip's sampled frames.
  const std::vector<analysis::FrameSample>& clipSamples() {
    return clipSamples_.get(renderer_.sourceInfo().num_frames, sampleAside());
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
      if (k && analysis::keyFunctionNamed(k->function)->kind == analysis::KeyKind::kMask) {
        return i + 1;
      }
    }
    throw std::runtime_error("the composite needs a mask call (Vantrell) in the script");
  }

  // One bit a pixel, row after row, the first pixel in the top bit: set
  // where the mask is 255 (keyed).
  static std::string maskBits(const Rendered& r) {
    const analysis::PlaneView y = analysis::viewOf(r.frame).y;
    std::string bits((size_t(y.rowSize) * y.height + 7) / 8, '\0');
    size_t at = 0;
    for (int row = 0; row < y.height; ++row) {
      const uint8_t* p = y.data + size_t(row) * y.pitch;
      for (int x = 0; x < y.rowSize; ++x, ++at) {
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
  Json stripJson(const std::vector<script::Call>& calls, int selected) {
    const std::string unavailable = whyNotSampled("the strip");
    if (!unavailable.empty()) return {{"state", "unavailable"}, {"reason", unavailable}};
    const std::vector<int> frames = stripFrames(renderer_.sourceInfo().num_frames, kStripSamples);
    // Names as the host looks them up, without regard to case.
    std::vector<script::Call> named = calls;
    for (script::Call& c : named) {
      for (char& ch : c.name) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    }
    const std::string job = dumpJson(callsJson(named)) + "#" + std::to_string(selected);
    std::optional<Strip::Status> s = strip_.status(job);
    if (!s) {
      bool keyCall;
      {
        const RenderSlot::Held held(slot_, RenderSlot::Kind::kPage);
        renderer_.check(calls);
        keyCall = selected >= 0 && size_t(selected) < calls.size() && keyTest(calls[selected]);
      }
      // A call that keys nothing still ends the job of the one before.
      s = strip_.follow(job, keyCall ? frames : std::vector<int>(), [&] {
        return [this, calls, selected](int n) {
          const RenderSlot::Held held(slot_, RenderSlot::Kind::kAside);
          return *shareKeyed(calls, n, selected, true);
        };
      });
    }
    return stripStatusJson(*s, selected);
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
    if (x < 0 || y < 0 || x >= view.y.rowSize || y >= view.y.height) {
      throw RequestError("the point is outside the frame");
    }
    return {view.y.data[size_t(y) * view.y.pitch + x],
            view.u.data[size_t(y / 2) * view.u.pitch + x / 2],
            view.v.data[size_t(y / 2) * view.v.pitch + x / 2]};
  }

  Json key(const analysis::KeyCall& k) { return keyJson(k, rgbConverter()); }

  // The plug-in's RGB conversion, when it has an RGB form.
  const analysis::RgbConverter* rgbConverter() {
    std::call_once(rgbConverterTried_, [&] {
      if (analysis::loadedKeyFunction(env_, analysis::KeyKind::kSnap, analysis::KeyForm::kRgb)) {
        rgbConverter_ = analysis::pluginRgbConverter(env_);
      }
    });
    return rgbConverter_ ? &*rgbConverter_ : nullptr;
  }

  // What the filters make of values they take only in part, as the command
  // line says it.
  Json notesJson(const std::vector<script::Call>& calls) {
    Json out = Json::array();
    for (const ValueNote& n : valueNotes(env_, calls, rgbConverter())) {
      out.push_back({{"call", n.call},
                     {"argument", n.argument},
                     {"value", n.value},
                     {"used", n.used},
                     {"text", n.text}});
    }
    return out;
  }

  // The key test of a call, as the plug-in reads its arguments; empty
  // for a call that is not one of the key functions.
  std::optional<analysis::KeyCall> keyTest(const script::Call& c) {
    const std::optional<analysis::KeyFunctionCall> k =
        analysis::keyFunctionCall(env_, c.name, c.args, rgbConverter());
    if (!k) return std::nullopt;
    return k->key;
  }

  Json infoJson() {
    const VideoInfo& vi = renderer_.sourceInfo();
    Json out = {{"width", vi.width}, {"height", vi.height}};
    // A clip whose length is found by reading (a pipe) gives the frames read
    // so far, until its end.
    bool complete = false;
    out["frames"] = renderer_.source().framesSoFar(complete);
    out["framesKnown"] = complete;
    out["input"] = settings_.input;
    // Found once: the page asks again while a clip's length is being read.
    std::lock_guard<std::mutex> lock(infoMutex_);
    if (!initial_) {
      initial_ = settings_.script.empty() ? startingScript() : Starting{settings_.script, ""};
    }
    out["script"] = initial_->script;
    if (!initial_->note.empty()) out["scriptNote"] = initial_->note;
    return out;
  }

  struct Starting {
    std::string script;
    std::string note;  // why it is not a suggested key; empty when it is one or was given
  };

  // Without a script given, the page starts from the key suggested for the
  // first frame. The whole clip's would hold the first picture back by its
  // sampled frames' reads: over a second on a few hundred frames of 1080p
  // H.264.
  Starting startingScript() {
    const RenderSlot::Held held(slot_, RenderSlot::Kind::kPage);
    const std::optional<analysis::Suggestion> s =
        analysis::suggestKey(analysis::viewOf(renderer_.sourceFrame(0).frame));
    if (s) return {analysis::maskCallText(s->call), ""};
    return {kDefaultScript,
            "no dominant backdrop colour in frame 0 to suggest a key from, so the script starts "
            "from a stand-in key: drag a rectangle over the backdrop to pick its key"};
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
  // it, so that one picture is encoded while the next renders.
  template <typename Work, typename After>
  void rendering(const JsonObject& q, Response& res, Work work, After after) {
    const std::string client = q.string("client", "");
    if (client.size() > 64) throw RequestError("\"client\" is too long");
    const long long generation = q.integer("generation", 0);
    if (!generations_.note(client, generation)) return stale(res);
    const Admission::Counted counted(inFlight_);
    {
      const RenderSlot::Held held(slot_, RenderSlot::Kind::kPage);
      if (!generations_.current(client, generation)) return stale(res);
      work();
    }
    after();
  }
  template <typename Work>
  void rendering(const JsonObject& q, Response& res, Work work) {
    rendering(q, res, work, [] {});
  }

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

  static void stale(Response& res) {
    res.result(http::status::conflict);
    setJson(res, {{"stale", true}});
  }

  void sendJpeg(const Rendered& r, Response& res) {
    const std::vector<unsigned char> jpeg =
        encodeJpeg(r.frame, r.vi, media::coloursOf(renderer_.source()), kJpegQuality);
    res.set(http::field::content_type, "image/jpeg");
    res.body().assign(jpeg.begin(), jpeg.end());
  }

  PreviewSettings settings_;
  const std::string token_;
  host::HostEnvironment& env_;
  std::map<std::string, Route> routes_;
  std::once_flag rgbConverterTried_;
  std::optional<analysis::RgbConverter> rgbConverter_;
  std::vector<std::string> hosts_;
  std::mutex infoMutex_;
  std::optional<Starting> initial_;
  ClipSamples clipSamples_;
  ClipSuggestion clipSuggestion_;
  Renderer renderer_;
  RenderSlot slot_;
  Admission inFlight_{kInFlight};
  Generations generations_{kMaxClients};
  const std::atomic<bool>* interrupted_ = nullptr;  // set while serving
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
