// The registry of script functions: names looked up as scripts write them
// (case-insensitive) and calls checked against the registered signature.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "plugin/host_interface.h"

namespace vantrell::host {

// A registered script function.
struct FunctionEntry {
  std::string name;
  std::string params;  // one letter per positional parameter: c clip, i int, ...
  ApplyFunc apply = nullptr;
  void* userData = nullptr;
};

// Safe to use from several threads. Errors throw AvisynthError.
class FunctionRegistry {
 public:
  // A second registration of a name replaces the first.
  void add(const char* name, const char* params, ApplyFunc apply, void* userData);
  // Null if none is registered; the entry stays valid while the registry
  // lives.
  const FunctionEntry* find(const std::string& name) const;
  // In registration order.
  std::vector<FunctionEntry> entries() const;
  // Undoes every registration made since `entries` was taken from it.
  void restore(const std::vector<FunctionEntry>& entries);

  // The function `name`, once `args` fit its signature; throws for an
  // unknown name, a wrong count or a wrong type, naming the signature.
  FunctionEntry resolve(const std::string& name, const std::vector<AVSValue>& args) const;

 private:
  FunctionEntry* findLocked(const std::string& name);
  const FunctionEntry* findLocked(const std::string& name) const;

  mutable std::mutex mutex_;
  std::deque<FunctionEntry> functions_;  // a deque keeps found entries in place
};

}  // namespace vantrell::host
