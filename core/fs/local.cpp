/*
 * Carries out file operations on the local disk with POSIX calls and turns each failing errno into
 * an error result. Operations that take a path first pass it through c_path, so the system sees
 * raw bytes while callers and returned entries use the text form. Downloads and uploads wrap a
 * descriptor in a small reader or writer and leave the loop to the shared copy helpers. An upload
 * also feeds a background write-back task, which must be finished before the final fsync. The
 * process shares one piece of mutable state, the table that merges simultaneous syncs of the same
 * folder.
 */
#include "core/fs/local.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs/byte_names.hpp"
#include "core/fs/copy.hpp"
#include "core/log/log.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/task.hpp"
#include "core/text.hpp"

namespace jyr_core::fs::local {

namespace {

constexpr std::string_view kNulText = "file name contained an unexpected NUL byte";

CoreError os_error(int err) { return CoreError::from_errno(err); }

// A path as the system wants it: the bytes its text form stands for (fs::bytes_from_text),
// NUL-terminated, with no NUL inside.
Result<std::string> c_path(std::string_view path) {
  std::string bytes = bytes_from_text(path);
  // The system calls take a C string and would stop at the first NUL, so "a\0b" would silently act
  // on "a". Such a path is refused before any call is made.
  if (bytes.find('\0') != std::string::npos) return fail(CoreError::io(IoKind::InvalidInput, std::string(kNulText)));
  return bytes;
}

// Closes a descriptor when the call ends, however it ends.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  // Not copyable, since two owners would close the same number twice, and by the second close it
  // could belong to another file.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    // A failed open leaves -1 here, so callers can wrap the result first and test it afterwards.
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Borrows the descriptor without closing it, so the owning Fd has to outlive the reader. A result
// of 0 means end of file for a non-empty buffer.
class FdReader final : public ByteReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      // A signal that arrives before any byte was read is no failure; the same read is tried
      // again.
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
  }

 private:
  int fd_;
};

// Starts the write-back of stretches of a file to the storage device on a task of its own,
// without waiting for it, so the disk works while more data arrives and the writing thread
// goes on. An upload ends with a full sync anyway; this only moves work ahead of it.
class WriteBack {
 public:
  explicit WriteBack(int fd) : fd_(fd) {}
  WriteBack(const WriteBack&) = delete;
  WriteBack& operator=(const WriteBack&) = delete;
  ~WriteBack() { finish(); }

  void start(std::uint64_t offset, std::uint64_t length) {
    // The task is created on the first stretch, so an upload too small to fill one never starts
    // it.
    if (!task_) {
      auto [tx, rx] = runtime::channel<Range>();
      tx_ = std::move(tx);
      // The lambda shares ownership of the receiving end, which therefore lives as long as the
      // task and not just until this call returns.
      auto queue = std::make_shared<runtime::Receiver<Range>>(std::move(rx));
      task_ = runtime::spawn("local write-back", [fd = fd_, queue] {
        while (auto r = queue->recv()) {
          // A hint only: a failure shows in the final sync.
          ::sync_file_range(fd, static_cast<off_t>(r->offset), static_cast<off_t>(r->length), SYNC_FILE_RANGE_WRITE);
        }
      });
    }
    tx_.send(Range{offset, length});
  }

  // Waits until every write-back started here has been handed to the system.
  void finish() {
    if (!task_) return;
    // Closing the sending end is what lets the task's receive loop end; joining without it would
    // wait forever.
    tx_.close();
    task_.join();
    // Clearing the handle makes a second call return at once, which happens in each upload: finish
    // is called explicitly and again by the destructor.
    task_ = {};
  }

 private:
  struct Range {
    std::uint64_t offset, length;
  };
  int fd_;
  runtime::Sender<Range> tx_;
  runtime::TaskHandle task_;
};

class FdWriter final : public ByteWriter {
 public:
  // The descriptor must already stand at start, because write uses the descriptor's own position
  // and pos_ only mirrors it to compute the write-back ranges.
  FdWriter(int fd, std::uint64_t start, WriteBack* write_back = nullptr)
      : fd_(fd), write_back_(write_back), started_(start), pos_(start) {}
  Result<void> write_all(std::span<const std::uint8_t> data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(os_error(errno));
      }
      // No progress and no errno: looping again on the same data might never end, so it becomes an
      // error.
      if (n == 0) return fail(CoreError::io(IoKind::WriteZero, "failed to write whole buffer"));
      data = data.subspan(static_cast<std::size_t>(n));
      pos_ += static_cast<std::uint64_t>(n);
    }
    // Checked once per call, after all of data is written, so a stretch may exceed 8 MiB. Starting
    // at offset 100 with 4 MiB calls, the second call hands over offset 100 with length 8 MiB, and
    // the next stretch begins right there. A shorter tail is never handed over and is left to the
    // final fsync.
    if (write_back_ && pos_ - started_ >= kWriteBackStretch) {
      write_back_->start(started_, pos_ - started_);
      started_ = pos_;
    }
    return {};
  }

 private:
  static constexpr std::uint64_t kWriteBackStretch = 8ull << 20;
  int fd_;
  WriteBack* write_back_;
  std::uint64_t started_;
  std::uint64_t pos_;
};

