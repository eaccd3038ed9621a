/*
 * Measures how much of each frame a script's key call keys while the frames are pulled, then turns
 * the shares into a CSV table or a PNG plot. Report::chooseKeyCall picks the call, Report::apply
 * splits the script there and puts a ShareTap on the call's input, and Report::write reads the
 * result once the run is over. They must run in that order: apply needs the chosen index and write
 * needs what apply set up. Tap and report share one Measured, whose mutex guards the shares and
 * candidate thumbnails while threads record frames in any order.
 */
#include "tools/vantrell/report.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analysis/host_bridge.h"
#include "media/common/media_error.h"
#include "tools/vantrell/contact_sheet.h"
#include "tools/vantrell/options.h"

namespace vantrell::tool {

namespace {

using analysis::KeyCall;

// The picture: a plot as wide as three mask thumbnails side by side.
constexpr int kWidth = 960;
constexpr int kLeft = 84, kRight = 28;
// 960 - 84 - 28 = 848 pixels. The thumbnail boxes follow from it: (848 - 2 * 16) / 3 = 272 wide
// and 272 * 3 / 4 = 204 high.
constexpr int kPlotWidth = kWidth - kLeft - kRight;
constexpr int kPlotHeight = 300;
constexpr int kGap = 16;
constexpr int kThumbBoxWidth = (kPlotWidth - 2 * kGap) / 3;
constexpr int kThumbBoxHeight = kThumbBoxWidth * 3 / 4;
constexpr int kWorst = 3;

// Folds A to Z of the path to lower case but not the ending, so `ending` must be given in lower
// case. "OUT.CSV" matches ".csv".
bool endsWith(const std::string& path, const char* ending) {
  const size_t n = std::strlen(ending);
  if (path.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    const char c = path[path.size() - n + i];
    if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != ending[i]) return false;
  }
  return true;
}

// The mask test of the plug-in's functions, on one pixel.
bool within(int sample, int key, int tolerance) {
  // The difference is taken in 64 bits, so that extreme key or tolerance values cannot overflow.
  // Both comparisons are strict: tolerance 10 accepts differences of -9 to 9, and tolerance 0
  // accepts nothing, not even an equal sample.
  const long long d = static_cast<long long>(sample) - key;
  return d < tolerance && -d < tolerance;
}

struct Thumbnail {
  int width = 0, height = 0;
  std::vector<std::uint8_t> pixels;  // 255 keyed, 0 not
};

// The mask at the centres of a grid of width x height over the frame.
Thumbnail maskThumbnail(const analysis::FrameView& f, const KeyCall& k, int width, int height) {
  Thumbnail t{width, height, std::vector<std::uint8_t>(static_cast<size_t>(width) * height)};
  const int w = f.y.rowSize, h = f.y.height;
  for (int ty = 0; ty < height; ++ty) {
    // The centre of row ty, scaled to the frame in whole numbers. For 1080 rows shown in 153, row
    // 0 reads 1080 / 306 = 3 and row 152 reads 305 * 1080 / 306 = 1076, so y stays below h.
    // Columns work the same way.
    const int y = static_cast<int>((2LL * ty + 1) * h / (2LL * height));
    const std::uint8_t* yr = f.y.data + static_cast<std::ptrdiff_t>(y) * f.y.pitch;
    // The chroma planes have half the luma's resolution both ways, hence y / 2 here and x / 2
    // below.
    const std::uint8_t* ur = f.u.data + static_cast<std::ptrdiff_t>(y / 2) * f.u.pitch;
    const std::uint8_t* vr = f.v.data + static_cast<std::ptrdiff_t>(y / 2) * f.v.pitch;
    for (int tx = 0; tx < width; ++tx) {
      const int x = static_cast<int>((2LL * tx + 1) * w / (2LL * width));
      const bool keyed = within(yr[x], k.y, k.lumaTolerance) &&
                         within(ur[x / 2], k.u, k.chromaTolerance) &&
                         within(vr[x / 2], k.v, k.chromaTolerance);
      t.pixels[static_cast<size_t>(ty) * width + tx] = keyed ? 255 : 0;
    }
  }
  return t;
}

// A candidate for the plot: its absolute frame number, its share and the mask made when it passed,
// since the frame itself is not kept.
struct Worst {
  int frame;
  double share;
  Thumbnail mask;
};

// Lower shares first, then earlier frames: one order whatever the order the
// frames pass in.
bool below(double share, int frame, double thanShare, int thanFrame) {
  return share < thanShare || (share == thanShare && frame < thanFrame);
}

bool worse(double share, int frame, const Worst& than) {
  return below(share, frame, than.share, than.frame);
}

}  // namespace

