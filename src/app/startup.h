#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "server/http_service.h"
#include "util/error.h"

namespace app {

// The source-script path: the built-in script's name in the working directory, else in
// `exeDir`; "custom-source.js" beside it wins when anything exists there.
std::string chooseScriptPath(const std::string &exeDir);

// Binds 127.0.0.1: the given port exactly when it is 1 or more; otherwise 45678, and any
// free port when that fails. Returns the listening socket or the error text of the last
// attempt.
util::Result<server::Listener> bindListener(std::int64_t port);

} // namespace app
