#pragma once

#include <chrono>
#include <string>

namespace orvelle {

inline constexpr const char* kDefaultBaseUrl = "https://open.bigmodel.cn/api/paas/v4";
inline constexpr const char* kDefaultModel = "glm-4v";

struct ServiceSettings {
    // Empty when the user's "base_url" was refused: then nothing is sent, as
    // the user meant the screenshot for that address and no other.
    std::string base_url = kDefaultBaseUrl;
    std::string model = kDefaultModel;
    // Replaces the system's CA store. Only tests set it, so a relay cannot be
    // trusted by editing a settings file.
    std::string ca_file;
    // Room for a slow resolver, yet soon enough to say the service is
    // unreachable.
    std::chrono::milliseconds connect_timeout{10'000};
    // Until the first event, or for a whole unstreamed answer: it covers the
    // upload of a 4K screenshot over a slow uplink (3.5 MB of Base64 at
    // 2 Mbit/s is some 15 s) and the model starting to write.
    std::chrono::milliseconds total_timeout{120'000};
    // The longest gap between two events of a streamed answer, which has no
    // overall limit. A model sends several events a second, so half a minute of
    // silence means a lost request. Keep-alive comments do not count: a
    // connection kept open is not an answer arriving.
    std::chrono::milliseconds stall_timeout{30'000};
};

// From "config.json": a missing member gives the default; an unusable "model"
// the default and an unusable "base_url" an empty one, each with a line. A
// damaged file gives the defaults silently: the trigger-mode reader reports it.
ServiceSettings load_service_settings();

// No user name, query or fragment, as "/chat/completions" is appended; plain
// http only to a loopback host, since the key would travel in clear.
bool is_usable_base_url(const std::string& url, std::string& why);

// Only the vendor's own host does: a local server speaking the same protocol
// (Ollama, LM Studio, vLLM) usually needs none.
bool needs_api_key(const std::string& base_url);

// Offered by the settings window; any other name may be typed in.
inline constexpr const char* kVendorVisionModels[] = {
    "glm-4v",           "glm-4.6v",    "glm-4.6v-flash", "glm-4.5v", "glm-4.1v-thinking-flash",
    "glm-4v-plus-0111", "glm-4v-flash"};

}  // namespace orvelle
