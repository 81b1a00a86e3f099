#include "app/application.h"

#include <curl/curl.h>

int main(int argc, char** argv) {
    // libcurl's global state is set up once, before any thread exists.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const int status = orvelle::run_application(argc, argv);
    curl_global_cleanup();
    return status;
}
