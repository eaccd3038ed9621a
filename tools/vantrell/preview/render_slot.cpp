/*
 * Makes threads wait their turn to render and tracks which requests have gone stale. Both guards
 * wait on a condition variable in their constructor and give the place back in their destructor,
 * so a place is held for the guard's lifetime. Generations hands out no places; it keeps a map of
 * request numbers, evicting the least recently used client when full.
 */
#include "tools/vantrell/preview/render_slot.h"

#include <algorithm>

namespace vantrell::tool::preview {

RenderSlot::Held::Held(RenderSlot& slot, Kind kind) : slot_(slot) {
  std::unique_lock<std::mutex> lock(slot_.mutex_);
  if (kind == Kind::kPage) {
    ++slot_.pagesWaiting_;
    slot_.free_.wait(lock, [&] {
      // When both kinds wait, exactly one may pass: a page at counts 0 to 3, an aside from 4.
      return !slot_.held_ && (slot_.asidesWaiting_ == 0 || slot_.pageTurns_ < kPageTurns);
    });
    --slot_.pagesWaiting_;
    ++slot_.pageTurns_;
  } else {
    ++slot_.asidesWaiting_;
    slot_.free_.wait(lock, [&] {
      return !slot_.held_ && (slot_.pagesWaiting_ == 0 || slot_.pageTurns_ >= kPageTurns);
    });
    --slot_.asidesWaiting_;
    slot_.pageTurns_ = 0;
  }
  slot_.held_ = true;
}

RenderSlot::Held::~Held() {
  {
    std::lock_guard<std::mutex> lock(slot_.mutex_);
    slot_.held_ = false;
  }
  // Pages and asides share free_ under different conditions, so waking a single thread could pick
  // one that must go on waiting.
  slot_.free_.notify_all();
}

Admission::Counted::Counted(Admission& a) : a_(a) {
  std::unique_lock<std::mutex> lock(a_.mutex_);
  a_.free_.wait(lock, [&] { return a_.inside_ < a_.limit_; });
  ++a_.inside_;
}

Admission::Counted::~Counted() {
  {
    std::lock_guard<std::mutex> lock(a_.mutex_);
    --a_.inside_;
  }
  a_.free_.notify_one();
}

bool Generations::note(const std::string& client, long long generation) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = latest_.find(client);
  if (it == latest_.end()) {
    if (latest_.size() >= clients_) {
      latest_.erase(std::min_element(
          latest_.begin(), latest_.end(),
          [](const auto& a, const auto& b) { return a.second.used < b.second.used; }));
    }
    it = latest_.emplace(client, Entry{generation, 0}).first;
  }
  // A stale request counts as use too, and so delays eviction.
  it->second.used = ++clock_;
  if (generation < it->second.generation) return false;
  it->second.generation = generation;
  return true;
}

bool Generations::current(const std::string& client, long long generation) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = latest_.find(client);
  // A client never noted, or evicted since, counts as current.
  return it == latest_.end() || it->second.generation <= generation;
}

}  // namespace vantrell::tool::preview
