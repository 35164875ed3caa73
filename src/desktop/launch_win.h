#pragma once

// Starting programs on Windows, for the Windows implementations that need more than
// spawnDetached (a handle to wait on, a command line a program parses by its own rules).
#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

namespace desktop::win {

// The program's full path: `name` itself when it names a path (holds '\', '/' or ':'),
// otherwise the file found on the executable search path (the program's own folder first,
// then the system folders, the working directory last); "" when there is none.
std::wstring findProgram(std::string_view name);

// Starts `program` (a full path) with this command line, inheriting no handles and not
// waiting for it. Returns the process handle, which the caller closes, or nullptr with
// GetLastError() set.
HANDLE startProcess(const std::wstring &program, const std::wstring &commandLine);

} // namespace desktop::win
