/*
 * Turns MongoDB C driver command-monitoring events into "db" breadcrumbs. A started event records
 * database, collection and a JSON-like text of the command, sanitised unless the live integration
 * turns that off, in a table keyed by thread and request id; the matching succeeded or failed
 * event takes it back out and adds duration, server and statement to the breadcrumb.
 * StatementWriter renders BSON values as text and stops once its length limit is passed, while
 * write_sanitised decides per top-level key what stays visible. The listener does nothing until
 * setup_once has run.
 */
#include "quillmetry/integrations/mongo.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>

#include "base/json.h"
#include "quillmetry/integrations/sql_rules.h"
#include "quillmetry/quillmetry.h"

namespace quillmetry::integrations {
namespace {

// Top-level keys whose values are written in full even when sanitising.
constexpr std::array<std::string_view, 17> kSafeAttributes = {
    "insert",        "ordered", "find",     "limit",         "singleBatch",      "aggregate",
    "createIndexes", "indexes", "delete",   "findAndModify", "renameCollection", "to",
    "drop",          "count",   "distinct", "group",         "mapReduce"};
// Keys left out of every statement, sanitised or not.
constexpr std::array<std::string_view, 4> kBookkeeping = {"$db", "$clusterTime", "$signature",
                                                          "lsid"};

// Set by setup_once; until then each listener callback returns at once.
std::atomic<bool> g_installed{false};

// Stops writing once the text is past its limit: the statement is cut there anyway, and a
// large or deeply nested document then costs no more than the limit.
struct Full {};

// Every write ends in raw(), so every piece of text passes the limit check.
class StatementWriter {
 public:
  explicit StatementWriter(std::size_t limit) : limit_(limit) {}

  // The text is appended first and checked after, so out_ can run past limit_ by one piece; take()
  // cuts that back. With limit 5, "{" then "\"find\"" makes 7 characters and throws Full.
  void raw(std::string_view text) {
    out_.append(text);
    if (out_.size() > limit_) throw Full{};
  }
  void text(std::string_view s) { raw(base::json::quote(s, base::json::Escape::kAscii)); }