// Drops trailing separators and "." components that are not at the very start; keeps a root "/".
std::string_view trim_back(std::string_view s) {
  for (;;) {
    if (s.empty()) return s;
    if (s.back() == '/') {
      if (s.size() == 1) return s;
      s.remove_suffix(1);
      continue;
    }
    auto pos = s.rfind('/');
    if (pos != std::string_view::npos && s.substr(pos + 1) == ".") {
      s = s.substr(0, pos + 1);
      continue;
    }
    return s;
  }
}

bool only_root(std::string_view s) { return s == "/"; }

}  // namespace

std::string join(std::string_view dir, std::string_view name) {
  if (!name.empty() && name.front() == '/') return std::string(name);
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  // An empty dir has returned above, so back() has a character to read.
  if (out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string parent(std::string_view path) {
  std::string_view t = trim_back(path);
  if (t.empty() || only_root(t)) return std::string(path);
  auto pos = t.rfind('/');
  if (pos == std::string_view::npos) return {};
  // The cut keeps the separator so that a parent at the root survives: "/a" gives "/", which
  // trim_back leaves alone, while "/a/b/" gives "/a/" and then "/a".
  return std::string(trim_back(t.substr(0, pos + 1)));
}

std::optional<std::string_view> file_name(std::string_view path) {
  std::string_view t = trim_back(path);
  if (t.empty() || only_root(t)) return std::nullopt;
  auto pos = t.rfind('/');
  std::string_view comp = pos == std::string_view::npos ? t : t.substr(pos + 1);
  if (comp == "." || comp == "..") return std::nullopt;
  return comp;
}

std::string lossy_utf8(std::string_view bytes) { return text::lossy_utf8(bytes); }

Entry entry_from_metadata(std::string_view path, const struct ::stat& st) {
  Entry e;
  auto name = file_name(path);
  // A path without a plain last name, such as "/" or "..", is shown under the whole path instead.
  e.name = std::string(name ? *name : path);
  e.path = std::string(path);
  switch (st.st_mode & S_IFMT) {
    case S_IFLNK: e.kind = EntryKind::Symlink; break;
    case S_IFREG: e.kind = EntryKind::File; break;
    case S_IFDIR: e.kind = EntryKind::Dir; break;
    default: e.kind = EntryKind::Other; break;
  }
  // Only regular files report a size; the st_size of a link or folder is not the length of file
  // content.
  e.size = e.kind == EntryKind::File ? static_cast<std::uint64_t>(st.st_size) : 0;
  // A time before 1970 is left unset, the same as an unknown one.
  if (st.st_mtim.tv_sec >= 0) e.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  e.permissions = fs::permission_text(st.st_mode);
  e.hidden = !e.name.empty() && e.name.front() == '.';
  return e;
}

Result<std::string> LocalFs::home() {
  if (const char* h = std::getenv("HOME")) return text_from_bytes(h);
  if (const char* h = std::getenv("USERPROFILE")) return text_from_bytes(h);
  return fail(CoreError::path("cannot determine home directory"));
}

Result<std::vector<Entry>> LocalFs::list(std::string_view path) {
  auto p = c_path(path);
  if (!p) return fail(std::move(p.error()));
  DIR* dir = ::opendir(p->c_str());
  if (!dir) return fail(os_error(errno));
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{dir};
  const int dfd = ::dirfd(dir);
  std::vector<Entry> out;
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno untouched at the end.
    // Without this reset, an old errno would turn a complete listing into an error.
    errno = 0;
    struct dirent* de = ::readdir(dir);
    if (!de) {
      if (errno != 0) return fail(os_error(errno));
      break;
    }
    std::string_view name(de->d_name);
    if (name == "." || name == "..") continue;
    // Joined as raw bytes and converted once as a whole, because *p is already in the system's
    // form.
    std::string child = text_from_bytes(join(*p, name));
    struct ::stat st;
    // Looked up relative to the open folder and without following links, so a link is listed as a
    // link even when its target is gone. An entry that cannot be examined, for instance one
    // deleted since readdir returned it, is skipped and the rest of the listing stands.
    if (::fstatat(dfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      auto err = IoError::from_errno(errno);
      JYR_DEBUG("jyr_core::fs::local", "skipping {}: {}", child, err.description);
      continue;
    }
    out.push_back(entry_from_metadata(child, st));
  }
  return out;
}

Result<std::optional<Entry>> LocalFs::stat(std::string_view path) {
  auto p = c_path(path);
  if (!p) return fail(std::move(p.error()));
  struct ::stat st;
  if (::lstat(p->c_str(), &st) != 0) {
    // Only a missing path counts as "no entry"; other failures, such as a denied folder on the
    // way, stay errors.
    if (errno == ENOENT) return std::optional<Entry>{};
    return fail(os_error(errno));
  }
  return std::optional<Entry>(entry_from_metadata(path, st));
}

Result<void> LocalFs::mkdir(std::string_view path) {
  auto p = c_path(path);
  if (!p) return fail(std::move(p.error()));
  if (::mkdir(p->c_str(), 0777) != 0) return fail(os_error(errno));
  return {};
}

Result<void> LocalFs::remove_file(std::string_view path) {
  auto p = c_path(path);
  if (!p) return fail(std::move(p.error()));
  if (::unlink(p->c_str()) != 0) return fail(os_error(errno));
  return {};
}

Result<void> LocalFs::remove_dir(std::string_view path) {
  auto p = c_path(path);
  if (!p) return fail(std::move(p.error()));
  if (::rmdir(p->c_str()) != 0) return fail(os_error(errno));
  return {};
}

Result<void> LocalFs::rename(std::string_view from, std::string_view to) {
  auto f = c_path(from);
  if (!f) return fail(std::move(f.error()));
  auto t = c_path(to);
  if (!t) return fail(std::move(t.error()));
  // An existing file at the target is replaced atomically, and a target on another file system
  // fails, since nothing is copied here.
  if (::rename(f->c_str(), t->c_str()) != 0) return fail(os_error(errno));
  return {};
}

namespace {

// The folder syncs of the whole process, one at a time per folder: callers that arrive while a
// sync of their folder runs (which may have started before their change) wait for the next one,
// which one of them runs for all of them. Several jobs finishing in one folder share an fsync.
class FolderSyncs {
 public:
  // 0 or the errno of the sync that covered the call.
  int sync(const std::string& path) {
    std::unique_lock lk(mu_);
    Folder& f = folders_[path];
    // A sync already running has number started, so this caller is booked on the one after it.
    // Example: A runs round 1; B and C arrive meanwhile and both get round 2. When A finishes,
    // whichever wakes first runs round 2, and the other finds started + 1 at 3, waits, and takes
    // that result.
    const std::uint64_t round = f.started + 1;
    // Counting in before any wait keeps results non-empty, so no other caller can erase this
    // folder and the reference f stays valid while the lock is released.
    ++f.results[round].waiting;
    while (f.finished < round) {
      if (!f.running && f.started + 1 == round) {
        f.running = true;
        f.started = round;
        // The fsync runs without the lock, so other folders can sync and new callers can queue up
        // meanwhile.
        lk.unlock();
        const int err = sync_now(path);
        lk.lock();
        f.results[round].err = err;
        f.running = false;
        f.finished = round;
        // One condition variable serves all folders and rounds, so everyone is woken and rechecks
        // its own round.
        cv_.notify_all();
      } else {
        cv_.wait(lk);
      }
    }
    auto it = f.results.find(round);
    const int err = it->second.err;
    // The last caller of a round removes its result, and the folder goes once no round is left.
    // Its counters then restart at 0, which is harmless because nobody holds an old round number.
    if (--it->second.waiting == 0) f.results.erase(it);
    if (f.results.empty() && !f.running) folders_.erase(path);
    return err;
  }

 private:
  static int sync_now(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return errno;
    // The errno is copied into the return value before the Fd destructor's close can change it.
    return ::fsync(fd.get()) != 0 ? errno : 0;
  }
  struct Result {
    int err = 0;
    int waiting = 0;
  };
  struct Folder {
    bool running = false;
    std::uint64_t started = 0, finished = 0;  // rounds
    std::map<std::uint64_t, Result> results;  // of the rounds whose callers have not all left
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Folder> folders_;
};

FolderSyncs& folder_syncs() {
  static FolderSyncs* syncs = new FolderSyncs;  // never destroyed: callers may outlive statics
  return *syncs;
}

}  // namespace

Result<void> LocalFs::sync_folder(std::string_view path) {
  auto p = c_path(path);
  if (!p) return fail(std::move(p.error()));
  if (const int err = folder_syncs().sync(*p); err != 0) return fail(os_error(err));
  return {};
}

Result<std::uint64_t> LocalFs::download(std::string_view path, std::uint64_t offset, ByteWriter& sink,
                                        const runtime::CancelToken& cancel) {
  auto p = c_path(path);
  if (!p) return fail(std::move(p.error()));
  Fd fd(::open(p->c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(os_error(errno));
  if (offset != 0 && ::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return fail(os_error(errno));
  // A hint only: whole-file reads go front to back.
  ::posix_fadvise(fd.get(), static_cast<off_t>(offset), 0, POSIX_FADV_SEQUENTIAL);
  FdReader reader(fd.get());
  return copy_and_flush(reader, sink, cancel);
}

Result<Bytes> LocalFs::read_range(std::string_view path, std::uint64_t offset, std::uint64_t length) {
  // The length is checked before the file is touched, so a refused length opens nothing.
  if (auto ok = check_read_length(length); !ok) return fail(std::move(ok.error()));
  auto p = c_path(path);
  if (!p) return fail(std::move(p.error()));
  Fd fd(::open(p->c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(os_error(errno));
  if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return fail(os_error(errno));
  FdReader reader(fd.get());
  return read_up_to(reader, length);
}

Result<std::uint64_t> LocalFs::upload(std::string_view path, std::uint64_t offset, ByteReader& source,
                                      const runtime::CancelToken& cancel) {
  auto p = c_path(path);
  if (!p) return fail(std::move(p.error()));
  // Starting at 0 creates or empties the file. Any other offset continues an existing file, so a
  // missing one is an error and not a new file with a gap at its front.
  int flags = O_WRONLY | O_CLOEXEC | (offset == 0 ? O_CREAT | O_TRUNC : 0);
  Fd fd(::open(p->c_str(), flags, 0666));
  if (fd.get() < 0) return fail(os_error(errno));
  if (offset != 0) {
    // Whatever lies past offset is cut off, so old bytes cannot remain behind the new data.
    if (::ftruncate(fd.get(), static_cast<off_t>(offset)) != 0) return fail(os_error(errno));
    if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return fail(os_error(errno));
  }
  WriteBack write_back(fd.get());  // ends before the file is closed
  FdWriter writer(fd.get(), offset, &write_back);
  auto count = copy_and_flush(source, writer, cancel);
  write_back.finish();
  // A failed or cancelled copy returns without the sync, and what was written so far stays in the
  // file.
  if (!count) return count;
  if (::fsync(fd.get()) != 0) return fail(os_error(errno));
  return count;
}

Result<void> LocalFs::chmod(std::string_view path, std::uint32_t mode) {
  auto p = c_path(path);
  if (!p) return fail(std::move(p.error()));
  // The mask drops file type bits, so a full st_mode such as 0100644 is applied as 0644.
  if (::chmod(p->c_str(), static_cast<mode_t>(mode & 07777)) != 0) return fail(os_error(errno));
  return {};
}

Result<void> LocalFs::set_modified(std::string_view path, std::int64_t unix_seconds) {
  auto p = c_path(path);
  if (!p) return fail(std::move(p.error()));
  // The first element is the access time, the second the modification time, set to whole seconds.
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(unix_seconds), 0}};
  if (::utimensat(AT_FDCWD, p->c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return fail(os_error(errno));
  return {};
}

Result<void> LocalFs::chown(std::string_view path, std::optional<std::uint32_t> uid, std::optional<std::uint32_t> gid) {
  auto p = c_path(path);
  if (!p) return fail(std::move(p.error()));
  // The all-ones id leaves that id unchanged.
  uid_t u = uid ? static_cast<uid_t>(*uid) : static_cast<uid_t>(-1);
  gid_t g = gid ? static_cast<gid_t>(*gid) : static_cast<gid_t>(-1);
  if (::lchown(p->c_str(), u, g) != 0) return fail(os_error(errno));
  return {};
}

// The local:: prefix is required: a plain join here would name this member and call itself without
// end.
std::string LocalFs::join(std::string_view dir, std::string_view name) const { return local::join(dir, name); }

std::string LocalFs::parent(std::string_view path) const { return local::parent(path); }

}  // namespace jyr_core::fs::local
