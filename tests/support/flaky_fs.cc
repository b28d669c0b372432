/*
 * Serves a FUSE pass-through of a backing folder at a mount point, on a thread of its own, so a
 * test can make reads of .sqlite files fail with EIO. Every callback reaches State through
 * fuse_get_context's private_data. It maps the path by prefixing the backing folder and turns a -1
 * from the system call into -errno. The constructor mounts and starts fuse_loop, recording any
 * failure in error() and leaving mounted() false. The destructor exits, unmounts and aborts the
 * kernel connection so the serving thread can be joined. Without libfuse3 the same class compiles
 * but never mounts.
 */
#include "support/flaky_fs.h"

#include <atomic>
#include <string>
#include <thread>

#if QUOR_TEST_FUSE3

// Must precede fuse.h, which chooses by it the callback signatures used below, such as getattr
// with a fuse_file_info.
#define FUSE_USE_VERSION 31
#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace quor::test_support {

// failing and refused are atomics because the test thread writes them while the serving thread
// reads them. device is the mount's st_dev and names the kernel connection to abort.
struct FlakyFs::State {
  std::string backing;
  std::string mount_point;
  std::string error;
  struct fuse* fuse = nullptr;
  dev_t device = 0;
  std::thread serving;
  std::atomic<bool> failing{false};
  std::atomic<long> refused{0};
};

namespace {

// Only valid inside a FUSE callback, where the context carries the State pointer given to
// fuse_new.
FlakyFs::State& state() { return *static_cast<FlakyFs::State*>(fuse_get_context()->private_data); }

// FUSE paths begin with "/", so "/a.sqlite" becomes backing + "/a.sqlite".
std::string backing_path(const char* path) { return state().backing + path; }

// Only names ending exactly in .sqlite match: "x.sqlite-wal" and "x.sqlite-journal" do not, so
// reads of those still pass.
bool database_file(std::string_view path) { return path.ends_with(".sqlite"); }

// For calls that return 0 or -1 only; read and write return byte counts and convert themselves.
int result(int rc) { return rc == -1 ? -errno : 0; }

int fs_getattr(const char* path, struct stat* st, fuse_file_info*) {
  return result(::lstat(backing_path(path).c_str(), st));
}

int fs_open(const char* path, fuse_file_info* fi) {
  const int fd = ::open(backing_path(path).c_str(), fi->flags);
  if (fd == -1) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  // Cached pages would let reads bypass fs_read, which is why fail_reads invalidates the database
  // files.
  fi->keep_cache = 1;  // pages stay cached across opens, as on a disk's file system
  return 0;
}

int fs_create(const char* path, mode_t mode, fuse_file_info* fi) {
  const int fd = ::open(backing_path(path).c_str(), fi->flags, mode);
  if (fd == -1) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int fs_read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  FlakyFs::State& fs = state();
  // The fault is checked before pread and applies to reads only; writes always pass through.
  if (fs.failing.load() && database_file(path)) {
    ++fs.refused;
    return -EIO;
  }
  const ssize_t n = ::pread(static_cast<int>(fi->fh), buffer, size, offset);
  return n == -1 ? -errno : static_cast<int>(n);
}

int fs_write(const char*, const char* data, size_t size, off_t offset, fuse_file_info* fi) {
  const ssize_t n = ::pwrite(static_cast<int>(fi->fh), data, size, offset);
  return n == -1 ? -errno : static_cast<int>(n);
}

int fs_release(const char*, fuse_file_info* fi) {
  return result(::close(static_cast<int>(fi->fh)));
}

int fs_fsync(const char*, int data_only, fuse_file_info* fi) {
  const int fd = static_cast<int>(fi->fh);
  return result(data_only != 0 ? ::fdatasync(fd) : ::fsync(fd));
}

int fs_truncate(const char* path, off_t size, fuse_file_info* fi) {
  // fi is set when an open file is truncated; otherwise the backing path is used.
  if (fi != nullptr) return result(::ftruncate(static_cast<int>(fi->fh), size));
  return result(::truncate(backing_path(path).c_str(), size));
}

int fs_fallocate(const char*, int mode, off_t offset, off_t length, fuse_file_info* fi) {
  return result(::fallocate(static_cast<int>(fi->fh), mode, offset, length));
}

int fs_unlink(const char* path) { return result(::unlink(backing_path(path).c_str())); }

int fs_rename(const char* from, const char* to, unsigned int flags) {
  // Flags such as RENAME_NOREPLACE are refused rather than ignored.
  if (flags != 0) return -EINVAL;
  return result(::rename(backing_path(from).c_str(), backing_path(to).c_str()));
}

int fs_chmod(const char* path, mode_t mode, fuse_file_info*) {
  return result(::chmod(backing_path(path).c_str(), mode));
}

int fs_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info*) {
  // lchown, and AT_SYMLINK_NOFOLLOW below, act on a link itself, as lstat in fs_getattr does.
  return result(::lchown(backing_path(path).c_str(), uid, gid));
}

int fs_utimens(const char* path, const timespec times[2], fuse_file_info*) {
  return result(::utimensat(AT_FDCWD, backing_path(path).c_str(), times, AT_SYMLINK_NOFOLLOW));
}

int fs_access(const char* path, int mask) {
  return result(::access(backing_path(path).c_str(), mask));
}

int fs_statfs(const char*, struct statvfs* st) {
  return result(::statvfs(state().backing.c_str(), st));
}

