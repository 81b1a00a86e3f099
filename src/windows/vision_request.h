#pragma once

#include "vision/vision_client.h"

#include <QString>
#include <functional>
#include <string_view>

namespace orvelle {

// A text fit to show whatever happens, also with no client or when the client
// throws. Worker threads only: it blocks for as long as the request takes.
QString ask_vision(const VisionClient* vision,
                   const std::function<QString(const VisionClient&)>& request,
                   std::string_view what);

}  // namespace orvelle
