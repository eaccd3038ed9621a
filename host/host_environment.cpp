#include "host/host_environment.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace vantrell::host {
namespace {

constexpr size_t kMaxErrorText = 4095;
constexpr int kMaxAlign = 4096;
// The buffer itself is aligned wider than any plane needs.
constexpr size_t kBufferAlign = 64;

[[noreturn]] void fail(const std::string& text) {
  throw AvisynthError(text);
}

__attribute__((format(printf, 1, 0))) std::string formatV(const char* fmt, va_list args) {
  char text[kMaxErrorText + 1];
  const int n = std::vsnprintf(text, sizeof text, fmt, args);
  if (n < 0) return std::string("(unformattable error text) ") + fmt;
  return std::string(text, std::min(static_cast<size_t>(n), kMaxErrorText));
}

__attribute__((format(printf, 1, 2))) std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = formatV(fmt, args);
  va_end(args);
  return text;
}

// A name as it can stand in a one-line message: control characters, quotes
// and bytes outside ASCII are escaped.
std::string printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      out += format("\\x%02X", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool knownParam(char letter) {
  return letter && std::strchr("cibfs", letter);
}

const char* paramName(char letter) {
  switch (letter) {
    case 'c': return "clip";
    case 'i': return "int";
    case 'b': return "bool";
    case 'f': return "float";
    default: return "string";
  }
}

const char* kindOf(char type) {
  switch (type) {
    case 'c': return "a clip";
    case 'i': return "an int";
    case 'b': return "a bool";
    case 'f': return "a float";
    case 's': return "a string";
    case 'a': return "an array";
    default: return "an empty value";
  }
}

bool accepts(char letter, const AVSValue& value) {
  switch (letter) {
    case 'c': return value.IsClip() && value.AsClip();
    case 'i': return value.IsInt();
    case 'b': return value.IsBool();
    case 'f': return value.IsFloat();
    default: return value.IsString();
  }
}

std::string callForm(const FunctionEntry& f) {
  std::string s = f.name + "(";
  for (size_t i = 0; i < f.params.size(); ++i) {
    if (i) s += ", ";
    s += paramName(f.params[i]);
  }
  return s + ")";
}

int alignUp(int value, int align) {
  return (value + align - 1) / align * align;
}

// One pooled frame: its bytes, the buffer over them and the frame over that.
struct PoolEntry {
  struct Free {
    void operator()(uint8_t* p) const { ::operator delete(p, std::align_val_t(kBufferAlign)); }
  };
  std::unique_ptr<uint8_t, Free> bytes;
  std::unique_ptr<VideoFrameBuffer> buffer;
  std::unique_ptr<VideoFrame> frame;

  bool idle() const { return frame->RefCount() == 0 && buffer->RefCount() == 0; }
};

bool sameGeometry(const FrameGeometry& a, const FrameGeometry& b) {
  return a.offset == b.offset && a.pitch == b.pitch && a.row_size == b.row_size &&
         a.height == b.height && a.offsetU == b.offsetU && a.offsetV == b.offsetV &&
         a.pitchUV == b.pitchUV && a.row_sizeUV == b.row_sizeUV && a.heightUV == b.heightUV;
}

struct Library {
#if defined(_WIN32)
  HMODULE handle = nullptr;
  void* symbol(const char* name) const {
    return reinterpret_cast<void*>(GetProcAddress(handle, name));
  }
  void close() {
    FreeLibrary(handle);
  }
#else
  void* handle = nullptr;
  void* symbol(const char* name) const {
    return dlsym(handle, name);
  }
  void close() {
    dlclose(handle);
  }
#endif
};

Library openLibrary(const std::string& path) {
  Library lib;
#if defined(_WIN32)
  lib.handle = LoadLibraryA(path.c_str());
  if (!lib.handle) {
    const DWORD code = GetLastError();
    char why[512] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                   why, sizeof why, nullptr);
    std::string reason = why;
    while (!reason.empty() && std::isspace(static_cast<unsigned char>(reason.back()))) {
      reason.pop_back();
    }
    fail(format("LoadPlugin: cannot load \"%s\": error %lu", path.c_str(),
                static_cast<unsigned long>(code)) +
         (reason.empty() ? "" : " (" + reason + ")"));
  }
#else
  lib.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib.handle) {
    const char* why = dlerror();
    fail(format("LoadPlugin: cannot load \"%s\": %s", path.c_str(), why ? why : "unknown error"));
  }
