/*
 * Keeps script functions in registration order and checks calls against their signatures. add
 * validates a registration before storing it, resolve turns a name and arguments into an entry
 * ready to call, and entries with restore form a snapshot and its rollback. The methods share one
 * deque under one mutex, and findLocked expects its caller to hold that mutex.
 */
#include "host/function_registry.h"

#include <algorithm>
#include <cctype>

#include "host/message_text.h"
#include "host/signature.h"

namespace vantrell::host {
namespace {

std::string lower(std::string s) {
  // The character goes in as unsigned char because tolower is undefined for negative values other
  // than EOF.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

void FunctionRegistry::add(const char* name, const char* params, ApplyFunc apply, void* userData) {
  if (!name || !*name || !params || !apply) {
    throw AvisynthError("AddFunction: a function needs a name, a signature and a factory");
  }
  // Unknown letters are refused here, so resolve only meets letters that passed this test.
  for (const char* p = params; *p; ++p) {
    if (!isParameterLetter(*p)) {
      throw AvisynthError(
          formatText("AddFunction: %s has an unknown parameter type '%c' in its signature \"%s\"",
                     name, *p, params));
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  FunctionEntry entry{name, params, apply, userData};
  // A replacement is assigned in place, which keeps the function's position and the pointers that
  // find returned.
  if (FunctionEntry* existing = findLocked(name)) {
    *existing = std::move(entry);
  } else {
    functions_.push_back(std::move(entry));
  }
}

const FunctionEntry* FunctionRegistry::find(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return findLocked(name);
}

std::vector<FunctionEntry> FunctionRegistry::entries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {functions_.begin(), functions_.end()};
}

void FunctionRegistry::restore(const std::vector<FunctionEntry>& entries) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Since add only appends or replaces in place, position i still belongs to the function it had
  // in the snapshot. With three functions saved, one replaced and a fourth added, the resize drops
  // the fourth and the copy brings the replaced one back.
  functions_.resize(entries.size());
  std::copy(entries.begin(), entries.end(), functions_.begin());
}

FunctionEntry FunctionRegistry::resolve(const std::string& name,
                                        const std::vector<AVSValue>& args) const {
  FunctionEntry f;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const FunctionEntry* found = findLocked(name);
    if (!found) {
      std::string known;
      for (const FunctionEntry& e : functions_) known += (known.empty() ? "" : ", ") + e.name;
      throw AvisynthError(
          "unknown function \"" + printable(name) + "\"; " +
          (known.empty() ? std::string("no functions are registered") : "known: " + known));
    }
    // The entry is copied out so that the caller can run the factory without the lock, and the
    // factory may register functions itself.
    f = *found;
  }
  const std::string signature = signatureNote(f.params);
  if (args.size() != f.params.size()) {
    throw AvisynthError(callForm(f.name, f.params) + " takes " + std::to_string(f.params.size()) +
                        " argument" + (f.params.size() == 1 ? "" : "s") + ", got " +
                        std::to_string(args.size()) + signature);
  }
  for (size_t i = 0; i < args.size(); ++i) {
    if (!accepts(f.params[i], args[i])) {
      throw AvisynthError(f.name + ": argument " + std::to_string(i + 1) + " must be " +
                          kindName(f.params[i]) + ", got " + kindName(args[i].Type()) + signature);
    }
  }
  return f;
}

FunctionEntry* FunctionRegistry::findLocked(const std::string& name) {
  const std::string key = lower(name);
  for (FunctionEntry& f : functions_) {
    if (lower(f.name) == key) return &f;
  }
  return nullptr;
}

const FunctionEntry* FunctionRegistry::findLocked(const std::string& name) const {
  return const_cast<FunctionRegistry*>(this)->findLocked(name);
}

}  // namespace vantrell::host
