// checkpoint.h
//
// One checkpoint: the only call the sync companion makes to the web service. It posts the oldest
// unsynced events (at most SYNC_BATCH_SIZE, and no more than CHECKPOINT_BODY_BUDGET_BYTES of
// JSON text, though a single larger row goes alone) with the device probes, gzip-compressed, to
// {server_url}/api/v1/sync/checkpoint, and applies what comes back: rows marked synced, settings
// and rules cached in the store and copied to current_settings.json, update_pending.json written
// or deleted, moments appended to pending_moments.json. HTTP 401 revokes the device.
//
// Where data may go: nothing is sent unless server_url is https://, or http:// to a loopback
// host; redirects are never followed and TLS verification is always on (base::http). Rows count
// as synced only up to the highest local_id this request carried, whatever the service claims,
// so a row the service never saw is never marked.
//
// Memory: the rows are read one at a time and each is written straight into the gzip stream,
// so an exchange holds one row, its text and the compressed body, never the batch or its text.
//
// Files (all directly in ~/.corvane, written whole through a temp file and a rename):
// capture_health.json (by the extension probe), current_settings.json, update_pending.json,
// pending_moments.json (under its lock, see corvane/pending_moments.h) and, on revocation,
// revoked.
// Logger: "corvane.sync". The API key is never logged.
// Thread safety: runs on the sync companion's main thread with the store's connection.
// Failure: transport failures and time-outs raise base::http::HttpError; an answer that cannot
// be read (not JSON, not an object, a highest_local_id that is not a number) or that passes the
// caps on bytes, values or nesting below, and a refused server_url raise CheckpointError; store
// errors DbError; a stop raises base::Interrupted; a 401 raises RevokedExit after the
// revocation. None of the answer is applied when it is refused. An answer that is read is
// applied, acknowledgement first, even when a part of it passes a cap of its own (members of one
// object, rules, moments): that part is cut to its cap with a warning naming what was left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace base {
class StopToken;
}
namespace base::http {
class Client;
}

