// Starting the dialog program as a child process and waiting for its end. Called only on the
// main thread during start-up; blocks that thread until the child has ended. No shared state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace ferolt {

// Runs the program file at the absolute `path` with `argv0` and then `args` as its arguments,
// each handed over as it is (no shell in between). Its standard streams are the null device;
// it inherits the working directory and the environment, less the write token's variable.
// Waits for its end without a time limit. An error when it cannot be started, ends with a status
// other than 0, or (POSIX) dies by a signal.
Status runDialogProgram(const std::string& path, std::string_view argv0,
                        const std::vector<std::string>& args);

// Whether the environment entry "NAME=value" sets the write token's variable, which no
// program this process starts may get. `ignoreCase` compares the name ignoring ASCII case, as
// Windows does.
bool isWithheldFromChildren(std::string_view entry, bool ignoreCase);

// One argument written so that the C runtime's command-line splitting on Windows gives it back
// unchanged: left bare when it is non-empty and holds no blank, tab, line feed, vertical tab
// or double quote; otherwise enclosed in double quotes, with backslashes doubled where they
// come before a double quote or the closing quote.
std::string quoteWindowsArgument(std::string_view arg);

// The arguments quoted one by one and joined with single blanks.
std::string windowsCommandLine(const std::vector<std::string>& args);

}  // namespace ferolt
