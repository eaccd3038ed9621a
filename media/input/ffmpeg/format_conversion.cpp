#include "media/input/ffmpeg/format_conversion.h"

#include <zimg.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "media/common/media_error.h"

extern "C" {
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
}

namespace vantrell::media {

namespace {

enum class Family { kYuv, kGrey, kRgb };

// What the conversion needs of a pixel format.
struct Layout {
  const AVPixFmtDescriptor* desc = nullptr;
  Family family = Family::kYuv;
  int colours = 3;  // components, alpha left out
  int depth = 8;
  int log2w = 0, log2h = 0;  // chroma subsampling
  // Each colour component alone in its plane, samples of one or two bytes
  // in the machine's order: zimg reads the decoder's planes themselves.
  bool planar = false;
};

std::optional<Layout> layoutOf(int format) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
  if (!d) return std::nullopt;
  const uint64_t refused = AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM |
                           AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BAYER | AV_PIX_FMT_FLAG_FLOAT;
  if ((d->flags & refused) || std::strncmp(d->name, "xyz", 3) == 0) return std::nullopt;
  Layout l;
  l.desc = d;
  if (d->nb_components == 1 || d->nb_components == 2) {
    l.family = Family::kGrey;
    l.colours = 1;
  } else if (d->nb_components == 3 || d->nb_components == 4) {
    l.family = (d->flags & AV_PIX_FMT_FLAG_RGB) ? Family::kRgb : Family::kYuv;
  } else {
    return std::nullopt;
  }
  l.depth = d->comp[0].depth;
  if (l.depth < 8 || l.depth > 16) return std::nullopt;
  if (l.family == Family::kYuv) {
    l.log2w = d->log2_chroma_w;
    l.log2h = d->log2_chroma_h;
    if (l.log2w > 1 || l.log2h > 1) return std::nullopt;
  }
  const int bytes = l.depth > 8 ? 2 : 1;
  l.planar = (d->flags & AV_PIX_FMT_FLAG_PLANAR) != 0;
#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
  if (bytes == 2 && !(d->flags & AV_PIX_FMT_FLAG_BE)) l.planar = false;
#else
  if (bytes == 2 && (d->flags & AV_PIX_FMT_FLAG_BE)) l.planar = false;
#endif
  for (int c = 0; c < l.colours; ++c) {
    const AVComponentDescriptor& comp = d->comp[c];
    if (comp.depth != l.depth) return std::nullopt;
    if (comp.step != bytes || comp.offset != 0 || comp.shift != 0) l.planar = false;
    for (int other = 0; other < c; ++other) {
      if (d->comp[other].plane == comp.plane) l.planar = false;
    }
  }
  return l;
}

bool is8Bit420(int format) {
  return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P;
}

const char* subsamplingName(const Layout& l) {
  if (l.family == Family::kRgb) return "RGB";
  if (l.family == Family::kGrey) return "grey";
  if (l.log2w && l.log2h) return "4:2:0";
  if (l.log2w) return "4:2:2";
  return l.log2h ? "4:4:0" : "4:4:4";
}

// Where subsampled chroma sits across and down, and so the 4:2:0 siting
// that keeps it. Unspecified 4:2:0 is centred, as the reader takes 8-bit
// 4:2:0; unspecified 4:2:2 is cosited with the left sample, as BT.601 and
// BT.709 video is, unless it is full range, as JPEG is, which centres it.
const char* sitingOf(const Layout& l, int location, bool fullRange) {
  if (!l.log2w) return "420jpeg";
  switch (location) {
    case AVCHROMA_LOC_LEFT: return "420mpeg2";
    case AVCHROMA_LOC_TOPLEFT: return l.log2h ? "420paldv" : "420mpeg2";
    case AVCHROMA_LOC_BOTTOMLEFT: return "420mpeg2";
    case AVCHROMA_LOC_UNSPECIFIED: return l.log2h || fullRange ? "420jpeg" : "420mpeg2";
    default: return "420jpeg";
  }
}

zimg_chroma_location_e zimgSiting(const char* siting) {
  if (std::strcmp(siting, "420mpeg2") == 0) return ZIMG_CHROMA_LEFT;
  if (std::strcmp(siting, "420paldv") == 0) return ZIMG_CHROMA_TOP_LEFT;
  return ZIMG_CHROMA_CENTER;
}

std::string zimgError() {
  char text[256] = "";
  zimg_get_last_error(text, sizeof text);
  return text;
}

constexpr size_t kAlign = 64;

struct AlignedFree {
  void operator()(void* p) const { std::free(p); }
};

size_t alignedSize(size_t n) {
  return (n + kAlign - 1) / kAlign * kAlign;
}

bool aligned(const void* p, ptrdiff_t pitch) {
  return reinterpret_cast<uintptr_t>(p) % 32 == 0 && pitch % 32 == 0;
}

// Rounds half up, without dither, and clamps: the same bytes on every run.
inline uint8_t quantize(float v, float scale, float offset) {
  const float x = std::min(std::max(v * scale + offset + 0.5f, 0.0f), 255.0f);
  return static_cast<uint8_t>(static_cast<int>(x));
}

// Rows as free functions over their own arguments, so that the compiler
// sees that the bytes written alias nothing it reads, and vectorizes.
void quantizeRow(const float* from, uint8_t* to, int n, float scale, float offset) {
  for (int x = 0; x < n; ++x) to[x] = quantize(from[x], scale, offset);
}

void quantizeMeanOf2(const float* a, const float* b, uint8_t* to, int n, float scale) {
  for (int x = 0; x < n; ++x) to[x] = quantize((a[x] + b[x]) * 0.5f, scale, 128);
}

// Pairs of columns of two rows; a last column alone, of an odd width.
void quantizeMeanOf4(const float* a, const float* b, uint8_t* to, int width, float scale) {
  const int pairs = width / 2;
  for (int x = 0; x < pairs; ++x) {
    to[x] = quantize(((a[2 * x] + a[2 * x + 1]) + (b[2 * x] + b[2 * x + 1])) * 0.25f, scale, 128);
  }
  if (width % 2) {
    const int l = width - 1;
    to[pairs] = quantize(((a[l] + a[l]) + (b[l] + b[l])) * 0.25f, scale, 128);
  }
}

}  // namespace