  // Works on a copy of the iterator so the caller's position is left where it was.
  void value(const bson_iter_t& at) {
    bson_iter_t it = at;
    switch (bson_iter_type(&it)) {
      case BSON_TYPE_DOUBLE:
        return number(bson_iter_double(&it));
      case BSON_TYPE_UTF8: {
        uint32_t len = 0;
        const char* s = bson_iter_utf8(&it, &len);
        return text(std::string_view(s, len));
      }
      case BSON_TYPE_DOCUMENT:
      case BSON_TYPE_ARRAY:
        return container(it);
      case BSON_TYPE_BINARY: {
        bson_subtype_t subtype{};
        uint32_t len = 0;
        const uint8_t* data = nullptr;
        bson_iter_binary(&it, &subtype, &len, &data);
        // Binary data becomes a quoted bytes literal built by bytes_text.
        return text(bytes_text(std::string_view(reinterpret_cast<const char*>(data), len)));
      }
      // Undefined and null both become null, as do types not listed here through the default case.
      case BSON_TYPE_UNDEFINED:
      case BSON_TYPE_NULL:
        return raw("null");
      case BSON_TYPE_OID:
        return text(oid_text(bson_iter_oid(&it)));
      case BSON_TYPE_BOOL:
        return raw(bson_iter_bool(&it) ? "true" : "false");
      case BSON_TYPE_DATE_TIME:
        return text(date_text(bson_iter_date_time(&it)));
      case BSON_TYPE_REGEX: {
        const char* options = nullptr;
        const char* pattern = bson_iter_regex(&it, &options);
        // The option letters become a number through regex_flags.
        return text("Regex('" + std::string(pattern) + "', " +
                    std::to_string(regex_flags(options)) + ")");
      }
      case BSON_TYPE_DBPOINTER: {
        uint32_t len = 0;
        const char* collection = nullptr;
        const bson_oid_t* oid = nullptr;
        bson_iter_dbpointer(&it, &len, &collection, &oid);
        return text("DBRef('" + std::string(collection, len) + "', ObjectId('" + oid_text(oid) +
                    "'))");
      }
      case BSON_TYPE_CODE: {
        uint32_t len = 0;
        const char* code = bson_iter_code(&it, &len);
        return text(std::string_view(code, len));
      }
      case BSON_TYPE_SYMBOL: {
        uint32_t len = 0;
        const char* symbol = bson_iter_symbol(&it, &len);
        return text(std::string_view(symbol, len));
      }
      // Only the code is written; the scope document is left out.
      case BSON_TYPE_CODEWSCOPE: {
        uint32_t len = 0, scope_len = 0;
        const uint8_t* scope = nullptr;
        const char* code = bson_iter_codewscope(&it, &len, &scope_len, &scope);
        return text(std::string_view(code, len));
      }
      case BSON_TYPE_INT32:
        return raw(std::to_string(bson_iter_int32(&it)));
      case BSON_TYPE_TIMESTAMP: {
        uint32_t t = 0, i = 0;
        bson_iter_timestamp(&it, &t, &i);
        return text("Timestamp(" + std::to_string(t) + ", " + std::to_string(i) + ")");
      }
      case BSON_TYPE_INT64:
        return raw(std::to_string(bson_iter_int64(&it)));
      // Decimal128 is written as its decimal string in quotes, keeping digits a double could not
      // hold.
      case BSON_TYPE_DECIMAL128: {
        bson_decimal128_t d{};
        bson_iter_decimal128(&it, &d);
        char digits[BSON_DECIMAL128_STRING];
        bson_decimal128_to_string(&d, digits);
        return text(digits);
      }
      case BSON_TYPE_MAXKEY:
        return text("MaxKey()");
      case BSON_TYPE_MINKEY:
        return text("MinKey()");
      default:
        return raw("null");
    }
  }

  // Cuts to limit_ characters and adds "..." when writing went past it: limit 5 and "{\"find" give
  // "{\"fin...". out_ is moved out, so take is called once.
  std::string take() {
    if (out_.size() > limit_) {
      out_.resize(limit_);
      out_ += "...";
    }
    return std::move(out_);
  }

 private:
  // NaN and infinities are written bare, since JSON has no literals for them.
  void number(double v) {
    if (std::isnan(v)) return raw("NaN");
    if (std::isinf(v)) return raw(v > 0 ? "Infinity" : "-Infinity");
    raw(base::json::float_text(v));
  }

  // A container whose iterator cannot recurse prints as empty brackets; document keys are quoted,
  // array indices omitted.
  void container(const bson_iter_t& at) {
    const bool array = bson_iter_type(&at) == BSON_TYPE_ARRAY;
    bson_iter_t child;
    bson_iter_t it = at;
    if (!bson_iter_recurse(&it, &child)) return raw(array ? "[]" : "{}");
    raw(array ? "[" : "{");
    bool first = true;
    while (bson_iter_next(&child)) {
      if (!first) raw(", ");
      first = false;
      if (!array) {
        text(bson_iter_key(&child));
        raw(": ");
      }
      value(child);
    }
    raw(array ? "]" : "}");
  }

  // 24 hex digits plus the terminator fit in 25 chars.
  static std::string oid_text(const bson_oid_t* oid) {
    char hex[25];
    bson_oid_to_string(oid, hex);
    return hex;
  }

