// The program's text about itself has one source, its --help: the README's
// usage block and the manual page must say the same.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tool_test_support.h"

namespace vantrell::testing {
namespace {

// The redirection is added at the end, so for a pipeline it catches the last command's output, and
// the status is that command's too.
std::string commandOutput(const std::string& commandLine, const ScratchDir& scratch) {
  const std::string out = scratch.path("out.txt");
  const RunResult r = runShell(commandLine + " > " + shellQuote(out), scratch);
  EXPECT_EQ(r.status, 0) << commandLine << ": " << r.err;
  return readText(out);
}

// Splits at any run of white space, so that indentation and line breaks do not count when texts
// are compared.
std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> all;
  for (std::string w; in >> w;) all.push_back(w);
  return all;
}

TEST(UsageText, ReadmeBlockIsTheHelp) {
  const ScratchDir scratch;
  const std::string help = commandOutput(shellQuote(VANTRELL_PROGRAM) + " --help", scratch);
  // Stops an empty help here. readmeBlock gives an empty string when it finds no block, and the
  // two would otherwise agree.
  ASSERT_NE(help.find("--threads"), std::string::npos);
  EXPECT_EQ(readmeBlock("<!-- vantrell --help -->", "```"), help)
      << "the README's usage block differs from vantrell --help";
}

TEST(UsageText, VersionIsTheProjects) {
  const ScratchDir scratch;
  EXPECT_EQ(commandOutput(shellQuote(VANTRELL_PROGRAM) + " --version", scratch),
            "vantrell " VANTRELL_PROJECT_VERSION "\n");
  const RunResult r = runVantrell({"--version=1"}, scratch);
  EXPECT_EQ(r.status, 2);
  expectOneErrorLine(r.err, "--version takes no value");
}

// Every word of the help, headings aside, appears in the rendered page in
// the help's order.
TEST(UsageText, ManualPageIsTheHelp) {
  if (!std::filesystem::exists(VANTRELL_MANUAL)) GTEST_SKIP() << "no manual page in this build";
  const ScratchDir scratch;
  const std::string help = commandOutput(shellQuote(VANTRELL_PROGRAM) + " --help", scratch);
  // The grotty options passed with -P leave out overstriking and underlining, which would put
  // extra characters into the words. The very long line keeps groff from breaking or hyphenating
  // text.
  const std::string page = commandOutput(
      "zcat " + shellQuote(VANTRELL_MANUAL) + " | groff -man -Tascii -P-cbou -rLL=1000n -ww",
      scratch);
  ASSERT_NE(page.find("SYNOPSIS"), std::string::npos) << page;
  EXPECT_NE(page.find("vantrell " VANTRELL_PROJECT_VERSION), std::string::npos);
  std::istringstream lines(help);
  std::vector<std::string> expected;
  for (std::string line; std::getline(lines, line);) {
    // A heading such as "options:" starts in the first column and ends with a colon. The page has
    // headings of its own, so these are not looked for.
    const bool heading = !line.empty() && line[0] != ' ' && line.back() == ':';
    if (heading || line.rfind("usage: ", 0) == 0) continue;
    for (const std::string& w : words(line)) expected.push_back(w);
  }
  const std::vector<std::string> rendered = words(page);
  // Moves forward through the page and never back, so a word found only before the previous match
  // counts as missing. Words that the page adds in between are passed over.
  size_t at = 0;
  for (const std::string& w : expected) {
    while (at < rendered.size() && rendered[at] != w) ++at;
    ASSERT_LT(at, rendered.size()) << "\"" << w << "\" of the help is missing from the page";
  }
  // With few words collected, the loop above would pass having checked next to nothing.
  EXPECT_GT(expected.size(), 300u);
}

}  // namespace
}  // namespace vantrell::testing
