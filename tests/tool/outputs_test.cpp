// Where the program's outputs go: written in place when they are no regular
// file, through links to the file they point to, keeping what the replaced
// file was, never over the input, and leaving nothing behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "media/common/media_error.h"
#include "media/output/temporary_file.h"
#include "tool_test_support.h"

extern char** environ;

namespace vantrell {
namespace {

using media::FileIdentity;
using media::MediaError;
using media::TemporaryFile;
using testing::expectOneErrorLine;
using testing::folderEntries;
using testing::readFile;
using testing::readText;
using testing::runShell;
using testing::runVantrell;
using testing::ScratchDir;
using testing::shellQuote;
using testing::writeFile;

const char kMask[] = "Vantrell(111, 107, 73, 20, 10)";

std::string program() {
  return shellQuote(VANTRELL_PROGRAM);
}

// Three frames of the built-in sample, as -o writes them to a plain file.
std::vector<uint8_t> referenceVideo(const ScratchDir& scratch) {
  const std::string ref = scratch.path("ref.y4m");
  EXPECT_EQ(runVantrell({"--end", "2", "-o", ref, kMask}, scratch).status, 0);
  std::vector<uint8_t> bytes = readFile(ref);
  std::remove(ref.c_str());
  return bytes;
}

struct stat lstatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
  return st;
}

FileIdentity identityOf(const std::string& path) {
  const struct stat st = lstatOf(path);
  return {st.st_dev, st.st_ino};
}

std::vector<uint8_t> concatenated(const std::string& head, const std::vector<uint8_t>& tail) {
  std::vector<uint8_t> all(head.begin(), head.end());
  all.insert(all.end(), tail.begin(), tail.end());
  return all;
}

TEST(Outputs, StandardOutputDevicesAndFifosAreWrittenInPlace) {
  ScratchDir scratch;
  const std::vector<uint8_t> video = referenceVideo(scratch);
  ASSERT_GT(video.size(), 100000u);
  const std::string out = scratch.path("out.y4m"), fifo = scratch.path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string run = program() + " --end 2 " + shellQuote(kMask) + " -o ";
  struct Case {
    const char* name;
    std::string before;  // what out.y4m holds first
    std::string line;
    std::string after;  // what out.y4m holds before the video
  };
  const Case cases[] = {
      {"/dev/stdout sent to a file", "old", run + "/dev/stdout > " + shellQuote(out), ""},
      {"/dev/stdout appending", "old\n", run + "/dev/stdout >> " + shellQuote(out), "old\n"},
      {"/dev/fd/1", "old", run + "/dev/fd/1 > " + shellQuote(out), ""},
      {"pipe:1", "old", run + "pipe:1 > " + shellQuote(out), ""},
      {"pipe:", "old", run + "pipe: > " + shellQuote(out), ""},
      {"pipe:3", "old\n", run + "pipe:3 3>> " + shellQuote(out), "old\n"},
      {"file:PATH", "old", run + shellQuote("file:" + out), ""},
      {"a FIFO", "",
       "cat " + shellQuote(fifo) + " > " + shellQuote(out) + " & " + run + shellQuote(fifo) +
           " && wait",
       ""},
  };
  const struct stat devStdout = lstatOf("/dev/stdout");
  ASSERT_TRUE(S_ISLNK(devStdout.st_mode));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(out, c.before);
    const testing::RunResult r = runShell(c.line, scratch);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(readFile(out) == concatenated(c.after, video)) << readFile(out).size() << " bytes";
    const struct stat now = lstatOf("/dev/stdout");
    EXPECT_TRUE(S_ISLNK(now.st_mode));
    EXPECT_EQ(now.st_ino, devStdout.st_ino);
    EXPECT_EQ(folderEntries(scratch.dir()).size(), 2u);
  }

