#include "windows/vision_request.h"

#include "base/diagnostics.h"

#include <exception>
#include <string>

namespace orvelle {

QString ask_vision(const VisionClient* vision,
                   const std::function<QString(const VisionClient&)>& request,
                   std::string_view what) {
    if (vision == nullptr) {
        return kNoKeyText;
    }
    // Whatever escapes here would end the worker without a result, and the
    // window waiting for it would wait forever.
    try {
        return request(*vision);
    } catch (const std::exception& error) {
        log_error(std::string(what) + " failed: " + error.what());
    } catch (...) {
        log_error(std::string(what) + " failed with an unknown error");
    }
    return kNoAnswerText;
}

}  // namespace orvelle
