// The real gateway with its database on a file system that fills up, turns read-only or fails
// reads (as root, on a file system the test mounts): writes answer 503 with the engine's text
// and readiness 503 while the disk refuses them; a disk with room again brings both back
// without a restart; and every write answered 200 is stored, and no other.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "store/store_testing.h"
#include "support/decision_load.h"
#include "support/flaky_fs.h"
#include "support/gateway_process.h"
#include "support/http_client.h"
#include "support/sqlite_integrity.h"
#include "support/text_testing.h"
#include "util/process.h"

namespace quor::test_support {
namespace {

constexpr const char* kSecret = "storage-faults-receipt-secret";

// An agent's edit with a large diff: a few fill a small disk.
std::string large_edit(int n) {
  return R"({"origin":"cursor_hook","actor_id":"agent","operation":"edit","payload":{"repo":)"
         R"("acme/app","arguments":{"path":"src/)" +
         std::to_string(n) + R"(.py","diff":")" + std::string(200 * 1024, 'x') + R"("}}})";
}

// A folder with a file system of its own mounted on it, unmounted when destroyed. mount_error()
// is empty once it is mounted.
class MountedFolder {
 public:
  explicit MountedFolder(const std::string& name) : path_(dir_.path() + "/" + name) {
    std::filesystem::create_directory(path_);
  }
  ~MountedFolder() { unmount(); }
  MountedFolder(const MountedFolder&) = delete;
  MountedFolder& operator=(const MountedFolder&) = delete;

  const std::string& path() const { return path_; }
  const std::string& mount_error() const { return error_; }

  // A tmpfs of `options` ("size=4m").
  bool mount_tmpfs(const std::string& options) {
    if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      error_ = std::string("mount tmpfs: ") + std::strerror(errno);
      return false;
    }
    mounted_ = true;
    return true;
  }
  // The file system's options changed in place ("size=64m").
  bool remount(const std::string& options) {
    return ::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT, options.c_str()) == 0;
  }
  // An ext4 image file of `megabytes`, made and mounted through a loop device by the system's
  // mkfs.ext4 and mount, with `options` ("errors=remount-ro").
  bool mount_ext4_image(int megabytes, const std::string& options) {
    image_ = dir_.path() + "/disk.img";
    std::ofstream(image_).close();
    std::filesystem::resize_file(image_, static_cast<uintmax_t>(megabytes) << 20);
    util::ProcessSpec spec;
    spec.argv = {"mkfs.ext4", "-q", "-F", image_};
    auto made = util::run_process(spec);
    if (!made || !made->success()) {
      error_ = "mkfs.ext4: " + (made ? made->err : made.error());
      return false;
    }
    return mount_image(options);
  }
  bool mount_image(const std::string& options) {
    util::ProcessSpec spec;
    spec.argv = {"mount", "-o", "loop," + options, image_, path_};
    auto mounted = util::run_process(spec);
    if (!mounted || !mounted->success()) {
      error_ = "mount -o loop: " + (mounted ? mounted->err : mounted.error());
      return false;
    }
    mounted_ = true;
    return true;
  }
  // The device mounted here ("loop3"), from the mount table.
  std::string device() const {
    std::ifstream mounts("/proc/self/mounts");
    std::string line;
    while (std::getline(mounts, line)) {
      std::istringstream fields(line);
      std::string source, target;
      fields >> source >> target;
      if (target == path_) return std::filesystem::path(source).filename().string();
    }
    return {};
  }
  void unmount() {
    if (!mounted_) return;
    // Lazily when a file is still open (a gateway that was killed holds none).
    if (::umount2(path_.c_str(), 0) != 0) ::umount2(path_.c_str(), MNT_DETACH);
    mounted_ = false;
  }

 private:
  store::testing::TempDir dir_;
  std::string path_;
  std::string image_;
  std::string error_;
  bool mounted_ = false;
};

