// The device commands of an E2 deletion, each built by one function with every path quoted. Every command
// that changes the card tests its own preconditions on the device and prints its marker word ("renamed",
// "removed", "finished") only when every step succeeded; callers judge it by that word alone, since a pulled
// cable or an adbd without exit statuses can make a failed command look like a successful one.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace merovane::e2::commands {

using namespace std::chrono_literals;

inline constexpr std::chrono::seconds RENAME_TIMEOUT = 120s;
inline constexpr std::chrono::seconds REMOVE_TIMEOUT = 3600s;
inline constexpr std::chrono::seconds FINISH_TIMEOUT = 120s;
inline constexpr std::chrono::seconds MARKER_REMOVAL_TIMEOUT = 60s;

// Writes the manifest to {T}, flushes, renames it to {M}, flushes, moves the recording {R} to {P}, flushes;
// refuses to start unless {R} is a real folder and none of {P}, {M}, {T} exists in any form.
std::string rename_recording(const std::string& recording, const std::string& pending,
                             const std::string& manifest, std::string_view payload);

// Removes {F} only while it is a regular file of exactly `size` bytes with exactly `sha256`.
std::string remove_if_verified(const std::string& file, std::int64_t size, std::string_view sha256);

// Removes the four native subfolders where present, then {P} itself (only when empty), then the manifest.
std::string finish(const std::string& pending, const std::string& manifest);

// Removes a regular, non-link file (a leftover manifest).
std::string remove_marker(const std::string& path);

// Prints the manifest when it is a regular, non-link file.
std::string read_manifest(const std::string& path);

// Entry names of the card, hidden ones included.
std::string list_card();

// Ends the answer of folder_state: an answer cut short (an old adbd, a pulled cable) lacks it, and must never
// read as "neither folder exists".
inline constexpr std::string_view FOLDER_STATE_MARKER = ":state";

// Prints "source" when {S} is a real folder, then "pending" when {P} is, then FOLDER_STATE_MARKER.
std::string folder_state(const std::string& source, const std::string& pending);

// The rename of a recording whose manifest is already durable.
std::string resume_rename(const std::string& source, const std::string& pending);

// One listing of a pending folder, nothing when it is missing or a link: `selection` is "-type l",
// "-mindepth 1" or "-type f".
std::string list_pending(const std::string& pending, std::string_view selection);

}  // namespace merovane::e2::commands