  const struct stat devNull = lstatOf("/dev/null");
  const testing::RunResult r = runVantrell({"--end", "2", "-o", "/dev/null", kMask}, scratch);
  EXPECT_EQ(r.status, 0) << r.err;
  const struct stat now = lstatOf("/dev/null");
  EXPECT_TRUE(S_ISCHR(now.st_mode));
  EXPECT_EQ(now.st_ino, devNull.st_ino);
  EXPECT_EQ(now.st_rdev, devNull.st_rdev);
}

// A name whose extension says another format is refused before anything is
// read or written, with the way to get that format; a name of no known
// format, "-", and a device or FIFO are written as given.
TEST(Outputs, ANameOfAnotherFormatIsRefusedWithTheWayToIt) {
  ScratchDir scratch;
  const std::string fifo = scratch.path("fifo.mp4");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string out = scratch.path("out");
  struct Case {
    std::vector<std::string> args;
    std::string message;  // empty: the run succeeds
  };
  const Case cases[] = {
      {{"-o", out + ".mp4", kMask},
       "-o '" + out +
           ".mp4' is named .mp4, but vantrell writes YUV4MPEG2; name it .y4m, or pipe "
           "it through ffmpeg: vantrell ... -o - | ffmpeg -i - " +
           out + ".mp4"},
      {{"-o", out + ".MKV", kMask}, "-o '" + out + ".MKV' is named .MKV, but vantrell writes"},
      {{"-o", scratch.path("my out.webm"), kMask},
       "| ffmpeg -i - '" + scratch.path("my out.webm") + "'"},
      {{"-o", out + ".yuv", "--no-header", kMask}, "is named .yuv, but vantrell writes YUV4MPEG2"},
      {{"-o", out + ".png", kMask},
       "-o '" + out +
           ".png' is named .png, but -o writes YUV4MPEG2 video; name it .y4m, or write "
           "pictures with --png N:FILE.png"},
      {{"--png", "0:" + out + ".jpg", kMask},
       "--png '" + out +
           ".jpg' is named .jpg, but vantrell writes PNG; name it .png, or convert "
           "it after: ffmpeg -i " +
           out + ".png " + out + ".jpg"},
      {{"--png", "0:" + out + ".png", "--png", "1:" + out + ".Jpeg", kMask},
       "--png '" + out + ".Jpeg' is named .Jpeg"},
      {{"--png", "0:" + out + ".y4m", kMask},
       "--png '" + out +
           ".y4m' is named .y4m, but vantrell writes a PNG picture there; name it "
           ".png"},
      {{"--suggest-key", "--sheet", "0:" + out + ".webp"},
       "--sheet '" + out + ".webp' is named .webp, but vantrell writes PNG"},
      {{"--end", "1", "-o", out + ".y4m", kMask}, ""},
      {{"--end", "1", "-o", out + ".Y4M", kMask}, ""},
      {{"--end", "1", "-o", out, kMask}, ""},
      {{"--end", "1", "-o", out + ".part", kMask}, ""},
      {{"--end", "1", "-o", scratch.path(".mp4"), kMask}, ""},
      {{"--end", "1", "-o", "/dev/null", kMask}, ""},
      {{"--png", "0:" + out + ".PNG", kMask}, ""},
      {{"--suggest-key", "--sheet", "0:" + out + "-sheet"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const std::vector<std::string> before = folderEntries(scratch.dir());
    const testing::RunResult r = runVantrell(c.args, scratch);
    if (c.message.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 2);
    expectOneErrorLine(r.err, c.message);
    EXPECT_EQ(folderEntries(scratch.dir()), before);
  }
  // The FIFO is written in place, whatever its name.
  const testing::RunResult r =
      runShell("cat " + shellQuote(fifo) + " > /dev/null & " + program() + " --end 1 -o " +
                   shellQuote(fifo) + " " + shellQuote(kMask) + " && wait",
               scratch);
  EXPECT_EQ(r.status, 0) << r.err;
}

// -o and --png, each over a link, a 0600 file, another user's file and a
// name not taken yet.
TEST(Outputs, AReplacedFileKeepsItsModeOwnerAndLinks) {
  ScratchDir scratch;
  ASSERT_EQ(mkdir(scratch.path("far").c_str(), 0755), 0);
  const std::string target = scratch.path("far/target"), link = scratch.path("link");
  ASSERT_EQ(symlink("far/target", link.c_str()), 0);
  const bool root = geteuid() == 0;
  if (!root) std::cout << "not root: the owner is not checked\n";
  for (const std::string option : {"-o", "--png"}) {
    SCOPED_TRACE(option);
    const auto write = [&](const std::string& path) {
      const testing::RunResult r =
          runVantrell({"--end", "2", option, option == "-o" ? path : "1:" + path, kMask}, scratch);
      EXPECT_EQ(r.status, 0) << r.err;
    };
    writeFile(target, "earlier");
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    if (root) {
      ASSERT_EQ(chown(target.c_str(), 4321, 8765), 0);
    }
    write(link);
    const struct stat st = lstatOf(target);
    EXPECT_GT(st.st_size, 1000);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    if (root) {
      EXPECT_EQ(st.st_uid, 4321u);
      EXPECT_EQ(st.st_gid, 8765u);
    }
    EXPECT_TRUE(S_ISLNK(lstatOf(link).st_mode));
    char text[64] = {};
    EXPECT_EQ(readlink(link.c_str(), text, sizeof text - 1), 10);
    EXPECT_STREQ(text, "far/target");
    EXPECT_EQ(folderEntries(scratch.dir()), (std::vector<std::string>{"far", "link"}));

    // A new file's mode is the umask's.
    const std::string fresh = scratch.path("far/fresh");
    const testing::RunResult r =
        runShell("umask 027 && " + program() + " --end 2 " + option + " " +
                     shellQuote(option == "-o" ? fresh : "1:" + fresh) + " " + shellQuote(kMask),
                 scratch);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lstatOf(fresh).st_mode & 07777, 0640u);
    std::remove(fresh.c_str());
    std::remove(target.c_str());
  }
}

// As open() under the system's protected_symlinks: another user's link in a
// shared folder is not followed, for the file it points to is not that
// user's to give.
TEST(Outputs, AnotherUsersLinkInASharedFolderIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  ScratchDir scratch;
  const std::string shared = scratch.path("shared"), target = scratch.path("target");
  ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  writeFile(target, "kept");
  const std::string link = shared + "/out.y4m";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(lchown(link.c_str(), 4321, 4321), 0);
  const testing::RunResult r = runVantrell({"--end", "1", "-o", link, kMask}, scratch);
  EXPECT_EQ(r.status, 1);
  expectOneErrorLine(r.err, "is another user's symbolic link in a shared folder");
  EXPECT_EQ(readText(target), "kept");
  EXPECT_TRUE(S_ISLNK(lstatOf(link).st_mode));
  EXPECT_EQ(folderEntries(shared), std::vector<std::string>{"out.y4m"});
}

class OutputsKeepTheInput : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(runVantrell({"--end", "2", "-o", input, kMask}, scratch).status, 0);
    original = readFile(input);
    ASSERT_GT(original.size(), 1000u);
  }
  // Records a failure unless the input and the folder are as they were.
  void expectUntouched(const std::vector<std::string>& entries) {
    EXPECT_TRUE(readFile(input) == original);
    EXPECT_EQ(folderEntries(scratch.dir()), entries);
  }

  ScratchDir scratch;
  const std::string input = scratch.path("in.y4m");
  std::vector<uint8_t> original;
};

