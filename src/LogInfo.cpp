/*
 * Gives the one shared LogInfo, maps levels through its table, and passes lines to the callback
 * only when one is set.
 */
#include "LogInfo.h"

LogInfo& LogInfo::GetInstance() {
    static LogInfo logInfoInstance;
    return logInfoInstance;
}

int LogInfo::GetLogLevel(int level) const {
    // A level outside 0 to 8 gives 0; level 4 gives 6.
    return (level >= 0 && level <= 8) ? levelTable[level] : 0;
}

void LogInfo::Callback(int level, const std::string& tag, const std::string& message) const {
    if (logCallBack != nullptr) {
        logCallBack(level, tag.c_str(), message.c_str());
    }
}
