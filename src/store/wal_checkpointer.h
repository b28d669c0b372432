#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct sqlite3;

namespace quor::store {

class WriteStop;

// Checkpoints a WAL database on a thread and connection of its own, so that the writer's commit
// does not copy pages into the database file and sync it while it holds the write lock.
//
// Installed as the writer's WAL hook, which replaces the engine's own automatic checkpoint:
// each time the log has grown by kBackgroundFrames frames, the thread runs a passive
// checkpoint, which never blocks the writer. The log restarts from its beginning only when
// every frame had been copied before the writer began its transaction and no checkpoint runs
// at its commit (log_vfs.h), which a busy writer seldom allows; so once the log holds kInlineFrames
// frames, the writer checkpoints itself right after its commit, as the engine would (copying only
// what the thread has not), and the log stays bounded. Checkpoints use the connection's default
// synchronous setting: the log is synced before pages are copied, the database file before the log
// may restart.
class WalCheckpointer {
 public:
  static constexpr int kBackgroundFrames = 100;
  static constexpr int kInlineFrames = 4000;

  // Opens the checkpoint connection on `path` and installs the hook on `writer`. Null when the
  // connection cannot be opened; the writer then keeps the engine's automatic checkpoint.
  // Nothing is checkpointed once `stop` (when given) is stopped: a log whose sync failed may
  // hold frames the disk never got. A checkpoint that finds the file damaged has it checked
  // (WriteStop::confirm_damage).
  static std::unique_ptr<WalCheckpointer> start(sqlite3* writer, const std::string& path,
                                                std::shared_ptr<WriteStop> stop = nullptr);

  // The frames in the log right after the writer's last commit (0 before its first); on the
  // writer's thread only.
  int log_frames() const { return log_frames_; }

  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;
  // Removes the hook, stops the thread and closes its connection; call before the writer closes.
  ~WalCheckpointer();

 private:
  WalCheckpointer(sqlite3* writer, sqlite3* own, std::shared_ptr<WriteStop> stop);
  bool stopped() const;
  // Has the file checked when checkpoint result `rc` says it is damaged.
  void latch_if_damaged(int rc) const;
  static int on_commit(void* self, sqlite3* db, const char* schema, int frames);
  void run();

  int asked_at_ = 0;    // log size at the last request; used on the writer's thread only
  int log_frames_ = 0;  // log size after the last commit; used on the writer's thread only
  sqlite3* writer_;
  sqlite3* own_;
  std::shared_ptr<WriteStop> stop_;
  std::mutex checkpointing_;  // held for each checkpoint, so the two never overlap
  std::mutex mutex_;
  std::condition_variable wake_;
  bool requested_ = false;  // guarded by mutex_
  bool stopping_ = false;   // guarded by mutex_
  std::thread thread_;
};

}  // namespace quor::store
