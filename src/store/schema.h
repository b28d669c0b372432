#pragma once

#include <string>
#include <string_view>

namespace quor::store {

// The schema and statement texts, byte for byte.

// The schema batch run at every open (`Store::migrate`): the ten tables and the one
// schema_migrations row, the same text on both engines (1566 bytes). Running it again changes
// nothing.
extern const std::string_view kSchemaBatch;

// The index of held folder-watch attempts by the files they name, beside the escrow table
// (Store::put_escrow and Store::delete_escrow keep it): one row per (SHA-256 of a path in
// lowercase hex, attempt id), and an index by attempt id. Run after kSchemaBatch at every open;
// the same text on both engines, and running it again changes nothing.
extern const std::string_view kWatchPathsSchema;

// The state view's index, beside the tables it indexes (the store's writes of envelopes,
// decisions, receipts and escrow rows keep it, in the same transaction): per attempt, its
// envelope's project key, skill id, action class and data-surface flag, and its decision's
// arrival; per receipt row and per held attempt, the attempt and its arrival (its own
// project key for a held one). Arrivals are nanoseconds since the epoch (record_nanos). A view
// of one project and window finds its rows and counts through it, without reading or
// decoding the rows of other projects. Run after kWatchPathsSchema at every open; the same
// text on both engines, and running it again changes nothing.
extern const std::string_view kViewIndexSchema;

// The tables that hold one JSON text per row: the closed set of names ever pasted into a
// statement.
enum class Table { kEnvelopes, kDecisions, kReceipts, kEscrow, kLanes, kTransitions, kProjects };

// "envelopes", "decisions", ...
std::string_view table_name(Table table);
// The single key column of a table ("attempt_id", "digest", "transition_id", "id"); empty for
// lanes, whose key is the pair (skill_id, action_class).
std::string_view key_column(Table table);

enum class Dialect { kSqlite, kPostgres };

// The generic statements with the table and key column pasted in.
std::string put_json_sql(Dialect dialect, Table table);
std::string get_json_sql(Dialect dialect, Table table);
std::string list_json_sql(Table table);
// Each row's key ("skill_id/action_class" for lanes) and json, for lists that name the rows
// they could not read.
std::string list_keyed_json_sql(Table table);
std::string delete_json_sql(Dialect dialect, Table table);

// The fixed statements.
std::string_view get_meta_sql(Dialect dialect);
// (k, v) of the meta rows whose keys are in the JSON array of texts given as the one parameter.
std::string_view get_meta_many_sql(Dialect dialect);
// Keys from ?1 (included) to ?2 (excluded), byte order.
std::string_view meta_range_sql(Dialect dialect);
std::string_view set_meta_sql(Dialect dialect);
std::string_view get_lane_sql(Dialect dialect);
std::string_view put_lane_sql(Dialect dialect);
std::string_view put_receipt_sql(Dialect dialect);
std::string_view get_credential_sql(Dialect dialect);
std::string_view put_credential_sql(Dialect dialect);
// The statements of the watch path index.
struct WatchPathsSql {
  // Adds the rows of attempt ?1 for the digests in the JSON array of texts ?2 (a row already
  // there is kept).
  std::string_view put;
  // The distinct attempt ids of the rows whose digest is in the JSON array of texts ?1.
  std::string_view find;
  // Removes the rows of attempt ?1.
  std::string_view remove;
};
const WatchPathsSql& watch_paths_sql(Dialect dialect);

// The writes of the state view's index, each an upsert (or a delete) by the row's key.
struct ViewIndexSql {
  // Attempt ?1: project key ?2, skill id ?3, action class ?4, data surfaces ?5 ("1" or "0").
  std::string_view put_envelope;
  // Attempt ?1 decided, arrived at ?2.
  std::string_view put_decision;
  // Receipt row ?1 of attempt ?2, arrived at ?3.
  std::string_view put_receipt;
  // Held attempt ?1 of project key ?2, arrived at ?3; and its removal.
  std::string_view put_escrow;
  std::string_view delete_escrow;
};
const ViewIndexSql& view_index_sql(Dialect dialect);

// The state view's reads of one project: the closed set of statements Store::visit_view runs.
// Rows of the record tables come in the order of their full lists (SQLite's rowid, PostgreSQL's
// row position), whatever the plan.
enum class ViewQuery {
  // Project ?1 from arrival ?2 on: its decisions (attempt id, json, then its envelope's project
  // key, skill id, action class and data surfaces "1" or "0"), its receipt rows (digest, json)
  // and its held attempts (attempt id, json).
  kProjectDecisions,
  kProjectReceipts,
  kProjectEscrow,
  // Decisions with a stored envelope from arrival ?1 on, counted by project key.
  kWindowWritesByProject,
  // Held attempts of any age, counted by project key. No parameter.
  kEscrowByProject,
  // The receipt rows of project ?1, of any age: one count.
  kProjectReceiptCount,
  // The distinct skill ids of the envelopes of project ?1.
  kProjectSkillIds,
};
std::string view_query_sql(Dialect dialect, ViewQuery query);

inline constexpr std::string_view kPingSql = "SELECT 1";

}  // namespace quor::store
