#pragma once

#include "fake_service/fake_service.h"
#include "vision/vision_client.h"

#include <gtest/gtest.h>
#include <QStringList>

#include <functional>
#include <string>

namespace orvelle::test {

// A key no diagnostic line may ever show.
inline const std::string kSecretKey = "sk-7f3a9c.SECRET-do-not-log";

inline ServiceSettings settings_for(const FakeService& service) {
    ServiceSettings settings;
    settings.base_url = service.base_url();
    return settings;
}

// Everything `action` wrote to standard output, as lines.
inline QStringList stdout_lines(const std::function<void()>& action) {
    testing::internal::CaptureStdout();
    action();
    const QString output = QString::fromStdString(testing::internal::GetCapturedStdout());
    return output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

}  // namespace orvelle::test
