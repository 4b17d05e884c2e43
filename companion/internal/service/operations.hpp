// The service operations the commands share (service, open-control-center,
// the firmware commands). Each takes the label of this process
// (DisplayStreamLaunchAgentLabel) at the time of the call; a label other
// than the default belongs to the desktop shell ("managed").
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "service/manager.hpp"

namespace glowdeck::service {

// How a Manager is made; tests give their own.
using ManagerFactory = std::function<std::unique_ptr<Manager>(std::string label, std::string home, bool managed)>;
const ManagerFactory& DefaultManagerFactory();

bool ManagedLabel(std::string_view label);

// Install then Start when the label's task configuration exists; nothing
// when it does not.
[[nodiscard]] glowdeck::Status RestartLaunchAgent(std::string_view home,
                                                  const ManagerFactory& make = DefaultManagerFactory());
// As Restart, but a missing or unreadable task configuration fails with
// "read installed task configuration (rerun setup): ...".
[[nodiscard]] glowdeck::Status StartLaunchAgent(std::string_view home,
                                                const ManagerFactory& make = DefaultManagerFactory());
[[nodiscard]] glowdeck::Status StopLaunchAgent(bool disable, const ManagerFactory& make = DefaultManagerFactory());
// A failure reads "inspect background service: <error> (<output>)"; the
// status comes back all the same.
[[nodiscard]] StatusResult QueryLaunchAgentStatus(std::string_view label,
                                                  const ManagerFactory& make = DefaultManagerFactory());

}  // namespace glowdeck::service