  // Binary data as a bytes literal: printable ASCII as it is, the rest as escapes.
  static std::string bytes_text(std::string_view data) {
    // Single quotes unless the data holds a single quote and no double quote: "it's" becomes
    // b"it's", while data with both keeps single quotes and escapes the single ones.
    const bool has_single = data.find('\'') != std::string_view::npos;
    const char quote = has_single && data.find('"') == std::string_view::npos ? '"' : '\'';
    std::string out = "b";
    out += quote;
    for (const char ch : data) {
      const auto c = static_cast<unsigned char>(ch);
      if (c == '\\' || c == static_cast<unsigned char>(quote)) {
        out += '\\';
        out += ch;
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c < 0x20 || c >= 0x7f) {
        // Other control bytes and bytes from 0x7f up become \x with two lowercase hex digits, e.g.
        // byte 0 as \x00.
        char esc[5];
        std::snprintf(esc, sizeof esc, "\\x%02x", c);
        out += esc;
      } else {
        out += ch;
      }
    }
    out += quote;
    return out;
  }

  // Each known option letter sets its own bit and unknown letters are ignored: "im" gives 2|8 =
  // 10, and null options give 0.
  static int regex_flags(const char* options) {
    int flags = 0;
    for (const char* o = options; o != nullptr && *o != '\0'; ++o) {
      switch (*o) {
        case 'i':
          flags |= 2;
          break;
        case 'l':
          flags |= 4;
          break;
        case 'm':
          flags |= 8;
          break;
        case 's':
          flags |= 16;
          break;
        case 'u':
          flags |= 32;
          break;
        case 'x':
          flags |= 64;
          break;
        default:
          break;
      }
    }
    return flags;
  }

  // UTC date and time; outside the years 1 to 9999 the milliseconds as they are.
  static std::string date_text(std::int64_t ms) {
    constexpr std::int64_t kMin = -62135596800000LL;  // 0001-01-01T00:00:00Z
    constexpr std::int64_t kMax = 253402300799999LL;  // 9999-12-31T23:59:59.999Z
    // Outside this range the raw millisecond count is written as plain digits.
    if (ms < kMin || ms > kMax) return std::to_string(ms);
    std::int64_t seconds = ms / 1000;
    std::int64_t millis = ms % 1000;
    // Division truncates toward zero, so a negative remainder is moved into range: -1 ms gives
    // seconds -1 and millis 999.
    if (millis < 0) {
      millis += 1000;
      seconds -= 1;
    }
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    // The same for days: -1 second gives days -1 and rest 86399, that is 1969-12-31 23:59:59.
    if (rest < 0) {
      rest += 86400;
      days -= 1;
    }
    // Civil date from days since 1970-01-01 (proleptic Gregorian).
    const std::int64_t z = days + 719468;
    // Counts in 400-year eras of 146097 days on a year starting in March, so the leap day falls at
    // a year's end; negative z is shifted so era rounds down rather than toward zero.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    char buf[128];
    // Date and time are joined by a space, with no zone marker.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", static_cast<int>(year),
                  static_cast<int>(month), static_cast<int>(day), static_cast<int>(rest / 3600),
                  static_cast<int>(rest % 3600 / 60), static_cast<int>(rest % 60));
    std::string out = buf;
    // Milliseconds appear only when non-zero, as six digits: 5 ms becomes ".005000".
    if (millis != 0) {
      std::snprintf(buf, sizeof buf, ".%06d", static_cast<int>(millis * 1000));
      out += buf;
    }
    return out;
  }

