// The systemd user unit behind the service manager: its path and text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace glowdeck::service {

// "<config folder>/systemd/user/<label>.service", the config folder taken
// for home as the runtime root is; "" when it cannot be found.
std::string UnitPath(std::string_view home, std::string_view label);
// "<label>.service".
std::string UnitName(std::string_view label);

// The ExecStart= value for the executable and its arguments: every word in
// double quotes with "\" and "\"" escaped and control characters as \xNN,
// "%" as "%%" and "$" as "$$", so systemd hands the program exactly these
// words.
std::string ExecStartLine(std::string_view executable, const std::vector<std::string>& arguments);

// The whole unit file.
std::string UnitFileText(std::string_view executable, const std::vector<std::string>& arguments);

}  // namespace glowdeck::service
