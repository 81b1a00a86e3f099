// The main of a test of the whole program: the real application object
// first, so widgets, the clipboard and UiDispatcher work as in the program.
#include "app/orvelle_application.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    orvelle::OrvelleApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    curl_global_cleanup();
    return status;
}
