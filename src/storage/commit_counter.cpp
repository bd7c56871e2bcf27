#include "storage/commit_counter.h"

#include <gtest/gtest.h>

namespace tarvel::storage::testing {

CommitCounter::CommitCounter(const std::string& db_path) {
  if (sqlite3_open(db_path.c_str(), &db_) != SQLITE_OK) {
    // sqlite3_open sets db_ even when it fails, so the message can be read and the destructor
    // still closes it.
    ADD_FAILURE() << "open " << db_path << ": " << sqlite3_errmsg(db_);
  }
}

CommitCounter::~CommitCounter() { sqlite3_close(db_); }

int64_t CommitCounter::Value() {
  sqlite3_stmt* stmt = nullptr;
  int64_t value = -1;
  if (sqlite3_prepare_v2(db_, "PRAGMA data_version", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    value = sqlite3_column_int64(stmt, 0);
  } else {
    ADD_FAILURE() << "read data_version: " << sqlite3_errmsg(db_);
  }
  sqlite3_finalize(stmt);
  return value;
}

}  // namespace tarvel::storage::testing
