/*
 * Tests the files the program reads from its working directory: how resource_path builds paths,
 * the API key in resources/key.json, the trigger mode in config.json, and the JSON text that
 * settings are written as. Each test runs in a fresh TempResourceFolder and compares exact return
 * values, exact file bytes and, through captured_stdout, the exact lines printed. A missing or
 * damaged config falls back to "auto" and is never changed on reading. A save that finds damage
 * first keeps the bad bytes in config.json.damaged.
 */
#include "storage/resource_files.h"
#include "storage/settings_json.h"
#include "support/captured_output.h"
#include "support/temp_resource_folder.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <QDir>
#include <QFile>

#include <algorithm>
#include <optional>
#include <string>

namespace orvelle {
namespace {

using test::captured_stdout;
using test::TempResourceFolder;

// The name is resolved against the folder's path, which the test takes as the working directory,
// and even a bare file name yields an absolute path.
TEST(ResourcePath, IsTheWorkingDirectoryJoinedWithTheName) {
    TempResourceFolder folder;
    EXPECT_EQ(resource_path(QStringLiteral("resources/key.json")),
              QDir(folder.path()).absoluteFilePath(QStringLiteral("resources/key.json")));
    EXPECT_TRUE(QDir::isAbsolutePath(resource_path(QStringLiteral("11.png"))));
}

struct KeyCase {
    const char* name;
    std::optional<QByteArray> file;  // no file when empty
    std::optional<std::string> key;  // expected key
    // When set, the key field is not checked and load_api_key must throw ResourceFileError.
    bool throws;
};

class LoadApiKey : public testing::TestWithParam<KeyCase> {};

TEST_P(LoadApiKey, ReadsTheKeyOrSaysWhy) {
    const KeyCase& c = GetParam();
    TempResourceFolder folder;
    if (c.file) folder.write(QStringLiteral("resources/key.json"), *c.file);
    if (c.throws) {
        EXPECT_THROW(load_api_key(), ResourceFileError);
    } else {
        EXPECT_EQ(load_api_key(), c.key);
    }
}

// A missing, empty or null key means no key and no error. Text that is not JSON, a non-object, or
// an api_key of another type throws: {"api_key": null} gives nullopt, but {"api_key": 42} throws.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadApiKey,
    testing::Values(KeyCase{"missing", std::nullopt, std::nullopt, false},
                    KeyCase{"present", R"({"api_key": "abc.def"})", "abc.def", false},
                    KeyCase{"other_members", R"({"x": 1, "api_key": "k", "y": []})", "k", false},
                    KeyCase{"no_member", R"({"key": "k"})", std::nullopt, false},
                    KeyCase{"empty_key", R"({"api_key": ""})", std::nullopt, false},
                    KeyCase{"null_key", R"({"api_key": null})", std::nullopt, false},
                    KeyCase{"not_json", "api_key=abc", std::nullopt, true},
                    KeyCase{"empty_file", "", std::nullopt, true},
                    KeyCase{"array", R"(["abc"])", std::nullopt, true},
                    KeyCase{"key_not_string", R"({"api_key": 42})", std::nullopt, true}),
    [](const auto& info) { return info.param.name; });

// Keys as they are pasted by mistake or planted: trimmed where that makes a
// usable key, refused with one line where no real key could look like this,
// so nothing of it reaches a request's headers or any output.
struct PastedKeyCase {
    const char* name;
    std::string key;                  // the "api_key" member
    std::optional<std::string> used;  // what load_api_key gives
    // An empty string means the output must be empty. Otherwise the output must be exactly one
    // line that holds this text and the file's path.
    const char* line;                 // the part of the one line; none when empty
};

// gtest prints a parameter with this instead of its bytes, so failure messages show the case name
// and never a key of up to a megabyte.
void PrintTo(const PastedKeyCase& c, std::ostream* os) { *os << c.name; }

class PastedKey : public testing::TestWithParam<PastedKeyCase> {};

TEST_P(PastedKey, IsTrimmedOrRefusedWithOneLine) {
    const PastedKeyCase& c = GetParam();
    TempResourceFolder folder;
    // Building the file with OrderedJson gives valid JSON for any key, so load_api_key sees
    // exactly c.key after parsing, control bytes included.
    folder.write(QStringLiteral("resources/key.json"),
                 QByteArray::fromStdString(OrderedJson{{"api_key", c.key}}.dump()));
    std::optional<std::string> key;
    const std::string output = captured_stdout([&] { key = load_api_key(); });
    EXPECT_EQ(key, c.used);
    if (std::string(c.line).empty()) {
        EXPECT_EQ(output, "");
    } else {
        EXPECT_NE(output.find(c.line), std::string::npos) << output;
        // One line feed in all, even when the refused key itself holds line breaks.
        EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
        EXPECT_NE(output.find("resources/key.json"), std::string::npos) << output;
    }
    EXPECT_EQ(output.find("sk-secret"), std::string::npos) << "the key itself is never written";
}

// Blanks and line ends around the key are trimmed, while a control character inside it, such as
// the \r\n before an extra header or an escape byte, causes a refusal. The limit is 4096 bytes:
// "sk-secret" is 9 bytes, and 4087 more 'k's make 4096, which is accepted; one more 'k' makes
// 4097, which is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, PastedKey,
    testing::Values(PastedKeyCase{"trailing_line_break", "sk-secret.abc\n", "sk-secret.abc", ""},
                    PastedKeyCase{"trailing_crlf", "sk-secret.abc\r\n", "sk-secret.abc", ""},
                    PastedKeyCase{"blanks_around", " \t sk-secret.abc  ", "sk-secret.abc", ""},
                    PastedKeyCase{"only_blanks", " \n ", std::nullopt, ""},
                    PastedKeyCase{"header_injected", "sk-secret.abc\r\nX-Injected: 1", std::nullopt,
                                  "control characters"},
                    PastedKeyCase{"escape_inside", "sk-secret\x1b[2J.abc", std::nullopt,
                                  "control characters"},
                    PastedKeyCase{"longest_accepted", "sk-secret" + std::string(4096 - 9, 'k'),
                                  "sk-secret" + std::string(4096 - 9, 'k'), ""},
                    PastedKeyCase{"one_byte_too_long", "sk-secret" + std::string(4097 - 9, 'k'),
                                  std::nullopt, "longer than"},
                    PastedKeyCase{"one_megabyte", "sk-secret" + std::string(1 << 20, 'k'),
                                  std::nullopt, "longer than"}),
    [](const auto& info) { return std::string(info.param.name); });

