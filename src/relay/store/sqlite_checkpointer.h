// Copies the store's write-ahead log back into the database file on a thread of its own.
//
// SQLite's own checkpoint runs inside the commit that fills the log past 1,000 pages, on the
// committing thread, and syncs the database file there: under a steady stream of webhooks the
// intake thread stood still for a sync every few dozen milliseconds (up to a few hundred
// milliseconds each on a busy disk), and every webhook waiting for a commit stood still with it.
// So the store's connection never checkpoints by itself; after each commit it tells this one how
// long the log has grown, and a second connection copies the committed pages back without
// stopping the writer (a passive checkpoint).
//
// A passive checkpoint never catches up with a writer that keeps committing, and the log only
// starts over from its beginning once all of it has been copied back. So once the log holds
// Limits::maxFrames pages the writer is asked (restartIfDue) to finish the job itself, between two
// transactions, after the pass in progress: by then nearly everything is copied, so the wait is
// about one pass's syncs, once per that many pages rather than once per 1,000.
//
// Durability does not change: a commit is durable once its frames are in the log (and synced
// there with fsync), whoever copies them back later; the copying connection syncs as the
// store's does before the log is reused.
//
// Thread-safety: restartIfDue(), truncate() and the commit hook are called by the writer's
// threads, one at a time under the store's lock; the passes run on this class's own thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "src/common/error.h"
#include "src/relay/store/sqlite/database.h"

namespace norvo::relay {

class SqliteCheckpointer {
 public:
  struct Limits {
    // Log pages added since the last pass that start the next passive one (SQLite's own
    // threshold for its checkpoints).
    int passFrames = 1000;
    // Log pages past which the writer starts the log over itself: 64 MiB of 4 KiB pages.
    int maxFrames = 16384;
  };

  // Opens a second connection to the database at path (already opened, in WAL mode, by writer)
  // and turns writer's own checkpoints off. writer must outlive this object.
  static Result<std::unique_ptr<SqliteCheckpointer>> start(sqlite::Database& writer,
                                                           const std::string& path, bool fsync,
                                                           Limits limits);
  static Result<std::unique_ptr<SqliteCheckpointer>> start(sqlite::Database& writer,
                                                           const std::string& path, bool fsync) {
    return start(writer, path, fsync, Limits{});
  }
  // Ends the thread and gives the writer its own checkpoints back.
  ~SqliteCheckpointer();
  SqliteCheckpointer(const SqliteCheckpointer&) = delete;
  SqliteCheckpointer& operator=(const SqliteCheckpointer&) = delete;

  // Called by the writer between two transactions: once the log holds maxFrames pages, copies
  // what the passes left (after waiting for the one in progress to end), syncs
  // the file and lets the next commit write the log from its beginning. A failure leaves the
  // log as it is, to be tried again after the next commit.
  void restartIfDue();
  // Called by the writer between two transactions: copies the whole log back, syncs the file and
  // truncates the log to nothing. False when a reader kept part of the log in use.
  bool truncate();

  // The passive checkpoints run so far (for tests).
  int passes() const { return passes_.load(); }

 private:
  SqliteCheckpointer(sqlite::Database& writer, Limits limits)
      : writer_(writer), limits_(limits) {}
  // The writer's commit hook: frames is the log's length in pages after the commit.
  void noteCommit(int frames);
  // A checkpoint of mode on the writer's connection, after the pass in progress: whether it
  // copied the whole log.
  bool checkpointWriter(int mode);
  void run();

  sqlite::Database& writer_;
  const Limits limits_;
  sqlite::Database reader_;  // this thread's connection
  std::atomic<bool> mustRestart_{false};
  std::atomic<int> passes_{0};
  // The log's length when a pass was last asked for; only the writer's commits touch it.
  int requestedAt_ = 0;

  // Held for each pass, and by the writer for its restart: one checkpoint at a time.
  std::mutex passMu_;
  std::mutex mu_;  // guards the two fields below
  std::condition_variable wake_;
  bool requested_ = false;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once everything above is ready
};

}  // namespace norvo::relay