// Compares each frame with its neighbours through below(), so of two equal shares within reach
// just the earlier can win. With reach 1, shares 0.5, 0.2, 0.4, 0.1 give indices 1 and 3, returned
// as 3, 1. The results are indices into `shares`, not frame numbers.
std::vector<int> dipLowestFrames(const std::vector<double>& shares, int reach, int count) {
  const int n = static_cast<int>(shares.size());
  std::vector<int> found;
  for (int i = 0; i < n; ++i) {
    bool lowest = true;
    for (int m = std::max(0, i - reach); m <= std::min(n - 1, i + reach) && lowest; ++m) {
      lowest = m == i || !below(shares[m], m, shares[i], i);
    }
    if (lowest) found.push_back(i);
  }
  std::sort(found.begin(), found.end(),
            [&](int a, int b) { return below(shares[a], a, shares[b], b); });
  if (found.size() > static_cast<size_t>(count)) found.resize(static_cast<size_t>(count));
  return found;
}

// What the tap gathers, on the pipeline's threads. The plot shows the lowest
// frame of each of the kWorst lowest dips: a frame lower than every frame
// within `reach` of it, so that no two lie in one short dip. Thumbnails are
// made as frames pass, for every frame that may yet be one of those.
struct Report::Measured {
  // Filled in at the end of Report::apply, and read by record() without the lock, so it must be
  // set before frames are recorded and left alone afterwards.
  KeyCall key;
  int start = 0;
  int reach = 1;  // frames either side that a dip's lowest frame is lower than
  int thumbWidth = 1, thumbHeight = 1;
  std::mutex mutex;
  std::vector<double> shares;   // from `start`; -1 where no frame passed yet
  std::map<int, Worst> lowest;  // frames no frame within reach is seen lower than

  void record(int n, const analysis::FrameView& view) {
    if (n < start) return;
    // Measured before the lock is taken, so that threads scan their frames side by side.
    const double share = analysis::keyedFraction(view, key);
    {
      std::lock_guard<std::mutex> lock(mutex);
      const size_t at = static_cast<size_t>(n - start);
      // Frames may pass out of order. A later one grows the vector first, and the gap it leaves
      // stays at -1 until its frames arrive.
      if (shares.size() <= at) shares.resize(at + 1, -1);
      shares[at] = share;
      // This frame's share may beat candidates kept earlier within reach on either side. They are
      // no longer the lowest of their dip and go, with their thumbnails.
      for (auto it = lowest.lower_bound(n - reach); it != lowest.end() && it->first <= n + reach;) {
        it = worse(share, n, it->second) ? lowest.erase(it) : std::next(it);
      }
      // Most of the cost saved is the thumbnail: a frame already beaten returns before one is
      // made. The lock ends with this block, so the mask is drawn without holding up other
      // threads.
      if (!mayBeLowest(n)) return;
    }
    // A frame of the final choice is never outdone, so it is kept at any
    // thread count.
    Worst w{n, share, maskThumbnail(view, key, thumbWidth, thumbHeight)};
    std::lock_guard<std::mutex> lock(mutex);
    // Asked again because other threads may have recorded lower frames while the thumbnail was
    // being made. Without this a beaten frame would enter `lowest` after the erasing pass that
    // should have removed it.
    if (!mayBeLowest(n)) return;
    lowest.emplace(n, std::move(w));
    forgetOutdone();
  }

  // The dips' lowest frames among the first `frames`, the lowest first.
  std::vector<Worst> take(int frames) {
    // The caller must hold the mutex. The final choice is made afresh from the shares, and
    // `lowest` just supplies the pictures.
    std::vector<double> passed(shares.begin(),
                               shares.begin() + std::min<size_t>(shares.size(), frames));
    std::vector<Worst> found;
    for (const int at : dipLowestFrames(passed, reach, kWorst)) {
      const auto it = lowest.find(start + at);
      if (it == lowest.end()) throw std::logic_error("a dip's lowest frame has no thumbnail");
      // The candidate is moved out, mask and all, so take() serves one call.
      found.push_back(std::move(it->second));
    }
    return found;
  }

 private:
  // Returns -1 for a frame that has not passed, whether it lies in a gap or past the end of the
  // vector. Real shares are not negative, so the sign tells the two apart.
  double shareOf(int n) const {
    const size_t at = static_cast<size_t>(n - start);
    return at < shares.size() ? shares[at] : -1;
  }

