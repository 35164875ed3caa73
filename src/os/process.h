#pragma once

#include <ctime>
#include <string>
#include <vector>

// The running process: where its program lies, the user's folders it starts from, the
// limits and priorities it runs with, and the system's wording of error numbers and times.
namespace os {

// The program's command line as UTF-8, the program's name first (on Windows from the UTF-16
// command line, since `argv` there is in the ANSI code page; the name with '/' between
// folders, as below).
std::vector<std::string> commandLine(int argc, char **argv);

// The running program's file as an absolute UTF-8 path with '/' between folders (as the
// path helpers of util expect; the Windows API takes either), "" when unknown.
std::string executablePath();

// The working folder, "" when unknown.
std::string workingFolder();

// The user's home folder as the environment names it ($HOME; %USERPROFILE% on Windows),
// "" when unset.
std::string homeFromEnvironment();
// The account's home folder from the user database, for when the environment names none;
// "" when unknown. Always "" on Windows, where an empty USERPROFILE means no home folder.
std::string accountHome();
// The user's data folder as the environment names it ($XDG_DATA_HOME when it is absolute;
// %APPDATA% on Windows), "" when it names none.
std::string dataHomeFromEnvironment();
// Where the data folder lies below the home folder when the environment names none.
const char *dataHomeBelowHome();
// The default download folder for a home folder (never empty: on POSIX systems
// <home>/Music/YorViMusic, "Music/YorViMusic" without one; on Windows
// <home>\Music\YorViMusic, and the fixed "E:\Music\Downloads" without one).
std::string defaultDownloadDir(const std::string &home);

// Raises the number of descriptors the process may hold to what the system allows (up to
// 65536), so that the service's connection bound decides when clients wait.
void raiseDescriptorLimit();

// Lowers the calling thread's scheduling priority below the rest of the program's, for work
// that should only use time nobody else wants.
void lowerThisThreadPriority();

// The system's message for an errno value ("No such file or directory").
std::string errorText(int err);

// The local calendar time of `t` in the system's time zone (safe on any thread).
std::tm localTime(std::time_t t);

} // namespace os
