// pending_moments.h
//
// PendingMoments: the hand-over of the web service's moments from the sync companion to the
// monitor through pending_moments.json, a JSON list of moment objects (spaced layout, each object
// as the service sent it).
//
// Two processes change the file, so both sides work under an exclusive flock on the side file
// "pending_moments.json.lock" and every write goes through a temp file and a rename:
//  - the sync companion appends: it reads the list, extends it and renames the new list into place;
//  - the monitor claims: it renames the file to its private "pending_moments.json.claimed", reads
//    that, forwards the moments and then deletes it (finish_claim). A claim that a crash left
//    behind is picked up again by the next claim, ahead of newer moments, so a moment is never
//    lost (at worst it is forwarded twice).
// The list is bounded: an append keeps only the newest MAX_PENDING_MOMENTS moments (with a
// warning naming how many older ones were dropped), so the file cannot grow without end while
// no monitor with a channel reads it, and a claim hands over at most the newest
// MAX_PENDING_MOMENTS of whatever it found (a file written by something else may hold more).
// The file also stays readable by both sides: an append keeps it within PENDING_MOMENTS_MAX_BYTES
// (the size both sides read at most), letting the oldest moments go to fit, with a warning naming
// how many, and cuts each new moment's texts to MOMENT_TEXT_MAX_CHARS characters, with a warning.
// Neither side builds the whole file's tree: an append keeps the moments already in the file as
// the text they are, and a claim keeps of each moment only the members the monitor forwards
// (MOMENT_FIELDS; a list or object there becomes null, which reads as the member's default),
// so a file at the size cap costs a few times its size, whatever it holds.
// Neither side waits on the other for longer than a read and a rename. A file that cannot be read
// as a JSON list (over the size cap, not JSON, not a list, not a file at all: a directory at the
// name of the pending or the claimed file) is moved aside to "pending_moments.json.bad"
// (replacing an older file there), so one damaged file never blocks the moments that come after
// it. When that name cannot take it (a directory stands there), it goes to a free stamped name,
// "pending_moments.json.bad-20250301T101500Z" (a counter added when taken), of which the newest
// kPendingMomentsSetAsideKept are kept; one that cannot be moved at all is removed.
// Whatever stands at the lock's name and cannot be opened as the lock file (a directory, for
// one) is moved to such a stamped name too, with a warning, and a fresh lock file made; a lock
// that still cannot be taken fails the call, and the next call tries again.
//
// Thread safety: the lock is a file lock, so it orders processes; one object must not be used
// from two threads at once. Failure: errors reading or writing raise base::FileError or
// PendingMomentsError; the files are then as they were before the call, except that an
// unreadable file may already have been set aside (which the result says).
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace corvane {

inline constexpr std::string_view PENDING_MOMENTS_FILE = "pending_moments.json";
inline constexpr std::size_t MAX_PENDING_MOMENTS = 1000;
// The most either side reads of the file; an append keeps the file within it.
inline constexpr std::size_t PENDING_MOMENTS_MAX_BYTES = std::size_t{16} << 20;
// A notification shows a few lines: longer texts of a new moment are cut to this many characters.
inline constexpr std::size_t MOMENT_TEXT_MAX_CHARS = 4096;
// The members of a moment that the monitor forwards.
inline constexpr std::array<std::string_view, 5> MOMENT_FIELDS = {"id", "moment_type", "title",
                                                                  "message", "priority"};

class PendingMomentsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How many stamped set-aside files are kept, the newest ones.
inline constexpr std::size_t kPendingMomentsSetAsideKept = 10;

// A file that could not be read as a moment list and was moved out of the way.
struct MovedAside {
  std::filesystem::path from;
  std::filesystem::path to;  // empty when it could not be moved and was removed
  std::string reason;
};

struct MomentsAppendResult {
  std::optional<MovedAside> moved_aside;
  std::size_t dropped = 0;  // the oldest moments let go to keep the newest MAX_PENDING_MOMENTS
  std::size_t dropped_for_size = 0;  // then those let go to keep the file within its size cap
  std::size_t texts_cut = 0;         // texts of the new moments cut to MOMENT_TEXT_MAX_CHARS
};

struct ClaimedMoments {
  // List order. Each object holds only those of MOMENT_FIELDS it had (a list or object value
  // there as null); an element that is not an object is null.
  base::json::Value moments = base::json::Value::array();
  std::vector<MovedAside> moved_aside;  // unreadable files set aside
  std::size_t dropped = 0;  // the oldest moments let go to keep the newest MAX_PENDING_MOMENTS
};

class PendingMoments final {
 public:
  // The files live directly in `data_dir` (~/.corvane in the programs).
  explicit PendingMoments(std::filesystem::path data_dir);

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& claim_path() const { return claim_path_; }
  const std::filesystem::path& bad_path() const { return bad_path_; }

  // Sync side: appends the elements of `moments` (a JSON list) to the pending list, their texts
  // cut to MOMENT_TEXT_MAX_CHARS, then keeps its newest MAX_PENDING_MOMENTS and of those the
  // newest that fit in PENDING_MOMENTS_MAX_BYTES, logging a warning for each of these that
  // changed anything. Raises PendingMomentsError when `moments` is not a list.
  MomentsAppendResult append(const base::json::Value& moments);

  // Monitor side: takes the pending moments (an earlier unfinished claim first, then the file),
  // the newest MAX_PENDING_MOMENTS of them when there are more. nullopt when nothing is
  // pending. The moments stay in the private claim file until finish_claim(), which lets the
  // dropped ones go with it.
  std::optional<ClaimedMoments> claim();

  // Deletes the claim file once its moments were forwarded. A missing file is fine.
  void finish_claim();

 private:
  std::filesystem::path dir_;
  std::filesystem::path path_;
  std::filesystem::path lock_path_;
  std::filesystem::path claim_path_;
  std::filesystem::path bad_path_;
};

}  // namespace corvane
