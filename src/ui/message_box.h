// The fallback message box: a warning box with the title, the message and one OK button,
// brought up by another program when the window cannot be built. showSystemDialog runs on the
// main thread during start-up and blocks it until the box is dismissed; it touches no shared
// state. On Windows the box comes from Windows PowerShell; elsewhere from the first desktop
// dialog program found on the PATH.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace ferolt {

// A program named without directory, and its arguments after the program name.
struct DialogCommand {
  std::string program;
  std::vector<std::string> args;
};

// The text for a single-quoted PowerShell string: each apostrophe doubled, nothing else changed.
std::string escapePowerShell(std::string_view text);

// "powershell" with "-Command" and a one-line script that shows a Windows Forms message box.
DialogCommand powerShellDialogCommand(std::string_view title, std::string_view message);

// The desktop dialog programs used where Windows PowerShell is absent, in order of preference
// (zenity, kdialog, xmessage), each with arguments that show the texts as they are.
std::vector<DialogCommand> desktopDialogCommands(std::string_view title, std::string_view message);

// Shows the box and returns once it has been dismissed. An error when no program for it is
// found or started, or when the program ends unsuccessfully; the caller ignores it.
Status showSystemDialog(std::string_view title, std::string_view message);

}  // namespace ferolt