bool convertsFormat(int pixelFormat) {
  return !is8Bit420(pixelFormat) && layoutOf(pixelFormat).has_value();
}

struct FormatConversion::Impl {
  Layout layout;
  int width = 0, height = 0;
  // What zimg works on: the frame widened or heightened by a sample where
  // its chroma is subsampled across an odd size.
  unsigned zimgWidth = 0, zimgHeight = 0;
  zimg_filter_graph* graph = nullptr;
  std::unique_ptr<void, AlignedFree> tmp;
  // The decoder's planes, copied where zimg cannot read them as they are.
  std::unique_ptr<void, AlignedFree> copies[3];
  ptrdiff_t copyPitch[3] = {};
  bool copyWords = false;
  // zimg's rows of float Y, U, V, in a ring `mask` + 1 rows deep.
  std::unique_ptr<void, AlignedFree> rows[3];
  ptrdiff_t rowPitch[3] = {};
  unsigned mask = 0;
  float lumaScale = 219, lumaOffset = 16, chromaScale = 224;
  // Woven fields: chroma rows alternate between them, each from its own.
  bool fields = false;
  int nextChroma = 0;
  Planes420 out;

  ~Impl() { zimg_filter_graph_free(graph); }

  static void* allocate(size_t bytes) {
    void* p = std::aligned_alloc(kAlign, std::max(alignedSize(bytes), kAlign));
    if (!p) throw MediaError("out of memory converting a frame to 8-bit 4:2:0");
    return p;
  }

