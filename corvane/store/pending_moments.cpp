#include "corvane/store/pending_moments.h"

#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <system_error>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "base/time.h"
#include "base/unique_fd.h"
#include "base/utf8.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using base::json::Value;

const base::log::Logger& pending_moments_logger() {
  static const base::log::Logger instance = base::log::get("corvane.pending_moments");
  return instance;
}

// A stamped set-aside name's stamp and counter (0 for none): their order is the time's.
std::pair<std::string, int> stamp_order(const fs::path& path, const std::string& prefix) {
  const std::string name = path.filename().string().substr(prefix.size());
  const std::size_t dash = name.find('-');
  return {name.substr(0, dash), dash == std::string::npos ? 0 : std::atoi(name.c_str() + dash + 1)};
}

// The stamped set-aside names in `dir`, oldest first.
std::vector<fs::path> stamped_names(const fs::path& dir, const std::string& prefix) {
  std::vector<fs::path> stamped;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) stamped.push_back(it->path());
  }
  std::sort(stamped.begin(), stamped.end(), [&prefix](const fs::path& a, const fs::path& b) {
    return stamp_order(a, prefix) < stamp_order(b, prefix);
  });
  return stamped;
}

// Moves whatever stands at `path` out of the way: to `bad_path` when that name takes it (a file
// there is replaced), else to a free stamped name beside it (`stamped_base`-STAMP, with a
// counter above any other of that second; a directory at `bad_path` never blocks the move),
// letting the oldest stamped ones go beyond kPendingMomentsSetAsideKept (one that cannot be
// removed, a directory that is not empty, stays), else removes it. `bad_path` none goes to the
// stamped names at once. Raises base::FileError when nothing of this works.
MovedAside set_aside(const fs::path& path, const std::optional<fs::path>& bad_path,
                     const fs::path& stamped_base, std::string reason) {
  std::string failures;
  if (bad_path) {
    if (::rename(path.c_str(), bad_path->c_str()) == 0) return MovedAside{path, *bad_path, reason};
    failures = bad_path->string() + ": " + std::strerror(errno);
  }
  const fs::path dir = stamped_base.parent_path();
  const std::string prefix = stamped_base.filename().string() + "-";
  const std::string stamp = base::file_stamp_utc(base::system_clock().now_utc());
  std::vector<fs::path> stamped = stamped_names(dir, prefix);
  int counter = 0;
  for (const fs::path& name : stamped) {
    const auto [its_stamp, its_counter] = stamp_order(name, prefix);
    if (its_stamp == stamp) counter = std::max(counter, its_counter + 1);
  }
  for (int attempt = 0; attempt < 100; ++attempt, ++counter) {
    const fs::path target =
        dir / (prefix + stamp + (counter == 0 ? "" : "-" + std::to_string(counter)));
    const int error = base::rename_no_replace(path, target);
    if (error == 0) {
      stamped.push_back(target);
      std::error_code ec;
      for (std::size_t k = 0; k + kPendingMomentsSetAsideKept < stamped.size(); ++k) {
        fs::remove(stamped[k], ec);
      }
      return MovedAside{path, target, reason};
    }
    if (error != EEXIST) {
      failures += (failures.empty() ? "" : "; ") + target.string() + ": " + std::strerror(error);
      break;
    }
  }
  // Nowhere to move it: an unreadable file is worth less than every moment after it.
  std::error_code ec;
  if (fs::remove(path, ec)) return MovedAside{path, fs::path(), std::move(reason)};
  throw base::FileError("cannot move " + path.string() + " aside (" + reason + "): " + failures +
                        "; nor remove it: " + (ec ? ec.message() : "it is gone"));
}

