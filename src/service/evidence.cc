#include "service/evidence.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "canonical/json_stream.h"
#include "records/chain.h"
#include "records/project.h"
#include "records/skill.h"
#include "service/read_snapshot.h"
#include "store/payload_crypto.h"
#include "util/log.h"

namespace quor::service {

using canonical::Json;
using canonical::JsonStream;
using store::Table;

Json evidence_review_item(const records::EscrowRecord& record) {
  Json item = Json::object();
  item["attempt_id"] = record.attempt_id;
  item["binds_execution"] = record.binds_execution;
  item["receipt"] = record.receipt.to_value();
  item["release_mode"] = std::string(record.release_mode.name());
  item["review_url"] = record.review_url;
  return item;
}

namespace {

// One of the export places, given back when the export ends.
class ExportPlace {
 public:
  explicit ExportPlace(std::atomic<unsigned>& running) : running_(&running) {
    if (running_->fetch_add(1) >= kMaxConcurrentExports) release();
  }
  ExportPlace(ExportPlace&& other) noexcept : running_(std::exchange(other.running_, nullptr)) {}
  ExportPlace& operator=(ExportPlace&&) = delete;
  ~ExportPlace() { release(); }
  bool held() const { return running_ != nullptr; }

 private:
  void release() {
    if (running_ != nullptr) running_->fetch_sub(1);
    running_ = nullptr;
  }
  std::atomic<unsigned>* running_;
};

// A failed read of the snapshot: the gateway's own fault (500), or unavailable (503) when the
// store could not serve (ServiceError::from).
ServiceError internal(const store::Error& error) {
  return ServiceError::from(runtime::from_store(error), ServiceError::Kind::kInternal);
}

// The untyped value of one stored row of `table`, or nothing for an escrow row that does not
// decode (left out, as the escrow list leaves it out), or the reader's text.
std::expected<std::optional<Json>, std::string> row_value(const store::Store& store, Table table,
                                                          std::string_view json) {
  const auto value_of = [](const auto& record) -> std::expected<std::optional<Json>, std::string> {
    if (!record) return std::unexpected(record.error().to_string());
    return std::optional<Json>(record->to_value());
  };
  switch (table) {
    case Table::kDecisions:
      return value_of(records::GatewayDecision::from_json(json));
    case Table::kReceipts:
      return value_of(records::ReceiptChain::from_json(json));
    case Table::kLanes:
      return value_of(records::SkillLane::from_json(json));
    case Table::kTransitions:
      return value_of(records::AutonomyTransition::from_json(json));
    case Table::kProjects:
      return value_of(records::ProjectRecord::from_json(json));
    case Table::kEscrow: {
      auto record = store.decode_escrow_row(json);
      if (!record) return std::optional<Json>();
      return std::optional<Json>(evidence_review_item(*record));
    }
    case Table::kEnvelopes:
      break;
  }
  return std::unexpected(std::string("table not exported"));
}

// Reads every row of `table` and checks it reads; the first that does not fails the export,
// named. `each` gets the key and value of every row that does (escrow rows that do not decode
// are counted and left out, with the store's warning).
template <class F>
ServiceResult<void> check_table(store::Store& store, Table table, F&& each) {
  auto cursor = store.scan_keyed_json(table);
  if (!cursor) return std::unexpected(internal(cursor.error()));
  std::string key;
  std::string json;
  size_t undecodable = 0;
  for (;;) {
    auto more = cursor->next(key, json);
    if (!more) return std::unexpected(internal(more.error()));
    if (!*more) break;
    auto value = row_value(store, table, json);
    if (!value) {
      return std::unexpected(ServiceError::internal("unreadable row " + key + " in `" +
                                                    std::string(store::table_name(table)) + "`"));
    }
    if (!*value) {
      ++undecodable;
      continue;
    }
    if (auto done = each(key, **value); !done) return done;
  }
  if (undecodable > 0 && store::warn_unreadable_once(store::table_name(table))) {
    const std::string warning =
        store::unreadable_rows_warning(undecodable, store::table_name(table));
    std::string_view line(warning.c_str());
    if (line.ends_with('\n')) line.remove_suffix(1);
    util::log_line(line);
  }
  return {};
}

// The parts of the document that are written as written in the first pass: each project's mode
// and protected classes.
struct ProjectMaps {
  Json modes = Json::object();
  Json protected_classes = Json::object();
};

// The first pass: every row of every exported table read and checked, in the order the
// document's parts were always read (escrow, projects and their modes, decisions, receipts,
// lanes, transitions), so the same failure wins.
ServiceResult<ProjectMaps> check_every_row(store::Store& store) {
  const auto ignore = [](const std::string&, const Json&) -> ServiceResult<void> { return {}; };
  if (auto done = check_table(store, Table::kEscrow, ignore); !done) {
    return std::unexpected(done.error());
  }
  std::vector<std::string> project_ids;
  auto projects = check_table(store, Table::kProjects, [&](const std::string&, const Json& value) {
    project_ids.push_back(value.at("id").get<std::string>());
    return ServiceResult<void>();
  });
  if (!projects) return std::unexpected(projects.error());
  ProjectMaps maps;
  for (const std::string& id : project_ids) {
    auto mode = runtime::read_mode(store, id);
    if (!mode) {
      return std::unexpected(ServiceError::from(mode.error(), ServiceError::Kind::kInternal));
    }
    maps.modes[id] = std::string(mode->name());
    auto names = runtime::read_protected_classes(store, id);
    if (!names) {
      return std::unexpected(ServiceError::from(names.error(), ServiceError::Kind::kInternal));
    }
    Json classes = Json::array();
    for (const auto& name : *names) classes.push_back(name);
    maps.protected_classes[id] = std::move(classes);
  }
  for (Table table : {Table::kDecisions, Table::kReceipts, Table::kLanes, Table::kTransitions}) {
    if (auto done = check_table(store, table, ignore); !done) return std::unexpected(done.error());
  }
  return maps;
}

// The rows of `table` that read, as a list; a row that does not read (each was read in the
// first pass, from the same snapshot) fails the writing, named. Hands the text on after each.
std::expected<void, std::string> write_rows(store::Store& store, Table table, JsonStream& json) {
  auto cursor = store.scan_keyed_json(table);
  if (!cursor) return std::unexpected(cursor.error().message);
  json.begin_array();
  std::string key;
  std::string row;
  for (;;) {
    auto more = cursor->next(key, row);
    if (!more) return std::unexpected(more.error().message);
    if (!*more) break;
    auto value = row_value(store, table, row);
    if (!value) {
      return std::unexpected("unreadable row " + key + " in `" +
                             std::string(store::table_name(table)) + "`");
    }
    if (!*value) continue;
    json.value(**value);
    json.flush();
  }
  json.end_array();
  return {};
}

// The whole document from `store`: its keys in bytewise order, each a list of a table's rows
// or a value written whole.
std::expected<void, std::string> write_document(store::Store& store, const ProjectMaps& maps,
                                                JsonStream& json) {
  json.begin_object();
  if (auto done = write_rows(store, Table::kDecisions, json.key("decisions")); !done) return done;
  if (auto done = write_rows(store, Table::kLanes, json.key("lanes")); !done) return done;
  json.key("mode_by_project").value(maps.modes);
  if (auto done = write_rows(store, Table::kEscrow, json.key("pending")); !done) return done;
  json.key("protected_action_classes_by_project").value(maps.protected_classes);
  if (auto done = write_rows(store, Table::kReceipts, json.key("receipts")); !done) return done;
  json.key("schema").string(kEvidenceSchema);
  if (auto done = write_rows(store, Table::kTransitions, json.key("transitions")); !done) {
    return done;
  }
  json.end_object();
  return {};
}

}  // namespace

struct EvidenceExport::State {
  explicit State(ExportPlace held) : place(std::move(held)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  ExportPlace place;
  std::optional<store::Store> reader;  // the snapshot's connection
  std::optional<ReadSnapshot> snapshot;
  ProjectMaps maps;
  std::string whole;  // the document, when it was written under the lock
  bool whole_given = false;
  struct CloseFile {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  // The document, once written whole from the snapshot: an unlinked temporary file, gone with
  // the export.
  std::unique_ptr<std::FILE, CloseFile> spool;

  ~State() { end_snapshot(); }

  // Writes the whole document from the snapshot to the spool, a piece at a time, then ends the
  // snapshot, so that however slowly the client reads, no snapshot stays open meanwhile (an
  // SQLite log could not restart from its beginning, and would grow, while one is).
  ServiceResult<void> spool_document();
  void end_snapshot() {
    snapshot.reset();  // before its connection closes
    reader.reset();
  }
};

ServiceResult<void> EvidenceExport::State::spool_document() {
  const auto failed = [](std::string_view what, int error) {
    return std::unexpected(ServiceError::unavailable(
        "the evidence export could not " + std::string(what) + ": " + std::strerror(error)));
  };
  std::unique_ptr<std::FILE, CloseFile> file(std::tmpfile());
  if (!file) return failed("make its temporary file", errno);
  // The first failed write is kept; nothing is written after it.
  std::optional<int> write_error;
  const auto to_file = [&](std::string& piece) {
    if (!write_error && std::fwrite(piece.data(), 1, piece.size(), file.get()) != piece.size()) {
      write_error = errno;
    }
    piece.clear();
  };
  std::string piece;
  JsonStream json(piece, kPieceBytes, to_file);
  if (auto written = write_document(*reader, maps, json); !written) {
    return std::unexpected(ServiceError::internal(written.error()));
  }
  to_file(piece);
  if (write_error) return failed("write its temporary file", *write_error);
  if (std::fflush(file.get()) != 0) return failed("write its temporary file", errno);
  if (std::fseek(file.get(), 0, SEEK_SET) != 0) return failed("read its temporary file", errno);
  end_snapshot();
  spool = std::move(file);
  return {};
}

EvidenceExport::EvidenceExport(std::unique_ptr<State> state) : state_(std::move(state)) {}
EvidenceExport::~EvidenceExport() = default;

std::expected<bool, std::string> EvidenceExport::next(std::string& out) {
  if (std::FILE* file = state_->spool.get()) {
    const size_t start = out.size();
    out.resize(start + kPieceBytes);
    const size_t got = std::fread(out.data() + start, 1, kPieceBytes, file);
    out.resize(start + got);
    if (got == kPieceBytes) return true;
    if (std::ferror(file)) {
      return std::unexpected("the evidence export could not read its temporary file");
    }
    return false;
  }
  if (!state_->whole_given) out += state_->whole;
  state_->whole_given = true;
  return false;
}

ServiceResult<std::unique_ptr<EvidenceExport>> export_evidence(Services& services) {
  ExportPlace place(services.running_exports);
  if (!place.held()) {
    return std::unexpected(ServiceError::unavailable(std::string(kTooManyExportsText)));
  }
  auto state = std::make_unique<EvidenceExport::State>(std::move(place));

  auto reader = services.runtime.open_reader();
  if (!reader && services.runtime.in_memory()) {
    // No second connection to a memory database: read and write it whole under the lock.
    auto rt = services.runtime.lock();
    auto maps = check_every_row(rt->store());
    if (!maps) return std::unexpected(maps.error());
    state->maps = std::move(*maps);
    JsonStream json(state->whole);
    if (auto written = write_document(rt->store(), state->maps, json); !written) {
      return std::unexpected(ServiceError::internal(written.error()));
    }
    return std::make_unique<EvidenceExport>(std::move(state));
  }
  if (!reader) return std::unexpected(ServiceError::unavailable(reader.error().message));
  state->reader.emplace(std::move(*reader));
  // An export of what may not be durable would vouch for it: refused.
  ReadSnapshot::Options options;
  options.refuse_if_not_durable = true;
  auto begun = ReadSnapshot::begin(services.runtime, *state->reader, options);
  if (!begun) return std::unexpected(ServiceError::unavailable(begun.error().message));
  state->snapshot.emplace(std::move(*begun));
  auto maps = check_every_row(*state->reader);
  if (!maps) return std::unexpected(maps.error());
  state->maps = std::move(*maps);
  if (auto spooled = state->spool_document(); !spooled) {
    return std::unexpected(spooled.error());
  }
  return std::make_unique<EvidenceExport>(std::move(state));
}

}  // namespace quor::service
