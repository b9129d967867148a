/// Ties a program to the platform: including the library brings in the start-up of the
/// platform socket service (sockets/windows_link.h), which the platform layer runs before
/// its first call, and the platform's socket calls.
/// @file
#pragma once

#include "sockets/windows_link.h"
