// Progress of a run on standard error: frames done, the total when known,
// frames per second and the time left.
#pragma once

#include <chrono>
#include <cstdio>

namespace vantrell::tool {

class Progress {
 public:
  // total < 0: unknown.
  Progress(bool enabled, int total, std::FILE* out = stderr);

  void frameDone();
  // Ends the line with the final count and rate.
  void finish();
  // Ends the line as it stands, so that a message can follow on its own.
  void breakLine();

 private:
  void draw(bool final);

  bool enabled_;
  int total_;
  std::FILE* out_;
  int done_ = 0;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point begin_, lastDraw_;
};

}  // namespace vantrell::tool
