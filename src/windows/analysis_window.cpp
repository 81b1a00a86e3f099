// Placeholder until the analysis windows land.
#include "windows/analysis_window.h"

#include "app/diagnostics.h"

namespace orvelle {

void show_analysis_confirmation(QWidget*, const QImage&) {
    log_line("Entering show_analysis_confirmation function");
}

}  // namespace orvelle
