#ifndef TARVEL_STORAGE_COMMIT_COUNTER_H_
#define TARVEL_STORAGE_COMMIT_COUNTER_H_

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace tarvel::storage::testing {

// Watches a database file through a connection of its own, as another
// program would: its commit counter (PRAGMA data_version) moves only when
// some other connection committed a write. For tests that must show that an
// operation wrote nothing.
class CommitCounter {
 public:
  explicit CommitCounter(const std::string& db_path);
  ~CommitCounter();
  CommitCounter(const CommitCounter&) = delete;
  CommitCounter& operator=(const CommitCounter&) = delete;

  // The counter now; a test failure and -1 when it cannot be read.
  int64_t Value();

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace tarvel::storage::testing

#endif  // TARVEL_STORAGE_COMMIT_COUNTER_H_
