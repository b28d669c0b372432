#include "support/session_pooler.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/exec_child.h"
#include "support/gateway_process.h"

namespace quor::test_support {
namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Whether a TCP connection to `address`:`port` is accepted now.
bool accepts(const std::string& address, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  const bool connected = ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) == 1 &&
                         ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return connected;
}

}  // namespace

SessionPooler::SessionPooler(Settings settings) : settings_(std::move(settings)) {
  if (::access(kBinary, X_OK) != 0) {
    why_ = std::string("no ") + kBinary + " (the Debian package pgbouncer)";
    return;
  }
  char dir[] = "/tmp/quor-pooler.XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    why_ = "no folder for the pooler";
    return;
  }
  dir_ = dir;
  // A port picked free may be taken before the pooler listens: a few tries.
  for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
    const uint16_t port = settings_.listen_port != 0 ? settings_.listen_port : free_port();
    if (start(port)) port_ = port;
    if (settings_.listen_port != 0) break;
  }
  if (port_ == 0) why_ = "the pooler did not start: " + log();
}

SessionPooler::~SessionPooler() {
  stop();
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

std::string SessionPooler::log() const {
  return read_text(dir_ + "/pgbouncer.log") + read_text(dir_ + "/output.log");
}

bool SessionPooler::start(uint16_t port) {
  const bool trust = settings_.password.empty();
  std::ofstream(dir_ + "/users.txt")
      << '"' << settings_.user << "\" \"" << settings_.password << "\"\n";
  std::ofstream(dir_ + "/pgbouncer.ini")
      << "[databases]\n"
      << "* = host=" << settings_.server_host << " port=" << settings_.server_port << "\n"
      << "[pgbouncer]\n"
      << "listen_addr = " << settings_.listen_address << "\n"
      << "listen_port = " << port << "\n"
      << "unix_socket_dir =\n"
      << "auth_type = " << (trust ? "trust" : "scram-sha-256") << "\n"
      << "auth_file = " << dir_ << "/users.txt\n"
      << "pool_mode = session\n"
      << "server_reset_query = DISCARD ALL\n"
      << "ignore_startup_parameters = options\n"
      << "max_client_conn = 400\n"
      << "default_pool_size = 200\n"
      << "logfile = " << dir_ << "/pgbouncer.log\n";
  std::vector<std::string> args{kBinary};
  if (::geteuid() == 0) {
    const passwd* postgres = ::getpwnam("postgres");
    if (postgres == nullptr) {
      why_ = "pgbouncer refuses root, and there is no user postgres";
      return false;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_)) {
      (void)!::chown(entry.path().c_str(), postgres->pw_uid, postgres->pw_gid);
    }
    (void)!::chown(dir_.c_str(), postgres->pw_uid, postgres->pw_gid);
    args.insert(args.end(), {"-u", "postgres"});
  }
  args.push_back(dir_ + "/pgbouncer.ini");
  std::vector<std::string> env{"PATH=/usr/bin:/bin"};
  const std::string output = dir_ + "/output.log";
  const std::string network = settings_.network_namespace.empty()
                                  ? std::string()
                                  : "/run/netns/" + settings_.network_namespace;
  pid_ = ::fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
    }
    const int in = ::open("/dev/null", O_RDONLY);
    if (in >= 0) ::dup2(in, STDIN_FILENO);
    if (!network.empty()) {
      const int ns = ::open(network.c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) ::_exit(126);
    }
    exec_child(args, env);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    if (accepts(settings_.listen_address, port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop();
  return false;
}

void SessionPooler::stop() {
  if (pid_ <= 0) return;
  // SIGTERM: it closes every connection and exits at once.
  ::kill(pid_, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
}

}  // namespace quor::test_support
