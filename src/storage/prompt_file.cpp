/*
 * Keeps the user's prompt list in prompts.txt in the resource folder, one prompt per line.
 * load_prompts seeds a missing file with default_prompts, decodes the file as UTF-8 and splits it
 * with parse_prompts. save_prompts writes each prompt followed by a newline through
 * write_file_atomically, so a list saved and read back keeps its count, empty prompts included.
 * Bytes that fail to decode are first copied to prompts.txt.damaged, before a later save can
 * overwrite them.
 */
#include "storage/prompt_file.h"

#include "base/diagnostics.h"
#include "storage/resource_files.h"

#include <QFile>
#include <QStringDecoder>

namespace orvelle {
namespace {

constexpr const char* kPromptFile = "prompts.txt";
constexpr const char* kDamagedPromptFile = "prompts.txt.damaged";

// Bytes that are not UTF-8 show as U+FFFD and would be lost at the next save,
// so the file as the user wrote it is kept aside.
void keep_undecodable_copy() {
    QString error;
    // already_kept means prompts.txt.damaged already holds these exact bytes, so only the decoding
    // problem is reported.
    switch (keep_damaged_copy(kPromptFile, &error)) {
        case KeptAside::copied:
            log_line(QStringLiteral("prompts.txt is not valid UTF-8; unreadable bytes are shown "
                                    "as replacement characters and the original is kept as %1")
                         .arg(kDamagedPromptFile));
            break;
        case KeptAside::already_kept:
            log_line(
                "prompts.txt is not valid UTF-8; unreadable bytes are shown as replacement "
                "characters");
            break;
        case KeptAside::failed:
            log_line(
                QStringLiteral("prompts.txt is not valid UTF-8, and a copy could not be kept: %1")
                    .arg(error));
            break;
    }
}

}  // namespace

QStringList default_prompts() {
    return {
        QStringLiteral("请仔细观察这个图片，分析此图片中的物体和场景，并告诉我这是什么。"),
        QStringLiteral("你现在是一个股票专家，擅长进行技术面分析，请仔细观察此股票图表，"
                       "进行技术面分析并预测未来走势。"),
        QStringLiteral("你现在是一个程序专家，请检查此代码片段的问题。"),
        QStringLiteral("你现在是一个总结专家，请总结这段聊天记录或长文本的关键信息，"
                       "分要点输出。"),
    };
}

QStringList parse_prompts(const QString& text) {
    QStringList prompts;
    qsizetype start = 0;
    const qsizetype size = text.size();
    while (start < size) {
        qsizetype end = start;
        // Example: "a\r\nb\n\nc" gives "a", "b", "", "c". A final line break adds no empty prompt,
        // because start then reaches size and the loop stops; empty text gives an empty list.
        while (end < size && text[end] != u'\n' && text[end] != u'\r') {
            ++end;
        }
        prompts.append(text.mid(start, end - start).trimmed());
        // A CR directly followed by an LF counts as one break. The LF is stepped over so that it
        // does not start an extra empty line.
        if (end < size && text[end] == u'\r' && end + 1 < size && text[end + 1] == u'\n') {
            ++end;
        }
        start = end + 1;
    }
    return prompts;
}

QStringList load_prompts() {
    const QString path = resource_path(kPromptFile);
    QFile file(path);
    if (!file.exists()) {
        // The defaults are returned whether or not saving them succeeds.
        QStringList prompts = default_prompts();
        save_prompts(prompts);
        return prompts;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        log_line(QStringLiteral("Cannot read prompts.txt: %1").arg(file.errorString()));
        return {};
    }
    const QByteArray bytes = file.readAll();
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder(bytes);
    // The text, with U+FFFD in place of bad bytes, is still returned; only the raw bytes are set
    // aside.
    if (decoder.hasError()) {
        keep_undecodable_copy();
    }
    return parse_prompts(text);
}

bool save_prompts(const QStringList& prompts) {
    QByteArray content;
    for (const QString& prompt : prompts) {
        content.append(prompt.toUtf8());
        content.append('\n');
    }
    QString error;
    if (!write_file_atomically(resource_path(kPromptFile), content, &error)) {
        log_line(QStringLiteral("Could not save prompts.txt: %1").arg(error));
        return false;
    }
    return true;
}

}  // namespace orvelle
