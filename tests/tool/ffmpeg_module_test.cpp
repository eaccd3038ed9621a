// FFmpeg's libraries reach the program only through the module it loads for
// an input that needs them.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <typeinfo>

#include "host/host_environment.h"
#include "media/input/ffmpeg/decoder_module.h"
#include "tool_test_support.h"

namespace vantrell {
namespace {

using testing::runShell;
using testing::ScratchDir;
using testing::shellQuote;

class FfmpegModule : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::runFfmpeg(
        "-f lavfi -i testsrc2=size=64x48:rate=10 -frames:v 3 -pix_fmt yuv420p " + shellQuote(y4m),
        scratch));
    ASSERT_TRUE(testing::runFfmpeg(
        "-f lavfi -i testsrc2=size=64x48:rate=10 -frames:v 3 -pix_fmt yuv420p " + shellQuote(mp4),
        scratch));
  }

  // The program at `program`, with the loader's log of the libraries it
  // loads on standard error.
  testing::RunResult runLogged(const std::string& program, const std::string& args) {
    return runShell("LD_DEBUG=libs " + shellQuote(program) + " --plugin " +
                        shellQuote(VANTRELL_PLUGIN_PATH) + " " + args + " > /dev/null",
                    scratch);
  }

  ScratchDir scratch;
  const std::string y4m = scratch.path("in.y4m");
  const std::string mp4 = scratch.path("in.mp4");
};

TEST_F(FfmpegModule, IsLoadedOnlyForInputThatNeedsIt) {
  const std::string script = shellQuote("Vantrell(145, 54, 34, 24, 12)");
  const struct {
    std::string args;
    bool loads;
  } cases[] = {
      {"--list", false},
      {"--help", false},
      {"-o - " + script, false},  // the built-in sample
      {"-i " + shellQuote(y4m) + " --info", false},
      {"-i " + shellQuote(y4m) + " -o - " + script, false},
      {"-i - -o - " + script + " < " + shellQuote(y4m), false},
      {"-i " + shellQuote(mp4) + " --info", true},
      {"-i " + shellQuote(mp4) + " -o - " + script, true},
      {"-i - -o - " + script + " < " + shellQuote(mp4), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const testing::RunResult r = runLogged(VANTRELL_PROGRAM, c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("libavformat") != std::string::npos, c.loads);
    EXPECT_EQ(r.err.find(media::kDecoderModule) != std::string::npos, c.loads);
  }
}

// A copy of the program in a folder of its own, beside a module file that
// is missing, not a library, or a library of something else.
TEST_F(FfmpegModule, MissingOrBrokenIsOneLineNamingTheFile) {
  const std::string program = scratch.path("vantrell");
  const std::string module = scratch.path(media::kDecoderModule);
  namespace fs = std::filesystem;
  fs::copy_file(VANTRELL_PROGRAM, program);
  const struct {
    const char* name;
    std::string moduleFrom;  // empty: no module
    std::string reason;
  } cases[] = {
      {"missing", "", "No such file"},
      {"not a library", y4m, "cannot load FFmpeg's module '" + module + "'"},
      {"another library", VANTRELL_PLUGIN_PATH, "is not Vantrell's FFmpeg module"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(module);
    if (!c.moduleFrom.empty()) fs::copy_file(c.moduleFrom, module);
    const testing::RunResult r =
        runShell(shellQuote(program) + " --plugin " + shellQuote(VANTRELL_PLUGIN_PATH) + " -i " +
                     shellQuote(mp4) + " --info > /dev/null",
                 scratch);
    EXPECT_EQ(r.status, 1);
    testing::expectOneErrorLine(r.err, module);
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    // Input the program reads itself still needs no module.
    EXPECT_EQ(
        runShell(shellQuote(program) + " --plugin " + shellQuote(VANTRELL_PLUGIN_PATH) + " -i " +
                     shellQuote(y4m) + " -o /dev/null 'Vantrell(145, 54, 34, 24, 12)'",
                 scratch)
            .status,
        0);
  }
}

// Installed under any prefix, the program finds the plug-in and the module
// in lib/vantrell/ from its own folder, whatever folder it is run from.
TEST_F(FfmpegModule, FoundInTheInstalledLayout) {
  namespace fs = std::filesystem;
  const std::string prefix = scratch.path("prefix");
  const std::string program = prefix + "/bin/vantrell";
  const std::string libraries = prefix + "/lib/vantrell/";
  fs::create_directories(prefix + "/bin");
  fs::create_directories(libraries);
  fs::copy_file(VANTRELL_PROGRAM, program);
  fs::copy_file(VANTRELL_PLUGIN_PATH, libraries + "Vantrell.so");
  fs::copy_file(VANTRELL_FFMPEG_MODULE, libraries + media::kDecoderModule);
  const std::string elsewhere = "cd " + shellQuote(scratch.dir()) + " && ";
  const std::string list = scratch.path("list.txt");
  ASSERT_EQ(
      runShell(elsewhere + shellQuote(program) + " --list > " + shellQuote(list), scratch).status,
      0);
  EXPECT_EQ(testing::readText(list).rfind(libraries + "Vantrell.so: ", 0), 0u)
      << testing::readText(list);
  for (const std::string& input : {y4m, mp4}) {
    SCOPED_TRACE(input);
    const testing::RunResult r =
        runShell(elsewhere + shellQuote(program) + " -i " + shellQuote(input) +
                     " -o /dev/null 'Vantrell(145, 54, 34, 24, 12)'",
                 scratch);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  // A missing module is named where the layout puts it.
  fs::remove(libraries + media::kDecoderModule);
  const testing::RunResult r =
      runShell(elsewhere + shellQuote(program) + " -i " + shellQuote(mp4) + " --info", scratch);
  EXPECT_EQ(r.status, 1);
  testing::expectOneErrorLine(r.err, "'" + libraries + media::kDecoderModule + "'");
}

// The module's errors are of the process's own MediaError, one type_info on
// both sides, whatever the runtime's rule for comparing types.
TEST_F(FfmpegModule, ErrorsAreTheProcesssMediaError) {
  void* module = dlopen(VANTRELL_FFMPEG_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  const auto open =
      reinterpret_cast<media::OpenDecoderFunction>(dlsym(module, media::kOpenDecoderFunction));
  ASSERT_NE(open, nullptr);
  host::HostEnvironment env;
  bool caught = false;
  try {
    delete open(scratch.path("missing.mp4").c_str(), &env);
  } catch (const media::MediaError& e) {
    caught = true;
    EXPECT_EQ(&typeid(e), &typeid(media::MediaError));
    EXPECT_NE(std::string(e.what()).find("missing.mp4"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(caught);
  // An open clip from the module is a source like any other.
  const PClip clip = open(mp4.c_str(), &env);
  const auto* source = dynamic_cast<media::SourceClip*>(clip.get());
  ASSERT_NE(source, nullptr);
  EXPECT_TRUE(source->readsAhead());
  EXPECT_EQ(testing::pullAll(clip, &env).size(), 3u);
}

}  // namespace
}  // namespace vantrell
