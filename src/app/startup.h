#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "util/error.h"

namespace httplib {
class Server;
}

namespace app {

// The source-script path: the built-in script's name in the working directory, else in
// `exeDir`; "custom-source.js" beside it wins when anything exists there.
std::string chooseScriptPath(const std::string &exeDir);

// Binds 127.0.0.1: the given port exactly when it is 1 or more; otherwise 45678, and any
// free port when that fails. Returns the bound port or the error text of the last attempt.
util::Result<int> bindListener(httplib::Server &http, std::int64_t port);

} // namespace app
