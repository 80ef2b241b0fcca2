// A folder job: walks the source folder depth first, creates the destination folders and queues
// one child job per file.

#include <iterator>
#include <set>

#include <fmt/format.h>

#include "core/engine/engine.hpp"
#include "core/fs/walk_guard.hpp"
#include "core/log/log.hpp"
#include "core/store/settings.hpp"

namespace jyr_core::engine {

namespace {

constexpr const char* kTarget = "jyr_core::engine";
// Children are announced in batches of at least this many, tested after each folder.
constexpr std::size_t kAnnounceBatch = 200;

}  // namespace

Result<TransferOutcome> Engine::expand_folder(const TransferJob& job, const std::shared_ptr<fs::FileSystem>& site,
                                              const std::shared_ptr<fs::FileSystem>& dest,
                                              const runtime::CancelToken& token) {
  fs::FileSystem* src = nullptr;
  fs::FileSystem* dst = nullptr;
  switch (job.direction) {
    case TransferDirection::Upload:
      src = local_.get();
      dst = site.get();
      break;
    case TransferDirection::Download:
      src = site.get();
      dst = local_.get();
      break;
    case TransferDirection::Copy:
      if (!dest) return fail(CoreError::invalid("site-to-site copy has no destination site"));
      src = site.get();
      dst = dest.get();
      break;
  }
  auto settings = store::load_settings(*store_);
  if (!settings) return fail(settings.error());

  // A folder job tried again after a failure walks the folder again: files it queued before keep
  // their child jobs instead of getting a second one.
  auto earlier = list_children(*store_, job.id);
  if (!earlier) return fail(earlier.error());
  std::set<std::string, std::less<>> queued_before;
  for (const auto& c : *earlier) queued_before.insert(source_path(c));

  const std::string& src_root = source_path(job);
  const std::string& dst_root = dest_path(job);
  if (auto r = dst->ensure_dir(dst_root); !r) return fail(r.error());
  // A folder made here is made durable in its parent before any file is queued into it, so a
  // completed file is never lost with a folder entry that a crash undid.
  if (auto r = dst->sync_folder(dst->parent(dst_root)); !r) return fail(r.error());

  fs::WalkGuard guard{src_root};
  std::vector<std::pair<std::string, std::string>> stack{{src_root, dst_root}};
  std::vector<TransferJob> batch;
  std::uint64_t count = 0;
  auto announce = [&] {
    if (batch.empty()) return;
    send(event::JobsAdded{std::move(batch)});
    batch = {};
  };
  Result<void> failed{};
  while (!stack.empty()) {
    auto [src_dir, dst_dir] = std::move(stack.back());
    stack.pop_back();
    if (token.is_cancelled()) {
      failed = fail(CoreError::cancelled());
      break;
    }
    auto entries = src->list(src_dir);
    if (!entries) {
      failed = fail(entries.error());
      break;
    }
    if (auto ok = guard.enter(src_dir, *entries); !ok) {
      failed = fail(ok.error());
      break;
    }
    // The folder's children go in with one transaction, those found before a failure included;
    // a failed insert keeps none of them, and the next try queues them afresh.
    std::vector<TransferJob> folder_jobs;
    bool made_folders = false;
    for (const auto& entry : *entries) {
      if (auto bad = check_entry_name(entry.name)) {
        JYR_WARN(kTarget, "folder transfer: skipping {}: {}", entry.path, bad->display());
        continue;
      }
      std::string target = dst->join(dst_dir, entry.name);
      if (entry.kind == fs::EntryKind::Dir) {
        if (auto r = dst->ensure_dir(target); !r) {
          failed = fail(r.error());
          break;
        }
        made_folders = true;
        stack.emplace_back(entry.path, std::move(target));
      } else if (entry.kind == fs::EntryKind::File) {
        if (queued_before.count(entry.path)) {
          ++count;
          continue;
        }
        NewTransfer child;
        child.profile_id = job.profile_id;
        child.dest_profile_id = job.dest_profile_id;
        child.direction = job.direction;
        if (job.direction == TransferDirection::Upload) {
          child.local_path = entry.path;
          child.remote_path = std::move(target);
        } else {
          child.local_path = std::move(target);
          child.remote_path = entry.path;
        }
        child.size = entry.size;
        folder_jobs.push_back(new_job(*settings, child, &job));
      } else {
        JYR_INFO(kTarget, "folder transfer: not following link/special file {}", entry.path);
      }
    }
    if (made_folders && failed) {
      if (auto r = dst->sync_folder(dst_dir); !r) failed = fail(r.error());
    }
    if (!folder_jobs.empty()) {
      if (auto r = insert_jobs(*store_, folder_jobs); !r) {
        if (failed) failed = fail(r.error());
      } else {
        count += folder_jobs.size();
        std::move(folder_jobs.begin(), folder_jobs.end(), std::back_inserter(batch));
      }
    }
    if (!failed) break;
    if (batch.size() >= kAnnounceBatch) announce();
  }
  // Children inserted before a failure stay queued and are announced all the same.
  announce();
  wake();
  if (!failed) return fail(failed.error());
  return TransferOutcome{outcome::Expanded{count}};
}

}  // namespace jyr_core::engine