// Holds the exclusive lock on the side file for one operation. What stands at the lock's name
// and cannot be opened as a file (a directory, a socket, a file we may not open) is moved aside
// to a stamped name, with a warning, and a fresh lock file made: nobody of ours can hold a lock
// on it. That repair happens under a lock on the directory, so two programs finding it at once
// do it once. A lock that still cannot be taken raises base::FileError; the next operation
// tries again.
class FileLock final {
 public:
  FileLock(const fs::path& lock_path, const fs::path& stamped_base) {
    if (open_lock(lock_path)) {
      take(lock_path);
      return;
    }
    int err = errno;
    struct stat st {};
    const bool blocked =
        ::lstat(lock_path.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || err == EACCES);
    if (blocked) {
      DirectoryLock directory(lock_path.parent_path());
      if (!open_lock(lock_path)) {
        const MovedAside moved =
            set_aside(lock_path, std::nullopt, stamped_base,
                      std::string("it cannot be opened as the lock file: ") + std::strerror(errno));
        pending_moments_logger().warning(
            (moved.to.empty() ? "Removed " + lock_path.string()
                              : "Moved " + lock_path.string() + " aside to " + moved.to.string()) +
            ": " + moved.reason);
        if (!open_lock(lock_path)) err = errno;
      }
    }
    if (!fd_.valid()) {
      throw base::FileError("cannot open " + lock_path.string() + ": " + std::strerror(err));
    }
    take(lock_path);
  }
  ~FileLock() { ::flock(fd_.get(), LOCK_UN); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  // An exclusive flock on a directory, held for the object's life.
  class DirectoryLock final {
   public:
    explicit DirectoryLock(const fs::path& dir) {
      const std::string name = dir.empty() ? std::string(".") : dir.string();
      fd_.reset(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!fd_.valid()) {
        throw base::FileError("cannot open " + name + ": " + std::strerror(errno));
      }
      while (::flock(fd_.get(), LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        throw base::FileError("cannot lock " + name + ": " + std::strerror(errno));
      }
    }

   private:
    base::UniqueFd fd_;  // closing it releases the lock
  };

  bool open_lock(const fs::path& lock_path) {
    fd_.reset(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, base::kPrivateFileMode));
    return fd_.valid();
  }
  void take(const fs::path& lock_path) {
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      throw base::FileError("cannot lock " + lock_path.string() + ": " + std::strerror(err));
    }
  }

  base::UniqueFd fd_;
};

// Sets the unreadable file at `path` aside (see set_aside) and says so in `moved`.
void move_aside(const fs::path& path, const fs::path& bad_path, std::string reason,
                std::optional<MovedAside>& moved) {
  moved = set_aside(path, bad_path, bad_path, std::move(reason));
}

// The text of `path`: nullopt when the file is missing, or when it was refused (over the size
// cap, not a regular file) and moved aside, which `moved` then says.
std::optional<std::string> read_text(const fs::path& path, const fs::path& bad_path,
                                     std::optional<MovedAside>& moved) {
  try {
    return base::read_file(path, {PENDING_MOMENTS_MAX_BYTES, /*follow_links=*/false});
  } catch (const base::FileRefused& e) {
    move_aside(path, bad_path, e.what(), moved);
    return std::nullopt;
  }
}

// Why `text` is no moment list, from a read that stopped: its syntax error, or its shape.
std::string unreadable_reason(const std::string& syntax_error) {
  return syntax_error.empty() ? "the content is not a JSON list" : "not JSON: " + syntax_error;
}

// The elements of the JSON list `text` as the text they are (without the white space around
// them), or nullopt with `reason` when `text` is not a JSON list.
std::optional<std::vector<std::string_view>> list_elements(std::string_view text,
                                                           std::string& reason) {
  std::string error;
  auto elements = base::json::list_element_texts(text, &error);
  if (!elements) reason = unreadable_reason(error);
  return elements;
}

// The file text of one new moment, its top-level texts cut to MOMENT_TEXT_MAX_CHARS characters
// (`cut` counts them).
std::string moment_text(const Value& moment, std::size_t& cut) {
  const auto too_long = [](const Value& member) {
    if (!member.is_string()) return false;
    const auto& text = member.get_ref<const std::string&>();
    return text.size() > MOMENT_TEXT_MAX_CHARS && base::utf8::length(text) > MOMENT_TEXT_MAX_CHARS;
  };
  if (!moment.is_object() || std::none_of(moment.begin(), moment.end(), too_long)) {
    return base::json::write(moment, base::json::Layout::kSpaced);
  }
  Value shortened = moment;
  for (auto& member : shortened) {
    if (!too_long(member)) continue;
    member = base::utf8::cut(member.get_ref<const std::string&>(), MOMENT_TEXT_MAX_CHARS);
    ++cut;
  }
  return base::json::write(shortened, base::json::Layout::kSpaced);
}

// Keeps of each element of a moment list only what the monitor forwards (the members of
// MOMENT_FIELDS with their values, a list or object value as null; any other element as null),
// and of those only the newest MAX_PENDING_MOMENTS: a file at the size cap holding millions of
// values costs no more than its text and a thousand small objects.
class ForwardedMoments final : public base::json::SaxHandler {
 public:
  ForwardedMoments(std::deque<Value>& kept, std::size_t& seen) : kept_(kept), seen_(seen) {}