  // No frame seen within reach of n is lower, nor kWorst dips' lowest frames,
  // known as such, lower than n.
  bool mayBeLowest(int n) const {
    // Needs the mutex held and n's own share already stored, as record() does before asking.
    const double share = shareOf(n);
    for (int m = std::max(start, n - reach); m <= n + reach; ++m) {
      const double other = shareOf(m);
      // Neighbours that have not passed are skipped, so the answer can still turn from true to
      // false as they arrive, but not back.
      if (m != n && other >= 0 && below(other, m, share, n)) return false;
    }
    int lower = 0;
    for (const auto& [m, w] : lowest) {
      // Just settled frames count against n. An unsettled candidate may yet lose to a neighbour,
      // and dropping n on its account could leave too few dips at the end.
      if (below(w.share, m, share, n) && settled(m)) ++lower;
    }
    return lower < kWorst;
  }

  // Every frame within reach of n has passed.
  bool settled(int n) const {
    // Frames before `start` are never measured, so the window is cut there. It is not cut at the
    // run's end, so the last `reach` frames stay unsettled; they remain candidates and take()
    // decides on them.
    for (int m = std::max(start, n - reach); m <= n + reach; ++m) {
      if (shareOf(m) < 0) return false;
    }
    return true;
  }

  // Past kWorst settled dips, a kept frame that is not lower than all of
  // them cannot be shown.
  void forgetOutdone() {
    // A kept frame that is settled is certainly the lowest of its dip, since a lower neighbour
    // would have erased it when it passed.
    std::vector<const Worst*> settledLowest;
    for (const auto& [m, w] : lowest) {
      if (settled(m)) settledLowest.push_back(&w);
    }
    if (settledLowest.size() < kWorst) return;
    // Puts the third lowest settled candidate at index kWorst - 1 without sorting the rest. With
    // settled shares 0.1, 0.2, 0.3 and 0.4 the bar is 0.3.
    std::nth_element(settledLowest.begin(), settledLowest.begin() + (kWorst - 1),
                     settledLowest.end(),
                     [](const Worst* a, const Worst* b) { return worse(a->share, a->frame, *b); });
    const Worst bar = *settledLowest[kWorst - 1];
    for (auto it = lowest.begin(); it != lowest.end();) {
      // The bar is not worse than itself, so it is exempted by number. Unsettled candidates go
      // too: with a bar of 0.3, one at 0.35 already has three certain dips below it, while one at
      // 0.05 stays.
      const bool outdone = it->first != bar.frame && !worse(it->second.share, it->first, bar);
      it = outdone ? lowest.erase(it) : std::next(it);
    }
  }
};

namespace {

// Passes its child's frames on, each measured first.
class ShareTap : public GenericVideoFilter {
 public:
  // The filter holds its own reference to the measurements, so they live as long as either the
  // clip or the report does.
  ShareTap(const PClip& child, std::shared_ptr<Report::Measured> measured)
      : GenericVideoFilter(child), measured_(std::move(measured)) {}

  PVideoFrame AVSC_CC GetFrame(int n, IScriptEnvironment* env) override {
    PVideoFrame f = child->GetFrame(n, env);
    // YV12: the key call applied over the tap refuses all else before any
    // frame passes.
    measured_->record(n, analysis::viewOf(f));
    return f;
  }

 private:
  std::shared_ptr<Report::Measured> measured_;
};

void writeText(const std::string& path, const std::string& text,
               const std::vector<media::FileIdentity>& intact) {
  media::TemporaryFile file(path, intact);
  int err = writeFully(file.fd(), text.data(), text.size());
  // Closed even after a failed write, and before the commit, since a close can report a write
  // error too. The first error is the one told, and the file is committed just when both steps
  // succeeded.
  const int closed = file.close();
  if (err == 0) err = closed;
  if (err == 0) err = file.commit();
  if (err != 0) throw media::MediaError("cannot write '" + path + "': " + std::strerror(err));
}

std::string csvOf(int start, const std::vector<double>& shares) {
  std::string text = "frame,keyed\n";
  // A line takes at most 20 characters for a frame number of ten digits: the number, a comma,
  // eight for a share such as 0.250000 and the line end. Reserving that much avoids growing the
  // string again and again.
  text.reserve(text.size() + shares.size() * 20);
  char line[48];
  for (size_t i = 0; i < shares.size(); ++i) {
    std::snprintf(line, sizeof line, "%lld,%.6f\n", static_cast<long long>(start) + (long long)i,
                  shares[i]);
    text += line;
  }
  return text;
}

// Steps of 1, 2 and 5 times a power of ten, the smallest that gives at most
// `most` steps over `span`, and at least `least`.
double niceStep(double span, int most, double least) {
  // An empty span, as with a single frame, has no logarithm to take, so it gets a step of at least
  // 1.
  if (!(span > 0)) return std::max(least, 1.0);
  const double rough = span / most;
  const double power = std::pow(10.0, std::floor(std::log10(rough)));
  // Used when 5 * power is still too small. For a span of 0.5 and at most 6 steps, rough is 0.083
  // and power 0.01; 0.05 falls short, so the step is 0.1.
  double step = 10 * power;
  for (const double m : {1.0, 2.0, 5.0}) {
    if (m * power >= rough) {
      step = m * power;
      break;
    }
  }
  return std::max(step, least);
}

// Time ticks: seconds in 1-2-5 steps, then minutes and hours.
double timeStep(double span, int most) {
  static const double kSteps[] = {15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 18000, 36000};
  const double step = niceStep(span, most, 0);
  // Below 15 seconds the decimal steps read well. Above, the table takes over: a span of 130 s
  // with at most 9 steps gives 20 from niceStep, but 15 * 9 = 135 covers the span, so the step is
  // 15.
  if (step < 15) return step;
  for (const double s : kSteps) {
    if (s * most >= span) return s;
  }
  // Spans too long for the table keep its largest step and get more than `most` ticks, up to the
  // limit in ticks().
  return kSteps[std::size(kSteps) - 1];
}

std::string timeText(double seconds, double step, bool clock) {
  char text[32];
  if (!clock) {
    // Just enough decimals for the step: 0.5 needs one, 0.01 two. The 1e-9 keeps a logarithm that
    // lands a hair above a whole number from adding a digit.
    const int decimals = step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
    std::snprintf(text, sizeof text, "%.*f", decimals, seconds);
    return text;
  }
  const long long s = std::llround(seconds);
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
  }
  return text;
}

