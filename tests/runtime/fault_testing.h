#pragma once

// Store failures provoked from outside the Runtime: a trigger, added through a second
// connection, that makes the database refuse chosen writes of one table. Used to show that an
// operation writing several rows leaves none of them when a later one fails.

#include <string>

#include "store/store_testing.h"

namespace quor::runtime::testing {

inline constexpr const char* kRefusedText = "refused by test";

// Every later INSERT or UPDATE of `table` whose `column` is LIKE `pattern` fails.
inline void refuse_writes(const store::testing::TestDatabase& db, const std::string& table,
                          const std::string& column, const std::string& pattern) {
  static int serial = 0;
  const std::string name = "refuse_" + table + "_" + std::to_string(++serial);
  const std::string when = "NEW." + column + " LIKE '" + pattern + "'";
  if (db.kind() == store::testing::BackendKind::kSqlite) {
    for (const char* event : {"INSERT", "UPDATE"}) {
      db.raw_execute("CREATE TRIGGER " + name + "_" + event + " BEFORE " + event + " ON " + table +
                     " WHEN " + when + " BEGIN SELECT RAISE(ABORT, '" + kRefusedText + "'); END;");
    }
    return;
  }
  db.raw_execute("CREATE FUNCTION " + name + "() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION '" +
                 kRefusedText + "'; END $$ LANGUAGE plpgsql;");
  db.raw_execute("CREATE TRIGGER " + name + " BEFORE INSERT OR UPDATE ON " + table +
                 " FOR EACH ROW WHEN (" + when + ") EXECUTE FUNCTION " + name + "();");
}

// Every later DELETE of the `table` row whose `column` equals `key` fails.
inline void refuse_delete(const store::testing::TestDatabase& db, const std::string& table,
                          const std::string& column, const std::string& key) {
  static int serial = 0;
  const std::string name = "refuse_delete_" + table + "_" + std::to_string(++serial);
  const std::string when = "OLD." + column + " = '" + key + "'";
  if (db.kind() == store::testing::BackendKind::kSqlite) {
    db.raw_execute("CREATE TRIGGER " + name + " BEFORE DELETE ON " + table + " WHEN " + when +
                   " BEGIN SELECT RAISE(ABORT, '" + kRefusedText + "'); END;");
    return;
  }
  db.raw_execute("CREATE FUNCTION " + name + "() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION '" +
                 kRefusedText + "'; END $$ LANGUAGE plpgsql;");
  db.raw_execute("CREATE TRIGGER " + name + " BEFORE DELETE ON " + table + " FOR EACH ROW WHEN (" +
                 when + ") EXECUTE FUNCTION " + name + "();");
}

}  // namespace quor::runtime::testing
