#include "logging.h"

#include <cstdarg>
#include <cstdio>

#include "LogInfo.h"

namespace {
thread_local bool deferFlush = false;
}

void QelLogDeferFlush(bool defer) {
    deferFlush = defer;
}

void QelLogFlush() {
    fflush(stdout);
}

extern "C" void QelLogPrint(int level, const char* /*tag*/, const char* format, ...) {
    if (format == nullptr) {
        return;
    }
    if (level < LogInfo::GetInstance().GetLogLevel()) {
        return;
    }
    char buffer[512] = {};
    va_list args;
    va_start(args, format);
    const int length = vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    if (length <= 0) {
        return;
    }
    // Standard output is usually a pipe or a file, where the C library would hold lines back
    // until its buffer fills, and the process ends by being killed: a line held for long is a
    // line lost. Lines leave at once, or, on the worker, before its loop next waits; the
    // stream's lock keeps the lines of both threads whole.
    flockfile(stdout);
    puts(buffer);
    if (!deferFlush) {
        fflush(stdout);
    }
    funlockfile(stdout);
}
