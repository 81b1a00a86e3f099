// Any bytes as a prompt file: parsing must not fail, and every prompt must
// be a trimmed single line, with one prompt per line of the file.
#include "storage/prompt_file.h"

#include <QString>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString text =
        QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QStringList prompts = orvelle::parse_prompts(text);

    qsizetype line_ends = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == u'\n' ||
            (text[i] == u'\r' && !(i + 1 < text.size() && text[i + 1] == u'\n'))) {
            ++line_ends;
        }
    }
    const bool ends_open = !text.isEmpty() && text.back() != u'\n' && text.back() != u'\r';
    if (prompts.size() != line_ends + (ends_open ? 1 : 0)) std::abort();
    for (const QString& prompt : prompts) {
        if (prompt != prompt.trimmed() || prompt.contains(u'\n') || prompt.contains(u'\r')) {
            std::abort();
        }
    }
    return 0;
}