  std::size_t limit_;
  std::string out_;
};

// Counts the direct children of a document or array, 0 when it cannot recurse.
std::size_t element_count(const bson_iter_t& at) {
  bson_iter_t it = at, child;
  std::size_t n = 0;
  if (bson_iter_recurse(&it, &child)) {
    while (bson_iter_next(&child)) ++n;
  }
  return n;
}

bool is_bookkeeping(std::string_view key) {
  return std::find(kBookkeeping.begin(), kBookkeeping.end(), key) != kBookkeeping.end();
}

// One top-level value under sanitising.
void write_sanitised(StatementWriter& w, std::string_view key, const bson_iter_t& it,
                     bool find_and_modify) {
  const bson_type_t type = bson_iter_type(&it);
  // A top-level "update" is written in full unless the command has a findAndModify field, in which
  // case it falls through to the masking below.
  if (is_safe_command_attribute(key) || (key == "update" && !find_and_modify)) return w.value(it);
  if (key == "documents" && type == BSON_TYPE_ARRAY) {
    // Inserted documents are replaced by their count, e.g. "[3 documents]".
    return w.text("[" + std::to_string(element_count(it)) + " documents]");
  }
  // Keeps the top-level field names and shows each value as "***": {"a": 1, "b": {"$gt": 2}}
  // becomes {"a": "***", "b": "***"}.
  if ((key == "filter" || key == "query" || key == "update") && type == BSON_TYPE_DOCUMENT) {
    bson_iter_t outer = it, child;
    if (!bson_iter_recurse(&outer, &child)) return w.raw("{}");
    w.raw("{");
    bool first = true;
    while (bson_iter_next(&child)) {
      if (!first) w.raw(", ");
      first = false;
      w.text(bson_iter_key(&child));
      w.raw(": \"***\"");
    }
    return w.raw("}");
  }
  // A pipeline shows only its stage count.
  if (key == "pipeline" && type == BSON_TYPE_ARRAY) {
    return w.text("[" + std::to_string(element_count(it)) + " stages]");
  }
  // These keys with any other value type are written unchanged; every remaining key that is not a
  // safe attribute becomes "***REDACTED***".
  if (key == "documents" || key == "filter" || key == "query" || key == "update" ||
      key == "pipeline") {
    return w.value(it);
  }
  w.text("***REDACTED***");
}

double elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// Without a host no server fields are added.
void set_server(Value& data, const mongoc_host_list_t* host) {
  if (host == nullptr) return;
  data.set("server.address", std::string(host->host));
  data.set("server.port", static_cast<int>(host->port));
}

// The listener arrives as the APM context pointer given when attaching; a null context drops the
// event.
void on_started(const mongoc_apm_command_started_t* event) {
  if (auto* l = static_cast<QuillCommandListener*>(mongoc_apm_command_started_get_context(event)))
    l->started(event);
}
void on_succeeded(const mongoc_apm_command_succeeded_t* event) {
  if (auto* l =
          static_cast<QuillCommandListener*>(mongoc_apm_command_succeeded_get_context(event))) {
    l->succeeded(event);
  }
}
void on_failed(const mongoc_apm_command_failed_t* event) {
  if (auto* l = static_cast<QuillCommandListener*>(mongoc_apm_command_failed_get_context(event)))
    l->failed(event);
}

struct CallbacksDeleter {
  void operator()(mongoc_apm_callbacks_t* c) const { mongoc_apm_callbacks_destroy(c); }
};
// A fresh callbacks object for each attach, destroyed by the unique_ptr when the attach call
// returns.
std::unique_ptr<mongoc_apm_callbacks_t, CallbacksDeleter> listener_callbacks() {
  std::unique_ptr<mongoc_apm_callbacks_t, CallbacksDeleter> callbacks(mongoc_apm_callbacks_new());
  mongoc_apm_set_command_started_cb(callbacks.get(), on_started);
  mongoc_apm_set_command_succeeded_cb(callbacks.get(), on_succeeded);
  mongoc_apm_set_command_failed_cb(callbacks.get(), on_failed);
  return callbacks;
}

}  // namespace

bool is_safe_command_attribute(std::string_view key) {
  return std::find(kSafeAttributes.begin(), kSafeAttributes.end(), key) != kSafeAttributes.end();
}

