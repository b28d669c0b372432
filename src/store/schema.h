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

// The generic statements with the table and key column pasted in. The lists of the tables in
// arrival order come in that order (in_arrival_order); the others in the engine's.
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

// The state view's columns, added once (Store::migrate_view_columns): a decision row carries
// its envelope's project key, skill id, action class and data-surface flag ("1" or "0") and its
// arrival; an escrow row its envelope's project key and its arrival. Arrivals are nanoseconds
// since the epoch (record_nanos). Indexed (view_indexes_sql) so that a view of one project and
// window finds its rows and counts without reading or decoding the rows of other projects;
// receipts are found by attempt.
std::string view_columns_sql(Dialect dialect);

// The state view's figure columns, added once: a decision row carries its status, advisory and
// skill id; a receipt row its attempt's arrival, the time of an approving review and whether it
// was executed; an escrow row whether it is an approved write waiting for GitHub ("1" or "0",
// records::awaits_github). With covering indexes, so that the figures of a window are counted
// from the indexes, without reading a row's JSON.
std::string view_figure_columns_sql(Dialect dialect);

// The record tables listed in arrival order: decisions, receipts, escrow and transitions. Each
// row carries `seq`, its place in that order: every write of a row (an upsert too) gives it a
// number above every other row's of its table, so the lists and the newest rows follow the
// writes, whatever VACUUM or a migration does to the rows' places in the file. SQLite takes
// the number the store gives (Store's arrival counters, read from MAX(seq) once and again
// whenever another connection wrote); PostgreSQL takes the column's default, the sequence
// view_seq, which an insert that names no seq also gets.
bool in_arrival_order(Table table);
// Adds seq to those tables (PostgreSQL: and the sequence), once; rows stored before have none
// until they are numbered (ViewFillSql). SQLite: kHasArrivalColumnSql gives a row once the
// column exists. PostgreSQL with `number_in_place`: the column comes with its default, which
// numbers every row stored before in the order the table holds them (a rewrite of the table,
// cheaper than an update of every row), for tables whose rows have no arrival to order them by.
std::string arrival_columns_sql(Dialect dialect, bool number_in_place = false);
inline constexpr std::string_view kHasArrivalColumnSql =
    "SELECT name FROM pragma_table_info('transitions') WHERE name = 'seq'";
// PostgreSQL: the sequence moved above every number given (after rows were numbered), and the
// column default from the sequence, set once every row is numbered; nothing for SQLite.
std::string sequence_sync_sql(Dialect dialect);
std::string arrival_default_sql(Dialect dialect);

// Every index of the view columns, the arrival order and (SQLite) the rows to fill, created if
// missing, and the indexes of earlier releases that these replace dropped (run at every open,
// after the rows are filled: building an index once costs less than keeping it through the
// fill). Each decision writes an entry in every index of its rows, so each index serves as many
// reads as it can: per record table no more indexes than before the arrival order, which the
// views' reads of a window's newest rows and of a room's rows, figures and skill ids share.
// PostgreSQL drops the indexes of the rows to fill here: it opens every index of a table and
// prepares a partial index's condition at every insert, whether the row enters it or not.
std::string view_indexes_sql(Dialect dialect);
// The partial indexes of the rows to fill alone (ViewFillSql), for the fill's reads in arrival
// order. SQLite keeps them, so that the question "is there any" at every open reads an index
// that is empty when there is none; PostgreSQL has them only while it fills (view_indexes_sql)
// and asks that question of the tables themselves.
std::string unfilled_indexes_sql(Dialect dialect);

// The writes of the view's columns with the row. A row's seq comes with every write: on
// SQLite the last parameter (?11, ?6, ?7 and ?3 below), on PostgreSQL the sequence's.
struct ViewRowSql {
  // Decision ?1 with json ?2, project key ?3, skill id ?4, action class ?5, data surfaces ?6,
  // arrival ?7, status ?8, advisory ?9, the decision's skill id ?10. Empty facts are stored as
  // NULL.
  std::string_view put_decision;
  // Escrow row ?1 with json ?2, project key ?3, arrival ?4, waiting for GitHub ?5.
  std::string_view put_escrow;
  // Receipt row ?1 of attempt ?2 with json ?3, arrival ?4, approving review's time ?5 (empty:
  // none), executed ?6.
  std::string_view put_receipt;
  // Transition ?1 with json ?2.
  std::string_view put_transition;
};
const ViewRowSql& view_row_sql(Dialect dialect);

// The statements that compute a table's view columns again (Store::migrate_view_columns), for
// rows stored before the columns existed, written by an earlier release that does not write
// them, or whose columns a rule change emptied. A row is to fill when its seq, its arrival or
// its figures are NULL (decisions: status; receipts: executed; escrow: awaiting_github;
// transitions: seq alone); a partial index holds those rows.
struct ViewFillSql {
  // One row to fill (its key), or none; how many rows to fill; how many rows the table holds.
  std::string any;
  std::string count;
  std::string every;
  // One row to fill that has no number (its key), or none; MAX(seq) of the table (0 when it
  // has none).
  std::string unnumbered;
  std::string max_seq;
  // Numbers the rows without seq from ?1 + 1 on, in the order the table held them: SQLite's
  // rowid, PostgreSQL's arrival and row position (rows without an arrival last).
  std::string number;
  // SQLite, in the open that adds seq: numbers by its rowid every row without seq whose other
  // columns are filled (the rowids keep the table's order; the rows to fill get theirs as they
  // are filled, chunk_unnumbered, so that each row is written once). Empty for PostgreSQL.
  std::string number_filled_by_rowid;
  // Up to ?2 rows to fill whose place is above ?1, in that order: the place and the row's id
  // (as texts; the id is SQLite's rowid, PostgreSQL's key), the key, the json and, for
  // decisions, the stored envelope's row (empty: none). `chunk`: numbered rows, their place
  // their seq; `chunk_unnumbered` (SQLite): rows without seq, their place their rowid. Empty for
  // transitions.
  std::string chunk;
  std::string chunk_unnumbered;
  // The columns of rows as texts: the id, then the columns in the order of the table's put
  // statement after its json (decisions: project key, skill id, action class, data surfaces,
  // arrival, status, advisory, decision skill; receipts: arrival, approval, executed; escrow:
  // project key, arrival, waiting for GitHub; empty texts stored as the put statements store
  // them), then the row's place, its seq unless it has one. SQLite: one row, its texts the
  // parameters ?1, ?2, ...; PostgreSQL: the rows of the JSON array $1, each an array of texts.
  std::string update;
};
ViewFillSql view_fill_sql(Dialect dialect, Table table);

// The distinct project keys of the decisions ("decisions") or held attempts ("escrow"), and
// the statement that empties the arrival of the rows of project key ?1, so that the fill
// computes their columns again.
std::string project_keys_sql(Table table);
std::string refill_project_sql(Dialect dialect, Table table);
// Empties the GitHub wait of the held attempts counted as waiting, so that the fill computes it
// again under records::awaits_github.
inline constexpr std::string_view kRefillAwaitingGithubSql =
    "UPDATE escrow SET awaiting_github = NULL WHERE awaiting_github = 1";

// The state view's reads of one project: the closed set of statements Store::visit_view runs.
// Rows of the record tables come in arrival order (seq), whatever the plan. An attempt's
// envelope and decision are stored in one transaction, so the envelope facts on its decision
// row stand for its envelope.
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
  // The newest rows of a window in arrival order, at most the next parameter of them, newest
  // first: decisions (attempt id, json), receipt rows (digest, json), held attempts (attempt
  // id, json).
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
