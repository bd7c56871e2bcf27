#ifndef TARVEL_TESTUTIL_RESIDENT_MEMORY_H_
#define TARVEL_TESTUTIL_RESIDENT_MEMORY_H_

#include <cstdint>

namespace tarvel::testutil {

// This process's resident memory in bytes (VmRSS of /proc/self/status), or 0
// when it cannot be read.
uint64_t ResidentBytes();

}  // namespace tarvel::testutil

#endif  // TARVEL_TESTUTIL_RESIDENT_MEMORY_H_
