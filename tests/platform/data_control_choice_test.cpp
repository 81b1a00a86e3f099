// Which data-control global a Wayland clipboard watcher binds, from what
// compositors advertise.
#include "platform/x11/data_control_choice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvelle {
namespace {

struct Case {
    std::string what;
    std::vector<AdvertisedGlobal> globals;
    DataControlChoice expected;
};

constexpr auto kNone = DataControlProtocol::none;
constexpr auto kExt = DataControlProtocol::ext;
constexpr auto kWlr = DataControlProtocol::wlr;

TEST(DataControlChoice, PrefersTheStandardProtocolAndClampsVersions) {
    const std::vector<Case> cases = {
        {"nothing advertised", {}, {kNone, 0, 0}},
        {"GNOME: neither protocol",
         {{1, "wl_seat", 8},
          {2, "wl_data_device_manager", 3},
          {3, "zwp_primary_selection_device_manager_v1", 1}},
         {kNone, 0, 0}},
        {"sway 1.7, KWin 5.27: wlr version 2",
         {{1, "wl_seat", 7}, {9, "zwlr_data_control_manager_v1", 2}},
         {kWlr, 9, 2}},
        {"an old wlroots: wlr version 1", {{4, "zwlr_data_control_manager_v1", 1}}, {kWlr, 4, 1}},
        {"a later wlr version is bound at 2",
         {{4, "zwlr_data_control_manager_v1", 5}},
         {kWlr, 4, 2}},
        {"both, ext listed last",
         {{4, "zwlr_data_control_manager_v1", 2}, {7, "ext_data_control_manager_v1", 1}},
         {kExt, 7, 1}},
        {"both, ext listed first",
         {{7, "ext_data_control_manager_v1", 1}, {4, "zwlr_data_control_manager_v1", 2}},
         {kExt, 7, 1}},
        {"KWin 6.5: ext alone",
         {{3, "wl_seat", 9}, {12, "ext_data_control_manager_v1", 1}},
         {kExt, 12, 1}},
        {"a later ext version is bound at 1",
         {{12, "ext_data_control_manager_v1", 3}},
         {kExt, 12, 1}},
        {"a version 0 global is no offer",
         {{12, "ext_data_control_manager_v1", 0}, {4, "zwlr_data_control_manager_v1", 2}},
         {kWlr, 4, 2}},
        {"names are matched whole",
         {{5, "ext_data_control_manager_v10", 1},
          {6, "zwlr_data_control_manager_v1_extra", 2},
          {7, "ext_data_control_device_v1", 1}},
         {kNone, 0, 0}},
        {"the first of two wlr globals",
         {{4, "zwlr_data_control_manager_v1", 1}, {8, "zwlr_data_control_manager_v1", 2}},
         {kWlr, 4, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const DataControlChoice chosen = choose_data_control(c.globals);
        EXPECT_EQ(chosen.protocol, c.expected.protocol);
        EXPECT_EQ(chosen.name, c.expected.name);
        EXPECT_EQ(chosen.version, c.expected.version);
    }
}

}  // namespace
}  // namespace orvelle
