// Where to break a short Japanese text (a title, a state) into lines that fit a width, without Qt. Japanese
// may break between almost any two characters, so a plain wrap leaves a lone 「す」 on a line of its own or
// cuts a word in two. This chooses the breaks itself: as few lines as fit, no line of only one or two
// characters, the breaks where a phrase ends (after 「、」「。」, where a run of kana meets the next word),
// never before closing punctuation or a small kana nor after an opening bracket, and lines of even length.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

namespace merovane {

// The width of text[from, to) in the caller's units.
using TextWidth = std::function<int(std::size_t from, std::size_t to)>;

// The positions (UTF-16 indices, ascending, never 0 or text.size()) where each line after the first starts,
// for lines no wider than `room`; empty when the whole text fits on one line. When no phrase break lets
// every line fit, the text breaks between characters, and a single character wider than `room` keeps a line
// of its own. Meant for texts of a line or three: the cost grows with the cube of the length.
std::vector<std::size_t> phrase_breaks(std::u16string_view text, int room, const TextWidth& width);

}  // namespace merovane
