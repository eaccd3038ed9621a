// The one slot that renders go through (the renderer keeps one frame and is
// not safe for concurrent use), and which of the page's requests still need
// a render at all.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

namespace vantrell::tool::preview {

// The page's requests go first. A read aside (the strip's frames, the clip
// key's samples) waits while they come, but takes a turn once kPageTurns of
// them have had theirs, so that a flood of the page's requests slows it and
// never stops it.
class RenderSlot {
 public:
  enum class Kind { kPage, kAside };
  static constexpr int kPageTurns = 4;

  class Held {
   public:
    Held(RenderSlot& slot, Kind kind);
    ~Held();
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    RenderSlot& slot_;
  };

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  bool held_ = false;
  int pagesWaiting_ = 0;
  int asidesWaiting_ = 0;
  int pageTurns_ = 0;  // since the last read aside
};

// At most `limit` requests between being taken and being answered, which
// bounds the frames held between their render and their encoding.
class Admission {
 public:
  explicit Admission(int limit) : limit_(limit) {}

  class Counted {
   public:
    explicit Counted(Admission& a);
    ~Counted();
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;

   private:
    Admission& a_;
  };

 private:
  const int limit_;
  std::mutex mutex_;
  std::condition_variable free_;
  int inside_ = 0;
};

// The newest request number each page has sent; older requests are stale.
class Generations {
 public:
  explicit Generations(size_t clients) : clients_(clients) {}
  // Records the request; false when a newer one of its page is known.
  bool note(const std::string& client, long long generation);
  bool current(const std::string& client, long long generation);

 private:
  struct Entry {
    long long generation;
    unsigned long long used;
  };
  const size_t clients_;
  std::mutex mutex_;
  std::map<std::string, Entry> latest_;
  unsigned long long clock_ = 0;
};

}  // namespace vantrell::tool::preview
