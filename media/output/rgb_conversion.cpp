/*
 * Turns 8-bit 4:2:0 frames into packed RGB, or into the full-range BT.601 YCbCr that JPEG uses.
 * coloursOf settles matrix, range and siting; RgbConverter then picks zimg or the fixed-point
 * PortableConverter once, at construction, and sends each frame there. convertToJpegYcc stays in
 * YCbCr and shares rgbMatrixOf and Upsampler with the portable path. Both converters keep scratch
 * buffers that a conversion overwrites, so one converter serves one thread at a time.
 */
#include "media/output/rgb_conversion.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "media/common/media_error.h"

#ifdef VANTRELL_HAVE_ZIMG
#include <zimg.h>
#endif

namespace vantrell::media {

namespace {

// A row of kNames, which is searched both ways: coloursOf goes from name to matrix, matrixName
// from matrix to the first name listed for it.
struct NamedMatrix {
  const char* name;
  YuvMatrix matrix;
};
// FFmpeg's names; bt470bg and smpte170m are one matrix.
constexpr NamedMatrix kNames[] = {
    {"smpte170m", YuvMatrix::kBt601},     {"bt470bg", YuvMatrix::kBt601},
    {"bt709", YuvMatrix::kBt709},         {"bt2020nc", YuvMatrix::kBt2020},
    {"smpte240m", YuvMatrix::kSmpte240m}, {"fcc", YuvMatrix::kFcc},
};

struct LumaWeights {
  double kr, kb;
};

LumaWeights weightsOf(YuvMatrix m) {
  switch (m) {
    case YuvMatrix::kBt709: return {0.2126, 0.0722};
    case YuvMatrix::kBt2020: return {0.2627, 0.0593};
    case YuvMatrix::kSmpte240m: return {0.212, 0.087};
    case YuvMatrix::kFcc: return {0.30, 0.11};
    case YuvMatrix::kBt601: break;
  }
  return {0.299, 0.114};
}

// R, G and B in 8-bit codes from the codes of Y, U and V:
// R = luma * (Y - lumaOffset) + rv * (V - 128), and so on.
struct RgbMatrix {
  double luma;
  int lumaOffset;
  double rv, gu, gv, bu;
};

// Derives the coefficients from kr and kb; limited range also stretches 219 luma and 224 chroma
// steps to 255. For limited BT.601 this gives luma 1.164, rv 1.596, gu -0.392, gv -0.813 and bu
// 2.017.
RgbMatrix rgbMatrixOf(const YuvColours& c) {
  const auto [kr, kb] = weightsOf(c.matrix);
  const double kg = 1 - kr - kb;
  const double luma = c.fullRange ? 1.0 : 255.0 / 219.0;
  const double chroma = c.fullRange ? 1.0 : 255.0 / 224.0;
  return {luma,
          c.fullRange ? 0 : 16,
          chroma * 2 * (1 - kr),
          -chroma * 2 * kb * (1 - kb) / kg,
          -chroma * 2 * kr * (1 - kr) / kg,
          chroma * 2 * (1 - kb)};
}

// Rounds v to the nearest multiple of 1/2^bits: fixed(1.402, 12) is 5743, from 5742.6.
int fixed(double v, int bits) {
  return static_cast<int>(std::lround(v * (1 << bits)));
}

uint8_t clampByte(int v) {
  return static_cast<uint8_t>(std::clamp(v, 0, 255));
}

struct Planes {
  const uint8_t* y;
  const uint8_t* u;
  const uint8_t* v;
  ptrdiff_t pitchY, pitchUV;
};

Planes planesOf(const PVideoFrame& frame) {
  return {frame->GetReadPtr(PLANAR_Y), frame->GetReadPtr(PLANAR_U), frame->GetReadPtr(PLANAR_V),
          frame->GetPitch(PLANAR_Y), frame->GetPitch(PLANAR_U)};
}

// Chroma at every luma sample of row `y`, times 16, by bilinear weights of
// quarters across and down; `out` holds 2 * ((width + 1) / 2) values.
class Upsampler {
 public:
  Upsampler(int width, int height, ChromaSiting siting)
      : chromaWidth_((width + 1) / 2),
        chromaHeight_((height + 1) / 2),
        centredAcross_(siting == ChromaSiting::kCentre),
        centredDown_(siting != ChromaSiting::kTopLeft),
        column_(chromaWidth_ + 2) {}

