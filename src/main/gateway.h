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
#include "service/execution_recorder.h"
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
  // Where the banner goes ("Zoltware: http://host:port" and its lines); nowhere when null.
  std::FILE* banner = nullptr;
};

// One running gateway: the store and runtime, the use cases, the HTTP server and every
// background thread, owned here and started and stopped in order. Start: for PORT 0 the server
// binds first, so that every address naming the gateway carries the port bound; for a fixed port
// the bind host is resolved first, so that one that does not resolve is refused before the
// banner and before anything is opened; the database lock is taken (SQLite on a file, or
// PostgreSQL: one gateway per database, see DatabaseLock), the store opens (its checkpointer with
// it); for PORT 0 the banner is printed here, so that it is the first line of standard output;
// the explanation worker starts when explanations are on (it writes on the runtime's connection,
// so the store's checkpointer is the only one), the group committer and log syncer start, the
// execution recorder (service::ExecutionRecorder) starts, the folder watch starts when
// configured; for a fixed port the banner is printed and then the server binds (listen()), so a
// failed bind shows the banner and then the error. Stop: the server stops taking requests and
// finishes those in flight, the watch thread and the execution recorder end and are joined, the
// explanation worker's sender is released and the worker joined once it has explained what was
// queued, then the committer runs what is queued and the threads are joined, then the store
// closes, then the lock is released. Nothing here exits the process.
class Gateway {
 public:
  // Opens the store and builds the runtime and the use cases; with explanations on (SQLite
  // only), loads the model, starts its worker and prints the explanation lines of start-up;
  // with the watch on, registers the workspace project and starts the watch thread. Binds
  // only for PORT 0 (see above): the configuration's addresses then name the port bound.
  static StartupResult<std::unique_ptr<Gateway>> open(GatewayConfig config,
                                                      StartupHooks hooks = {});

  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;
  ~Gateway();

  // Binds the configured address (PORT 0: already bound by open()) and installs the routes;
  // the error names what failed. Nothing is served before serve().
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
          std::unique_ptr<service::Services> services);

  // Prints the banner on banner_ with `address` ("host:port").
  void print_banner(const std::string& address) const;

  GatewayConfig config_;
  std::FILE* banner_ = nullptr;
  // Declared before everything that uses the store: released only after the store has closed.
  DatabaseLock database_lock_;
  std::unique_ptr<service::Services> services_;
  std::unique_ptr<http::HttpServer> server_;  // PORT 0: from open(), with its routes from listen()
  std::unique_ptr<watch::WatchThread> watch_;
  std::unique_ptr<service::ExecutionRecorder> recorder_;
  std::thread explain_thread_;  // not joinable when no worker runs
};

}  // namespace quor::main
