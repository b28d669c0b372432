#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/project.h"
#include "runtime/result.h"
#include "store/store.h"

namespace quor::runtime {

// The gateway's project records over the store: lookup by id, writes, the list, the workspace
// project, and the receipt count that gates enforce mode.
//
// Invariants: no project id holds U+0000 (refused on both stores, as a store error); at most one
// project of kind "workspace" exists, because a list that has an unreadable row refuses to
// create one (that row may be the workspace project).
//
// It points at the Runtime's store and, like the Runtime, has no lock of its own: it is reached
// through the locked Runtime (Runtime::projects).
class ProjectRecords {
 public:
  explicit ProjectRecords(store::Store* store) : store_(store) {}

  // A missing project is Store "no project {id}" with the code not_found.
  RuntimeResult<records::ProjectRecord> get(std::string_view project_id) const;
  // Writes `project` (its row replaced) and gives it back.
  RuntimeResult<records::ProjectRecord> put(records::ProjectRecord project);
  // Names the rows it could not read and still gives the others; a failure to read the table
  // is an error.
  RuntimeResult<store::Rows<records::ProjectRecord>> list() const;
  // Every project, for a decision that depends on what exists (creating, matching): a row
  // that does not read might be the one looked for, so it refuses, naming the row.
  RuntimeResult<std::vector<records::ProjectRecord>> complete_list() const;
  // The workspace project, created when none exists.
  RuntimeResult<records::ProjectRecord> ensure_workspace(std::string_view folder_path);
  RuntimeResult<std::optional<std::string>> workspace_id() const;
  // Signed chains of the project's attempts (one row per chain: an approved and executed
  // attempt counts three times); unreadable rows are left out, a failed read is an error.
  RuntimeResult<uint64_t> count_receipts(std::string_view project_key) const;

 private:
  store::Store* store_;  // not owned
};

}  // namespace quor::runtime