#endif
  return lib;
}

// The 32-bit Windows export carries its decorated name; it is tried first.
#if defined(_WIN32)
constexpr const char* kEntryNames[] = {"_AvisynthPluginInit2@4", "AvisynthPluginInit2"};
#else
constexpr const char* kEntryNames[] = {"AvisynthPluginInit2"};
#endif

PluginInitFunc findEntry(const Library& lib) {
  for (const char* name : kEntryNames) {
    if (void* sym = lib.symbol(name)) return reinterpret_cast<PluginInitFunc>(sym);
  }
  return nullptr;
}

}  // namespace

int bytesPerPixel(const VideoInfo& vi) {
  if (vi.IsYV12()) return 1;
  if (vi.IsRGB32()) return 4;
  if (vi.IsRGB24()) return 3;
  if (vi.IsYUY2()) return 2;
  return 0;
}

struct HostEnvironment::Impl {
  FramePadding padding;

  mutable std::mutex registryMutex;
  std::deque<FunctionEntry> functions;

  mutable std::mutex poolMutex;
  std::vector<PoolEntry> pool;

  mutable std::mutex pluginMutex;
  std::vector<Library> libraries;
  std::vector<PluginInfo> plugins;

  FunctionEntry* find(const std::string& name) {
    const std::string key = lower(name);
    for (FunctionEntry& f : functions) {
      if (lower(f.name) == key) return &f;
    }
    return nullptr;
  }

  // Plane layout of vi's format, or a script error naming what is wrong.
  FrameGeometry layout(const VideoInfo& vi, int align, FramePadding pad, long long* bytes) const {
    if (vi.width <= 0 || vi.height <= 0) {
      fail(format("NewVideoFrame: frame size %dx%d is not positive", vi.width, vi.height));
    }
    if (align < FRAME_ALIGN) align = FRAME_ALIGN;
    if (align > kMaxAlign || (align & (align - 1)) != 0) {
      fail(format("NewVideoFrame: alignment %d is not a power of two up to %d", align, kMaxAlign));
    }
    if (pad.luma < 0 || pad.chroma < 0 || pad.luma > kMaxAlign || pad.chroma > kMaxAlign) {
      fail(
          format("NewVideoFrame: padding %d/%d is outside 0..%d", pad.luma, pad.chroma, kMaxAlign));
    }
    const int pixelBytes = bytesPerPixel(vi);
    if (pixelBytes == 0) {
      fail(format("NewVideoFrame: unsupported pixel type 0x%08X",
                  static_cast<unsigned>(vi.pixel_type)));
    }
    const auto tooLarge = [&] {
      fail(format("NewVideoFrame: a %dx%d frame is larger than ", vi.width, vi.height) +
           std::to_string(kMaxFrameBytes) + " bytes");
    };
    // Checked in 64 bits before anything is narrowed to the frame's int fields.
    const long long rowSize = static_cast<long long>(vi.width) * pixelBytes;
    if (rowSize > kMaxFrameBytes) tooLarge();
    const long long pitch = (rowSize + align - 1) / align * align + pad.luma;
    const long long lumaPitch = (pitch + align - 1) / align * align;
    long long total = lumaPitch * vi.height;
    if (total > kMaxFrameBytes) tooLarge();

    FrameGeometry g;
    g.pitch = static_cast<int>(lumaPitch);
    g.row_size = static_cast<int>(rowSize);
    g.height = vi.height;
    if (vi.IsYV12()) {
      g.row_sizeUV = static_cast<int>((vi.width + 1LL) / 2);
      g.heightUV = static_cast<int>((vi.height + 1LL) / 2);
      g.pitchUV = alignUp(alignUp(g.row_sizeUV, align) + pad.chroma, align);
      const long long planeUV = static_cast<long long>(g.pitchUV) * g.heightUV;
      total += 2 * planeUV;
      if (total > kMaxFrameBytes) tooLarge();
      // YV12 keeps V before U, I420 U before V; the accessors hide the order.
      const int first = g.pitch * g.height;
      const int second = static_cast<int>(first + planeUV);
      if (vi.Is(VideoInfo::CS_I420)) {
        g.offsetU = first;
        g.offsetV = second;
      } else {
        g.offsetV = first;
        g.offsetU = second;
      }
    }
    *bytes = total;
    return g;
  }

