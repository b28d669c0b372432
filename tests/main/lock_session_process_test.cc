// The real gateway on PostgreSQL when the session that holds its lock goes away under load:
// ended by the server while the gateway's socket still looks open (a crash, a failover or a NAT
// that forgot the connection), or terminated from SQL; and when the server goes silent under all
// its connections, or the network to it drops every packet. Whatever happens, the receipts stay
// one chain and every decision answered as stored is stored.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "canonical/json.h"
#include "store/store_testing.h"
#include "support/decision_load.h"
#include "support/gateway_process.h"
#include "support/http_client.h"
#include "support/postgres_server.h"
#include "support/session_pooler.h"
#include "support/tcp_relay.h"
#include "support/text_testing.h"

namespace quor::test_support {
namespace {

using std::chrono::seconds;

constexpr const char* kLockTestSecret = "lock-session-receipt-secret";

// Polls `done` until it holds or `limit` has passed (the bound only ends a test that would
// otherwise hang).
bool until_true(const std::function<bool()>& done, seconds limit = seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// `wait`: how long the answer may take.
std::optional<ClientResponse> post_read_attempt(uint16_t port, seconds wait = seconds(5)) {
  return fetch(port, "POST", "/v1/write-attempts", {"Content-Type: application/json"},
               R"({"origin":"mcp","actor_id":"a","operation":"read_file",)"
               R"("payload":{"path":"README.md","repo":"acme/app"}})",
               wait);
}

std::string answered_attempt_id(const ClientResponse& answer) {
  const canonical::Json body = parse(answer.body);
  return body.is_object() && body.contains("attempt_id") ? body.at("attempt_id").get<std::string>()
                                                         : "";
}

// The status of one write; 0 when none came. The longest wait for an answer is the statement
// time-out (30 s).
int write_status(uint16_t port) {
  const auto answer = post_read_attempt(port, seconds(60));
  return answer ? answer->status : 0;
}

// The statuses of writes sent one after another, at least one, until `done` holds (the bound
// only ends a test that would otherwise hang; the caller then finds `done` false).
std::set<int> statuses_until(uint16_t port, const std::function<bool()>& done,
                             seconds limit = seconds(120)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::set<int> statuses;
  do {
    statuses.insert(write_status(port));
    if (done()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  } while (std::chrono::steady_clock::now() < until);
  return statuses;
}

// How long after now a write was first answered 200 (its id added to `answered`); 60 s bounds
// the wait, and is then what is returned.
std::chrono::steady_clock::duration until_a_write_is_answered(uint16_t port,
                                                              std::set<std::string>& answered) {
  const auto from = std::chrono::steady_clock::now();
  until_true(
      [&] {
        const auto answer = post_read_attempt(port, seconds(60));
        if (answer && answer->status == 200) answered.insert(answered_attempt_id(*answer));
        return answer && answer->status == 200;
      },
      seconds(60));
  return std::chrono::steady_clock::now() - from;
}

// Three decisions, each answered 200; their ids are added to `answered`.
void decide_three(uint16_t port, std::set<std::string>& answered) {
  for (int i = 0; i < 3; ++i) {
    const auto decided = post_read_attempt(port);
    ASSERT_TRUE(decided.has_value());
    ASSERT_EQ(decided->status, 200) << decided->body;
    answered.insert(answered_attempt_id(*decided));
  }
}

// The SQL condition that names the session holding the lock of the gateway `pid`.
std::string lock_session_of(pid_t pid) {
  return store::testing::sessions_of_process(pid) + " AND " + store::testing::kHoldsAGatewayLock;
}

Env gateway_on_postgres(const std::string& url) {
  return {{"QUOR_DATA_STORE", "postgres"},
          {"DATABASE_URL", url},
          {"QUOR_RECEIPT_HMAC_SECRET", kLockTestSecret}};
}

// The role and password of postgres://ROLE:PASSWORD@host...
std::pair<std::string, std::string> role_of(const std::string& url) {
  const size_t role = url.find("://") + 3;
  const size_t colon = url.find(':', role);
  const size_t at = url.find('@', role);
  return {url.substr(role, colon - role), url.substr(colon + 1, at - colon - 1)};
}

// A client of the test's own: column 0 of the first row of `sql`, nothing on failure.
class Client {
 public:
  explicit Client(const std::string& url) : conn_(PQconnectdb(url.c_str()), &PQfinish) {}
  std::optional<std::string> ask(const std::string& sql) {
    PGresult* result = PQexec(conn_.get(), sql.c_str());
    std::optional<std::string> value;
    if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) > 0) {
      value = PQgetvalue(result, 0, 0);
    } else {
      error_ = PQerrorMessage(conn_.get());
    }
    PQclear(result);
    return value;
  }
  const std::string& error() const { return error_; }

 private:
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn_;
  std::string error_;
};

// A PostgreSQL server of the test's own, reached through a network that can be made to drop
// every packet without closing anything: the gateway (in this network namespace) reaches the
// server (in a namespace of its own) through a router namespace, joined by veth pairs; drop()
// makes the router discard everything it forwards, so both ends hear nothing, not even a
// reset. kThroughRelay puts a TCP relay (a proxy) in the server's namespace in front of the
// server, kThroughPooler a session pooler (PgBouncer) there: the packets dropped are then theirs,
// and the server's own connections, to them, stay alive. The server also listens on a Unix
// socket, which the test asks
// while the network is down. Needs root, iproute2, iptables and the server's binaries:
// available() is false and why() says what is missing otherwise. Everything is removed at the
// end of the scope.
class PacketDroppingPostgres {
 public:
  enum class Path { kDirect, kThroughRelay, kThroughPooler };
  explicit PacketDroppingPostgres(Path path = Path::kDirect) {
    const std::string bin = "/usr/lib/postgresql/15/bin";
    if (::geteuid() != 0) {
      why_ = "making network namespaces needs root";
      return;
    }
    if (!run("command -v ip && command -v iptables") || !std::filesystem::exists(bin + "/initdb")) {
      why_ = "needs iproute2, iptables and the PostgreSQL 15 server binaries";
      return;
    }
    const std::string id = std::to_string(::getpid());
    // Addresses of their own, held for the scope (flock on a file of /tmp named after them, which
    // stays: removing it would let two tests lock two files of one name): tests beside this one
    // make such networks too.
    std::string net;
    for (int i = 0; i < 200 && net.empty(); ++i) {
      const std::string candidate = std::to_string(20 + (::getpid() + i) % 200);
      net_lock_ = ::open(("/tmp/quor-pgnet-" + candidate + ".lock").c_str(),
                         O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      if (net_lock_ >= 0 && ::flock(net_lock_, LOCK_EX | LOCK_NB) == 0) {
        net = candidate;
      } else if (net_lock_ >= 0) {
        ::close(std::exchange(net_lock_, -1));
      }
    }
    if (net.empty()) {
      why_ = "no addresses are free for the network";
      return;
    }
    router_ = "qr" + id;
    server_ns_ = "qs" + id;
    const std::string near = "qa" + id, far = "qb" + id;
    host_ = "10.232." + net + ".2";
    if (!run("ip netns add " + router_) || !run("ip netns add " + server_ns_)) {
      why_ = "this machine refuses new network namespaces";
      return;
    }
    char dir[] = "/tmp/quor-pgnet.XXXXXX";
    if (::mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    const std::string in_router = "ip netns exec " + router_ + " ";
    const std::string in_server = "ip netns exec " + server_ns_ + " ";
    const std::string as_postgres = "runuser -u postgres -- ";
    const bool made =
        run("ip link add " + near + " type veth peer name " + near + "r") &&
        run("ip link set " + near + "r netns " + router_) &&
        run("ip link add " + far + " type veth peer name " + far + "s") &&
        run("ip link set " + far + " netns " + router_) &&
        run("ip link set " + far + "s netns " + server_ns_) &&
        run("ip addr add 10.231." + net + ".1/24 dev " + near) &&
        run("ip link set " + near + " up") &&
        run("ip route add 10.232." + net + ".0/24 via 10.231." + net + ".2") &&
        run("ip -n " + router_ + " addr add 10.231." + net + ".2/24 dev " + near + "r") &&
        run("ip -n " + router_ + " addr add 10.232." + net + ".1/24 dev " + far) &&
        run("ip -n " + router_ + " link set " + near + "r up") &&
        run("ip -n " + router_ + " link set " + far + " up") &&
        run(in_router + "sh -c 'echo 1 > /proc/sys/net/ipv4/ip_forward'") &&
        run("ip -n " + server_ns_ + " addr add " + host_ + "/24 dev " + far + "s") &&
        run("ip -n " + server_ns_ + " link set " + far + "s up") &&
        run("ip -n " + server_ns_ + " link set lo up") &&
        run("ip -n " + server_ns_ + " route add default via 10.232." + net + ".1") &&
        // Probe the drop once: a kernel without it would make the test pass for nothing.
        run(in_router + "iptables -I FORWARD -j DROP") &&
        run(in_router + "iptables -D FORWARD -j DROP");
    if (!made) {
      why_ = "the network between the namespaces could not be made (see " + dir_ + "/commands)";
      return;
    }
    // Behind a relay or pooler, the server listens on its own loopback and a port of its own.
    const bool behind = path != Path::kDirect;
    const std::string listen = behind ? "127.0.0.1" : host_;
    server_port_ = behind ? kPort + 1 : kPort;
    const bool started =
        run("chown postgres: " + dir_) &&
        run(as_postgres + bin + "/initdb -D " + dir_ + "/data -U postgres --auth=trust " +
            "--encoding=UTF8 --locale=C.UTF-8") &&
        run("echo 'host all all 10.231.0.0/16 trust' >> " + dir_ + "/data/pg_hba.conf") &&
        run(in_server + as_postgres + bin + "/pg_ctl -D " + dir_ + "/data -l " + dir_ +
            "/server.log -w -t 30 -o \"-c listen_addresses=" + listen + " -p " +
            std::to_string(server_port_) + " -k " + dir_ + "\" start");
    if (!started) {
      why_ = "the server did not start (see " + dir_ + "/commands)";
      return;
    }
    server_started_ = true;
    if (path == Path::kThroughRelay) {
      // The relay's sockets belong to the namespace of the thread that makes them (its own
      // threads inherit it).
      std::thread([&] {
        const int ns = ::open(("/run/netns/" + server_ns_).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0) return;
        if (::setns(ns, CLONE_NEWNET) == 0) {
          relay_ = std::make_unique<TcpRelay>(server_port_, host_, kPort);
        }
        ::close(ns);
      }).join();
      if (!relay_ || relay_->port() != kPort) {
        why_ = "the relay could not listen in the server's namespace";
        return;
      }
    }
    if (path == Path::kThroughPooler) {
      SessionPooler::Settings settings;
      settings.server_port = server_port_;
      settings.listen_address = host_;
      settings.listen_port = kPort;
      settings.user = "postgres";
      settings.network_namespace = server_ns_;
      pooler_ = std::make_unique<SessionPooler>(settings);
      if (!pooler_->available()) {
        why_ = pooler_->why();
        return;
      }
    }
    ready_ = true;
  }
  ~PacketDroppingPostgres() {
    if (server_started_) {
      run("ip netns exec " + server_ns_ + " runuser -u postgres -- " +
          "/usr/lib/postgresql/15/bin/pg_ctl -D " + dir_ + "/data -m immediate -w stop");
    }
    relay_.reset();  // its connections ended with the server's
    pooler_.reset();
    // The veth pairs go with their namespaces, and the route with its device.
    if (!router_.empty()) run("ip netns del " + router_);
    if (!server_ns_.empty()) run("ip netns del " + server_ns_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    if (net_lock_ >= 0) ::close(net_lock_);
  }
  PacketDroppingPostgres(const PacketDroppingPostgres&) = delete;
  PacketDroppingPostgres& operator=(const PacketDroppingPostgres&) = delete;

  bool available() const { return ready_; }
  const std::string& why() const { return why_; }
  // Over the network that can drop its packets.
  std::string url() const {
    return "postgres://postgres@" + host_ + ":" + std::to_string(kPort) + "/postgres";
  }
  // Over the Unix socket: no packet of it is ever dropped.
  std::string local_url() const {
    return "postgresql:///postgres?host=" + dir_ + "&port=" + std::to_string(server_port_) +
           "&user=postgres";
  }
  bool drop() { return run("ip netns exec " + router_ + " iptables -I FORWARD -j DROP"); }
  bool carry() { return run("ip netns exec " + router_ + " iptables -D FORWARD -j DROP"); }
  // The TCP connections of this network namespace (the gateway's) to the server's address that
  // this machine has not given up: once the network drops their packets, keepalives and the
  // user time-out end them within about 8 s (5 s after the end of a gateway killed), and none
  // can then carry a byte, not even its end, when the network does again. Attempts to connect
  // (SYN_SENT) are not counted: they carry nothing of a session.
  size_t connections_kept() const {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    const in_addr_t host = ::inet_addr(host_.c_str());
    size_t kept = 0;
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      if (!(fields >> slot >> local >> remote >> state)) continue;
      const size_t colon = remote.find(':');
      if (colon == std::string::npos) continue;
      // The address as the kernel holds it (network order) and the port, both in hex.
      const auto address = static_cast<in_addr_t>(std::stoul(remote.substr(0, colon), nullptr, 16));
      const auto port = std::stoul(remote.substr(colon + 1), nullptr, 16);
      // 02 SYN_SENT, 06 TIME_WAIT, 07 CLOSE: nothing more is sent.
      if (address == host && port == kPort && state != "02" && state != "06" && state != "07") {
        ++kept;
      }
    }
    return kept;
  }
  // The first column of the first row of `sql`, asked over the Unix socket; nothing on failure.
  std::optional<std::string> ask(const std::string& sql) const {
    return Client("host=" + dir_ + " port=" + std::to_string(server_port_) +
                  " user=postgres dbname=postgres")
        .ask(sql);
  }

 private:
  static constexpr uint16_t kPort = 5432;  // where the gateway connects
  bool run(const std::string& command) const {
    const std::string log = dir_.empty() ? "/dev/null" : dir_ + "/commands";
    return std::system(("{ " + command + "; } >>" + log + " 2>&1").c_str()) == 0;
  }

  std::string router_;
  std::string server_ns_;
  std::string host_;
  std::string dir_;
  std::string why_ = "no folder for the server";
  bool server_started_ = false;
  bool ready_ = false;            // the server started, and its relay or pooler
  uint16_t server_port_ = kPort;  // its Unix socket is named after it
  std::unique_ptr<TcpRelay> relay_;
  std::unique_ptr<SessionPooler> pooler_;
  int net_lock_ = -1;  // flock(2) on the addresses' lock file
};

// The gateway behind a real session pooler (PgBouncer, set up as the README says): it starts,
// answers 200, holds one lock, and a second gateway through the pooler is refused. Then every
// connection between the gateway and the pooler is dropped (a relay between them vanishes): the
// pooler resets the gateway's server sessions and hands them to its next clients, here the
// test's own, before the gateway can connect again; the one given the lock's former session
// takes the gateway's lock, as another gateway would. The gateway replaces its connections and
// ends none of those sessions (it ends one only while it bears the name it gave it): it refuses
// writes while that client holds the lock, takes the lock once it lets go, and goes on
// answering, one chain holding every decision.
TEST(LockSessionProcess, BehindASessionPoolerTheGatewayHoldsOneLockAndEndsNoOtherClient) {
  store::testing::require_postgres();
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
  // Of its own: the pooler drops the `options` that would give the gateway a schema of its own.
  test_support::OwnPostgresDatabase db;
  if (!db.available()) {
    if (store::testing::running_in_ci()) FAIL() << db.why();
    GTEST_SKIP() << db.why();
  }
  SessionPooler::Settings settings;
  settings.server_port = store::testing::postgres_url_port(db.url()).value_or(0);
  std::tie(settings.user, settings.password) = role_of(db.url());
  SessionPooler pooler(settings);
  if (!pooler.available()) {
    if (store::testing::running_in_ci()) FAIL() << pooler.why();
    GTEST_SKIP() << pooler.why();
  }
  const std::string pooled = store::testing::postgres_url_with_port(db.url(), pooler.port());
  TcpRelay relay(pooler.port());
  ASSERT_NE(relay.port(), 0);
  Client server(db.url());  // directly, not through the pooler

  GatewayProcess gateway(
      QUOR_GATEWAY_BINARY, {},
      gateway_on_postgres(store::testing::postgres_url_with_port(db.url(), relay.port())));
  ASSERT_TRUE(gateway.wait_ready()) << gateway.err() << pooler.log();
  std::set<std::string> answered;
  decide_three(gateway.port(), answered);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  // Of this database: the tests beside this one hold gateway locks of their own.
  const std::string lock_holders =
      "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND " +
      std::string(store::testing::kHoldsAGatewayLock);
  EXPECT_EQ(server.ask(lock_holders), "1");
  {
    GatewayProcess second(QUOR_GATEWAY_BINARY, {}, gateway_on_postgres(pooled));
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_TRUE(contains(second.err(), "Error: another quor-gateway (process " +
                                           std::to_string(gateway.pid()) +
                                           ") is already running on the PostgreSQL database " +
                                           db.name() + " (schema public); "))
        << second.err();
  }

  const auto former = server.ask("SELECT string_agg(pid::text, ',') FROM pg_stat_activity WHERE " +
                                 store::testing::sessions_of_process(gateway.pid()));
  const auto lock_backend =
      server.ask("SELECT pid FROM pg_stat_activity WHERE " + lock_session_of(gateway.pid()));
  ASSERT_TRUE(former.has_value() && lock_backend.has_value()) << server.error();
  relay.pause();  // no connection of the gateway's reaches the pooler from here
  relay.vanish();
  // Each handed back to the pooler, reset (so no longer named), or closed by it (one that was
  // answering a statement).
  const std::string left = "SELECT count(*) FROM pg_stat_activity WHERE pid IN (" + *former +
                           ") AND application_name <> ''";
  ASSERT_TRUE(until_true([&] { return server.ask(left) == "0"; }))
      << "the pooler kept the gateway's sessions\n"
      << pooler.log();
  const std::string handed_over =
      "," +
      server
          .ask("SELECT string_agg(pid::text, ',') FROM pg_stat_activity WHERE pid IN (" + *former +
               ")")
          .value_or("") +
      ",";
  const auto handed = static_cast<size_t>(std::ranges::count(handed_over, ',')) - 1;
  // Clients of the test's own until each such session is one's.
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<Client*> given;
  Client* on_lock_backend = nullptr;
  for (int i = 0; i < 50 && given.size() < handed; ++i) {
    clients.push_back(std::make_unique<Client>(pooled));
    const auto pid = clients.back()->ask("SELECT pg_backend_pid()");
    if (pid && handed_over.find("," + *pid + ",") != std::string::npos) {
      given.push_back(clients.back().get());
      if (*pid == *lock_backend) on_lock_backend = given.back();
    }
  }
  ASSERT_EQ(given.size(), handed) << "not every one of " << handed_over << " was given to a client";
  // The client on the lock's former session takes the gateway's lock, as another gateway would.
  const std::string lock_key = "hashtext('quor-gateway'), hashtext(current_schema())";
  if (on_lock_backend != nullptr) {
    ASSERT_EQ(on_lock_backend->ask("SELECT pg_try_advisory_lock(" + lock_key + ")"), "t");
  }

  relay.resume();
  // The gateway finds its connections gone and replaces them; the lock's holder is then that
  // client: another's, never ended, until it lets go.
  if (on_lock_backend != nullptr) {
    EXPECT_TRUE(until_true([&] {
      return contains(gateway.err(), "another quor-gateway now holds the PostgreSQL database " +
                                         db.name() + " (schema public)");
    })) << gateway.err();
    EXPECT_EQ(write_status(gateway.port()), 503);
    EXPECT_EQ(on_lock_backend->ask("SELECT pg_advisory_unlock(" + lock_key + ")"), "t")
        << on_lock_backend->error();
  }
  EXPECT_TRUE(until_true([&] { return contains(gateway.err(), "is taken again; writes go on"); }))
      << gateway.err();
  EXPECT_LT(until_a_write_is_answered(gateway.port(), answered), seconds(60)) << gateway.err();
  decide_three(gateway.port(), answered);
  expect_nothing_lost(gateway.port(), answered, kLockTestSecret);
  for (Client* client : given) EXPECT_EQ(client->ask("SELECT 1"), "1") << client->error();
  EXPECT_EQ(server.ask(lock_holders), "1");
}

// The session holding the lock of the gateway `pid` at `server`, as its process id and start
// (a process id alone may be another's later); nothing when none holds it.
std::optional<std::string> lock_session(const PacketDroppingPostgres& server, pid_t pid) {
  return server.ask("SELECT pid || ' ' || backend_start FROM pg_stat_activity WHERE " +
                    lock_session_of(pid));
}

// Whether the session `session` (as lock_session gives it) still lives at `server`.
bool session_lives(const PacketDroppingPostgres& server, const std::string& session) {
  return server.ask("SELECT count(*) FROM pg_stat_activity WHERE pid || ' ' || backend_start = '" +
                    session + "'") == "1";
}

// The network between the gateway and the server drops every packet, closing nothing, for
// longer than either side waits for the other; 4 agents write throughout. The gateway answers
// 503 while it lasts; the server ends the gateway's sessions on its own (the gateway asks for
// the server's keepalives and user time-out: about 8 s), so the session the gateway gave up does
// not keep the lock: the network carries packets again only once the server has ended it, which
// a server without those settings would not do for hours. Writes answer 200 again within 30 s,
// and one chain holds every decision answered 200.
TEST(LockSessionProcess, ANetworkThatDropsEveryPacketLeavesNoLockBehind) {
  PacketDroppingPostgres server;
  if (!server.available()) GTEST_SKIP() << server.why();
  GatewayProcess gateway(QUOR_GATEWAY_BINARY, {}, gateway_on_postgres(server.url()));
  ASSERT_TRUE(gateway.wait_ready()) << gateway.err();
  std::set<std::string> answered;
  decide_three(gateway.port(), answered);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const std::string sessions =
      "SELECT count(*) FROM pg_stat_activity WHERE " + lock_session_of(gateway.pid());
  ASSERT_EQ(server.ask(sessions), std::optional<std::string>("1"));

  Writers writers(gateway.port(), 4);
  ASSERT_TRUE(writers.wait_answered(20, seconds(60)));
  ASSERT_TRUE(server.drop());
  const auto dropped = std::chrono::steady_clock::now();
  EXPECT_TRUE(until_true([&] { return write_status(gateway.port()) == 503; }, seconds(60)))
      << gateway.err();
  EXPECT_EQ(statuses_until(gateway.port(), [&] { return server.ask(sessions) == "0"; }),
            std::set<int>{503})
      << "while the network drops every packet";
  const auto ended = std::chrono::steady_clock::now() - dropped;
  EXPECT_EQ(server.ask(sessions), "0") << "the server kept the session given up";

  ASSERT_TRUE(server.carry());
  const auto resumed = until_a_write_is_answered(gateway.port(), answered);
  EXPECT_LT(resumed, seconds(30)) << gateway.err();
  std::cout << "the server had ended the gateway's sessions "
            << std::chrono::duration_cast<std::chrono::milliseconds>(ended).count()
            << " ms after the network dropped its packets; writes answered 200 again "
            << std::chrono::duration_cast<std::chrono::milliseconds>(resumed).count()
            << " ms after it carried them again\n";

  const size_t before = writers.answered().size();
  EXPECT_TRUE(writers.wait_answered(before + 20, seconds(60))) << gateway.err();
  writers.stop();
  const auto ids = writers.answered();
  answered.insert(ids.begin(), ids.end());
  expect_nothing_lost(gateway.port(), answered, kLockTestSecret);
}

// Until a write was answered 503, and then until this machine has given up every connection the
// gateway had to `server` (about 8 s: none can carry a byte when the network does again), the
// network drops every packet; writes sent meanwhile are all answered 503.
void drop_until_given_up(PacketDroppingPostgres& server, const GatewayProcess& gateway) {
  ASSERT_TRUE(server.drop());
  EXPECT_TRUE(until_true([&] { return write_status(gateway.port()) == 503; }, seconds(60)))
      << gateway.err();
  EXPECT_EQ(statuses_until(gateway.port(), [&] { return server.connections_kept() == 0; }),
            std::set<int>{503})
      << "while the network drops every packet";
  EXPECT_EQ(server.connections_kept(), 0u);
}

// The server sits behind a relay (a proxy) or a session pooler, whose link to the gateway drops
// every packet while 4 agents write, until the gateway has given its connections up. The gateway
// answers 503, while the server, whose keepalives reach the live relay, keeps its lock session
// and the lock. A second gateway started meanwhile (over the server's Unix socket) is refused and
// ends nothing. Once the network carries packets again the gateway ends its previous session
// itself and takes the lock: writes answer 200 within seconds, and one chain holds every
// decision answered 200. A second gateway started then is refused too, and the first's session
// stays.
class LockSessionBehind : public ::testing::TestWithParam<PacketDroppingPostgres::Path> {};

TEST_P(LockSessionBehind, TheGatewayEndsItsOwnSessionGivenUpAfterANetworkDrop) {
  PacketDroppingPostgres server(GetParam());
  if (!server.available()) GTEST_SKIP() << server.why();
  GatewayProcess gateway(QUOR_GATEWAY_BINARY, {}, gateway_on_postgres(server.url()));
  ASSERT_TRUE(gateway.wait_ready()) << gateway.err();
  std::set<std::string> answered;
  decide_three(gateway.port(), answered);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const auto given_up = lock_session(server, gateway.pid());
  ASSERT_TRUE(given_up.has_value());
  const auto refused_second = [&] {
    GatewayProcess second(QUOR_GATEWAY_BINARY, {}, gateway_on_postgres(server.local_url()));
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_TRUE(contains(second.err(), "Error: another quor-gateway (process " +
                                           std::to_string(gateway.pid()) +
                                           ") is already running on the PostgreSQL database "))
        << second.err();
  };

  Writers writers(gateway.port(), 4);
  ASSERT_TRUE(writers.wait_answered(20, seconds(60)));
  drop_until_given_up(server, gateway);
  refused_second();
  EXPECT_TRUE(session_lives(server, *given_up))
      << "the server ended the session given up by itself";

  ASSERT_TRUE(server.carry());
  const auto resumed = until_a_write_is_answered(gateway.port(), answered);
  EXPECT_LT(resumed, seconds(30)) << gateway.err();
  std::cout << "writes answered 200 again "
            << std::chrono::duration_cast<std::chrono::milliseconds>(resumed).count()
            << " ms after the network carried packets again\n";
  EXPECT_TRUE(contains(gateway.err(),
                       " was still held by this gateway's previous session, which the server had "
                       "not ended; this gateway ended it\n"))
      << gateway.err();
  EXPECT_FALSE(session_lives(server, *given_up));
  const auto holding = lock_session(server, gateway.pid());
  ASSERT_TRUE(holding.has_value());
  refused_second();
  EXPECT_TRUE(session_lives(server, *holding)) << "the second gateway ended the first's session";

  const size_t before = writers.answered().size();
  EXPECT_TRUE(writers.wait_answered(before + 20, seconds(60))) << gateway.err();
  writers.stop();
  const auto ids = writers.answered();
  answered.insert(ids.begin(), ids.end());
  expect_nothing_lost(gateway.port(), answered, kLockTestSecret);
  EXPECT_EQ(lock_session(server, gateway.pid()), holding);
}

INSTANTIATE_TEST_SUITE_P(Paths, LockSessionBehind,
                         ::testing::Values(PacketDroppingPostgres::Path::kThroughRelay,
                                           PacketDroppingPostgres::Path::kThroughPooler),
                         [](const auto& info) {
                           return info.param == PacketDroppingPostgres::Path::kThroughRelay
                                      ? "Relay"
                                      : "Pooler";
                         });

// The gateway is killed (SIGKILL) while the network behind a relay drops every packet: nothing
// of its end reaches the server, and the relay keeps its sessions, the lock's among them. Once
// the network carries packets again, a new gateway started on this machine finds the lock held
// by a gateway process of this machine that has ended: it ends that process's sessions, takes
// the lock and answers 200, and one chain holds every decision either answered 200.
TEST(LockSessionProcess, AGatewayKilledDuringANetworkDropBehindARelayIsFollowedByTheNext) {
  PacketDroppingPostgres server(PacketDroppingPostgres::Path::kThroughRelay);
  if (!server.available()) GTEST_SKIP() << server.why();
  GatewayProcess first(QUOR_GATEWAY_BINARY, {}, gateway_on_postgres(server.url()));
  ASSERT_TRUE(first.wait_ready()) << first.err();
  std::set<std::string> answered;
  decide_three(first.port(), answered);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const auto kept = lock_session(server, first.pid());
  ASSERT_TRUE(kept.has_value());
  {
    Writers writers(first.port(), 4);
    ASSERT_TRUE(writers.wait_answered(20, seconds(60)));
    ASSERT_TRUE(server.drop());
    EXPECT_TRUE(until_true([&] { return write_status(first.port()) == 503; }, seconds(60)))
        << first.err();
    first.kill(SIGKILL);
    writers.stop();
    const auto ids = writers.answered();
    answered.insert(ids.begin(), ids.end());
  }
  // Until this machine has given up the killed gateway's connections (their user time-out).
  EXPECT_TRUE(until_true([&] { return server.connections_kept() == 0; }, seconds(120)));
  ASSERT_TRUE(server.carry());
  ASSERT_TRUE(session_lives(server, *kept)) << "the server ended the killed gateway's session";

  GatewayProcess next(QUOR_GATEWAY_BINARY, {}, gateway_on_postgres(server.url()));
  ASSERT_TRUE(next.wait_ready()) << next.err();
  EXPECT_TRUE(contains(next.err(), " was held by quor-gateway process " +
                                       std::to_string(first.pid()) +
                                       ", which no longer runs on this machine; this gateway "
                                       "ended its sessions at the server\n"))
      << next.err();
  EXPECT_LT(until_a_write_is_answered(next.port(), answered), seconds(60)) << next.err();
  decide_three(next.port(), answered);
  EXPECT_EQ(server.ask("SELECT count(*) FROM pg_stat_activity WHERE " +
                       store::testing::sessions_of_process(first.pid())),
            "0");
  expect_nothing_lost(next.port(), answered, kLockTestSecret);
}

// The first gateway reaches the server through a relay that then makes its lock session
// half-open: the server ends the session and lets go of the lock, the gateway's socket stays
// open and silent. A second gateway starting now takes the lock; both are sent writes at once.
// The first then answers 503 (it learns that another gateway writes: the chain head moved under
// it, or its lock session stopped answering), and the export is one chain holding every decision
// answered 200. When the first has taken its lock again before the second asked for it, the
// second is refused instead.
TEST(LockSessionProcess, AHalfOpenLockSessionLeavesOneChain) {
  store::testing::require_postgres();
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
  store::testing::TestDatabase db(store::testing::BackendKind::kPostgres);
  const auto server_port = store::testing::postgres_url_port(db.location());
  ASSERT_TRUE(server_port.has_value()) << db.location();
  TcpRelay relay(*server_port);
  ASSERT_NE(relay.port(), 0);

  GatewayProcess first(
      QUOR_GATEWAY_BINARY, {},
      gateway_on_postgres(store::testing::postgres_url_with_port(db.location(), relay.port())));
  ASSERT_TRUE(first.wait_ready()) << first.err();
  std::set<std::string> answered;
  decide_three(first.port(), answered);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());

  const std::string session = lock_session_of(first.pid());
  const auto client_port =
      db.raw_query("SELECT client_port FROM pg_stat_activity WHERE " + session);
  ASSERT_EQ(client_port.size(), 1u) << "the lock's session";
  ASSERT_TRUE(relay.half_open(static_cast<uint16_t>(std::stoi(client_port[0]))));
  // The server ends the session once it sees its client go, and the lock with it.
  ASSERT_TRUE(until_true([&] {
    return db.raw_query("SELECT count(*) FROM pg_stat_activity WHERE " + session) ==
           std::vector<std::string>{"0"};
  }));

  GatewayProcess second(QUOR_GATEWAY_BINARY, {}, gateway_on_postgres(db.location()));
  if (second.wait_ready()) {
    std::set<std::string> first_statuses;
    bool refused = false;
    {
      Writers on_first(first.port(), 4);
      Writers on_second(second.port(), 4);
      EXPECT_TRUE(on_second.wait_answered(40, seconds(120)));
      refused = until_true([&] {
        const auto answer = post_read_attempt(first.port());
        if (!answer || (answer->status != 200 && answer->status != 503)) {
          first_statuses.insert(answer ? std::to_string(answer->status) + " " + answer->body
                                       : "no answer");
        }
        return answer && answer->status == 503;
      });
      on_first.stop();
      on_second.stop();
      for (auto* writers : {&on_first, &on_second}) {
        const auto ids = writers->answered();
        answered.insert(ids.begin(), ids.end());
      }
    }
    EXPECT_TRUE(refused) << "the first gateway went on writing beside the second";
    EXPECT_EQ(first_statuses, std::set<std::string>()) << "answers but 200 and 503";
    EXPECT_TRUE(until_true([&] {
      return contains(first.err(), "another quor-gateway now holds the PostgreSQL database ");
    })) << first.err();
    expect_nothing_lost(second.port(), answered, kLockTestSecret);
  } else {
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_TRUE(contains(second.err(), "is already running on the PostgreSQL database "))
        << second.err();
    EXPECT_TRUE(until_true([&] {
      const auto answer = post_read_attempt(first.port());
      if (answer && answer->status == 200) answered.insert(answered_attempt_id(*answer));
      return answer && answer->status == 200;
    }));
    expect_nothing_lost(first.port(), answered, kLockTestSecret);
  }
}

// The server goes silent under the gateway (it stops answering while a write waits on it) and is
// then gone without a word (a crashed host, a network that stopped carrying its packets: nothing
// closes the gateway's connections). The waiting write answers 503 within seconds, not after the
// statement time-out (30 s): every connection of the gateway carries TCP keepalives. Once the
// server answers again, writes go on, and one chain holds every decision answered 200.
TEST(LockSessionProcess, ASilentServerIsNoticedWithinSecondsAndWritesGoOnAfterIt) {
  store::testing::require_postgres();
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
  store::testing::TestDatabase db(store::testing::BackendKind::kPostgres);
  const auto server_port = store::testing::postgres_url_port(db.location());
  ASSERT_TRUE(server_port.has_value()) << db.location();
  TcpRelay relay(*server_port);
  ASSERT_NE(relay.port(), 0);
  GatewayProcess gateway(
      QUOR_GATEWAY_BINARY, {},
      gateway_on_postgres(store::testing::postgres_url_with_port(db.location(), relay.port())));
  ASSERT_TRUE(gateway.wait_ready()) << gateway.err();
  std::set<std::string> answered;
  decide_three(gateway.port(), answered);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  // The lock's session asks the server every second: its bytes are not the write's.
  const auto lock_port = db.raw_query("SELECT client_port FROM pg_stat_activity WHERE " +
                                      lock_session_of(gateway.pid()));
  ASSERT_EQ(lock_port.size(), 1u) << "the lock's session";

  relay.pause();
  // Answered at the latest after the statement time-out (30 s).
  auto waiting = std::async(std::launch::async,
                            [&] { return post_read_attempt(gateway.port(), seconds(60)); });
  ASSERT_TRUE(until_true([&] {
    return relay.unread_from_clients(static_cast<uint16_t>(std::stoi(lock_port[0]))) > 0;
  })) << "the write never reached the server";
  if (!relay.vanish()) {
    GTEST_SKIP() << "dropping a connection without a word (TCP_REPAIR) needs CAP_NET_ADMIN";
  }
  const auto gone = std::chrono::steady_clock::now();
  const auto refused = waiting.get();
  const auto waited = std::chrono::steady_clock::now() - gone;
  ASSERT_TRUE(refused.has_value()) << gateway.err();
  EXPECT_EQ(refused->status, 503) << refused->body;
  // Keepalives end the connection after about 5 + 3 s without an answer; the statement time-out
  // would take 30 s.
  EXPECT_LT(waited, seconds(20));

  relay.resume();
  EXPECT_TRUE(until_true([&] {
    const auto answer = post_read_attempt(gateway.port());
    if (answer && answer->status == 200) answered.insert(answered_attempt_id(*answer));
    return answer && answer->status == 200;
  })) << gateway.err();
  expect_nothing_lost(gateway.port(), answered, kLockTestSecret);
}

// The lock's session terminated from SQL while 8 agents write: the gateway holds writes until it
// has taken the lock again on a new session, then goes on; one chain holds every decision it
// answered 200.
TEST(LockSessionProcess, ALockSessionKilledUnderLoadLeavesOneChain) {
  store::testing::require_postgres();
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
  store::testing::TestDatabase db(store::testing::BackendKind::kPostgres);
  GatewayProcess gateway(QUOR_GATEWAY_BINARY, {}, gateway_on_postgres(db.location()));
  ASSERT_TRUE(gateway.wait_ready()) << gateway.err();

  Writers writers(gateway.port(), 8);
  ASSERT_TRUE(writers.wait_answered(20, seconds(120)));
  const std::string session = lock_session_of(gateway.pid());
  ASSERT_EQ(db.raw_query("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE " +
                         session),
            std::vector<std::string>{"1"});
  EXPECT_TRUE(until_true([&] { return contains(gateway.err(), "is taken again; writes go on"); }))
      << gateway.err();
  const size_t before = writers.answered().size();
  EXPECT_TRUE(writers.wait_answered(before + 20, seconds(120))) << "nothing answered since";
  writers.stop();
  EXPECT_TRUE(contains(gateway.err(), " was lost; every write is refused until it is taken again"))
      << gateway.err();
  expect_nothing_lost(gateway.port(), writers.answered(), kLockTestSecret);
}

}  // namespace
}  // namespace quor::test_support