// A valid settings file padded with a note to `size` bytes.
QByteArray config_of_size(qsizetype size) {
    // This prefix is 36 bytes and the end is 2, so the padding is size minus 38; for example,
    // 1048576 gives 1048538 'x's. size must be at least 38.
    QByteArray text = R"({"trigger_mode": "hotkey", "note": ")";
    const QByteArray end = "\"}";
    text.append(QByteArray(size - text.size() - end.size(), 'x'));
    text.append(end);
    return text;
}

struct ModeCase {
    const char* name;
    std::optional<QByteArray> file;
    const char* mode;
    const char* output;  // exact standard output
};

class LoadTriggerMode : public testing::TestWithParam<ModeCase> {};

// The file must stay byte for byte as it was, so loading never repairs or moves a damaged config.
TEST_P(LoadTriggerMode, ReturnsTheModeWithTheExactLines) {
    const ModeCase& c = GetParam();
    TempResourceFolder folder;
    if (c.file) folder.write(QStringLiteral("config.json"), *c.file);
    QString mode;
    const std::string output = captured_stdout([&] { mode = load_trigger_mode(); });
    EXPECT_EQ(mode.toStdString(), c.mode);
    EXPECT_EQ(output, c.output);
    if (c.file) {
        EXPECT_EQ(folder.read(QStringLiteral("config.json")), *c.file)
            << "reading changed the file";
    }
}

