// What the program must never lose: the input file, an earlier output when
// the disk fills, a whole output when two runs write it at once, and each of
// several pictures asked for.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tool_test_support.h"

namespace vantrell {
namespace {

using testing::readFile;
using testing::runFfmpeg;
using testing::runShell;
using testing::runVantrell;
using testing::ScratchDir;
using testing::shellQuote;
using testing::writeFile;

// The same key and tolerances go to both functions, so two outputs of equal size differ only in
// what the filter does with the pixels. The test with two runs at once relies on that.
const char kMask[] = "Vantrell(111, 107, 73, 20, 10)";
const char kSnap[] = "Osmerin(111, 107, 73, 20, 10)";

TEST(SourceKept, AnOutputThatIsTheInputFileIsRefused) {
  ScratchDir scratch;
  const std::string clip = scratch.path("clip.y4m");
  ASSERT_TRUE(runFfmpeg(
      "-f lavfi -i testsrc2=size=64x48:rate=10 -frames:v 6 -pix_fmt yuv420p " + shellQuote(clip),
      scratch));
  // Kept in memory, since the cases below try to write over the file itself.
  const std::vector<uint8_t> original = readFile(clip);
  // An empty or stunted clip would make the later comparisons meaningless.
  ASSERT_GT(original.size(), 1000u);
  // A hard link is a second name for the same file with no link to follow, so comparing resolved
  // paths would miss it; the file's identity has to be compared.
  ASSERT_EQ(link(clip.c_str(), scratch.path("hard.y4m").c_str()), 0);
  // The relative target is resolved from the folder that holds the link, which is the scratch
  // folder.
  ASSERT_EQ(symlink("clip.y4m", scratch.path("link.y4m").c_str()), 0);
  // Links the folder to itself from within, so that dir/clip.y4m reaches the clip by another path.
  ASSERT_EQ(symlink(scratch.dir().c_str(), scratch.path("dir").c_str()), 0);

  struct Case {
    const char* name;
    std::vector<std::string> args;  // "@name" is a file in the scratch folder
    std::string stdinPath;
    const char* message;
  };
  // Spelled out in full because it holds no "@" and so goes to the program as it stands, with the
  // "/./" kept.
  const std::string dotted = scratch.dir() + "/./clip.y4m";
  const Case cases[] = {
      {"same path", {"-i", "@clip.y4m", "-o", "@clip.y4m", "--end", "3", kMask}, "", "-o '"},
      {"another spelling", {"-i", "@clip.y4m", "-o", dotted, kMask}, "", "-o '"},
      {"through a linked folder", {"-i", "@clip.y4m", "-o", "@dir/clip.y4m", kMask}, "", "-o '"},
      {"hard link", {"-i", "@clip.y4m", "-o", "@hard.y4m", kMask}, "", "-o '"},
      {"symbolic link out", {"-i", "@clip.y4m", "-o", "@link.y4m", kMask}, "", "-o '"},
      {"symbolic link in", {"-i", "@link.y4m", "-o", "@clip.y4m", kMask}, "", "-o '"},
      {"png onto the input", {"-i", "@clip.y4m", "--png", "1:@clip.y4m", kMask}, "", "--png '"},
      {"second png onto the input",
       {"-i", "@clip.y4m", "--png", "1:@one.png", "--png", "2:@hard.y4m", kMask},
       "",
       "--png '"},
      {"sheet onto the input",
       {"-i", "@clip.y4m", "--sheet", "0:@link.y4m", kMask},
       "",
       "--sheet '"},
      {"FFmpeg's file: prefix", {"-i", "file:@clip.y4m", "-o", "@clip.y4m", kMask}, "", "-o '"},
      {"standard input from the file",
       {"-i", "-", "-o", "@clip.y4m", kMask},
       "clip.y4m",
       "is the input file standard input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args;
    for (const std::string& a : c.args) {
      // Text before the "@" is kept and the rest becomes a scratch path, so "1:@clip.y4m" turns
      // into "1:" followed by the clip's full path, and "file:@clip.y4m" keeps its prefix.
      const size_t at = a.find('@');
      args.push_back(at == std::string::npos ? a
                                             : a.substr(0, at) + scratch.path(a.substr(at + 1)));
    }
    // Listed anew for each case. With two --png options the first names a harmless one.png, which
    // must not appear either: all outputs have to be checked before one is written.
    const auto before = scratch.entries();
    const testing::RunResult r = runVantrell(
        args, scratch, "/dev/null", c.stdinPath.empty() ? "/dev/null" : scratch.path(c.stdinPath));
    // A refused command line ends with 2, while a run that fails as it writes, as on the full disk
    // below, ends with 1.
    EXPECT_EQ(r.status, 2) << r.err;
    testing::expectOneErrorLine(r.err, c.message);
    EXPECT_TRUE(readFile(clip) == original) << "the input changed";
    EXPECT_EQ(scratch.entries(), before) << "a refused run left a file behind";
  }

  // A link to nothing yet, or a copy of the input, is another file.
  ASSERT_EQ(symlink("nothing.y4m", scratch.path("dangling.y4m").c_str()), 0);
  // Same bytes, different file: this has to be accepted, so the refusal can't rest on comparing
  // contents.
  writeFile(scratch.path("copy.y4m"), original);
  for (const char* out : {"dangling.y4m", "copy.y4m", "new.y4m"}) {
    SCOPED_TRACE(out);
    const testing::RunResult r = runVantrell({"-i", clip, "-o", scratch.path(out), kMask}, scratch);
    EXPECT_EQ(r.status, 0) << r.err;
    // Six frames of 64x48 have 18432 luma bytes, so a larger file means that the frames were
    // written and not just a header. For the dangling link the read follows it to the new file.
    EXPECT_GT(readFile(scratch.path(out)).size(), 6u * 64 * 48);
  }
  EXPECT_TRUE(readFile(clip) == original);
}

// The RGB pixels of a PNG picture, as ffmpeg decodes it.
std::vector<uint8_t> pictureRgb(const std::string& png, const ScratchDir& scratch) {
  // Placed next to the picture and named after it, so the raw files of different pictures don't
  // collide.
  const std::string raw = png + ".rgb";
  EXPECT_TRUE(runFfmpeg("-i " + shellQuote(png) + " -f rawvideo -pix_fmt rgb24 " + shellQuote(raw),
                        scratch))
      << png;
  return readFile(raw);
}

TEST(SourceKept, EachOfSeveralPngsIsWritten) {
  ScratchDir scratch;
  // Deliberately not ascending: a program that renders frames in order still has to match each
  // picture with the file asked for it.
  const int frames[] = {9, 2, 5};
  std::vector<std::string> args;
  for (int n : frames) {
    args.insert(args.end(),
                {"--png", std::to_string(n) + ":" + scratch.path(std::to_string(n) + ".png")});
  }
  // No -i is given, so the pictures come from the program's own default source.
  args.push_back(kSnap);
  const testing::RunResult r = runVantrell(args, scratch);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::vector<uint8_t>> pictures;
  for (int n : frames) {
    SCOPED_TRACE(n);
    const std::string alone = scratch.path("alone" + std::to_string(n) + ".png");
    // A run asking for a single picture can't mix them up, so it serves as the reference for this
    // frame.
    ASSERT_EQ(runVantrell({"--png", std::to_string(n) + ":" + alone, kSnap}, scratch).status, 0);
    pictures.push_back(pictureRgb(scratch.path(std::to_string(n) + ".png"), scratch));
    // Three bytes a pixel make 1382400 bytes. The check also keeps two empty results from
    // comparing as equal.
    ASSERT_EQ(pictures.back().size(), 1280u * 360 * 3);
    EXPECT_TRUE(pictures.back() == pictureRgb(alone, scratch)) << "not the picture of frame " << n;
  }
  // If neighbouring pictures were alike, one written in place of the other would go unnoticed
  // above.
  EXPECT_FALSE(pictures[0] == pictures[1]);
  EXPECT_FALSE(pictures[1] == pictures[2]);
}

using testing::SmallDisk;

TEST_F(SmallDisk, AFullDiskKeepsTheEarlierFileAndLeavesNoTemporaryFile) {
  // Named for neither format, as both -o and --png write it.
  const std::string out = dir_ + "/out";
  // Gives the failing run something to lose, and the text is unlike anything either option writes.
  writeFile(out, "an earlier result\n");
  // Ten frames of 640x360 are 3.4 MB, far more than the disk holds.
  for (const std::string& option : {std::string("-o"), std::string("--png")}) {
    SCOPED_TRACE(option);
    // --png takes the frame number before the path, hence "3:", while -o takes the path alone.
    const testing::RunResult r =
        runVantrell({"--end", "9", option, option == "-o" ? out : "3:" + out, kMask}, scratch_);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    // The old text survives only if the target isn't truncated or replaced before the new contents
    // are complete.
    EXPECT_EQ(testing::readText(out), "an earlier result\n");
    // Also the starting state for the second option, which needs the same earlier file and no
    // leftovers taking up space.
    EXPECT_EQ(testing::folderEntries(dir_), std::vector<std::string>{"out"});
  }
}

TEST(SourceKept, TwoRunsOnOneOutputLeaveOneWholeResult) {
  ScratchDir scratch;
  const std::string maskRef = scratch.path("mask.y4m"), snapRef = scratch.path("snap.y4m");
  ASSERT_EQ(runVantrell({"--end", "39", "-o", maskRef, kMask}, scratch).status, 0);
  ASSERT_EQ(runVantrell({"--end", "39", "-o", snapRef, kSnap}, scratch).status, 0);
  const std::vector<uint8_t> mask = readFile(maskRef), snap = readFile(snapRef);
  // Equal sizes mean that the length of the shared output could not show which run wrote it, or
  // whether both did; only the bytes can.
  ASSERT_EQ(mask.size(), snap.size());
  ASSERT_FALSE(mask == snap);

  const std::string out = scratch.path("out.y4m");
  const std::string program = shellQuote(VANTRELL_PROGRAM);
  // How the two runs overlap is up to the scheduler, so the race is tried several times. From the
  // second round on they also replace an existing output.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    // Both programs go to the background so that they run at the same time. The shell's status is
    // 0 only if both waits report success, so neither run may fail because of the other.
    const testing::RunResult r =
        runShell(program + " --end 39 --threads 2 -o " + shellQuote(out) + " " + shellQuote(kMask) +
                     " & a=$!; " + program + " --end 39 --threads 2 -o " + shellQuote(out) + " " +
                     shellQuote(kSnap) + " & b=$!; wait $a && wait $b",
                 scratch);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<uint8_t> got = readFile(out);
    // Either run may finish last, so both results are right, but the file must be one of them byte
    // for byte.
    EXPECT_TRUE(got == mask || got == snap) << "a mix of the two runs, " << got.size() << " bytes";
    // The references and the output are all that may remain; a temporary file left by either run
    // would show up here.
    EXPECT_EQ(scratch.entries(), (std::vector<std::string>{"mask.y4m", "out.y4m", "snap.y4m"}));
  }
}

}  // namespace
}  // namespace vantrell