TEST_F(OutputsKeepTheInput, StandardOutputOnTheInputIsRefused) {
  for (const std::string redirect : {"1<>", ">>"}) {
    SCOPED_TRACE(redirect);
    const testing::RunResult r =
        runShell(program() + " -i " + shellQuote(input) + " -o - " + shellQuote(kMask) + " " +
                     redirect + shellQuote(input),
                 scratch);
    EXPECT_EQ(r.status, 2);
    expectOneErrorLine(r.err, "-o - sends the video to standard output, which is the input file");
    expectUntouched({"in.y4m"});
  }
}

TEST_F(OutputsKeepTheInput, FfmpegAddressesOtherThanFilesAndPipesAreRefused) {
  const std::string out = scratch.path("out.y4m");
  const std::string inputs[] = {
      "concat:" + input,     "cache:" + input,
      "async:file:" + input, "subfile,,start,0,end,0,,:" + input,
      "crypto:" + input,     "in.y4m:x",
  };
  for (const std::string& address : inputs) {
    SCOPED_TRACE(address);
    for (const std::string& output : {input, out}) {
      const testing::RunResult r = runVantrell({"-i", address, "-o", output, kMask}, scratch);
      EXPECT_EQ(r.status, 2);
      expectOneErrorLine(r.err, "protocol; the input must be a path, file:PATH, '-' or pipe:N");
      expectUntouched({"in.y4m"});
    }
  }

  // -o takes the same addresses.
  for (const std::string& address : {"concat:" + out, "cache:" + out, std::string("out.y4m:x")}) {
    SCOPED_TRACE(address);
    const testing::RunResult r = runVantrell({"-i", input, "-o", address, kMask}, scratch);
    EXPECT_EQ(r.status, 2);
    expectOneErrorLine(r.err, "protocol; the output must be a path, file:PATH, '-' or pipe:N");
    expectUntouched({"in.y4m"});
  }
  const struct {
    const char* output;
    const char* redirect;
    const char* message;
  } onTheInput[] = {
      {"pipe:1", " >> ", "-o pipe:1 sends the video to standard output, which is the input file"},
      {"pipe:3", " 3>> ", "-o pipe:3 sends the video to descriptor 3, which is the input file"},
      {"file:in.y4m", " > /dev/null < ", "-o 'in.y4m' is the input file"},
  };
  for (const auto& c : onTheInput) {
    SCOPED_TRACE(c.output);
    const testing::RunResult r =
        runShell("cd " + shellQuote(scratch.dir()) + " && " + program() + " -i in.y4m -o " +
                     c.output + " " + shellQuote(kMask) + c.redirect + "in.y4m",
                 scratch);
    EXPECT_EQ(r.status, 2);
    expectOneErrorLine(r.err, c.message);
    expectUntouched({"in.y4m"});
  }

  // pipe:0 is standard input, redirected from the input file.
  testing::RunResult r =
      runVantrell({"-i", "pipe:0", "-o", input, kMask}, scratch, "/dev/null", input);
  EXPECT_EQ(r.status, 2);
  expectOneErrorLine(r.err, "is the input file 'pipe:0'");
  expectUntouched({"in.y4m"});

  // The forms kept read the file; "./" reads a name with a colon.
  ASSERT_EQ(link(input.c_str(), scratch.path("a:b.y4m").c_str()), 0);
  for (const std::string& address : {"file:" + input, std::string("./a:b.y4m")}) {
    SCOPED_TRACE(address);
    r = runShell("cd " + shellQuote(scratch.dir()) + " && " + program() + " -i " +
                     shellQuote(address) + " -o out.y4m " + shellQuote(kMask),
                 scratch);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(out).size(), original.size());
  }
}

