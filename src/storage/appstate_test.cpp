/*
 * Checks AppState on a real migrated database file, with a fake clock so that the stored
 * updated_at is known.
 */
#include "storage/appstate.h"

#include <gtest/gtest.h>

#include "base/timefmt.h"
#include "storage/migrate.h"
#include "testutil/temp_dir.h"

namespace tarvel::storage {
namespace {

using namespace std::chrono_literals;

TEST(AppStateTest, GetSetAndMissingKey) {
  testutil::TempDir dir;
  auto db = *Open(dir.Join("agent.db"));
  ASSERT_TRUE(Migrate(*db));
  base::FakeClock clock(*base::ParseRFC3339("2024-05-01T08:30:00.5Z"));
  AppState state(db, clock);

  auto missing = state.Get(kKeyDeviceID);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), kErrNoValue));

  ASSERT_TRUE(state.Set(kKeyServerURL, "https://a.example"));
  // The second write lands at 08:30:02.0, which the query below expects to find stored with no
  // fraction.
  clock.Advance(1500ms);
  ASSERT_TRUE(state.Set(kKeyServerURL, "https://b.example"));
  EXPECT_EQ(*state.Get(kKeyServerURL), "https://b.example");

  Connection conn = db->Acquire();
  auto rows = *conn.Prepare("SELECT count(*), max(updated_at) FROM app_state");
  ASSERT_TRUE(*rows.Step());
  // The upsert kept a single row for the key.
  EXPECT_EQ(rows.ColumnInt64(0), 1);
  EXPECT_EQ(rows.ColumnText(1), "2024-05-01T08:30:02Z");
}

TEST(AppStateTest, DatabaseFailureIsNotNoValue) {
  testutil::TempDir dir;
  auto db = *Open(dir.Join("agent.db"));  // no migration: the table is missing
  AppState state(db);
  auto result = state.Get(kKeyDeviceID);
  ASSERT_FALSE(result);
  EXPECT_FALSE(base::Is(result.error(), kErrNoValue));
  // The error carries SQLite's own message from preparing against the missing table.
  EXPECT_EQ(result.error().Message(), "no such table: app_state");
}

}  // namespace
}  // namespace tarvel::storage
