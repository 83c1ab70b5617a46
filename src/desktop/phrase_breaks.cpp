#include "desktop/phrase_breaks.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <tuple>

namespace merovane {

namespace {

constexpr int NO_BREAK = -1;

bool hiragana(char16_t c) {
    return c >= 0x3041 && c <= 0x309F;
}
bool katakana(char16_t c) {
    return c >= 0x30A0 && c <= 0x30FF && c != 0x30FB && c != 0x30FC;  // without 「・」「ー」
}
bool kanji(char16_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || c == 0x3005;
}
bool latin(char16_t c) {
    return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') ||
           (c >= 0xFF10 && c <= 0xFF19) || (c >= 0xFF21 && c <= 0xFF3A) || (c >= 0xFF41 && c <= 0xFF5A);
}
bool word(char16_t c) {
    return kanji(c) || katakana(c) || latin(c);
}
bool low_surrogate(char16_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

// Characters that never start a line: closing punctuation, small kana, marks that lean on what precedes.
bool no_line_start(char16_t c) {
    constexpr std::u16string_view set =
        u"、。，．・：；？！ー゛゜ヽヾゝゞ々ぁぃぅぇぉっゃゅょゎゕゖァィゥェォッャュョヮヵヶ"
        u"）］｝〕〉》」』】〙〗’”…‥％),.!?:;%]}";
    return set.find(c) != std::u16string_view::npos;
}
// Characters that never end a line: opening brackets.
bool no_line_end(char16_t c) {
    constexpr std::u16string_view set = u"（［｛〔〈《「『【〘〖‘“([{";
    return set.find(c) != std::u16string_view::npos;
}
bool opening(char16_t c) {
    return no_line_end(c);
}
bool closing_or_stop(char16_t c) {
    constexpr std::u16string_view set = u"、。，．！？）］｝〕〉》」』】 ";
    return set.find(c) != std::u16string_view::npos;
}

// How poor a break before text[i] is: 0 where a phrase ends, 1 where a kana run meets the next word, 2 where
// okurigana or a particle begins, 3 inside a run; NO_BREAK where a line must not break.
int break_cost(std::u16string_view text, std::size_t i) {
    const char16_t a = text[i - 1], b = text[i];
    if (low_surrogate(b) || no_line_start(b) || no_line_end(a)) return NO_BREAK;
    if (latin(a) && latin(b)) return NO_BREAK;  // a word or a number stays whole
    if (closing_or_stop(a)) return 0;
    if (opening(b)) return 1;
    if (hiragana(a) && word(b)) return 1;
    if (latin(a) != latin(b) && (word(a) || hiragana(a)) && word(b)) return 1;
    if (word(a) && hiragana(b)) return 2;
    return 3;
}

std::size_t characters(std::u16string_view text, std::size_t from, std::size_t to) {
    std::size_t count = 0;
    for (std::size_t i = from; i < to; ++i) count += low_surrogate(text[i]) ? 0 : 1;
    return count;
}

// Compared in order: lines of one or two characters, lines, the breaks' costs, the widest line.
using Cost = std::tuple<int, int, int, int>;

std::optional<std::vector<std::size_t>> best_breaks(std::u16string_view text, int room,
                                                    const TextWidth& width,
                                                    const std::vector<int>& cost_before) {
    const std::size_t n = text.size();
    const bool can_be_short = characters(text, 0, n) <= 2;
    std::vector<std::optional<Cost>> best(n + 1);
    std::vector<std::size_t> from(n + 1, 0);
    best[0] = Cost{0, 0, 0, 0};
    for (std::size_t j = 1; j <= n; ++j) {
        if (j < n && cost_before[j] == NO_BREAK) continue;
        for (std::size_t i = 0; i < j; ++i) {
            if (!best[i]) continue;
            const int w = width(i, j);
            // A character wider than the room is a line of its own rather than no answer.
            if (w > room && characters(text, i, j) > 1) continue;
            const auto& [short_lines, lines, costs, widest] = *best[i];
            const Cost cost{short_lines + (!can_be_short && characters(text, i, j) <= 2 ? 1 : 0), lines + 1,
                            costs + (j < n ? cost_before[j] : 0), std::max(widest, w)};
            if (!best[j] || cost < *best[j]) {
                best[j] = cost;
                from[j] = i;
            }
        }
    }
    if (!best[n]) return std::nullopt;
    std::vector<std::size_t> starts;
    for (std::size_t j = from[n]; j > 0; j = from[j]) starts.push_back(j);
    std::reverse(starts.begin(), starts.end());
    return starts;
}

}  // namespace

std::vector<std::size_t> phrase_breaks(std::u16string_view text, int room, const TextWidth& width) {
    if (text.empty() || width(0, text.size()) <= room) return {};
    std::vector<int> cost_before(text.size() + 1, NO_BREAK);
    for (std::size_t i = 1; i < text.size(); ++i) cost_before[i] = break_cost(text, i);
    if (auto starts = best_breaks(text, room, width, cost_before)) return *starts;
    // No allowed break gives lines that fit: any place between two characters will do.
    for (std::size_t i = 1; i < text.size(); ++i) cost_before[i] = low_surrogate(text[i]) ? NO_BREAK : 4;
    return best_breaks(text, room, width, cost_before).value_or(std::vector<std::size_t>{});
}

}  // namespace merovane
