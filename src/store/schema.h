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
// Sets meta ?1 to ?2 where it holds ?3 now, and inserts it where there is no row: a
// compare-and-set (?3 empty: no row expected). Where the row holds anything else the new value
// is NULL, which the table refuses (a not-null violation), so a mismatch is an error of the
// statement itself: on PostgreSQL the server aborts the transaction at once, before any later
// statement of its pipeline runs, also when the client reads the answer only later.
std::string_view compare_and_set_meta_sql(Dialect dialect);
std::string_view get_lane_sql(Dialect dialect);
std::string_view put_lane_sql(Dialect dialect);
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

// The state view's columns, added once (Store::migrate_view_index): a decision row carries its
// envelope's project key, skill id, action class and data-surface flag ("1" or "0") and its
// arrival; an escrow row its envelope's project key and its arrival. Arrivals are nanoseconds
// since the epoch (record_nanos). Indexed so that a view of one project and window finds its
// rows and counts without reading or decoding the rows of other projects; receipts are found
// by attempt.
std::string view_columns_sql(Dialect dialect);

// The state view's figure columns, added once (Store::migrate_view_figures): a decision row
// carries its status, advisory and skill id; a receipt row its attempt's arrival, the time of
// an approving review and whether it was executed; an escrow row whether it is an approved
// write waiting for GitHub ("1" or "0"). With covering indexes, so that the figures of a window
// are counted from the indexes, without reading a row's JSON.
std::string view_figure_columns_sql(Dialect dialect);

// The writes of those columns, with the row or alone.
struct ViewRowSql {
  // Decision ?1 with json ?2, project key ?3, skill id ?4, action class ?5, data surfaces ?6,
  // arrival ?7, status ?8, advisory ?9, the decision's skill id ?10. Empty facts are stored as
  // NULL.
  std::string_view put_decision;
  // The same columns of decision ?1 from ?2 on, its json untouched.
  std::string_view set_decision;
  // Escrow row ?1 with json ?2, project key ?3, arrival ?4, waiting for GitHub ?5.
  std::string_view put_escrow;
  // The same columns of escrow row ?1 from ?2 on, its json untouched.
  std::string_view set_escrow;
  // Receipt row ?1 of attempt ?2 with json ?3, arrival ?4, approving review's time ?5 (empty:
  // none), executed ?6.
  std::string_view put_receipt;
  // The figure columns alone, for rows stored before them: decision ?1 status ?2, advisory ?3,
  // skill id ?4; receipt ?1 arrival ?2, approval ?3, executed ?4; escrow ?1 waiting ?2.
  std::string_view set_decision_figures;
  std::string_view set_receipt_figures;
  std::string_view set_escrow_figures;
};
const ViewRowSql& view_row_sql(Dialect dialect);

// The state view's reads of one project: the closed set of statements Store::visit_view runs.
// Rows of the record tables come in the order of their full lists (SQLite's rowid, PostgreSQL's
// row position), whatever the plan. An attempt's envelope and decision are stored in one
// transaction, so the envelope facts on its decision row stand for its envelope.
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
  // The distinct skill ids of the decided envelopes of project ?1.
  kProjectSkillIds,

  // The figures of a window (from arrival ?1 on, every project) or of one project's window
  // (project ?1, arrival ?2 on): counted in the store from the indexes, no JSON read.
  //   decisions, one row each, from the covering index: series point (the next parameter is
  //     the series' span in whole ms, at least 1; a point is floor(elapsed ms / (span / 12)),
  //     at most 11), status, advisory, decision skill id, action class (NULL: no envelope
  //     known), data surfaces;
  //   receipts: rows, approved and executed, approved;
  //   receipt sample: the n-th (next parameter, from 0) of the approved rows' times to sign in
  //     whole ms, ascending;
  //   escrow: rows, oldest arrival (none: NULL), waiting for GitHub.
  kWindowDecisionFigures,
  kProjectDecisionFigures,
  kWindowReceiptFigures,
  kProjectReceiptFigures,
  kWindowSignSample,
  kProjectSignSample,
  kWindowEscrowFigures,
  kProjectEscrowFigures,
  // The newest rows of a window, at most the next parameter of them, newest first: decisions
  // (attempt id, json), receipt rows (digest, json), held attempts (attempt id, json).
  kWindowNewestDecisions,
  kProjectNewestDecisions,
  kWindowNewestReceipts,
  kProjectNewestReceipts,
  kWindowNewestEscrow,
  kProjectNewestEscrow,
};
std::string view_query_sql(Dialect dialect, ViewQuery query);

inline constexpr std::string_view kPingSql = "SELECT 1";

}  // namespace quor::store
