// Settings of the log facility: the print threshold, a table of level values and an optional
// callback. The process has exactly one instance.
#pragma once

#include <string>

class LogInfo {
public:
    using CallBack = void (*)(int level, const char* tag, const char* message);

    static LogInfo& GetInstance();

    int GetLogLevel() const { return logLevel; }
    int GetLogLevel(int level) const;
    void SetCallBack(CallBack callBack) { logCallBack = callBack; }
    bool IsCallBackNull() const { return logCallBack == nullptr; }
    void Callback(int level, const std::string& tag, const std::string& message) const;

    ~LogInfo() = default;

private:
    LogInfo() = default;

    int levelTable[9] = {0, 0, 0, 7, 6, 4, 3, 2, 0};
    CallBack logCallBack = nullptr;
    int logLevel = 4;
};
