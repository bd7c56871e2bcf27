// Speed of the local stores against raw SQLite in the same run:
//   - manifest GetByPath over a manifest of --rows rows (default 100,000), in
//     scan order and in random order, against a loop over one prepared sqlite3
//     statement doing the same read on a second connection;
//   - manifest TouchSeenBatch of every row id, against the same chunked
//     statement driven through the raw sqlite3 API, and against one UPDATE of
//     the whole mapping (the floor for rewriting that many rows);
//   - queue Claim with a backlog of --jobs jobs (default 100,000, the queue
//     cap), against a raw select of the same row.
//
//   bench_stores [--rows N] [--jobs N] [--rounds R]
//
// Each figure is the best of R rounds (default 3), as wall-clock and as this
// process's CPU time.

#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "manifest/repository.h"
#include "queue/repository.h"
#include "storage/database.h"
#include "storage/migrate.h"
#include "testutil/temp_dir.h"

namespace {

using namespace tarvel;
using Steady = std::chrono::steady_clock;

// Wall-clock and CPU seconds of one run. The CPU figure (this process only)
// shows the cost apart from other load on a shared machine; SQLite's waits
// for I/O count only in the wall figure.
struct Timing {
  // Both fields start far above any real duration, so the first round's `std::min` in `Best`
  // always replaces them.
  double wall = 1e300;
  double cpu = 1e300;
};

// Returns CPU time consumed by all threads of this process as seconds in a double, so it can be
// subtracted directly from a later reading.
double CpuNow() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The best of `rounds` runs, for each measure separately.
Timing Best(int rounds, const std::function<void()>& run) {
  // Each measure keeps its own minimum, so the reported wall and CPU figures may come from
  // different rounds.
  Timing best;
  for (int r = 0; r < rounds; ++r) {
    auto start = Steady::now();
    double cpu_start = CpuNow();
    run();
    // The CPU reading is taken inside the wall-clock window, so both measures cover the same call
    // to `run`.
    best.cpu = std::min(best.cpu, CpuNow() - cpu_start);
    best.wall = std::min(best.wall, std::chrono::duration<double>(Steady::now() - start).count());
  }
  return best;
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_stores: %s\n", what.c_str());
  std::exit(1);
}

void Check(const base::Status& s, const char* what) {
  if (!s) Die(std::string(what) + ": " + s.error().Message());
}

// `SQLITE_DONE` and `SQLITE_ROW` count as success, so one check serves `prepare`, `exec` and
// `step` results alike.
void RawCheck(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    Die(std::string(what) + ": " + sqlite3_errmsg(db));
  }
}

// Spreads rows over 97 folders while keeping each path unique by its index; i = 100 gives
// "folder3/file100.txt".
std::string PathOf(int i) {
  return "folder" + std::to_string(i % 97) + "/file" + std::to_string(i) + ".txt";
}

// Fills the manifest of mapping 1 with `rows` rows and returns their ids.
std::vector<int64_t> FillManifest(storage::Database& db, int rows) {
  // Ids are pushed in insertion order, so `ids[i]` is the row for `PathOf(i)`.
  std::vector<int64_t> ids;
  storage::Connection conn = db.Acquire();
  // Every later query and call uses mapping id 1, so this row must exist before any `sync_files`
  // or `sync_jobs` row refers to it.
  Check(conn.Exec("INSERT INTO sync_mappings (id, name, source_path, directory_id, "
                  "remote_folder_name, created_at, updated_at) "
                  "VALUES (1, 'm', '/src', 1, 'r', 't', 't')"),
        "insert mapping");
  // All inserts share one transaction; a failing insert returns its status out of the lambda and
  // `Check` then exits.
  Check(storage::InTransaction(
            conn,
            [&]() -> base::Status {
              for (int i = 0; i < rows; ++i) {
                TARVEL_ASSIGN_OR_RETURN(storage::Statement stmt,
                                        conn.Prepare("INSERT INTO sync_files (mapping_id, "
                                                     "relative_path, normalized_path, source_size, "
                                                     "source_modified_ns, status, stable_since, "
                                                     "first_seen_at, last_seen_at) VALUES (1, ?, "
                                                     "?, ?, ?, 'synced', '2024-05-01T08:00:00Z', "
                                                     "'2024-05-01T08:00:00Z', "
                                                     "'2024-05-01T08:00:00Z')"));
                std::string path = PathOf(i);
                // Size and modification time are derived from the index; i = 5 stores size 5 and
                // modified_ns 5000.
                stmt.Bind(1, path).Bind(2, path).Bind(3, int64_t{i}).Bind(4, int64_t{i} * 1000);
                TARVEL_RETURN_IF_ERROR(stmt.Run());
                // Read right after `Run` on the same connection, so it is the id of the row just
                // inserted.
                ids.push_back(conn.LastInsertRowId());
              }
              return {};
            }),
        "fill manifest");
  return ids;
}