// A frame's time, to the hundredth of a second: "9.96 s", "1:38.96".
std::string momentText(double seconds) {
  char text[40];
  // Rounded before the form is chosen, so that 59.996 s becomes 6000 hundredths and reads
  // "1:00.00" rather than "60.00 s".
  const long long hundredths = std::llround(seconds * 100);
  if (hundredths < 6000) {
    std::snprintf(text, sizeof text, "%.2f s", hundredths / 100.0);
  } else {
    const long long s = hundredths / 100;
    if (s >= 3600) {
      std::snprintf(text, sizeof text, "%lld:%02lld:%02lld.%02lld", s / 3600, s / 60 % 60, s % 60,
                    hundredths % 100);
    } else {
      std::snprintf(text, sizeof text, "%lld:%02lld.%02lld", s / 60, s % 60, hundredths % 100);
    }
  }
  return text;
}

std::string percentText(double share, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f%%", decimals, 100 * share);
  return text;
}

// Decimals enough to tell ticks `step` apart.
int percentDecimals(double step) {
  // The step is a share, so it is first turned into percent: 0.2 needs no decimals, 0.002 is 0.2%
  // and needs one. The limit of 4 matches the smallest share step writePlot asks for, 1e-6 or
  // 0.0001%.
  return std::clamp(static_cast<int>(std::ceil(-std::log10(100 * step) - 1e-9)), 0, 4);
}

struct Colour {
  double r, g, b;
};
constexpr Colour kBackground{0.16, 0.16, 0.18}, kPanel{0.20, 0.20, 0.23}, kGrid{0.31, 0.31, 0.35},
    kText{0.88, 0.88, 0.90}, kDim{0.62, 0.62, 0.66}, kLine{0.42, 0.72, 1.00},
    kMark{1.00, 0.56, 0.26};

void use(cairo_t* cr, const Colour& c, double alpha = 1) {
  cairo_set_source_rgba(cr, c.r, c.g, c.b, alpha);
}

void line(cairo_t* cr, double x0, double y0, double x1, double y1) {
  cairo_move_to(cr, x0, y0);
  cairo_line_to(cr, x1, y1);
  cairo_stroke(cr);
}

// Maps frames and shares to pixels, with 8 pixels free at either side, 10 above the highest share
// and 20 below the lowest. With shares 0 to 1, a share of 0.5 lies at top + 10 + 135. `high` must
// be above `low`, which writePlot sees to by widening a flat range.
struct Plot {
  int first, last;   // frames
  double low, high;  // shares at the bottom and top of the plot
  double left, top;  // the plot's corner
  double x(double frame) const {
    // A single frame has no span to divide by and goes in the middle.
    if (last == first) return left + kPlotWidth / 2.0;
    return left + 8 + (frame - first) * (kPlotWidth - 16) / (last - first);
  }
  double y(double share) const {
    return top + 10 + (high - share) * (kPlotHeight - 30) / (high - low);
  }
};

