// The real quor-gateway binary, started on a free loopback port with a temporary database.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "main/test_http_client.h"

namespace quor::gateway::testing {
namespace {

using Env = std::map<std::string, std::string>;

uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// A child process of the gateway binary with exactly the given environment (plus PATH),
// working in a temporary folder. Output goes to files read back on demand.
class GatewayProcess {
 public:
  GatewayProcess(std::vector<std::string> args, Env env) {
    dir_ = std::filesystem::temp_directory_path() /
           ("quor-process-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    env.emplace("PATH", "/usr/bin:/bin");
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    args.insert(args.begin(), QUOR_GATEWAY_BINARY);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::chdir(dir_.c_str());
      const int out = ::open((dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(err, 2);
      std::vector<char*> argv, envp;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& e : env_text) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~GatewayProcess() {
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }

  // Exit status once the process ends by itself (within the deadline), else nothing.
  std::optional<int> wait_exit(std::chrono::seconds deadline = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  // Waits until the port answers /healthz.
  bool wait_ready(uint16_t port) {
    for (int i = 0; i < 500; ++i) {
      if (auto r = fetch(port, "GET", "/healthz"); r && r->status == 200) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string out() const { return file(dir_ / "stdout"); }
  std::string err() const { return file(dir_ / "stderr"); }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  static std::string file(const std::filesystem::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY);
    if (fd < 0) return {};
    std::string text = read_all(fd);
    ::close(fd);
    return text;
  }
  static inline int counter_ = 0;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

std::string basic(const std::string& user_colon_password) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  const auto& in = user_colon_password;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t n = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<uint8_t>(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[n & 63] : '=';
  }
  return "Authorization: Basic " + out;
}

TEST(GatewayProcess, ServesHealthAndRoutesWithBannerLines) {
  const uint16_t port = free_port();
  GatewayProcess gw({"--verbose"}, {{"PORT", std::to_string(port)}, {"QUOR_WATCH", "true"}});
  ASSERT_TRUE(gw.wait_ready(port)) << gw.err();
  EXPECT_EQ(gw.out(), "Zoltware: http://127.0.0.1:" + std::to_string(port) +
                          "\nConnect an adapter, watch actions, then turn on Protect when you are "
                          "ready.\nFolder watch is off (QUOR_WATCH=0).\n");
  EXPECT_TRUE(std::filesystem::exists(gw.dir() / ".quor-gateway" / "zolt.sqlite"));

  auto health = fetch(port, "GET", "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, R"({"service":"quor-action-gateway","status":"ok"})");
  auto head = fetch(port, "HEAD", "/healthz");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
  EXPECT_EQ(fetch(port, "GET", "/no/such/path")->status, 404);
  EXPECT_EQ(fetch(port, "POST", "/healthz")->status, 405);
  auto big = fetch(port, "POST", "/healthz", {}, std::string(2 * 1024 * 1024 + 1, 'x'));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
}

TEST(GatewayProcess, BasicAuthenticationGuardsAllButTheExemptPaths) {
  const uint16_t port = free_port();
  GatewayProcess gw({}, {{"PORT", std::to_string(port)},
                         {"QUOR_GATEWAY_USER", "ops"},
                         {"QUOR_GATEWAY_PASSWORD", "s3cret"}});
  ASSERT_TRUE(gw.wait_ready(port)) << gw.err();
  auto denied = fetch(port, "GET", "/no/such/path");
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 401);
  EXPECT_EQ(denied->body, "Authentication required");
  EXPECT_EQ(denied->header("www-authenticate"), R"(Basic realm="Quor MVP")");
  EXPECT_EQ(fetch(port, "GET", "/no/such/path", {basic("ops:s3cret")})->status, 404);
  EXPECT_EQ(fetch(port, "GET", "/no/such/path", {basic("ops:wrong")})->status, 401);
  EXPECT_EQ(fetch(port, "GET", "/healthz")->status, 200);
}

TEST(GatewayProcess, StartUpRefusals) {
  const struct {
    const char* name;
    Env env;
    std::string error;
    std::vector<std::string> secrets;  // values that must never be printed
  } kCases[] = {
      {"production profile lists what is missing",
       {{"QUOR_GATEWAY_PROFILE", "Production"},
        {"QUOR_PUBLIC_GATEWAY", "http://x"},
        {"QUOR_GATEWAY_PASSWORD", "hunter2-secret"}},
       "Error: \"Self-hosted startup refused. Configure: QUOR_DATA_STORE=postgres, "
       "QUOR_GATEWAY_USER, QUOR_RECEIPT_HMAC_KEY_ID, QUOR_GITHUB_APP_ID, QUOR_GITHUB_APP_SLUG, "
       "DATABASE_URL, QUOR_VAULT_KEY, QUOR_RECEIPT_HMAC_SECRET, QUOR_GITHUB_APP_PRIVATE_KEY, "
       "QUOR_GITHUB_WEBHOOK_SECRET, QUOR_PUBLIC_GATEWAY=https://..., QUOR_GITHUB_CHECKS=1\"\n",
       {"hunter2-secret", "http://x"}},
      {"half-configured authentication",
       {{"QUOR_GATEWAY_PASSWORD", "only-a-password"}},
       "",
       {"only-a-password"}},
      {"postgres without a URL",
       {{"QUOR_DATA_STORE", "postgres"}},
       "Error: \"DATABASE_URL is required when QUOR_DATA_STORE=postgres\"\n",
       {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Env env = c.env;
    env.emplace("PORT", std::to_string(free_port()));
    GatewayProcess gw({}, env);
    EXPECT_EQ(gw.wait_exit(), 1);
    if (!c.error.empty()) {
      EXPECT_EQ(gw.err(), c.error);
    } else {
      EXPECT_NE(gw.err().find("QUOR_GATEWAY_USER"), std::string::npos) << gw.err();
    }
    for (const auto& secret : c.secrets) {
      EXPECT_EQ(gw.err().find(secret), std::string::npos);
      EXPECT_EQ(gw.out().find(secret), std::string::npos);
    }
    EXPECT_TRUE(gw.out().empty());  // refused before the banner
  }
}

TEST(GatewayProcess, BindFailureExitsOneAfterTheBanner) {
  const uint16_t port = free_port();
  GatewayProcess first({}, {{"PORT", std::to_string(port)}});
  ASSERT_TRUE(first.wait_ready(port));
  GatewayProcess second({}, {{"PORT", std::to_string(port)}});
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_EQ(second.out().rfind("Zoltware: http://127.0.0.1:", 0), 0u);
  EXPECT_EQ(second.err().rfind("Error: ", 0), 0u) << second.err();
}

TEST(GatewayProcess, DemonstrationPrintsFiveLinesAndExitsZero) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--demo"}, std::vector<std::string>{"x", "--demo", "y"}}) {
    GatewayProcess gw(args, {{"QUOR_REVIEW_BASE", "http://elsewhere/reviews"}});
    ASSERT_EQ(gw.wait_exit(), 0) << gw.err();
    const std::string out = gw.out();
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(out.substr(start, nl - start));
    }
    ASSERT_EQ(lines.size(), 5u) << out;
    EXPECT_EQ(lines[0].rfind("read_files: Allow sha256:", 0), 0u);
    EXPECT_EQ(lines[0].size(), std::string("read_files: Allow ").size() + 71);
    EXPECT_EQ(
        lines[1],
        "apply_patch_to_branch: ReviewRequired https://console.zoltware.dev/reviews/attempt-002");
    EXPECT_EQ(lines[2].rfind("execution released: sha256:", 0), 0u);
    EXPECT_EQ(lines[3], "deploy: Block");
    EXPECT_EQ(lines[4].rfind("toctou blocked: payload digest mismatch: expected sha256:", 0), 0u);
    EXPECT_NE(lines[4].find(", got sha256:"), std::string::npos);
  }
  // "--mcp" wins over "--demo" wherever it stands.
  GatewayProcess mcp({"--demo", "--mcp"}, {});
  EXPECT_EQ(mcp.wait_exit(), 1);
  EXPECT_TRUE(mcp.out().empty());
}

}  // namespace
}  // namespace quor::gateway::testing
