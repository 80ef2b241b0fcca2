// One file job from source to destination: checks, the conflict policy, Safe Net, the partial
// file and resume, the copy with its two sides on two threads joined by a BytePipe, the size
// check, verification and the commit. The progress ticker the copy starts is in ticker.cpp.

#include <fmt/format.h>

#include "core/engine/engine.hpp"
#include "core/fs/byte_io.hpp"
#include "core/fs/digest.hpp"
#include "core/fs/versions.hpp"
#include "core/log/log.hpp"
#include "core/paths.hpp"
#include "core/runtime/byte_pipe.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/task.hpp"
#include "core/runtime/timings.hpp"
#include "core/store/profiles.hpp"
#include "core/store/store.hpp"
#include "core/white_space.hpp"

namespace jyr_core::engine {

namespace {

constexpr const char* kTarget = "jyr_core::engine";
// The most the pipe between the two sides holds.
constexpr std::size_t kPipeBytes = 1'048'576;
constexpr int kMaxRenameTries = 9999;
// Files of at most this many bytes are copied by one thread through memory.
constexpr std::uint64_t kInlineBytes = 262'144;

// The source side's sink: hands each buffer to the pipe whole.
class PipeSink final : public fs::ByteWriter {
 public:
  PipeSink(runtime::BytePipeWriter& pipe, runtime::CancelToken token) : pipe_(pipe), token_(std::move(token)) {}
  Result<void> write_all(std::span<const std::uint8_t> data) override {
    return pipe_.write(runtime::Bytes(data.begin(), data.end()), token_);
  }

 private:
  runtime::BytePipeWriter& pipe_;
  runtime::CancelToken token_;
};

// What the source side writes through on its way to a sink: the byte counter, then each throttle.
class SourceChain {
 public:
  SourceChain(fs::ByteWriter& sink, ByteCounter counter,
              const std::vector<std::shared_ptr<throttle::Throttle>>& throttles, const runtime::CancelToken& token)
      : counting_(sink, std::move(counter)) {
    fs::ByteWriter* outer = &counting_;
    for (const auto& t : throttles) {
      chain_.push_back(std::make_unique<throttle::ThrottledWriter>(*outer, t, token));
      outer = chain_.back().get();
    }
    outer_ = outer;
  }
  fs::ByteWriter& writer() { return *outer_; }

