/*
 * Includes only POSIX headers; defines platform_only where Q_OS_LINUX is defined.
 */
#include <sys/stat.h>
#include <unistd.h>

#if defined(Q_OS_LINUX)
int platform_only = 1;
#endif