// A read transaction held open on the database by a connection of this process, as a long
// report would hold one. While it lasts the gateway's write-ahead log cannot start over from its
// beginning: a checkpoint copies no frame the snapshot does not cover, and the log restarts only
// once every frame was copied and no reader uses it. Without it, a checkpoint that ends just
// after a write was refused lets the next commit reuse the log's whole length, and a full disk
// or a file at its size limit takes writes again by itself. error() is empty while it holds.
class HeldSnapshot {
 public:
  explicit HeldSnapshot(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      fail("open");
      return;
    }
    // Closing must copy nothing into the database file (the disk may be full then).
    sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_busy_timeout(db_, 5000);
    // The transaction reads only once a statement reads the file.
    if (sqlite3_exec(db_, "BEGIN; SELECT count(*) FROM sqlite_schema;", nullptr, nullptr,
                     nullptr) != SQLITE_OK) {
      fail("begin");
    }
  }
  ~HeldSnapshot() { release(); }
  HeldSnapshot(const HeldSnapshot&) = delete;
  HeldSnapshot& operator=(const HeldSnapshot&) = delete;

  const std::string& error() const { return error_; }
  void release() {
    if (db_ == nullptr) return;
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }

 private:
  void fail(const std::string& step) {
    error_ = step + ": " + (db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory");
    release();
  }

  sqlite3* db_ = nullptr;
  std::string error_;
};

Env gateway_env(const std::string& folder) {
  return {{"PORT", "0"},
          {"QUOR_GATEWAY_DB", folder + "/zolt.sqlite"},
          {"QUOR_RECEIPT_HMAC_SECRET", kSecret}};
}

// Posts a decision; its attempt id when answered 200 (added to `answered`), else nothing, with
// the answer in `refusal`.
std::optional<std::string> post(uint16_t port, const std::string& body,
                                std::set<std::string>& answered, ClientResponse& refusal) {
  auto answer = fetch(port, "POST", "/v1/write-attempts", kJsonHeaders, body);
  if (!answer) {
    refusal = ClientResponse{};
    return std::nullopt;
  }
  if (answer->status != 200) {
    refusal = *answer;
    return std::nullopt;
  }
  const canonical::Json decided = parse(answer->body);
  if (!decided.is_object() || !decided.contains("attempt_id")) return std::nullopt;
  const std::string id = decided.at("attempt_id").get<std::string>();
  answered.insert(id);
  return id;
}

// Large edits until the store refuses one: that refusal and the next are 503 with the store's
// `text`, and readiness 503 with it; the edits answered 200 are added to `answered`.
void fill_until_refused(uint16_t port, std::set<std::string>& answered, const std::string& text) {
  ClientResponse refusal;
  int n = 0;
  while (n < 200 && post(port, large_edit(n), answered, refusal)) ++n;
  ASSERT_LT(n, 200) << "no edit was refused";
  ASSERT_GT(answered.size(), 0u);
  const std::string refused = R"({"error":")" + text + "\"}";
  EXPECT_EQ(refusal.status, 503);
  EXPECT_EQ(refusal.body, refused);
  EXPECT_FALSE(post(port, large_edit(n), answered, refusal));
  EXPECT_EQ(refusal.status, 503);
  EXPECT_EQ(refusal.body, refused);
  auto ready = fetch(port, "GET", "/readyz");
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ready->status, 503);
  EXPECT_EQ(ready->body, R"({"error":")" + text + R"(","status":"not_ready"})");
}

// Every decision answered is stored, no other, and the receipt chains verify.
void expect_exactly(uint16_t port, const std::set<std::string>& answered) {
  const Audit stored = audit(port, kSecret);
  ASSERT_TRUE(stored.read);
  EXPECT_EQ(stored.decisions, answered);
  EXPECT_EQ(stored.chain_problem, std::nullopt);
}

// Once the store takes writes again: readiness answers ready, five more edits are answered 200,
// and every decision answered is stored, no other.
void expect_ready_and_writing(uint16_t port, std::set<std::string>& answered) {
  EXPECT_EQ(fetch(port, "GET", "/readyz")->body, R"({"status":"ready"})");
  ClientResponse refusal;
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(post(port, large_edit(1000 + i), answered, refusal)) << refusal.body;
  }
  expect_exactly(port, answered);
}

