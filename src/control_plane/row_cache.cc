/*
 * Fills a ViewRows for the state view from the store, and keeps decoded rows in RowCache between
 * calls so that an unchanged row is not decoded again. load and load_whole_tables go through
 * load_table, which walks a whole table, reuses slots whose stored text is unchanged, and decodes
 * the rest, keeping them while the byte budget allows. Every call stamps the slots it meets with a
 * fresh load number, so that slots older than that can be swept. load_project, load_narrow and
 * their helpers read through the store's view queries with lookup_or_decode, which reads the held
 * attempt slots but never adds to them. take_attempts and let_go move the freeing of attempt slots
 * off the load path.
 */
#include "control_plane/row_cache.h"

#include <malloc.h>

#include <algorithm>
#include <charconv>
#include <expected>
#include <type_traits>
#include <utility>
#include <vector>

#include "control_plane/lane_advice.h"
#include "control_plane/state_view.h"
#include "util/log.h"
#include "util/report_once.h"

namespace quor::control_plane {
namespace {

using store::Table;

// Names an unreadable row once per process: a dashboard polling every few seconds would
// otherwise repeat the line on every load.
void report_unreadable_row(Table table, std::string_view key, const std::string& reason) {
  // Static, so the set of reported table and key pairs is shared by every load in the process.
  static util::ReportOnce reported;
  const std::string table_text(store::table_name(table));
  const std::string key_text(key);
  if (!reported.first_time(table_text + ' ' + key_text)) return;  // no table name holds a space
  util::log_line("state view: unreadable row " + std::string(key_text.c_str()) + " in `" +
                 table_text + "` was skipped: " + reason.c_str());
}

template <class Row>
std::string_view stored_text(const RowCache::Slot<Row>& slot) {
  // A row whose json equals the stored text is compared against that json, because load_table then
  // leaves `stored` empty.
  if constexpr (requires { slot.row->json; }) {
    if (slot.stored_is_json) return slot.row->json;
  }
  return slot.stored;
}

// About what a slot takes: its key, its texts and the allocations around them.
template <class Row>
size_t slot_bytes(std::string_view key, const RowCache::Slot<Row>& slot) {
  constexpr size_t kOverhead = 128;
  // A fixed per-slot allowance is added to the sizes of key, stored text and Row; the total is an
  // estimate used only against the budget.
  size_t bytes = key.size() + slot.stored.size() + kOverhead + sizeof(Row);
  if constexpr (requires { slot.row->json; }) {
    if (slot.row) bytes += slot.row->json.size();
  }
  return bytes;
}

// One table: each row met is looked up by key and compared by its exact stored text; a miss
// is decoded with `decode` (stored text -> Row, or the reason it does not read) and kept while
// the budget allows. Rows not met by this load are dropped. Counts the rows decoded into
// `decoded`.
template <class Row, class Decode>
RowList<Row> load_table(const store::Store& store, Table table, RowCache::Slots<Row>& slots,
                        RowCache::Budget& budget, uint64_t load, size_t& decoded, Decode decode) {
  RowList<Row> rows;
  // Sized on the slots already held, as a guess at how many rows this table still has.
  rows.reserve(slots.size());
  size_t met = 0;
  auto visited = store.visit_keyed_json(table, [&](std::string_view key, std::string_view text) {
    ++met;
    auto found = slots.find(key);
    // A hit needs the same key and byte-for-byte the same text. An unchanged unreadable row is a
    // hit too, so it is neither decoded nor reported again, and it adds nothing to rows.
    if (found != slots.end() && stored_text(found->second) == text) {
      found->second.load = load;
      if (found->second.row) rows.push_back(found->second.row);
      return;
    }
    ++decoded;
    RowCache::Slot<Row> slot;
    std::expected<Row, std::string> row = decode(text);
    if (row) {
      // When the decoded json equals the stored text, the text is not copied a second time into
      // `stored`.
      if constexpr (requires { row->json; }) slot.stored_is_json = row->json == text;
      slot.row = std::make_shared<const Row>(std::move(*row));
    } else {
      report_unreadable_row(table, key, row.error());
    }
    // Unreadable rows keep their text here so that the next load can recognise them as unchanged.
    if (!slot.stored_is_json) slot.stored = std::string(text);
    slot.load = load;
    slot.bytes = slot_bytes(key, slot);
    if (slot.row) rows.push_back(slot.row);
    // The old slot of a changed row is erased, and its bytes are given back, before the budget
    // check, so its replacement can use that room.
    if (found != slots.end()) {
      budget.used -= found->second.bytes;
      slots.erase(found);
    }
    // Over budget, the row stays in `rows` for this view but no slot is kept, so the next load
    // decodes it again. Example: limit 1000, used 900 and a slot of 150 leave the slot out.
    if (budget.used + slot.bytes > budget.limit) return;
    budget.used += slot.bytes;
    slots.emplace(std::string(key), std::move(slot));
  });
  const auto drop = [&](const auto& entry) {
    budget.used -= entry.second.bytes;
    return true;
  };
  if (!visited) {
    // The table could not be read: no rows for this view, and nothing kept.
    std::erase_if(slots, drop);
    return {};
  }
  // Slots this load did not touch still carry an older stamp, and this sweep removes them and
  // returns their bytes. The sweep is skipped when the number of rows met equals the number of
  // slots held.
  if (met != slots.size()) {
    std::erase_if(slots,
                  [&](const auto& entry) { return entry.second.load != load && drop(entry); });
  }
  return rows;
}

// Reads any record type through its from_json, turning its error into text for
// report_unreadable_row.
template <class Record>
std::expected<Record, std::string> read_plain(std::string_view text) {
  auto record = Record::from_json(text);
  if (!record) return std::unexpected(record.error().to_string());
  return std::move(*record);
}

std::expected<PendingRow, std::string> decode_escrow(const store::Store& store,
                                                     std::string_view text) {
  auto escrow = store.decode_escrow_row(text);
  if (!escrow) return std::unexpected(escrow.error().message);
  // Needs the store itself, so every caller wraps it in a lambda that captures the store.
  return pending_row(std::move(*escrow));
}

// Rows of a narrow read: a row held with the same stored text is reused, another is decoded and
// not kept (the slots are the whole view's). Counts the rows decoded into `decoded`.
template <class Row, class Decode>
std::shared_ptr<const Row> lookup_or_decode(const RowCache::Slots<Row>& slots, Table table,
                                            std::string_view key, std::string_view text,
                                            size_t& decoded, Decode decode) {
  // A hit may carry a null row for an unreadable text, and the caller then skips it. The slots are
  // only read, so nothing here changes the budget or the stamps.
  if (auto found = slots.find(key); found != slots.end() && stored_text(found->second) == text) {
    return found->second.row;
  }
  ++decoded;
  std::expected<Row, std::string> row = decode(text);
  if (!row) {
    report_unreadable_row(table, key, row.error());
    return nullptr;
  }
  return std::make_shared<const Row>(std::move(*row));
}

uint64_t count_column(std::string_view text) {
  uint64_t count = 0;
  // A column that does not start with digits leaves the count at 0. Digits followed by other
  // characters give the leading number.
  std::from_chars(text.data(), text.data() + text.size(), count);
  return count;
}

int64_t signed_column(std::string_view text) {
  int64_t value = 0;
  // As count_column, but signed: an empty or non-numeric column gives 0.
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// A time kept as nanoseconds since the epoch (store::record_nanos).
records::Timestamp timestamp_of_nanos(int64_t nanos) {
  constexpr int64_t kNanos = 1'000'000'000;
  // Division truncates toward zero, so a negative remainder is moved into range. Example:
  // -1,500,000,000 gives seconds -1 and rest -500,000,000, which becomes rest 500,000,000 and
  // seconds -2.
  int64_t seconds = nanos / kNanos;
  int64_t rest = nanos % kNanos;
  if (rest < 0) {
    rest += kNanos;
    --seconds;
  }
  return records::Timestamp{seconds, static_cast<uint32_t>(rest)};
}

// Each decode_* function reads the full record, then reduces it to the row the view keeps, passing
// the read error through unchanged.
std::expected<DecisionRow, std::string> decode_decision(std::string_view text) {
  auto decision = read_plain<records::GatewayDecision>(text);
  if (!decision) return std::unexpected(decision.error());
  return decision_row(*decision);
}

std::expected<ReceiptRow, std::string> decode_receipt(std::string_view text) {
  auto chain = read_plain<records::ReceiptChain>(text);
  if (!chain) return std::unexpected(chain.error());
  return receipt_row(*chain);
}

std::expected<TransitionRow, std::string> decode_transition(std::string_view text) {
  auto transition = read_plain<records::AutonomyTransition>(text);
  if (!transition) return std::unexpected(transition.error());
  return transition_row(*transition);
}

}  // namespace

ViewRows RowCache::load(const store::Store& store) {
  // Each call takes a new load number, so slots stamped by earlier calls are the ones a table's
  // sweep may drop.
  const uint64_t load = ++loads_;
  size_t decoded = 0;
  ViewRows rows;
  // The four attempt tables are read before the whole tables. The total decoded across all seven
  // tables is stored for decoded_last.
  rows.envelopes =
      load_table(store, Table::kEnvelopes, attempts_.envelopes, budget_, load, decoded,
                 [&](std::string_view text) -> std::expected<EnvelopeFacts, std::string> {
                   // Envelopes are reduced to their facts, so only those facts are held in the
                   // slot.
                   auto envelope = store.decode_envelope_row(text);
                   if (!envelope) return std::unexpected(envelope.error().message);
                   return envelope_facts(*envelope);
                 });
  rows.decisions = load_table(store, Table::kDecisions, attempts_.decisions, budget_, load, decoded,
                              decode_decision);
  rows.receipts = load_table(store, Table::kReceipts, attempts_.receipts, budget_, load, decoded,
                             decode_receipt);
  rows.escrow = load_table(store, Table::kEscrow, attempts_.escrow, budget_, load, decoded,
                           [&](std::string_view text) { return decode_escrow(store, text); });
  load_whole_tables(store, load, decoded, rows);
  decoded_last_ = decoded;
  return rows;
}

ViewRows RowCache::load_project(const store::Store& store, std::string_view project,
                                records::Timestamp start) {
  using store::ViewQuery;
  const uint64_t load = ++loads_;
  size_t decoded = 0;
  ViewRows rows;
  // The window start goes to the store as decimal nanosecond text.
  const std::string from = std::to_string(store::record_nanos(start));
  // A failed read gives no rows, as a table that cannot be read does in load().
  auto read = store.visit_view(
      ViewQuery::kProjectDecisions, {project, from}, [&](std::span<const std::string_view> c) {
        auto row = lookup_or_decode(attempts_.decisions, Table::kDecisions, c[0], c[1], decoded,
                                    decode_decision);
        // An unreadable decision drops its envelope facts too, so both lists grow together.
        if (!row) return;
        EnvelopeFacts facts;
        facts.attempt_id = std::string(c[0]);
        facts.project_key = std::string(c[2]);
        facts.skill_id = std::string(c[3]);
        // A class name the enum does not know becomes a default-constructed ActionClass.
        facts.action_class = records::ActionClass::from_name(c[4]).value_or(records::ActionClass{});
        facts.data_surfaces = c[5] == "1";
        rows.envelopes.push_back(std::make_shared<const EnvelopeFacts>(std::move(facts)));
        rows.decisions.push_back(std::move(row));
      });
  // A read that fails partway may already have pushed rows. Clearing them gives the empty lists
  // that load() gives for an unreadable table.
  if (!read) {
    rows.envelopes.clear();
    rows.decisions.clear();
  }
  read = store.visit_view(ViewQuery::kProjectReceipts, {project, from},
                          [&](std::span<const std::string_view> c) {
                            if (auto row = lookup_or_decode(attempts_.receipts, Table::kReceipts,
                                                            c[0], c[1], decoded, decode_receipt)) {
                              rows.receipts.push_back(std::move(row));
                            }
                          });
  if (!read) rows.receipts.clear();
  read = store.visit_view(
      ViewQuery::kProjectEscrow, {project, from}, [&](std::span<const std::string_view> c) {
        if (auto row = lookup_or_decode(
                attempts_.escrow, Table::kEscrow, c[0], c[1], decoded,
                [&](std::string_view text) { return decode_escrow(store, text); })) {
          rows.escrow.push_back(std::move(row));
        }
      });
  if (!read) rows.escrow.clear();
  // Counts come after the lists, and their read failures are ignored inside read_counts.
  rows.counted = read_counts(store, project, from);
  load_whole_tables(store, load, decoded, rows);
  decoded_last_ = decoded;
  return rows;
}

// Each query's failure is ignored, so a count the store could not read stays at its default while
// the others still fill in. Writes are counted from `from`, while pending escrow per project takes
// no window.
StoreCounts RowCache::read_counts(const store::Store& store,
                                  const std::optional<std::string_view>& project,
                                  const std::string& from) {
  using store::ViewQuery;
  StoreCounts counts;
  (void)store.visit_view(ViewQuery::kWindowWritesByProject, {from},
                         [&](std::span<const std::string_view> c) {
                           counts.writes_by_project[std::string(c[0])] = count_column(c[1]);
                         });
  (void)store.visit_view(ViewQuery::kEscrowByProject, {}, [&](std::span<const std::string_view> c) {
    counts.pending_by_project[std::string(c[0])] = count_column(c[1]);
  });
  // The receipt count and the skill ids seen are read only when a project is given.
  if (project) {
    (void)store.visit_view(
        ViewQuery::kProjectReceiptCount, {*project},
        [&](std::span<const std::string_view> c) { counts.project_receipts = count_column(c[0]); });
    (void)store.visit_view(
        ViewQuery::kProjectSkillIds, {*project},
        [&](std::span<const std::string_view> c) { counts.skill_ids_seen.emplace(c[0]); });
  }
  return counts;
}

ViewRows RowCache::load_narrow(const store::Store& store, const std::optional<std::string>& project,
                               records::Timestamp start, records::Timestamp series_now,
                               uint32_t limit, const std::optional<std::string>& attempt) {
  using store::ViewQuery;
  // Only the whole tables use this load number, since narrow reads keep no attempt slots.
  const uint64_t load = ++loads_;
  size_t decoded = 0;
  ViewRows rows;
  StoreFigures f;
  f.limit = limit;
  f.series_now = series_now;
  const std::string from = std::to_string(store::record_nanos(start));
  const std::string most = std::to_string(limit);
  // Passed as the decision figures' extra parameter, and never below 1.
  const std::string span = std::to_string(std::max<int64_t>(whole_millis(start, series_now), 1));
  // Each statement in its window form or its project form: the project comes first.
  const NarrowVisit visit = [&](ViewQuery window, ViewQuery of_project,
                                std::optional<std::string_view> extra,
                                const store::ColumnsVisitor& each) {
    // With a project, the project form takes the project ahead of the window start and any extra
    // parameter.
    if (project) {
      return extra ? store.visit_view(of_project, {*project, from, *extra}, each)
                   : store.visit_view(of_project, {*project, from}, each);
    }
    return extra ? store.visit_view(window, {from, *extra}, each)
                 : store.visit_view(window, {from}, each);
  };

  // A failed read counts nothing, as a table that cannot be read shows nothing. The lanes'
  // counts are gathered under one key of skill id, class and surfaces, split afterwards.
  util::TextMap<uint64_t> by_lane;
  std::string key;
  (void)visit(ViewQuery::kWindowDecisionFigures, ViewQuery::kProjectDecisionFigures,
              std::string_view(span), [&](std::span<const std::string_view> c) {
                // Column 0 picks a series bucket, and values above 11 all add to bucket 11.
                const size_t point = std::min<uint64_t>(count_column(c[0]), 11);
                // Held and would-block look at both verdict columns, while blocked looks only at
                // the first. Example: BLOCK in column 2 alone adds to would_block and the series'
                // blocked count, but not to the total blocked.
                const bool held = c[1] == "REVIEW_REQUIRED" || c[2] == "REVIEW_REQUIRED";
                const bool would_block = c[1] == "BLOCK" || c[2] == "BLOCK";
                ++f.decisions;
                f.held += held;
                f.blocked += c[1] == "BLOCK";
                f.would_block += would_block;
                ++f.series[point].observed;
                f.series[point].held += held;
                f.series[point].blocked += would_block;
                if (c[4].empty()) return;  // no envelope known
                // One reused buffer joins skill id, class and surfaces with NUL separators. The
                // lookup goes by view, so a string is allocated only when a lane is first met.
                key.assign(c[3]);
                key += '\0';
                key += c[4];
                key += '\0';
                key += c[5];
                if (auto found = by_lane.find(std::string_view(key)); found != by_lane.end()) {
                  ++found->second;
                } else {
                  by_lane.emplace(key, 1);
                }
              });
  // Each key is split at its first two NULs, and the middle part is the class. A lane's count goes
  // to seen_by_lane, to the risk or code total by in_risk_family, and to data writes when the flag
  // is "1".
  for (const auto& [joined, count] : by_lane) {
    const size_t first = joined.find('\0');
    const size_t second = joined.find('\0', first + 1);
    const std::string_view action_class =
        std::string_view(joined).substr(first + 1, second - first - 1);
    f.seen_by_lane[{joined.substr(0, first), std::string(action_class)}] += count;
    (in_risk_family(action_class) ? f.risk_writes : f.code_writes) += count;
    if (std::string_view(joined).substr(second + 1) == "1") f.data_writes += count;
  }
  uint64_t approved = 0;
  (void)visit(ViewQuery::kWindowReceiptFigures, ViewQuery::kProjectReceiptFigures, std::nullopt,
              [&](std::span<const std::string_view> c) {
                f.receipts = count_column(c[0]);
                f.released = count_column(c[1]);
                approved = count_column(c[2]);
              });
  // Example: 4 approved asks for index 2, the third of four, and 5 asks for index 2, the middle
  // one. With none approved, no sign time is read.
  if (approved > 0) {
    // The upper median: the sample at index n / 2 of the ascending samples.
    const std::string middle = std::to_string(approved / 2);
    (void)visit(
        ViewQuery::kWindowSignSample, ViewQuery::kProjectSignSample, std::string_view(middle),
        [&](std::span<const std::string_view> c) { f.time_to_sign_ms_p50 = signed_column(c[0]); });
  }
  (void)visit(ViewQuery::kWindowEscrowFigures, ViewQuery::kProjectEscrowFigures, std::nullopt,
              [&](std::span<const std::string_view> c) {
                f.pending = count_column(c[0]);
                // An empty oldest column leaves the oldest pending time unset.
                if (!c[1].empty()) f.oldest_pending = timestamp_of_nanos(signed_column(c[1]));
                f.pending_awaiting_github = count_column(c[2]);
              });

  // With an attempt, the lists hold that attempt's rows in place of the newest `limit`.
  if (attempt) {
    load_attempt_rows(store, *attempt, project, from, decoded, rows);
  } else {
    load_newest_rows(store, visit, most, decoded, rows);
  }

  rows.counted =
      read_counts(store, project ? std::optional<std::string_view>(*project) : std::nullopt, from);
  rows.figured = std::move(f);
  // The whole tables come last, and they are the only reads of a narrow load that add to the
  // cache.
  load_whole_tables(store, load, decoded, rows);
  decoded_last_ = decoded;
  return rows;
}

void RowCache::load_attempt_rows(const store::Store& store, const std::string& attempt,
                                 const std::optional<std::string>& project, const std::string& from,
                                 size_t& decoded, ViewRows& rows) {
  const std::optional<std::string_view> of_project =
      project ? std::optional<std::string_view>(*project) : std::nullopt;
  // A failed read lists nothing, as a table that cannot be read shows nothing.
  const auto each = [&](Table table, auto& slots, auto& list, auto decode) {
    // Rows come as key and text pairs, and each is matched against the held slots of its table or
    // decoded.
    auto found = store.attempt_view_rows(table, attempt, from, of_project);
    if (!found) return;
    for (const auto& [key, text] : *found) {
      if (auto row = lookup_or_decode(slots, table, key, text, decoded, decode)) {
        list.push_back(std::move(row));
      }
    }
  };
  each(Table::kDecisions, attempts_.decisions, rows.decisions, decode_decision);
  each(Table::kReceipts, attempts_.receipts, rows.receipts, decode_receipt);
  each(Table::kEscrow, attempts_.escrow, rows.escrow,
       [&](std::string_view text) { return decode_escrow(store, text); });
}

void RowCache::load_newest_rows(const store::Store& store, const NarrowVisit& visit,
                                const std::string& most, size_t& decoded, ViewRows& rows) {
  using store::ViewQuery;
  // The newest rows come newest first: each list is turned back into the store's order.
  auto read = visit(ViewQuery::kWindowNewestDecisions, ViewQuery::kProjectNewestDecisions,
                    std::string_view(most), [&](std::span<const std::string_view> c) {
                      if (auto row = lookup_or_decode(attempts_.decisions, Table::kDecisions, c[0],
                                                      c[1], decoded, decode_decision)) {
                        rows.decisions.push_back(std::move(row));
                      }
                    });
  if (!read) rows.decisions.clear();
  // Turned to oldest first once its read is done; a failed read has already left the list empty.
  std::reverse(rows.decisions.begin(), rows.decisions.end());
  read = visit(ViewQuery::kWindowNewestReceipts, ViewQuery::kProjectNewestReceipts,
               std::string_view(most), [&](std::span<const std::string_view> c) {
                 if (auto row = lookup_or_decode(attempts_.receipts, Table::kReceipts, c[0], c[1],
                                                 decoded, decode_receipt)) {
                   rows.receipts.push_back(std::move(row));
                 }
               });
  if (!read) rows.receipts.clear();
  std::reverse(rows.receipts.begin(), rows.receipts.end());
  read = visit(ViewQuery::kWindowNewestEscrow, ViewQuery::kProjectNewestEscrow,
               std::string_view(most), [&](std::span<const std::string_view> c) {
                 if (auto row = lookup_or_decode(
                         attempts_.escrow, Table::kEscrow, c[0], c[1], decoded,
                         [&](std::string_view text) { return decode_escrow(store, text); })) {
                   rows.escrow.push_back(std::move(row));
                 }
               });
  if (!read) rows.escrow.clear();
  std::reverse(rows.escrow.begin(), rows.escrow.end());
}

RowCache::Attempts RowCache::take_attempts() {
  // Leaves empty attempt maps behind in constant time. The budget is then recounted from the slots
  // still held, so later loads see the freed room.
  Attempts taken = std::exchange(attempts_, Attempts{});
  // What stays in the budget: the projects, lanes and transitions, some hundreds of slots.
  budget_.used = 0;
  const auto count = [&](const auto& slots) {
    for (const auto& entry : slots) budget_.used += entry.second.bytes;
  };
  count(projects_);
  count(lanes_);
  count(transitions_);
  return taken;
}

void RowCache::let_go(Attempts attempts) {
  // Tracks whether any map held slots, so malloc_trim runs only when something was actually freed.
  bool held = false;
  const auto drop = [&](auto& slots) {
    held = held || !slots.empty();
    // Swapping with a fresh map releases the bucket array as well as the nodes.
    std::remove_reference_t<decltype(slots)>().swap(slots);
  };
  drop(attempts.envelopes);
  drop(attempts.decisions);
  drop(attempts.receipts);
  drop(attempts.escrow);
  // The rows of a whole view are many small blocks: hand the freed pages back to the system.
  if (held) malloc_trim(0);
}

// Projects, lanes and transitions always go through load_table. Every kind of load therefore
// caches them and sweeps them against its own stamp.
void RowCache::load_whole_tables(const store::Store& store, uint64_t load, size_t& decoded,
                                 ViewRows& rows) {
  rows.projects = load_table(store, Table::kProjects, projects_, budget_, load, decoded,
                             read_plain<records::ProjectRecord>);
  rows.lanes = load_table(store, Table::kLanes, lanes_, budget_, load, decoded,
                          read_plain<records::SkillLane>);
  rows.transitions = load_table(store, Table::kTransitions, transitions_, budget_, load, decoded,
                                decode_transition);
}

// Counts slots, including those whose row did not read, but not rows that were decoded without
// being kept.
size_t RowCache::size() const {
  return attempts_.envelopes.size() + attempts_.decisions.size() + attempts_.receipts.size() +
         attempts_.escrow.size() + projects_.size() + lanes_.size() + transitions_.size();
}

}  // namespace quor::control_plane
