#pragma once

#include "vision/vision_client.h"

#include <QString>
#include <functional>
#include <string_view>

namespace orvelle {

// Runs one request with `vision` (null when there is no client) and returns a
// text fit to show, whatever happens: the client's own text, the no-key text (when no key was found
// at start-up), or, when the request fails in a way the client did not turn into a text, the
// no-usable-answer text. `what` names the request in the error line. Worker threads only: it may
// block for as long as the request takes.
QString ask_vision(const VisionClient* vision,
                   const std::function<QString(const VisionClient&)>& request,
                   std::string_view what);

}  // namespace orvelle