namespace corvane {

class DeviceProbes;
class LocalActivityDB;
struct EventRow;
struct LocalConfig;

inline constexpr const char* CHECKPOINT_PATH = "/api/v1/sync/checkpoint";
inline constexpr double CHECKPOINT_TIMEOUT_SECONDS = 30.0;
// The most JSON text a body carries before its closing keys (the probes' few hundred bytes): 500
// reports of a megabyte each must not make one body, and one copy of it, of half a gigabyte.
inline constexpr std::size_t CHECKPOINT_BODY_BUDGET_BYTES = std::size_t{8} << 20;
// What a 200 answer may cost. A real answer (the settings, some dozens or hundreds of usage rules,
// a few moments, an update notice) is a few kilobytes to a megabyte or two: an account may hold
// a thousand rules of fifty patterns, or one blocklist of 60,000. The caps bound what a hostile or
// broken service can make the companion hold: the answer's text, the tree parsed from it and the
// texts the store and current_settings.json take of it. Past the byte, value and nesting caps
// the answer is refused whole; past the caps on members, rules and moments only that part is cut
// (see apply_checkpoint_response).
// The text, before anything is parsed.
inline constexpr std::size_t CHECKPOINT_ANSWER_MAX_BYTES = std::size_t{4} << 20;
// JSON values in the whole answer (each member, element and container counts), counted as the
// text is read and the tree built, so the tree never holds more: a value of the tree costs some
// tens of bytes however short its text, and the copies of the settings in the store and in
// current_settings.json (indented two spaces a level) cost as much again, so the byte cap alone
// would let text of 2.8 million values through. The costliest values measured (small objects 29
// lists deep in the settings) cost about 280 bytes each in all; at this cap bench_sync_answer shows
// the companion's peak near 150 MiB, under the 200 MB goal, and the cap is still eight times the
// largest real answers (1,000 rules of 50 patterns make 55,000 values; a blocklist of 60,000
// patterns as many).
inline constexpr std::size_t CHECKPOINT_ANSWER_MAX_VALUES = 500'000;
// Members of one object; the members past it are left out of the tree as it is built, except the
// first of each name the companion reads (highest_local_id, settings, rules, ... and the
// settings' _hash). An object finds a key by comparing it with every key it holds, so one object
// of n members costs n * n / 2 comparisons to parse: 50,000 members would keep the companion
// busy for minutes. Real objects have tens.
inline constexpr std::size_t CHECKPOINT_ANSWER_MAX_MEMBERS = 1'000;
// Containers inside containers; real answers nest four or five deep.
inline constexpr int CHECKPOINT_ANSWER_MAX_DEPTH = 32;
// Entries of `rules` and `moments` kept; the rest are left out. The monitor reads every cached
// rule on each of its passes, and each moment becomes a message to the desktop application.
inline constexpr std::size_t CHECKPOINT_ANSWER_MAX_RULES = 1'000;
inline constexpr std::size_t CHECKPOINT_ANSWER_MAX_MOMENTS = 100;
inline constexpr int EXIT_REVOKED = 42;
inline constexpr const char* REVOKED_SENTENCE = "Device revoked by user. Re-connect via Sign In.";
inline constexpr const char* READ_ONLY_SENTENCE =
    "This file is auto-generated. Manual changes are ignored. Change settings in the web app.";

class CheckpointError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The device was revoked (HTTP 401) and its credentials removed; the program must end with
// EXIT_REVOKED. Deliberately not a std::exception, so the failure handling of a pass never
// swallows it, while the stop sequence does see it.
struct RevokedExit {};

struct CheckpointResult {
  bool ok = false;                           // status 200 with a readable answer
  std::optional<std::string> settings_hash;  // the answer's new hash, when it sent one
  long long marked = 0;                      // rows this exchange marked synced
};

// What an exchange needs besides the configuration and the store.
struct CheckpointContext {
  base::http::Client& http;
  DeviceProbes& probes;
  // Interrupts the request (base::Interrupted) once set; null for a request nothing may cut
  // short (the last checkpoint of an orderly stop).
  const base::StopToken* stop = nullptr;
  double timeout_seconds = CHECKPOINT_TIMEOUT_SECONDS;  // connecting, and the whole answer
};

// The CheckpointRequest for `batch` as compact JSON text with ASCII escapes (text that is not
// valid UTF-8 repaired), running the probes in their fixed order.
std::string write_checkpoint_request(const LocalConfig& config, const std::vector<EventRow>& batch,
                                     const std::optional<std::string>& settings_hash,
                                     DeviceProbes& probes, LocalActivityDB& db);

// The request body: the text as one gzip member at level 9.
std::string encode_checkpoint_body(std::string_view request_text);

struct CheckpointBody {
  std::string gzip;               // the request body, as encode_checkpoint_body makes it
  std::size_t rows = 0;           // rows it carries: the oldest unsynced ones, in local_id order
  std::int64_t highest_sent = 0;  // the largest local_id among them (0: none)
  std::size_t text_bytes = 0;     // the JSON text's size before compression
};

// The request body of the next exchange, read from the store and compressed as it is written:
// the bytes of encode_checkpoint_body(write_checkpoint_request(...)) over the oldest unsynced
// rows, at most SYNC_BATCH_SIZE of them, taken while the text up to the last row stays within
// `budget_bytes` (the first row always goes).
CheckpointBody write_checkpoint_body(const LocalConfig& config, LocalActivityDB& db,
                                     const std::optional<std::string>& settings_hash,
                                     DeviceProbes& probes,
                                     std::size_t budget_bytes = CHECKPOINT_BODY_BUDGET_BYTES);

// Applies a 200 answer's `body`. `highest_sent` is the largest local_id of the batch (0 for an
// empty batch). Raises CheckpointError when the body is not a JSON object, its highest_local_id
// is not a number, or it passes the cap on bytes, values or nesting; then nothing is applied.
// Otherwise the acknowledgement is applied and then the rest, with the members of an object past
// CHECKPOINT_ANSWER_MAX_MEMBERS, the rules past CHECKPOINT_ANSWER_MAX_RULES and the moments past
// CHECKPOINT_ANSWER_MAX_MOMENTS left out, each with a warning ("Checkpoint answer: left out ...").
CheckpointResult apply_checkpoint_response(std::string_view body, LocalActivityDB& db,
                                           std::int64_t highest_sent);

// One exchange (see the file comment).
CheckpointResult do_checkpoint(const LocalConfig& config, LocalActivityDB& db,
                               const std::optional<std::string>& settings_hash,
                               const CheckpointContext& context);

// The revocation: writes revoked, deletes ~/.corvane/config.json (whatever --config named) and
// the liveness, settings, moments and last-sync files. Keeps the database, capture_health.json,
// update_pending.json and paused. Never throws.
void handle_revocation(const LocalConfig& config) noexcept;

}  // namespace corvane
