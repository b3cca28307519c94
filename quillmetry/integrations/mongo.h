// mongo.h
//
// MongoDriverIntegration ("mongo_driver") over the MongoDB C driver's command monitoring. The
// driver takes its monitoring callbacks per client or per pool, never process-wide, so the host
// attaches the process's one QuillCommandListener to each client or pool it makes
// (attach_command_listener). While the integration is live (installed through the facade) every
// command the driver monitors leaves a `db` breadcrumb:
//   done     "MongoDB {command}" + " ({collection})" + " [{ms}ms]"      level "info"
//   failed   "MongoDB {command} [FAILED]" + " ({ms}ms)"                 level "error"
// The done breadcrumb carries the command document as JSON text (db.statement, 500 characters
// plus "..."), without the driver's bookkeeping keys and, unless the live integration's
// sanitize_queries is false, sanitised (command_statement). The driver redacts its own
// handshake and authentication commands before the listener sees them.
//
// The driver hands a command's outcome events neither the command nor its database, so started
// keeps them, with the start time, until the outcome arrives. The driver's request ids count per
// client and a command's events all arrive on the thread that runs it, so pending commands are
// keyed by thread and request id; at most kMaxPendingCommands wait at once (the oldest is
// dropped first), so commands whose outcome never comes cannot grow the table without bound.
// Thread safety: the listener may be called from any number of threads at once.
#pragma once

#include <mongoc/mongoc.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "quillmetry/integrations.h"

namespace quillmetry::integrations {

class MongoDriverIntegration final : public Integration {
 public:
  // capture_queries is kept as given and read by nothing.
  explicit MongoDriverIntegration(bool sanitize_queries = true, bool capture_queries = true);
  void setup_once() override;
  bool sanitize_queries() const { return sanitize_queries_; }

 private:
  bool sanitize_queries_;
};

inline constexpr std::size_t kMongoStatementLength = 500;
inline constexpr std::size_t kMaxPendingCommands = 1024;

// What started remembers of a command until its outcome.
struct PendingCommand {
  std::chrono::steady_clock::time_point start{};
  std::string database;
  std::optional<std::string> collection;
  std::string statement;
};

// The commands between started and their outcome, keyed by (thread, request id), oldest dropped
// when full. Thread-safe.
class PendingCommands final {
 public:
  explicit PendingCommands(std::size_t capacity = kMaxPendingCommands) : capacity_(capacity) {}
  void put(std::thread::id thread, std::int64_t request_id, PendingCommand command);
  // Takes and forgets the entry; none when there is none.
  std::optional<PendingCommand> take(std::thread::id thread, std::int64_t request_id);
  std::size_t size() const;

 private:
  using Key = std::pair<std::thread::id, std::int64_t>;
  struct Entry {
    PendingCommand command;
    std::uint64_t order = 0;
  };
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::map<Key, Entry> entries_;  // guarded by mu_
  std::uint64_t next_order_ = 0;  // guarded by mu_
};

class QuillCommandListener final {
 public:
  void started(const mongoc_apm_command_started_t* event);
  void succeeded(const mongoc_apm_command_succeeded_t* event);
  void failed(const mongoc_apm_command_failed_t* event);

  std::size_t pending() const { return pending_.size(); }

 private:
  PendingCommands pending_;
};

// The process's one listener.
QuillCommandListener& command_listener();

// Sets the listener as the monitoring callbacks of `client` (replacing callbacks set before) or
// of `pool` (before its first client is popped). False when the driver refuses, as it does for
// a client popped from a pool: attach the pool instead.
bool attach_command_listener(mongoc_client_t* client);
bool attach_command_listener(mongoc_client_pool_t* pool);

// --- the rules (also for tests) ---

// The command as db.statement records it: the document without "$db", "$clusterTime",
// "$signature" and "lsid", sanitised when `sanitize` is true, as JSON text with ", " and ": "
// separators and every character outside printable ASCII \u-escaped; values without a JSON form
// as their text (an ObjectId as its 24 hex digits, a date as "YYYY-MM-DD HH:MM:SS[.ffffff]",
// binary data as b'...', a regex as Regex('pattern', flags), a timestamp as
// Timestamp(time, increment), a decimal as its digits). Cut to `limit` characters plus "...".
// Sanitising, key by key: the 17 safe attributes stay; "update" stays when the command has no
// "findAndModify"; "documents" holding an array becomes "[{n} documents]"; "filter", "query"
// and "update" holding a document keep their keys with every value "***"; "pipeline" holding an
// array becomes "[{n} stages]"; those five keys keep other values as they are; every other
// key's value becomes "***REDACTED***".
std::string command_statement(const bson_t* command, bool sanitize,
                              std::size_t limit = kMongoStatementLength);
// The collection a command names: the value of its first key when that is a non-empty string.
std::optional<std::string> command_collection(const bson_t* command);
bool is_safe_command_attribute(std::string_view key);

// Enables the integration: the client's start installs it with query sanitising.
void provide_mongo_driver();

}  // namespace quillmetry::integrations
