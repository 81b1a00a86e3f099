/*
 * Pulls in low's header, Xlib and nlohmann JSON; defines high on Linux.
 */
#pragma once

#include "low/low.h"

#include <X11/Xlib.h>
#include <nlohmann/json.hpp>

#ifdef __linux__
int high = 1;
#endif
