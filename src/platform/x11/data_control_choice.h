#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvelle {

// ext-data-control-v1 is the standard; the older wlroots one is what KWin
// before 6.5, Hyprland and every wlroots compositor ship.
enum class DataControlProtocol { none, ext, wlr };

struct AdvertisedGlobal {
    std::uint32_t name = 0;
    std::string interface;
    std::uint32_t version = 0;
};

struct DataControlChoice {
    DataControlProtocol protocol = DataControlProtocol::none;
    std::uint32_t name = 0;
    std::uint32_t version = 0;
};

// Bound at the lower of the advertised version and the one generated for.
DataControlChoice choose_data_control(const std::vector<AdvertisedGlobal>& globals);

}  // namespace orvelle
