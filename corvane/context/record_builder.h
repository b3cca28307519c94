// record_builder.h
//
// Building the context records fast: they are made on every snapshot, and an ordered object's
// key look-up and growth cost more than the rest of a snapshot. A Record reserves room for its
// keys up front and appends each key without looking for it, so a builder must add each key once
// (the records here have fixed key lists). Not thread-safe; a Record is a local value.
#pragma once

#include <cstddef>
#include <utility>

#include "base/json.h"

namespace corvane {

class Record {
 public:
  explicit Record(std::size_t keys) : value_(base::json::Value::object()) { items().reserve(keys); }
  // Appends `key`, which the record must not hold yet.
  template <typename V>
  Record& add(const char* key, V&& value) {
    items().emplace_back(key, base::json::Value(std::forward<V>(value)));
    return *this;
  }
  base::json::Value take() { return std::move(value_); }

 private:
  base::json::Value::object_t::Container& items() {
    return *value_.get_ptr<base::json::Value::object_t*>();
  }
  base::json::Value value_;
};

}  // namespace corvane