void drawSeries(cairo_t* cr, const Plot& p, const std::vector<double>& shares) {
  use(cr, kLine);
  cairo_set_line_width(cr, 1.5);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  // A path of one point would draw no line, so a lone frame is a dot.
  if (shares.size() == 1) {
    cairo_arc(cr, p.x(p.first), p.y(shares[0]), 3, 0, 2 * M_PI);
    cairo_fill(cr);
    return;
  }
  // More frames than columns: each column's lowest and highest share.
  const size_t columns = kPlotWidth - 16;
  // The first cairo_line_to of an empty path just sets the starting point, so neither branch needs
  // a cairo_move_to.
  if (shares.size() <= columns) {
    for (size_t i = 0; i < shares.size(); ++i) {
      cairo_line_to(cr, p.x(p.first + static_cast<double>(i)), p.y(shares[i]));
    }
  } else {
    size_t i = 0;
    for (size_t c = 0; c < columns; ++c) {
      // The frames are split as evenly as whole numbers allow and the last column ends at the last
      // frame. For 10000 frames in 832 columns the first takes frames 0 to 11, drawn at their
      // middle, 5.5. Drawing both extremes keeps a dip of one frame visible.
      const size_t end = (c + 1) * shares.size() / columns;
      if (i >= end) continue;
      const auto [lo, hi] = std::minmax_element(shares.begin() + i, shares.begin() + end);
      const double x = p.x(p.first + (static_cast<double>(i) + end - 1) / 2);
      cairo_line_to(cr, x, p.y(*hi));
      cairo_line_to(cr, x, p.y(*lo));
      i = end;
    }
  }
  cairo_stroke(cr);
}

std::string fpsText(const VideoInfo& vi) {
  char text[32];
  // Four significant digits: 24000/1001 reads "23.98 fps". The denominator must not be zero, so
  // callers check it first.
  std::snprintf(text, sizeof text, "%.4g fps", double(vi.fps_numerator) / vi.fps_denominator);
  return text;
}

// The ticks of an axis: multiples of `step` from `from` to `to`.
std::vector<double> ticks(double from, double to, double step) {
  std::vector<double> at;
  // The small allowances keep a tick that rounding puts just outside either end.
  for (double t = std::ceil(from / step - 1e-9) * step; t <= to + step * 1e-9; t += step) {
    // When `from` is 0 the ceil above yields negative zero, which would print as "-0"; rounding
    // left over near zero is cleared the same way.
    at.push_back(std::abs(t) < step * 1e-9 ? 0 : t);
    // A bound on the ticks, whatever the step.
    if (at.size() > 100) break;
  }
  return at;
}

void drawThumbnail(cairo_t* cr, const Thumbnail& t, double left, double top) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, t.width, t.height);
  // A thumbnail that cannot be made is left out, and the rest of the plot is still drawn.
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return;
  }
  // Cairo wants a flush before its pixels are touched directly and mark_dirty afterwards. Rows are
  // `stride` bytes apart, which may be more than the width needs.
  cairo_surface_flush(s);
  unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < t.height; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<size_t>(y) * stride);
    for (int x = 0; x < t.width; ++x) {
      const std::uint32_t g = t.pixels[static_cast<size_t>(y) * t.width + x];
      row[x] = 0xFF000000u | g << 16 | g << 8 | g;
    }
  }
  cairo_surface_mark_dirty(s);
  cairo_set_source_surface(cr, s, left, top);
  cairo_paint(cr);
  // The context holds its own reference to the surface as its source until use() below sets
  // another, so it can be released here.
  cairo_surface_destroy(s);
  use(cr, kGrid);
  cairo_set_line_width(cr, 1);
  // Half a pixel outside the picture, so that the one-pixel frame surrounds the mask without
  // covering it.
  cairo_rectangle(cr, left - 0.5, top - 0.5, t.width + 1, t.height + 1);
  cairo_stroke(cr);
}

