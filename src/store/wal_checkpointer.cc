/*
 * Moves WAL checkpoints off the writer's commit path. start opens a second connection, confirms
 * WAL mode and installs on_commit as the writer's WAL hook. At kInlineFrames, on_commit
 * checkpoints inline on the writer's thread; below that, it wakes run's thread every
 * kBackgroundFrames frames. The checkpointing_ mutex keeps the two from overlapping, and the
 * shared WriteStop suppresses checkpoints and records damage.
 */
#include "store/wal_checkpointer.h"

#include <pthread.h>
#include <sqlite3.h>

#include <string_view>
#include <utility>

#include "store/sqlite_backend.h"
#include "store/write_stop.h"

namespace quor::store {
namespace {

bool in_wal_mode(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  // A failed prepare reads as not WAL, so start returns null.
  if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &stmt, nullptr) != SQLITE_OK) return false;
  bool wal = false;
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* mode = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    wal = mode != nullptr && std::string_view(mode) == "wal";
  }
  sqlite3_finalize(stmt);
  return wal;
}

}  // namespace

std::unique_ptr<WalCheckpointer> WalCheckpointer::start(sqlite3* writer, const std::string& path,
                                                        std::shared_ptr<WriteStop> stop) {
  sqlite3* own = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &own, flags, nullptr) != SQLITE_OK) {
    // sqlite3_open_v2 can hand back a handle even when it fails, and that handle still has to be
    // closed.
    sqlite3_close_v2(own);
    return nullptr;
  }
  // The connection finds the log only once it has read the database.
  if (!in_wal_mode(own)) {
    sqlite3_close_v2(own);
    return nullptr;
  }
  std::unique_ptr<WalCheckpointer> checkpointer(new WalCheckpointer(writer, own, std::move(stop)));
  // The hook is installed only once the object exists, because its pointer becomes on_commit's
  // self.
  sqlite3_wal_hook(writer, &WalCheckpointer::on_commit, checkpointer.get());
  return checkpointer;
}

WalCheckpointer::WalCheckpointer(sqlite3* writer, sqlite3* own, std::shared_ptr<WriteStop> stop)
    : writer_(writer), own_(own), stop_(std::move(stop)), thread_([this] { run(); }) {}

bool WalCheckpointer::stopped() const { return stop_ && stop_->stopped(); }

void WalCheckpointer::latch_if_damaged(int rc) const {
  if (stop_ && rc != SQLITE_OK)
    (void)stop_->confirm_damage(Error(code_of_sqlite(rc), sqlite3_errstr(rc)));
}

WalCheckpointer::~WalCheckpointer() {
  // The hook comes off first, so no later commit calls into an object being destroyed.
  sqlite3_wal_hook(writer_, nullptr, nullptr);
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
  // While writes are stopped, this keeps the close from copying log frames the disk may never have
  // received.
  if (stopped()) sqlite3_db_config(own_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_close_v2(own_);
}

// Runs on the writer's thread right after its commit; a nonzero return would be reported as
// the commit's error, so this always answers SQLITE_OK.
int WalCheckpointer::on_commit(void* self, sqlite3* db, const char* schema, int frames) {
  auto* checkpointer = static_cast<WalCheckpointer*>(self);
  checkpointer->log_frames_ = frames;
  if (checkpointer->stopped()) return SQLITE_OK;
  if (frames >= kInlineFrames) {
    // Waits for a running background checkpoint, which would make this one give up (busy).
    std::lock_guard running(checkpointer->checkpointing_);
    checkpointer->latch_if_damaged(
        sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr));
    // Background requests count from zero again after an inline checkpoint.
    checkpointer->asked_at_ = 0;
  } else {
    // Example: asked_at_ is 300, the log restarts and a commit reports 40; asked_at_ resets to 0.
    if (frames < checkpointer->asked_at_) checkpointer->asked_at_ = 0;  // the log restarted
    // Example: with asked_at_ 200, a commit at 299 frames does nothing and one at 300 requests a
    // checkpoint and sets asked_at_ to 300.
    if (frames - checkpointer->asked_at_ >= kBackgroundFrames) {
      checkpointer->asked_at_ = frames;
      {
        std::lock_guard lock(checkpointer->mutex_);
        checkpointer->requested_ = true;
      }
      checkpointer->wake_.notify_one();
    }
  }
  return SQLITE_OK;
}

void WalCheckpointer::run() {
  pthread_setname_np(pthread_self(), "quor-checkpoint");
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return requested_ || stopping_; });
    if (stopping_) return;
    // Requests that arrive during a checkpoint fold into one further run.
    requested_ = false;
    // Unlocked during the checkpoint, so on_commit can post a request without waiting for it to
    // finish.
    lock.unlock();
    if (!stopped()) {
      std::lock_guard running(checkpointing_);
      latch_if_damaged(
          sqlite3_wal_checkpoint_v2(own_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr));
    }
    lock.lock();
  }
}

}  // namespace quor::store
