// The device commands of the field debugger that the import, recovery and deletion paths do not already
// have: reading the E2's start-up state, and putting in place and removing the debugger's own test
// recordings. Each command is built by one function with every path quoted; every command that changes the
// card tests its own preconditions and prints its marker word only when every step succeeded, so a pulled
// cable or an adbd without exit statuses can never pass for success.
#pragma once

#include <string>
#include <vector>

namespace merovane::e2::debugger_commands {

// Product, USB state and transfer mode of the device, one "key=value" line each.
std::string identity();

// The process ids of the capture service, adbd and the USB hotplug helper, one "name=pids" line each.
std::string processes();

// The SHA-256 of each start-up file that exists on the device.
std::string startup_files();

// Every unfinished deletion (pending folder or manifest) directly below the card, sorted.
std::string pending_paths();

// Prints "used" when anything, a dangling link included, stands at the final folder or its staging folder.
std::string name_in_use(const std::string& final_folder, const std::string& staging_folder);

// Makes the staging folder when neither it nor the final folder exists; prints "ready".
std::string make_staging(const std::string& staging_folder, const std::string& final_folder);

// Makes a folder with its parents.
std::string make_folder(const std::string& folder);

// Moves the staging folder to the final name when it is a real folder and the final name is free, then
// flushes; prints "installed".
std::string commit_fixture(const std::string& staging_folder, const std::string& final_folder);

// Prints the folder's metainfo.json when the folder is not a link and the file is a regular file.
std::string read_marker(const std::string& folder);

// The regular files below a folder, one path a line.
std::string list_files(const std::string& folder);

// The folders below and including a folder, deepest first.
std::string list_folders(const std::string& folder);

// Removes the given files in order, stopping at the first that cannot be removed; prints "removed".
std::string remove_files(const std::vector<std::string>& files);

// Removes the given (empty) folders in order and flushes; prints "removed".
std::string remove_folders(const std::vector<std::string>& folders);

// Removes a folder only when it is a real, empty folder, and flushes; prints "removed".
std::string remove_empty_folder(const std::string& folder);

}  // namespace merovane::e2::debugger_commands
