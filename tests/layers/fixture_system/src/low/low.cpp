/*
 * Includes platform, curl, POSIX and Qt headers; defines low under Q_OS_MACOS.
 */
#include "platform/platform.h"

#include <curl/curl.h>
#include <strings.h>
#include <sys/stat.h>
#include <QString>
#include <vector>

#if defined(Q_OS_MACOS)
int low = 1;
#endif
