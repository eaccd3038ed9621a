/*
 * Prints to standard output what the plug-in offers and what clip a run would give. printList
 * writes one line for each registered function. printInfo goes from size and frame range to rate,
 * aspect and field order, then adds colour details for YV12 clips alone; lines about a conversion
 * or rotation appear only when the source had one.
 */
#include "tools/vantrell/clip_description.h"

#include <climits>
#include <cstdio>

#include "host/pixel_type.h"
#include "host/signature.h"

namespace vantrell::tool {

namespace {

// The clip's own flags come first; the source's order is asked only when neither is set, to tell
// unknown from progressive.
const char* fieldOrderName(const VideoInfo& vi, media::FieldOrder source) {
  if (vi.IsTFF()) return "top field first";
  if (vi.IsBFF()) return "bottom field first";
  return source == media::FieldOrder::kUnknown ? "unknown" : "progressive";
}

const char* sitingName(const std::string& siting) {
  if (siting == "420mpeg2") return "420mpeg2 (left)";
  if (siting == "420paldv") return "420paldv (top left)";
  return "420jpeg (centred)";
}

}  // namespace

void printList(const host::HostEnvironment& env, const std::string& path,
               const std::string& description) {
  std::printf("%s: %s\n", path.c_str(), description.c_str());
  for (const host::FunctionEntry& f : env.Functions()) {
    const std::string form = host::callForm(f.name, f.params);
    std::printf("  %-42s signature \"%s\"\n", form.c_str(), f.params.c_str());
  }
}

void printInfo(const VideoInfo& vi, bool countKnown, int start, int end,
               const media::SourceDescription& source) {
  std::printf("Width: %d\nHeight: %d\nPixel type: %s\n", vi.width, vi.height,
              host::pixelTypeName(vi).c_str());
  // Zero means no turn; a value other than 90 and 180 is worded as counter-clockwise.
  if (source.turnedDegrees) {
    const char* turn = source.turnedDegrees == 90    ? "a quarter turn clockwise"
                       : source.turnedDegrees == 180 ? "a half turn"
                                                     : "a quarter turn counter-clockwise";
    std::printf("Stored size: %dx%d, turned upright by the file's rotation, %s, as it is read\n",
                source.storedWidth, source.storedHeight, turn);
  }
  if (!source.convertedFrom.empty()) {
    std::printf("Source pixel format: %s, converted as it is read\n", source.convertedFrom.c_str());
  }
  // With 100 frames known, 0 to 99 prints the plain count, and 10 to 19 prints "10 (10 to 19 of
  // 100)".
  const bool whole = start == 0 && countKnown && end == vi.num_frames - 1;
  if (whole) {
    std::printf("Frames: %d\n", vi.num_frames);
  } else if (countKnown) {
    std::printf("Frames: %d (%d to %d of %d)\n", end - start + 1, start, end, vi.num_frames);
  } else if (end < INT_MAX - 1) {
    // An end below the open-end mark gives a count, which the input may still fall short of.
    std::printf("Frames: %d (%d to %d, if the input holds them)\n", end - start + 1, start, end);
  } else if (start > 0) {
    std::printf("Frames: from %d, unknown until the input ends\n", start);
  } else {
    std::printf("Frames: unknown until the input ends\n");
  }
  // 30000/1001 prints as 29.970 fps, and a zero denominator as 0.000 instead of dividing by zero.
  const double fps = vi.fps_denominator ? double(vi.fps_numerator) / vi.fps_denominator : 0;
  std::printf("Frame rate: %u/%u (%.3f fps)\n", vi.fps_numerator, vi.fps_denominator, fps);
  if (source.aspectNumerator > 0 && source.aspectDenominator > 0) {
    std::printf("Sample aspect ratio: %d:%d\n", source.aspectNumerator, source.aspectDenominator);
  } else {
    std::printf("Sample aspect ratio: unknown\n");
  }
  std::printf("Field order: %s\n", fieldOrderName(vi, source.fieldOrder));
  if (!vi.IsYV12()) return;
  std::printf("Colour range: %s\n", source.fullRange ? "full (0-255)" : "limited (16-235)");
  if (source.matrix) std::printf("Matrix: %s\n", source.matrix);
  std::printf("Chroma siting: %s\n", sitingName(source.chromaSiting));
}

}  // namespace vantrell::tool
