#include "store/schema.h"

#include <initializer_list>

namespace quor::store {
namespace {

constexpr std::string_view kSchema =
    "\n"
    "            CREATE TABLE IF NOT EXISTS schema_migrations (\n"
    "                version INTEGER PRIMARY KEY,\n"
    "                applied_at TEXT NOT NULL\n"
    "            );\n"
    "            CREATE TABLE IF NOT EXISTS meta (k TEXT PRIMARY KEY, v TEXT NOT NULL);\n"
    "            CREATE TABLE IF NOT EXISTS envelopes (attempt_id TEXT PRIMARY KEY, json TEXT NOT "
    "NULL);\n"
    "            CREATE TABLE IF NOT EXISTS decisions (attempt_id TEXT PRIMARY KEY, json TEXT NOT "
    "NULL);\n"
    "            CREATE TABLE IF NOT EXISTS receipts (digest TEXT PRIMARY KEY, attempt_id TEXT, "
    "json TEXT NOT NULL);\n"
    "            CREATE TABLE IF NOT EXISTS escrow (attempt_id TEXT PRIMARY KEY, json TEXT NOT "
    "NULL);\n"
    "            CREATE TABLE IF NOT EXISTS lanes (\n"
    "                skill_id TEXT NOT NULL,\n"
    "                action_class TEXT NOT NULL,\n"
    "                json TEXT NOT NULL,\n"
    "                PRIMARY KEY (skill_id, action_class)\n"
    "            );\n"
    "            CREATE TABLE IF NOT EXISTS transitions (transition_id TEXT PRIMARY KEY, json TEXT "
    "NOT NULL);\n"
    "            CREATE TABLE IF NOT EXISTS projects (id TEXT PRIMARY KEY, json TEXT NOT NULL);\n"
    "            CREATE TABLE IF NOT EXISTS credentials (\n"
    "                provider TEXT NOT NULL,\n"
    "                subject TEXT NOT NULL,\n"
    "                ciphertext TEXT NOT NULL,\n"
    "                created_at TEXT NOT NULL,\n"
    "                updated_at TEXT NOT NULL,\n"
    "                PRIMARY KEY (provider, subject)\n"
    "            );\n"
    "            INSERT INTO schema_migrations(version, applied_at)\n"
    "            VALUES(1, CURRENT_TIMESTAMP)\n"
    "            ON CONFLICT(version) DO NOTHING;\n"
    "            ";
static_assert(kSchema.size() == 1566);

// Paths are kept as digests: a path may be longer than a PostgreSQL index entry allows, and may
// hold bytes that a PostgreSQL text cannot.
constexpr std::string_view kWatchPaths =
    "CREATE TABLE IF NOT EXISTS escrow_watch_paths (path_sha256 TEXT NOT NULL, attempt_id TEXT "
    "NOT NULL, PRIMARY KEY (path_sha256, attempt_id));\n"
    "CREATE INDEX IF NOT EXISTS escrow_watch_paths_attempt ON escrow_watch_paths (attempt_id);\n";

// Lines of a statement are joined by a line feed and 21 spaces (SQLite, and PostgreSQL's
// put_json) or 25 spaces (the other PostgreSQL statements).
constexpr std::string_view kSetMetaSqlite =
    "INSERT INTO meta(k,v) VALUES(?1, ?2)\n                     ON CONFLICT(k) DO UPDATE SET v = "
    "excluded.v";
constexpr std::string_view kSetMetaPostgres =
    "INSERT INTO meta(k,v) VALUES($1, $2)\n                         ON CONFLICT(k) DO UPDATE SET v "
    "= excluded.v";
static_assert(kSetMetaSqlite.size() == 101 && kSetMetaPostgres.size() == 105);

constexpr std::string_view kPutLaneSqlite =
    "INSERT OR REPLACE INTO lanes(skill_id, action_class, json) VALUES(?1, ?2, ?3)";
constexpr std::string_view kPutLanePostgres =
    "INSERT INTO lanes(skill_id, action_class, json) VALUES($1, $2, $3)\n                         "
    "ON CONFLICT(skill_id, action_class) DO UPDATE SET json = excluded.json";
static_assert(kPutLaneSqlite.size() == 77 && kPutLanePostgres.size() == 162);

constexpr std::string_view kPutCredentialSqlite =
    "INSERT INTO credentials(provider, subject, ciphertext, created_at, updated_at)\n              "
    "       "
    "VALUES(?1, ?2, ?3, ?4, ?4)\n                     ON CONFLICT(provider, subject)\n             "
    "        "
    "DO UPDATE SET ciphertext = excluded.ciphertext, updated_at = excluded.updated_at";
constexpr std::string_view kPutCredentialPostgres =
    "INSERT INTO credentials(provider, subject, ciphertext, created_at, updated_at)\n              "
    "           "
    "VALUES($1, $2, $3, $4, $4)\n                         ON CONFLICT(provider, subject)\n         "
    "                "
    "DO UPDATE SET ciphertext = excluded.ciphertext, updated_at = excluded.updated_at";
static_assert(kPutCredentialSqlite.size() == 280 && kPutCredentialPostgres.size() == 292);

constexpr std::string_view kNl21 = "\n                     ";

std::string paste(std::string_view pattern, std::initializer_list<std::string_view> args) {
  std::string out;
  auto arg = args.begin();
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && arg != args.end()) {
      out += *arg++;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

}  // namespace

const std::string_view kSchemaBatch = kSchema;
const std::string_view kWatchPathsSchema = kWatchPaths;

std::string_view table_name(Table table) {
  switch (table) {
    case Table::kEnvelopes:
      return "envelopes";
    case Table::kDecisions:
      return "decisions";
    case Table::kReceipts:
      return "receipts";
    case Table::kEscrow:
      return "escrow";
    case Table::kLanes:
      return "lanes";
    case Table::kTransitions:
      return "transitions";
    case Table::kProjects:
      return "projects";
  }
  return "";
}

std::string_view key_column(Table table) {
  switch (table) {
    case Table::kEnvelopes:
    case Table::kDecisions:
    case Table::kEscrow:
      return "attempt_id";
    case Table::kReceipts:
      return "digest";
    case Table::kTransitions:
      return "transition_id";
    case Table::kProjects:
      return "id";
    case Table::kLanes:
      return "";
  }
  return "";
}

std::string put_json_sql(Dialect dialect, Table table) {
  const std::string_view name = table_name(table);
  const std::string_view key = key_column(table);
  if (dialect == Dialect::kSqlite) {
    return paste("INSERT OR REPLACE INTO {}({}, json) VALUES(?1, ?2)", {name, key});
  }
  std::string pattern = "INSERT INTO {}({}, json) VALUES($1, $2)";
  pattern += kNl21;
  pattern += "ON CONFLICT({}) DO UPDATE SET json = excluded.json";
  return paste(pattern, {name, key, key});
}

std::string get_json_sql(Dialect dialect, Table table) {
  return paste(dialect == Dialect::kSqlite ? "SELECT json FROM {} WHERE {} = ?1"
                                           : "SELECT json FROM {} WHERE {} = $1",
               {table_name(table), key_column(table)});
}

namespace {
// The order of a table's lists.
std::string_view list_order(Table table) { return in_arrival_order(table) ? " ORDER BY seq" : ""; }
}  // namespace

std::string list_json_sql(Table table) {
  return paste("SELECT json FROM {}{}", {table_name(table), list_order(table)});
}

std::string list_keyed_json_sql(Table table) {
  if (table == Table::kLanes) return "SELECT skill_id || '/' || action_class, json FROM lanes";
  return paste("SELECT {}, json FROM {}{}",
               {key_column(table), table_name(table), list_order(table)});
}

std::string delete_json_sql(Dialect dialect, Table table) {
  return paste(
      dialect == Dialect::kSqlite ? "DELETE FROM {} WHERE {} = ?1" : "DELETE FROM {} WHERE {} = $1",
      {table_name(table), key_column(table)});
}

std::string_view get_meta_sql(Dialect dialect) {
  return dialect == Dialect::kSqlite ? "SELECT v FROM meta WHERE k = ?1"
                                     : "SELECT v FROM meta WHERE k = $1";
}

std::string_view get_meta_many_sql(Dialect dialect) {
  return dialect == Dialect::kSqlite
             ? "SELECT k, v FROM meta WHERE k IN (SELECT value FROM json_each(?1))"
             // The keys as one array, so the rows are found through the key's index: the planner
             // would join a set-returning function with a scan of every row version of the table
             // (the chain head's row has one for each decision of an open group).
             : "SELECT k, v FROM meta WHERE k = ANY(ARRAY(SELECT "
               "json_array_elements_text($1::json)))";
}

std::string_view meta_range_sql(Dialect dialect) {
  // Text compared byte by byte on both: PostgreSQL's default collation may order otherwise.
  return dialect == Dialect::kSqlite
             ? "SELECT k, v FROM meta WHERE k >= ?1 AND k < ?2"
             : "SELECT k, v FROM meta WHERE k COLLATE \"C\" >= $1 AND k COLLATE \"C\" < $2";
}

std::string_view set_meta_sql(Dialect dialect) {
  return dialect == Dialect::kSqlite ? kSetMetaSqlite : kSetMetaPostgres;
}

std::string_view compare_and_set_meta_sql(Dialect dialect) {
  return dialect == Dialect::kSqlite
             ? "INSERT INTO meta(k,v) VALUES(?1, ?2) ON CONFLICT(k) DO UPDATE SET v = "
               "CASE WHEN meta.v = ?3 THEN excluded.v END"
             : "INSERT INTO meta(k,v) VALUES($1, $2) ON CONFLICT(k) DO UPDATE SET v = "
               "CASE WHEN meta.v = $3 THEN excluded.v END";
}

std::string_view get_lane_sql(Dialect dialect) {
  return dialect == Dialect::kSqlite
             ? "SELECT json FROM lanes WHERE skill_id = ?1 AND action_class = ?2"
             : "SELECT json FROM lanes WHERE skill_id = $1 AND action_class = $2";
}

std::string_view put_lane_sql(Dialect dialect) {
  return dialect == Dialect::kSqlite ? kPutLaneSqlite : kPutLanePostgres;
}

std::string_view get_credential_sql(Dialect dialect) {
  return dialect == Dialect::kSqlite
             ? "SELECT ciphertext FROM credentials WHERE provider = ?1 AND subject = ?2"
             : "SELECT ciphertext FROM credentials WHERE provider = $1 AND subject = $2";
}

std::string_view put_credential_sql(Dialect dialect) {
  return dialect == Dialect::kSqlite ? kPutCredentialSqlite : kPutCredentialPostgres;
}

const WatchPathsSql& watch_paths_sql(Dialect dialect) {
  static constexpr WatchPathsSql kSqlite{
      "INSERT OR IGNORE INTO escrow_watch_paths(path_sha256, attempt_id) "
      "SELECT value, ?1 FROM json_each(?2)",
      "SELECT DISTINCT attempt_id FROM escrow_watch_paths WHERE path_sha256 IN "
      "(SELECT value FROM json_each(?1))",
      "DELETE FROM escrow_watch_paths WHERE attempt_id = ?1"};
  static constexpr WatchPathsSql kPostgres{
      "INSERT INTO escrow_watch_paths(path_sha256, attempt_id) "
      "SELECT json_array_elements_text($2::json), $1::text ON CONFLICT DO NOTHING",
      // As get_meta_many_sql: one array, so the rows are found through the key's index.
      "SELECT DISTINCT attempt_id FROM escrow_watch_paths WHERE path_sha256 = "
      "ANY(ARRAY(SELECT json_array_elements_text($1::json)))",
      "DELETE FROM escrow_watch_paths WHERE attempt_id = $1"};
  return dialect == Dialect::kSqlite ? kSqlite : kPostgres;
}

std::string view_columns_sql(Dialect dialect) {
  // PostgreSQL: a second gateway opening the same database meanwhile may have added them.
  const std::string add = dialect == Dialect::kSqlite ? "ADD COLUMN " : "ADD COLUMN IF NOT EXISTS ";
  const std::string decisions = "ALTER TABLE decisions " + add;
  const std::string escrow = "ALTER TABLE escrow " + add;
  return decisions + "project_key TEXT;\n" + decisions + "skill_id TEXT;\n" + decisions +
         "action_class TEXT;\n" + decisions + "data_surfaces INTEGER;\n" + decisions +
         "received_ns BIGINT;\n" + escrow + "project_key TEXT;\n" + escrow +
         "received_ns BIGINT;\n";
}

std::string view_figure_columns_sql(Dialect dialect) {
  const std::string add = dialect == Dialect::kSqlite ? "ADD COLUMN " : "ADD COLUMN IF NOT EXISTS ";
  const std::string decisions = "ALTER TABLE decisions " + add;
  const std::string receipts = "ALTER TABLE receipts " + add;
  return decisions + "status TEXT;\n" + decisions + "advisory TEXT;\n" + decisions +
         "decision_skill TEXT;\n" + receipts + "received_ns BIGINT;\n" + receipts +
         "approved_ns BIGINT;\n" + receipts + "executed INTEGER;\nALTER TABLE escrow " + add +
         "awaiting_github INTEGER;\n";
}

bool in_arrival_order(Table table) {
  return table == Table::kDecisions || table == Table::kReceipts || table == Table::kEscrow ||
         table == Table::kTransitions;
}

namespace {

constexpr Table kArrivalTables[] = {Table::kDecisions, Table::kReceipts, Table::kEscrow,
                                    Table::kTransitions};

// Indexes of earlier releases that view_indexes_sql replaced: each would cost every decision a
// write and serves no read any more.
constexpr std::string_view kRetiredViewIndexes[] = {
    "decisions_view",           "decisions_project_figures",
    "decisions_project_newest", "receipts_figures",
    "receipts_newest",          "escrow_view",
    "escrow_figures",           "escrow_newest",
    "escrow_project_newest"};

// The rows whose view columns are to be computed (ViewFillSql), as `alias`'s columns.
std::string unfilled(Table table, std::string_view alias = "") {
  const std::string a = alias.empty() ? std::string() : std::string(alias) + ".";
  const auto is_null = [&](std::string_view column) {
    std::string term = a;
    term += column;
    term += " IS NULL";
    return term;
  };
  switch (table) {
    case Table::kDecisions:
      return is_null("seq") + " OR " + is_null("received_ns") + " OR " + is_null("status");
    case Table::kReceipts:
      return is_null("seq") + " OR " + is_null("received_ns") + " OR " + is_null("executed");
    case Table::kEscrow:
      return is_null("seq") + " OR " + is_null("received_ns") + " OR " + is_null("awaiting_github");
    default:
      return is_null("seq");
  }
}

}  // namespace

std::string arrival_columns_sql(Dialect dialect, bool number_in_place) {
  const bool lite = dialect == Dialect::kSqlite;
  std::string sql = lite ? "" : "CREATE SEQUENCE IF NOT EXISTS view_seq;\n";
  for (const Table table : kArrivalTables) {
    if (lite) {
      sql += paste("ALTER TABLE {} ADD COLUMN seq INTEGER;\n", {table_name(table)});
    } else if (number_in_place) {
      // The table is written again with the column, each row's default taken in the order the
      // rewrite reads the rows: the table's order.
      sql += paste(
          "ALTER TABLE {} ADD COLUMN IF NOT EXISTS seq BIGINT DEFAULT "
          "nextval('view_seq');\n",
          {table_name(table)});
    } else {
      sql += paste("ALTER TABLE {} ADD COLUMN IF NOT EXISTS seq BIGINT;\n", {table_name(table)});
    }
  }
  return sql;
}

std::string sequence_sync_sql(Dialect dialect) {
  if (dialect == Dialect::kSqlite) return "";
  // The sequence continues above every number given so far.
  std::string sql = "SELECT setval('view_seq', GREATEST((SELECT last_value FROM view_seq)";
  for (const Table table : kArrivalTables) {
    sql += paste(", (SELECT MAX(seq) FROM {})", {table_name(table)});
  }
  sql += "));\n";
  return sql;
}

std::string arrival_default_sql(Dialect dialect) {
  if (dialect == Dialect::kSqlite) return "";
  std::string sql;
  for (const Table table : kArrivalTables) {
    sql += paste("ALTER TABLE {} ALTER COLUMN seq SET DEFAULT nextval('view_seq');\n",
                 {table_name(table)});
  }
  return sql;
}

std::string unfilled_indexes_sql(Dialect /*dialect*/) {
  std::string sql;
  for (const Table table : kArrivalTables) {
    // By seq: a fill reads its rows in arrival order, close to their order in the file.
    sql += paste("CREATE INDEX IF NOT EXISTS {}_unfilled ON {} (seq) WHERE ",
                 {table_name(table), table_name(table)});
    sql += unfilled(table);
    sql += ";\n";
  }
  return sql;
}

std::string view_indexes_sql(Dialect dialect) {
  std::string sql;
  for (const std::string_view index : kRetiredViewIndexes) {
    sql += paste("DROP INDEX IF EXISTS {};\n", {index});
  }
  if (dialect == Dialect::kSqlite) {
    sql += unfilled_indexes_sql(dialect);
  } else {
    for (const Table table : kArrivalTables) {
      sql += paste("DROP INDEX IF EXISTS {}_unfilled;\n", {table_name(table)});
    }
  }
  return sql +
         "CREATE INDEX IF NOT EXISTS receipts_attempt ON receipts (attempt_id);\n"
         // The figures of a window of every project, from the index alone.
         "CREATE INDEX IF NOT EXISTS decisions_figures ON decisions (received_ns, project_key, "
         "decision_skill, action_class, data_surfaces, status, advisory);\n"
         // The newest rows of a window, read backwards from the newest with the window checked
         // in the index.
         "CREATE INDEX IF NOT EXISTS decisions_newest ON decisions (seq, received_ns);\n"
         // A room's rows in arrival order, its newest rows read backwards, its figures and skill
         // ids: all from one index, the window checked in it.
         "CREATE INDEX IF NOT EXISTS decisions_project_arrival ON decisions (project_key, seq, "
         "received_ns, skill_id, decision_skill, action_class, data_surfaces, status, "
         "advisory);\n"
         // Receipts and held attempts: the newest rows and the figures of a window from one
         // index, read whole for a window's figures (every row's entry, never the rows).
         "CREATE INDEX IF NOT EXISTS receipts_arrival ON receipts (seq, received_ns, approved_ns, "
         "executed);\n"
         "CREATE INDEX IF NOT EXISTS escrow_arrival ON escrow (seq, received_ns, "
         "awaiting_github);\n"
         "CREATE INDEX IF NOT EXISTS escrow_project_arrival ON escrow (project_key, seq, "
         "received_ns, awaiting_github);\n"
         "CREATE INDEX IF NOT EXISTS transitions_newest ON transitions (seq);\n";
}

const ViewRowSql& view_row_sql(Dialect dialect) {
  // An empty text is stored as NULL: a decision whose envelope is not known has no facts. A
  // row's number is the store's next arrival of its table (Store::next_arrival), the last
  // parameter.
  static constexpr ViewRowSql kSqlite{
      "INSERT OR REPLACE INTO decisions(attempt_id, json, project_key, skill_id, action_class, "
      "data_surfaces, received_ns, status, advisory, decision_skill, seq) VALUES(?1, ?2, "
      "NULLIF(?3, ''), NULLIF(?4, ''), NULLIF(?5, ''), CAST(NULLIF(?6, '') AS INTEGER), CAST(?7 "
      "AS INTEGER), ?8, NULLIF(?9, ''), ?10, CAST(?11 AS INTEGER))",
      "INSERT OR REPLACE INTO escrow(attempt_id, json, project_key, received_ns, awaiting_github, "
      "seq) VALUES(?1, ?2, ?3, CAST(?4 AS INTEGER), CAST(?5 AS INTEGER), CAST(?6 AS INTEGER))",
      "INSERT OR REPLACE INTO receipts(digest, attempt_id, json, received_ns, approved_ns, "
      "executed, seq) VALUES(?1, ?2, ?3, CAST(?4 AS INTEGER), CAST(NULLIF(?5, '') AS INTEGER), "
      "CAST(?6 AS INTEGER), CAST(?7 AS INTEGER))",
      "INSERT OR REPLACE INTO transitions(transition_id, json, seq) VALUES(?1, ?2, CAST(?3 AS "
      "INTEGER))"};
  // Parameters are sent as texts: numbers are cast from text. An insert takes seq from the
  // column's default; an update takes the default of the row it replaces (excluded.seq).
  static constexpr ViewRowSql kPostgres{
      "INSERT INTO decisions(attempt_id, json, project_key, skill_id, action_class, "
      "data_surfaces, received_ns, status, advisory, decision_skill) VALUES($1, $2, NULLIF($3, "
      "''), NULLIF($4, ''), NULLIF($5, ''), NULLIF($6, '')::integer, $7::text::bigint, $8, "
      "NULLIF($9, ''), $10) ON CONFLICT(attempt_id) DO UPDATE SET json = excluded.json, "
      "project_key = excluded.project_key, skill_id = excluded.skill_id, action_class = "
      "excluded.action_class, data_surfaces = excluded.data_surfaces, received_ns = "
      "excluded.received_ns, status = excluded.status, advisory = excluded.advisory, "
      "decision_skill = excluded.decision_skill, seq = excluded.seq",
      "INSERT INTO escrow(attempt_id, json, project_key, received_ns, awaiting_github) VALUES($1, "
      "$2, $3, $4::text::bigint, $5::text::integer) ON CONFLICT(attempt_id) DO UPDATE SET json = "
      "excluded.json, project_key = excluded.project_key, received_ns = excluded.received_ns, "
      "awaiting_github = excluded.awaiting_github, seq = excluded.seq",
      "INSERT INTO receipts(digest, attempt_id, json, received_ns, approved_ns, executed) "
      "VALUES($1, $2, $3, $4::text::bigint, NULLIF($5, '')::bigint, $6::text::integer) ON "
      "CONFLICT(digest) DO UPDATE SET attempt_id = excluded.attempt_id, json = excluded.json, "
      "received_ns = excluded.received_ns, approved_ns = excluded.approved_ns, executed = "
      "excluded.executed, seq = excluded.seq",
      "INSERT INTO transitions(transition_id, json) VALUES($1, $2) ON CONFLICT(transition_id) DO "
      "UPDATE SET json = excluded.json, seq = excluded.seq"};
  return dialect == Dialect::kSqlite ? kSqlite : kPostgres;
}

ViewFillSql view_fill_sql(Dialect dialect, Table table) {
  const bool lite = dialect == Dialect::kSqlite;
  const std::string_view name = table_name(table);
  const std::string_view key = key_column(table);
  const std::string rows = unfilled(table);
  ViewFillSql sql;
  sql.any = paste("SELECT {} FROM {} WHERE {} LIMIT 1", {key, name, rows});
  // Numbers as texts: the backends read a single value as text.
  sql.count = paste("SELECT CAST(COUNT(*) AS TEXT) FROM {} WHERE {}", {name, rows});
  sql.every = paste("SELECT CAST(COUNT(*) AS TEXT) FROM {}", {name});
  sql.unnumbered = paste("SELECT {} FROM {} WHERE ({}) AND seq IS NULL LIMIT 1", {key, name, rows});
  sql.max_seq = paste("SELECT CAST(COALESCE(MAX(seq), 0) AS TEXT) FROM {}", {name});
  // The order the table held its rows in before they had numbers.
  const std::string_view held_order =
      lite ? "rowid" : (table == Table::kTransitions ? "ctid" : "received_ns, ctid");
  if (lite) {
    sql.number = paste(
        "UPDATE {} SET seq = CAST(?1 AS INTEGER) + o.fill_n FROM (SELECT rowid AS fill_key, "
        "row_number() OVER (ORDER BY {}) AS fill_n FROM {} WHERE ({}) AND seq IS NULL) AS o WHERE "
        "{}.rowid = o.fill_key",
        {name, held_order, name, rows, name});
    // A row's rowid as its number keeps the table's order; rows to fill get theirs as they are
    // filled (chunk_unnumbered), so that each row is written once.
    std::string filled;
    switch (table) {
      case Table::kDecisions:
        filled = " AND received_ns IS NOT NULL AND status IS NOT NULL";
        break;
      case Table::kReceipts:
        filled = " AND received_ns IS NOT NULL AND executed IS NOT NULL";
        break;
      case Table::kEscrow:
        filled = " AND received_ns IS NOT NULL AND awaiting_github IS NOT NULL";
        break;
      default:
        break;
    }
    sql.number_filled_by_rowid =
        paste("UPDATE {} SET seq = rowid WHERE seq IS NULL{}", {name, filled});
  } else {
    sql.number = paste(
        "UPDATE {} SET seq = $1::text::bigint + o.fill_n FROM (SELECT {} AS fill_key, "
        "row_number() OVER (ORDER BY {}) AS fill_n FROM {} WHERE ({}) AND seq IS NULL) AS o WHERE "
        "{}.{} = o.fill_key",
        {name, key, held_order, name, rows, name, key});
  }
  if (table == Table::kTransitions) return sql;

  const std::string_view after = lite ? "CAST(?1 AS INTEGER)" : "$1::text::bigint";
  const std::string_view most = lite ? "CAST(?2 AS INTEGER)" : "$2::text::bigint";
  // The chunks: the row's place and its id (texts: the backends read columns as texts), its key,
  // its json and, for decisions, its envelope's row; numbered rows by seq, rows without one by
  // rowid.
  const bool decisions = table == Table::kDecisions;
  const std::string_view t = decisions ? "d" : name;
  const std::string id = lite ? paste("CAST({}.rowid AS TEXT)", {t}) : paste("{}.{}", {t, key});
  const std::string select =
      decisions ? id + ", d.attempt_id, d.json, e.json FROM decisions d LEFT JOIN envelopes e ON "
                       "e.attempt_id = d.attempt_id"
                : paste("{}, {}, json FROM {}", {id, key, name});
  const std::string where = unfilled(table, t);
  sql.chunk = paste(lite ? "SELECT CAST({}.seq AS TEXT), {} WHERE ({}) AND {}.seq > {} ORDER BY "
                           "{}.seq LIMIT {}"
                         : "SELECT {}.seq::text, {} WHERE ({}) AND {}.seq > {} ORDER BY {}.seq "
                           "LIMIT {}",
                    {t, select, where, t, after, t, most});
  if (lite) {
    sql.chunk_unnumbered = paste(
        "SELECT CAST({}.rowid AS TEXT), {} WHERE ({}) AND {}.seq IS NULL AND {}.rowid > {} "
        "ORDER BY {}.rowid LIMIT {}",
        {t, select, where, t, t, after, t, most});
  }

  // The k-th value of a row: SQLite's parameter ?k+1 (one statement a row: no round trip to
  // save), PostgreSQL's element k of row r of the array $1 (one statement a chunk). Empty texts
  // are NULL where `nullable`, as in the put statements.
  const auto at = [&](int k, std::string_view type = "", bool nullable = false) {
    std::string value = lite ? "?" + std::to_string(k + 1) : "(v.r->>" + std::to_string(k) + ")";
    if (nullable) value = "NULLIF(" + value + ", '')";
    if (type.empty()) return value;
    return lite ? "CAST(" + value + " AS " + std::string(type) + ")"
                : value + "::" + std::string(type);
  };
  const std::string_view integer = lite ? "INTEGER" : "integer";
  const std::string_view bigint = lite ? "INTEGER" : "bigint";
  // The last value is the row's place: its number when it has none yet.
  const auto seq = [&](int k) {
    return ", seq = " + std::string(lite ? "IFNULL" : "COALESCE") + "(seq, " + at(k, bigint) + ")";
  };
  const std::string of_row =
      lite ? paste(" WHERE rowid = CAST(?1 AS INTEGER)", {})
           : paste(" FROM json_array_elements($1::json) AS v(r) WHERE {}.{} = (v.r->>0)",
                   {name, key});
  switch (table) {
    case Table::kDecisions:
      sql.update = "UPDATE decisions SET project_key = " + at(1, "", true) +
                   ", skill_id = " + at(2, "", true) + ", action_class = " + at(3, "", true) +
                   ", data_surfaces = " + at(4, integer, true) +
                   ", received_ns = " + at(5, bigint) + ", status = " + at(6) +
                   ", advisory = " + at(7, "", true) + ", decision_skill = " + at(8) + seq(9) +
                   of_row;
      break;
    case Table::kReceipts:
      sql.update = "UPDATE receipts SET received_ns = " + at(1, bigint) +
                   ", approved_ns = " + at(2, bigint, true) + ", executed = " + at(3, integer) +
                   seq(4) + of_row;
      break;
    default:
      sql.update = "UPDATE escrow SET project_key = " + at(1) + ", received_ns = " + at(2, bigint) +
                   ", awaiting_github = " + at(3, integer) + seq(4) + of_row;
      break;
  }
  return sql;
}

std::string project_keys_sql(Table table) {
  return paste("SELECT DISTINCT project_key FROM {} WHERE project_key IS NOT NULL",
               {table_name(table)});
}

std::string refill_project_sql(Dialect dialect, Table table) {
  return paste(dialect == Dialect::kSqlite
                   ? "UPDATE {} SET received_ns = NULL WHERE project_key = ?1"
                   : "UPDATE {} SET received_ns = NULL WHERE project_key = $1",
               {table_name(table)});
}

namespace {

// The parts joined, without operator+ chains (GCC 12 warns on them at -O3, -Wrestrict).
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const std::string_view part : parts) out += part;
  return out;
}

// The figure and newest-row statements: each in a window form (arrival from ?1 on) and a
// project form (project ?1, arrival from ?2 on); the parameters after those follow.
std::string figures_sql(Dialect dialect, ViewQuery query) {
  const bool lite = dialect == Dialect::kSqlite;
  const auto p = [&](int k) { return cat({lite ? "?" : "$", std::to_string(k)}); };
  const auto integer = [&](int k) {
    return lite ? cat({"CAST(", p(k), " AS INTEGER)"}) : cat({p(k), "::text::bigint"});
  };
  bool project = false;
  switch (query) {
    case ViewQuery::kProjectDecisionFigures:
    case ViewQuery::kProjectReceiptFigures:
    case ViewQuery::kProjectSignSample:
    case ViewQuery::kProjectEscrowFigures:
    case ViewQuery::kProjectNewestDecisions:
    case ViewQuery::kProjectNewestReceipts:
    case ViewQuery::kProjectNewestEscrow:
      project = true;
      break;
    default:
      break;
  }
  const int from = project ? 2 : 1;  // the window's start
  const int next = from + 1;         // the parameter after it
  // `alias`'s rows of the window (and the project, through the decision of a receipt row).
  const auto where = [&](std::string_view alias, std::string_view project_alias,
                         bool newest_rows = false) {
    const std::string of_project =
        project ? cat({project_alias, ".project_key = ", p(1), " AND "}) : std::string();
    // The newest rows are read backwards from the end of an index by seq, the window checked
    // in the index. SQLite plans without statistics and would rather read the window's range
    // of another index and sort it (every row of a room, for a large room): a unary plus
    // keeps the arrival out of its choice of index. PostgreSQL plans by its statistics.
    const std::string_view plus = newest_rows && lite ? "+" : "";
    return cat({" WHERE ", of_project, plus, alias, ".received_ns >= ", integer(from)});
  };
  const std::string_view receipts_from =
      project ? " FROM receipts r JOIN decisions d ON d.attempt_id = r.attempt_id"
              : " FROM receipts r";
  const auto newest = [&](std::string_view alias) {
    return cat({" ORDER BY ", alias, ".seq DESC LIMIT ", integer(next)});
  };
  constexpr std::string_view one = " THEN 1 ELSE 0 END)";
  switch (query) {
    case ViewQuery::kWindowDecisionFigures:
    case ViewQuery::kProjectDecisionFigures: {
      // The series point as the view computes it: floor(elapsed ms / bucket), at most 11, the
      // bucket from the span in whole ms: span / 12 as a real.
      const std::string elapsed = cat({"((d.received_ns - ", integer(from), ") / 1000000)"});
      const std::string point = lite ? cat({"MIN(11, CAST(", elapsed, " / (CAST(", p(next),
                                            " AS REAL) / 12.0) AS INTEGER))"})
                                     : cat({"LEAST(11, floor(", elapsed, "::float8 / (", p(next),
                                            "::text::bigint::float8 / 12.0::float8)))::bigint"});
      // Row by row, not grouped: a scan of the covering index costs a fraction of a grouping.
      return cat({"SELECT ", point,
                  ", d.status, d.advisory, d.decision_skill, d.action_class, d.data_surfaces FROM "
                  "decisions d",
                  where("d", "d")});
    }
    case ViewQuery::kWindowReceiptFigures:
    case ViewQuery::kProjectReceiptFigures:
      return cat({"SELECT COUNT(*), SUM(CASE WHEN r.approved_ns IS NOT NULL AND r.executed = 1",
                  one, ", SUM(CASE WHEN r.approved_ns IS NOT NULL", one, receipts_from,
                  where("r", "d")});
    case ViewQuery::kWindowSignSample:
    case ViewQuery::kProjectSignSample:
      return cat({"SELECT ", lite ? "MAX" : "GREATEST",
                  "(0, (r.approved_ns - r.received_ns) / 1000000) AS sample", receipts_from,
                  where("r", "d"), " AND r.approved_ns IS NOT NULL ORDER BY sample LIMIT 1 OFFSET ",
                  integer(next)});
    case ViewQuery::kWindowEscrowFigures:
    case ViewQuery::kProjectEscrowFigures:
      return cat({"SELECT COUNT(*), MIN(e.received_ns), SUM(CASE WHEN e.awaiting_github = 1", one,
                  " FROM escrow e", where("e", "e")});
    case ViewQuery::kWindowNewestDecisions:
    case ViewQuery::kProjectNewestDecisions:
      return cat(
          {"SELECT d.attempt_id, d.json FROM decisions d", where("d", "d", true), newest("d")});
    case ViewQuery::kWindowNewestReceipts:
    case ViewQuery::kProjectNewestReceipts:
      return cat({"SELECT r.digest, r.json", receipts_from, where("r", "d", true), newest("r")});
    case ViewQuery::kWindowNewestEscrow:
    case ViewQuery::kProjectNewestEscrow:
      return cat({"SELECT e.attempt_id, e.json FROM escrow e", where("e", "e", true), newest("e")});
    default:
      return "";
  }
}

}  // namespace

