/*
 * On X11 sessions the autostart file is the XDG one; `why` is left untouched.
 */
#include "platform/autostart.h"

namespace orvelle {

std::optional<AutostartFile> autostart_file(const QString& program, const QString& working_folder,
                                            QString*) {
    return xdg_autostart_file(program, working_folder);
}

}  // namespace orvelle
