// Keeps the program from writing over its own input.
#pragma once

#include <string>
#include <vector>

#include "media/output/temporary_file.h"
#include "tools/vantrell/options.h"

namespace vantrell::tool {

// Throws UsageError when the input is an address FFmpeg would read through
// a protocol other than a file or a pipe (concat:, cache:, async:, subfile,
// http: ...): the files such an address reads cannot be known here. The
// forms kept are a path, file:PATH, "-" and pipe:[N].
//
// Throws UsageError when an output of `o` (-o, standard output for "-o -",
// each --png, --sheet) is the input file, judged by the file's identity
// (device and inode) rather than the spelling of its path: another
// spelling, a hard link or a symbolic link to the input is refused like the
// input's own name. The input "-" or pipe:N is whatever file that
// descriptor was redirected from. Touches no file.
void refuseOutputsOverInput(const Options& o);

// The regular files the input of `o` reads, for the writers to check again
// where they rename (media::TemporaryFile's `intact`); none for the built-in
// sample or a pipe.
std::vector<media::FileIdentity> inputFiles(const Options& o);

// The output of -o as messages name it: 'PATH', standard output, or
// descriptor N.
std::string outputName(const Options& o);

// The descriptor the input reads: 0 for "-", N for pipe:N; else -1.
int inputDescriptor(const std::string& input);

// Throws UsageError when two outputs of `o` (-o, each --png, --sheet) name
// one file, by another spelling or a link too: one would replace the other.
void refuseRepeatedOutputs(const Options& o);

// Throws UsageError when an output's name says a format other than the one
// written there: -o writes YUV4MPEG2 (.y4m), --png and --sheet write PNG. A
// name is judged by an extension of a known video or picture format, in any
// case; a name without one, "-", and a device or FIFO that already exists
// are taken as they are. Touches no file.
void refuseMisnamedOutputs(const Options& o);

}  // namespace vantrell::tool
