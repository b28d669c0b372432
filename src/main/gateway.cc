#include "main/gateway.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "api/api_routes.h"
#include "explain/explain_prompt.h"
#include "explain/explain_worker.h"
#include "explain/explanation_outlet.h"
#include "explain/model_loader.h"
#include "govern/policy.h"
#include "main/routes.h"
#include "util/log.h"
#include "util/unicode.h"
#include "watch/watch_loop.h"

namespace quor::main {
namespace {

// Why the database file itself cannot be opened for writing, when the system says so (the
// engine's own text, "unable to open database file", names no reason). Opens nothing new.
std::optional<std::string> file_open_reason(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return std::nullopt;
  }
  const int error = errno;
  if (error == ENOENT) return std::nullopt;
  return std::system_category().message(error);
}

struct OpenedRuntime {
  DatabaseLock lock;  // SQLite on a file, PostgreSQL: held for the gateway's life
  runtime::Runtime runtime;  // declared after the lock: closed before it is released
};

StartupResult<OpenedRuntime> open_runtime(const GatewayConfig& config) {
  govern::Policy policy = govern::default_policy();
  if (config.store.kind == StoreConfig::Kind::kPostgres) {
    // Taken before anything is written: a second gateway stops here.
    auto lock = DatabaseLock::acquire_postgres(config.store.postgres_url,
                                               config.store.statement_timeout,
                                               config.store.postgres_options);
    if (!lock) return std::unexpected(lock.error());
    auto runtime = runtime::Runtime::open_postgres(
        config.store.postgres_url, config.store.keys, std::move(policy), config.runtime,
        config.store.statement_timeout, config.store.postgres_options);
    if (!runtime) {
      return std::unexpected(
          StartupError{"cannot open the PostgreSQL database named by DATABASE_URL: " +
                       postgres_one_line(runtime.error().to_string())});
    }
    lock->guard_writes(runtime->store().write_stop());
    return OpenedRuntime{std::move(*lock), std::move(*runtime)};
  }
  const std::string& path = config.store.sqlite_path;
  // A "file:" URI is opened as a URI; its folder is that of the file it names.
  auto file = sqlite_file_path(path);
  if (!file) return std::unexpected(file.error());
  DatabaseLock lock;
  if (!names_memory_database(path)) {
    const std::filesystem::path parent = std::filesystem::path(*file).parent_path();
    if (!parent.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(parent, ec);
      if (ec) {
        return std::unexpected(StartupError{"cannot create the folder " + parent.string() +
                                            " of the SQLite database " + *file +
                                            " (QUOR_GATEWAY_DB): " + ec.message()});
      }
    }
    auto acquired = DatabaseLock::acquire(*file);
    if (!acquired) return std::unexpected(acquired.error());
    lock = std::move(*acquired);
    if (lock.names() > 1) {
      util::log_line("the SQLite database " + *file + " (QUOR_GATEWAY_DB) has " +
                     std::to_string(lock.names()) +
                     " names (hard links, as cp -al makes): all of them are this one database, "
                     "and a gateway started on any of them is refused while this one runs; "
                     "start it by one name only, since its log file is named after the name "
                     "given");
    }
  }
  auto runtime =
      runtime::Runtime::open_sqlite(path, config.store.keys, std::move(policy), config.runtime);
  if (!runtime) {
    const std::string reason = file_open_reason(*file).value_or(runtime.error().to_string());
    return std::unexpected(StartupError{"cannot open the SQLite database " + *file +
                                        " (QUOR_GATEWAY_DB): " + one_line(reason)});
  }
  return OpenedRuntime{std::move(lock), std::move(*runtime)};
}

// Whether the bind host resolves, asked of the system's resolver as the server's bind asks it (a
// literal address directly, a name through the resolver; an empty host is the loopback
// address), so that a host that cannot be used is refused before the banner, like every other
// setting. Only a port that cannot be bound is reported after it.
StartupResult<void> check_bind_host(const ListenAddress& listen) {
  std::string_view host = listen.host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string name(host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int status =
      ::getaddrinfo(name.empty() ? nullptr : name.c_str(), listen.port.c_str(), &hints, &found);
  const bool any = status == 0 && found != nullptr;
  if (found != nullptr) ::freeaddrinfo(found);
  if (any) return {};
  const std::string reason = status == 0            ? "no address"
                             : status == EAI_SYSTEM ? std::system_category().message(errno)
                                                    : ::gai_strerror(status);
  return std::unexpected(StartupError{"could not resolve " + listen.text() + ": " + reason +
                                      " (the address comes from QUOR_BIND_HOST and PORT)"});
}

// The server on the configured address, with `router`.
StartupResult<std::unique_ptr<http::HttpServer>> bind_server(const GatewayConfig& config,
                                                             http::Router router) {
  http::HttpServerOptions options;
  options.worker_threads = config.server_workers;
  options.hosts = config.allowed_hosts;
  // Pages served under the public gateway or review address may change state, also through a
  // proxy that passes the gateway another Host.
  options.origins.allow_url_origin(config.service.public_gateway);
  options.origins.allow_url_origin(config.runtime.review_base_url);
  auto server =
      http::HttpServer::bind(config.listen.host, config.listen.port, std::move(router), options);
  if (!server) {
    return std::unexpected(
        StartupError{server.error() + " (the address comes from QUOR_BIND_HOST and PORT)"});
  }
  return std::move(*server);
}

void print_line(std::FILE* out, const char* line) {
  std::fprintf(out, "%s\n", line);
  std::fflush(out);
}

std::shared_ptr<explain::ExplainModel> load_model(const ExplainConfig& config,
                                                  const StartupHooks& hooks) {
  try {
    if (hooks.load_explain_model) return hooks.load_explain_model();
    explain::ExplainSettings settings = config.model;
    settings.prompt = explain::build_explain_prompt;
    return explain::load_explain_model(settings).model;
  } catch (const std::exception& e) {
    util::log_line(std::string("explanations disabled: ") + e.what());
    return nullptr;
  }
}

// Loads the model and starts its worker, which writes its texts on the runtime's own connection
// under the runtime lock; gives the worker's thread (not joinable when none runs). The runtime
// keeps the outlet to it.
std::thread start_explanations(const GatewayConfig& config, const runtime::SharedRuntime& shared,
                               const StartupHooks& hooks) {
  print_line(hooks.out, "Loading the local explanation model (first run downloads it)...");
  auto model = load_model(config.explain, hooks);
  if (!model) {
    print_line(hooks.out, "Explanations unavailable; decisions keep their standard reason.");
    return {};
  }
  auto worker = explain::start_explain_worker(explain::runtime_writer(shared), std::move(model),
                                              explain::kExplanationQueueCapacity);
  std::thread thread;
  std::optional<runtime::ExplanationOutlet> outlet;
  if (worker) {
    outlet = explain::explanation_outlet(std::move(worker->sender));
    thread = std::move(worker->thread);
  }
  shared.with([&](runtime::Runtime& rt) { rt.set_explanation_outlet(std::move(outlet)); });
  print_line(hooks.out, "Plain-English explanations are on (written in the background).");
  return thread;
}

}  // namespace

Gateway::Gateway(GatewayConfig config, DatabaseLock database_lock,
                 std::unique_ptr<service::Services> services)
    : config_(std::move(config)),
      database_lock_(std::move(database_lock)),
      services_(std::move(services)) {}

Gateway::~Gateway() {
  stop();
  if (watch_) watch_->stop();
  server_.reset();    // joins the I/O and worker threads, finishing requests in flight
  watch_.reset();     // joins the watch thread once its batch in hand is finished
  recorder_.reset();  // joins the execution recorder once its round in hand is finished
  stop_explanations();
  if (services_) services_->runtime.stop();
}

void Gateway::stop_explanations() {
  if (!explain_thread_.joinable()) return;
  // Without its sender the worker's queue closes: it explains what is left, then ends.
  services_->runtime.with([](runtime::Runtime& rt) { rt.set_explanation_outlet(std::nullopt); });
  explain_thread_.join();
}

StartupResult<std::unique_ptr<Gateway>> Gateway::open(GatewayConfig config, StartupHooks hooks) {
  std::unique_ptr<http::HttpServer> server;
  if (config.listen.any_port()) {
    // Bound before anything names the gateway; its clients wait until serve() with the routes
    // that listen() installs.
    auto bound = bind_server(config, http::Router());
    if (!bound) return std::unexpected(bound.error());
    server = std::move(*bound);
    config.name_port(server->port());
  } else if (auto port = parse_port(config.listen.port)) {
    // Before the store opens: a host that cannot be used leaves nothing behind.
    if (auto resolves = check_bind_host(config.listen); !resolves) {
      return std::unexpected(resolves.error());
    }
    config.name_port(*port);
  }
  auto opened = open_runtime(config);
  if (!opened) return std::unexpected(opened.error());
  const std::string watch_root = watch_root_dir(config.watch);
  auto services = std::make_unique<service::Services>(
      runtime::SharedRuntime(std::move(opened->runtime)), config.service, watch_root);
  // Owned from here, so that a failure below still ends every thread started.
  std::unique_ptr<Gateway> gateway(
      new Gateway(std::move(config), std::move(opened->lock), std::move(services)));
  gateway->banner_ = hooks.banner;
  gateway->server_ = std::move(server);
  if (gateway->server_) {
    gateway->print_banner(url_host(gateway->config_.listen.host) + ":" +
                          std::to_string(gateway->server_->port()));
  }
  if (gateway->config_.store.kind == StoreConfig::Kind::kSqlite &&
      gateway->config_.explain.enabled) {
    gateway->explain_thread_ =
        start_explanations(gateway->config_, gateway->services_->runtime, hooks);
  }
  if (auto started = gateway->services_->runtime.start(); !started) {
    return std::unexpected(StartupError::message(started.error()));
  }
  auto recorder = service::ExecutionRecorder::start(*gateway->services_);
  if (!recorder) return std::unexpected(StartupError::message(recorder.error()));
  gateway->recorder_ = std::move(*recorder);
  if (gateway->config_.watch.enabled) {
    service::Services& started = *gateway->services_;
    // Failing to register the workspace project stops neither start-up nor the watch.
    (void)started.runtime.with(
        [&](runtime::Runtime& rt) { return rt.projects().ensure_workspace(started.watch_root); });
    const WatchConfig& watch = gateway->config_.watch;
    watch::WatchSettings settings;
    settings.root = watch_root;
    settings.agent_id = watch.agent_id;
    settings.session_id = watch.session_id;
    settings.github_web_host = watch.github_web_host;
    settings.git_alternates_in_environment = watch.git_alternates;
    if (gateway->config_.store.kind == StoreConfig::Kind::kSqlite) {
      auto file = sqlite_file_path(gateway->config_.store.sqlite_path);
      if (file) settings.database_path = std::move(*file);
    }
    auto thread = watch::WatchThread::start(started, std::move(settings));
    if (!thread) return std::unexpected(StartupError::message(thread.error()));
    gateway->watch_ = std::move(*thread);
  }
  return gateway;
}

void Gateway::print_banner(const std::string& address) const {
  if (!banner_) return;
  std::fprintf(banner_, "Zoltware: http://%s\n", address.c_str());
  std::fprintf(banner_,
               "Connect an adapter, watch actions, then turn on Protect when you are ready.\n");
  if (config_.watch.enabled) {
    std::fprintf(banner_, "Watching folder: %s\n", services_->watch_root.c_str());
    std::fprintf(banner_, "This computer is also a project if folder watch is on.\n");
  } else {
    std::fprintf(banner_, "%s\n", watch_off_line(config_.watch).c_str());
  }
  std::fflush(banner_);
}

StartupResult<void> Gateway::listen() {
  http::Router router = build_router(
      config_.basic_auth, [this](http::Router& r) { api::register_routes(r, *services_); });
  if (server_) {  // bound by open() (PORT 0)
    server_->set_router(std::move(router));
    return {};
  }
  // Before the bind, so a failed bind shows the banner followed by the error.
  print_banner(config_.listen.text());
  auto server = bind_server(config_, std::move(router));
  if (!server) return std::unexpected(server.error());
  server_ = std::move(*server);
  return {};
}

uint16_t Gateway::port() const { return server_ ? server_->port() : 0; }

void Gateway::serve() {
  if (server_) server_->run();
}

void Gateway::stop() {
  if (server_) server_->stop();
}

}  // namespace quor::main
