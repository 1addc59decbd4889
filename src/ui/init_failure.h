// The error NewUI returns when the window cannot be built.
#pragma once

#include <exception>
#include <memory>
#include <string>

#include "core/error.h"

namespace ferolt {

inline Error uiInitFailure(const std::string& why) {
  return Error("не удалось инициализировать GUI: " + why);
}

// Runs `build` and turns anything the toolkit throws into the init error. What was built
// up to the failure is left as it is.
template <class T, class Build>
Result<T> catchUIInitFailure(Build&& build) {
  try {
    return build();
  } catch (const std::exception& e) {
    return uiInitFailure(e.what());
  } catch (...) {
    return uiInitFailure("неизвестный сбой");
  }
}

}  // namespace ferolt
