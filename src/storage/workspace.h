// The desktop program's private work area: one per-user cache root in the temporary folder, holding run
// folders in which every PC copy of the current work lives. Holding it guarantees a single program instance
// per user; every earlier run is discarded at start except a run whose upload is unfinished, which is resumed
// instead. Not thread-safe: used from the user-interface thread only; workers are handed run paths, not the
// workspace.
#pragma once

#include <filesystem>
#include <optional>

#include "core/import_lock.h"

namespace merovane {

inline constexpr const char* CACHE_ROOT_NAME = "Merovane-Import-Cache";

class WorkWorkspace {
  public:
    // Opens the cache root (default: CACHE_ROOT_NAME in the real temporary folder, links resolved), creating
    // it owner-only when missing, checks it is no link and (except on Windows) belongs to this user, takes
    // its import lock, then resumes the newest run with an unfinished upload or starts a fresh run. Raises
    // ImportFailure; on any failure after the lock was taken the lock is released first.
    explicit WorkWorkspace(const std::optional<std::filesystem::path>& root = std::nullopt);
    // Releases the lock if close() was not called. Deletes nothing: discarding the run is close()'s decision.
    ~WorkWorkspace() = default;
    WorkWorkspace(const WorkWorkspace&) = delete;
    WorkWorkspace& operator=(const WorkWorkspace&) = delete;

    const std::filesystem::path& root() const { return root_; }
    // The current run folder; absent after close() discarded it.
    const std::optional<std::filesystem::path>& path() const { return path_; }
    bool closed() const { return closed_; }

    // The run folder to use from now on: the current one unchanged when it holds an unfinished upload,
    // otherwise a fresh one (the current one is deleted). Raises ImportFailure after close().
    std::filesystem::path reset();

    // Deletes the current run unless it holds an unfinished upload, then releases the lock whatever happened;
    // deletion errors pass on after the release. A second call does nothing.
    void close();

    // True when the run holds an unfinished upload, or anything that might be one: every doubt (a link, an
    // odd entry, an unreadable or oversized journal, a `completed` that is not exactly true) counts as
    // pending, so nothing of an unfinished upload is ever deleted. Reads only the `completed` flag of each
    // journal.
    static bool has_pending_upload(const std::filesystem::path& run);

  private:
    std::optional<std::filesystem::path> recover_pending_run();
    std::filesystem::path create_run();

    std::filesystem::path root_;
    std::optional<std::filesystem::path> path_;
    std::optional<ImportLock> lock_;
    bool closed_ = false;
};

}  // namespace merovane
