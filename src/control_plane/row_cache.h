#pragma once

// The state view's decoded rows, kept from one load to the next so that a dashboard polling a
// large store decodes (and decrypts) only what changed. A row is known by its table, its key
// and its exact stored text: a row written again under the same key is a miss and is decoded
// anew. Each load keeps only the rows it met, so the cache never holds more than the last
// snapshot's rows, and no more than its budget of bytes: a row met once the budget is spent is
// decoded for its view and not kept (decoded again by the next load). What is kept of a row is
// what the view uses (view_rows.h): never a payload.
//
// One thread at a time: the caller serialises loads.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "control_plane/view_rows.h"
#include "store/store.h"
#include "util/text_map.h"

namespace quor::control_plane {

class RowCache {
 public:
  // The default budget: about the rows of 100,000 attempts of the benchmark's seed, beyond which
  // range=all decodes again on every load what it cannot keep.
  static constexpr size_t kDefaultBudgetBytes = size_t{2} << 30;

  explicit RowCache(size_t budget_bytes = kDefaultBudgetBytes) : budget_{budget_bytes, 0} {}

  // Every table of `store`, read in place (inside the caller's snapshot) in the store's order;
  // rows not met before are decoded. A table that cannot be read gives no rows; a row that does
  // not read is left out and named on standard error (once per process).
  ViewRows load(const store::Store& store);

  // The rows of one project from `start` on (a narrow view), through the store's view index:
  // the project's decisions in the window with their envelopes' facts, its receipt rows and held
  // attempts in the window, the counts the view shows of other rows (ViewRows::counted), and
  // every project, lane and transition. Decisions, receipt rows and held attempts already held
  // are reused, the others decoded and not kept; the tables it reads whole are kept as load()
  // keeps them.
  ViewRows load_project(const store::Store& store, std::string_view project,
                        records::Timestamp start);

  // A narrowed view: the newest `limit` decisions, receipt rows and held attempts in scope
  // (every project, or `project` as a key) from `start` on, and the figures of the whole scope
  // counted by the store (ViewRows::figured; the series up to `series_now`), the counts of
  // other rows (ViewRows::counted), and every project, lane and transition. Decodes about
  // `limit` rows of each list, whatever the store's size, and keeps none of them.
  // With `attempt`, the lists hold only that attempt's rows in scope, found by its key.
  ViewRows load_narrow(const store::Store& store, const std::optional<std::string>& project,
                       records::Timestamp start, records::Timestamp series_now, uint32_t limit,
                       const std::optional<std::string>& attempt = std::nullopt);

  struct Attempts;
  // Takes the decoded attempts (envelopes, decisions, receipts, escrow) out of the cache, in
  // constant time, for let_go() where freeing them keeps no one waiting.
  Attempts take_attempts();
  // Frees `attempts` and gives their memory back to the system: the rows of a whole view of
  // 100,000 attempts are some 300,000 slots and a few GiB of small blocks, about a second of
  // CPU.
  static void let_go(Attempts attempts);

  // Rows held, readable or not, and about the bytes they take.
  size_t size() const;
  size_t bytes() const { return budget_.used; }
  // Rows decoded by the last load.
  size_t decoded_last() const { return decoded_last_; }

  template <class Row>
  struct Slot {
    std::string stored;              // the exact stored text, unless `row` answers with it
    bool stored_is_json = false;     // the stored text is row->json
    std::shared_ptr<const Row> row;  // null: the row does not read
    uint64_t load = 0;               // the last load that met the row
    size_t bytes = 0;                // about what the slot takes, counted in the budget
  };

  // Looked up by the key's view, without a copy.
  template <class Row>
  using Slots = util::TextMap<Slot<Row>>;

  struct Attempts {
    Slots<EnvelopeFacts> envelopes;
    Slots<DecisionRow> decisions;
    Slots<ReceiptRow> receipts;
    Slots<PendingRow> escrow;
  };

  // What a load adds to and takes from the budget.
  struct Budget {
    size_t limit = 0;
    size_t used = 0;
  };

 private:
  // The counts a view of one project or a narrowed view shows of other rows.
  static StoreCounts read_counts(const store::Store& store,
                                 const std::optional<std::string_view>& project,
                                 const std::string& from);
  // A narrowed read's statement in its window form or its project form, with one more
  // parameter or none.
  using NarrowVisit = std::function<store::Result<void>(store::ViewQuery, store::ViewQuery,
                                                        std::optional<std::string_view>,
                                                        const store::ColumnsVisitor&)>;
  // The lists of a narrowed view: the newest `most` rows of each, or the rows of one attempt
  // (from arrival `from` on, of `project` when given).
  void load_newest_rows(const store::Store& store, const NarrowVisit& visit,
                        const std::string& most, size_t& decoded, ViewRows& rows);
  void load_attempt_rows(const store::Store& store, const std::string& attempt,
                         const std::optional<std::string>& project, const std::string& from,
                         size_t& decoded, ViewRows& rows);
  // The projects, lanes and transitions: every load reads them whole.
  void load_whole_tables(const store::Store& store, uint64_t load, size_t& decoded, ViewRows& rows);

  Budget budget_;
  uint64_t loads_ = 0;
  size_t decoded_last_ = 0;
  Attempts attempts_;
  Slots<records::ProjectRecord> projects_;
  Slots<records::SkillLane> lanes_;
  Slots<TransitionRow> transitions_;
};

}  // namespace quor::control_plane