  int planeWidth(int c) const { return c == 0 ? static_cast<int>(zimgWidth) : chromaWidth(); }
  int planeHeight(int c) const { return c == 0 ? static_cast<int>(zimgHeight) : chromaHeight(); }
  int chromaWidth() const { return static_cast<int>(zimgWidth >> layout.log2w); }
  int chromaHeight() const { return static_cast<int>(zimgHeight >> layout.log2h); }
  int outputChromaPlanes() const { return layout.family == Family::kGrey ? 0 : 3; }

  const float* row(int c, int y) const {
    return reinterpret_cast<const float*>(static_cast<const uint8_t*>(rows[c].get()) +
                                          (static_cast<unsigned>(y) & mask) * rowPitch[c]);
  }

  // Copies component c into its own plane, the extra column or row repeating
  // the edge.
  const uint8_t* copyOf(const SourcePlanes& in, int c) {
    const AVPixFmtDescriptor* d = layout.desc;
    const int w = c == 0 ? width : (width + (1 << layout.log2w) - 1) >> layout.log2w;
    const int h = c == 0 ? height : (height + (1 << layout.log2h) - 1) >> layout.log2h;
    const int pw = planeWidth(c), ph = planeHeight(c);
    const size_t bytes = copyWords ? 2 : 1;
    if (!copies[c]) {
      copyPitch[c] = static_cast<ptrdiff_t>(alignedSize(pw * bytes));
      copies[c].reset(allocate(static_cast<size_t>(copyPitch[c]) * ph));
    }
    uint8_t* base = static_cast<uint8_t*>(copies[c].get());
    const uint8_t* data[4];
    int linesize[4];
    for (int i = 0; i < 4; ++i) {
      data[i] = in.data[i];
      linesize[i] = static_cast<int>(in.pitch[i]);
    }
    for (int y = 0; y < h; ++y) {
      uint8_t* dst = base + y * copyPitch[c];
      if (layout.planar) {
        std::memcpy(dst, in.data[d->comp[c].plane] + y * in.pitch[d->comp[c].plane], w * bytes);
      } else {
        av_read_image_line2(dst, data, linesize, d, 0, y, c, w, 0, 2);
      }
      if (pw > w) std::memcpy(dst + w * bytes, dst + (w - 1) * bytes, bytes);
    }
    for (int y = h; y < ph; ++y) {
      std::memcpy(base + y * copyPitch[c], base + (h - 1) * copyPitch[c], pw * bytes);
    }
    return base;
  }

  // Luma rows [i, i + 2^log2h) are out of zimg, and their chroma.
  void pack(unsigned i) {
    const int first = static_cast<int>(i);
    const int group = 1 << (layout.family == Family::kYuv ? layout.log2h : 0);
    for (int y = first; y < first + group && y < height; ++y) {
      quantizeRow(row(0, y), out.data[0] + y * out.pitch[0], width, lumaScale, lumaOffset);
    }
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    if (layout.family == Family::kGrey) {
      if (first % 2 == 1 || first == height - 1) {
        for (int c = 1; c < 3; ++c) std::memset(out.data[c] + (first / 2) * out.pitch[c], 128, cw);
      }
      return;
    }
    if (layout.log2h) {
      if (first / 2 < ch) chromaRow(first / 2, first / 2, first / 2);
      return;
    }
    if (!fields) {
      if (first % 2 == 1 || first == height - 1) chromaRow(first / 2, first - first % 2, first);
      return;
    }
    // Chroma row c is of field c % 2, from that field's rows 2c - c % 2 and
    // two below, which are out once the group of four rows is.
    if (first % 4 != 3 && first != height - 1) return;
    const int last = first == height - 1 ? ch - 1 : first / 2;
    for (; nextChroma <= last; ++nextChroma) {
      const int top = 2 * nextChroma - nextChroma % 2;
      chromaRow(nextChroma, top, top + 2 < height ? top + 2 : top);
    }
  }

