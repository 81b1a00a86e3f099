#include "platform/x11/data_control_choice.h"

#include <algorithm>

namespace orvelle {
namespace {

// The interface versions of the XML files in protocols/: binding higher
// would promise events this program cannot decode.
constexpr std::uint32_t kExtVersion = 1;
constexpr std::uint32_t kWlrVersion = 2;

}  // namespace

DataControlChoice choose_data_control(const std::vector<AdvertisedGlobal>& globals) {
    DataControlChoice choice;
    for (const AdvertisedGlobal& global : globals) {
        if (global.version == 0) {
            continue;
        }
        if (global.interface == "ext_data_control_manager_v1") {
            return {DataControlProtocol::ext, global.name, std::min(global.version, kExtVersion)};
        }
        if (global.interface == "zwlr_data_control_manager_v1" &&
            choice.protocol == DataControlProtocol::none) {
            choice = {DataControlProtocol::wlr, global.name, std::min(global.version, kWlrVersion)};
        }
    }
    return choice;
}

}  // namespace orvelle