// A null or unreadable command prints "{}". When Full is thrown the loop ends early and take()
// cuts and marks the text, so a large command costs about limit characters; bookkeeping keys are
// skipped before the separator, leaving no stray comma.
std::string command_statement(const bson_t* command, bool sanitize, std::size_t limit) {
  StatementWriter w(limit);
  try {
    bson_iter_t it;
    if (command == nullptr || !bson_iter_init(&it, command)) {
      w.raw("{}");
      return w.take();
    }
    // Checked once over the whole command, since it changes how a later "update" key is written.
    const bool find_and_modify = bson_has_field(command, "findAndModify");
    w.raw("{");
    bool first = true;
    while (bson_iter_next(&it)) {
      const std::string_view key = bson_iter_key(&it);
      if (is_bookkeeping(key)) continue;
      if (!first) w.raw(", ");
      first = false;
      w.text(key);
      w.raw(": ");
      if (sanitize) {
        write_sanitised(w, key, it, find_and_modify);
      } else {
        w.value(it);
      }
    }
    w.raw("}");
  } catch (const Full&) {
  }
  return w.take();
}

// The collection is the command's first field's value when that is a non-empty string: {"find":
// "users", ...} gives "users"; a first field holding a number gives nullopt.
std::optional<std::string> command_collection(const bson_t* command) {
  bson_iter_t it;
  if (command == nullptr || !bson_iter_init(&it, command) || !bson_iter_next(&it) ||
      bson_iter_type(&it) != BSON_TYPE_UTF8) {
    return std::nullopt;
  }
  uint32_t len = 0;
  const char* s = bson_iter_utf8(&it, &len);
  if (len == 0) return std::nullopt;
  return std::string(s, len);
}

MongoDriverIntegration::MongoDriverIntegration(bool sanitize_queries, bool capture_queries)
    : Integration("mongo_driver", Value::object({{"sanitize_queries", sanitize_queries},
                                                 {"capture_queries", capture_queries}})),
      sanitize_queries_(sanitize_queries) {}

void MongoDriverIntegration::setup_once() { g_installed.store(true); }

