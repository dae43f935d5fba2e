// The access-mode bits of libpq's large-object calls, from libpq's own header when it is
// installed, else with libpq's values.
#pragma once

#if __has_include(<libpq/libpq-fs.h>)
#include <libpq/libpq-fs.h>
#endif

#ifndef INV_WRITE
#define INV_WRITE 0x00020000
#endif
#ifndef INV_READ
#define INV_READ 0x00040000
#endif
