/*
 * Tests how the prompt list moves between memory and prompts.txt in the folder that
 * TempResourceFolder provides. load_prompts writes four built-in prompts when the file is missing;
 * otherwise it gives one trimmed prompt per line and leaves the file as it is. save_prompts writes
 * each prompt followed by a line feed, so a save and a load give back the same list unless a
 * prompt holds a line break. Bytes that are not valid UTF-8 load as replacement characters, and
 * the raw file is copied to prompts.txt.damaged.
 */
#include "storage/prompt_file.h"
#include "support/captured_output.h"
#include "support/temp_resource_folder.h"

#include <gtest/gtest.h>

namespace orvelle {
namespace {

using test::TempResourceFolder;

// With no prompts.txt, the defaults come back in this order and are written out as UTF-8, joined
// by line feeds and ending with one.
TEST(LoadPrompts, MissingFileGivesTheDefaultsAndWritesThem) {
    TempResourceFolder folder;
    const QStringList prompts = load_prompts();
    ASSERT_EQ(prompts.size(), 4);
    EXPECT_EQ(prompts[0],
              QStringLiteral("请仔细观察这个图片，分析此图片中的物体和场景，并告诉我这是什么。"));
    EXPECT_EQ(prompts[1], QStringLiteral("你现在是一个股票专家，擅长进行技术面分析，请仔细观察此股"
                                         "票图表，进行技术面分析并预测未来走势。"));
    EXPECT_EQ(prompts[2], QStringLiteral("你现在是一个程序专家，请检查此代码片段的问题。"));
    EXPECT_EQ(
        prompts[3],
        QStringLiteral("你现在是一个总结专家，请总结这段聊天记录或长文本的关键信息，分要点输出。"));
    EXPECT_EQ(folder.read(QStringLiteral("prompts.txt")),
              (prompts.join(u'\n') + QLatin1Char('\n')).toUtf8());
}

struct ParseCase {
    const char* name;
    QByteArray file;
    QStringList prompts;
};

class LoadPromptsFile : public testing::TestWithParam<ParseCase> {};

// The file must still hold its original bytes after loading, even where a save would write them
// differently: "a\r\nb\r\n" loads as {"a", "b"}, but save_prompts would write "a\nb\n".
TEST_P(LoadPromptsFile, SplitsAndTrimsWithoutRewriting) {
    const ParseCase& c = GetParam();
    TempResourceFolder folder;
    folder.write(QStringLiteral("prompts.txt"), c.file);
    EXPECT_EQ(load_prompts(), c.prompts);
    EXPECT_EQ(folder.read(QStringLiteral("prompts.txt")), c.file);
}

// A line ends at \n, \r\n or a lone \r, so "a\r\r\nb" splits at the \r and then at the \r\n into
// "a", "", "b". A final line end closes the last line and does not start a new one, so "" is no
// prompt and "\n" is one empty prompt.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadPromptsFile,
    testing::Values(
        ParseCase{"empty_file_is_empty_list", "", {}}, ParseCase{"one", "a\n", {"a"}},
        ParseCase{"last_line_without_feed", "a\nb", {"a", "b"}},
        ParseCase{"trimmed", "  a b \t\n\tc\n", {"a b", "c"}},
        ParseCase{"blank_lines_stay", "a\n\n   \nb\n", {"a", "", "", "b"}},
        ParseCase{"only_a_line_feed", "\n", {""}}, ParseCase{"crlf", "a\r\nb\r\n", {"a", "b"}},
        ParseCase{"lone_cr", "a\rb\r", {"a", "b"}},
        ParseCase{"cr_cr_lf", "a\r\r\nb", {"a", "", "b"}},
        ParseCase{"unicode_space_trimmed", "\xE3\x80\x80中文\xC2\xA0\n", {"中文"}},
        ParseCase{"duplicates_kept", "x\nx\n", {"x", "x"}},
        ParseCase{"nul_inside_kept", QByteArray("a\0b\n", 4), {QString::fromUtf8("a\0b", 3)}}),
    [](const auto& info) { return info.param.name; });

TEST(SavePrompts, OneLineEachAndReadsBackTheSameList) {
    TempResourceFolder folder;
    const QStringList prompts{QStringLiteral("第一"), QStringLiteral("second prompt"),
                              QStringLiteral("第一")};
    ASSERT_TRUE(save_prompts(prompts));
    EXPECT_EQ(folder.read(QStringLiteral("prompts.txt")), "第一\nsecond prompt\n第一\n");
    EXPECT_EQ(load_prompts(), prompts);
}

// Inner line breaks are not escaped on save, so one prompt holding "\n" loads back as two.
TEST(SavePrompts, InnerLineBreaksBecomeSeveralPrompts) {
    TempResourceFolder folder;
    ASSERT_TRUE(save_prompts({QStringLiteral("one\ntwo")}));
    EXPECT_EQ(load_prompts(), (QStringList{"one", "two"}));
}

// An empty list still creates the file with zero bytes, and that loads as an empty list, not as
// the defaults a missing file gives.
TEST(SavePrompts, EmptyListLeavesAnEmptyFile) {
    TempResourceFolder folder;
    ASSERT_TRUE(save_prompts({}));
    EXPECT_TRUE(folder.exists(QStringLiteral("prompts.txt")));
    EXPECT_EQ(folder.read(QStringLiteral("prompts.txt")), "");
    EXPECT_TRUE(load_prompts().isEmpty());
}

}  // namespace
}  // namespace orvelle

namespace orvelle {
namespace {

TEST(LoadPromptsInvalidUtf8, KeepsTheLatestDamagedBytesAside) {
    test::TempResourceFolder folder;
    // The first line stays readable, and each unreadable byte in the second line appears as a
    // replacement character in the loaded prompt.
    const QByteArray original = "good\nbad \xff\xfe here\n";
    folder.write(QStringLiteral("prompts.txt"), original);

    QStringList prompts;
    const std::string first = test::captured_stdout([&] { prompts = load_prompts(); });
    EXPECT_EQ(prompts,
              (QStringList{"good", QString::fromUtf8("bad \xef\xbf\xbd\xef\xbf\xbd here")}));
    EXPECT_EQ(folder.read(QStringLiteral("prompts.txt.damaged")), original);
    EXPECT_NE(first.find("prompts.txt is not valid UTF-8"), std::string::npos) << first;

    // Read again unchanged: the copy is already there and is not rewritten.
    EXPECT_EQ(test::captured_stdout([] { load_prompts(); }),
              "prompts.txt is not valid UTF-8; unreadable bytes are shown as replacement "
              "characters\n");
    EXPECT_EQ(folder.read(QStringLiteral("prompts.txt.damaged")), original);

    // A save rewrites the file as UTF-8. Bytes damaged anew later are the
    // ones the next save would lose: they replace the copy.
    ASSERT_TRUE(save_prompts(prompts));
    folder.write(QStringLiteral("prompts.txt"), "again \xff\n");
    const std::string second = test::captured_stdout([] { load_prompts(); });
    EXPECT_EQ(folder.read(QStringLiteral("prompts.txt.damaged")), QByteArray("again \xff\n"));
    EXPECT_NE(second.find("the original is kept as prompts.txt.damaged"), std::string::npos)
        << second;
}

}  // namespace
}  // namespace orvelle
