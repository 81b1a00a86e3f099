#include "app/application.h"

#include <curl/curl.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

int main(int argc, char** argv) {
#if defined(__GLIBC__)
    // Screenshots pass through buffers of megabytes to tens of megabytes (a
    // 4K image is 33 MB). Once the first such buffer is freed, glibc raises
    // its mmap threshold to 32 MiB and keeps later ones in the heap for
    // reuse: over 60 MB more resident memory for the rest of the run after a
    // few 4K analyses. A fixed threshold returns every buffer of 1 MiB or
    // more to the system when it is freed.
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
#endif
    // libcurl's global state is set up once, before any thread exists.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const int status = orvelle::run_application(argc, argv);
    curl_global_cleanup();
    return status;
}
