// The calling thread held to two CPUs, as `taskset -c A,B` holds a program.
#pragma once

#include <sched.h>

namespace vantrell::testing {

// The calling thread on the first two CPUs it may use, until the object goes.
class TwoCpus {
 public:
  TwoCpus() {
    sched_getaffinity(0, sizeof before_, &before_);
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu) {
      if (CPU_ISSET(cpu, &before_)) {
        CPU_SET(cpu, &two);
        ++kept;
      }
    }
    sched_setaffinity(0, sizeof two, &two);
  }
  ~TwoCpus() { sched_setaffinity(0, sizeof before_, &before_); }
  TwoCpus(const TwoCpus&) = delete;
  TwoCpus& operator=(const TwoCpus&) = delete;

 private:
  cpu_set_t before_;
};

}  // namespace vantrell::testing
