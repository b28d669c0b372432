#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "explain/model_loader.h"
#include "http/http_server.h"
#include "main/config.h"
#include "main/database_lock.h"
#include "service/services.h"

namespace quor::watch {
class WatchThread;
}

namespace quor::main {

// What start-up takes from outside its configuration; tests replace both.
struct StartupHooks {
  // Loads the explanation model, reporting its own failure; explain::load_explain_model with
  // the configured settings when empty. Called only when explanations are on.
  std::function<std::shared_ptr<explain::ExplainModel>()> load_explain_model;
  // Where the start-up status lines go.
  std::FILE* out = stdout;
};

// One running gateway: the store and runtime, the use cases, the HTTP server and every
// background thread, owned here and started and stopped in order. Start: the database lock is
// taken (SQLite on a file, or PostgreSQL: one gateway per database, see DatabaseLock), the store
// opens (its checkpointer with it), the explanation worker starts when explanations are on (it
// writes on the runtime's connection, so the store's checkpointer is the only one), the group
// committer and log syncer start, the folder watch starts when configured, the server binds.
// Stop: the server stops taking requests and finishes those in flight, the watch thread ends and
// is joined, the explanation worker's sender is released and the worker joined once it has
// explained what was queued, then the committer runs what is queued and the threads are joined,
// then the store closes, then the lock is released. Nothing here exits the process.
class Gateway {
 public:
  // Opens the store and builds the runtime and the use cases; with explanations on (SQLite
  // only), loads the model, starts its worker and prints the explanation lines of start-up;
  // with the watch on, registers the workspace project and starts the watch thread. Binds
  // nothing yet.
  static StartupResult<std::unique_ptr<Gateway>> open(GatewayConfig config,
                                                      StartupHooks hooks = {});

  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;
  ~Gateway();

  // Binds the configured address; the error names what failed.
  StartupResult<void> listen();
  // The port listened on (after listen()).
  uint16_t port() const;
  // Serves on the calling thread until stop().
  void serve();
  // Makes serve() return; safe from any thread, idempotent. The destructor then stops the
  // rest in order and joins every thread.
  void stop();

  // Releases the explanation sender and joins the worker once it has explained what was
  // queued; idempotent. The destructor calls it too.
  void stop_explanations();

  service::Services& services() { return *services_; }
  const GatewayConfig& config() const { return config_; }

 private:
  Gateway(GatewayConfig config, DatabaseLock database_lock,
          std::unique_ptr<service::Services> services, std::thread explain_thread);

  GatewayConfig config_;
  // Declared before everything that uses the store: released only after the store has closed.
  DatabaseLock database_lock_;
  std::unique_ptr<service::Services> services_;
  std::unique_ptr<http::HttpServer> server_;
  std::unique_ptr<watch::WatchThread> watch_;
  std::thread explain_thread_;  // not joinable when no worker runs
};

}  // namespace quor::main
