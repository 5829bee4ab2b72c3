#include "src/relay/store/sqlite_checkpointer.h"

#include <sqlite3.h>

#include <utility>

namespace norvo::relay {

Result<std::unique_ptr<SqliteCheckpointer>> SqliteCheckpointer::start(sqlite::Database& writer,
                                                                      const std::string& path,
                                                                      bool fsync, Limits limits) {
  std::unique_ptr<SqliteCheckpointer> checkpointer(new SqliteCheckpointer(writer, limits));
  // The same synchronous level as the writer's: the database file is synced before the log
  // that held its pages may be written over.
  if (Status s = checkpointer->reader_.open(path, fsync); !s) return fail(std::move(s.error()));
  checkpointer->thread_ = std::thread([raw = checkpointer.get()] { raw->run(); });
  // Replaces SQLite's own checkpoint-on-commit hook, and with it the checkpoints in the commit.
  sqlite3_wal_hook(
      writer.handle(),
      [](void* self, sqlite3*, const char*, int frames) {
        static_cast<SqliteCheckpointer*>(self)->noteCommit(frames);
        return SQLITE_OK;
      },
      checkpointer.get());
  return checkpointer;
}

SqliteCheckpointer::~SqliteCheckpointer() {
  sqlite3_wal_autocheckpoint(writer_.handle(), Limits{}.passFrames);
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void SqliteCheckpointer::noteCommit(int frames) {
  if (frames >= limits_.maxFrames) mustRestart_.store(true, std::memory_order_relaxed);
  if (frames < requestedAt_) requestedAt_ = 0;  // the log started over
  if (frames - requestedAt_ < limits_.passFrames) return;
  requestedAt_ = frames;
  {
    std::lock_guard lock(mu_);
    requested_ = true;
  }
  wake_.notify_one();
}

void SqliteCheckpointer::restartIfDue() {
  if (!mustRestart_.load(std::memory_order_relaxed)) return;
  if (checkpointWriter(SQLITE_CHECKPOINT_RESTART)) {
    mustRestart_.store(false, std::memory_order_relaxed);
  }
}

bool SqliteCheckpointer::truncate() {
  if (!checkpointWriter(SQLITE_CHECKPOINT_TRUNCATE)) return false;
  mustRestart_.store(false, std::memory_order_relaxed);
  return true;
}

bool SqliteCheckpointer::checkpointWriter(int mode) {
  // SQLite answers a checkpoint that finds another one running with SQLITE_BUSY at once, without
  // waiting; and under a steady load the passes follow each other closely. So this one waits for
  // the pass in progress and keeps the next from starting meanwhile.
  std::lock_guard pass(passMu_);
  int logFrames = 0;
  int copied = 0;
  return sqlite3_wal_checkpoint_v2(writer_.handle(), nullptr, mode, &logFrames, &copied) ==
             SQLITE_OK &&
         logFrames <= copied;
}

void SqliteCheckpointer::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || requested_; });
    if (stopping_) return;
    requested_ = false;
    lock.unlock();
    // Never waits for the writer; what cannot be copied yet is copied by a later pass. A
    // failure (the disk, most likely) leaves the pages in the log, where they are just as safe.
    {
      std::lock_guard pass(passMu_);
      sqlite3_wal_checkpoint_v2(reader_.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                nullptr);
    }
    passes_.fetch_add(1);
    lock.lock();
  }
}

}  // namespace norvo::relay