void FillQueue(storage::Database& db, const std::vector<int64_t>& file_ids, int jobs) {
  storage::Connection conn = db.Acquire();
  // The timestamp is a fixed literal, and every job's creation time is offset from it.
  base::TimePoint t0 = *base::ParseRFC3339("2024-05-01T08:00:00Z");
  Check(storage::InTransaction(
            conn,
            [&]() -> base::Status {
              base::UlidGenerator ids;
              for (int i = 0; i < jobs; ++i) {
                TARVEL_ASSIGN_OR_RETURN(
                    storage::Statement stmt,
                    conn.Prepare("INSERT INTO sync_jobs (id, mapping_id, sync_file_id, "
                                 "relative_path, operation, state, idempotency_key, "
                                 "expected_size, expected_sha256, created_at, updated_at) "
                                 "VALUES (?, 1, ?, ?, 'upload', 'queued', ?, 1, 'h', ?, ?)"));
                // Creation times are one microsecond apart, so ordering by `created_at` follows
                // insertion order; i = 3 gives 08:00:00.000003.
                base::TimePoint created = t0 + std::chrono::microseconds(i);
                std::string at = base::FormatFixedUTC(created);
                stmt.Bind(1, ids.Next(created))
                    .Bind(2, file_ids[static_cast<size_t>(i) % file_ids.size()])
                    .Bind(3, PathOf(i))
                    .Bind(4, "key-" + std::to_string(i))
                    .Bind(5, at)
                    .Bind(6, at);
                TARVEL_RETURN_IF_ERROR(stmt.Run());
              }
              return {};
            }),
        "fill queue");
}

}  // namespace