// The checks made where the file is named: the folder opened first is the
// one written, and a name that has come to hold the input is not replaced.
TEST_F(OutputsKeepTheInput, TheCommitReplacesNothingButInItsOwnFolder) {
  const std::vector<FileIdentity> intact{identityOf(input)};
  const std::string work = scratch.path("work"), moved = scratch.path("moved");
  ASSERT_EQ(mkdir(work.c_str(), 0755), 0);

  // The folder swapped for a link to the input's, between opening and commit.
  {
    TemporaryFile file(work + "/in.y4m", intact);
    ASSERT_EQ(write(file.fd(), "new", 3), 3);
    ASSERT_EQ(rename(work.c_str(), moved.c_str()), 0);
    ASSERT_EQ(symlink(scratch.dir().c_str(), work.c_str()), 0);
    EXPECT_EQ(file.close(), 0);
    EXPECT_EQ(file.commit(), 0);
  }
  EXPECT_EQ(readText(moved + "/in.y4m"), "new");
  expectUntouched({"in.y4m", "moved", "work"});

  // Through the link now, the name is the input's: refused at once.
  EXPECT_THROW(TemporaryFile(work + "/in.y4m", intact), MediaError);

  // The name made the input's, by a hard link, after opening.
  {
    TemporaryFile file(moved + "/late.y4m", intact);
    ASSERT_EQ(write(file.fd(), "new", 3), 3);
    ASSERT_EQ(link(input.c_str(), (moved + "/late.y4m").c_str()), 0);
    EXPECT_EQ(file.close(), 0);
    try {
      file.commit();
      ADD_FAILURE() << "replaced the input";
    } catch (const MediaError& e) {
      EXPECT_NE(std::string(e.what()).find("holds the input file"), std::string::npos) << e.what();
    }
  }
  expectUntouched({"in.y4m", "moved", "work"});
  EXPECT_EQ(folderEntries(moved), (std::vector<std::string>{"in.y4m", "late.y4m"}));
}

