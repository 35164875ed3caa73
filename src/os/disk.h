#pragma once

#include <cstdint>
#include <string>

// Facts about the file system that holds a file or a folder.
namespace os {

// Bytes this user may still write on the file system of the open file `fd`; -1 when unknown.
std::int64_t freeSpace(int fd);

// The longest file name, in bytes, that the folder `dir` can hold; -1 with errno set when
// it cannot be told (ENOENT when the folder does not exist). On Windows 255: the limit is
// 255 UTF-16 units, and no character takes fewer bytes of UTF-8 than units of UTF-16.
long longestFileName(const std::string &dir);

} // namespace os