// `shares` must not be empty, as its extremes are read and its size divides the mean;
// Report::write checks this. `shares` is indexed from `start`, while the frames in `worst` are
// absolute.
void writePlot(const std::string& path, const std::vector<media::FileIdentity>& intact,
               const std::string& title, const VideoInfo& vi, int start,
               const std::vector<double>& shares, const std::vector<Worst>& worst) {
  const int last = start + static_cast<int>(shares.size()) - 1;
  const bool timed = vi.fps_numerator > 0 && vi.fps_denominator > 0;
  const double fps = timed ? double(vi.fps_numerator) / vi.fps_denominator : 0;

  // Of equal shares this finds the first lowest and the last highest. The first lowest agrees with
  // the tie rule of below(), so the heading and the first mark name the same frame.
  const auto [lowest, highest] = std::minmax_element(shares.begin(), shares.end());
  double low = *lowest, high = *highest;
  // A steady share still gets a readable scale: a percent at least.
  if (high - low < 0.01) {
    // The clamp keeps the widened scale within 0 and 1: a steady 0 is drawn on 0 to 0.01, a steady
    // 0.3 on 0.295 to 0.305.
    const double mid = std::clamp((low + high) / 2, 0.005, 0.995);
    low = mid - 0.005;
    high = mid + 0.005;
  }
  double mean = 0;
  for (const double s : shares) mean += s;
  mean /= static_cast<double>(shares.size());

  // All masks of a run are made at one size, so the first one's height serves for the layout.
  const int thumbHeight = worst.empty() ? 0 : worst.front().mask.height;
  // The extra 36 pixels hold the time axis above the panel. A timed clip with masks 153 high gives
  // a picture of 108 + 300 + 84 + 153 + 36 = 681 rows.
  const int plotTop = timed ? 108 : 72;
  const int plotBottom = plotTop + kPlotHeight;
  const int thumbsTop = plotBottom + 84;
  const int height = thumbsTop + thumbHeight + 36;

  media::TemporaryFile file(path, intact);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, height);
  const SheetDrawing drawing{surface};
  if (const cairo_status_t status = cairo_surface_status(surface)) {
    throw media::MediaError("cannot draw the plot of '" + path +
                            "': " + cairo_status_to_string(status));
  }
  cairo_t* cr = cairo_create(surface);
  use(cr, kBackground);
  cairo_paint(cr);

  use(cr, kText);
  drawSheetText(cr, kLeft, 30, 17, title);
  std::string about = last == start
                          ? "frame " + std::to_string(start)
                          : "frames " + std::to_string(start) + " to " + std::to_string(last);
  if (timed) about += " at " + fpsText(vi);
  about += "; lowest " + percentText(*lowest, 2) + " (frame " +
           std::to_string(start + (lowest - shares.begin())) + "), highest " +
           percentText(*highest, 2) + " (frame " +
           std::to_string(start + (highest - shares.begin())) + "), mean " + percentText(mean, 2);
  use(cr, kDim);
  drawSheetText(cr, kLeft, 52, 13, about);

  const Plot p{start, last, low, high, double(kLeft), double(plotTop)};
  use(cr, kPanel);
  cairo_rectangle(cr, kLeft, plotTop, kPlotWidth, kPlotHeight);
  cairo_fill(cr);
  cairo_set_line_width(cr, 1);

  // Shares: the ticks that fall inside the panel.
  const double perPixel = (high - low) / (kPlotHeight - 30);
  // The panel's margins turned back into shares, so that ticks can use them too, but not beyond 0%
  // or 100%. For shares from 0 to 1 the step is 0.2 and the ticks run from 0% to 100%.
  const double shareTop = std::min(1.0, high + 10 * perPixel);
  const double shareBottom = std::max(0.0, low - 20 * perPixel);
  const double shareStep = niceStep(shareTop - shareBottom, 6, 1e-6);
  const int decimals = percentDecimals(shareStep);
  for (const double s : ticks(shareBottom, shareTop, shareStep)) {
    // A one-pixel line centred on a pixel covers that row alone; on a whole coordinate it would
    // smear over two.
    const double y = std::round(p.y(s)) + 0.5;
    use(cr, kGrid);
    line(cr, kLeft, y, kLeft + kPlotWidth, y);
    use(cr, kText);
    drawSheetText(cr, kLeft - 8, y + 4.5, 12, percentText(s, decimals), 1);
  }
  // Turned a quarter left so the label reads upwards. The restore undoes both move and turn for
  // what follows.
  cairo_save(cr);
  cairo_translate(cr, 24, plotTop + kPlotHeight / 2.0);
  cairo_rotate(cr, -M_PI / 2);
  use(cr, kDim);
  drawSheetText(cr, 0, 0, 13, "share keyed", 0.5);
  cairo_restore(cr);

  // Frames below, their times above.
  const double frameStep = niceStep(last - start, kPlotWidth / 90, 1);
  // At most 848 / 90 = 9 steps, so that labels keep their distance, and a step of at least 1, so
  // that ticks fall on whole frames.
  for (const double f : ticks(start, last, frameStep)) {
    const double x = std::round(p.x(f)) + 0.5;
    use(cr, kGrid);
    line(cr, x, plotTop, x, plotBottom + (timed ? 0 : 4));
    use(cr, kText);
    drawSheetText(cr, x, plotBottom + 18, 12, std::to_string(std::llround(f)), 0.5);
  }
  use(cr, kDim);
  drawSheetText(cr, kLeft + kPlotWidth / 2.0, plotBottom + 40, 13, "frame", 0.5);
  if (timed) {
    const double t0 = start / fps, t1 = last / fps;
    // One frame: its own time, to the hundredth.
    const double step = last == start ? 0.01 : timeStep(t1 - t0, kPlotWidth / 90);
    // The clock form drops fractions, so it is used just when the ticks are whole seconds, and
    // when the plot reaches a minute.
    const bool clock = step >= 1 && t1 >= 60;
    for (const double t : last == start ? std::vector<double>{t0} : ticks(t0, t1, step)) {
      // Time ticks need not fall on a frame; x() takes the fractional position.
      const double x = std::round(p.x(t * fps)) + 0.5;
      use(cr, kGrid);
      line(cr, x, plotTop - 4, x, plotTop);
      use(cr, kText);
      drawSheetText(cr, x, plotTop - 9, 12, timeText(t, step, clock), 0.5);
    }
    use(cr, kDim);
    drawSheetText(cr, kLeft + kPlotWidth / 2.0, plotTop - 30, 13,
                  clock ? "time (m:ss)" : "time (s)", 0.5);
  }

  // The worst frames, then the line over them, then their marks on top.
  use(cr, kMark, 0.35);
  const double dashes[] = {4, 4};
  cairo_set_dash(cr, dashes, 2, 0);
  for (const Worst& w : worst) {
    const double x = std::round(p.x(w.frame)) + 0.5;
    line(cr, x, plotTop, x, plotBottom);
  }
  // Back to solid lines, or the series itself would be dashed.
  cairo_set_dash(cr, nullptr, 0, 0);
  drawSeries(cr, p, shares);
  std::vector<double> labelled;
  for (size_t i = 0; i < worst.size(); ++i) {
    const double x = p.x(worst[i].frame), y = p.y(worst[i].share);
    use(cr, kMark);
    cairo_arc(cr, x, y, 4.5, 0, 2 * M_PI);
    cairo_fill(cr);
    // Numbers of frames too close to tell apart are left to the pictures.
    if (std::none_of(labelled.begin(), labelled.end(),
                     [x](double at) { return std::abs(at - x) < 14; })) {
      // The lowest share lies 20 pixels above the panel's bottom, so its number would land at 299
      // of 300; the limit holds it at 296.
      drawSheetText(cr, x, std::min(y + 19, plotBottom - 4.0), 12, std::to_string(i + 1), 0.5);
      labelled.push_back(x);
    }
  }

  // The worst frames' masks.
  use(cr, kText);
  drawSheetText(cr, kLeft, thumbsTop - 14, 14,
                worst.size() == 1
                    ? "the lowest frame's mask (white: keyed)"
                    : "the masks of the lowest frames of the " + std::to_string(worst.size()) +
                          " lowest dips, a second apart at least (white: keyed)");
  for (size_t i = 0; i < worst.size(); ++i) {
    const Worst& w = worst[i];
    const double cell = kLeft + static_cast<double>(i) * (kThumbBoxWidth + kGap);
    // The integer division keeps the left edge on a whole pixel, so the mask is copied pixel for
    // pixel rather than blended.
    drawThumbnail(cr, w.mask, cell + (kThumbBoxWidth - w.mask.width) / 2, thumbsTop);
    std::string caption = std::to_string(i + 1) + ": frame " + std::to_string(w.frame);
    if (timed) caption += ", " + momentText(w.frame / fps);
    caption += ", " + percentText(w.share, 2) + " keyed";
    use(cr, kText);
    drawSheetText(cr, cell + kThumbBoxWidth / 2.0, thumbsTop + thumbHeight + 22, 13, caption, 0.5);
  }
  cairo_destroy(cr);
  writeSurfacePng(surface, file, path);
}

