#pragma once

#include "fake_service/fake_service.h"
#include "vision/vision_client.h"

#include <string>

namespace orvelle::test {

// A key no diagnostic line may ever show.
inline const std::string kSecretKey = "sk-7f3a9c.SECRET-do-not-log";

inline ServiceSettings settings_for(const FakeService& service) {
    ServiceSettings settings;
    settings.base_url = service.base_url();
    return settings;
}

}  // namespace orvelle::test
