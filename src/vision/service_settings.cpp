/*
 * Reads the service address and model name from config.json into a ServiceSettings, keeping the
 * header's defaults for missing members, and decides which addresses may be used and which need a
 * key. load_service_settings checks "base_url" with is_usable_base_url. A refused address is left
 * empty rather than defaulted, and callers take an empty address to mean that nothing is sent.
 * needs_api_key compares a URL's host with the default address's host, so only that host asks for
 * a key.
 */
#include "vision/service_settings.h"

#include "base/diagnostics.h"
#include "platform/network_address.h"
#include "storage/resource_files.h"

#include <QUrl>

#include <algorithm>

namespace orvelle {
namespace {

bool is_loopback_host(const QString& host) {
    if (host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0) {
        return true;
    }
    return is_loopback_address(host);
}

// Non-empty and free of ASCII control characters (below 0x20, or 0x7F); "glm-4v\n", for example,
// is refused.
bool is_usable_model(const std::string& model) {
    return !model.empty() && std::none_of(model.begin(), model.end(),
                                          [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

}  // namespace

bool is_usable_base_url(const std::string& url, std::string& why) {
    // StrictMode makes malformed input invalid instead of having it tolerated.
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    if (!parsed.isValid() || parsed.host().isEmpty()) {
        why = "not a valid http(s) address with a host";
        return false;
    }
    const QString scheme = parsed.scheme();
    if (scheme != QStringLiteral("https") && scheme != QStringLiteral("http")) {
        why = "not an https:// address";
        return false;
    }
    if (!parsed.userInfo().isEmpty() || parsed.hasQuery() || parsed.hasFragment()) {
        why = "the address must not hold a user name, a query or a fragment";
        return false;
    }
    // A host named "localhost" passes in any letter case; any other host is left to
    // is_loopback_address.
    if (scheme == QStringLiteral("http") && !is_loopback_host(parsed.host())) {
        why = "plain http:// is accepted only for a loopback host";
        return false;
    }
    return true;
}

bool needs_api_key(const std::string& base_url) {
    // An empty address was refused, and nothing is sent to it, so no key is asked for.
    if (base_url.empty()) {
        return false;
    }
    // Parsed leniently: an address without a host gives an empty host, which never equals the
    // default host.
    const QUrl parsed(QString::fromStdString(base_url));
    return parsed.host().compare(QUrl(QString::fromLatin1(kDefaultBaseUrl)).host(),
                                 Qt::CaseInsensitive) == 0;
}

ServiceSettings load_service_settings() {
    ServiceSettings settings;
    const ConfigFile file = read_config_file();
    // Any status but ok yields the defaults with no line written here.
    if (file.status != ConfigFile::Status::ok) {
        return settings;
    }
    const OrderedJson& config = file.object;

    if (const auto member = config.find("base_url"); member != config.end()) {
        // Preset because a non-string member skips is_usable_base_url, which would otherwise fill
        // in the reason.
        std::string why = "not a text";
        if (member->is_string() && is_usable_base_url(member->get<std::string>(), why)) {
            settings.base_url = member->get<std::string>();
            // "/v4/" and "/v4" name the same service.
            while (settings.base_url.ends_with('/')) settings.base_url.pop_back();
        } else {
            // Cleared rather than left at the default, so a refused address never falls back to
            // the vendor's service.
            settings.base_url.clear();
            log_line("Refusing \"base_url\" in config.json (" + why +
                     "): no analysis is sent until it is mended");
        }
    }
    if (const auto member = config.find("model"); member != config.end()) {
        if (member->is_string() && is_usable_model(member->get<std::string>())) {
            // A refused model keeps kDefaultModel, and the logged line names it.
            settings.model = member->get<std::string>();
        } else {
            log_line(std::string("Ignoring \"model\" in config.json (not a non-empty text), "
                                 "using ") +
                     kDefaultModel);
        }
    }
    return settings;
}

}  // namespace orvelle
