// The fake chat-completions service as a program of its own, for the
// benchmarks that run the real application: it listens on 127.0.0.1, writes
// its port to the file given with --port-file, and gives its default answer
// to every request until it is sent SIGTERM or SIGINT.
//
//   fake_chat_service --port-file FILE [--tls CERT KEY]

#include "fake_service/fake_service.h"

#include <unistd.h>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
    std::string port_file;
    std::optional<orvelle::test::FakeService::Tls> tls;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--port-file") == 0 && i + 1 < argc) {
            port_file = argv[++i];
        } else if (std::strcmp(argv[i], "--tls") == 0 && i + 2 < argc) {
            tls = orvelle::test::FakeService::Tls{argv[i + 1], argv[i + 2]};
            i += 2;
        } else {
            std::cerr << "usage: fake_chat_service --port-file FILE [--tls CERT KEY]\n";
            return 2;
        }
    }
    if (port_file.empty()) {
        std::cerr << "fake_chat_service: --port-file is required\n";
        return 2;
    }

    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // the server's threads inherit this

    orvelle::test::FakeService service(tls);
    {
        // Written whole under another name, then renamed: a reader never sees
        // half a number.
        const std::string partial = port_file + ".partial";
        std::ofstream(partial) << service.port() << '\n';
        std::rename(partial.c_str(), port_file.c_str());
    }
    int signal = 0;
    sigwait(&stop_signals, &signal);
    return 0;
}
