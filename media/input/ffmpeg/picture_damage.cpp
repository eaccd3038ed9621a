#include "media/input/ffmpeg/picture_damage.h"

#include <atomic>
#include <map>
#include <mutex>
#include <new>

namespace vantrell::media {

namespace {

struct Mark {
  std::atomic<bool> error{false};
};

// The mark of the picture each thread context decodes last, held by
// reference; keyed by the context, which may be gone (the entry is then
// taken over by the next context at that address).
struct Decoding {
  std::mutex mutex;
  std::map<const void*, AVBufferRef*> marks;
};

// Never destroyed, so that it holds its marks to the end: a decoder may
// still log as the process exits.
Decoding& decoding() {
  static Decoding* const d = new Decoding();
  return *d;
}

void freeMark(void*, uint8_t* data) {
  reinterpret_cast<Mark*>(data)->~Mark();
  av_free(data);
}

}  // namespace

bool markPicture(AVCodecContext* ctx, AVFrame* f) {
  auto* data = static_cast<uint8_t*>(av_malloc(sizeof(Mark)));
  if (!data) return false;
  new (data) Mark();
  AVBufferRef* mark = av_buffer_create(data, sizeof(Mark), freeMark, nullptr, 0);
  if (!mark) {
    freeMark(nullptr, data);
    return false;
  }
  AVBufferRef* kept = av_buffer_ref(mark);
  if (!kept) {
    av_buffer_unref(&mark);
    return false;
  }
  av_buffer_unref(&f->opaque_ref);
  f->opaque_ref = mark;
  Decoding& d = decoding();
  std::lock_guard<std::mutex> lock(d.mutex);
  // Contexts come and go with readers: marks no picture holds any more are
  // let go of.
  if (d.marks.size() > 64) {
    for (auto it = d.marks.begin(); it != d.marks.end();) {
      if (av_buffer_get_ref_count(it->second) > 1) {
        ++it;
        continue;
      }
      av_buffer_unref(&it->second);
      it = d.marks.erase(it);
    }
  }
  AVBufferRef*& slot = d.marks[ctx];
  av_buffer_unref(&slot);
  slot = kept;
  return true;
}

void pictureErrorLogged(const void* ctx) {
  Decoding& d = decoding();
  std::lock_guard<std::mutex> lock(d.mutex);
  const auto it = d.marks.find(ctx);
  if (it == d.marks.end()) return;
  reinterpret_cast<Mark*>(it->second->data)->error.store(true, std::memory_order_relaxed);
}

bool pictureMarked(const AVFrame* f) {
  // The frame holds the mark, and its flag is atomic: no table is looked in.
  if (!f->opaque_ref || f->opaque_ref->size != sizeof(Mark)) return false;
  return reinterpret_cast<const Mark*>(f->opaque_ref->data)->error.load(std::memory_order_relaxed);
}

}  // namespace vantrell::media
