#include "explain/model_files.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "explain/peer_testing.h"
#include "support/hub_fake.h"

// The scenario tables name only the fields that matter to each case.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quor::explain {
namespace {

namespace fs = std::filesystem;
using test_support::HubAnswer;
using test_support::HubFake;

const std::string kWeights = std::string("GGUF") + std::string(5000, 'w');

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ModelFiles, CacheFolderRules) {
  const struct {
    std::optional<std::string> cache, home, userprofile;
    std::string expected;
  } kCases[] = {
      {"/c", "/h", "/u", "/c"},
      {"   ", "/h", std::nullopt, "/h/.quor-zolt/models"},
      {"/c ", std::nullopt, std::nullopt, "/c "},
      {std::nullopt, "", "/u", ".quor-zolt/models"},
      {std::nullopt, std::nullopt, "/u", "/u/.quor-zolt/models"},
      {std::nullopt, std::nullopt, std::nullopt, "./.quor-zolt/models"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(resolve_cache_dir(c.cache, c.home, c.userprofile), c.expected);
  }
}

TEST(ModelFiles, HubSetting) {
  EXPECT_EQ(validate_hub("https://huggingface.co"), "https://huggingface.co");
  EXPECT_EQ(validate_hub("https://mirror.example/hub/"), "https://mirror.example/hub");
  EXPECT_EQ(validate_hub("http://127.0.0.1:8080"), "http://127.0.0.1:8080");
  EXPECT_EQ(validate_hub("http://[::1]:9"), "http://[::1]:9");
  for (const char* refused : {"http://mirror.example", "ftp://127.0.0.1", "", "huggingface.co",
                              "https://user:secret@mirror.example"}) {
    auto hub = validate_hub(refused);
    ASSERT_FALSE(hub) << refused;
    EXPECT_NE(hub.error().find("QUOR_EXPLAIN_HUB"), std::string::npos);
  }
}

TEST(ModelFiles, RedirectPolicy) {
  const struct {
    const char* from;
    const char* to;
    bool allowed;
  } kCases[] = {
      {"https://hub.example/a", "https://cdn.example/b", true},
      {"https://hub.example/a", "http://cdn.example/b", false},
      {"https://hub.example/a", "http://127.0.0.1/b", false},
      {"http://127.0.0.1:1/a", "http://localhost:2/b", true},
      {"http://127.0.0.1:1/a", "http://cdn.example/b", false},
      {"http://127.0.0.1:1/a", "https://cdn.example/b", true},
      {"https://hub.example/a", "https://user:pw@cdn.example/b", false},
      {"https://hub.example/a", "file:///etc/passwd", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(is_allowed_redirect(c.from, c.to), c.allowed) << c.to;
}

// One download scenario: what the hub answers, what the cache held before, and what must be
// true after.
struct Scenario {
  const char* what;
  std::function<HubAnswer(const std::string& path, const std::string& base)> route;
  std::string repo = "owner/model";
  std::string file = "m.gguf";
  bool target_before = false;
  std::string error;  // empty: success; else the error must start with it
  size_t requests = 1;
  bool partial_after = false;
  std::string contents = kWeights;  // of the target after success
};

TEST(ModelFiles, DownloadTable) {
  auto serve = [](std::string body) {
    return [body](const std::string&, const std::string&) { return HubAnswer{.body = body}; };
  };
  auto redirects = [](int count) {
    return [count](const std::string& path, const std::string& base) {
      const int step = path.starts_with("/hop/") ? std::stoi(path.substr(5)) : 0;
      if (step < count) {
        return HubAnswer{.status = 302,
                         .headers = {{"Location", base + "/hop/" + std::to_string(step + 1)}}};
      }
      return HubAnswer{.body = kWeights};
    };
  };
  const Scenario kScenarios[] = {
      {.what = "plain download", .route = serve(kWeights)},
      {.what = "target present",
       .route = serve("unused"),
       .target_before = true,
       .requests = 0,
       .contents = "already here"},
      {.what = "404",
       .route = [](auto&, auto&) { return HubAnswer{.status = 404, .body = "no"}; },
       .error = "download failed: ",
       .partial_after = false},
      {.what = "cut body",
       .route = [](auto&, auto&) { return HubAnswer{.body = kWeights, .cut_after = 2000}; },
       .error = "download failed: ",
       .partial_after = true},
      {.what = "error page",
       .route = serve("<html>Bad gateway</html>"),
       .error = "download failed: ",
       .partial_after = true},
      {.what = "five redirects", .route = redirects(5), .requests = 6},
      {.what = "six redirects", .route = redirects(6), .error = "download failed: ", .requests = 6},
      {.what = "redirect off loopback",
       .route =
           [](auto&, auto&) {
             return HubAnswer{.status = 302, .headers = {{"Location", "http://mirror.example/m"}}};
           },
       .error = "download failed: "},
      {.what = "stalled transfer",
       .route = [](auto&, auto&) { return HubAnswer{.body = kWeights, .stall_after = 100}; },
       .error = "download failed: ",
       .partial_after = true},
      {.what = "dot-dot repository",
       .route = serve(kWeights),
       .repo = "../etc",
       .error = "refused model name",
       .requests = 0},
      {.what = "empty file segment",
       .route = serve(kWeights),
       .file = "a//b.gguf",
       .error = "refused model name",
       .requests = 0},
  };
  for (const Scenario& s : kScenarios) {
    const std::string cache = testing::make_temp_dir();
    std::string base;
    HubFake hub([&](const std::string& path) { return s.route(path, base); });
    base = hub.base();
    const fs::path folder = fs::path(cache) / "owner--model";
    const fs::path target = folder / s.file;
    if (s.target_before) {
      fs::create_directories(folder);
      std::ofstream(target) << "already here";
    }
    ModelFileRequest request{cache, base, s.repo, s.file, "GGUF", {}};
    request.policy.low_speed_seconds = 1;
    ::testing::internal::CaptureStderr();
    auto fetched = fetch_model_file(request);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    if (s.error.empty()) {
      ASSERT_TRUE(fetched) << s.what << ": " << fetched.error();
      EXPECT_EQ(*fetched, target.string()) << s.what;
      EXPECT_EQ(read_file(target), s.contents) << s.what;
    } else {
      ASSERT_FALSE(fetched) << s.what;
      EXPECT_TRUE(fetched.error().starts_with(s.error)) << s.what << ": " << fetched.error();
      EXPECT_FALSE(fs::exists(target)) << s.what;
    }
    EXPECT_EQ(hub.requests().size(), s.requests) << s.what;
    EXPECT_EQ(fs::exists(target.string() + ".partial"), s.partial_after) << s.what;
    if (s.requests == 0) {
      EXPECT_EQ(printed, "") << s.what;  // no line when nothing is fetched
    } else {
      EXPECT_EQ(printed, "fetching " + s.file + " from " + s.repo + " (one time, then cached)\n")
          << s.what;
    }
    for (const auto& r : hub.requests()) {
      EXPECT_FALSE(r.headers.contains("authorization")) << s.what;
    }
    if (s.what == std::string("dot-dot repository")) {
      EXPECT_TRUE(fs::is_empty(cache)) << "no folder is made for a refused name";
    }
    fs::remove_all(cache);
  }
}

TEST(ModelFiles, RequestPathIsPercentEncodedAndACutDownloadStartsOver) {
  const std::string cache = testing::make_temp_dir();
  bool cut = true;
  HubFake hub([&](const std::string&) {
    HubAnswer a{.body = kWeights};
    if (cut) a.cut_after = 10;
    return a;
  });
  ModelFileRequest request{cache, hub.base(), "Qwen/Qwen3 0.6B", "tok en.json", "", {}};
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(fetch_model_file(request));
  cut = false;
  auto fetched = fetch_model_file(request);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(read_file(*fetched), kWeights);
  EXPECT_EQ(*fetched, cache + "/Qwen--Qwen3 0.6B/tok en.json");
  const auto requests = hub.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/Qwen/Qwen3%200.6B/resolve/main/tok%20en.json");
  EXPECT_FALSE(fs::exists(*fetched + ".partial"));
  fs::remove_all(cache);
}

// Two processes start together: the second waits on the first one's temporary file and uses
// its result. One request, one intact file.
TEST(ModelFiles, TwoProcessesShareOneDownload) {
  const std::string cache = testing::make_temp_dir();
  HubFake hub([](const std::string&) {
    return HubAnswer{.body = kWeights, .pieces = 10, .pause = std::chrono::milliseconds(60)};
  });
  const ModelFileRequest request{cache, hub.base(), "owner/model", "m.gguf", "GGUF", {}};
  const fs::path target = fs::path(cache) / "owner--model" / "m.gguf";
  auto child = [&] {
    const pid_t pid = fork();
    if (pid == 0) {
      auto fetched = fetch_model_file(request);
      _exit(fetched && read_file(*fetched) == kWeights ? 0 : 1);
    }
    return pid;
  };
  ::testing::internal::CaptureStderr();
  const pid_t first = child();
  // The second starts once the first is writing its temporary file.
  for (int i = 0; i < 200 && !fs::exists(target.string() + ".partial"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const pid_t second = child();
  int status_first = 0, status_second = 0;
  waitpid(first, &status_first, 0);
  waitpid(second, &status_second, 0);
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(WIFEXITED(status_first) && WEXITSTATUS(status_first) == 0);
  EXPECT_TRUE(WIFEXITED(status_second) && WEXITSTATUS(status_second) == 0);
  EXPECT_EQ(hub.requests().size(), 1u);
  EXPECT_EQ(read_file(target), kWeights);
  EXPECT_FALSE(fs::exists(target.string() + ".partial"));
  fs::remove_all(cache);
}

TEST(ModelFiles, CacheFolderThatCannotBeMade) {
  const std::string cache = testing::make_temp_dir();
  std::ofstream(cache + "/blocker") << "a file where a folder should go";
  const ModelFileRequest request{cache + "/blocker", "http://127.0.0.1:9", "o/m", "f", "", {}};
  auto fetched = fetch_model_file(request);
  ASSERT_FALSE(fetched);
  EXPECT_TRUE(fetched.error().starts_with("cache dir: ")) << fetched.error();
  fs::remove_all(cache);
}

}  // namespace
}  // namespace quor::explain