  // A frame of this geometry, idle from the pool or newly allocated.
  PVideoFrame take(const FrameGeometry& g, long long bytes) {
    std::lock_guard<std::mutex> lock(poolMutex);
    for (PoolEntry& e : pool) {
      if (e.idle() && e.buffer->GetDataSize() == bytes && sameGeometry(e.frame->Geometry(), g)) {
        return PVideoFrame(e.frame.get());
      }
    }
    PoolEntry e;
    try {
      e.bytes.reset(static_cast<uint8_t*>(
          ::operator new(static_cast<size_t>(bytes), std::align_val_t(kBufferAlign))));
    } catch (const std::bad_alloc&) {
      fail("NewVideoFrame: out of memory for a frame of " + std::to_string(bytes) + " bytes");
    }
    e.buffer = std::make_unique<VideoFrameBuffer>(e.bytes.get(), static_cast<int>(bytes));
    e.frame = std::make_unique<VideoFrame>(e.buffer.get(), g);
    pool.push_back(std::move(e));
    return PVideoFrame(pool.back().frame.get());
  }

  PVideoFrame newFrame(const VideoInfo& vi, int align, FramePadding pad) {
    long long bytes = 0;
    const FrameGeometry g = layout(vi, align, pad, &bytes);
    return take(g, bytes);
  }
};

HostEnvironment::HostEnvironment(FramePadding padding) : impl_(std::make_unique<Impl>()) {
  impl_->padding = padding;
}

HostEnvironment::~HostEnvironment() {
  impl_->functions.clear();
  // A frame still held somewhere is left allocated rather than freed under
  // its holder.
  for (PoolEntry& e : impl_->pool) {
    if (!e.idle()) {
      e.bytes.release();
      e.buffer.release();
      e.frame.release();
    }
  }
  impl_->pool.clear();
  for (auto it = impl_->libraries.rbegin(); it != impl_->libraries.rend(); ++it) it->close();
}

void HostEnvironment::ThrowError(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = formatV(fmt, args);
  va_end(args);
  throw AvisynthError(text);
}

void HostEnvironment::AddFunction(const char* name, const char* params, ApplyFunc apply,
                                  void* userData) {
  if (!name || !*name || !params || !apply) {
    fail("AddFunction: a function needs a name, a signature and a factory");
  }
  for (const char* p = params; *p; ++p) {
    if (!knownParam(*p)) {
      fail(format("AddFunction: %s has an unknown parameter type '%c' in its signature \"%s\"",
                  name, *p, params));
    }
  }
  std::lock_guard<std::mutex> lock(impl_->registryMutex);
  FunctionEntry entry{name, params, apply, userData};
  if (FunctionEntry* existing = impl_->find(name)) {
    *existing = std::move(entry);
  } else {
    impl_->functions.push_back(std::move(entry));
  }
}

PVideoFrame HostEnvironment::NewVideoFrame(const VideoInfo& vi, int align) {
  return impl_->newFrame(vi, align, impl_->padding);
}

PVideoFrame HostEnvironment::NewVideoFrame(const VideoInfo& vi, FramePadding padding) {
  return impl_->newFrame(vi, FRAME_ALIGN, padding);
}

bool HostEnvironment::MakeWritable(PVideoFrame* pvf) {
  if (!pvf || !*pvf) fail("MakeWritable: the handle holds no frame");
  if ((*pvf)->IsWritable()) return false;
  const VideoFrame& src = *pvf->get();
  PVideoFrame copy = impl_->take(src.Geometry(), src.GetFrameBuffer()->GetDataSize());
  const int planes[] = {PLANAR_Y, PLANAR_U, PLANAR_V};
  for (int plane : planes) {
    const int rowSize = src.GetRowSize(plane);
    if (rowSize <= 0) continue;
    const uint8_t* in = src.GetReadPtr(plane);
    uint8_t* out = copy->GetWritePtr(plane);
    for (int r = 0; r < src.GetHeight(plane); ++r) {
      std::memcpy(out + static_cast<ptrdiff_t>(r) * copy->GetPitch(plane),
                  in + static_cast<ptrdiff_t>(r) * src.GetPitch(plane),
                  static_cast<size_t>(rowSize));
    }
  }
  *pvf = std::move(copy);
  return true;
}

