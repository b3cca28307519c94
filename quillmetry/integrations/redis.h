// redis.h
//
// RedisIntegration ("redis") over hiredis. hiredis has no hooks, so the host uses RedisClient,
// an instrumented client with hiredis's own calls: command() over redisCommandArgv and
// Pipeline::execute() over redisAppendCommandArgv and redisGetReply. While the integration is
// live (installed through the facade) every command and pipeline leaves a breadcrumb:
//   "Redis {COMMAND}" + " ({key})" + " [{ms}ms]" + " [FAILED]" on error
// category "cache" for the cache commands, else "db"; the arguments of the safe commands only.
// The client's result and errors reach the caller unchanged; a failed call (a transport failure
// or an error reply) is recorded first and then thrown as RedisError.
// Thread safety: one RedisClient per thread (hiredis contexts are not shared).
#pragma once

#include <hiredis/hiredis.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quillmetry/integrations.h"

namespace quillmetry::integrations {

class RedisError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class RedisIntegration final : public Integration {
 public:
  // Options kept as given and read by nothing: max_data_size (100), cache_prefixes (empty).
  explicit RedisIntegration(int max_data_size = 100, std::vector<std::string> cache_prefixes = {});
  void setup_once() override;
};

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

class RedisClient final {
 public:
  // Connects to host:port and selects `db` when it is not 0; throws RedisError.
  RedisClient(std::string host, int port, int db = 0,
              std::chrono::milliseconds timeout = std::chrono::seconds(5));
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // One command: argv[0] is the command.
  Reply command(const std::vector<std::string>& argv);

  class Pipeline {
   public:
    Pipeline& queue(std::vector<std::string> argv);
    std::size_t size() const { return queued_.size(); }
    // Sends every queued command, then reads each reply; the queue is empty afterwards.
    std::vector<Reply> execute();

   private:
    friend class RedisClient;
    explicit Pipeline(RedisClient& client) : client_(client) {}
    RedisClient& client_;
    std::vector<std::vector<std::string>> queued_;
  };
  Pipeline pipeline() { return Pipeline(*this); }

 private:
  void record(std::string_view command, const std::vector<std::string>& args, double seconds,
              const std::string* error) const;

  std::string host_;
  int port_;
  int db_;
  redisContext* context_ = nullptr;
};

// --- the rules (also for tests) ---
bool is_cache_command(std::string_view upper);
bool is_safe_command(std::string_view upper);
// The recorded arguments: the first 5, each cut to 50 characters plus "...", then "...+{n} more".
std::vector<std::string> recorded_redis_args(const std::vector<std::string>& args);
// The breadcrumb message of a command.
std::string redis_message(std::string_view upper, const std::vector<std::string>& args, double ms,
                          bool failed);
// The whole milliseconds of a message: rounded half to even, none (-1) when zero.
long long message_millis(double ms);

// Enables the integration: the client's start installs it (max_data_size 100).
void provide_redis();

}  // namespace quillmetry::integrations