int main(int argc, char** argv) {
  int rows = 100'000, jobs = 100'000, rounds = 3;
  // Arguments are read in name/value pairs; an unknown name is skipped together with its value, a
  // trailing name without a value is ignored, and a non-numeric value becomes 0 through `atoi`.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rows") == 0) rows = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--jobs") == 0) jobs = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }

  testutil::TempDir dir;
  std::string path = dir.Join("agent.db");
  auto opened = storage::Open(path);
  if (!opened) Die(opened.error().Message());
  std::shared_ptr<storage::Database> db = *opened;
  // The schema must exist before filling, since `FillManifest` inserts into its tables directly.
  Check(storage::Migrate(*db), "migrate");
  std::vector<int64_t> ids = FillManifest(*db, rows);

  manifest::Repository files(db);
  sqlite3* raw = nullptr;
  // Opens a second connection to the same file for the raw baselines; without `SQLITE_OPEN_CREATE`
  // it relies on the file already created by `storage::Open`.
  if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    Die("raw open");
  }
  // Lets raw statements wait up to 5000 ms for a lock held by the repository's connection instead
  // of failing at once with busy.
  sqlite3_busy_timeout(raw, 5000);
  // The same durability setting as the agent's own connection.
  RawCheck(raw, sqlite3_exec(raw, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr),
           "pragma");

  // Lookups in the order a scan asks (the walk's name order, which is also the
  // index order), and in a shuffled order that defeats every cache.
  std::vector<std::string> scan_order;
  for (int i = 0; i < rows; ++i) scan_order.push_back(PathOf(i));
  // The sort is lexicographic, so "folder10/..." comes before "folder2/...".
  std::sort(scan_order.begin(), scan_order.end());
  std::vector<std::string> random_order = scan_order;
  // The fixed seed 7 gives the same random order in every run, so results are comparable across
  // runs.
  std::shuffle(random_order.begin(), random_order.end(), std::mt19937(7));

  std::printf("manifest of %d rows, queue backlog of %d jobs, best of %d rounds\n", rows, jobs,
              rounds);
  std::printf("%-44s %12s %12s\n", "", "wall", "cpu");

  sqlite3_stmt* get = nullptr;
  RawCheck(raw,
           sqlite3_prepare_v2(raw,
                              "SELECT id, mapping_id, relative_path, normalized_path, "
                              "source_size, source_modified_ns, source_checksum, "
                              "remote_document_id, remote_file_id, status, stable_since, "
                              "missing_since FROM sync_files "
                              "WHERE mapping_id = ? AND normalized_path = ?",
                              -1, &get, nullptr),
           "prepare get");
  // The rate is rows per second: 100,000 rows in 0.5 s prints 200000/s.
  auto rate = [&](const char* name, Timing t) {
    std::printf("%-44s %10.0f/s %10.0f/s\n", name, rows / t.wall, rows / t.cpu);
  };
  // Iterates over pointers so the `order == &scan_order` test below can tell which list is
  // running.
  for (const auto* order : {&scan_order, &random_order}) {
    Timing repo_get = Best(rounds, [&] {
      for (const std::string& p : *order) {
        auto f = files.GetByPath(1, p);
        if (!f) Die(f.error().Message());
        if (!f->has_value()) Die("GetByPath missed a row");
      }
    });
    Timing raw_get = Best(rounds, [&] {
      for (const std::string& p : *order) {
        sqlite3_bind_int64(get, 1, 1);
        // `SQLITE_TRANSIENT` makes SQLite take its own copy of the path before the call returns.
        sqlite3_bind_text(get, 2, p.data(), static_cast<int>(p.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(get) != SQLITE_ROW) Die("raw lookup missed a row");
        // Copy out the texts the repository copies, so both loops do that work.
        for (int c : {2, 3, 9, 10}) {
          // Columns 2, 3, 9 and 10 are `relative_path`, `normalized_path`, `status` and
          // `stable_since`, all filled with non-empty text by `FillManifest`.
          std::string text(reinterpret_cast<const char*>(sqlite3_column_text(get, c)));
          if (text.empty()) Die("empty column");
        }
        // The reset makes the statement runnable again for the next binding.
        sqlite3_reset(get);
      }
    });
    std::printf("\nGetByPath lookups in %s order (target 100000/s)\n",
                order == &scan_order ? "scan" : "random");
    rate("  manifest::Repository::GetByPath", repo_get);
    rate("  baseline: raw sqlite3 prepared-lookup loop", raw_get);
    // This equals `raw_get.cpu / repo_get.cpu`; 0.5 means the repository manages half as many
    // lookups per CPU-second as the raw loop.
    std::printf("  repository rate / baseline rate (cpu): %.2f\n", raw_get.cpu / repo_get.cpu);
  }
  sqlite3_finalize(get);

  // Each round advances `seen` by one second, so every round writes a new `last_seen_at` value;
  // the three measurements continue from each other's last value.
  base::TimePoint seen = *base::ParseRFC3339("2024-06-01T00:00:00Z");
  Timing repo_touch = Best(rounds, [&] {
    seen += std::chrono::seconds(1);
    Check(files.TouchSeenBatch(ids, seen), "TouchSeenBatch");
  });

  // The same chunked statement through the raw API.
  std::string chunk_sql = "UPDATE sync_files SET last_seen_at = ? WHERE id IN (";
  // Builds one placeholder per chunk slot; a chunk of 3 gives "(?,?,?)".
  for (size_t i = 0; i < manifest::Repository::kTouchChunk; ++i) chunk_sql += i ? ",?" : "?";
  chunk_sql += ")";
  sqlite3_stmt* touch = nullptr;
  RawCheck(raw, sqlite3_prepare_v2(raw, chunk_sql.c_str(), -1, &touch, nullptr), "prepare touch");
  Timing raw_touch = Best(rounds, [&] {
    seen += std::chrono::seconds(1);
    std::string at = base::FormatTrimmedUTC(seen);
    // The last chunk may be partial: 1,234 ids with chunks of 500 run as 500, 500 and 234.
    for (size_t start = 0; start < ids.size(); start += manifest::Repository::kTouchChunk) {
      size_t n = std::min(manifest::Repository::kTouchChunk, ids.size() - start);
      sqlite3_bind_text(touch, 1, at.data(), static_cast<int>(at.size()), SQLITE_TRANSIENT);
      for (size_t i = 0; i < manifest::Repository::kTouchChunk; ++i) {
        if (i < n) {
          sqlite3_bind_int64(touch, static_cast<int>(i) + 2, ids[start + i]);
        } else {
          // Unused slots are bound to NULL, and `id IN (NULL)` matches no row, so a partial chunk
          // updates only its real ids.
          sqlite3_bind_null(touch, static_cast<int>(i) + 2);
        }
      }
      RawCheck(raw, sqlite3_step(touch), "step touch");
      sqlite3_reset(touch);
    }
  });
  sqlite3_finalize(touch);

  // A single statement touches every row of mapping 1, with no per-id binding, as the lower bound
  // for the batch touches.
  Timing whole_update = Best(rounds, [&] {
    seen += std::chrono::seconds(1);
    std::string sql = "UPDATE sync_files SET last_seen_at = '" + base::FormatTrimmedUTC(seen) +
                      "' WHERE mapping_id = 1";
    RawCheck(raw, sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), "whole update");
  });

  auto seconds = [](const char* name, Timing t) {
    std::printf("%-44s %10.3f s %10.3f s\n", name, t.wall, t.cpu);
  };
  std::printf("\nTouchSeenBatch of %zu ids (target under 1 s)\n", ids.size());
  seconds("  manifest::Repository::TouchSeenBatch", repo_touch);
  seconds("  baseline: raw sqlite3, same 500-id chunks", raw_touch);
  seconds("  floor: one UPDATE of every row", whole_update);

  // Jobs reference manifest row ids, so the queue can only be filled after `FillManifest`.
  FillQueue(*db, ids, jobs);
  queue::Repository queue(db);
  base::TimePoint now = *base::ParseRFC3339("2024-07-01T00:00:00Z");
  // Per-claim figures divide each round's time by this count.
  constexpr int kClaims = 50;
  Timing repo_claim = Best(rounds, [&] {
    for (int i = 0; i < kClaims; ++i) {
      // Each claim takes a 10-minute lease at a fixed `now`; the `Requeue` after it puts the job
      // back, so every claim in the loop faces the same backlog.
      auto job = queue.Claim(1, "bench", std::chrono::minutes(10), now);
      // Both a failed call and an empty result end the run.
      if (!job || !job->has_value()) Die("claim found nothing");
      Check(queue.Requeue((*job)->ID), "requeue");
    }
  });
  sqlite3_stmt* pick = nullptr;
  // Picks the earliest queued job or due `retry_wait` job of mapping 1, ordered by `created_at`
  // and then id; `?1` is bound once and used in both branches.
  RawCheck(raw,
           sqlite3_prepare_v2(raw,
                              "SELECT id FROM (SELECT * FROM (SELECT id, created_at FROM "
                              "sync_jobs WHERE mapping_id = ?1 AND state = 'queued' ORDER BY "
                              "created_at, id LIMIT 1) UNION ALL SELECT * FROM (SELECT id, "
                              "created_at FROM sync_jobs WHERE mapping_id = ?1 AND state = "
                              "'retry_wait' AND next_retry_at <= ?2 ORDER BY created_at, id "
                              "LIMIT 1)) ORDER BY created_at, id LIMIT 1",
                              -1, &pick, nullptr),
           "prepare pick");
  // Formatted with the same function as the jobs' timestamps in `FillQueue`.
  std::string now_text = base::FormatFixedUTC(now);
  Timing raw_pick = Best(rounds, [&] {
    for (int i = 0; i < kClaims; ++i) {
      sqlite3_bind_int64(pick, 1, 1);
      sqlite3_bind_text(pick, 2, now_text.data(), static_cast<int>(now_text.size()),
                        SQLITE_TRANSIENT);
      // This only reads the row and takes no lease, so every iteration finds the same job.
      if (sqlite3_step(pick) != SQLITE_ROW) Die("raw pick found nothing");
      sqlite3_reset(pick);
    }
  });
  sqlite3_finalize(pick);
  auto per_claim = [&](const char* name, Timing t) {
    // Milliseconds per claim: a round of 0.5 s over 50 claims prints 10.00 ms.
    std::printf("%-44s %9.2f ms %9.2f ms\n", name, t.wall / kClaims * 1000, t.cpu / kClaims * 1000);
  };
  std::printf("\nClaim with a backlog of %d queued jobs, per claim\n", jobs);
  per_claim("  queue::Repository::Claim + Requeue", repo_claim);
  per_claim("  baseline: raw select of the same job (no lease)", raw_pick);

  // All raw statements are finalized before the connection is closed.
  sqlite3_close(raw);
  return 0;
}
