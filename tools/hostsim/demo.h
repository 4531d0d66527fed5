// The demo's scenario on a folder of the caller's; the hook runs while the server is stopped
// before a step ("verify": before the first verify; "after-power-cut": before the restart).
#pragma once

#include <functional>
#include <ostream>
#include <string>

namespace hostsim {

using DemoHook = std::function<void(const std::string& step)>;
int RunDemo(const std::string& dir, std::ostream& out, std::ostream& err, const DemoHook& hook);

}  // namespace hostsim
