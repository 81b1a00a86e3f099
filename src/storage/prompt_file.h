#pragma once

#include <QString>
#include <QStringList>

namespace orvelle {

// The four prompts written the first time "prompts.txt" is missing.
QStringList default_prompts();

// Splits the text of a prompt file into prompts: a line ends at LF, CR or
// CRLF; each line is trimmed of white space at both ends; blank lines stay as
// empty prompts. An empty text gives an empty list.
QStringList parse_prompts(const QString& text);

// Reads "prompts.txt". When it does not exist, writes the defaults and
// returns them. A file that exists but cannot be read gives an empty list and
// a diagnostic line; it is not touched.
QStringList load_prompts();

// Replaces "prompts.txt" atomically with one prompt per line, each followed
// by a line feed. Returns false, with a diagnostic line, on failure; the old
// file is then intact.
bool save_prompts(const QStringList& prompts);

}  // namespace orvelle