TEST(StorageFaultsProcess, AFullDiskIsUnavailableUntilThereIsRoomAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system for the database needs root";
  MountedFolder disk("disk");
  if (!disk.mount_tmpfs("size=4m")) GTEST_SKIP() << disk.mount_error();
  std::set<std::string> answered;
  {
    GatewayProcess gw(QUOR_GATEWAY_BINARY, {}, gateway_env(disk.path()));
    ASSERT_TRUE(gw.wait_ready()) << gw.err();
    const uint16_t port = gw.port();
    // Held until the disk has room again: only that room brings writing back.
    HeldSnapshot snapshot(disk.path() + "/zolt.sqlite");
    ASSERT_EQ(snapshot.error(), "");
    fill_until_refused(port, answered, "database or disk is full");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(contains(gw.err(), "store: the disk refused the store (database or disk is full)"));

    ASSERT_TRUE(disk.remount("size=64m")) << std::strerror(errno);
    expect_ready_and_writing(port, answered);
    EXPECT_TRUE(contains(gw.err(), "store: writes succeed again"));
    snapshot.release();
    gw.kill(SIGKILL);
  }
  EXPECT_EQ(sqlite_integrity(disk.path() + "/zolt.sqlite"), "ok");
}

// A file-size limit (RLIMIT_FSIZE) reached by the database: the kernel refuses the write that
// would pass it (EFBIG) and would end the process with SIGXFSZ, which the gateway ignores. Writes
// answer 503 with the store's text and readiness 503 while the limit holds; once it is raised on
// the running process, both come back by themselves, and every write answered 200 is stored.
TEST(StorageFaultsProcess, AFileSizeLimitIsUnavailableUntilItIsRaised) {
  std::set<std::string> answered;
  store::testing::TempDir dir;
  ProcessLimits limits;
  limits.file_size = 4'000'000;
  {
    GatewayProcess gw(QUOR_GATEWAY_BINARY, {}, gateway_env(dir.path()), limits);
    ASSERT_TRUE(gw.wait_ready()) << gw.err();
    const uint16_t port = gw.port();
    // Held until the limit is raised: only that brings writing back.
    HeldSnapshot snapshot(dir.path() + "/zolt.sqlite");
    ASSERT_EQ(snapshot.error(), "");

    // The engine's text for a write the kernel refused with EFBIG.
    fill_until_refused(port, answered, "disk I/O error");
    ASSERT_FALSE(HasFatalFailure());
    const std::optional<int> ended = gw.wait_exit(std::chrono::seconds(1));
    ASSERT_EQ(ended, std::nullopt) << "the gateway ended with status " << ended.value_or(0);

    rlimit unlimited{};
    ASSERT_EQ(::prlimit(gw.pid(), RLIMIT_FSIZE, nullptr, &unlimited), 0);
    unlimited.rlim_cur = unlimited.rlim_max;
    ASSERT_EQ(::prlimit(gw.pid(), RLIMIT_FSIZE, &unlimited, nullptr), 0) << std::strerror(errno);
    expect_ready_and_writing(port, answered);
    snapshot.release();
    gw.kill(SIGKILL);
  }
  EXPECT_EQ(sqlite_integrity(dir.path() + "/zolt.sqlite"), "ok");
}