  // Buffers for row() need this size, not the luma width: a width of 5 has 3 chroma samples, and
  // row() writes 6 values.
  int outputWidth() const { return 2 * chromaWidth_; }

  // Blends two chroma rows into column_, then neighbours within it. The weights sum to 4 each way,
  // hence the factor of 16: flat chroma of 128 comes out as 2048. The pitch counts bytes whatever
  // In is, so rows are found through byte pointers.
  template <typename In, typename Out>
  void row(const In* plane, ptrdiff_t pitch, int y, Out* out) {
    // With chroma centred down, luma row 2 takes 3 parts of chroma row 1 and 1 of row 0, and luma
    // row 3 takes 3 of row 1 and 1 of row 2. With kTopLeft, row 2 is chroma row 1 alone and row 3
    // is half row 1, half row 2. At the top and bottom the edge row stands in for its missing
    // neighbour.
    const int j = y / 2;
    int below = j, wa = 4, wb = 0;
    if (centredDown_) {
      // Luma row 2j lies a quarter of a chroma row above chroma row j.
      below = y % 2 == 0 ? std::max(j - 1, 0) : std::min(j + 1, chromaHeight_ - 1);
      wa = 3;
      wb = 1;
    } else if (y % 2 == 1) {
      below = std::min(j + 1, chromaHeight_ - 1);
      wa = wb = 2;
    }
    const In* ra = reinterpret_cast<const In*>(reinterpret_cast<const uint8_t*>(plane) + j * pitch);
    const In* rb =
        reinterpret_cast<const In*>(reinterpret_cast<const uint8_t*>(plane) + below * pitch);
    // The row with its edge samples repeated on either side.
    int32_t* col = column_.data() + 1;
    for (int i = 0; i < chromaWidth_; ++i) col[i] = wa * ra[i] + wb * rb[i];
    col[-1] = col[0];
    col[chromaWidth_] = col[chromaWidth_ - 1];
    // Between chroma samples 100 and 200, centred siting puts 125 and 175 at the two luma samples
    // that lie between them. Siting on the left column gives 100 at the first sample's own
    // position and 150 halfway to the next.
    if (centredAcross_) {
      for (int i = 0; i < chromaWidth_; ++i) {
        out[2 * i] = static_cast<Out>(3 * col[i] + col[i - 1]);
        out[2 * i + 1] = static_cast<Out>(3 * col[i] + col[i + 1]);
      }
    } else {
      for (int i = 0; i < chromaWidth_; ++i) {
        out[2 * i] = static_cast<Out>(4 * col[i]);
        out[2 * i + 1] = static_cast<Out>(2 * (col[i] + col[i + 1]));
      }
    }
  }

 private:
  int chromaWidth_, chromaHeight_;
  bool centredAcross_, centredDown_;
  std::vector<int32_t> column_;
};

// Fixed point: luma terms carry 16 fractional bits, chroma coefficients 12,
// applied to chroma times 16.
class PortableConverter {
 public:
  PortableConverter(int width, int height, const YuvColours& c)
      : width_(width),
        height_(height),
        upsampler_(width, height, c.siting),
        u_(upsampler_.outputWidth()),
        v_(upsampler_.outputWidth()) {
    const RgbMatrix m = rgbMatrixOf(c);
    // The 32768 is half of one output code, so the later shift by 16 rounds to nearest. It sits in
    // the luma term because that enters each channel exactly once.
    for (int i = 0; i < 256; ++i) luma_[i] = fixed(m.luma * (i - m.lumaOffset), 16) + 32768;
    rv_ = fixed(m.rv, 12);
    gu_ = fixed(m.gu, 12);
    gv_ = fixed(m.gv, 12);
    bu_ = fixed(m.bu, 12);
  }

  void convert(const Planes& p, uint8_t* rgb, ptrdiff_t stride) {
    for (int y = 0; y < height_; ++y) {
      upsampler_.row(p.u, p.pitchUV, y, u_.data());
      upsampler_.row(p.v, p.pitchUV, y, v_.data());
      const uint8_t* yr = p.y + y * p.pitchY;
      uint8_t* out = rgb + y * stride;
      for (int x = 0; x < width_; ++x, out += 3) {
        // 2048 is neutral chroma, 128 times 16; those 4 bits and the coefficients' 12 match luma's
        // 16. In limited BT.601, Y 16 with V 240 gives cr 1792, times rv_ 6537, which is 178.7
        // codes, so red becomes 179. Sums below 0 or above 255 are normal for some YUV codes and
        // are clamped.
        const int l = luma_[yr[x]], cb = u_[x] - 2048, cr = v_[x] - 2048;
        out[0] = clampByte((l + rv_ * cr) >> 16);
        out[1] = clampByte((l + gu_ * cb + gv_ * cr) >> 16);
        out[2] = clampByte((l + bu_ * cb) >> 16);
      }
    }
  }

