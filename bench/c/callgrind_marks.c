/* For bench/dispatch.py, loaded through ctypes: callgrind's client requests, so that a Python
 * program under callgrind counts only the part it marks. Nothing happens outside valgrind. */
#include <valgrind/callgrind.h>

void marks_zero(void) { CALLGRIND_ZERO_STATS; }

void marks_dump(const char *name) { CALLGRIND_DUMP_STATS_AT(name); }
