// previous_store_schema.h
//
// The schema of a store made by the previous version: every table and index of today's but
// idx_type_recorded. Tests and benchmarks build such a store with SQLite alone (fast, with
// synchronous off) to show what opening one does. Header only; no state.
#pragma once

namespace corvane_test {

inline constexpr const char* kPreviousVersionSchemaSql =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;"
    "CREATE TABLE activity_log (local_id INTEGER PRIMARY KEY AUTOINCREMENT, event_uuid TEXT, "
    "event_type TEXT NOT NULL, app_name TEXT NOT NULL, bundle_id TEXT, window_title TEXT, url "
    "TEXT, url_domain TEXT, duration_seconds REAL, metadata TEXT, recorded_at TEXT NOT NULL, "
    "is_synced INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX idx_unsynced ON activity_log(is_synced) WHERE is_synced = 0;"
    "CREATE TABLE sync_state (id INTEGER PRIMARY KEY CHECK (id = 1), last_synced_local_id "
    "INTEGER NOT NULL DEFAULT 0, last_sync_at TEXT, device_id TEXT, api_key TEXT);"
    "CREATE TABLE settings_cache (id INTEGER PRIMARY KEY CHECK (id = 1), settings_json TEXT "
    "NOT NULL DEFAULT '{}', rules_json TEXT NOT NULL DEFAULT '[]', fetched_at TEXT NOT NULL);";

}  // namespace corvane_test
