/*
 * Prepares the gateway's start-up from the environment. It refuses a hosted profile that lacks
 * production settings, parses the promotion threshold, and opens the governing runtime on
 * PostgreSQL or a SQLite file. Failures travel as StartupError values holding diagnostic text,
 * either an escaped message or a runtime error's debug form.
 */
#include "main/startup.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "explain/model_loader.h"
#include "govern/policy.h"
#include "main/env.h"
#include "runtime/runtime_config.h"
#include "util/env.h"
#include "util/unicode.h"

namespace quor::gateway {

StartupError StartupError::message(std::string_view text) {
  std::string out;
  govern::append_debug_string(out, text);
  return StartupError{std::move(out)};
}

StartupError StartupError::runtime(const govern::RuntimeError& error) {
  return StartupError{error.debug()};
}

StartupResult<void> check_self_hosted_startup() {
  if (!util::is_hosted_profile()) return {};

  // Collects every gap before answering, so one refusal lists them all in the order checked: store
  // kind, plain settings, secrets, the public URL's scheme, then checks.
  std::vector<std::string_view> missing;
  if (env_unchanged("QUOR_DATA_STORE") != "postgres") missing.push_back("QUOR_DATA_STORE=postgres");
  // Only presence is tested for these names. The next group goes through read_secret instead.
  for (std::string_view name :
       {"QUOR_GATEWAY_USER", "QUOR_PUBLIC_GATEWAY", "QUOR_RECEIPT_HMAC_KEY_ID",
        "QUOR_GITHUB_APP_ID", "QUOR_GITHUB_APP_SLUG"}) {
    if (!env_is_set(name)) missing.push_back(name);
  }
  for (std::string_view name :
       {"DATABASE_URL", "QUOR_GATEWAY_PASSWORD", "QUOR_VAULT_KEY", "QUOR_RECEIPT_HMAC_SECRET",
        "QUOR_GITHUB_APP_PRIVATE_KEY", "QUOR_GITHUB_WEBHOOK_SECRET"}) {
    if (!read_secret(name)) missing.push_back(name);
  }
  // Only a set QUOR_PUBLIC_GATEWAY has its scheme checked. An unset one was already listed above,
  // so it is not named twice.
  if (env_is_set("QUOR_PUBLIC_GATEWAY") && !public_gateway_url().starts_with("https://")) {
    missing.push_back("QUOR_PUBLIC_GATEWAY=https://...");
  }
  const auto checks = env_unchanged("QUOR_GITHUB_CHECKS");
  // An unset value and a value that is_truthy rejects both count as missing.
  if (!checks || !is_truthy(*checks)) missing.push_back("QUOR_GITHUB_CHECKS=1");

  if (missing.empty()) return {};
  // A hosted profile missing only DATABASE_URL and QUOR_VAULT_KEY gives "Self-hosted startup
  // refused. Configure: DATABASE_URL, QUOR_VAULT_KEY", which message() then escapes.
  std::string text = "Self-hosted startup refused. Configure: ";
  for (size_t i = 0; i < missing.size(); ++i) {
    if (i) text += ", ";
    text += missing[i];
  }
  return std::unexpected(StartupError::message(text));
}

// Each call opens an independent Store on the same path. The open's error detail is dropped, and
// only absence is reported.
std::optional<store::Store> SqliteConnectionFactory::operator()() const {
  auto store = store::Store::open(path_);
  if (!store) return std::nullopt;
  return std::move(*store);
}

SqliteConnectionFactory sqlite_connection_factory(std::string path) {
  return SqliteConnectionFactory(std::move(path));
}

uint32_t parse_promotion_threshold(std::string_view text) {
  constexpr uint32_t kFallback = govern::kDefaultPromotionThreshold;
  // "+42" gives 42. "" and "+" give the fallback. "-1" and " 7" hit a non-digit and fall back.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return kFallback;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kFallback;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // "4294967296" passes UINT32_MAX on its last digit and falls back. Checking after every digit
    // keeps value below 10 * UINT32_MAX + 9, so the uint64_t never wraps.
    if (value > UINT32_MAX) return kFallback;
  }
  return static_cast<uint32_t>(value);
}

StartupResult<govern::Runtime> runtime_from_env() {
  govern::RuntimeConfig config = govern::RuntimeConfig::default_config();
  config.review_base_url =
      env_unchanged("QUOR_REVIEW_BASE").value_or("http://127.0.0.1:8788/reviews");
  if (auto threshold = env_unchanged("QUOR_PROMOTION_THRESHOLD")) {
    config.promotion_threshold = parse_promotion_threshold(*threshold);
  }
  if (auto secret = read_secret("QUOR_RECEIPT_HMAC_SECRET")) config.hmac_secret = *secret;
  if (auto key_id = env_nonblank("QUOR_RECEIPT_HMAC_KEY_ID")) config.hmac_key_id = *key_id;
  govern::Policy policy = govern::default_policy();

  // The comparison is exact: "Postgres" or "postgres " fall through to SQLite.
  if (env_unchanged("QUOR_DATA_STORE") == "postgres") {
    auto url = read_secret("DATABASE_URL");
    if (!url) {
      return std::unexpected(
          StartupError::message("DATABASE_URL is required when QUOR_DATA_STORE=postgres"));
    }
    auto runtime = govern::Runtime::open_postgres(*url, std::move(policy), std::move(config));
    if (!runtime) return std::unexpected(StartupError::runtime(runtime.error()));
    return std::move(*runtime);
  }

  const std::string path = env_unchanged("QUOR_GATEWAY_DB").value_or(".quor-gateway/zolt.sqlite");
  // A bare file name such as "zolt.sqlite" has an empty parent, so no folder is created.
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      return std::unexpected(StartupError{"could not create the database folder " +
                                          parent.string() + ": " + ec.message()});
    }
  }
  auto runtime = govern::Runtime::open_sqlite(path, std::move(policy), std::move(config));
  if (!runtime) return std::unexpected(StartupError::runtime(runtime.error()));

  // Reached only after the SQLite runtime opens. The PostgreSQL branch has already returned and
  // never loads a model.
  if (auto explain = env_unchanged("QUOR_EXPLAIN"); explain && is_truthy(*explain)) {
    std::printf("Loading the local explanation model (first run downloads it)...\n");
    // No model runtime is built in yet: the loader reports why and gives nothing, so the
    // explanation worker is never started.
    if (!explain::load_explain_model()) {
      std::printf("Explanations unavailable; decisions keep their standard reason.\n");
    }
    std::fflush(stdout);
  }
  return std::move(*runtime);
}

}  // namespace quor::gateway
