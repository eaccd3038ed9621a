// What the host-side harnesses share: one environment with the built plug-in
// loaded, a small source clip, and the rule that a failure must reach the
// user as one line of text.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/host_environment.h"
#include "host/memory_clip.h"

namespace vantrell::fuzz {

[[noreturn]] inline void finding(const std::string& what) {
  std::fprintf(stderr, "finding: %s\n", what.c_str());
  std::abort();
}

// Loaded once: loading per input would measure the dynamic loader.
inline host::HostEnvironment& pluginHost() {
  static host::HostEnvironment* env = [] {
    auto* e = new host::HostEnvironment();
    e->LoadPlugin(VANTRELL_PLUGIN_PATH);
    return e;
  }();
  return *env;
}

// A 6x4 clip of three frames with samples near a common key, so that filters
// applied by a fuzzed call do real work.
inline PClip smallSource(unsigned pixelType = VideoInfo::CS_YV12) {
  const VideoInfo vi = host::makeVideoInfo(pixelType, 6, 4, 3);
  return new host::MemoryClip(vi, [vi](int n) {
    host::PlaneData p;
    p.y.resize(static_cast<size_t>(host::planeRowSize(vi, PLANAR_Y)) *
               host::planeHeight(vi, PLANAR_Y));
    for (size_t i = 0; i < p.y.size(); ++i) p.y[i] = static_cast<uint8_t>(78 + (i * 7 + n) % 9);
    if (vi.IsYV12()) {
      p.u.assign(static_cast<size_t>(host::planeRowSize(vi, PLANAR_U)) *
                     host::planeHeight(vi, PLANAR_U),
                 90);
      p.v.assign(p.u.size(), 238);
    }
    return p;
  });
}

inline void expectOneLine(const char* kind, const std::string& text) {
  if (text.empty()) finding(std::string(kind) + " with an empty message");
  if (text.find('\n') != std::string::npos) finding(std::string(kind) + " of several lines: " + text);
}

}  // namespace vantrell::fuzz
