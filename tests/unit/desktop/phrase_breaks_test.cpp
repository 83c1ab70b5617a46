#include "desktop/phrase_breaks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace merovane {
namespace {

// A stand-in for a font: a full-width character takes two units, anything narrower one.
int units(std::u16string_view text, std::size_t from, std::size_t to) {
    int width = 0;
    for (std::size_t i = from; i < to; ++i) {
        if (text[i] >= 0xDC00 && text[i] <= 0xDFFF) continue;  // a pair's second half adds nothing
        width += text[i] < 0x2000 ? 1 : 2;
    }
    return width;
}

std::vector<std::u16string> lines_of(std::u16string_view text, int room) {
    const auto starts =
        phrase_breaks(text, room, [&](std::size_t from, std::size_t to) { return units(text, from, to); });
    std::vector<std::u16string> lines;
    std::size_t start = 0;
    for (const std::size_t next : starts) {
        EXPECT_GT(next, start);
        lines.emplace_back(text.substr(start, next - start));
        start = next;
    }
    lines.emplace_back(text.substr(start));
    return lines;
}

TEST(PhraseBreaks, BreaksWherePhrasesEnd) {
    struct Case {
        std::u16string text;
        int room;
        std::vector<std::u16string> lines;
    } cases[] = {
        // One unit short of one line: a plain wrap leaves 「す」 alone; the comma ends a phrase.
        {u"PCへ回収後、端末から削除できます", 31, {u"PCへ回収後、", u"端末から削除できます"}},
        {u"PCへ回収後、端末から削除できます", 32, {u"PCへ回収後、端末から削除できます"}},
        // Where kana meet the next word, the more even of two such places.
        {u"端末上の原本を自動削除できませんでした", 36, {u"端末上の原本を", u"自動削除できませんでした"}},
        {u"提供する録画を確認してください", 28, {u"提供する録画を", u"確認してください"}},
        {u"診断内容を確認してください", 24, {u"診断内容を", u"確認してください"}},
        // Too narrow for the phrase after 「を」: okurigana start the next line rather than a word being cut.
        {u"端末上の原本を自動削除できませんでした", 22, {u"端末上の原本を自動削除", u"できませんでした"}},
        // A Latin word stays whole.
        {u"Google Driveに保存しました", 16, {u"Google Driveに", u"保存しました"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lines_of(c.text, c.room), c.lines) << c.room;
    }
}

// At every width down to a few characters: each line fits, no line holds only one or two characters, no
// line starts with closing punctuation or a small kana nor ends with an opening bracket, and nothing is lost.
TEST(PhraseBreaks, EveryWidthGivesReadableLines) {
    const std::u16string texts[] = {
        u"PCへ回収後、端末から削除できます",
        u"端末上の原本を自動削除できませんでした",
        u"端末を再接続してください",
        u"あいうえおかきくけこさしすせそたちつてと。",
        u"USBケーブルをつなぎ直してから「端末を再確認」を押してください。",
        u"ファイルのコピーが終わりました",
    };
    for (const std::u16string& text : texts) {
        for (int room = 8; room <= units(text, 0, text.size()) + 2; ++room) {
            const auto lines = lines_of(text, room);
            std::u16string joined;
            for (const auto& line : lines) {
                joined += line;
                EXPECT_LE(units(line, 0, line.size()), room) << room;
                if (lines.size() > 1) EXPECT_GT(line.size(), 2u) << room;
                EXPECT_EQ(std::u16string_view(u"、。」ーっゃァ").find(line.front()), std::u16string::npos)
                    << room;
                EXPECT_NE(line.back(), u'「') << room;
            }
            EXPECT_EQ(joined, text);
        }
    }
}

TEST(PhraseBreaks, NarrowRoomsStillEnd) {
    // Narrower than one character: each character a line of its own, a surrogate pair never split.
    const auto lines = lines_of(u"𠮷野家", 1);
    EXPECT_EQ(lines, (std::vector<std::u16string>{u"𠮷", u"野", u"家"}));
    EXPECT_TRUE(lines_of(u"", 0).size() == 1 && lines_of(u"", 0)[0].empty());
}

}  // namespace
}  // namespace merovane