// The 1 MB limit is inclusive: exactly 1048576 bytes loads "hotkey", and one byte more counts as
// damaged. Any trigger_mode value comes back as text, so 5 becomes "5". A missing member gives
// "auto" silently, unlike a missing file, and invalid UTF-8 counts as invalid JSON.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadTriggerMode,
    testing::Values(
        ModeCase{"missing", std::nullopt, "auto",
                 "Config file not found, using default mode: auto\n"},
        ModeCase{"hotkey", R"({"trigger_mode": "hotkey"})", "hotkey", ""},
        ModeCase{"auto", R"({"trigger_mode": "auto"})", "auto", ""},
        ModeCase{"no_member", R"({"other": 1})", "auto", ""},
        ModeCase{"other_value_kept", R"({"trigger_mode": "manual"})", "manual", ""},
        ModeCase{"non_ascii", R"({"trigger_mode": "\u81ea\u52a8"})", "自动", ""},
        ModeCase{"number_is_neither_mode", R"({"trigger_mode": 5})", "5", ""},
        ModeCase{"not_json", "{trigger_mode: hotkey", "auto",
                 "Config file is damaged (not valid JSON), using default mode: auto\n"},
        ModeCase{"empty_file", "", "auto",
                 "Config file is damaged (not valid JSON), using default mode: auto\n"},
        ModeCase{"not_an_object", R"(["hotkey"])", "auto",
                 "Config file is damaged (not a JSON object), using default mode: auto\n"},
        ModeCase{"invalid_utf8", "{\"trigger_mode\": \"\xff\xfe\"}", "auto",
                 "Config file is damaged (not valid JSON), using default mode: auto\n"},
        ModeCase{"one_megabyte", config_of_size(1024 * 1024), "hotkey", ""},
        ModeCase{"over_one_megabyte", config_of_size(1024 * 1024 + 1), "auto",
                 "Config file is damaged (larger than 1 MB), using default mode: auto\n"}),
    [](const auto& info) { return info.param.name; });

struct SaveCase {
    const char* name;
    std::optional<QByteArray> before;
    const char* mode;
    QByteArray after;  // exact bytes
};

class SaveTriggerMode : public testing::TestWithParam<SaveCase> {};

TEST_P(SaveTriggerMode, WritesTheExactBytes) {
    const SaveCase& c = GetParam();
    TempResourceFolder folder;
    if (c.before) folder.write(QStringLiteral("config.json"), *c.before);
    bool saved = false;
    const std::string output =
        captured_stdout([&] { saved = save_trigger_mode(QString::fromUtf8(c.mode)); });
    EXPECT_TRUE(saved);
    EXPECT_EQ(folder.read(QStringLiteral("config.json")), c.after);
    EXPECT_EQ(output, std::string("Trigger mode saved: ") + c.mode + "\n");
    // A successful save of a readable file never creates a .damaged copy.
    EXPECT_FALSE(folder.exists(QStringLiteral("config.json.damaged")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SaveTriggerMode,
    testing::Values(
        SaveCase{"no_file", std::nullopt, "hotkey", R"({"trigger_mode": "hotkey"})"},
        SaveCase{"same_mode_rewritten", R"({"trigger_mode":"auto"})", "auto",
                 R"({"trigger_mode": "auto"})"},
        SaveCase{"members_kept_in_order", R"({"b": 1, "trigger_mode": "auto", "a": [1,2]})",
                 "hotkey", R"({"b": 1, "trigger_mode": "hotkey", "a": [1, 2]})"},
        SaveCase{"new_member_last", R"({"z": true, "a": null})", "hotkey",
                 R"({"z": true, "a": null, "trigger_mode": "hotkey"})"},
        SaveCase{"non_ascii_escaped", "{\"note\": \"中\", \"trigger_mode\": \"auto\"}", "hotkey",
                 R"({"note": "\u4e2d", "trigger_mode": "hotkey"})"},
        SaveCase{"beyond_bmp_as_surrogates", "{\"e\": \"a\xF0\x9F\x98\x80z\"}", "auto",
                 R"({"e": "a\ud83d\ude00z", "trigger_mode": "auto"})"},
        SaveCase{"escapes", R"({"s": "q\"b\\n\n\t\u0001\u007f"})", "auto",
                 R"({"s": "q\"b\\n\n\t\u0001\u007f", "trigger_mode": "auto"})"},
        SaveCase{"nested", R"({"o": {"x": {"y": "é"}, "l": []}, "n": 1.5})", "auto",
                 R"({"o": {"x": {"y": "\u00e9"}, "l": []}, "n": 1.5, "trigger_mode": "auto"})"},
        SaveCase{"mode_non_ascii", std::nullopt, "快捷", R"({"trigger_mode": "\u5feb\u6377"})"}),
    [](const auto& info) { return info.param.name; });

