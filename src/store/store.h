#pragma once

#include <concepts>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "records/enums.h"
#include "store/aes_gcm.h"
#include "store/schema.h"
#include "store/vault_key.h"

namespace quor::records {
struct AutonomyTransition;
struct CanonicalActionEnvelope;
struct EscrowRecord;
struct GatewayDecision;
struct ProjectRecord;
struct ReceiptChain;
struct SkillLane;
}  // namespace quor::records

namespace quor::store {

class LogSync;

namespace detail {
struct StoreState;
}  // namespace detail

// The gateway's one handle on its persistent state: the 32-byte payload
// key and one backend, an SQLite connection (a file or an in-memory database) or a persistent
// PostgreSQL connection. Every table operation exists once here and runs on either
// backend with the same meaning and results.
//
// Errors are plain texts: the engine's or client's message, the JSON reader's text for a stored
// record that does not read, or the store's own texts (payload encryption, the key refusal).
//
// Threads: a Store holds no lock. It is used by one thread at a time (the Runtime's store only
// under the SharedRuntime lock; the explanation worker opens a second Store on the same file),
// except seal_envelope_row, which any thread may call.
// Move-only: the state lives on the heap, so moving a Store (even while a Transaction is open)
// keeps the connection in place. A moved-from Store answers every operation with an error.
class Store {
 public:
  class Transaction;

  // Opens the SQLite file `path` (used unchanged; URI names accepted) read-write-create without
  // the engine mutex, 5 s busy timeout, WAL journal; then loads the payload key, runs the schema
  // batch and the one-time payload encryption migration. Fails with the first step's text;
  // nothing stays open on failure.
  static std::expected<Store, std::string> open(const std::string& path, const StoreKeys& keys);
  // The same on a fresh in-memory database (no WAL step); its data dies with the handle.
  static std::expected<Store, std::string> open_in_memory(const StoreKeys& keys);
  // Connects to the PostgreSQL database of `url` (a bad URL or an unreachable server fails
  // here, with no part of the password in the text), then the same steps as open().
  static std::expected<Store, std::string> open_postgres(const std::string& url,
                                                         const StoreKeys& keys);

  Store(Store&& other) noexcept;
  Store& operator=(Store&& other) noexcept;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  Dialect dialect() const;

  // The credential vault's key, or the refusal its configuration gave.
  std::expected<AeadKey, std::string> vault_key() const;

  // --- transactions (DESIGN.md section 5) ------------------------------------------------
  // The Runtime makes each of its operations all-or-nothing with one of these; every operation
  // below also works on its own (then it is its own statement).
  //
  // begin_transaction() starts one transaction on the connection (SQLite "BEGIN IMMEDIATE",
  // which takes the write lock at once and waits for it up to the busy timeout; PostgreSQL
  // "BEGIN"). A scope begun while another is open is a savepoint inside it: its commit() keeps
  // its writes for the outer scope to commit, its failure undoes only its own writes.
  std::expected<Transaction, std::string> begin_transaction();

  // A descriptor of its own on the SQLite write-ahead log, for syncing it from another thread
  // (see Transaction::commit_leaving_log_sync); null for PostgreSQL and in-memory stores.
  std::shared_ptr<const LogSync> log_sync();

  // Runs `body` (returning std::expected<T, E>) in one transaction: committed when it succeeds,
  // rolled back when it fails (its error is returned unchanged). A failure to begin or commit
  // is returned as E constructed from the store's text (or as wrap_error(text)).
  template <class F, class W>
  std::invoke_result_t<F&> transaction(F&& body, W&& wrap_error);
  template <class F>
  std::invoke_result_t<F&> transaction(F&& body);

  // --- schema -------------------------------------------------------------------------------
  // The schema batch (run by every constructor).
  std::expected<void, std::string> migrate();
  // The one-time rewrite of plain envelopes and escrow rows in the encrypted form, under the
  // meta marker "payload_encryption_v1" = "complete" (run by every constructor).
  std::expected<void, std::string> migrate_payload_encryption();

  // --- generic operations on the JSON tables -----------------------------------
  // lanes has no single key column: put/get/delete on it fail.
  std::expected<void, std::string> put_json(Table table, std::string_view key,
                                            std::string_view json);
  std::expected<std::optional<std::string>, std::string> get_json(Table table,
                                                                  std::string_view key) const;
  // The json texts of all rows, in the engine's order (never rely on it).
  std::expected<std::vector<std::string>, std::string> list_json(Table table) const;
  // No row with that key is not an error.
  std::expected<void, std::string> delete_json(Table table, std::string_view key);

