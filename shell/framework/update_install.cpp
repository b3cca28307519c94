/*
 * Installs a signed update package by building a new release tree beside the install root and
 * swapping it in. install_package reads the old root's marker, writes the fetched package into a
 * private Staging directory, and maps it once, so the signature is verified over the very bytes
 * that are unpacked. It then extracts the package, checks for the executable, copies the marker
 * in, flushes the tree and exchanges it atomically with the root. The old tree then lies in
 * staging and is removed with it. Extractor walks the gzip tar with libarchive, refusing absolute
 * names, "..", hard links, special files, links that leave the tree and anything past the entry or
 * byte limits. It opens every directory without following links.
 */
#include "shell/framework/update_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/unique_fd.h"
#include "shell/framework/app.h"

namespace fw::update {
namespace {

using base::UniqueFd;

const base::log::Logger& update_install_logger() {
  static const base::log::Logger l("fw::updater");
  return l;
}

std::string errno_text(int error) { return std::generic_category().message(error); }

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

[[noreturn]] void refuse(const std::string& name, const std::string& why) {
  throw Error("unsafe package entry \"" + name + "\": " + why);
}

// The components of an entry's name: a leading "./" allowed, empty and "." parts dropped.
std::vector<std::string> components(const std::string& name) {
  // Example: "./bin//app" gives {"bin","app"}, "a/../b" is refused, and "./" gives an empty list,
  // which extract_entry takes as the top directory itself.
  if (!name.empty() && name.front() == '/') refuse(name, "absolute name");
  std::vector<std::string> parts;
  std::size_t pos = 0;
  // `<=` lets the part after the last slash be examined even when it is empty, as in "a/", whose
  // empty tail is then dropped.
  while (pos <= name.size()) {
    const auto slash = name.find('/', pos);
    std::string part =
        name.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    if (part == "..") refuse(name, "\"..\" in the name");
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  return parts;
}

// A link must resolve inside the tree: a relative target whose ".." parts all lead and climb
// no higher than the link's own directory (`depth` levels below the top).
void check_link_target(const std::string& name, const char* target, std::size_t depth) {
  if (target == nullptr || *target == '\0') refuse(name, "link without a target");
  const std::string text(target);
  if (text.front() == '/') refuse(name, "link to an absolute path");
  // Example: a link named "a/b/l" has depth 2. The target "../../x" climbs 2 levels and is
  // allowed, "../../../x" climbs 3 and is refused, and "x/../y" is refused outright, so the
  // leading ".." parts alone decide how high a target climbs.
  std::size_t ups = 0;
  bool descended = false;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const auto slash = text.find('/', pos);
    const std::string part =
        text.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    if (part == "..") {
      if (descended) refuse(name, "link with \"..\" after a name");
      ++ups;
    } else if (!part.empty() && part != ".") {
      descended = true;
    }
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  if (ups > depth) refuse(name, "link leaving the package");
}

// Opens the directory `parts[0..count)` below `top`, creating missing ones; never through a
// link.
UniqueFd open_parent(int top, const std::vector<std::string>& parts, std::size_t count,
                     const std::string& name) {
  // The walk starts from a CLOEXEC duplicate of `top`, so replacing `current` step by step never
  // closes the caller's descriptor.
  UniqueFd current(::fcntl(top, F_DUPFD_CLOEXEC, 0));
  if (!current.valid()) throw Error("cannot open the new tree: " + errno_text(errno));
  for (std::size_t i = 0; i < count; ++i) {
    // O_NOFOLLOW together with O_DIRECTORY makes a symlink component fail with ELOOP or ENOTDIR,
    // so a link made by an earlier entry can never redirect a later write.
    int fd =
        ::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      // EEXIST is accepted here, and the reopen below decides whether what exists is a usable
      // directory. Directories made only on the way down are not recorded in directories_ and keep
      // 0755 less the umask.
      if (::mkdirat(current.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
        throw Error("cannot create the directory of \"" + name + "\": " + errno_text(errno));
      }
      fd = ::openat(current.get(), parts[i].c_str(),
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      if (errno == ELOOP || errno == ENOTDIR) refuse(name, "written through a link or a file");
      throw Error("cannot open the directory of \"" + name + "\": " + errno_text(errno));
    }
    current = UniqueFd(fd);
  }
  return current;
}

void write_at(int fd, const void* data, std::size_t size, off_t offset, const std::string& name) {
  const char* p = static_cast<const char*>(data);
  // Loops over short writes; the explicit offset lets libarchive's blocks, sparse ones included,
  // land at their own positions.
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, p, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error("cannot write \"" + name + "\": " + errno_text(errno));
    }
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
}

class Extractor {
 public:
  Extractor(const std::filesystem::path& dest, const ExtractLimits& limits) : limits_(limits) {
    // O_NOFOLLOW refuses a destination that is itself a link; every later path resolves relative
    // to this descriptor.
    top_ = UniqueFd(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top_.valid()) throw Error("cannot open the new tree: " + errno_text(errno));
  }

  void run(std::string_view package) {
    std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
    if (!a) throw Error("cannot read the package: out of memory");
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_memory(a.get(), package.data(), package.size()) != ARCHIVE_OK) {
      throw Error("the package is not a gzip tar: " + error_of(a.get()));
    }
    bool first = true;
    for (;;) {
      archive_entry* entry = nullptr;
      const int rc = archive_read_next_header(a.get(), &entry);
      if (rc == ARCHIVE_EOF) break;
      if (rc != ARCHIVE_OK)
        throw Error(std::string("the package is damaged: ") + error_of(a.get()));
      if (first) {
        // Enabling gzip does not require it, so once libarchive has detected the filter for the
        // first header it is checked here, which turns away an uncompressed tar.
        if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
          throw Error("the package is not a gzip tar");
        }
        first = false;
      }
      // The entry is counted before it is extracted: with max_entries 3, the fourth header throws.
      if (++entries_ > limits_.max_entries) {
        throw Error("the package has more than " + std::to_string(limits_.max_entries) +
                    " entries");
      }
      extract_entry(a.get(), entry);
    }
    if (first) throw Error("the package is empty");
    apply_directory_modes();
  }

