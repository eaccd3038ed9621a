// The kept frame indexes: an entry comes back only for the very file and
// stream it was made for, whole; damage is told of once, change and other
// files' entries silently, and an unwritable folder once per process.
#include "media/input/ffmpeg/index_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/test_files.h"

namespace vantrell::media {
namespace {

namespace fs = std::filesystem;
using vantrell::testing::folderEntries;
using vantrell::testing::readText;

// Where fields lie in an entry (see media/input/ffmpeg/index_cache.h).
constexpr size_t kVersionAt = 8;
constexpr size_t kTrustedAt = 64;
constexpr size_t kCountAt = 65;
constexpr size_t kFramesAt = 77;
// Three eight-byte fields, then the flags at 24 and the digest from 25 on: 24 + 1 + 8 = 33.
constexpr size_t kFrameBytes = 33;

// The index kept for `path`, taken and stored at once.
std::optional<FrameIndex> load(const std::string& path, int stream) {
  // The key is taken from the file as it is at this call, so a file changed between store() and
  // load() shows up as a changed key.
  return KeptIndex(path, stream).load();
}
void store(const std::string& path, const FrameIndex& index) {
  KeptIndex(path, index.stream).store(index);
}

// Truncating an existing file keeps its inode, which the in-place change below relies on.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

// Low byte first: 0x0102 in four bytes is 02 01 00 00. The bytes must be there already, as
// indexing does not lengthen the string.
void putLE(std::string& bytes, size_t at, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

// Gives an edited entry a checksum that fits it again, so that only the
// edited field can make it be refused.
void reseal(std::string& bytes) {
  // 64-bit FNV-1a over all but the last eight bytes, where the sum itself lies. It has to match
  // the entry's own checksum, or resealed entries would be refused for the wrong reason.
  uint64_t hash = 0xcbf29ce484222325ULL;
  // Written as i + 8 < size because size - 8 would wrap round for a string shorter than the
  // checksum.
  for (size_t i = 0; i + 8 < bytes.size(); ++i) {
    hash = (hash ^ static_cast<unsigned char>(bytes[i])) * 0x100000001b3ULL;
  }
  putLE(bytes, bytes.size() - 8, hash, 8);
}

// lstat looks at a link itself and not at what it points to. The mask drops the file type; -1, for
// a path that is missing, equals no mode.
int modeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// An index with the extremes every field can hold, then `more` plain frames.
FrameIndex sampleIndex(int stream, bool trusted, int more) {
  FrameIndex index;
  index.stream = stream;
  index.timestampsTrusted = trusted;
  // pts, dts, position, seekable and damaged, in that order. The position 0x0123456789abcdef and
  // the digest below have eight different bytes, so a byte lost or swapped on the way shows.
  index.frames = {{0, INT64_MIN, -1, true, false},
                  {-3, -5, 4096, false, true},
                  {INT64_MAX, INT64_MIN + 1, 0x0123456789abcdefLL, true, true}};
  for (int i = 0; i < more; ++i) {
    // Frame 3 + i lies at 50000 + 7 * i, which segmentedIndex() counts on. The periods 12 and 7
    // give plain frames, seekable ones, damaged ones and, as at i = 24, frames that are both.
    index.frames.push_back({1000 + 2 * i, 999 + 2 * i, 50000 + 7 * i, i % 12 == 0, i % 7 == 3});
  }
  // Digests of some frames, one of them 0.
  index.frames[1].digested = true;
  index.frames[1].digest = 0xfedcba9876543210ULL;
  index.frames[2].digested = true;
  index.digestThreads = 7;
  return index;
}

void expectSameIndex(const std::optional<FrameIndex>& got, const FrameIndex& want) {
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->stream, want.stream);
  EXPECT_EQ(got->timestampsTrusted, want.timestampsTrusted);
  EXPECT_EQ(got->digestThreads, want.digestThreads);
  ASSERT_EQ(got->frames.size(), want.frames.size());
  for (size_t i = 0; i < want.frames.size(); ++i) {
    EXPECT_EQ(got->frames[i].pts, want.frames[i].pts) << "frame " << i;
    EXPECT_EQ(got->frames[i].dts, want.frames[i].dts) << "frame " << i;
    EXPECT_EQ(got->frames[i].pos, want.frames[i].pos) << "frame " << i;
    EXPECT_EQ(got->frames[i].seekable, want.frames[i].seekable) << "frame " << i;
    EXPECT_EQ(got->frames[i].damaged, want.frames[i].damaged) << "frame " << i;
    EXPECT_EQ(got->frames[i].digested, want.frames[i].digested) << "frame " << i;
    EXPECT_EQ(got->frames[i].digest, want.frames[i].digest) << "frame " << i;
  }
  ASSERT_EQ(got->segments.size(), want.segments.size());
  for (size_t i = 0; i < want.segments.size(); ++i) {
    EXPECT_EQ(got->segments[i].first, want.segments[i].first) << "segment " << i;
    EXPECT_EQ(got->segments[i].start, want.segments[i].start) << "segment " << i;
    EXPECT_EQ(got->segments[i].counted, want.segments[i].counted) << "segment " << i;
  }
}

// An index whose timestamps are not trusted, split in three segments; each
// starts where its first packet in the file lies.
FrameIndex segmentedIndex() {
  FrameIndex index = sampleIndex(5, false, 40);
  index.frames[0].pos = 100;
  // First frame, start in the file, counted. Frame 20 is sampleIndex()'s i = 17, so it lies at
  // 50000 + 119 = 50119, and the starts rise: 100, 50000, 50119.
  index.segments = {{0, 100, false}, {3, 50000, true}, {20, 50000 + 7 * 17, false}};
  return index;
}

// Answers instead of reporting, so a caller can accept either of two indexes. Digests and segments
// are left to expectSameIndex().
bool sameIndex(const std::optional<FrameIndex>& got, const FrameIndex& want) {
  if (!got || got->stream != want.stream || got->timestampsTrusted != want.timestampsTrusted ||
      got->frames.size() != want.frames.size()) {
    return false;
  }
  for (size_t i = 0; i < want.frames.size(); ++i) {
    const IndexedFrame& a = got->frames[i];
    const IndexedFrame& b = want.frames[i];
    if (a.pts != b.pts || a.dts != b.dts || a.pos != b.pos || a.seekable != b.seekable ||
        a.damaged != b.damaged) {
      return false;
    }
  }
  return true;
}

// An environment variable, put back as it was at the end of the scope.
class ScopedEnv {
 public:
  explicit ScopedEnv(const char* name) : name_(name) {
    // Copied into a string, as a later setenv may overwrite what getenv points to.
    if (const char* value = std::getenv(name)) saved_ = value;
  }
  ~ScopedEnv() { set(saved_ ? saved_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Unsets the variable when `value` is null.
  void set(const char* value) {
    if (value) {
      ::setenv(name_, value, 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // Without a value when the variable was unset, which is not the same as set to nothing: the
  // destructor then unsets it.
  std::optional<std::string> saved_;
};

// Each test gets a scratch folder, a cache folder of its own through XDG_CACHE_HOME and one clip,
// so tests neither see each other's entries nor touch the user's cache.
class IndexCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cacheHome_ = scratch_.path("cache");
    xdg_.set(cacheHome_.c_str());
    clip_ = makeClip("clip.mkv");
  }

  // A thousand equal letters, not a video: the tests bring their own indexes, so the file's
  // identity is what matters. Another `fill` makes a different file of the same size.
  std::string makeClip(const std::string& name, char fill = 'a') {
    const std::string path = scratch_.path(name);
    writeFile(path, std::string(1000, fill));
    return path;
  }
  std::string folder() const { return cacheHome_ + "/vantrell"; }
  std::vector<std::string> names() const { return folderEntries(folder()); }
  // The path of the one entry `store` adds to the folder.
  std::string entryAdded(const std::function<void()>& store) {
    // Entry names are not worked out here but found by comparing the folder before and after.
    // std::set_difference needs both lists sorted.
    const std::vector<std::string> before = names();
    store();
    std::vector<std::string> added;
    const std::vector<std::string> after = names();
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                        std::back_inserter(added));
    EXPECT_EQ(added.size(), 1u);
    return added.empty() ? std::string() : folder() + "/" + added.front();
  }

  ScopedEnv xdg_{"XDG_CACHE_HOME"};
  ScopedEnv home_{"HOME"};
  vantrell::testing::ScratchDir scratch_;
  std::string cacheHome_;
  std::string clip_;
};

TEST_F(IndexCacheTest, KeptIndexesComeBackWhole) {
  const FrameIndex indexes[] = {
      sampleIndex(0, true, 0),
      sampleIndex(2, false, 0),
      segmentedIndex(),
      // Entries longer than one read or write chunk.
      sampleIndex(1, true, 5000),
  };
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(load(clip_, 0).has_value());
  for (const FrameIndex& index : indexes) store(clip_, index);
  // An index without frames is a result too: it comes back as an index with no frames, while
  // stream 4, for which nothing was stored, comes back as no value.
  FrameIndex none;
  none.stream = 3;
  store(clip_, none);
  for (const FrameIndex& index : indexes) {
    SCOPED_TRACE("stream " + std::to_string(index.stream));
    expectSameIndex(load(clip_, index.stream), index);
  }
  expectSameIndex(load(clip_, 3), none);
  EXPECT_FALSE(load(clip_, 4).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  EXPECT_EQ(modeOf(cacheHome_), 0700);
  EXPECT_EQ(modeOf(folder()), 0700);
  ASSERT_EQ(names().size(), 5u);
  for (const std::string& name : names()) EXPECT_EQ(modeOf(folder() + "/" + name), 0600) << name;
}

using FileTime = decltype(std::declval<struct stat>().st_mtim);

// UTIME_OMIT leaves the access time alone. The call itself moves the status change time to now,
// and that one cannot be put back this way, so a change whose old modification time is restored
// can still be seen.
void setMtime(const std::string& path, FileTime mtime) {
  const FileTime times[2] = {{0, UTIME_OMIT}, mtime};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Returns once the clock the kernel stamps files with has passed `time`, so
// that a change made then moves the file's status change time.
void waitForClockPast(const FileTime& time) {
  for (;;) {
    timespec now;
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    // Equal is not enough: within one tick of the coarse clock a change would get the same stamp
    // as before.
    if (now.tv_sec > time.tv_sec || (now.tv_sec == time.tv_sec && now.tv_nsec > time.tv_nsec)) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Ways a file changes, some of which leave its inode, size and modification
// time as they were.
struct Change {
  const char* name;
  std::function<void(const std::string& path, const struct stat& was)> apply;
  int moved;  // of inode, size, modification seconds and nanoseconds
};

// The replacing case holds a copy of `make`, since the argument may be a temporary that is gone by
// the time the case runs.
std::vector<Change> changes(const std::function<std::string(const std::string&, char)>& make) {
  return {
      {"touched a second later",
       [](const std::string& path, const struct stat& was) {
         setMtime(path, {was.st_mtim.tv_sec + 1, was.st_mtim.tv_nsec});
       },
       1},
      {"touched a nanosecond later",
       [](const std::string& path, const struct stat& was) {
         // The remainder keeps the field below a full second: 999999999 turns to 0 with the
         // seconds left alone, so one field still moves.
         setMtime(path, {was.st_mtim.tv_sec, (was.st_mtim.tv_nsec + 1) % 1000000000});
       },
       1},
      {"grown, its time put back",
       [](const std::string& path, const struct stat& was) {
         // The unnamed stream closes at the end of the statement. Were it still open, its flush
         // would come after setMtime() and move the time again.
         std::ofstream(path, std::ios::binary | std::ios::app) << 'z';
         setMtime(path, was.st_mtim);
       },
       1},
      {"replaced by another file of its size and time",
       [make](const std::string& path, const struct stat& was) {
         // Made while the old file is still there, so the two cannot share an inode; the rename
         // then puts the new inode under the old name.
         const std::string other = make("other.mkv", 'b');
         setMtime(other, was.st_mtim);
         ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
       },
       1},
      // As cp over it, then touch -r, does.
      {"rewritten in place with other bytes, its time put back",
       [](const std::string& path, const struct stat& was) {
         // Same inode, same size, and the time goes back next: the status change time is what is
         // left to tell.
         writeFile(path, std::string(static_cast<size_t>(was.st_size), 'c'));
         setMtime(path, was.st_mtim);
       },
       0},
  };
}

int fieldsMoved(const struct stat& a, const struct stat& b) {
  return (a.st_ino != b.st_ino) + (a.st_size != b.st_size) +
         (a.st_mtim.tv_sec != b.st_mtim.tv_sec) + (a.st_mtim.tv_nsec != b.st_mtim.tv_nsec);
}

TEST_F(IndexCacheTest, ChangedFileIsNotTrusted) {
  int n = 0;
  for (const Change& change :
       changes([&](const std::string&name, char fill) { return makeClip(name, fill); })) {
    SCOPED_TRACE(change.name);
    const std::string clip = makeClip("changed" + std::to_string(n++) + ".mkv");
    const FrameIndex index = sampleIndex(0, true, 10);
    store(clip, index);
    // Proves the entry is good before the change, so that a miss afterwards is due to the change.
    ASSERT_TRUE(load(clip, 0).has_value());
    struct stat was, now;
    ASSERT_EQ(::stat(clip.c_str(), &was), 0);
    // Must come between the stat and the change: a change within the same tick would leave nothing
    // to see in the last case.
    waitForClockPast(was.st_ctim);
    change.apply(clip, was);
    ASSERT_EQ(::stat(clip.c_str(), &now), 0);
    // Checks the case itself: it has moved as many fields as its row says, so it tests what it is
    // named for.
    ASSERT_EQ(fieldsMoved(was, now), change.moved);

    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(load(clip, 0).has_value());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    store(clip, index);
    expectSameIndex(load(clip, 0), index);
  }
}

// The key is the file's as it was before it was indexed: a file that changes
// meanwhile keeps no index, neither under its old key nor its new one.
TEST_F(IndexCacheTest, FileChangedWhileIndexedIsNotKept) {
  std::vector<Change> cases =
      changes([&](const std::string& name, char fill) { return makeClip(name, fill); });
  cases.push_back(
      {"removed",
       [](const std::string& path, const struct stat&) { ASSERT_EQ(::unlink(path.c_str()), 0); },
       0});
  const FrameIndex index = sampleIndex(0, true, 10);
  int n = 0;
  for (const Change& change : cases) {
    SCOPED_TRACE(change.name);
    fs::remove_all(folder());
    const std::string clip = makeClip("indexing" + std::to_string(n++) + ".mkv");
    struct stat was;
    ASSERT_EQ(::stat(clip.c_str(), &was), 0);
    waitForClockPast(was.st_ctim);
    // The constructor takes the key and store() compares it with the file as it is then, so the
    // change has to fall between the two, as it would during a long indexing.
    const KeptIndex cache(clip, 0);
    change.apply(clip, was);
    ::testing::internal::CaptureStderr();
    cache.store(index);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "vantrell: '" + clip + "' changed while it was indexed; its index is not kept\n");
    EXPECT_TRUE(names().empty());
    // load() makes a new KeptIndex with the key of the file as it now is, so this covers the new
    // key; the empty folder covers both.
    EXPECT_FALSE(load(clip, 0).has_value());
  }
  // Unchanged, it is kept without a word.
  const KeptIndex cache(clip_, 0);
  ::testing::internal::CaptureStderr();
  cache.store(index);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  expectSameIndex(cache.load(), index);
  expectSameIndex(load(clip_, 0), index);
}

TEST_F(IndexCacheTest, DamagedEntryIsToldOfAndReplaced) {
  struct Damage {
    const char* name;
    std::function<void(std::string&)> apply;
    bool resealed;  // the checksum made to fit again
    bool told;
  };
  // Rows that are not resealed test the length and the checksum. The resealed ones get past the
  // checksum and have to be caught by a check of the field itself.
  const Damage damages[] = {
      {"short by a byte", [](std::string& b) { b.pop_back(); }, false, true},
      {"cut inside the header", [](std::string& b) { b.resize(20); }, false, true},
      {"empty", [](std::string& b) { b.clear(); }, false, true},
      {"a frame byte flipped", [](std::string& b) { b[kFramesAt + 3] ^= 0x10; }, false, true},
      {"the checksum flipped", [](std::string& b) { b.back() ^= 0x01; }, false, true},
      {"another magic tag", [](std::string& b) { b[0] = 'X'; }, true, true},
      {"a count past what the size holds",
       [](std::string& b) { putLE(b, kCountAt, uint64_t{1} << 60, 8); }, true, true},
      {"a count one short", [](std::string& b) { putLE(b, kCountAt, 2, 8); }, true, true},
      {"a trusted flag of 2", [](std::string& b) { b[kTrustedAt] = 2; }, true, true},
      {"a frame flag of 32", [](std::string& b) { b[kFramesAt + kFrameBytes + 24] = 32; }, true,
       true},
      {"two frames cut short",
       [](std::string& b) {
         b[kFramesAt + 24] |= 96;
         b[kFramesAt + kFrameBytes + 24] |= 96;
       },
       true, true},
      {"a counted segment that starts nowhere",
       [](std::string& b) { b[kFramesAt + kFrameBytes + 24] = 16; }, true, true},
      {"a segment in an index whose timestamps are trusted",
       [](std::string& b) { b[kFramesAt + 24] |= 8; }, true, true},
      {"a digest of a frame without one", [](std::string& b) { b[kFramesAt + 25] = 1; }, true,
       true},
      // A sound entry of another release: dropped without a word.
      {"an earlier format version", [](std::string& b) { putLE(b, kVersionAt, 1, 4); }, true,
       false},
  };
  const FrameIndex index = sampleIndex(0, true, 0);
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    // With the old entry still there, the store would use its name again and entryAdded() would
    // find no new one.
    fs::remove_all(folder());
    const std::string entry = entryAdded([&] { store(clip_, index); });
    std::string bytes = readText(entry);
    // 77 + 3 * 33 + 8 = 184 bytes. The test stops here if the layout no longer fits the offsets
    // above, before an edit hits the wrong field.
    ASSERT_EQ(bytes.size(), kFramesAt + 3 * kFrameBytes + 8);
    damage.apply(bytes);
    if (damage.resealed) reseal(bytes);
    writeFile(entry, bytes);

    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(load(clip_, 0).has_value());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              damage.told
                  ? "vantrell: the kept frame index of '" + clip_ + "' is damaged; indexing again\n"
                  : "");
    store(clip_, index);
    expectSameIndex(load(clip_, 0), index);
  }
}

// A frame's position names its segment only where each segment starts after
// the one before it.
TEST_F(IndexCacheTest, SegmentsThatDoNotFollowEachOtherAreDamage) {
  const FrameIndex index = segmentedIndex();
  const std::string entry = entryAdded([&] { store(clip_, index); });
  std::string bytes = readText(entry);
  putLE(bytes, kFramesAt + 3 * kFrameBytes + 16, 50, 8);  // segment 1's first packet
  reseal(bytes);
  writeFile(entry, bytes);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(load(clip_, index.stream).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "vantrell: the kept frame index of '" + clip_ + "' is damaged; indexing again\n");
}

TEST_F(IndexCacheTest, EntryOfAnotherFileOrStreamIsNotTrusted) {
  const std::string other = makeClip("other.mkv");
  const FrameIndex index = sampleIndex(0, true, 0);
  const std::string mine = entryAdded([&] { store(clip_, index); });
  const std::string ofStream1 = entryAdded([&] { store(clip_, sampleIndex(1, true, 0)); });
  const std::string ofOther = entryAdded([&] { store(other, index); });
  // Each entry copied to where the other one's is looked for.
  fs::copy_file(mine, ofStream1, fs::copy_options::overwrite_existing);
  fs::copy_file(mine, ofOther, fs::copy_options::overwrite_existing);
  ::testing::internal::CaptureStderr();
  // The copies have fitting checksums and lie under the expected names, so only the file and
  // stream recorded inside can give them away. No warning is due, as the entries are whole.
  EXPECT_FALSE(load(clip_, 1).has_value());
  EXPECT_FALSE(load(other, 0).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  expectSameIndex(load(clip_, 0), index);
}

TEST_F(IndexCacheTest, LinkAtAnEntryIsNeitherReadNorWrittenThrough) {
  const FrameIndex index = sampleIndex(0, true, 0);
  const std::string entry = entryAdded([&] { store(clip_, index); });
  // A whole entry for the clip, so that only the link can make it be refused.
  const std::string target = scratch_.path("target");
  fs::copy_file(entry, target);
  const std::string planted = readText(target);
  fs::remove(entry);
  fs::create_symlink(target, entry);

  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(load(clip_, 0).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "vantrell: the kept frame index of '" + clip_ + "' is damaged; indexing again\n");
  // The new index differs from the first, so a write through the link would change `target`; the
  // store has to put a file in the link's place.
  store(clip_, sampleIndex(0, false, 4));
  EXPECT_EQ(readText(target), planted);
  EXPECT_FALSE(fs::is_symlink(entry));
  expectSameIndex(load(clip_, 0), sampleIndex(0, false, 4));
}

// The only test in this program whose folder cannot be written, since the
// warning is given once per process.
TEST_F(IndexCacheTest, UnwritableFolderIsToldOfOnce) {
  // XDG_CACHE_HOME itself is a file in the first round, so no folder can be made below it.
  const std::string blocker = scratch_.path("blocker");
  writeFile(blocker, "not a folder");
  const std::string cache = scratch_.path("cache-with-file");
  ASSERT_TRUE(fs::create_directory(cache));
  writeFile(cache + "/vantrell", "not a folder either");
  // Two clips, to show that the warning is counted per process and not per clip.
  const std::string second = makeClip("second.mkv");

  ::testing::internal::CaptureStderr();
  // A file where a parent of the folder should be, then where the folder
  // itself should be.
  for (const std::string& home : {blocker, cache}) {
    xdg_.set(home.c_str());
    store(clip_, sampleIndex(0, true, 0));
    store(second, sampleIndex(0, true, 0));
    EXPECT_FALSE(load(clip_, 0).has_value());
  }
  // Four stores fail but one line comes out, naming the folder tried first; the failed loads add
  // nothing.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "vantrell: cannot keep the frame index in '" + blocker +
                "/vantrell': Not a directory; indexing again next time\n");
  EXPECT_EQ(readText(blocker), "not a folder");
  EXPECT_EQ(readText(cache + "/vantrell"), "not a folder either");
  EXPECT_EQ(folderEntries(cache), std::vector<std::string>{"vantrell"});
}

TEST_F(IndexCacheTest, OnlyRegularFilesAreKept) {
  // Opening a pipe for reading blocks while it has no writer, so code that did so would hang the
  // test and not merely fail it.
  ASSERT_EQ(::mkfifo(scratch_.path("pipe").c_str(), 0600), 0);
  // A regular file named "-" beside it, which "-" must still not stand for.
  writeFile(scratch_.path("-"), std::string(1000, 'a'));
  // The working directory belongs to the whole process. It moves to the scratch folder so that
  // relative names find the files there, and is put back at the end for later tests.
  const fs::path cwd = fs::current_path();
  fs::current_path(scratch_.dir());
  struct Input {
    std::string path;
    bool kept;
  };
  const Input inputs[] = {
      {"pipe", false},    {scratch_.path("pipe"), false}, {"/dev/null", false}, {"-", false},
      {"clip.mkv", true},
  };
  for (const Input& input : inputs) {
    SCOPED_TRACE(input.path);
    fs::remove_all(folder());
    store(input.path, sampleIndex(0, true, 0));
    EXPECT_EQ(names().size(), input.kept ? 1u : 0u);
    EXPECT_EQ(load(input.path, 0).has_value(), input.kept);
  }
  fs::current_path(cwd);
}

TEST_F(IndexCacheTest, FolderFollowsTheEnvironment) {
  struct Case {
    const char* xdg;
    const char* home;
    std::string folder;
  };
  // An absolute XDG_CACHE_HOME wins over HOME and loses its trailing slash; a relative one is
  // passed over, as the XDG rules ask, and HOME's .cache is used. A relative HOME is not used
  // either.
  const Case cases[] = {
      {"/x/cache", "/h", "/x/cache/vantrell"},
      {"/x/cache/", "/h", "/x/cache/vantrell"},
      {"relative/cache", "/h", "/h/.cache/vantrell"},
      {"", "/h", "/h/.cache/vantrell"},
      {nullptr, "/h/", "/h/.cache/vantrell"},
      {nullptr, "relative", ""},
      {nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + ", " + (c.home ? c.home : "(unset)"));
    xdg_.set(c.xdg);
    home_.set(c.home);
    EXPECT_EQ(indexCacheFolder(), c.folder);
  }

  // HOME exists but has no .cache, so the store has to make both levels, each closed to other
  // users.
  const std::string home = scratch_.path("home");
  ASSERT_TRUE(fs::create_directory(home));
  xdg_.set(nullptr);
  home_.set(home.c_str());
  const FrameIndex index = sampleIndex(0, false, 0);
  store(clip_, index);
  expectSameIndex(load(clip_, 0), index);
  EXPECT_EQ(modeOf(home + "/.cache"), 0700);
  EXPECT_EQ(modeOf(home + "/.cache/vantrell"), 0700);
  EXPECT_EQ(folderEntries(home + "/.cache/vantrell").size(), 1u);
}

TEST_F(IndexCacheTest, StoresAtOnceLeaveOneWholeEntry) {
  // The two differ in length, 3 frames against 2003, so a file with parts of both, or one cut
  // short, can be told from either.
  const FrameIndex first = sampleIndex(0, true, 0);
  const FrameIndex second = sampleIndex(0, false, 2000);
  std::atomic<int> writing{2};
  std::atomic<int> wrong{0};
  std::atomic<int> seen{0};
  ::testing::internal::CaptureStderr();
  const auto storeMany = [&](const FrameIndex& index) {
    for (int i = 0; i < 200; ++i) store(clip_, index);
    // Counted down after the last store, so the reader goes on until both writers are done.
    --writing;
  };
  std::thread a(storeMany, std::cref(first));
  std::thread b(storeMany, std::cref(second));
  std::thread reader([&] {
    while (writing > 0) {
      const std::optional<FrameIndex> got = load(clip_, 0);
      // Before the first store there is no entry, so a miss is not an error. A torn entry would
      // give its warning, which is looked for after the threads end.
      if (!got) continue;
      ++seen;
      if (!sameIndex(got, first) && !sameIndex(got, second)) ++wrong;
    }
  });
  a.join();
  b.join();
  reader.join();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(wrong, 0) << "of " << seen << " loads";
  const std::optional<FrameIndex> last = load(clip_, 0);
  EXPECT_TRUE(sameIndex(last, first) || sameIndex(last, second));
  // Both writers use one name, and a temporary file left behind would be counted too.
  EXPECT_EQ(names().size(), 1u);
}

}  // namespace
}  // namespace vantrell::media
