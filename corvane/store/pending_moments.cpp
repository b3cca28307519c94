#include "corvane/store/pending_moments.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <system_error>
#include <utility>

#include "base/files.h"
#include "base/log.h"
#include "base/unique_fd.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using base::json::Value;

// Holds the exclusive lock on the side file for one operation.
class FileLock final {
 public:
  explicit FileLock(const fs::path& lock_path) {
    fd_.reset(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, base::kPrivateFileMode));
    if (!fd_.valid()) {
      throw base::FileError("cannot open " + lock_path.string() + ": " + std::strerror(errno));
    }
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      throw base::FileError("cannot lock " + lock_path.string() + ": " + std::strerror(err));
    }
  }
  ~FileLock() { ::flock(fd_.get(), LOCK_UN); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  base::UniqueFd fd_;
};

// The list in `path`: nullopt when the file is missing, the list when it reads as one. When it
// holds anything else it is renamed to `bad_path` and `moved` says so; the result is then an
// empty list.
std::optional<Value> read_list(const fs::path& path, const fs::path& bad_path,
                               std::optional<MovedAside>& moved) {
  const std::optional<std::string> text =
      base::read_file(path, {16 * 1024 * 1024, /*follow_links=*/false});
  if (!text) return std::nullopt;
  std::string error;
  std::optional<Value> value = base::json::parse(*text, &error);
  if (value && value->is_array()) return value;
  const std::string reason = value ? "the content is not a JSON list" : "not JSON: " + error;
  if (::rename(path.c_str(), bad_path.c_str()) != 0) {
    throw base::FileError("cannot move " + path.string() + " aside (" + reason +
                          "): " + std::strerror(errno));
  }
  moved = MovedAside{path, bad_path, reason};
  return Value::array();
}

void write_list(const fs::path& path, const Value& list) {
  base::write_file_atomic(path, base::json::write(list, base::json::Layout::kSpaced));
}

}  // namespace

PendingMoments::PendingMoments(fs::path data_dir)
    : dir_(std::move(data_dir)),
      path_(dir_ / PENDING_MOMENTS_FILE),
      lock_path_(dir_ / "pending_moments.json.lock"),
      claim_path_(dir_ / "pending_moments.json.claimed"),
      bad_path_(dir_ / "pending_moments.json.bad") {}

MomentsAppendResult PendingMoments::append(const Value& moments) {
  if (!moments.is_array()) throw PendingMomentsError("moments is not a list");
  MomentsAppendResult result;
  FileLock lock(lock_path_);
  Value list = read_list(path_, bad_path_, result.moved_aside).value_or(Value::array());
  for (const Value& moment : moments) list.push_back(moment);
  if (list.size() > MAX_PENDING_MOMENTS) {
    // Nobody has read the list for a long while; the oldest moments are the stalest.
    result.dropped = list.size() - MAX_PENDING_MOMENTS;
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(result.dropped));
  }
  write_list(path_, list);
  if (result.dropped > 0) {
    base::log::get("corvane.pending_moments")
        .warning("Dropped the " + std::to_string(result.dropped) +
                 " oldest pending moments: at most " + std::to_string(MAX_PENDING_MOMENTS) +
                 " are kept");
  }
  return result;
}

std::optional<ClaimedMoments> PendingMoments::claim() {
  // The monitor asks every minute; mostly nothing is pending, and that needs no lock.
  std::error_code ec;
  if (!fs::exists(path_, ec) && !fs::exists(claim_path_, ec)) return std::nullopt;
  FileLock lock(lock_path_);
  ClaimedMoments claimed;
  auto note = [&claimed](std::optional<MovedAside>& moved) {
    if (moved) claimed.moved_aside.push_back(*std::exchange(moved, std::nullopt));
  };
  std::optional<MovedAside> moved;

  // A claim that was never finished (the monitor ended before forwarding) comes first.
  std::optional<Value> earlier = read_list(claim_path_, bad_path_, moved);
  const bool earlier_on_disk = earlier.has_value() && !moved.has_value();
  note(moved);

  if (earlier_on_disk) {
    claimed.moments = std::move(*earlier);
    std::optional<Value> newer = read_list(path_, bad_path_, moved);
    note(moved);
    if (newer && !newer->empty()) {
      for (Value& moment : *newer) claimed.moments.push_back(std::move(moment));
      // The combined list is on disk before the newer file goes, so a crash in between repeats
      // moments instead of losing them.
      write_list(claim_path_, claimed.moments);
    }
    if (newer) base::remove_file(path_);
  } else {
    // The usual case: the whole file becomes ours with one rename, untouched.
    if (::rename(path_.c_str(), claim_path_.c_str()) != 0) {
      if (errno != ENOENT) {
        throw base::FileError("cannot claim " + path_.string() + ": " + std::strerror(errno));
      }
    } else {
      std::optional<Value> taken = read_list(claim_path_, bad_path_, moved);
      note(moved);
      if (taken) claimed.moments = std::move(*taken);
    }
  }

  if (claimed.moments.empty()) {
    base::remove_file(claim_path_);
    if (claimed.moved_aside.empty()) return std::nullopt;
  }
  if (claimed.moments.size() > MAX_PENDING_MOMENTS) {
    // As an append keeps them: the oldest are the stalest. The kept ones move to a list of their
    // own, so the long one's storage goes now, not after the forwarding.
    claimed.dropped = claimed.moments.size() - MAX_PENDING_MOMENTS;
    auto& all = claimed.moments.get_ref<Value::array_t&>();
    Value newest = Value::array();
    newest.get_ref<Value::array_t&>().assign(
        std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(claimed.dropped)),
        std::make_move_iterator(all.end()));
    claimed.moments = std::move(newest);
  }
  return claimed;
}

void PendingMoments::finish_claim() {
  if (!base::remove_file(claim_path_)) {
    throw base::FileError("cannot delete " + claim_path_.string() + ": " + std::strerror(errno));
  }
}

}  // namespace corvane
