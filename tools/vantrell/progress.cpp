/*
 * Draws one progress line that rewrites itself, at most every 250 ms from frameDone() and a last
 * time from finish(). drawn_ records whether a line is open, so that breakLine() ends it once.
 */
#include "tools/vantrell/progress.h"

namespace vantrell::tool {

namespace {

constexpr auto kInterval = std::chrono::milliseconds(250);

}  // namespace

Progress::Progress(bool enabled, int total, std::FILE* out)
    : enabled_(enabled),
      total_(total),
      out_(out),
      begin_(std::chrono::steady_clock::now()),
      lastDraw_(begin_) {}

void Progress::frameDone() {
  // Counted even when disabled; only the drawing is left out.
  ++done_;
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - lastDraw_ < kInterval) return;
  lastDraw_ = now;
  draw(false);
}

void Progress::finish() {
  if (!enabled_) return;
  draw(true);
  std::fputc('\n', out_);
  std::fflush(out_);
  drawn_ = false;
}

void Progress::breakLine() {
  if (!enabled_ || !drawn_) return;
  std::fputc('\n', out_);
  std::fflush(out_);
  drawn_ = false;
}

void Progress::draw(bool final) {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin_).count();
  const double fps = seconds > 0 ? done_ / seconds : 0;
  char line[160];
  int len;
  if (total_ >= 0) {
    len = std::snprintf(line, sizeof line, "frame %d/%d, %.1f fps", done_, total_, fps);
  } else {
    len = std::snprintf(line, sizeof line, "frame %d, %.1f fps", done_, fps);
  }
  if (final) {
    std::snprintf(line + len, sizeof line - len, ", %.2f s", seconds);
  } else if (total_ >= 0 && fps > 0) {
    // Rounded to the nearest second: 100 frames at 24 fps is 4.17, shown as "0:04 left".
    const int left = static_cast<int>((total_ - done_) / fps + 0.5);
    std::snprintf(line + len, sizeof line - len, ", %d:%02d left", left / 60, left % 60);
  }
  // The return goes back to the start of the line, and the padding to 60 columns covers a longer
  // text drawn before.
  std::fprintf(out_, "\r%-60s", line);
  std::fflush(out_);
  drawn_ = true;
}

}  // namespace vantrell::tool
