#pragma once

#include <chrono>
#include <string>

namespace orvelle {

inline constexpr const char* kDefaultBaseUrl = "https://open.bigmodel.cn/api/paas/v4";
inline constexpr const char* kDefaultModel = "glm-4v";

// Where and how the client reaches the chat-completions service.
struct ServiceSettings {
    // Requests go to base_url + "/chat/completions". Empty when the user's
    // "base_url" was refused: then no request is sent at all, since the user
    // meant the screenshot for that address and no other.
    std::string base_url = kDefaultBaseUrl;
    std::string model = kDefaultModel;
    // A PEM file of trusted certificate authorities that replaces the system's
    // store. Only tests set it; users cannot, so a relay cannot be trusted by
    // editing a settings file.
    std::string ca_file;
    // Establishing the connection (name look-up, TCP and TLS) takes well under
    // a second on any working network; ten seconds leaves room for a slow
    // resolver and still tells the user soon that the service is unreachable.
    std::chrono::milliseconds connect_timeout{10'000};
    // Until the answer starts to arrive (its first event), or for the whole
    // of an answer that comes in one piece: uploading a multi-megabyte
    // screenshot (about 3.5 MB of Base64 for a 4K screen, some 15 s over a
    // 2 Mbit/s uplink) plus the model reading it and starting to write.
    // Two minutes covers that with room to spare; past that the user is
    // better served by a clear message than by a window that keeps waiting.
    std::chrono::milliseconds total_timeout{120'000};
    // Once a streamed answer's events arrive there is no overall limit, only
    // this one on the gap between two events. A model sends several pieces a
    // second, and its reasoning while it thinks, so half a minute without an
    // event is a hundred times any normal pause: the service or a relay has
    // lost the request, and the user is better served by the part that
    // arrived with a note than by a frozen answer. Keep-alive comments do not
    // count: a connection kept open is not an answer arriving. A model slow
    // to start is covered by total_timeout, which runs until the first event.
    std::chrono::milliseconds stall_timeout{30'000};
};

// The settings made from the optional "base_url" and "model" members of
// "config.json" in the resource folder. A member that is missing gives the
// default silently. An unusable "model" gives the default with one
// diagnostic line saying why; an unusable "base_url" gives an empty one,
// with one line saying why. A missing, unreadable or damaged file gives the
// defaults (the trigger-mode reader, which reads it at every clipboard check,
// reports it).
ServiceSettings load_service_settings();

}  // namespace orvelle