// Returned rather than thrown, as both chooseKeyCall and apply throw it.
UsageError noKeyCall() {
  return UsageError("--report needs a key call (" + analysis::keyFunctionNames() +
                    ") in the script, whose share keyed it reports");
}

}  // namespace

void Report::checkName(const std::string& path) {
  if (endsWith(path, ".csv") || endsWith(path, ".png")) return;
  throw UsageError("--report '" + path +
                   "' needs a name ending in .csv (a table) or .png (a plot)");
}

Report::Report(std::string path, std::vector<media::FileIdentity> intact)
    : path_(std::move(path)), intact_(std::move(intact)) {}

Report::~Report() = default;

void Report::checkWritable() const {
  media::TemporaryFile::probe(path_, intact_);
}

void Report::chooseKeyCall(const std::vector<script::Call>& calls, host::HostEnvironment& env) {
  std::optional<size_t> mask, snap;
  bool unknown = false;
  for (size_t i = 0; i < calls.size(); ++i) {
    // Remembers a name the environment does not know, for the decision at the end.
    unknown = unknown || !env.FindFunction(calls[i].name);
    const analysis::KeyFunction* f = analysis::findKeyFunction(env, calls[i].name);
    if (!f) continue;
    if (f->kind == analysis::KeyKind::kMask) mask = i;
    if (f->kind == analysis::KeyKind::kSnap) snap = i;
  }
  callCount_ = calls.size();
  // The last mask call wins over snap calls, even later ones: for snap, mask, snap the index is 1.
  // calls.size() stands for no key call and is passed on to apply() when a name was unknown.
  keyIndex_ = mask ? *mask : snap ? *snap : calls.size();
  // A misspelt key call is the script's error, which applying it tells.
  if (keyIndex_ == calls.size() && !unknown) throw noKeyCall();
}