std::string view_query_sql(Dialect dialect, ViewQuery query) {
  const bool lite = dialect == Dialect::kSqlite;
  // The k-th parameter: a text on SQLite; on PostgreSQL a text cast as `type` needs.
  const auto param = [&](int k, std::string_view type) {
    // Appended, not "text" + std::string: GCC 12 warns (-Wrestrict, wrongly) on that at -O3.
    std::string p(lite ? "?" : "$");
    p += std::to_string(k);
    if (type == "bigint") p = lite ? "CAST(" + p + " AS INTEGER)" : p + "::text::bigint";
    return p;
  };
  // The order of a table's full list.
  const auto in_list_order = [&](std::string_view alias) {
    return " ORDER BY " + std::string(alias) + ".seq";
  };
  switch (query) {
    case ViewQuery::kProjectDecisions:
      return "SELECT attempt_id, json, project_key, skill_id, action_class, data_surfaces FROM "
             "decisions d WHERE project_key = " +
             param(1, "text") + " AND received_ns >= " + param(2, "bigint") + in_list_order("d");
    case ViewQuery::kProjectReceipts:
      // Every chain of an attempt carries the attempt's own receipt, so its arrival is the
      // decision's: the window is found on the decision (the view checks each chain's own).
      return "SELECT r.digest, r.json FROM decisions d JOIN receipts r ON r.attempt_id = "
             "d.attempt_id WHERE d.project_key = " +
             param(1, "text") + " AND d.received_ns >= " + param(2, "bigint") + in_list_order("r");
    case ViewQuery::kProjectEscrow:
      return "SELECT attempt_id, json FROM escrow e WHERE project_key = " + param(1, "text") +
             " AND received_ns >= " + param(2, "bigint") + in_list_order("e");
    case ViewQuery::kWindowWritesByProject:
      return "SELECT project_key, COUNT(*) FROM decisions WHERE received_ns >= " +
             param(1, "bigint") + " AND project_key IS NOT NULL GROUP BY project_key";
    case ViewQuery::kEscrowByProject:
      return "SELECT project_key, COUNT(*) FROM escrow WHERE project_key IS NOT NULL GROUP BY "
             "project_key";
    case ViewQuery::kProjectReceiptCount:
      return "SELECT COUNT(*) FROM decisions d JOIN receipts r ON r.attempt_id = d.attempt_id "
             "WHERE d.project_key = " +
             param(1, "text");
    case ViewQuery::kProjectSkillIds:
      return "SELECT DISTINCT skill_id FROM decisions WHERE project_key = " + param(1, "text") +
             " AND skill_id IS NOT NULL";
    default:
      return figures_sql(dialect, query);
  }
  return "";
}

}  // namespace quor::store
