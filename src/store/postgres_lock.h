#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "store/error.h"
#include "store/postgres_backend.h"
#include "store/write_stop.h"

namespace quor::store {

// One gateway per PostgreSQL database and schema. Every receipt links to the chain head its
// gateway read; two gateways appending to one chain at once would fork it. The first gateway
// holds a session advisory lock for its whole life, keyed by the schema its tables live in
// (advisory locks are per database), on a connection of its own: the store's connection
// reconnects when broken, which would drop a session lock without a word.
//
// The lock goes with its session: when the gateway ends, however it ends, the server releases
// it once it sees the connection closed. When the session breaks while the gateway runs (the
// server restarted, the session was ended), the lock is lost and another gateway could take
// it: the guard then holds every write of the store (WriteStop::hold, kUnavailable) until it has
// taken the lock again on a new connection. A session can also end without a word reaching the
// gateway (the server crashed or failed over, a NAT forgot the connection: the socket still looks
// open), so every kProbeEvery the guard asks the session whether it holds the lock, and a
// session that does not answer yes within kProbeDeadline counts as lost; TCP keepalives and a
// user time-out (PostgresConnection::kDeadPeerSettings, as on every connection of the store,
// unless the URL sets them) end a dead connection also while nothing is asked. Until the guard
// knows, another gateway may already hold the lock: the store's fence (Store::move_chain_head)
// keeps the two off one chain meanwhile, and when it finds that another gateway wrote it doubts
// the lock and holds every write (WriteStop::doubt_lock). The guard then asks its session at
// once: when it still holds the lock, the other gateway was the one without it, and writes go on
// (each transaction reads the chain's head anew); else the lock is lost as above.
//
// Each session names itself as every session of this gateway does (store/postgres_session_name.h:
// the process's id, machine and start, and a token of the session's own), so that a refused
// gateway can name the holder's process, and tell whether that process has ended.
//
// A network that drops every packet leaves the server unaware that the gateway gave its session
// up: the session keeps the lock until the server's keepalives and user time-out end it (set on
// every connection, PostgresConnection::kServerDeadPeerOptions: about 8 s), or, behind a relay
// (a pooler or proxy) that is alive and answers them, for as long as the relay keeps it open.
// When the guard finds the lock held by the session it gave up (known by the server's process id
// for it, that process's start and the session's name, all kept), it ends that session
// (pg_terminate_backend, which a role may call on its own sessions) and takes the lock; in the one
// statement that ends it, the session must still bear its name and hold the lock, so a backend
// that a pooler has reset and handed to another client (another gateway included) is never
// ended. Where the server refuses to end it, the guard says so once and keeps trying each kRetry,
// so writes go on once the server has ended it. A lock held by any other session is another
// gateway's, and is never taken or ended by the guard.
//
// At start, a lock still held after the grace by a gateway process of this machine (same boot,
// same pid namespace) that has ended is its crashed predecessor's, whose sessions a relay or a
// network that dropped its packets kept from the server: every session of that process is ended
// and the lock taken. A holder that runs, that ran on another machine or in another container,
// or whose name does not tell, is refused, with the statement that ends its sessions by hand.
class PostgresLock {
 public:
  static constexpr std::chrono::milliseconds kRetry{1000};  // between attempts to take it again
  static constexpr std::chrono::milliseconds kProbeEvery{1000};
  static constexpr std::chrono::milliseconds kProbeDeadline{4000};

  // Where the lock is: the server's names for the database and the schema.
  struct Place {
    std::string database;
    std::string schema;
  };
  // What an attempt to take the lock found: the lock (null when another session holds it),
  // its place, the process id its holder named, when it can be read, and a statement that ends
  // the holder's sessions (for an operator who knows that holder has ended; empty when none
  // was found).
  struct Outcome {
    std::unique_ptr<PostgresLock> lock;
    Place place;
    std::optional<long> holder;
    std::string end_by_hand;
  };

  // Connects to `url` (as Store::open_postgres: a bad URL or an unreachable server fails, with
  // no part of the password in the text) and tries to take the lock. While another session
  // holds it, tries again for up to `grace` (a gateway that just ended leaves its session to
  // the server for a moment), then ends a crashed predecessor's sessions as above.
  // `default_options` as for PostgresConnection::connect, also when the guard connects again.
  static Result<Outcome> acquire(const std::string& url, std::chrono::milliseconds timeout,
                                 std::chrono::milliseconds grace,
                                 std::string_view default_options = {});

  PostgresLock(const PostgresLock&) = delete;
  PostgresLock& operator=(const PostgresLock&) = delete;
  // Ends the guard; closing the connection releases the lock.
  ~PostgresLock();

  // Starts the guard thread over `stop`'s writes (once).
  void guard(std::shared_ptr<WriteStop> stop);
  // Whether the lock is held now (false from the break until it is taken again).
  bool held() const { return held_.load(std::memory_order_acquire); }

 private:
  PostgresLock(std::string url, std::string default_options, std::chrono::milliseconds timeout,
               PostgresConnection connection, Place place,
               PostgresConnection::ServerSession session);
  void run_guard();
  // Waits until the wake pipe or `fd` is readable, or `timeout` (negative: no limit). False
  // when the lock is being destroyed.
  bool wait(int fd, int timeout_ms);
  // Whether the session is open and answers within kProbeDeadline that it holds the lock.
  bool still_held();
  // Drops the session and holds every write with `text`, said on the log.
  void lost(const std::string& text);
  void retake();
  // What became of the session given up, asked to end on `connection`.
  enum class Ending {
    kEnded,    // it was signalled, and lets go of the lock as it exits
    kGone,     // it had ended, or the connection broke: the next attempt tells
    kRefused,  // the server refused to end it (said once)
    kNotOurs,  // it is another session now (a process id taken again, a backend handed over)
  };
  Ending end_given_up(PostgresConnection& connection);
  // Who holds the lock while this gateway cannot take it again, as last said on the log.
  enum class HolderSaid { kNothing, kOursEnded, kOursRefused, kAnother };
  // Says `text` on the log unless `said` was the last thing said of the holder.
  void say(HolderSaid said, const std::string& text);

  const std::string url_;
  const std::string default_options_;
  const std::chrono::milliseconds timeout_;
  std::optional<PostgresConnection> connection_;  // the guard thread's, once started
  const Place place_;
  std::shared_ptr<WriteStop> stop_;
  std::atomic<bool> held_{true};
  std::atomic<bool> stopping_{false};
  int wake_[2] = {-1, -1};  // a pipe: the destructor writes, the guard wakes
  // The session that holds (or last held) the lock: its process id, start and name tell it
  // from a later one.
  PostgresConnection::ServerSession session_;
  HolderSaid holder_said_ = HolderSaid::kNothing;
  std::thread guard_;
};

}  // namespace quor::store