PClip Report::apply(host::HostEnvironment& env, const PClip& source,
                    const std::vector<script::Call>& calls, int start) {
  // No key call was chosen, but a name was unknown. Applying the script lets it raise its own
  // error; should it pass after all, the missing key call is reported.
  if (keyIndex_ >= calls.size()) {
    script::applyScript(env, source, calls);
    throw noKeyCall();
  }
  // Calls before the key call run first, then the tap, then the key call and the rest. With index
  // 2 of 4 calls, the tap measures the output of the second, which is the key call's input.
  const auto split = calls.begin() + static_cast<std::ptrdiff_t>(keyIndex_);
  const PClip before = script::applyScript(env, source, {calls.begin(), split});
  const std::vector<script::Call> rest(split, calls.end());
  vi_ = before->GetVideoInfo();
  measured_ = std::make_shared<Measured>();
  measured_->start = start;
  // A dip's lowest frame is the lowest within a second either side.
  const bool timed = vi_.fps_numerator > 0 && vi_.fps_denominator > 0;
  // The frame rate rounded to frames, and at least 1: 30000/1001 gives 30. A clip without a rate
  // uses 25.
  measured_->reach =
      timed ? std::max(
                  1, static_cast<int>(std::lround(double(vi_.fps_numerator) / vi_.fps_denominator)))
            : 25;
  // The thumbnails fill their box in the frame's shape, a small frame's
  // pixels made larger.
  const double w = std::max(1, vi_.width), h = std::max(1, vi_.height);
  // The smaller ratio makes both sides fit: 1920x1080 becomes 272x153, bound by the width, and
  // 720x576 becomes 255x204, bound by the height.
  const double scale = std::min(kThumbBoxWidth / w, kThumbBoxHeight / h);
  measured_->thumbWidth = std::max(1, static_cast<int>(std::lround(w * scale)));
  measured_->thumbHeight = std::max(1, static_cast<int>(std::lround(h * scale)));
  // Applied first, so that a call the plug-in refuses is the script's error.
  const PClip result = script::applyScript(env, new ShareTap(before, measured_), rest);

  // The key arguments as the plug-in reads them.
  std::optional<analysis::RgbConverter> convert;
  // Key calls may take RGB arguments, so the plug-in's own converter is fetched when its RGB form
  // is loaded.
  if (analysis::loadedKeyFunction(env, analysis::KeyKind::kSnap, analysis::KeyForm::kRgb)) {
    convert = analysis::pluginRgbConverter(env);
  }
  // `rest` begins with the key call, since the script was split there.
  const std::optional<analysis::KeyFunctionCall> k = analysis::keyFunctionCall(
      env, rest.front().name, rest.front().args, convert ? &*convert : nullptr);
  if (!k) throw std::logic_error("the report's key call is no key call");
  key_ = k->key;
  measured_->key = key_;
  callText_ = analysis::keyFunctionCallText(*k);
  return result;
}

// Needs apply() to have run. Works once, as take() moves the thumbnails out.
void Report::write(int frames) {
  const int start = measured_->start;
  std::vector<double> shares;
  std::vector<Worst> worst;
  {
    std::lock_guard<std::mutex> lock(measured_->mutex);
    shares = measured_->shares;
    worst = measured_->take(frames);
  }
  // Cuts off shares past the run and pads a short list with -1, which the loop below turns into an
  // error instead of writing a false share.
  shares.resize(static_cast<size_t>(std::max(frames, 0)), -1);
  for (size_t i = 0; i < shares.size(); ++i) {
    if (shares[i] < 0) {
      throw std::logic_error("frame " + std::to_string(start + i) + " passed unmeasured");
    }
  }
  if (endsWith(path_, ".csv")) {
    writeText(path_, csvOf(start, shares), intact_);
    return;
  }
  // A run without frames still gives a table, with just its heading, but a plot would have no
  // scale.
  if (shares.empty()) throw media::MediaError("cannot plot '" + path_ + "': no frames");
  std::string title = "share keyed by " + callText_;
  if (callCount_ > 1) {
    // Numbered from 1 for the reader, so index 1 of three calls reads "call 2 of 3".
    title += ", call " + std::to_string(keyIndex_ + 1) + " of " + std::to_string(callCount_);
  }
  writePlot(path_, intact_, title, vi_, start, shares, worst);
}

}  // namespace vantrell::tool