 private:
  static std::string error_of(archive* a) {
    const char* text = archive_error_string(a);
    return text != nullptr ? text : "unknown error";
  }

  void extract_entry(archive* a, archive_entry* entry) {
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr) throw Error("unsafe package entry without a name");
    const std::string name(raw);
    const std::vector<std::string> parts = components(name);
    if (archive_entry_hardlink(entry) != nullptr) refuse(name, "hard link");
    const mode_t type = archive_entry_filetype(entry);
    const mode_t mode = archive_entry_perm(entry) & 01777;  // setuid and setgid dropped
    if (parts.empty()) {
      // The top directory itself ("./"): the root keeps its own mode.
      if (type != AE_IFDIR) refuse(name, "not a directory");
      return;
    }
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      refuse(name, "device, FIFO or socket");
    }
    // parts is not empty here, so size() - 1 names every directory above the leaf, and the leaf
    // itself is left for the steps below.
    UniqueFd parent = open_parent(top_.get(), parts, parts.size() - 1, name);
    const char* leaf = parts.back().c_str();
    if (type == AE_IFDIR) {
      // Made 0700 so that it can be filled even when its recorded mode is read-only; that mode is
      // applied after every entry is written.
      if (::mkdirat(parent.get(), leaf, 0700) != 0) {
        const int error = errno;
        if (error != EEXIST) throw Error("cannot create \"" + name + "\": " + errno_text(error));
        // A directory named again (or made for an earlier entry inside it) is no conflict.
        struct stat st {};
        if (::fstatat(parent.get(), leaf, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
          refuse(name, "duplicate entry");
        }
      }
      directories_.emplace_back(parts, mode);
    } else if (type == AE_IFLNK) {
      // The depth is the number of directories above the link, and the target is checked before
      // symlinkat, so a refused link is never created.
      check_link_target(name, archive_entry_symlink(entry), parts.size() - 1);
      if (::symlinkat(archive_entry_symlink(entry), parent.get(), leaf) != 0) {
        if (errno == EEXIST) refuse(name, "duplicate entry");
        throw Error("cannot create \"" + name + "\": " + errno_text(errno));
      }
    } else {
      regular(a, entry, name, parent.get(), leaf, mode);
    }
  }

