// mongo_responder.h
//
// MongoResponder: a small MongoDB wire-protocol server on a free loopback port, so tests run the
// real C driver (its connection, handshake, sessions and command monitoring) where no database
// server can be installed. It speaks OP_MSG: the message header, the flag bits (checksumPresent:
// the trailing checksum is skipped; moreToCome: no reply; any other required bit closes the
// connection, as a server does), one section of kind 0 (the body) and any sections of kind 1
// (document sequences, merged into the body as arrays under their identifier). The legacy
// OP_QUERY is answered with OP_REPLY for the handshake only, as drivers open connections with it.
// Commands (the first key of the body; the database from "$db"):
//   hello, isMaster, ismaster   a standalone writable server: wire versions 0 to 17, sessions
//                               (logicalSessionTimeoutMinutes 30), a connectionId per connection
//   ping, endSessions           {ok: 1}
//   insert                      keeps the documents under the namespace; {n, ok: 1}
//   find                        the namespace's documents in insertion order (filters are not
//                               evaluated; a positive limit is), as a cursor's firstBatch with id 0
//   drop                        forgets the namespace; a namespace that holds nothing fails with
//                               {ok: 0, errmsg: "ns not found", code: 26, codeName}
//   anything else               {ok: 0, errmsg: "no such command: '{name}'", code: 59, codeName}
// Thread safety: one thread per connection; the accessors may be called from any thread.
// The destructor closes every connection and joins its threads.
#pragma once

#include <bson/bson.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corvane_test {

// Owns one bson_t (a unique_ptr of it would drop the type's alignment attribute).
class Doc {
 public:
  Doc() = default;
  explicit Doc(bson_t* b) : b_(b) {}
  Doc(Doc&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
  Doc& operator=(Doc&& o) noexcept {
    std::swap(b_, o.b_);
    return *this;
  }
  ~Doc() {
    if (b_ != nullptr) bson_destroy(b_);
  }
  bson_t* get() const { return b_; }
  void reset(bson_t* b) { *this = Doc(b); }
  explicit operator bool() const { return b_ != nullptr; }

 private:
  bson_t* b_ = nullptr;
};

class MongoResponder final {
 public:
  MongoResponder();
  ~MongoResponder();
  MongoResponder(const MongoResponder&) = delete;
  MongoResponder& operator=(const MongoResponder&) = delete;

  int port() const { return port_; }
  // A connection string for the responder: no retries of reads or writes, short time-outs.
  std::string uri() const;
  // The names of the commands received over OP_MSG, in order.
  std::vector<std::string> commands() const;
  // Connections accepted so far.
  int connections() const { return connections_.load(); }

 private:
  void accept_loop();
  void serve(int fd, int connection_id);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> next_request_id_{1};
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::vector<int> client_fds_;              // guarded by mu_
  std::vector<std::thread> client_threads_;  // guarded by mu_
  std::vector<std::string> commands_;        // guarded by mu_
  // Each namespace's documents, as BSON bytes.
  std::map<std::string, std::vector<std::string>> namespaces_;  // guarded by mu_
};

}  // namespace corvane_test
