// The frame server's C++ plug-in interface (interface version 2), as this
// plug-in and the project's own host use it. The plug-in and the host are
// built separately and meet only through this header, so every layout and
// virtual-table order here is part of the binary contract between them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#if defined(_WIN32) && defined(__i386__)
#define AVSC_CC __stdcall
#else
#define AVSC_CC
#endif

#if defined(_WIN32)
#define AVS_EXPORT extern "C" __declspec(dllexport)
#else
#define AVS_EXPORT extern "C" __attribute__((visibility("default")))
#endif

enum { AVISYNTH_INTERFACE_VERSION = 2 };
enum { FRAME_ALIGN = 16 };

enum {
  PLANAR_Y = 1 << 0,
  PLANAR_U = 1 << 1,
  PLANAR_V = 1 << 2,
};

class IScriptEnvironment;
class IClip;
class PClip;
class PVideoFrame;
class AVSValue;

// The script error. ThrowError formats its text and throws this; it carries
// its own copy of the text, so it stays valid wherever it is caught.
class AvisynthError : public std::runtime_error {
 public:
  explicit AvisynthError(const std::string& text) : std::runtime_error(text) {}
  const char* msg() const noexcept { return what(); }
};

struct VideoInfo {
  int width = 0;
  int height = 0;
  unsigned fps_numerator = 0;
  unsigned fps_denominator = 1;
  int num_frames = 0;
  int pixel_type = 0;

  int audio_samples_per_second = 0;
  int sample_type = 0;
  int64_t num_audio_samples = 0;
  int nchannels = 0;

  // Field bits: a frame-based clip whose frames hold two woven fields says
  // which comes first; a field-based clip holds one field a frame, and then
  // GetParity(n) tells whether field n is a top field.
  int image_type = 0;
  enum : int {
    IT_BFF = 1 << 0,
    IT_TFF = 1 << 1,
    IT_FIELDBASED = 1 << 2,
  };

  enum : unsigned {
    CS_BGR = 1u << 28,
    CS_YUV = 1u << 29,
    CS_INTERLEAVED = 1u << 30,
    CS_PLANAR = 1u << 31,
  };
  enum : unsigned {
    CS_UNKNOWN = 0,
    CS_BGR24 = (1u << 0) | CS_BGR | CS_INTERLEAVED,
    CS_BGR32 = (1u << 1) | CS_BGR | CS_INTERLEAVED,
    CS_YUY2 = (1u << 2) | CS_YUV | CS_INTERLEAVED,
    CS_YV12 = (1u << 3) | CS_YUV | CS_PLANAR,
    CS_I420 = (1u << 4) | CS_YUV | CS_PLANAR,
  };

  bool HasVideo() const { return width != 0; }
  bool HasAudio() const { return audio_samples_per_second != 0; }
  bool Is(unsigned type) const { return (static_cast<unsigned>(pixel_type) & type) == type; }
  bool IsRGB() const { return (static_cast<unsigned>(pixel_type) & CS_BGR) != 0; }
  bool IsRGB24() const { return Is(CS_BGR24); }
  bool IsRGB32() const { return Is(CS_BGR32); }
  bool IsYUY2() const { return Is(CS_YUY2); }
  bool IsPlanar() const { return (static_cast<unsigned>(pixel_type) & CS_PLANAR) != 0; }
  // True for both planar 4:2:0 layouts; the plane accessors hide their order.
  bool IsYV12() const { return Is(CS_YV12) || Is(CS_I420); }
  void SetPixelType(unsigned type) { pixel_type = static_cast<int>(type); }
  bool IsFieldBased() const { return (image_type & IT_FIELDBASED) != 0; }
  bool IsTFF() const { return (image_type & IT_TFF) != 0; }
  bool IsBFF() const { return (image_type & IT_BFF) != 0; }
};

// The bytes behind one or more frames. `refcount` counts the frames that use
// it; the host hands a buffer out again only when that count is zero.
//
// A lent buffer is memory of another owner (a decoder's picture, which the
// decoder may still read as a reference): the frame that drops the count to
// zero calls `give_back(owner)`, and nothing touches the buffer after that.
// A lent buffer that its owner does not call writable never gives a write
// pointer, so MakeWritable copies it.
class VideoFrameBuffer {
 public:
  using GiveBackFunc = void (*)(void* owner);

  VideoFrameBuffer(uint8_t* data, int size) : data_(data), data_size_(size) {}
  VideoFrameBuffer(uint8_t* data, int size, bool writable, GiveBackFunc give_back, void* owner)
      : data_(data), data_size_(size), writable_(writable), give_back_(give_back), owner_(owner) {}
  VideoFrameBuffer(const VideoFrameBuffer&) = delete;
  VideoFrameBuffer& operator=(const VideoFrameBuffer&) = delete;

  uint8_t* GetData() const { return data_; }
  int GetDataSize() const { return data_size_; }
  int RefCount() const { return refcount_.load(std::memory_order_acquire); }
  bool IsLent() const { return give_back_ != nullptr; }
  bool IsDataWritable() const { return writable_; }

