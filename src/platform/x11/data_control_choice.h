#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvelle {

// The two data-control protocols a Wayland compositor may offer a clipboard
// watcher: the standard one (wayland-protocols' staging ext-data-control-v1)
// and the older wlroots one that KWin before 6.5, Hyprland and every wlroots
// compositor ship.
enum class DataControlProtocol { none, ext, wlr };

// One global of the compositor's registry.
struct AdvertisedGlobal {
    std::uint32_t name = 0;
    std::string interface;
    std::uint32_t version = 0;
};

// Which global to bind, and at which version.
struct DataControlChoice {
    DataControlProtocol protocol = DataControlProtocol::none;
    std::uint32_t name = 0;
    std::uint32_t version = 0;
};

// The standard protocol where the compositor offers it, else the wlroots one;
// each bound at the lower of the advertised version and the one this program
// was generated for (ext 1, wlr 2).
DataControlChoice choose_data_control(const std::vector<AdvertisedGlobal>& globals);

}  // namespace orvelle
