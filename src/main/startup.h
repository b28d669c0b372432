#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "govern/runtime_error.h"
#include "runtime/runtime.h"
#include "store/store.h"

namespace quor::gateway {

// A start-up failure, printed as "Error: " + diagnostic, after which the process exits 1.
struct StartupError {
  std::string diagnostic;

  // A plain message: shown in double quotes with backslash escapes.
  static StartupError message(std::string_view text);
  static StartupError runtime(const govern::RuntimeError& error);
};

template <class T>
using StartupResult = std::expected<T, StartupError>;

// Refuses a self-hosted or production profile that still runs on development defaults,
// naming every missing setting at once (never a value).
StartupResult<void> check_self_hosted_startup();

// Opens a new Store on one SQLite file per call; nothing when it cannot be opened.
class SqliteConnectionFactory {
 public:
  explicit SqliteConnectionFactory(std::string path) : path_(std::move(path)) {}
  std::optional<store::Store> operator()() const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};
SqliteConnectionFactory sqlite_connection_factory(std::string path);

// QUOR_PROMOTION_THRESHOLD's value: "+"? digits, at most 4294967295; anything else gives 10.
uint32_t parse_promotion_threshold(std::string_view text);

// The Runtime of the gateway, configured from the environment; PostgreSQL when
// QUOR_DATA_STORE is exactly "postgres", else the SQLite file (its folder created).
StartupResult<govern::Runtime> runtime_from_env();

}  // namespace quor::gateway
