#include "app/application.h"
#include "platform/platform.h"

#include <curl/curl.h>

int main(int argc, char** argv) {
    orvelle::prepare_process();
    // libcurl's global state is set up once, before any thread exists.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const int status = orvelle::run_application(argc, argv);
    curl_global_cleanup();
    return status;
}
