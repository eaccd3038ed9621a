// The program's inputs as users give them: pipes that stall, FIFOs, signals
// while it waits, and outputs checked before the first frame.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "tool_test_support.h"

extern char** environ;

namespace vantrell {
namespace {

using testing::expectOneErrorLine;
using testing::runShell;
using testing::runVantrell;
using testing::ScratchDir;
using testing::shellQuote;

// Long enough to stop a hang, far beyond what any of these runs needs.
constexpr auto kHangBound = std::chrono::seconds(30);

// The program run with its standard input on a pipe the test writes, its
// standard output to a file, its standard error kept in a folder of its own.
class RunningProgram {
 public:
  RunningProgram(const std::vector<std::string>& args, const std::string& stdoutPath)
      : errPath_(errDir_.path("stderr")) {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    input_ = p[1];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, p[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdoutPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> words = {VANTRELL_PROGRAM, "--no-progress"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, VANTRELL_PROGRAM, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(p[0]);
  }
  ~RunningProgram() {
    closeInput();
    if (pid_ > 0 && status_ == kRunning) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  // Writes the bytes into the pipe and returns once the program has taken
  // them all: it then waits on the pipe for more.
  void feedAndWait(const std::vector<uint8_t>& bytes) {
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(input_, bytes.data() + done, bytes.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<size_t>(n);
    }
    const auto until = std::chrono::steady_clock::now() + kHangBound;
    for (int unread = 1; unread > 0;) {
      ASSERT_EQ(::ioctl(input_, FIONREAD, &unread), 0);
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the program does not read";
      ASSERT_TRUE(running()) << "the program ended: " << error();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Returns once the program's main thread waits in the kernel where its
  // wait channel names `where`: "pipe" in a read of a pipe, which it reads
  // only for its input, "partner" in the open of a FIFO without a writer.
  void waitUntilItWaitsIn(const std::string& where) {
    const std::string wchan = "/proc/" + std::to_string(pid_) + "/wchan";
    const auto until = std::chrono::steady_clock::now() + kHangBound;
    while (testing::readText(wchan).find(where) == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the program does not read";
      ASSERT_TRUE(running()) << "the program ended: " << error();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Returns once the program has its handler of `sig` in place.
  void waitUntilItCatches(int sig) {
    const std::string status = "/proc/" + std::to_string(pid_) + "/status";
    const auto until = std::chrono::steady_clock::now() + kHangBound;
    for (;;) {
      const std::string text = testing::readText(status);
      const size_t at = text.find("SigCgt:");
      if (at != std::string::npos &&
          (std::stoull(text.substr(at + 7), nullptr, 16) >> (sig - 1) & 1) != 0) {
        return;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the program does not catch " << sig;
      ASSERT_TRUE(running()) << "the program ended: " << error();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  void closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  bool running() {
    if (status_ != kRunning) return false;
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) != pid_) return true;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 1000 + WTERMSIG(raw);
    return false;
  }
  // The exit status (1000 + the signal when one ended it), or -1 when the
  // program has not ended within kHangBound; it is killed then.
  int wait() {
    const auto until = std::chrono::steady_clock::now() + kHangBound;
    while (running()) {
      if (std::chrono::steady_clock::now() > until) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
  }
  std::string error() const { return testing::readText(errPath_); }

 private:
  static constexpr int kRunning = -2;
  ScratchDir errDir_;
  std::string errPath_;
  pid_t pid_ = -1;
  int input_ = -1;
  int status_ = kRunning;
};

class Inputs : public ::testing::Test {
 protected:
  std::string make(const std::string& name, const std::string& options) {
    const std::string path = scratch.path(name);
    EXPECT_TRUE(testing::runFfmpeg(options + " " + shellQuote(path), scratch)) << name;
    return path;
  }
  std::string pattern(const std::string& name, int frames, const std::string& extra) {
    return make(name, "-f lavfi -i testsrc2=size=64x48:rate=10 -frames:v " +
                          std::to_string(frames) + " " + extra);
  }

  ScratchDir scratch;
  const std::string script = "Vantrell(145, 54, 34, 24, 12)";
};

// A signal while the program waits on its input, at open or in the middle
// of the frames, from its own reader and from FFmpeg's: it ends the run at
// once with 130, and no output file, named or hidden, is left.
TEST_F(Inputs, ASignalEndsARunThatWaitsOnItsInput) {
  const std::vector<uint8_t> y4m = testing::readFile(pattern("clip.y4m", 40, "-pix_fmt yuv420p"));
  const std::vector<uint8_t> ts =
      testing::readFile(pattern("clip.ts", 400, "-pix_fmt yuv420p -c:v mpeg2video -f mpegts"));
  const auto head = [](const std::vector<uint8_t>& bytes, size_t size) {
    return std::vector<uint8_t>(bytes.begin(), bytes.begin() + std::min(size, bytes.size()));
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> fed;  // then the pipe stays open, silent
    int signal;
  };
  const Case cases[] = {
      {"nothing yet, SIGINT", {}, SIGINT},
      {"Y4M header, SIGINT", head(y4m, 40), SIGINT},
      {"Y4M, mid-run, SIGINT", head(y4m, y4m.size() / 2), SIGINT},
      {"Y4M, mid-run, SIGTERM", head(y4m, y4m.size() / 2), SIGTERM},
      {"Y4M, mid-run, SIGHUP", head(y4m, y4m.size() / 2), SIGHUP},
      {"MPEG-TS at open, SIGINT", head(ts, 188 * 20), SIGINT},
      {"MPEG-TS, mid-run, SIGINT", head(ts, ts.size() / 2), SIGINT},
      {"MPEG-TS, mid-run, SIGHUP", head(ts, ts.size() / 2), SIGHUP},
  };
  const std::vector<std::string> before = scratch.entries();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunningProgram program({"-i", "-", "-o", scratch.path("out.y4m"), script}, "/dev/null");
    if (c.fed.empty()) {
      program.waitUntilItWaitsIn("pipe");
    } else {
      program.feedAndWait(c.fed);
    }
    program.signal(c.signal);
    EXPECT_EQ(program.wait(), 130);
    expectOneErrorLine(program.error(), "interrupted");
    EXPECT_EQ(scratch.entries(), before);
  }
  // A FIFO that no writer has opened yet.
  const std::string fifo = scratch.path("silent.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  RunningProgram program({"-i", fifo, "-o", scratch.path("out.y4m"), script}, "/dev/null");
  program.waitUntilItWaitsIn("partner");
  program.signal(SIGINT);
  EXPECT_EQ(program.wait(), 130);
  expectOneErrorLine(program.error(), "interrupted");
}

// A signal at any moment of a key search across a long clip, which seeks
// from one sampled frame to the next on the reader's own thread: the run
// ends with 130 and one line, never with a crash.
TEST_F(Inputs, ASignalEndsAKeySearchAtAnyMoment) {
  const std::string clip =
      make("long.mp4",
           "-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 6000 -pix_fmt yuv420p -c:v libx264 "
           "-preset ultrafast -x264-params keyint=100");
  const std::vector<std::string> args = {"-i", clip, "--suggest-key"};
  // A whole search, after one that keeps the clip's index: how long one
  // takes and how it ends (the pattern has no backdrop).
  auto started = std::chrono::steady_clock::now();
  int whole = 0;
  std::string wholeError;
  for (int i = 0; i < 2; ++i) {
    started = std::chrono::steady_clock::now();
    RunningProgram program(args, "/dev/null");
    whole = program.wait();
    wholeError = program.error();
  }
  auto length = std::chrono::steady_clock::now() - started;
  ASSERT_NE(whole, -1);
  ASSERT_LT(whole, 1000) << wholeError;
  // Enough runs to catch a fault that one run in ten meets.
  constexpr int kRuns = 40;
  int interrupted = 0;
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    const auto runStarted = std::chrono::steady_clock::now();
    RunningProgram program(args, "/dev/null");
    program.waitUntilItCatches(SIGINT);
    // Moments spread over the run, from its start to near its end.
    const double share = std::fmod(0.618034 * i, 1.0) * 0.9;
    std::this_thread::sleep_for(
        std::chrono::duration_cast<std::chrono::microseconds>(length * share));
    // A search that ended before the signal was shorter than the one
    // measured (a machine whose load fell): later moments are planned on it.
    const auto endedFirst = [&] {
      length = std::min(length, std::chrono::steady_clock::now() - runStarted);
    };
    if (!program.running()) {
      endedFirst();
      continue;
    }
    program.signal(SIGINT);
    const int status = program.wait();
    if (status == whole && program.error() == wholeError) {
      endedFirst();
      continue;
    }
    EXPECT_EQ(status, 130) << program.error();
    expectOneErrorLine(program.error(), "interrupted");
    ++interrupted;
  }
  // The moments are planned on the whole search's length, which a loaded
  // machine or a sanitizer build changes from run to run: a quarter of the
  // runs still shows that the signal met searches under way.
  EXPECT_GE(interrupted, kRuns / 4);
}

// A named pipe is read as the pipe it is, opened once: its writer does not
// die of SIGPIPE, and the frames are those of the file written into it.
TEST_F(Inputs, AFifoIsReadWholeAsItsFileIs) {
  const std::string cases[] = {
      pattern("in.y4m", 12, "-pix_fmt yuv420p"),
      pattern("in.ts", 12, "-pix_fmt yuv420p -c:v mpeg2video -f mpegts"),
  };
  for (const std::string& input : cases) {
    SCOPED_TRACE(input);
    const std::string fromFile = input + ".file.y4m", fromFifo = input + ".fifo.y4m";
    ASSERT_EQ(runVantrell({"-i", input, "-o", fromFile, script}, scratch).status, 0);
    const std::string fifo = input + ".fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The writer's status is the shell's when the program succeeds.
    const testing::RunResult r = runShell(
        "cat " + shellQuote(input) + " > " + shellQuote(fifo) + " & writer=$!; timeout 60 " +
            shellQuote(VANTRELL_PROGRAM) + " -i " + shellQuote(fifo) + " -o " +
            shellQuote(fromFifo) + " " + shellQuote(script) + " && wait $writer",
        scratch);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<uint8_t> want = testing::readFile(fromFile);
    EXPECT_GT(want.size(), 12u * 64 * 48);
    EXPECT_TRUE(testing::readFile(fromFifo) == want);
  }
}

// A --png that cannot be written fails the run before the input is read or
// -o is touched: from an input that never ends, it ends at once.
TEST_F(Inputs, APictureThatCannotBeWrittenFailsBeforeTheFirstFrame) {
  const std::string out = scratch.path("out.y4m");
  testing::writeFile(out, std::string("previous run"));
  testing::writeFile(scratch.path("plain"), std::string("a file, not a folder"));
  struct Case {
    std::string png;
    const char* message;
  };
  std::vector<Case> cases = {
      {scratch.path("missing/x.png"), "No such file or directory"},
      {scratch.path("plain/x.png"), "Not a directory"},
  };
  // Root writes into any folder.
  const std::string locked = scratch.path("locked");
  ASSERT_EQ(::mkdir(locked.c_str(), 0500), 0);
  if (::geteuid() != 0) cases.push_back({locked + "/x.png", "Permission denied"});
  const std::vector<std::string> before = scratch.entries();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.png);
    for (const bool withOutput : {true, false}) {
      std::vector<std::string> args = {"-i", "-", "--png", "0:" + c.png, script};
      if (withOutput) args.insert(args.begin(), {"-o", out});
      RunningProgram program(args, "/dev/null");
      EXPECT_EQ(program.wait(), 1);
      const std::string err = program.error();
      expectOneErrorLine(err, c.message);
      EXPECT_NE(err.find(c.png.substr(0, c.png.rfind('/'))), std::string::npos) << err;
      EXPECT_EQ(testing::readText(out), "previous run");
      EXPECT_EQ(scratch.entries(), before);
    }
  }
}

// --end past the end of a piped clip is found only at its end. Where the
// frames went out already, that is a failure of the run (1), not a command
// line refused with nothing written (2).
TEST_F(Inputs, AnEndPastAPipedClipIsStatusOneOnceFramesWentOut) {
  pattern("clip.y4m", 5, "-pix_fmt yuv420p");
  struct Case {
    const char* name;
    std::string output;  // "-": standard output, which goes to stdout.y4m
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"standard output", "-", 1,
       "--end 9 is past the end of the clip (5 frames); its length was known only at its end, "
       "after frames 0 to 4 were written to standard output"},
      {"a file", scratch.path("file.y4m"), 2, "--end 9 is past the end of the clip (5 frames)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stdoutPath = scratch.path("stdout.y4m");
    const testing::RunResult r = runVantrell({"-i", "-", "--end", "9", "-o", c.output, script},
                                             scratch, stdoutPath, "|" + scratch.path("clip.y4m"));
    EXPECT_EQ(r.status, c.status);
    expectOneErrorLine(r.err, c.message);
    if (c.status == 2) {
      EXPECT_EQ(r.err, std::string("vantrell: ") + c.message + "\n");
      EXPECT_FALSE(std::filesystem::exists(c.output));
    } else {
      EXPECT_GT(testing::readFile(stdoutPath).size(), 5u * 64 * 48);
    }
    std::remove(stdoutPath.c_str());
  }
}

}  // namespace
}  // namespace vantrell
