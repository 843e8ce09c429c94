// The service's one log function: a printf-style message, printed as one line on standard
// output when its level reaches the threshold. Levels: 4 information, 5 warning, 6 error.
#pragma once

extern "C" void QelLogPrint(int level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
