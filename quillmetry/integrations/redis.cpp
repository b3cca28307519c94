/*
 * Turns Redis calls made through hiredis into breadcrumbs. RedisClient::command and
 * Pipeline::execute time each call and pass the name, arguments, duration and any error to record.
 * record builds the data and the message from the rule functions here. It does nothing until
 * RedisIntegration::setup_once sets the process-wide g_installed flag, and provide_redis registers
 * the factory that leads there. A failure is recorded first and then thrown as RedisError.
 */
#include "quillmetry/integrations/redis.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cfenv>
#include <cmath>

#include "base/utf8.h"
#include "quillmetry/quillmetry.h"

namespace quillmetry::integrations {
namespace {

// Commands whose breadcrumbs get category "cache"; every other command, PIPELINE included, gets
// "db". Entries are matched exactly against upper-case names.
constexpr std::array<std::string_view, 15> kCacheCommands = {
    "DEL",   "GET",   "SET",    "TTL",    "DECR",   "INCR",   "MGET",  "MSET",
    "SETEX", "SETNX", "DECRBY", "EXISTS", "EXPIRE", "GETSET", "INCRBY"};
// Only these commands get db.redis.args. Writes such as SET and HSET are absent, so their values
// are never stored.
constexpr std::array<std::string_view, 28> kSafeCommands = {
    "DEL",    "GET",    "TTL",     "HGET",    "HLEN",     "KEYS",      "LLEN",
    "MGET",   "PTTL",   "SCAN",    "TYPE",    "HKEYS",    "HMGET",     "SCARD",
    "ZCARD",  "ZRANK",  "EXISTS",  "EXPIRE",  "LINDEX",   "LRANGE",    "UNLINK",
    "ZCOUNT", "ZSCORE", "HEXISTS", "PEXPIRE", "SMEMBERS", "RANDOMKEY", "SISMEMBER"};
constexpr std::array<std::string_view, 5> kKeyInMessage = {"GET", "SET", "DEL", "HGET", "HSET"};

// Set by setup_once and read by every record call, across all clients; nothing in this file clears
// it.
std::atomic<bool> g_installed{false};

std::string upper(std::string_view s) {
  std::string out(s);
  // Goes through unsigned char because std::toupper is undefined for negative char values.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string reply_error(const redisReply* reply) {
  return reply->str != nullptr ? std::string(reply->str, reply->len) : std::string("error reply");
}

// The pointers point into argv's strings, so argv must outlive the hiredis call. The explicit
// lengths keep binary arguments intact.
std::vector<const char*> c_args(const std::vector<std::string>& argv,
                                std::vector<size_t>& lengths) {
  std::vector<const char*> out;
  lengths.clear();
  for (const auto& a : argv) {
    out.push_back(a.data());
    lengths.push_back(a.size());
  }
  return out;
}

}  // namespace

bool is_cache_command(std::string_view u) {
  return std::find(kCacheCommands.begin(), kCacheCommands.end(), u) != kCacheCommands.end();
}

bool is_safe_command(std::string_view u) {
  return std::find(kSafeCommands.begin(), kSafeCommands.end(), u) != kSafeCommands.end();
}

std::vector<std::string> recorded_redis_args(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  // Example: 7 arguments give the first 5, each repaired to UTF-8 and, when longer than 50
  // characters, cut to 50 plus "...". A final "...+2 more" entry follows.
  for (std::size_t i = 0; i < args.size() && i < 5; ++i) {
    const std::string text = base::utf8::repair(args[i]);
    out.push_back(base::utf8::length(text) > 50 ? base::utf8::cut(text, 50) + "..." : text);
  }
  if (args.size() > 5) out.push_back("...+" + std::to_string(args.size() - 5) + " more");
  return out;
}

long long message_millis(double ms) {
  if (!(ms > 0)) return -1;
  // The negated test above maps NaN, zero and negatives to -1. Round-to-nearest makes nearbyint
  // round halves to even: 2.5 gives 2 and 3.5 gives 4. 0.49 gives 0, which is reported as -1.
  std::fesetround(FE_TONEAREST);
  const long long whole = static_cast<long long>(std::nearbyint(ms));
  return whole == 0 ? -1 : whole;
}

std::string redis_message(std::string_view u, const std::vector<std::string>& args, double ms,
                          bool failed) {
  std::string message = "Redis " + std::string(u);
  // The key appears only for the five key commands, and only when it is non-empty and under 50
  // characters. So GET of a 60-character key gives just "Redis GET".
  if (std::find(kKeyInMessage.begin(), kKeyInMessage.end(), u) != kKeyInMessage.end() &&
      !args.empty() && !args[0].empty() && base::utf8::length(args[0]) < 50) {
    message += " (" + base::utf8::repair(args[0]) + ")";
  }
  if (const long long whole = message_millis(ms); whole > 0)
    message += " [" + std::to_string(whole) + "ms]";
  if (failed) message += " [FAILED]";
  return message;
}

RedisIntegration::RedisIntegration(int max_data_size, std::vector<std::string> cache_prefixes)
    : Integration("redis", [&] {
        List prefixes;
        for (auto& p : cache_prefixes) prefixes.items.emplace_back(std::move(p));
        return Value::object(
            {{"max_data_size", max_data_size}, {"cache_prefixes", Value(std::move(prefixes))}});
      }()) {}

void RedisIntegration::setup_once() { g_installed.store(true); }

RedisClient::RedisClient(std::string host, int port, int db, std::chrono::milliseconds timeout)
    : host_(std::move(host)), port_(port), db_(db) {
  // Example: 1500 ms splits into 1 s and 500000 us. The same value bounds the connect and, through
  // redisSetTimeout, each later socket operation.
  timeval tv{static_cast<time_t>(timeout.count() / 1000),
             static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  context_ = redisConnectWithTimeout(host_.c_str(), port_, tv);
  if (context_ == nullptr) throw RedisError("redis: cannot allocate a context");
  if (context_->err != 0) {
    // Copied before redisFree, which releases the context holding errstr.
    const std::string error = context_->errstr;
    redisFree(context_);
    context_ = nullptr;
    throw RedisError(error);
  }
  redisSetTimeout(context_, tv);
  // Going through command means the SELECT is recorded as a breadcrumb and fails with RedisError.
  if (db_ != 0) command({"SELECT", std::to_string(db_)});
}

RedisClient::~RedisClient() {
  if (context_ != nullptr) redisFree(context_);
}

void RedisClient::record(std::string_view command, const std::vector<std::string>& args,
                         double seconds, const std::string* error) const {
  if (!g_installed.load()) return;
  // The catch-all keeps recording from ever changing the outcome the caller sees.
  try {
    auto tracker = breadcrumb_tracker();
    if (!tracker) return;
    const double ms = seconds * 1000.0;
    // Upper-casing lets "get" hit the same rules as "GET"; an empty name becomes "unknown".
    const std::string u = command.empty() ? std::string("unknown") : upper(command);
    Value data{Map{}};
    data.set("db.system", "redis");
    data.set("db.operation", u);
    data.set("server.address", host_);
    data.set("server.port", port_);
    data.set("db.index", db_);
    if (is_safe_command(u)) {
      List recorded;
      for (auto& a : recorded_redis_args(args)) recorded.items.emplace_back(std::move(a));
      data.set("db.redis.args", Value(std::move(recorded)));
    }
    data.set("duration_ms", round_two_decimals(ms));
    if (error != nullptr) data.set("error", *error);
    tracker->add_breadcrumb(redis_message(u, args, ms, error != nullptr),
                            is_cache_command(u) ? "cache" : "db",
                            error != nullptr ? "error" : "info", data);
  } catch (...) {
  }
}

Reply RedisClient::command(const std::vector<std::string>& argv) {
  const std::string name = argv.empty() ? std::string() : argv[0];
  const std::vector<std::string> args =
      argv.empty() ? std::vector<std::string>()
                   : std::vector<std::string>(argv.begin() + 1, argv.end());
  const auto start = std::chrono::steady_clock::now();
  auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  if (argv.empty()) {
    const std::string error = "redis: empty command";
    record(name, args, seconds(), &error);
    throw RedisError(error);
  }
  std::vector<size_t> lengths;
  std::vector<const char*> raw = c_args(argv, lengths);
  // Owning the reply at once frees it on every path, the throws below included.
  Reply reply(static_cast<redisReply*>(
      redisCommandArgv(context_, static_cast<int>(raw.size()), raw.data(), lengths.data())));
  // A null result is a transport failure; the fixed text covers an empty errstr.
  if (!reply) {
    const std::string error = context_->errstr[0] != '\0' ? context_->errstr : "redis: no reply";
    record(name, args, seconds(), &error);
    throw RedisError(error);
  }
  if (reply->type == REDIS_REPLY_ERROR) {
    const std::string error = reply_error(reply.get());
    record(name, args, seconds(), &error);
    throw RedisError(error);
  }
  record(name, args, seconds(), nullptr);
  return reply;
}

RedisClient::Pipeline& RedisClient::Pipeline::queue(std::vector<std::string> argv) {
  queued_.push_back(std::move(argv));
  return *this;
}

std::vector<Reply> RedisClient::Pipeline::execute() {
  // The batch is recorded as one PIPELINE breadcrumb, with a count summary such as "3 commands" as
  // its argument list.
  const std::vector<std::string> args = {std::to_string(queued_.size()) + " commands"};
  std::vector<std::vector<std::string>> commands;
  // Swapping leaves the queue empty whether execute returns or throws.
  commands.swap(queued_);
  const auto start = std::chrono::steady_clock::now();
  auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  redisContext* c = client_.context_;
  std::string error;
  std::vector<Reply> replies;
  // The first pass only buffers the commands. An empty argv or a failed append skips reading
  // entirely.
  for (const auto& argv : commands) {
    std::vector<size_t> lengths;
    std::vector<const char*> raw = c_args(argv, lengths);
    if (argv.empty() || redisAppendCommandArgv(c, static_cast<int>(raw.size()), raw.data(),
                                               lengths.data()) != REDIS_OK) {
      error = argv.empty() ? "redis: empty command" : c->errstr;
      break;
    }
  }
  if (error.empty()) {
    // Replies arrive in command order. A transport failure stops reading. An error reply keeps
    // only the first message, but reading goes on through the batch.
    for (std::size_t i = 0; i < commands.size(); ++i) {
      void* raw = nullptr;
      if (redisGetReply(c, &raw) != REDIS_OK || raw == nullptr) {
        error = c->errstr[0] != '\0' ? c->errstr : "redis: no reply";
        break;
      }
      replies.emplace_back(static_cast<redisReply*>(raw));
      if (replies.back()->type == REDIS_REPLY_ERROR && error.empty())
        error = reply_error(replies.back().get());
    }
  }
  // Any error fails the whole pipeline, and the replies already read are freed.
  if (!error.empty()) {
    client_.record("PIPELINE", args, seconds(), &error);
    throw RedisError(error);
  }
  client_.record("PIPELINE", args, seconds(), nullptr);
  return replies;
}

void provide_redis() {
  provide_client_integration("redis", [] { return std::make_shared<RedisIntegration>(100); });
}

}  // namespace quillmetry::integrations
