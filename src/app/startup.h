#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "server/http_service.h"
#include "server/server.h"
#include "util/error.h"

namespace app {

// The source-script files. The built-in script is the first of its name that exists in the
// working directory and in `exeDir`; "custom-source.js" beside it is the upload, and is the
// script served at start when anything exists there.
// An installed executable (its folder is the install's bin folder) also finds the built-in
// script in its data folder (YORVI_DATA_RELDIR from `exeDir`), which it names when the
// script exists nowhere, and stores the upload in `userDataDir`, since its own folders are
// not the user's to write.
server::ScriptPaths chooseScriptPaths(const std::string &exeDir, const std::string &userDataDir);

// Binds 127.0.0.1: the given port exactly when it is 1 or more; otherwise 45678, and any
// free port when that fails. Returns the listening socket or the error text of the last
// attempt.
util::Result<server::Listener> bindListener(std::int64_t port);

} // namespace app
