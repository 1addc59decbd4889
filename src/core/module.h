// Parts of the program built as modules beside the executable (the window and the cloud
// upload), so that a run maps a toolkit only when it uses it: a console run never loads
// Qt, a run without a write token never loads libcurl.
//
// A module is loaded only from the directory of the running executable (/proc/self/exe),
// by its absolute path: never from the working directory or the library search path.
// A module holds none of the core: its undefined symbols resolve against the executable,
// which exports every core symbol, so the process keeps one logger, one real clock and one
// sensor library.
//
// Each module exports one entry under a plain symbol name, declared in a header free of
// the module's toolkit, that builds an object behind an abstract interface of that header
// (ui/ui.h, cloud/cloud_upload.h). The executable calls the module only through that
// object.
//
// Ownership: a loaded module is never unloaded. Its code runs on threads that nobody
// joins (recorders, the toolkit's threads) and its objects live until the process ends,
// so there is no handle to close.
//
// Threads: any thread; start-up loads modules on the main thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace ferolt {

// The directory that holds the running executable, without a trailing "/".
Result<std::string> executableDirectory();

// Loads `fileName` from the executable's directory (at once, its symbols kept local) and
// finds its symbol `name`. A failure's text is the dynamic loader's own.
Result<void*> loadModuleSymbol(std::string_view fileName, const char* name);

// Loads a module and finds its entry, a function declared as `Entry` (the declaration
// the module defines it by: `loadModuleEntry<decltype(NewUI)>(...)`).
template <class Entry>
Result<Entry*> loadModuleEntry(std::string_view fileName, const char* entryName) {
  Result<void*> entry = loadModuleSymbol(fileName, entryName);
  if (!entry) return entry.error();
  return reinterpret_cast<Entry*>(entry.value());
}

}  // namespace ferolt
