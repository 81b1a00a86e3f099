#pragma once

#include "vision/vision_client.h"

#include <QString>
#include <functional>
#include <string_view>

namespace orvelle {

// Shown in place of an answer when no client exists because no key was found
// at start-up: the user learns what to fix instead of waiting for nothing.
inline const QString kNoClientText = QStringLiteral(
    "对不起，分析没有成功：API Key 未设置。请在 resources/key.json 中设置 API Key "
    "后重新启动程序。");

// Runs one request with `vision` (null when there is no client) and returns a
// text fit to show, whatever happens: the client's own text, the no-key text,
// or, when the request fails in a way the client did not turn into a text,
// the no-usable-answer text. `what` names the request in the error line.
// Worker threads only: it may block for as long as the request takes.
QString ask_vision(const VisionClient* vision,
                   const std::function<QString(const VisionClient&)>& request,
                   std::string_view what);

}  // namespace orvelle