  void regular(archive* a, archive_entry* entry, const std::string& name, int parent,
               const char* leaf, mode_t mode) {
    // A header without a size counts as 0, so any data at all then trips the written > size check
    // below.
    const std::uint64_t size = archive_entry_size_is_set(entry)
                                   ? static_cast<std::uint64_t>(archive_entry_size(entry))
                                   : 0;
    // Written as a subtraction so the sum cannot overflow, because bytes_ never exceeds max_bytes.
    // With max_bytes 100 and 60 used, an entry of 50 exceeds the 40 left and throws.
    if (size > limits_.max_bytes - bytes_) throw too_large();
    // O_EXCL with O_NOFOLLOW fails on any existing name, a symlink included, so data is never
    // written through a link; the file stays 0600 until fchmod below.
    UniqueFd fd(::openat(parent, leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
      if (errno == EEXIST) refuse(name, "duplicate entry");
      throw Error("cannot create \"" + name + "\": " + errno_text(errno));
    }
    std::uint64_t written = 0;
    for (;;) {
      const void* block = nullptr;
      std::size_t length = 0;
      la_int64_t offset = 0;
      const int rc = archive_read_data_block(a, &block, &length, &offset);
      if (rc == ARCHIVE_EOF) break;
      if (rc != ARCHIVE_OK) throw Error(std::string("the package is damaged: ") + error_of(a));
      written += length;
      // Data beyond the header's size, or past the overall allowance, stops the extraction before
      // the block is written.
      if (written > size || length > limits_.max_bytes - bytes_) throw too_large();
      bytes_ += length;
      write_at(fd.get(), block, length, static_cast<off_t>(offset), name);
    }
    // Extends the file to its declared size so a trailing hole survives: a header of 8192 bytes
    // with data only in the first 4096 still ends 8192 bytes long.
    if (size > 0 && ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
      throw Error("cannot write \"" + name + "\": " + errno_text(errno));
    }
    if (::fchmod(fd.get(), mode) != 0) {
      throw Error("cannot set the mode of \"" + name + "\": " + errno_text(errno));
    }
    // close can report a write error deferred until then, so its result is checked like any write.
    if (const int error = fd.close_checked(); error != 0) {
      throw Error("cannot write \"" + name + "\": " + errno_text(error));
    }
  }

  Error too_large() const {
    return Error("the package unpacks to more than " + std::to_string(limits_.max_bytes) +
                 " bytes");
  }

  // Directories were made owner-writable while filling them; their own modes come last,
  // deepest first.
  void apply_directory_modes() {
    // Entries are visited in reverse order of appearance, and each directory is reopened through
    // open_parent, again without following links. Read-only modes applied last cannot stop an
    // earlier mkdirat or openat beneath them.
    for (auto it = directories_.rbegin(); it != directories_.rend(); ++it) {
      const auto& [parts, mode] = *it;
      UniqueFd dir = open_parent(top_.get(), parts, parts.size(), parts.back());
      if (::fchmod(dir.get(), mode) != 0) {
        throw Error("cannot set the mode of \"" + parts.back() + "\": " + errno_text(errno));
      }
    }
  }

  ExtractLimits limits_;
  UniqueFd top_;
  std::size_t entries_ = 0;
  std::uint64_t bytes_ = 0;
  std::vector<std::pair<std::vector<std::string>, mode_t>> directories_;
};

// A read-only mapping of a whole file: the bytes verified are the bytes extracted.
class Mapping {
 public:
  explicit Mapping(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
      throw Error("cannot read the package: " + errno_text(errno));
    }
    size_ = static_cast<std::size_t>(st.st_size);
    // An empty file gets no mapping, since mmap refuses a zero length; bytes() then returns an
    // empty view, which the signature check and extraction receive like any other.
    if (size_ == 0) return;
    data_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (data_ == MAP_FAILED) {
      data_ = nullptr;
      throw Error("cannot read the package: " + errno_text(errno));
    }
  }
  ~Mapping() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  std::string_view bytes() const {
    return data_ == nullptr ? std::string_view()
                            : std::string_view(static_cast<char*>(data_), size_);
  }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// The private staging directory beside the root; removed with all it holds when it goes.
class Staging {
 public:
  explicit Staging(const std::filesystem::path& root) {
    // The directory is hidden and placed in the root's own parent, on the same file system, which
    // the renameat2 exchange needs and which lets one syncfs cover the tree.
    std::string pattern =
        (root.parent_path() / ("." + root.filename().string() + ".update-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw Error("cannot create a staging directory beside " + root.string() + ": " +
                  errno_text(errno));
    }
    path_ = pattern;
  }
  ~Staging() {
    // A tree may hold directories without write access for their owner (the old release's,
    // or a package's); they are opened up on the way down so that all of it goes.
    std::error_code ec;
    constexpr auto kOwnerAll = std::filesystem::perms::owner_all;
    constexpr auto kAdd = std::filesystem::perm_options::add;
    std::filesystem::permissions(path_, kOwnerAll, kAdd, ec);
    // Each directory's permissions are widened in the loop body before increment descends into it.
    // Symlinks are skipped so their targets are left alone, and errors are only collected so the
    // destructor never throws.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code entry_ec;
      if (it->is_directory(entry_ec) && !it->is_symlink(entry_ec)) {
        std::filesystem::permissions(it->path(), kOwnerAll, kAdd, entry_ec);
      }
    }
    ec.clear();
    std::filesystem::remove_all(path_, ec);
    if (ec)
      update_install_logger().warning("cannot remove " + path_.string() + ": " + ec.message());
  }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, std::string_view content, mode_t mode) {
  ::unlink(path.c_str());
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) throw Error("cannot write " + path.string() + ": " + errno_text(errno));
  write_at(fd.get(), content.data(), content.size(), 0, path.filename().string());
  if (const int error = fd.close_checked(); error != 0) {
    throw Error("cannot write " + path.string() + ": " + errno_text(error));
  }
}

