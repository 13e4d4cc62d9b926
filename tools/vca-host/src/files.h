#pragma once

// The files vca-host reads that hold secrets or many cameras: only regular files (a FIFO would
// hang the read, a device never end it), read up to a bound, with the system's reason when that
// fails. A symbolic link is followed: the file it leads to is checked.

#include <cstddef>
#include <string>

namespace vca_host {

inline constexpr std::size_t kPasswordFileBytesMax = 4 * 1024;
inline constexpr std::size_t kCamerasFileBytesMax = 16 * 1024 * 1024;

struct FileRead
{
    bool ok = false;
    std::string content;
    std::string error; //< When not ok: what is wrong, naming the file.
    std::string warning; //< When ok: e.g. a password file others can read.
};

// `what` names the file in messages ("the password file"). `secret`: warn, as ssh does, when
// the file's mode lets the group or others read or write it.
FileRead readBoundedFile(const std::string& path, const char* what, std::size_t bytesMax, bool secret);

// The first line of a password file without its line end (the rule of --password-file).
FileRead readPasswordFile(const std::string& path);

} // namespace vca_host