void* fs_init(fuse_conn_info*, fuse_config* config) {
  // Every size and time is asked for again: only the gateway changes the files, through here.
  config->entry_timeout = 0;
  config->attr_timeout = 0;
  config->negative_timeout = 0;
  // libfuse keeps init's return value as private_data, so returning the same pointer keeps State
  // reachable for the callbacks.
  return fuse_get_context()->private_data;
}

fuse_operations operations() {
  // Operations not set here, readdir and mkdir among them, stay null and are not served by this
  // pass-through.
  fuse_operations ops{};
  ops.getattr = fs_getattr;
  ops.open = fs_open;
  ops.create = fs_create;
  ops.read = fs_read;
  ops.write = fs_write;
  ops.release = fs_release;
  ops.fsync = fs_fsync;
  ops.truncate = fs_truncate;
  ops.fallocate = fs_fallocate;
  ops.unlink = fs_unlink;
  ops.rename = fs_rename;
  ops.chmod = fs_chmod;
  ops.chown = fs_chown;
  ops.utimens = fs_utimens;
  ops.access = fs_access;
  ops.statfs = fs_statfs;
  ops.init = fs_init;
  return ops;
}

}  // namespace

FlakyFs::FlakyFs(const std::string& backing, const std::string& mount_point)
    : state_(std::make_unique<State>()) {
  // Made absolute because the callbacks prefix this to every path on the serving thread, whatever
  // the working directory is then.
  state_->backing = std::filesystem::absolute(backing).string();
  state_->mount_point = mount_point;
  // Each early return leaves fuse null: mounted() is false and the destructor does nothing.
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    state_->error = "no /dev/fuse to serve a file system from";
    return;
  }
  fuse_args args = FUSE_ARGS_INIT(0, nullptr);
  fuse_opt_add_arg(&args, "flaky_fs");
  const fuse_operations ops = operations();
  // State is on the heap, so the address handed to libfuse stays valid for the callbacks.
  state_->fuse = fuse_new(&args, &ops, sizeof(ops), state_.get());
  fuse_opt_free_args(&args);
  if (state_->fuse == nullptr) {
    state_->error = "fuse_new failed";
    return;
  }
  if (fuse_mount(state_->fuse, mount_point.c_str()) != 0) {
    state_->error = "mounting a FUSE file system at " + mount_point + " failed";
    fuse_destroy(state_->fuse);
    state_->fuse = nullptr;
    return;
  }
  // fuse_loop answers one request at a time, on this thread only, until fuse_exit or the abort in
  // the destructor.
  state_->serving = std::thread([fuse = state_->fuse] { fuse_loop(fuse); });
  // Served by the thread just started: the kernel holds every request until it answers the first.
  struct stat st {};
  // If stat fails, device stays 0 and the destructor skips the abort.
  if (::stat(mount_point.c_str(), &st) == 0) state_->device = st.st_dev;
}

FlakyFs::~FlakyFs() {
  if (state_->fuse == nullptr) return;
  fuse_exit(state_->fuse);
  fuse_unmount(state_->fuse);
  // The serving thread waits for the kernel's next request: ending the connection ends the wait,
  // also while a process still holds a file of the (detached) mount.
  const std::string abort =
      "/sys/fs/fuse/connections/" + std::to_string(minor(state_->device)) + "/abort";
  // The fusectl directory is named by the minor of the mount's device number, so minor 45 gives
  // .../connections/45/abort. With no device or no such file the abort is skipped, and the join
  // waits for the loop to end otherwise.
  if (state_->device != 0 && std::filesystem::exists(abort)) std::ofstream(abort) << "1";
  if (state_->serving.joinable()) state_->serving.join();
  // Destroyed only after the join, so the loop never runs on a freed handle.
  fuse_destroy(state_->fuse);
}

bool FlakyFs::mounted() const { return state_->fuse != nullptr; }
const std::string& FlakyFs::error() const { return state_->error; }

void FlakyFs::fail_reads() {
  // Set before the invalidation, so the first read that reaches the file system after it already
  // fails.
  state_->failing = true;
  DIR* folder = ::opendir(state_->backing.c_str());
  if (folder == nullptr) return;
  // Only the top level of the backing folder is scanned; "." and ".." never match.
  while (const dirent* entry = ::readdir(folder)) {
    const std::string path = std::string("/") + entry->d_name;
    // Drops the pages that keep_cache held, so the next read of the file reaches fs_read.
    if (database_file(path)) fuse_invalidate_path(state_->fuse, path.c_str());
  }
  ::closedir(folder);
}

// Clearing the flag suffices: the failed reads left nothing in the cache.
void FlakyFs::heal() { state_->failing = false; }
long FlakyFs::refused() const { return state_->refused.load(); }

}  // namespace quor::test_support

#else  // without libfuse3

namespace quor::test_support {

// Carries only the fixed error text, so error() explains why mounted() is false.
struct FlakyFs::State {
  std::string error = "the tests were built without libfuse3";
};

FlakyFs::FlakyFs(const std::string&, const std::string&) : state_(std::make_unique<State>()) {}
FlakyFs::~FlakyFs() = default;
bool FlakyFs::mounted() const { return false; }
const std::string& FlakyFs::error() const { return state_->error; }
void FlakyFs::fail_reads() {}
void FlakyFs::heal() {}
long FlakyFs::refused() const { return 0; }

}  // namespace quor::test_support

#endif