std::string read_marker(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) throw Error("cannot read " + path.string() + ": " + errno_text(errno));
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error("cannot read " + path.string() + ": " + errno_text(errno));
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Checked after each append: a marker of up to 1 MiB is read, and a larger one throws.
    if (out.size() > (1u << 20)) throw Error(path.string() + " is too large");
  }
  return out;
}

}  // namespace

InstallRoot install_root_for(const std::filesystem::path& executable, std::string_view program) {
  std::error_code ec;
  // canonical resolves every symlink, so the root is found from the real location of the
  // executable and not from the path used to start it.
  const std::filesystem::path real = std::filesystem::canonical(executable, ec);
  if (ec) throw Error("cannot resolve " + executable.string() + ": " + ec.message());
  InstallRoot out;
  std::filesystem::path dir = real.parent_path();
  out.executable = real.filename();
  // Example: a real path ".../X.app/Contents/MacOS/x" gives the root ".../X.app" and the
  // executable "Contents/MacOS/<program>". Any other layout gives the executable's directory and
  // the bare program name; in both cases the executable is named by `program`, not by the real
  // file name.
  if (dir.filename() == "MacOS" && dir.parent_path().filename() == "Contents" &&
      dir.parent_path().parent_path().extension() == ".app") {
    out.root = dir.parent_path().parent_path();
    out.executable = std::filesystem::path("Contents") / "MacOS" / std::string(program);
  } else {
    out.root = dir;
    out.executable = std::string(program);
  }
  struct stat st {};
  const std::filesystem::path marker = out.root / std::string(kInstallMarker);
  // lstat makes a marker that is a symlink, a directory or missing count as no installation.
  if (::lstat(marker.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw Error(out.root.string() + " is not an installation of " + std::string(program) + " (no " +
                std::string(kInstallMarker) + ")");
  }
  return out;
}

void extract_package(std::string_view package, const std::filesystem::path& dest,
                     const ExtractLimits& limits) {
  Extractor(dest, limits).run(package);
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error("cannot write the package: " + errno_text(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::filesystem::path install_package(const InstallPlan& plan) {
  const std::filesystem::path& root = plan.root.root;
  struct stat root_stat {};
  // lstat requires the root to be a real directory rather than a link to one, since the exchange
  // below swaps the name itself.
  if (::lstat(root.c_str(), &root_stat) != 0 || !S_ISDIR(root_stat.st_mode)) {
    throw Error("the install root " + root.string() + " is not a directory");
  }
  // Read before anything is fetched, so a directory that is not an installation fails early; the
  // content is copied into the new tree further down.
  const std::string marker = read_marker(root / std::string(kInstallMarker));
  const minisign::Signature signature = minisign::parse_signature(plan.signature);

  Staging staging(root);
  const std::filesystem::path package = staging.path() / "package.tar.gz";
  {
    UniqueFd fd(
        ::open(package.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) throw Error("cannot create the package file: " + errno_text(errno));
    // fetch writes the whole package into the descriptor; the checked close catches write errors
    // reported only at close, before the file is mapped.
    plan.fetch(fd.get());
    if (const int error = fd.close_checked(); error != 0) {
      throw Error("cannot write the package: " + errno_text(error));
    }
  }
  const Mapping bytes(package);
  // Verification and extraction both read this one mapping, so the bytes that were checked are the
  // bytes unpacked.
  minisign::verify(bytes.bytes(), signature, plan.key, plan.version);

  const std::filesystem::path tree = staging.path() / "tree";
  if (::mkdir(tree.c_str(), 0700) != 0) {
    throw Error("cannot create the new tree: " + errno_text(errno));
  }
  extract_package(bytes.bytes(), tree, plan.limits);

  struct stat exe {};
  const std::filesystem::path program = tree / plan.root.executable;
  // lstat refuses a symlink standing in for the program; the file must be regular and executable
  // by its owner.
  if (::lstat(program.c_str(), &exe) != 0 || !S_ISREG(exe.st_mode) ||
      (exe.st_mode & S_IXUSR) == 0) {
    throw Error("the package holds no executable " + plan.root.executable.string());
  }
  write_file(tree / std::string(kInstallMarker), marker, 0644);
  // The new tree becomes the root after the swap, so it takes the old root's mode without setuid
  // and setgid.
  if (::chmod(tree.c_str(), root_stat.st_mode & 01777) != 0) {
    throw Error("cannot set the mode of the new tree: " + errno_text(errno));
  }
  // The new tree reaches the disk before the swap does: after a power cut the root names
  // either the old release or the whole new one, never a tree whose files were still in the
  // page cache. One syncfs of the staging file system covers every file and directory of it.
  {
    UniqueFd tree_fd(::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!tree_fd.valid() || ::syncfs(tree_fd.get()) != 0) {
      throw Error("cannot write the new tree to disk: " + errno_text(errno));
    }
  }
  // RENAME_EXCHANGE swaps both names atomically; afterwards the `tree` path inside staging names
  // the old release.
  if (::renameat2(AT_FDCWD, tree.c_str(), AT_FDCWD, root.c_str(), RENAME_EXCHANGE) != 0) {
    throw Error("cannot swap the new tree into " + root.string() + ": " + errno_text(errno));
  }
  // The swap itself is an entry of the parent directory; a failure to flush it is not a failed
  // install (the swap happened), only a smaller guarantee against a power cut.
  {
    UniqueFd parent(::open(root.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.valid()) ::fsync(parent.get());
  }
  // The staging directory now holds the old tree, which goes with it.
  return root / plan.root.executable;
}

}  // namespace fw::update