 private:
  int width_, height_;
  Upsampler upsampler_;
  std::vector<int16_t> u_, v_;
  int luma_[256];
  int rv_, gu_, gv_, bu_;
};

#ifdef VANTRELL_HAVE_ZIMG

constexpr size_t kZimgAlign = 64;

struct AlignedFree {
  // Memory from aligned_alloc has to go back through free, not delete[].
  void operator()(uint8_t* p) const { std::free(p); }
};
using AlignedBytes = std::unique_ptr<uint8_t[], AlignedFree>;

AlignedBytes alignedBytes(size_t n) {
  // Rounded up to a multiple of the alignment, as aligned_alloc may require: 100 becomes 128. A
  // request for 0 still gets 64 bytes, so null means only failure.
  n = (n + kZimgAlign - 1) / kZimgAlign * kZimgAlign;
  auto* p = static_cast<uint8_t*>(std::aligned_alloc(kZimgAlign, std::max(n, kZimgAlign)));
  if (!p) throw MediaError("out of memory converting a frame to RGB");
  return AlignedBytes(p);
}

ptrdiff_t alignedPitch(int width) {
  return static_cast<ptrdiff_t>((width + kZimgAlign - 1) / kZimgAlign * kZimgAlign);
}

// The pitch counts as well as the pointer, since each row must start on a boundary.
bool aligned(const void* p, ptrdiff_t pitch) {
  return reinterpret_cast<uintptr_t>(p) % 32 == 0 && pitch % 32 == 0;
}

std::string zimgError() {
  char text[256] = "";
  zimg_get_last_error(text, sizeof text);
  return text;
}

zimg_matrix_coefficients_e zimgMatrix(YuvMatrix m) {
  switch (m) {
    case YuvMatrix::kBt709: return ZIMG_MATRIX_BT709;
    case YuvMatrix::kBt2020: return ZIMG_MATRIX_BT2020_NCL;
    case YuvMatrix::kSmpte240m: return ZIMG_MATRIX_ST240_M;
    case YuvMatrix::kFcc: return ZIMG_MATRIX_FCC;
    case YuvMatrix::kBt601: break;
  }
  return ZIMG_MATRIX_BT470_BG;
}

zimg_chroma_location_e zimgSiting(ChromaSiting s) {
  switch (s) {
    case ChromaSiting::kLeft: return ZIMG_CHROMA_LEFT;
    case ChromaSiting::kTopLeft: return ZIMG_CHROMA_TOP_LEFT;
    case ChromaSiting::kCentre: break;
  }
  return ZIMG_CHROMA_CENTER;
}

class ZimgConverter {
 public:
  // Null when zimg cannot take the frame (an odd size, for one).
  static std::unique_ptr<ZimgConverter> make(int width, int height, const YuvColours& c,
                                             std::string* why) {
    zimg_image_format in, out;
    zimg_image_format_default(&in, ZIMG_API_VERSION);
    zimg_image_format_default(&out, ZIMG_API_VERSION);
    in.width = out.width = static_cast<unsigned>(width);
    in.height = out.height = static_cast<unsigned>(height);
    in.pixel_type = out.pixel_type = ZIMG_PIXEL_BYTE;
    // Subsampling is given as a power of two: 1 halves the chroma plane each way.
    in.subsample_w = in.subsample_h = 1;
    in.color_family = ZIMG_COLOR_YUV;
    in.matrix_coefficients = zimgMatrix(c.matrix);
    in.pixel_range = c.fullRange ? ZIMG_RANGE_FULL : ZIMG_RANGE_LIMITED;
    in.chroma_location = zimgSiting(c.siting);
    out.color_family = ZIMG_COLOR_RGB;
    out.matrix_coefficients = ZIMG_MATRIX_RGB;
    out.pixel_range = ZIMG_RANGE_FULL;
    zimg_graph_builder_params params;
    zimg_graph_builder_params_default(&params, ZIMG_API_VERSION);
    // Bilinear chroma and no dither keep this path close to what PortableConverter computes.
    params.resample_filter_uv = ZIMG_RESIZE_BILINEAR;
    params.dither_type = ZIMG_DITHER_NONE;
    zimg_filter_graph* graph = zimg_filter_graph_build(&in, &out, &params);
    size_t tmp = 0;
    if (!graph || zimg_filter_graph_get_tmp_size(graph, &tmp) != ZIMG_ERROR_SUCCESS) {
      *why = zimgError();
      // The error text is fetched first, before another zimg call. The graph may be null here,
      // which the free accepts.
      zimg_filter_graph_free(graph);
      return nullptr;
    }
    return std::unique_ptr<ZimgConverter>(new ZimgConverter(graph, width, height, tmp));
  }