 private:
  friend class VideoFrame;
  uint8_t* data_;
  int data_size_;
  std::atomic<int32_t> refcount_{0};
  bool writable_ = true;
  GiveBackFunc give_back_ = nullptr;
  void* owner_ = nullptr;
};

// Plane offsets are from the buffer's data: a lent buffer's planes may lie
// in separate allocations, on either side of it.
struct FrameGeometry {
  ptrdiff_t offset = 0;  // Y, or the single plane of a packed format
  int pitch = 0;
  int row_size = 0;
  int height = 0;
  ptrdiff_t offsetU = 0;
  ptrdiff_t offsetV = 0;
  int pitchUV = 0;  // shared by U and V; 0 for packed formats
  int row_sizeUV = 0;
  int heightUV = 0;
};

// One frame: a view of planes inside a buffer. Counted by PVideoFrame; the
// count never deletes the frame: the host owns it and reuses it, or, over a
// lent buffer, frees it when the buffer is given back.
class VideoFrame {
 public:
  VideoFrame(VideoFrameBuffer* vfb, const FrameGeometry& g) : vfb_(vfb), g_(g) {}
  VideoFrame(const VideoFrame&) = delete;
  VideoFrame& operator=(const VideoFrame&) = delete;

  int GetPitch(int plane = PLANAR_Y) const { return plane == PLANAR_Y ? g_.pitch : g_.pitchUV; }
  int GetRowSize(int plane = PLANAR_Y) const {
    return plane == PLANAR_Y ? g_.row_size : g_.row_sizeUV;
  }
  int GetHeight(int plane = PLANAR_Y) const { return plane == PLANAR_Y ? g_.height : g_.heightUV; }

  const uint8_t* GetReadPtr(int plane = PLANAR_Y) const { return vfb_->GetData() + Offset(plane); }
  // Null unless the caller holds the only handle to a frame that holds the
  // only reference to its buffer.
  uint8_t* GetWritePtr(int plane = PLANAR_Y) const {
    return IsWritable() ? vfb_->GetData() + Offset(plane) : nullptr;
  }
  bool IsWritable() const {
    return refcount_.load(std::memory_order_acquire) == 1 && vfb_->RefCount() == 1 &&
           vfb_->IsDataWritable();
  }

  VideoFrameBuffer* GetFrameBuffer() const { return vfb_; }
  const FrameGeometry& Geometry() const { return g_; }
  int RefCount() const { return refcount_.load(std::memory_order_acquire); }

  // Used by PVideoFrame only.
  void AddRef() {
    if (refcount_.fetch_add(1, std::memory_order_acq_rel) == 0) {
      vfb_->refcount_.fetch_add(1, std::memory_order_acq_rel);
    }
  }
  // Giving a lent buffer back may free this frame too: nothing of it is
  // touched after that call.
  void Release() {
    if (refcount_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      VideoFrameBuffer* vfb = vfb_;
      if (vfb->refcount_.fetch_sub(1, std::memory_order_acq_rel) == 1 && vfb->give_back_) {
        vfb->give_back_(vfb->owner_);
      }
    }
  }

 private:
  ptrdiff_t Offset(int plane) const {
    switch (plane) {
      case PLANAR_U: return g_.offsetU;
      case PLANAR_V: return g_.offsetV;
      default: return g_.offset;
    }
  }

  std::atomic<int32_t> refcount_{0};
  VideoFrameBuffer* vfb_;
  FrameGeometry g_;
};