// An existing key is overwritten without eviction; a new key at capacity first evicts the entry
// with the lowest order, the oldest put, found by a linear scan.
void PendingCommands::put(std::thread::id thread, std::int64_t request_id, PendingCommand command) {
  std::lock_guard<std::mutex> lock(mu_);
  const Key key{thread, request_id};
  auto found = entries_.find(key);
  if (found == entries_.end() && entries_.size() >= capacity_) {
    auto oldest = std::min_element(
        entries_.begin(), entries_.end(),
        [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
    if (oldest != entries_.end()) entries_.erase(oldest);
  }
  // next_order_ grows with every put, so a replaced entry counts as the newest.
  entries_[key] = Entry{std::move(command), next_order_++};
}

// Removes the entry, so each started event is matched at most once; an event from another thread
// or after eviction finds nothing.
std::optional<PendingCommand> PendingCommands::take(std::thread::id thread,
                                                    std::int64_t request_id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto found = entries_.find(Key{thread, request_id});
  if (found == entries_.end()) return std::nullopt;
  PendingCommand command = std::move(found->second.command);
  entries_.erase(found);
  return command;
}

std::size_t PendingCommands::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

void QuillCommandListener::started(const mongoc_apm_command_started_t* event) {
  if (!g_installed.load()) return;
  // Any error while recording is caught inside the callback and the event dropped.
  try {
    if (!breadcrumb_tracker()) return;
    // With no live integration the statement is still sanitised.
    const auto integration = first_live_integration<MongoDriverIntegration>();
    const bool sanitize = !integration || integration->sanitize_queries();
    const bson_t* command = mongoc_apm_command_started_get_command(event);
    PendingCommand pending;
    pending.start = std::chrono::steady_clock::now();
    if (const char* db = mongoc_apm_command_started_get_database_name(event)) pending.database = db;
    pending.collection = command_collection(command);
    pending.statement = command_statement(command, sanitize);
    // Keyed by the calling thread as well as the request id, so only an event on the same thread
    // finds it.
    pending_.put(std::this_thread::get_id(), mongoc_apm_command_started_get_request_id(event),
                 std::move(pending));
  } catch (...) {
  }
}

void QuillCommandListener::succeeded(const mongoc_apm_command_succeeded_t* event) {
  if (!g_installed.load()) return;
  try {
    const auto pending = pending_.take(std::this_thread::get_id(),
                                       mongoc_apm_command_succeeded_get_request_id(event));
    auto tracker = breadcrumb_tracker();
    if (!tracker) return;
    // Without a matching started entry the breadcrumb still appears, with duration 0 and no
    // db.name, collection or statement.
    const double ms = pending ? elapsed_ms(pending->start) : 0.0;
    const char* name = mongoc_apm_command_succeeded_get_command_name(event);
    const std::string command = name != nullptr ? name : "";
    Value data{Map{}};
    data.set("db.system", "mongodb");
    data.set("db.operation", command);
    if (pending) data.set("db.name", pending->database);
    if (pending && pending->collection) data.set("db.mongodb.collection", *pending->collection);
    set_server(data, mongoc_apm_command_succeeded_get_host(event));
    data.set("duration_ms", round_two_decimals(ms));
    if (pending) data.set("db.statement", pending->statement);
    std::string message = "MongoDB " + command;
    if (pending && pending->collection) message += " (" + *pending->collection + ")";
    // The milliseconds are added only when sql::message_millis gives a count above zero.
    if (const long long whole = sql::message_millis(ms); whole > 0)
      message += " [" + std::to_string(whole) + "ms]";
    tracker->add_breadcrumb(message, "db", "info", data);
  } catch (...) {
  }
}

// The failure breadcrumb has level "error", the driver's error message and no collection or
// statement; its milliseconds go in parentheses after "[FAILED]".
void QuillCommandListener::failed(const mongoc_apm_command_failed_t* event) {
  if (!g_installed.load()) return;
  try {
    const auto pending =
        pending_.take(std::this_thread::get_id(), mongoc_apm_command_failed_get_request_id(event));
    auto tracker = breadcrumb_tracker();
    if (!tracker) return;
    const double ms = pending ? elapsed_ms(pending->start) : 0.0;
    const char* name = mongoc_apm_command_failed_get_command_name(event);
    const std::string command = name != nullptr ? name : "";
    bson_error_t error{};
    mongoc_apm_command_failed_get_error(event, &error);
    Value data{Map{}};
    data.set("db.system", "mongodb");
    data.set("db.operation", command);
    if (pending) data.set("db.name", pending->database);
    data.set("error", std::string(error.message));
    data.set("duration_ms", round_two_decimals(ms));
    std::string message = "MongoDB " + command + " [FAILED]";
    if (const long long whole = sql::message_millis(ms); whole > 0)
      message += " (" + std::to_string(whole) + "ms)";
    tracker->add_breadcrumb(message, "db", "error", data);
  } catch (...) {
  }
}

QuillCommandListener& command_listener() {
  // Never destroyed: a client still attached at exit may report into it.
  static QuillCommandListener* listener = new QuillCommandListener();
  return *listener;
}

bool attach_command_listener(mongoc_client_t* client) {
  if (client == nullptr) return false;
  // Every client and pool gets the same process-wide listener as context; a null client returns
  // false without calling the driver.
  return mongoc_client_set_apm_callbacks(client, listener_callbacks().get(), &command_listener());
}

bool attach_command_listener(mongoc_client_pool_t* pool) {
  if (pool == nullptr) return false;
  return mongoc_client_pool_set_apm_callbacks(pool, listener_callbacks().get(),
                                              &command_listener());
}

// The registry's factory builds the integration with sanitize_queries true and capture_queries at
// its default.
void provide_mongo_driver() {
  provide_client_integration("mongo_driver",
                             [] { return std::make_shared<MongoDriverIntegration>(true); });
}

}  // namespace quillmetry::integrations