  ~ZimgConverter() { zimg_filter_graph_free(graph_); }

  // Hands zimg the frame's own planes where they are aligned and copies the others, plane by
  // plane. zimg writes separate R, G and B planes, which are then interleaved into the caller's
  // rows.
  void convert(const Planes& p, uint8_t* rgb, ptrdiff_t stride) {
    const int cw = (width_ + 1) / 2, ch = (height_ + 1) / 2;
    zimg_image_buffer_const src;
    std::memset(&src, 0, sizeof src);
    src.version = ZIMG_API_VERSION;
    const uint8_t* from[3] = {p.y, p.u, p.v};
    const ptrdiff_t pitches[3] = {p.pitchY, p.pitchUV, p.pitchUV};
    for (int i = 0; i < 3; ++i) {
      const int w = i == 0 ? width_ : cw, h = i == 0 ? height_ : ch;
      // This mask tells zimg that the buffer holds the whole plane, not a ring of a few lines.
      src.plane[i].mask = ZIMG_BUFFER_MAX;
      if (aligned(from[i], pitches[i])) {
        src.plane[i].data = from[i];
        src.plane[i].stride = pitches[i];
        continue;
      }
      // zimg reads by aligned vectors: a frame of the host's lesser
      // alignment goes through a copy.
      if (!copies_[i]) copies_[i] = alignedBytes(alignedPitch(w) * h);
      // Row by row, because the copy's pitch differs from the frame's; the bytes past w are left
      // unset.
      for (int y = 0; y < h; ++y) {
        std::memcpy(copies_[i].get() + y * alignedPitch(w), from[i] + y * pitches[i], w);
      }
      src.plane[i].data = copies_[i].get();
      src.plane[i].stride = alignedPitch(w);
    }
    zimg_image_buffer dst;
    std::memset(&dst, 0, sizeof dst);
    dst.version = ZIMG_API_VERSION;
    for (int i = 0; i < 3; ++i) {
      dst.plane[i].data = rgbPlanes_[i].get();
      dst.plane[i].stride = alignedPitch(width_);
      dst.plane[i].mask = ZIMG_BUFFER_MAX;
    }
    if (zimg_filter_graph_process(graph_, &src, &dst, tmp_.get(), nullptr, nullptr, nullptr,
                                  nullptr) != ZIMG_ERROR_SUCCESS) {
      throw MediaError("cannot convert a frame to RGB: " + zimgError());
    }
    for (int y = 0; y < height_; ++y) {
      const ptrdiff_t at = y * alignedPitch(width_);
      const uint8_t* r = rgbPlanes_[0].get() + at;
      const uint8_t* g = rgbPlanes_[1].get() + at;
      const uint8_t* b = rgbPlanes_[2].get() + at;
      uint8_t* out = rgb + y * stride;
      for (int x = 0; x < width_; ++x, out += 3) {
        out[0] = r[x];
        out[1] = g[x];
        out[2] = b[x];
      }
    }
  }

 private:
  ZimgConverter(zimg_filter_graph* graph, int width, int height, size_t tmp)
      : graph_(graph), width_(width), height_(height), tmp_(alignedBytes(tmp)) {
    for (auto& plane : rgbPlanes_) plane = alignedBytes(alignedPitch(width) * height);
  }

