/*
 * Builds the commands that bring up a warning box, then runs the first one that can be found. On
 * Windows the PowerShell command is resolved through the Windows path search and then run.
 * Elsewhere each desktop program is looked up on PATH in preference order, and the first one found
 * is run and its result returned. The texts reach each program as separate arguments, so only the
 * PowerShell script, which embeds them in quotes, needs escaping.
 */
#include "ui/message_box.h"

#include <cstdlib>

#include "ui/child_process.h"
#include "ui/program_search.h"

namespace ferolt {

std::string escapePowerShell(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The apostrophe is doubled, so it's becomes it''s, which a single-quoted PowerShell string
    // reads back as one apostrophe.
    if (c == '\'') out += '\'';
    out += c;
  }
  return out;
}

DialogCommand powerShellDialogCommand(std::string_view title, std::string_view message) {
  std::string escapedMessage = escapePowerShell(message);
  std::string escapedTitle = escapePowerShell(title);
  std::string script = "[System.Windows.Forms.MessageBox]::Show('" + escapedMessage + "', '" +
                       escapedTitle + "', 'OK', 'Warning')";
  return {"powershell", {"-Command", "Add-Type -AssemblyName System.Windows.Forms;" + script}};
}

std::vector<DialogCommand> desktopDialogCommands(std::string_view title, std::string_view message) {
  std::string t(title);
  std::string m(message);
  return {
      // Without markup the text is shown as it is ('<' and '&' included).
      {"zenity", {"--warning", "--title=" + t, "--text=" + m, "--no-markup"}},
      {"kdialog", {"--title", t, "--sorry", m}},
      // xmessage numbers its buttons from 101 unless told; OK must mean success. The
      // international resource lets it draw the locale's (UTF-8) text.
      {"xmessage",
       {"-center", "-xrm", "*international: true", "-title", t, "-buttons", "OK:0", "-default",
        "OK", m}},
  };
}

#ifdef _WIN32

Status showSystemDialog(std::string_view title, std::string_view message) {
  DialogCommand command = powerShellDialogCommand(title, message);
  Result<std::string> found =
      findOnWindowsPath(command.program, currentWindowsSearchContext(), windowsFileExists);
  // The search fails when the program is absent, or when the working directory holds a copy that
  // is not the file found on PATH; nothing is run then.
  if (!found) return found.error();
  return runDialogProgram(found.value(), command.program, command.args);
}

#else

Status showSystemDialog(std::string_view title, std::string_view message) {
  const char* path = std::getenv("PATH");
  for (const DialogCommand& command : desktopDialogCommands(title, message)) {
    std::optional<std::string> found =
        findOnPosixPath(command.program, path != nullptr ? path : "", isExecutableFile);
    if (found) return runDialogProgram(*found, command.program, command.args);
  }
  return Error("программа диалога не найдена в PATH");
}

#endif

}  // namespace ferolt