const FunctionEntry* HostEnvironment::FindFunction(const std::string& name) const {
  std::lock_guard<std::mutex> lock(impl_->registryMutex);
  return impl_->find(name);
}

std::vector<FunctionEntry> HostEnvironment::Functions() const {
  std::lock_guard<std::mutex> lock(impl_->registryMutex);
  return {impl_->functions.begin(), impl_->functions.end()};
}

AVSValue HostEnvironment::Invoke(const std::string& name, const std::vector<AVSValue>& args) {
  FunctionEntry f;
  {
    std::lock_guard<std::mutex> lock(impl_->registryMutex);
    const FunctionEntry* found = impl_->find(name);
    if (!found) {
      std::string known;
      for (const FunctionEntry& e : impl_->functions) known += (known.empty() ? "" : ", ") + e.name;
      fail("unknown function \"" + printable(name) + "\"; " +
           (known.empty() ? std::string("no functions are registered") : "known: " + known));
    }
    f = *found;
  }
  const std::string signature = " (signature \"" + f.params + "\")";
  if (args.size() != f.params.size()) {
    fail(callForm(f) + " takes " + std::to_string(f.params.size()) + " argument" +
         (f.params.size() == 1 ? "" : "s") + ", got " + std::to_string(args.size()) + signature);
  }
  for (size_t i = 0; i < args.size(); ++i) {
    if (!accepts(f.params[i], args[i])) {
      const char* want = kindOf(f.params[i]);
      fail(f.name + ": argument " + std::to_string(i + 1) + " must be " + want + ", got " +
           kindOf(args[i].Type()) + signature);
    }
  }
  const AVSValue array(args.data(), static_cast<int>(args.size()));
  AVSValue result = f.apply(array, f.userData, this);
  if (!f.params.empty() && f.params[0] == 'c' && !(result.IsClip() && result.AsClip())) {
    fail(f.name + " could not create its filter" + signature);
  }
  return result;
}

std::string HostEnvironment::LoadPlugin(const std::string& path) {
  std::lock_guard<std::mutex> loading(impl_->pluginMutex);
  Library lib = openLibrary(path);
  const PluginInitFunc init = findEntry(lib);
  if (!init) {
    lib.close();
    fail("LoadPlugin: \"" + path + "\" has no entry point AvisynthPluginInit2");
  }

  std::vector<FunctionEntry> before = Functions();
  std::string error;
  const char* description = nullptr;
  try {
    description = init(this);
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "an exception that is not a std::exception";
  }
  if (!error.empty()) {
    // Nothing registered by the failed entry may point into the library.
    {
      std::lock_guard<std::mutex> lock(impl_->registryMutex);
      impl_->functions.resize(before.size());
      std::copy(before.begin(), before.end(), impl_->functions.begin());
    }
    lib.close();
    fail("LoadPlugin: the entry point of \"" + path + "\" failed: " + error);
  }
  std::string text = description ? description : "";
  impl_->libraries.push_back(lib);
  impl_->plugins.push_back({path, text});
  return text;
}

std::vector<PluginInfo> HostEnvironment::Plugins() const {
  std::lock_guard<std::mutex> lock(impl_->pluginMutex);
  return impl_->plugins;
}

size_t HostEnvironment::FramesAllocated() const {
  std::lock_guard<std::mutex> lock(impl_->poolMutex);
  return impl_->pool.size();
}

size_t HostEnvironment::FramesFree() const {
  std::lock_guard<std::mutex> lock(impl_->poolMutex);
  return static_cast<size_t>(std::count_if(impl_->pool.begin(), impl_->pool.end(),
                                           [](const PoolEntry& e) { return e.idle(); }));
}

}  // namespace vantrell::host