class PVideoFrame {
 public:
  PVideoFrame() = default;
  PVideoFrame(VideoFrame* p) : p_(p) {
    if (p_) p_->AddRef();
  }  // NOLINT: implicit by design
  PVideoFrame(const PVideoFrame& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  PVideoFrame(PVideoFrame&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  PVideoFrame& operator=(PVideoFrame o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~PVideoFrame() {
    if (p_) p_->Release();
  }

  VideoFrame* operator->() const { return p_; }
  VideoFrame* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  VideoFrame* p_ = nullptr;
};

class IClip {
 public:
  IClip() = default;
  IClip(const IClip&) = delete;
  IClip& operator=(const IClip&) = delete;

  virtual int AVSC_CC GetVersion() { return AVISYNTH_INTERFACE_VERSION; }
  virtual PVideoFrame AVSC_CC GetFrame(int n, IScriptEnvironment* env) = 0;
  virtual bool AVSC_CC GetParity(int n) = 0;
  virtual void AVSC_CC GetAudio(void* buf, int64_t start, int64_t count,
                                IScriptEnvironment* env) = 0;
  virtual void AVSC_CC SetCacheHints(int cachehints, int frame_range) = 0;
  virtual const VideoInfo& AVSC_CC GetVideoInfo() = 0;
  // Destructors keep the default convention: implicit ones in derived
  // classes cannot take __stdcall.
  virtual ~IClip() = default;

 private:
  friend class PClip;
  void AddRef() { refcount_.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (refcount_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  std::atomic<int32_t> refcount_{0};
};

class PClip {
 public:
  PClip() = default;
  PClip(IClip* p) : p_(p) {
    if (p_) p_->AddRef();
  }  // NOLINT: implicit by design
  PClip(const PClip& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  PClip(PClip&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  PClip& operator=(PClip o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~PClip() {
    if (p_) p_->Release();
  }

  IClip* operator->() const { return p_; }
  IClip* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  IClip* p_ = nullptr;
};

// A script value: void, clip, bool, int, float, string, or an array of values
// (the argument array handed to a factory).
class AVSValue {
 public:
  AVSValue() : integer_(0) {}
  AVSValue(IClip* c) : AVSValue(PClip(c)) {}         // NOLINT: implicit by design
  AVSValue(const PClip& c) : type_(c ? 'c' : 'v') {  // NOLINT
    if (c) new (&clip_) PClip(c);
  }
  AVSValue(bool b) : type_('b'), boolean_(b) {}                         // NOLINT
  AVSValue(int i) : type_('i'), integer_(i) {}                          // NOLINT
  AVSValue(float f) : type_('f'), floating_(f) {}                       // NOLINT
  AVSValue(double f) : type_('f'), floating_(static_cast<float>(f)) {}  // NOLINT
  AVSValue(const char* s) : type_('s'), string_(s) {}  // NOLINT: caller keeps the text
  AVSValue(const AVSValue* a, int size) : type_('a'), array_size_(size), array_(a) {}
  AVSValue(const AVSValue& o) { Assign(o); }
  AVSValue& operator=(const AVSValue& o) {
    if (this != &o) {
      Clear();
      Assign(o);
    }
    return *this;
  }
  ~AVSValue() { Clear(); }

  bool Defined() const { return type_ != 'v'; }
  bool IsClip() const { return type_ == 'c'; }
  bool IsBool() const { return type_ == 'b'; }
  bool IsInt() const { return type_ == 'i'; }
  bool IsFloat() const { return type_ == 'f' || type_ == 'i'; }
  bool IsString() const { return type_ == 's'; }
  bool IsArray() const { return type_ == 'a'; }
  char Type() const { return type_; }

  PClip AsClip() const { return IsClip() ? clip_ : PClip(); }
  bool AsBool() const { return boolean_; }
  int AsInt() const { return integer_; }
  float AsFloat() const { return type_ == 'i' ? static_cast<float>(integer_) : floating_; }
  const char* AsString() const { return IsString() ? string_ : nullptr; }

  int ArraySize() const { return IsArray() ? array_size_ : 1; }
  const AVSValue& operator[](int index) const { return IsArray() ? array_[index] : *this; }

 private:
  void Assign(const AVSValue& o) {
    type_ = o.type_;
    array_size_ = o.array_size_;
    switch (type_) {
      case 'c': new (&clip_) PClip(o.clip_); break;
      case 'b': boolean_ = o.boolean_; break;
      case 'i': integer_ = o.integer_; break;
      case 'f': floating_ = o.floating_; break;
      case 's': string_ = o.string_; break;
      case 'a': array_ = o.array_; break;
      default: break;
    }
  }
  void Clear() {
    if (type_ == 'c') clip_.~PClip();
    type_ = 'v';
  }

  char type_ = 'v';
  int array_size_ = 0;
  union {
    PClip clip_;
    bool boolean_;
    int integer_;
    float floating_;
    const char* string_;
    const AVSValue* array_;
  };
};

typedef AVSValue(AVSC_CC* ApplyFunc)(AVSValue args, void* user_data, IScriptEnvironment* env);

class IScriptEnvironment {
 public:
  virtual ~IScriptEnvironment() = default;

  // Raises the script error with the printf-formatted text. Never returns.
  [[noreturn]] virtual void ThrowError(const char* fmt, ...) = 0;
  virtual void AVSC_CC AddFunction(const char* name, const char* params, ApplyFunc apply,
                                   void* user_data) = 0;
  // A new frame of vi's format that the caller owns alone.
  virtual PVideoFrame AVSC_CC NewVideoFrame(const VideoInfo& vi, int align = FRAME_ALIGN) = 0;
  // Leaves *pvf on a frame that the caller owns alone, copying it if shared.
  virtual bool AVSC_CC MakeWritable(PVideoFrame* pvf) = 0;
};

// Base of filters that change frames and answer everything else as their
// child does.
class GenericVideoFilter : public IClip {
 public:
  explicit GenericVideoFilter(const PClip& c) : child(c), vi(c->GetVideoInfo()) {}

  PVideoFrame AVSC_CC GetFrame(int n, IScriptEnvironment* env) override {
    return child->GetFrame(n, env);
  }
  bool AVSC_CC GetParity(int n) override { return child->GetParity(n); }
  void AVSC_CC GetAudio(void* buf, int64_t start, int64_t count, IScriptEnvironment* env) override {
    child->GetAudio(buf, start, count, env);
  }
  void AVSC_CC SetCacheHints(int, int) override {}
  const VideoInfo& AVSC_CC GetVideoInfo() override { return vi; }

 protected:
  PClip child;
  VideoInfo vi;
};

// The entry point every plug-in exports; it returns the plug-in's description.
using PluginInitFunc = const char*(AVSC_CC*)(IScriptEnvironment* env);
