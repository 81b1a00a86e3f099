#pragma once

#include <QString>
#include <QStringList>

namespace orvelle {

// Written the first time "prompts.txt" is missing.
QStringList default_prompts();

// A line ends at LF, CR or CRLF; each is trimmed; blank lines stay as empty
// prompts.
QStringList parse_prompts(const QString& text);

// A file that exists but cannot be read gives an empty list and a line, and
// is not touched.
QStringList load_prompts();

// Atomic: on failure (false, with a line) the old file is intact.
bool save_prompts(const QStringList& prompts);

}  // namespace orvelle