 private:
  throttle::CountingWriter counting_;
  std::vector<std::unique_ptr<throttle::ThrottledWriter>> chain_;
  fs::ByteWriter* outer_ = nullptr;
};

// The destination side's source: the buffers of the pipe, then its end or its failure.
class PipeSource final : public fs::ByteReader {
 public:
  PipeSource(runtime::BytePipeReader& pipe, runtime::CancelToken token) : pipe_(pipe), token_(std::move(token)) {}
  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    if (buf.empty()) return 0;
    while (pos_ == chunk_.size()) {
      if (ended_) return 0;
      auto next = pipe_.read(token_);
      if (!next) return fail(next.error());
      if (!*next) {
        ended_ = true;
        return 0;
      }
      chunk_ = std::move(**next);
      pos_ = 0;
    }
    const std::size_t n = std::min(buf.size(), chunk_.size() - pos_);
    std::copy_n(chunk_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  runtime::BytePipeReader& pipe_;
  runtime::CancelToken token_;
  runtime::Bytes chunk_;
  std::size_t pos_ = 0;
  bool ended_ = false;
};

// The size and time of a source, as kept for the partial file started from it.
std::string source_stamp(const fs::Entry& e) {
  return e.modified ? fmt::format("{}:{}", e.size, *e.modified) : fmt::format("{}:-", e.size);
}

// "{stem} ({n}){ext}" for a name with a dot after its first character, else "{name} ({n})".
std::string numbered_name(std::string_view name, int n) {
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0)
    return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
  return fmt::format("{} ({})", name, n);
}

}  // namespace

Result<TransferOutcome> Engine::execute_transfer(TransferJob& job, const std::shared_ptr<fs::FileSystem>& site,
                                                 const runtime::CancelToken& token,
                                                 const std::shared_ptr<fs::FileSystem>& dest_site) {
  // 1. Sides.
  fs::FileSystem* src = nullptr;
  fs::FileSystem* dst = nullptr;
  std::vector<std::shared_ptr<throttle::Throttle>> throttles;
  std::optional<std::string> safe_net_site;
  switch (job.direction) {
    case TransferDirection::Upload:
      src = local_.get();
      dst = site.get();
      throttles = {upload_throttle_};
      safe_net_site = job.profile_id;
      break;
    case TransferDirection::Download:
      src = site.get();
      dst = local_.get();
      throttles = {download_throttle_};
      break;
    case TransferDirection::Copy:
      if (!dest_site) return fail(CoreError::invalid("site-to-site copy has no destination site"));
      src = site.get();
      dst = dest_site.get();
      throttles = {download_throttle_, upload_throttle_};
      safe_net_site = job.dest_profile_id;
      break;
  }
  const std::string src_path = source_path(job);
  std::string dst_path = dest_path(job);

  // The partial file is looked up on a site while the source and the destination are: the
  // answers do not depend on each other, and each costs a round trip to the server. It is used
  // in step 6 unless the destination path changes before then.
  const bool in_place = dst->writes_in_place();
  const std::string first_working = part_path(dst_path);
  Result<std::optional<fs::Entry>> early_part = std::nullopt;
  runtime::TaskHandle early_part_task;
  if (!in_place && dst != local_.get())
    early_part_task = runtime::spawn("engine-stat", [&, dst] { early_part = dst->stat(first_working); });
  struct JoinAtEnd {
    runtime::TaskHandle& task;
    ~JoinAtEnd() { task.join(); }
  } join_early_part{early_part_task};

  // 2. Source check.
  auto src_entry = src->stat(src_path);
  if (!src_entry) return fail(src_entry.error());
  if (!*src_entry) return fail(CoreError::not_found(fmt::format("source {} no longer exists", src_path)));
  if ((*src_entry)->kind != fs::EntryKind::File)
    return fail(CoreError::path(fmt::format("{} is not a regular file", src_path)));
  const fs::Entry source = **src_entry;
  const std::uint64_t total = source.size;

  // 3. Destination decision.
  bool dest_exists = false;
  auto dst_entry = dst->stat(dst_path);
  if (!dst_entry) return fail(dst_entry.error());
  if (*dst_entry) {
    const fs::Entry& existing = **dst_entry;
    if (existing.kind == fs::EntryKind::Dir)
      return fail(CoreError::path(fmt::format("destination {} is a folder", dst_path)));
    ConflictPolicy policy = job.conflict_policy;
    if (policy == ConflictPolicy::OverwriteIfNewer) {
      if (source.modified && existing.modified && *existing.modified >= *source.modified &&
          existing.size == source.size)
        return TransferOutcome{outcome::Skipped{"destination is up to date"}};
      policy = ConflictPolicy::Overwrite;
    }
    switch (policy) {
      case ConflictPolicy::Ask:
        return TransferOutcome{
            outcome::Conflict{ConflictInfo{source.size, source.modified, existing.size, existing.modified}}};
      case ConflictPolicy::Skip: return TransferOutcome{outcome::Skipped{"destination exists"}};
      case ConflictPolicy::Overwrite:
      case ConflictPolicy::OverwriteIfNewer: dest_exists = true; break;
      case ConflictPolicy::Rename: {
        const std::string folder = dst->parent(dst_path);
        const std::string name(paths::file_name(dst_path));
        std::optional<std::string> free;
        for (int n = 1; n <= kMaxRenameTries; ++n) {
          std::string candidate = dst->join(folder, numbered_name(name, n));
          auto c = dst->stat(candidate);
          if (!c) return fail(c.error());
          if (!*c) {
            free = std::move(candidate);
            break;
          }
        }
        if (!free) return fail(CoreError::path("could not find a free file name"));
        auto moved = set_destination_path(job, *free);
        if (!moved) return fail(moved.error());
        dst_path = *free;
        break;
      }
    }
    if (dest_exists) mark_overwritten(job.id);
  } else if (!job.parent_id) {
    // A file queued on its own (a watched folder's, a sync's) may go into folders that do not
    // exist yet. A folder job's expansion has made its children's folders already.
    if (auto made = dst->ensure_dir(dst->parent(dst_path)); !made) return fail(made.error());
  }

  // 4. Safe Net of the destination site.
  std::optional<fs::versions::Versions> versions;
  if (dest_exists && safe_net_site) {
    auto profile = store::get_profile(*store_, *safe_net_site);
    if (profile && profile->keep_deleted_days != 0) {
      std::optional<std::string> root;
      if (profile->remote_path && !text::is_blank(*profile->remote_path)) {
        root = *profile->remote_path;
      } else if (auto home = dst->home()) {
        root = std::move(*home);
      }
      if (root) {
        std::optional<std::string_view> folder;
        if (profile->versions_path) folder = *profile->versions_path;
        versions = fs::versions::Versions::create(*dst, *root, folder, profile->keep_deleted_days);
      }
    }
  }

  // 5. In place, the old file goes to the Safe Net before anything is written.
  if (in_place && versions && dest_exists) {
    if (auto k = versions->keep(*dst, dst_path, fs::versions::Reason::Overwritten); !k) return fail(k.error());
  }

  // 6. Working path and resume offset. A partial file is resumed only when it was started from
  // a source of the same size and time as today's; anything else starts over.
  const std::string working = in_place ? dst_path : part_path(dst_path);
  std::uint64_t offset = 0;
  const std::string stamp = source_stamp(source);
  if (!in_place) {
    Result<std::optional<fs::Entry>> part = std::nullopt;
    if (early_part_task && working == first_working) {
      early_part_task.join();
      part = std::move(early_part);
    } else {
      part = dst->stat(working);
    }
    if (!part) return fail(part.error());
    if (*part) {
      bool resumable = (*part)->kind == fs::EntryKind::File && (*part)->size <= total;
      if (resumable && (*part)->size > 0) {
        auto kept = load_source_stamp(*store_, job.id);
        resumable = kept && *kept && **kept == stamp;
      }
      if (resumable) {
        offset = (*part)->size;
      } else if (auto rm = dst->remove_file(working); !rm) {
        return fail(rm.error());
      }
    }
  }
  // A partial file started now keeps the stamp of its source, written with the move to active.
  std::optional<std::optional<std::string>> new_stamp;
  if (!in_place && offset == 0) new_stamp = stamp;

  // 7.
  if (offset > 0) JYR_INFO(kTarget, "transfer: resuming {} at {} of {} bytes", job_file_name(job), offset, total);

  // 8. Active.
  auto active = change_held(job, [&](TransferJob& j) {
    j.state = JobState::Active;
    j.bytes_total = total;
    j.bytes_done = offset;
  }, new_stamp);
  if (!active) return fail(active.error());

  // 9. to 12. The copy from `from` on, with its progress ticker. A small file is carried by this
  // thread alone: its source side reads it whole into memory, then its destination side writes
  // it, with no second thread and no pipe. A larger one has its source side on a task of its own
  // writing into the pipe, and its destination side reading it here.
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(offset);
  auto copy_from = [&](std::uint64_t from) -> Result<void> {
    counter->store(from);
    auto ticker = start_progress_ticker(job.id, counter, total);
    runtime::CancelToken copy_token = token.child();
    // The source side into `sink`, counted, throttled, and never more than the source's size: a
    // server whose body does not end fills no disk.
    auto read_into = [&](fs::ByteWriter& sink) {
      SourceChain through(sink, counter, throttles, copy_token);
      fs::BoundedWriter bounded(through.writer(), total - from,
                                src == local_.get()
                                    ? fmt::format("{} grew past its {} bytes while it was sent", src_path, total)
                                    : fs::BoundedWriter::server_message(total, src_path));
      return src->download_expecting(src_path, from, total, bounded, copy_token);
    };
    Result<std::uint64_t> read_result = std::uint64_t{0};
    Result<std::uint64_t> write_result = fail(CoreError::transfer("no thread for the source side"));
    if (total - from <= kInlineBytes) {
      fs::BytesWriter held;
      held.bytes().reserve(static_cast<std::size_t>(total - from));
      read_result = read_into(held);
      if (read_result) {
        fs::SpanReader held_reader(held.bytes());
        write_result = dst->upload(working, from, held_reader, copy_token);
      } else {
        write_result = fail(CoreError::cancelled());
      }
    } else {
      auto [pipe_w, pipe_r] = runtime::byte_pipe(kPipeBytes);
      auto writer_end = std::make_shared<runtime::BytePipeWriter>(std::move(pipe_w));
      runtime::TaskHandle source_side = runtime::spawn("engine-source", [&, writer_end] {
        runtime::BytePipeWriter& writer = *writer_end;
        PipeSink sink(writer, copy_token);
        read_result = read_into(sink);
        if (read_result) {
          writer.close();
        } else {
          // The destination must never take a failed source for a complete one: the pipe ends
          // with the failure, never with a clean end. The destination still writes what the pipe
          // holds before it sees the failure, so the partial file keeps every byte received and
          // the next attempt resumes after them.
          writer.fail(read_result.error());
        }
      });
      if (source_side) {
        PipeSource source_reader(pipe_r, copy_token);
        write_result = dst->upload(working, from, source_reader, copy_token);
        if (!write_result) copy_token.cancel();
        // Let the source side see the end of the reader before it is joined.
        { auto gone = std::move(pipe_r); }
        source_side.join();
      } else {
        read_result = fail(CoreError::transfer("no thread for the source side"));
      }
    }
    // 11. Result of the copy.
    Result<void> copied{};
    if (read_result && write_result) {
      if (*read_result != *write_result)
        copied = fail(CoreError::transfer(
            fmt::format("short write: read {} bytes but wrote {}", *read_result, *write_result)));
    } else if (read_result) {
      copied = fail(write_result.error());
    } else if (read_result.error().is(CoreError::Kind::Cancelled) && !write_result &&
               !write_result.error().is(CoreError::Kind::Cancelled)) {
      copied = fail(write_result.error());
    } else {
      copied = fail(read_result.error());
    }
    // 12. The ticker stops.
    ticker.cancel();
    return copied;
  };
  Result<void> copied = copy_from(offset);
  // A server that ignores the range of a resumed download gets the file asked for again from its
  // first byte, once: the partial file goes, and the copy starts over.
  if (!copied && offset > 0 && fs::is_resume_refused(copied.error())) {
    JYR_INFO(kTarget, "transfer: the server cannot continue {} from byte {}; starting it again from the beginning",
             job_file_name(job), offset);
    if (auto rm = dst->remove_file(working); !rm) return fail(rm.error());
    offset = 0;
    (void)save_progress(*store_, job.id, 0, total);
    copied = copy_from(0);
  }

  // The count is saved once. It goes with the job's next write, which a finished copy makes soon;
  // a failed one is saved now, for the job reloaded after a lost race.
  job.bytes_done = counter->load();
  if (!copied) {
    (void)save_progress(*store_, job.id, job.bytes_done, total);
    return fail(copied.error());
  }

  // 13. Staged file check.
  auto staged = dst->stat(working);
  if (!staged) return fail(staged.error());
  if (!*staged) return fail(CoreError::transfer("staged file disappeared"));
  if ((*staged)->size != total) {
    (void)dst->remove_file(working);
    return fail(CoreError::integrity(
        fmt::format("size mismatch: expected {} bytes, destination has {}", total, (*staged)->size)));
  }

  // 14. Verification: both digests side by side.
  std::optional<std::string> digest;
  if (job.verify) {
    auto v = mark_verifying(job);
    if (!v) return fail(v.error());
    Result<std::string> src_digest = fail(CoreError::transfer("no thread for the source digest"));
    auto src_task =
        runtime::spawn("engine-digest", [&, src] { src_digest = fs::sha256_file(*src, src_path, token, total); });
    Result<std::string> dst_digest = fs::sha256_file(*dst, working, token, total);
    src_task.join();
    if (!src_digest) return fail(src_digest.error());
    if (!dst_digest) return fail(dst_digest.error());
    if (*src_digest != *dst_digest) {
      (void)dst->remove_file(working);
      JYR_ERROR(kTarget, "transfer: SHA-256 mismatch for {} (source {}, destination {})", job_file_name(job),
                *src_digest, *dst_digest);
      return fail(CoreError::integrity(fmt::format("SHA-256 mismatch (source {}, destination {})", *src_digest,
                                                   *dst_digest)));
    }
    JYR_INFO(kTarget, "transfer: verified {} sha256={}", job_file_name(job), *src_digest);
    digest = std::move(*src_digest);
  }

  // The destination keeps the source's modification time, so that the two compare as the same
  // file afterwards (a two-way sync would otherwise send it back). Set on the working file, which
  // the commit renames; a backend that cannot set it (object storage, WebDAV) keeps its own.
  if (source.modified) {
    if (auto kept = dst->set_modified(working, *source.modified); !kept)
      JYR_DEBUG(kTarget, "transfer: {} keeps the time of the transfer: {}", job_file_name(job), kept.error().display());
  }

  // 15. Commit.
  if (!in_place) {
    if (dest_exists) {
      if (versions) {
        if (auto k = versions->keep(*dst, dst_path, fs::versions::Reason::Overwritten); !k) return fail(k.error());
      } else if (auto rm = dst->remove_file(dst_path); !rm) {
        return fail(rm.error());
      }
    }
    if (auto mv = dst->rename(working, dst_path); !mv) {
      auto there = dst->stat(dst_path);
      if (!there) return fail(there.error());
      if (!*there) return fail(mv.error());
      if (auto rm = dst->remove_file(dst_path); !rm) return fail(rm.error());
      if (auto again = dst->rename(working, dst_path); !again) return fail(again.error());
    }
    // The new name is made durable before the job can complete: after a power loss a completed
    // job's file is never found back under its partial name.
    if (auto synced = dst->sync_folder(dst->parent(dst_path)); !synced) return fail(synced.error());
    // The stamp goes with the completion write (update_job).
  }

  // 16.
  if (digest) {
    if (auto d = record_digest(job, digest); !d) return fail(d.error());
  }
  return TransferOutcome{outcome::Done{}};
}

}  // namespace jyr_core::engine
