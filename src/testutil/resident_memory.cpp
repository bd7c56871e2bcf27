/*
 * Scans /proc/self/status for the VmRSS line and turns its kB figure into bytes; stoull skips the
 * spaces before the number.
 */
#include "testutil/resident_memory.h"

#include <fstream>
#include <string>

namespace tarvel::testutil {

uint64_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;  // "<n> kB"
  }
  return 0;
}

}  // namespace tarvel::testutil
