// The service's one log function: a printf-style message, printed as one line on standard
// output when its level reaches the threshold. Levels: 4 information, 5 warning, 6 error.
#pragma once

extern "C" void QelLogPrint(int level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Lines of a thread that defers wait in the output buffer until QelLogFlush: the worker writes
// them out once per pass of its loop, before it waits, instead of one write per line. Every
// other thread's lines leave at once.
void QelLogDeferFlush(bool defer);
void QelLogFlush();
