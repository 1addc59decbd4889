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
// Ownership: a loaded module is never unloaded. Its code runs on threads that nobody
// joins (recorders, the toolkit's threads) until the process ends, so there is no handle
// to close; each module exports one entry function that returns a table of functions
// with static storage.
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
// finds its function `entryName`. A failure's text is the dynamic loader's own.
Result<void*> loadModuleEntry(std::string_view fileName, const char* entryName);

// Loads a module and calls its entry function, `const Table* entryName()`.
template <class Table>
Result<const Table*> loadModule(std::string_view fileName, const char* entryName) {
  Result<void*> entry = loadModuleEntry(fileName, entryName);
  if (!entry) return entry.error();
  using Entry = const Table* (*)();
  const Table* table = reinterpret_cast<Entry>(entry.value())();
  if (table == nullptr) return Error(std::string(fileName) + ": " + entryName + " returned null");
  return table;
}

}  // namespace ferolt