  // 4:2:0 chroma row `at` from the mean of chroma rows `top` and `bottom`
  // (or the one row of 4:2:0 sources), across as the source is subsampled.
  void chromaRow(int at, int top, int bottom) {
    const int cw = (width + 1) / 2;
    for (int c = 1; c < 3; ++c) {
      const float* a = row(c, top);
      const float* b = row(c, bottom);
      uint8_t* to = out.data[c] + at * out.pitch[c];
      if (layout.log2w) {
        quantizeMeanOf2(a, b, to, cw, chromaScale);
      } else {
        quantizeMeanOf4(a, b, to, width, chromaScale);
      }
    }
  }

  // Rows come whole from a graph that only changes depth, range and
  // matrix; a part of a row would leave chroma pairs split, and fails.
  static int packRows(void* user, unsigned i, unsigned left, unsigned right) {
    Impl& m = *static_cast<Impl*>(user);
    if (left != 0 || right != m.zimgWidth) return 1;
    m.pack(i);
    return 0;
  }
};

FormatConversion::FormatConversion(int width, int height, const SourceFormat& source)
    : impl_(new Impl) {
  const std::optional<Layout> found = layoutOf(source.pixelFormat);
  if (!found || is8Bit420(source.pixelFormat)) {
    const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(source.pixelFormat));
    throw MediaError("cannot convert pixel format " + std::string(name ? name : "unknown") +
                     " to 8-bit 4:2:0");
  }
  Impl& m = *impl_;
  m.layout = *found;
  const Layout& l = m.layout;
  m.width = width;
  m.height = height;
  const bool rgb = l.family == Family::kRgb;
  const bool sourceFull = rgb || source.fullRange || source.pixelFormat == AV_PIX_FMT_YUVJ422P ||
                          source.pixelFormat == AV_PIX_FMT_YUVJ444P ||
                          source.pixelFormat == AV_PIX_FMT_YUVJ440P ||
                          source.pixelFormat == AV_PIX_FMT_YUVJ411P;
  fullRange_ = sourceFull;
  matrix_ = rgb ? "smpte170m" : nullptr;
  siting_ = sitingOf(l, source.chromaLocation, sourceFull);

  from_ = std::string(l.desc->name) + " (" + subsamplingName(l) + ", " + std::to_string(l.depth) +
          "-bit" +
          (rgb          ? ""
           : sourceFull ? ", full range"
                        : ", limited range") +
          ")";
  to_ = rgb ? "8-bit 4:2:0 (full range, BT.601)" : "8-bit 4:2:0";
  if (sourceFull) {
    m.lumaScale = m.chromaScale = 255;
    m.lumaOffset = 0;
  }

  m.zimgWidth = static_cast<unsigned>(width + ((1 << l.log2w) - 1)) >> l.log2w << l.log2w;
  m.zimgHeight = static_cast<unsigned>(height + ((1 << l.log2h) - 1)) >> l.log2h << l.log2h;
  m.copyWords = l.depth > 8 || !l.planar;

  zimg_image_format in, out;
  zimg_image_format_default(&in, ZIMG_API_VERSION);
  zimg_image_format_default(&out, ZIMG_API_VERSION);
  in.width = out.width = m.zimgWidth;
  in.height = out.height = m.zimgHeight;
  in.pixel_type = m.copyWords ? ZIMG_PIXEL_WORD : ZIMG_PIXEL_BYTE;
  in.depth = static_cast<unsigned>(l.depth);
  in.subsample_w = out.subsample_w = static_cast<unsigned>(l.log2w);
  in.subsample_h = out.subsample_h = static_cast<unsigned>(l.log2h);
  in.color_family = rgb                         ? ZIMG_COLOR_RGB
                    : l.family == Family::kGrey ? ZIMG_COLOR_GREY
                                                : ZIMG_COLOR_YUV;
  in.matrix_coefficients = rgb ? ZIMG_MATRIX_RGB : ZIMG_MATRIX_UNSPECIFIED;
  in.pixel_range = sourceFull ? ZIMG_RANGE_FULL : ZIMG_RANGE_LIMITED;
  in.chroma_location = out.chroma_location = zimgSiting(siting_);
  out.pixel_type = ZIMG_PIXEL_FLOAT;
  out.depth = 32;
  out.color_family = l.family == Family::kGrey ? ZIMG_COLOR_GREY : ZIMG_COLOR_YUV;
  out.matrix_coefficients = rgb ? ZIMG_MATRIX_BT470_BG : ZIMG_MATRIX_UNSPECIFIED;
  out.pixel_range = in.pixel_range;

  zimg_graph_builder_params params;
  zimg_graph_builder_params_default(&params, ZIMG_API_VERSION);
  params.dither_type = ZIMG_DITHER_NONE;
  m.graph = zimg_filter_graph_build(&in, &out, &params);
  size_t tmp = 0;
  unsigned lines = 0;
  if (!m.graph || zimg_filter_graph_get_tmp_size(m.graph, &tmp) != ZIMG_ERROR_SUCCESS ||
      zimg_filter_graph_get_output_buffering(m.graph, &lines) != ZIMG_ERROR_SUCCESS) {
    throw MediaError("cannot convert " + from_ + " to 8-bit 4:2:0: " + zimgError());
  }
  m.tmp.reset(Impl::allocate(tmp));
  // Rows enough for chroma averaged down: two, or four of woven fields.
  m.fields = source.fields && l.family != Family::kGrey && !l.log2h;
  m.mask = zimg_select_buffer_mask(std::max(lines, m.fields ? 4u : 2u));
  const size_t depth = m.mask == ZIMG_BUFFER_MAX ? m.zimgHeight : m.mask + 1;
  for (int c = 0; c < (l.family == Family::kGrey ? 1 : 3); ++c) {
    m.rowPitch[c] = static_cast<ptrdiff_t>(alignedSize(m.planeWidth(c) * sizeof(float)));
    m.rows[c].reset(Impl::allocate(static_cast<size_t>(m.rowPitch[c]) * depth));
  }
}

