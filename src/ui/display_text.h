// The texts the window's two lines show. Numbers are formatted the same in every
// locale: a full stop, one decimal, the exact value of the double rounded to nearest
// with ties to even, and the minus sign kept on a value that rounds to zero.
#pragma once

#include <string>

namespace ferolt {

inline constexpr const char* kSearchingText = "Поиск устройства...";
inline constexpr const char* kWaitingText = "Ожидание данных...";
inline constexpr const char* kDisconnectedText = "Устройство отключено!";
inline constexpr const char* kConnectionLostText = "Потеряна связь!";
inline constexpr const char* kSearchingShortText = "Поиск...";

// "23.4°C"
std::string formatTemperature(double celsius);
// "45.5%"
std::string formatHumidity(double percent);

}  // namespace ferolt