TEST(Outputs, AProbeOpensNoFifoAndLeavesNothing) {
  ScratchDir scratch;
  const std::string fifo = scratch.path("fifo"), input = scratch.path("in.y4m");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  writeFile(input, "input");
  const std::vector<FileIdentity> intact{identityOf(input)};
  // In a child: an open of a FIFO without a reader would never return.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    try {
      TemporaryFile::probe(fifo);
      TemporaryFile::probe(scratch.path("new.y4m"));
      TemporaryFile::probe("/dev/full");
    } catch (...) {
      _exit(1);
    }
    _exit(0);
  }
  // The bound only stops a hang.
  int status = -1;
  for (int i = 0; i < 3000 && waitpid(pid, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "the probe opened the FIFO";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_THROW(TemporaryFile::probe(scratch.dir()), MediaError);
  EXPECT_THROW(TemporaryFile::probe(scratch.path("missing/x")), MediaError);
  EXPECT_THROW(TemporaryFile::probe(input, intact), MediaError);
  EXPECT_EQ(folderEntries(scratch.dir()), (std::vector<std::string>{"fifo", "in.y4m"}));
}

// The name of the scratch folder's file that the process has open for
// writing, at a position past its start, or "".
std::string openOutputOf(pid_t pid, const std::string& folder) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  for (const auto& e : std::filesystem::directory_iterator(fds, error)) {
    char target[4096] = {};
    if (readlink(e.path().c_str(), target, sizeof target - 1) <= 0) continue;
    if (std::string(target).rfind(folder + "/", 0) != 0) continue;
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + e.path().filename().string());
    std::string key;
    long long pos = 0;
    if (info >> key >> pos && key == "pos:" && pos > 0) return target;
  }
  return "";
}