  zimg_filter_graph* graph_;
  int width_, height_;
  AlignedBytes tmp_;
  AlignedBytes rgbPlanes_[3];
  AlignedBytes copies_[3];
};

#endif

}  // namespace

YuvColours coloursOf(const SourceDescription& source, int width, int height) {
  YuvColours c;
  c.fullRange = source.fullRange;
  // A missing siting and a name not matched below both end as kCentre.
  const std::string siting = source.chromaSiting ? source.chromaSiting : "";
  c.siting = siting == "420mpeg2"   ? ChromaSiting::kLeft
             : siting == "420paldv" ? ChromaSiting::kTopLeft
                                    : ChromaSiting::kCentre;
  // The size decides only until a known name overrides it: 1920x800 and 960x720 start as BT.709,
  // 720x576 as BT.601. A matrix name absent from kNames leaves this guess in place.
  c.matrix = width >= 1280 || height >= 720 ? YuvMatrix::kBt709 : YuvMatrix::kBt601;
  if (source.matrix) {
    for (const NamedMatrix& n : kNames) {
      if (std::strcmp(source.matrix, n.name) == 0) c.matrix = n.matrix;
    }
  }
  return c;
}

YuvColours coloursOf(SourceClip& clip) {
  const VideoInfo& vi = clip.GetVideoInfo();
  return coloursOf(clip.description(), vi.width, vi.height);
}

const char* matrixName(YuvMatrix matrix) {
  for (const NamedMatrix& n : kNames) {
    // The first match wins, so the order of kNames makes BT.601 "smpte170m" rather than "bt470bg".
    if (n.matrix == matrix) return n.name;
  }
  return "smpte170m";
}

bool zimgBuilt() {
#ifdef VANTRELL_HAVE_ZIMG
  return true;
#else
  return false;
#endif
}

// A constructed RgbConverter holds exactly one of the two; usesZimg and convert rely on that.
struct RgbConverter::Impl {
  std::unique_ptr<PortableConverter> portable;
#ifdef VANTRELL_HAVE_ZIMG
  std::unique_ptr<ZimgConverter> zimg;
#endif
};

RgbConverter::RgbConverter(int width, int height, const YuvColours& colours, RgbPath path)
    : impl_(new Impl) {
#ifdef VANTRELL_HAVE_ZIMG
  // Unless kPortable is asked for, zimg is tried first. If it refuses the frame, kZimg throws with
  // its reason, while any other path drops the reason and goes on to the portable converter.
  if (path != RgbPath::kPortable) {
    std::string why;
    impl_->zimg = ZimgConverter::make(width, height, colours, &why);
    if (!impl_->zimg && path == RgbPath::kZimg) {
      throw MediaError("zimg cannot convert a " + std::to_string(width) + "x" +
                       std::to_string(height) + " frame: " + why);
    }
    if (impl_->zimg) return;
  }
#else
  if (path == RgbPath::kZimg) throw MediaError("the program was built without zimg");
#endif
  impl_->portable = std::make_unique<PortableConverter>(width, height, colours);
}

RgbConverter::~RgbConverter() = default;

bool RgbConverter::usesZimg() const {
  return !impl_->portable;
}

void RgbConverter::convert(const PVideoFrame& frame, uint8_t* rgb, ptrdiff_t stride) {
  const Planes p = planesOf(frame);
#ifdef VANTRELL_HAVE_ZIMG
  if (impl_->zimg) return impl_->zimg->convert(p, rgb, stride);
#endif
  impl_->portable->convert(p, rgb, stride);
}

void convertToJpegYcc(const PVideoFrame& frame, const VideoInfo& vi, const YuvColours& colours,
                      JpegPlanes& out) {
  const int width = vi.width, height = vi.height;
  const int cw = (width + 1) / 2, ch = (height + 1) / 2;
  const Planes p = planesOf(frame);
  if (colours.matrix == YuvMatrix::kBt601 && colours.fullRange) {
    // The source already is JPEG's YCbCr, so out borrows the frame's planes and pitches: they are
    // valid only while the frame lives, and out.bytes is left untouched.
    out.planes[0] = p.y;
    out.planes[1] = p.u;
    out.planes[2] = p.v;
    out.strides[0] = static_cast<int>(p.pitchY);
    out.strides[1] = out.strides[2] = static_cast<int>(p.pitchUV);
    return;
  }
  // JPEG's YCbCr of the source's RGB: the source's matrix, then BT.601's
  // full-range one. Its chroma depends on the source's chroma alone.
  const RgbMatrix m = rgbMatrixOf(colours);
  const double yr = 0.299, yg = 0.587, yb = 0.114;
  // What one code of U or V adds to JPEG's luma. The source's Y adds equally to R, G and B, so it
  // cancels in B - luma and R - luma. For full-range BT.709, lu is 0.102 and lv 0.196.
  const double lu = yg * m.gu + yb * m.bu, lv = yr * m.rv + yg * m.gv;
  const double cbu = (m.bu - lu) / 1.772, cbv = -lv / 1.772;
  const double cru = -lu / 1.402, crv = (m.rv - lv) / 1.402;

  // Three planes end to end without padding: a 5x3 frame takes 15 bytes of luma and 6 for each
  // chroma plane. A later resize may move them, so pointers from an earlier call do not last.
  out.bytes.resize(static_cast<size_t>(width) * height + 2 * static_cast<size_t>(cw) * ch);
  uint8_t* yo = out.bytes.data();
  uint8_t* cbo = yo + static_cast<size_t>(width) * height;
  uint8_t* cro = cbo + static_cast<size_t>(cw) * ch;
  out.planes[0] = yo;
  out.planes[1] = cbo;
  out.planes[2] = cro;
  out.strides[0] = width;
  out.strides[1] = out.strides[2] = cw;

  int cbU[256], cbV[256], crU[256], crV[256];
  for (int i = 0; i < 256; ++i) {
    // Only the U tables carry the offset of 128 and the rounding half, so each sum below holds
    // them once. With limited BT.601, U 200 and V 128 give a Cb of 210.
    cbU[i] = fixed(128 + cbu * (i - 128), 16) + 32768;
    cbV[i] = fixed(cbv * (i - 128), 16);
    crU[i] = fixed(128 + cru * (i - 128), 16) + 32768;
    crV[i] = fixed(crv * (i - 128), 16);
  }
  for (int y = 0; y < ch; ++y) {
    const uint8_t* u = p.u + y * p.pitchUV;
    const uint8_t* v = p.v + y * p.pitchUV;
    for (int x = 0; x < cw; ++x) {
      cbo[y * cw + x] = clampByte((cbU[u[x]] + cbV[v[x]]) >> 16);
      cro[y * cw + x] = clampByte((crU[u[x]] + crV[v[x]]) >> 16);
    }
  }

  // Luma's share of the change of matrix depends on chroma alone: it is
  // worked out at chroma's size (12 fractional bits) and upsampled (16).
  int shiftU[256], shiftV[256];
  // Tested on the rounded tables, not on lu and lv, which floating point may leave a hair off
  // zero. Limited BT.601 ends with no shifts, so luma needs just a 256-entry table and no
  // upsampling.
  bool shifts = false;
  for (int i = 0; i < 256; ++i) {
    shiftU[i] = fixed(lu * (i - 128), 12);
    shiftV[i] = fixed(lv * (i - 128), 12);
    shifts = shifts || shiftU[i] != 0 || shiftV[i] != 0;
  }
  // Subtracting lumaRounded removes the offset and adds half a code at once. In limited range the
  // scale is 76309, and Y 126 becomes 128.
  const int lumaScale = fixed(m.luma, 16), lumaRounded = m.lumaOffset * lumaScale - 32768;
  if (!shifts) {
    uint8_t luma[256];
    for (int i = 0; i < 256; ++i) luma[i] = clampByte((i * lumaScale - lumaRounded) >> 16);
    for (int y = 0; y < height; ++y) {
      const uint8_t* row = p.y + y * p.pitchY;
      uint8_t* o = yo + static_cast<size_t>(y) * width;
      for (int x = 0; x < width; ++x) o[x] = luma[row[x]];
    }
    return;
  }
  // 32 bits are needed: at 12 fractional bits a shift of 9 codes is already 36864, past int16_t.
  std::vector<int32_t> shift(static_cast<size_t>(cw) * ch);
  for (int y = 0; y < ch; ++y) {
    const uint8_t* u = p.u + y * p.pitchUV;
    const uint8_t* v = p.v + y * p.pitchUV;
    int32_t* s = shift.data() + static_cast<size_t>(y) * cw;
    for (int x = 0; x < cw; ++x) s[x] = shiftU[u[x]] + shiftV[v[x]];
  }
  Upsampler up(width, height, colours.siting);
  std::vector<int32_t> upsampled(up.outputWidth());
  for (int y = 0; y < height; ++y) {
    up.row(shift.data(), static_cast<ptrdiff_t>(cw) * sizeof(int32_t), y, upsampled.data());
    const uint8_t* row = p.y + y * p.pitchY;
    const int32_t* d = upsampled.data();
    uint8_t* o = yo + static_cast<size_t>(y) * width;
    // Stops at width, leaving out the extra upsampled value of an odd width. In full-range BT.709,
    // Y 100 amid flat U 128 and V 178 gains 9.8 codes and becomes 110.
    for (int x = 0; x < width; ++x) {
      o[x] = clampByte((row[x] * lumaScale - lumaRounded + d[x]) >> 16);
    }
  }
}

}  // namespace vantrell::media