  bool null() override { return scalar(Value(nullptr)); }
  bool boolean(bool val) override { return scalar(Value(val)); }
  bool number_integer(number_integer_t val) override { return scalar(Value(val)); }
  bool number_unsigned(number_unsigned_t val) override { return scalar(Value(val)); }
  bool number_float(number_float_t val, const string_t& /*s*/) override {
    return scalar(Value(val));
  }
  bool string(string_t& val) override {
    // Only a forwarded member's text is kept; the others are not copied.
    if (depth_ == 2 && forwarded_) return scalar(Value(std::move(val)));
    return scalar(Value(nullptr));
  }
  bool binary(binary_t& /*val*/) override { return scalar(Value(nullptr)); }
  bool start_object(std::size_t /*elements*/) override { return open(true); }
  bool key(string_t& val) override {
    if (depth_ == 2 && element_.is_object()) {
      forwarded_ =
          std::find(MOMENT_FIELDS.begin(), MOMENT_FIELDS.end(), val) != MOMENT_FIELDS.end();
      if (forwarded_) key_ = std::move(val);
    }
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t /*elements*/) override { return open(false); }
  bool end_array() override { return close(); }

 private:
  bool scalar(Value value) {
    if (depth_ == 0) return false;  // a text, number or null alone is no list
    if (depth_ == 1) {
      element_ = nullptr;
      keep();
    } else if (depth_ == 2 && element_.is_object() && forwarded_) {
      element_[key_] = std::move(value);
    }
    return true;
  }
  bool open(bool is_object) {
    if (depth_ == 0 && is_object) return false;
    if (depth_ == 1) element_ = is_object ? Value::object() : Value(nullptr);
    if (depth_ == 2) scalar(Value(nullptr));
    ++depth_;
    return true;
  }
  bool close() {
    if (--depth_ == 1) keep();
    return true;
  }
  void keep() {
    ++seen_;
    kept_.push_back(std::exchange(element_, Value(nullptr)));
    if (kept_.size() > MAX_PENDING_MOMENTS) kept_.pop_front();
  }

  std::deque<Value>& kept_;
  std::size_t& seen_;
  int depth_ = 0;
  Value element_;           // the element being read, at depths 2 and more
  bool forwarded_ = false;  // the member being read is one of MOMENT_FIELDS
  std::string key_;         // its name
};

enum class Read { kMissing, kRead, kSetAside };

// A claim that read more than this gives the memory it freed back to the system.
constexpr std::size_t kReturnAfterBytes = std::size_t{1} << 20;

// The monitor runs for days and claims about once a minute: the pages of a large file's text,
// once freed, would otherwise stay with the process (the allocator keeps freed memory below its
// newest allocations, and after one large block it serves the next large ones from that heap).
void return_freed_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

// Reads the moment list at `path` into `kept` (see ForwardedMoments), counting its elements in
// `seen`. A file that cannot be read as a moment list is moved aside (`moved` says so) and
// nothing of it is kept.
Read read_forwarded(const fs::path& path, const fs::path& bad_path, std::deque<Value>& kept,
                    std::size_t& seen, std::optional<MovedAside>& moved, std::size_t& bytes_read) {
  const std::optional<std::string> text = read_text(path, bad_path, moved);
  if (!text) return moved ? Read::kSetAside : Read::kMissing;
  bytes_read += text->size();
  std::deque<Value> read;
  std::size_t count = 0;
  ForwardedMoments reader(read, count);
  std::string error;
  if (!base::json::parse_events(*text, reader, &error)) {
    move_aside(path, bad_path, unreadable_reason(error), moved);
    return Read::kSetAside;
  }
  seen += count;
  for (Value& moment : read) {
    kept.push_back(std::move(moment));
    if (kept.size() > MAX_PENDING_MOMENTS) kept.pop_front();
  }
  return Read::kRead;
}