  // --- meta, lanes, receipts, credentials, health --------------------------------------------
  std::expected<std::optional<std::string>, std::string> get_meta(std::string_view key) const;
  std::expected<void, std::string> set_meta(std::string_view key, std::string_view value);
  // The values of those of `keys` that are set, by key, read in one statement.
  std::expected<std::map<std::string, std::string>, std::string> get_meta_many(
      const std::vector<std::string>& keys) const;
  // enforce exactly when meta "mode:" + project_id is "enforce"; observe otherwise.
  std::expected<records::GatewayMode, std::string> project_mode(std::string_view project_id) const;
  std::expected<std::optional<records::SkillLane>, std::string> get_lane(
      std::string_view skill_id, std::string_view action_class) const;
  std::expected<void, std::string> put_lane(const records::SkillLane& lane);
  std::expected<void, std::string> put_receipt(const records::ReceiptChain& chain);
  std::expected<std::optional<std::string>, std::string> get_credential(
      std::string_view provider, std::string_view subject) const;
  // Upsert; a new row gets the current time ("+00:00" form) as created_at and updated_at, an
  // existing row keeps created_at.
  std::expected<void, std::string> put_credential(std::string_view provider,
                                                  std::string_view subject,
                                                  std::string_view ciphertext);
  // Nothing when the database answers now.
  std::expected<void, std::string> ping() const;

  // --- typed operations on the record tables --------------------------------------------------
  std::expected<void, std::string> put_decision(const records::GatewayDecision& decision);
  std::expected<void, std::string> put_transition(const records::AutonomyTransition& transition);
  std::expected<void, std::string> put_project(const records::ProjectRecord& project);
  std::expected<std::optional<records::ProjectRecord>, std::string> get_project(
      std::string_view project_id) const;

  // Encrypted rows: written as "enc:v1:..." with a fresh nonce; a row that does
  // not decode is an error for the reads by key and is skipped by the lists (with one warning
  // per table and process on standard error).
  std::expected<void, std::string> put_envelope(const records::CanonicalActionEnvelope& envelope);
  // put_envelope in two steps. The sealed row (the envelope's JSON under the payload key) needs
  // only the key, which never changes once the store is open: seal_envelope_row is safe on any
  // thread, also while another thread uses the store.
  std::expected<std::string, std::string> seal_envelope_row(
      const records::CanonicalActionEnvelope& envelope) const;
  std::expected<void, std::string> put_envelope_row(std::string_view attempt_id,
                                                    std::string_view sealed_row);
  std::expected<void, std::string> put_escrow(const records::EscrowRecord& escrow);
  std::expected<std::optional<records::CanonicalActionEnvelope>, std::string> get_envelope(
      std::string_view attempt_id) const;
  std::expected<std::optional<records::EscrowRecord>, std::string> get_escrow(
      std::string_view attempt_id) const;
  std::expected<std::vector<records::CanonicalActionEnvelope>, std::string> list_envelopes() const;
  std::expected<std::vector<records::EscrowRecord>, std::string> list_escrow() const;

  // The row decoders under this store's payload key.
  std::expected<records::CanonicalActionEnvelope, std::string> decode_envelope_row(
      std::string_view stored) const;
  std::expected<records::EscrowRecord, std::string> decode_escrow_row(
      std::string_view stored) const;

 private:
  explicit Store(std::unique_ptr<detail::StoreState> state);
  static std::expected<Store, std::string> finish_open(std::unique_ptr<detail::StoreState> state);

  std::unique_ptr<detail::StoreState> state_;
};

// One open transaction scope (see Store::begin_transaction). Ends by commit() or rollback();
// destroyed while open, it rolls back. It must not outlive the Store's state (the Store may be
// moved meanwhile).
class Store::Transaction {
 public:
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // Outermost scope: COMMIT (a failure rolls back and is returned). Inner scope: hands the
  // decision to the outer one. Fails when the scope already ended.
  std::expected<void, std::string> commit();
  // As commit(), but the outermost SQLite scope leaves the log's commit sync to `sync`: when
  // this answers true, the commit is visible but durable only once sync.sync() has succeeded,
  // and the caller must not report it durable before. Other scopes and backends answer false.
  std::expected<bool, std::string> commit_leaving_log_sync(const LogSync& sync);
  void rollback();

 private:
  friend class Store;
  explicit Transaction(detail::StoreState* state) : state_(state) {}

  detail::StoreState* state_ = nullptr;  // null once ended
};

// The records of a list of JSON texts, in the same order, or the reader's text for the first
// text that does not read (used after list_json on decisions, receipts, lanes,
// transitions and projects).
template <class T>
std::expected<std::vector<T>, std::string> parse_rows(const std::vector<std::string>& texts) {
  std::vector<T> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) {
    auto record = T::from_json(text);
    if (!record) return std::unexpected(record.error().to_string());
    out.push_back(std::move(*record));
  }
  return out;
}

template <class F, class W>
std::invoke_result_t<F&> Store::transaction(F&& body, W&& wrap_error) {
  using Result = std::invoke_result_t<F&>;
  auto scope = begin_transaction();
  if (!scope) return Result(std::unexpect, wrap_error(std::move(scope.error())));
  Result result = body();
  if (!result) return result;  // the scope's destructor rolls back
  if (auto committed = scope->commit(); !committed) {
    return Result(std::unexpect, wrap_error(std::move(committed.error())));
  }
  return result;
}

template <class F>
std::invoke_result_t<F&> Store::transaction(F&& body) {
  using Error = typename std::invoke_result_t<F&>::error_type;
  return transaction(std::forward<F>(body),
                     [](std::string text) { return Error(std::move(text)); });
}

}  // namespace quor::store