// A file system the kernel turns read-only after an error of its own (errors=remount-ro), as a
// failing disk does. The kernel keeps it read-only until it is unmounted: the gateway refuses
// every write with 503 meanwhile, and after the file system is mounted again every write it
// answered is there. (A read-only remount by hand is refused while the gateway holds its
// database open for writing.)
TEST(StorageFaultsProcess, AFileSystemTurnedReadOnlyIsUnavailable) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system for the database needs root";
  MountedFolder disk("disk");
  if (!disk.mount_ext4_image(32, "errors=remount-ro")) GTEST_SKIP() << disk.mount_error();
  const std::string trigger = "/sys/fs/ext4/" + disk.device() + "/trigger_fs_error";
  if (!std::filesystem::exists(trigger)) {
    GTEST_SKIP() << "the kernel offers no " << trigger << " to make an ext4 error";
  }
  std::set<std::string> answered;
  {
    GatewayProcess gw(QUOR_GATEWAY_BINARY, {}, gateway_env(disk.path()));
    ASSERT_TRUE(gw.wait_ready()) << gw.err();
    const uint16_t port = gw.port();
    ClientResponse refusal;
    for (int n = 0; n < 3; ++n) ASSERT_TRUE(post(port, large_edit(n), answered, refusal));

    std::ofstream(trigger) << "test" << std::flush;
    const std::string failed = R"({"error":"disk I/O error"})";
    for (int n = 3; n < 6; ++n) {
      EXPECT_FALSE(post(port, large_edit(n), answered, refusal));
      EXPECT_EQ(refusal.status, 503);
      EXPECT_EQ(refusal.body, failed);
    }
    auto mode = fetch(port, "POST", "/api/mode", kJsonHeaders,
                      R"({"project_id":"acme/app","mode":"observe","operator_id":"ops"})");
    ASSERT_TRUE(mode.has_value());
    EXPECT_EQ(mode->status, 503);
    EXPECT_EQ(mode->body, failed);
    auto ready = fetch(port, "GET", "/readyz");
    ASSERT_TRUE(ready.has_value());
    EXPECT_EQ(ready->status, 503);
    EXPECT_EQ(ready->body, R"({"error":"disk I/O error","status":"not_ready"})");
    gw.kill(SIGKILL);
  }
  disk.unmount();
  ASSERT_TRUE(disk.mount_image("errors=remount-ro")) << disk.mount_error();
  GatewayProcess again(QUOR_GATEWAY_BINARY, {}, gateway_env(disk.path()));
  ASSERT_TRUE(again.wait_ready()) << again.err();
  EXPECT_EQ(fetch(again.port(), "GET", "/readyz")->status, 200);
  expect_exactly(again.port(), answered);
  again.kill(SIGKILL);
}

// A disk that fails reads of the database file for a moment, while the whole state view reads
// it: the view is answered and the gateway goes on (a read of a page the view's connection
// mapped would end it by SIGBUS); once reads work again, readiness, the view and writes come
// back without a restart, and every write answered 200 is stored.
TEST(StorageFaultsProcess, AReadErrorUnderTheWholeViewIsAnAnswerNotAnEnd) {
  if (::geteuid() != 0) GTEST_SKIP() << "serving the database's folder through FUSE needs root";
  store::testing::TempDir dir;
  const std::string backing = dir.path() + "/backing";
  const std::string served = dir.path() + "/served";
  std::filesystem::create_directory(backing);
  std::filesystem::create_directory(served);
  FlakyFs disk(backing, served);
  if (!disk.mounted()) GTEST_SKIP() << disk.error();
  std::set<std::string> answered;
  GatewayProcess gw(QUOR_GATEWAY_BINARY, {}, gateway_env(served));
  ASSERT_TRUE(gw.wait_ready()) << gw.err();
  const uint16_t port = gw.port();
  ClientResponse refusal;
  for (int n = 0; n < 8; ++n) ASSERT_TRUE(post(port, large_edit(n), answered, refusal));
  const std::string whole = "/api/state?range=all";
  ASSERT_EQ(fetch(port, "GET", whole)->status, 200);

  disk.fail_reads();
  auto failed = fetch(port, "GET", whole);
  EXPECT_GT(disk.refused(), 0) << "no read reached the disk";
  const std::optional<int> ended = gw.wait_exit(std::chrono::seconds(1));
  ASSERT_EQ(ended, std::nullopt) << "the gateway ended with status " << ended.value_or(0);
  ASSERT_TRUE(failed.has_value()) << "no answer";
  // Whole, or without the tables that could not be read, or an error: an answer of its own.
  EXPECT_TRUE(parse(failed->body).is_object()) << failed->status << " " << failed->body;
  EXPECT_EQ(fetch(port, "GET", "/healthz")->status, 200);
  disk.heal();

  // The bound only ends a test that would otherwise wait for good.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::optional<ClientResponse> ready;
  while ((!(ready = fetch(port, "GET", "/readyz")) || ready->status != 200) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ready->body, R"({"status":"ready"})");
  EXPECT_EQ(fetch(port, "GET", whole)->status, 200);
  EXPECT_TRUE(post(port, large_edit(100), answered, refusal)) << refusal.body;
  expect_exactly(port, answered);
  gw.kill(SIGKILL);
}

}  // namespace
}  // namespace quor::test_support