Value list_of(std::deque<Value>& moments) {
  Value list = Value::array();
  auto& items = list.get_ref<Value::array_t&>();
  items.reserve(moments.size());
  for (Value& moment : moments) items.push_back(std::move(moment));
  moments.clear();
  return list;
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
  std::vector<std::string> fresh;
  fresh.reserve(moments.size());
  for (const Value& moment : moments) fresh.push_back(moment_text(moment, result.texts_cut));

  FileLock lock(lock_path_, bad_path_);
  // The moments already pending stay the text they are: the file is ours, in our layout, and
  // its tree could cost many times its size.
  std::vector<std::string_view> list;
  std::optional<std::string> text = read_text(path_, bad_path_, result.moved_aside);
  if (text) {
    std::string reason;
    if (auto elements = list_elements(*text, reason)) {
      list = std::move(*elements);
    } else {
      move_aside(path_, bad_path_, std::move(reason), result.moved_aside);
    }
  }
  list.insert(list.end(), fresh.begin(), fresh.end());

  // Nobody has read the list for a long while; the oldest moments are the stalest.
  std::size_t first = 0;
  if (list.size() > MAX_PENDING_MOMENTS) first = result.dropped = list.size() - MAX_PENDING_MOMENTS;
  // "[" and "]", and ", " between two moments.
  std::size_t bytes = 2;
  for (std::size_t k = first; k < list.size(); ++k) bytes += list[k].size() + (k > first ? 2 : 0);
  while (bytes > PENDING_MOMENTS_MAX_BYTES && first < list.size()) {
    bytes -= list[first].size() + (first + 1 < list.size() ? 2 : 0);
    ++first;
    ++result.dropped_for_size;
  }
  std::string out;
  out.reserve(bytes);
  out += '[';
  for (std::size_t k = first; k < list.size(); ++k) {
    if (k > first) out += ", ";
    out += list[k];
  }
  out += ']';
  list.clear();
  text.reset();
  base::write_file_atomic(path_, out);

  const base::log::Logger& log = pending_moments_logger();
  if (result.texts_cut > 0) {
    log.warning("Cut " + std::to_string(result.texts_cut) + " texts of new pending moments to " +
                std::to_string(MOMENT_TEXT_MAX_CHARS) + " characters");
  }
  if (result.dropped > 0) {
    log.warning("Dropped the " + std::to_string(result.dropped) +
                " oldest pending moments: at most " + std::to_string(MAX_PENDING_MOMENTS) +
                " are kept");
  }
  if (result.dropped_for_size > 0) {
    log.warning("Dropped the " + std::to_string(result.dropped_for_size) +
                " oldest pending moments: the file holds at most " +
                std::to_string(PENDING_MOMENTS_MAX_BYTES) + " bytes");
  }
  return result;
}

std::optional<ClaimedMoments> PendingMoments::claim() {
  // The monitor asks every minute; mostly nothing is pending, and that needs no lock.
  std::error_code ec;
  if (!fs::exists(path_, ec) && !fs::exists(claim_path_, ec)) return std::nullopt;
  FileLock lock(lock_path_, bad_path_);
  ClaimedMoments claimed;
  auto note = [&claimed](std::optional<MovedAside>& moved) {
    if (moved) claimed.moved_aside.push_back(*std::exchange(moved, std::nullopt));
  };
  std::optional<MovedAside> moved;
  std::deque<Value> kept;
  std::size_t seen = 0;
  std::size_t bytes_read = 0;

  // A claim that was never finished (the monitor ended before forwarding) comes first.
  const Read earlier = read_forwarded(claim_path_, bad_path_, kept, seen, moved, bytes_read);
  note(moved);

  if (earlier == Read::kRead) {
    const std::size_t seen_earlier = seen;
    const Read newer = read_forwarded(path_, bad_path_, kept, seen, moved, bytes_read);
    note(moved);
    claimed.moments = list_of(kept);
    if (newer == Read::kRead && seen > seen_earlier) {
      // The combined list is on disk before the newer file goes, so a crash in between repeats
      // moments instead of losing them.
      write_list(claim_path_, claimed.moments);
    }
    if (newer == Read::kRead) base::remove_file(path_);
  } else {
    // The usual case: the whole file becomes ours with one rename, untouched.
    if (::rename(path_.c_str(), claim_path_.c_str()) != 0) {
      if (errno != ENOENT) {
        throw base::FileError("cannot claim " + path_.string() + ": " + std::strerror(errno));
      }
    } else {
      read_forwarded(claim_path_, bad_path_, kept, seen, moved, bytes_read);
      note(moved);
      claimed.moments = list_of(kept);
    }
  }

  if (claimed.moments.empty()) {
    base::remove_file(claim_path_);
    if (claimed.moved_aside.empty()) return std::nullopt;
  }
  // As an append keeps them: the oldest are the stalest.
  claimed.dropped = seen - claimed.moments.size();
  if (bytes_read > kReturnAfterBytes) return_freed_memory();
  return claimed;
}

void PendingMoments::finish_claim() {
  if (!base::remove_file(claim_path_)) {
    throw base::FileError("cannot delete " + claim_path_.string() + ": " + std::strerror(errno));
  }
}

}  // namespace corvane
