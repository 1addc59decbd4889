// Does nothing and ends: the baseline for start-up times. Built twice: alone, and
// (with FEROLT_LINKED) linked with the libraries the monitor links, so the time the
// dynamic loader spends on them shows apart from the monitor's own start-up.
#ifdef FEROLT_LINKED
#include <curl/curl.h>
#include <fmt/format.h>
#include <hidapi.h>

#include <QGuiApplication>
#include <QWidget>
#endif

#ifdef FEROLT_LINKED
// Each library is a real dependency of the program: these addresses must be resolved.
const void* volatile kUsed[] = {
    reinterpret_cast<const void*>(&curl_version),
    reinterpret_cast<const void*>(&hid_version_str),
    reinterpret_cast<const void*>(
        static_cast<std::string (*)(fmt::string_view, fmt::format_args)>(&fmt::vformat)),
    &QWidget::staticMetaObject,
    &QGuiApplication::staticMetaObject,
};
#endif

int main() {
  return 0;
}
