#include "logging.h"

#include <cstdarg>
#include <cstdio>

#include "LogInfo.h"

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
    // until its buffer fills; the process only ever ends by being killed, so a held line is a
    // lost line. Flush each one as it is written, under the stream's lock so that the line
    // still leaves in one write even when both threads log at once.
    flockfile(stdout);
    puts(buffer);
    fflush(stdout);
    funlockfile(stdout);
}
