#pragma once

#include <functional>

namespace lr::shell {

class ShellApp;

// The whole program: command line, Chromium flags, scheme, application, single instance,
// start-up hook, event loop, stopping the sidecars on exit. `customize` runs before the
// start-up hook (test builds add their hook there).
int run_shell(int argc, char** argv, const std::function<void(ShellApp&)>& customize = {});

}  // namespace lr::shell