struct DamagedCase {
    const char* name;
    QByteArray before;
    const char* reason;
};
// Prints only the name, so a failure does not dump the 3 MB file.
void PrintTo(const DamagedCase& c, std::ostream* out) { *out << c.name; }

class SaveTriggerModeDamaged : public testing::TestWithParam<DamagedCase> {};

TEST_P(SaveTriggerModeDamaged, KeepsTheDamagedFileBesideTheNewOne) {
    const DamagedCase& c = GetParam();
    TempResourceFolder folder;
    folder.write(QStringLiteral("config.json"), c.before);
    folder.write(QStringLiteral("config.json.damaged"), "an older damaged copy");
    std::string output =
        captured_stdout([] { EXPECT_TRUE(save_trigger_mode(QStringLiteral("auto"))); });
    EXPECT_EQ(folder.read(QStringLiteral("config.json")), R"({"trigger_mode": "auto"})");
    EXPECT_TRUE(folder.read(QStringLiteral("config.json.damaged")) == c.before)
        << "the damaged file is not kept as it was";
    EXPECT_EQ(output, std::string("Config file is damaged (") + c.reason +
                          "), kept it as config.json.damaged\n"
                          "Trigger mode saved: auto\n");
}

// A file over 1 MB is damaged even when it is valid JSON, as config_of_size makes it; 3 MB lies
// well past the limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, SaveTriggerModeDamaged,
    testing::Values(DamagedCase{"not_json",
                                "{\"trigger_mode\": \"hotkey\", \"my_note\": ", "not valid JSON"},
                    DamagedCase{"too_large", config_of_size(3 * 1024 * 1024), "larger than 1 MB"}),
    [](const auto& info) { return info.param.name; });

// While it lives, this thread is subject to file permissions even as root
// (tests run as root in CI): the capabilities that bypass them are dropped
// from the thread's effective set, and restored afterwards.
class PermissionsEnforced final {
public:
    PermissionsEnforced() {
        // With header version 3 and pid 0, capget fills both data words for the calling thread. If
        // it fails, the constructor changes nothing.
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        // Both capabilities are numbered below 32, so they sit in word 0. Only the effective set
        // is cleared, so they stay permitted, and the destructor's capset can raise them again.
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        ::syscall(SYS_capset, &header_, reduced);
    }
    ~PermissionsEnforced() { ::syscall(SYS_capset, &header_, saved_); }

private:
    // Version 3 takes two data structs, one for each 32 capability numbers.
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
};

TEST(SaveTriggerModeFailure, LeavesTheOldFileAndSaysWhy) {
    TempResourceFolder folder;
    folder.write(QStringLiteral("config.json"), R"({"trigger_mode": "auto"})");
    // The folder keeps only owner read and search, so creating, removing or renaming entries in it
    // fails. The save must report failure and leave config.json as it was.
    QFile::setPermissions(folder.path(), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    std::string output;
    {
        PermissionsEnforced enforced;
        output = captured_stdout([] { EXPECT_FALSE(save_trigger_mode(QStringLiteral("hotkey"))); });
    }
    QFile::setPermissions(folder.path(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    EXPECT_EQ(folder.read(QStringLiteral("config.json")), R"({"trigger_mode": "auto"})");
    // rfind from position 0 matches only at the start, so this checks that the output begins with
    // the message; the reason that follows can be any text.
    EXPECT_EQ(output.rfind("Could not save trigger mode to config.json: ", 0), 0u) << output;
}

TEST(SettingsJson, WritesOneAsciiLineWithoutLineFeed) {
    const OrderedJson value = OrderedJson::parse(R"({"a": "ü\n", "b": [true, false, null]})");
    const std::string text = dump_settings_json(value);
    EXPECT_EQ(text, R"({"a": "\u00fc\n", "b": [true, false, null]})");
    for (const char c : text) {
        EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "non-ASCII or control byte " << int(c);
    }
}

}  // namespace
}  // namespace orvelle
