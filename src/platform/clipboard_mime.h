#pragma once

#include <QByteArray>

class QMimeData;

namespace orvelle {

// The bytes of the first encoded image type the clipboard offers, best first
// (PNG, which screenshot tools put there, leads); empty when it offers none.
// Only these types are read: asking for a decoded image makes the toolkit try
// about a dozen conversions, each waiting up to 5 s on an owner that stopped
// answering.
QByteArray read_encoded_clipboard_image(const QMimeData* mime);

}  // namespace orvelle
