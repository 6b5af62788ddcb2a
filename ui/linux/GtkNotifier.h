#pragma once

#include <string>

namespace Kovra {

// Posts a desktop notification titled "Kovra" with the text as its body, through libnotify;
// when that cannot start or deliver, through the notify-send program (argument list, no shell).
// Failures are ignored.
void postGtkNotification(const std::string& text);

}  // namespace Kovra