FormatConversion::~FormatConversion() = default;

void FormatConversion::convert(const SourcePlanes& in, const Planes420& out) {
  Impl& m = *impl_;
  const Layout& l = m.layout;
  const int planes = l.family == Family::kGrey ? 1 : 3;
  const bool padded = m.zimgWidth != static_cast<unsigned>(m.width) ||
                      m.zimgHeight != static_cast<unsigned>(m.height);
  zimg_image_buffer_const src;
  std::memset(&src, 0, sizeof src);
  src.version = ZIMG_API_VERSION;
  for (int c = 0; c < planes; ++c) {
    const int plane = l.desc->comp[c].plane;
    src.plane[c].mask = ZIMG_BUFFER_MAX;
    if (l.planar && !padded && aligned(in.data[plane], in.pitch[plane])) {
      src.plane[c].data = in.data[plane];
      src.plane[c].stride = in.pitch[plane];
    } else {
      src.plane[c].data = m.copyOf(in, c);
      src.plane[c].stride = m.copyPitch[c];
    }
  }
  zimg_image_buffer dst;
  std::memset(&dst, 0, sizeof dst);
  dst.version = ZIMG_API_VERSION;
  for (int c = 0; c < planes; ++c) {
    dst.plane[c].data = m.rows[c].get();
    dst.plane[c].stride = m.rowPitch[c];
    dst.plane[c].mask = m.mask;
  }
  m.out = out;
  m.nextChroma = 0;
  if (zimg_filter_graph_process(m.graph, &src, &dst, m.tmp.get(), nullptr, nullptr, &Impl::packRows,
                                &m) != ZIMG_ERROR_SUCCESS) {
    throw MediaError("cannot convert a frame of " + from_ + " to 8-bit 4:2:0: " + zimgError());
  }
}

}  // namespace vantrell::media