// The run reads a clip from a pipe left open, so it is still writing when
// killed.
TEST(Outputs, AKilledRunLeavesNoTemporaryFile) {
  ScratchDir scratch;
  const std::string clip = scratch.path("clip.y4m"), out = scratch.path("out.y4m");
  ASSERT_EQ(runVantrell({"--end", "9", "-o", clip, kMask}, scratch).status, 0);
  const std::vector<uint8_t> frames = readFile(clip);
  writeFile(out, "earlier");
  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  const char* argv[] = {VANTRELL_PROGRAM, "-i",  "-",    "--no-progress", "-o",
                        out.c_str(),      kMask, nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  ASSERT_EQ(
      posix_spawn(&pid, VANTRELL_PROGRAM, &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[0]);
  // The kill may come while the feeder writes.
  const sighandler_t oldPipe = signal(SIGPIPE, SIG_IGN);
  std::thread feeder([&] {
    size_t done = 0;
    while (done < frames.size()) {
      const ssize_t n = write(pipeFds[1], frames.data() + done, frames.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  });
  // The bound only stops a hang.
  std::string writing;
  for (int i = 0; i < 3000 && writing.empty(); ++i) {
    writing = openOutputOf(pid, scratch.dir());
    if (writing.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  feeder.join();
  close(pipeFds[1]);
  signal(SIGPIPE, oldPipe);
  ASSERT_FALSE(writing.empty()) << "the run never wrote";
  std::cout << "killed while writing " << writing << "\n";
  EXPECT_EQ(folderEntries(scratch.dir()), (std::vector<std::string>{"clip.y4m", "out.y4m"}));
  EXPECT_EQ(readText(out), "earlier");
}

// Runs writing `out` by -o, --png and --sheet.
std::vector<std::vector<std::string>> outputRuns(const std::string& out) {
  return {
      {"--end", "9", "-o", out, kMask},
      {"--end", "9", "--png", "3:" + out, kMask},
      {"--suggest-key", "--sheet", "0:" + out},
  };
}

// A device that is always full: written in place, and the failure told in
// the program's one line, without libpng's or cairo's.
TEST(Outputs, AFullDeviceFailsWithTheProgramsOneLine) {
  ScratchDir scratch;
  for (const std::vector<std::string>& args : outputRuns("/dev/full")) {
    SCOPED_TRACE(args[2]);
    const testing::RunResult r = runVantrell(args, scratch);
    EXPECT_EQ(r.status, 1);
    expectOneErrorLine(r.err, "cannot write '/dev/full': No space left on device");
    EXPECT_TRUE(S_ISCHR(lstatOf("/dev/full").st_mode));
  }
}

class OutputsOnAFullDisk : public testing::SmallDisk {};

TEST_F(OutputsOnAFullDisk, EachOutputFailsWithTheProgramsOneLine) {
  const std::string out = dir_ + "/out";
  // Room for less than any of the outputs.
  writeFile(dir_ + "/filler", std::vector<uint8_t>(96 * 1024, 7));
  for (const std::vector<std::string>& args : outputRuns(out)) {
    SCOPED_TRACE(args[2]);
    writeFile(out, "an earlier result\n");
    const testing::RunResult r = runVantrell(args, scratch_);
    EXPECT_EQ(r.status, 1);
    expectOneErrorLine(r.err, "cannot write '" + out + "': No space left on device");
    EXPECT_EQ(readText(out), "an earlier result\n");
    EXPECT_EQ(folderEntries(dir_), (std::vector<std::string>{"filler", "out"}));
  }
}

// A file-size limit (ulimit -f) is met like a full disk, not by the signal
// that would end the program without a word.
TEST(Outputs, AFileSizeLimitFailsWithTheProgramsOneLine) {
  ScratchDir scratch;
  const std::string out = scratch.path("out");
  std::vector<std::vector<std::string>> runs = outputRuns(out);
  runs.push_back({"--report", out + ".csv", kMask});
  runs.push_back({"--end", "9", "--report", out + ".png", kMask});
  for (const std::vector<std::string>& args : runs) {
    std::string line = "ulimit -f 1; " + shellQuote(VANTRELL_PROGRAM);
    for (const std::string& a : args) line += " " + shellQuote(a);
    SCOPED_TRACE(line);
    writeFile(out, "an earlier result\n");
    const testing::RunResult r = runShell(line + " < /dev/null > /dev/null", scratch);
    EXPECT_EQ(r.status, 1);
    expectOneErrorLine(r.err, "out");
    expectOneErrorLine(r.err, "': File too large");
    EXPECT_EQ(readText(out), "an earlier result\n");
    EXPECT_EQ(folderEntries(scratch.dir()), (std::vector<std::string>{"out"}));
  }
}

}  // namespace
}  // namespace vantrell
