// Sizes and lengths as the window shows them, without Qt, so the list, the progress lines and the player
// say the same thing the same way.
#pragma once

#include <cstdint>
#include <string>

namespace merovane {

// A byte count for people: whole bytes below 1 KB, else KB / MB with one decimal, GB with two.
std::string size_text(std::uint64_t bytes);

// How long a recording lasts, or how far the player is into it: "00:03", "05:07" below an hour, "1:02:03"
// from an hour on; negative values count as 0.
//
// The list knows a recording's length from its metadata, which measures from the first frame to the last;
// the player knows the file's length, which runs one frame further (the last frame's own time). Cut to whole
// seconds, a 3 s clip would read 0:00:02 in the list and 00:03 in the player. Rounded to the nearest second
// (halves up), the frame between the two is absorbed except when the length falls within a frame above a
// half second, so both places use this one rule and this one form, the player for its clock too (the clock
// then reaches the length at the end).
std::string length_text(std::int64_t milliseconds);

}  // namespace merovane
