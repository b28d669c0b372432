/*
 * Keeps a GitHub account's state in store meta rows: the login, a pending OAuth state with its
 * expiry, a pointer to the vault subject whose credential is the token, and per-repository records
 * of the last webhook delivery, enforcement result and verification check run. Repository rows are
 * keyed by a normalized repo text, so case and blank variants share one row. Readers give absent
 * on a missing row or a failed read. The paired writes, OAuth state with expiry and token with
 * subject, each run in one transaction.
 */
#include "runtime/github_account.h"

#include <openssl/crypto.h>

#include "canonical/json_writer.h"
#include "records/timestamp.h"
#include "runtime/meta_rows.h"
#include "store/meta_keys.h"
#include "store/vault.h"
#include "util/unicode.h"

namespace quor::runtime {

namespace meta = store::meta;
namespace {

// The subject of a token connected by hand; tried after the recorded subject.
constexpr std::string_view kDevFallbackSubject = "dev-fallback";

// Repository texts that differ only in surrounding blanks or ASCII letter case share a record.
std::string repo_key(std::string_view repo) {
  // Only ASCII A-Z are lowered after trimming, so "  Org/Repo " becomes "org/repo", while
  // non-ASCII letters keep their case.
  std::string key(util::trim_unicode(repo));
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

// A store error and a missing row both read as absent.
std::optional<std::string> read_meta_text(const store::Store& store, std::string_view key) {
  auto value = store.get_meta(key);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::string now_text() { return records::format_rfc3339(records::Timestamp::now()); }

// Stores {`field`: value, "seen_at": now} as the text of meta `key`.
RuntimeResult<void> write_seen(store::Store& store, std::string_view key, std::string_view field,
                               canonical::Json value) {
  // The field name comes from the caller: "result" for enforcement, "check_run" for verification.
  canonical::Json record = canonical::Json::object();
  record[std::string(field)] = std::move(value);
  record["seen_at"] = now_text();
  return write_meta(store, key, canonical::to_compact_json(record));
}

}  // namespace

// Compares without stopping at the first differing byte. A missing or empty stored state never
// matches, so an empty given state cannot pass when nothing is pending, and differing lengths fail
// before any comparison.
bool oauth_state_matches(const std::optional<std::string>& stored, std::string_view given) {
  if (!stored || stored->empty() || stored->size() != given.size()) return false;
  return CRYPTO_memcmp(stored->data(), given.data(), given.size()) == 0;
}

std::optional<std::string> GithubAccount::login() const {
  return read_meta_text(*store_, meta::kGithubLogin);
}

RuntimeResult<void> GithubAccount::set_login(std::string_view login) {
  return write_meta(*store_, meta::kGithubLogin, login);
}

std::optional<std::string> GithubAccount::oauth_state() const {
  return read_meta_text(*store_, meta::kGithubOauthState);
}

RuntimeResult<void> GithubAccount::set_oauth_state(std::string_view state) {
  return write_meta(*store_, meta::kGithubOauthState, state);
}

// The expiry is absent when its row is missing or is not RFC 3339. The state is read separately,
// so either half can be present without the other.
GithubAccount::PendingOauth GithubAccount::pending_oauth() const {
  PendingOauth pending;
  pending.state = oauth_state();
  if (auto expires = read_meta_text(*store_, meta::kGithubOauthStateExpires)) {
    if (auto parsed = records::parse_rfc3339(*expires)) pending.expires = *parsed;
  }
  return pending;
}

RuntimeResult<void> GithubAccount::begin_oauth(std::string_view state, records::Timestamp expires) {
  // State and expiry are written together or not at all, so a pending state never has another
  // flow's expiry.
  return in_transaction(*store_, [&]() -> RuntimeResult<void> {
    if (auto r = set_oauth_state(state); !r) return r;
    return write_meta(*store_, meta::kGithubOauthStateExpires, records::format_rfc3339(expires));
  });
}

std::optional<std::string> GithubAccount::token() const {
  // A recorded subject with no credential falls through to the hand-connected token rather than
  // giving none.
  if (auto subject = read_meta_text(*store_, meta::kGithubCredentialSubject)) {
    if (auto token = read_credential(*subject)) return token;
  }
  return read_credential(kDevFallbackSubject);
}

RuntimeResult<void> GithubAccount::store_token(std::string_view token) {
  // Only the fallback credential is written and the recorded subject is left as is, so a recorded
  // subject with its own token still wins in token().
  return write_credential(kDevFallbackSubject, token);
}

RuntimeResult<void> GithubAccount::store_token_as(std::string_view subject,
                                                  std::string_view token) {
  // The token and the subject that points at it are written together or not at all. The
  // subject is recorded as given; the vault trims it, and the read trims nothing, so a
  // subject with surrounding blanks finds no row and the lookup falls back to "dev-fallback".
  return in_transaction(*store_, [&]() -> RuntimeResult<void> {
    if (auto r = write_credential(subject, token); !r) return r;
    return write_meta(*store_, meta::kGithubCredentialSubject, subject);
  });
}

std::optional<std::string> GithubAccount::read_credential(std::string_view subject) const {
  return store::read_github_credential(*store_, subject);
}

RuntimeResult<void> GithubAccount::write_credential(std::string_view subject,
                                                    std::string_view token) {
  if (auto r = store::write_github_credential(*store_, subject, token); !r) {
    // Turns the store's error into the runtime's error type.
    return std::unexpected(from_store(r.error()));
  }
  return {};
}

std::optional<canonical::Json> GithubAccount::webhook(std::string_view repo) const {
  // Readers normalize the repo as the writers do, so "Org/Repo" finds the row written for
  // "org/repo".
  return read_meta_json_or_none(*store_, meta::key(meta::kGithubWebhook, repo_key(repo)));
}

RuntimeResult<void> GithubAccount::record_webhook(std::string_view repo, std::string_view event,
                                                  std::string_view delivery) {
  // A repo text of only blanks also normalizes to empty and is skipped.
  const std::string key = repo_key(repo);
  if (key.empty()) return {};  // a delivery without a repository is not recorded
  canonical::Json record = canonical::Json::object();
  record["delivery"] = std::string(delivery);
  record["event"] = std::string(event);
  record["seen_at"] = now_text();
  return write_meta(*store_, meta::key(meta::kGithubWebhook, key),
                    canonical::to_compact_json(record));
}

std::optional<canonical::Json> GithubAccount::enforcement(std::string_view repo) const {
  return read_meta_json_or_none(*store_, meta::key(meta::kGithubEnforcement, repo_key(repo)));
}

RuntimeResult<void> GithubAccount::record_enforcement(std::string_view repo,
                                                      canonical::Json result) {
  // Unlike record_webhook, an empty normalized repo is not skipped here.
  return write_seen(*store_, meta::key(meta::kGithubEnforcement, repo_key(repo)), "result",
                    std::move(result));
}

std::optional<canonical::Json> GithubAccount::verification(std::string_view repo) const {
  return read_meta_json_or_none(*store_, meta::key(meta::kGithubVerification, repo_key(repo)));
}

RuntimeResult<void> GithubAccount::record_verification(std::string_view repo,
                                                       canonical::Json check_run) {
  return write_seen(*store_, meta::key(meta::kGithubVerification, repo_key(repo)), "check_run",
                    std::move(check_run));
}

}  // namespace quor::runtime
