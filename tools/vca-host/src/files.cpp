/*
 * Opens a path, refuses what is not a regular file or exceeds the bound, and returns the bytes
 * with an error or possibly a warning. readPasswordFile uses the same reading with the small
 * password bound and the mode check on, then cuts the result to its first line. On failure ok
 * stays false and the content is empty, so a caller tests ok first.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vca_host {

namespace {

std::string fileKind(mode_t mode)
{
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISDIR(mode))
        return "a directory";
    return "not a regular file";
}

} // namespace

FileRead readBoundedFile(const std::string& path, const char* what, std::size_t bytesMax, bool secret)
{
    FileRead result;
    const std::string named = std::string(what) + " " + path;
    // Not blocking, so that a FIFO is refused at once instead of waiting for a writer; checked
    // on the descriptor, so that what is checked is what is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
    {
        result.error = "cannot read " + named + ": " + std::strerror(errno);
        return result;
    }
    struct stat status
    {};
    if (::fstat(fd, &status) != 0)
    {
        result.error = "cannot read " + named + ": " + std::strerror(errno);
        ::close(fd);
        return result;
    }
    if (!S_ISREG(status.st_mode))
    {
        result.error = named + " is " + fileKind(status.st_mode) + ": give a regular file";
        ::close(fd);
        return result;
    }
    // The bound itself is allowed: with 4096, a file of 4096 bytes passes and one of 4097 is
    // refused before anything is read.
    if (static_cast<unsigned long long>(status.st_size) > bytesMax)
    {
        result.error = named + " is larger than " + std::to_string(bytesMax / 1024) + " KiB ("
            + std::to_string(status.st_size) + " bytes)";
        ::close(fd);
        return result;
    }
    // The file may grow meanwhile: one byte beyond the bound is read to tell.
    result.content.resize(bytesMax + 1);
    std::size_t got = 0;
    while (got < result.content.size())
    {
        const ssize_t n = ::read(fd, result.content.data() + got, result.content.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            // The message is built before close, which may change errno.
            result.error = "cannot read " + named + ": " + std::strerror(errno);
            ::close(fd);
            result.content.clear();
            return result;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got > bytesMax)
    {
        result.content.clear();
        result.error = named + " is larger than " + std::to_string(bytesMax / 1024) + " KiB";
        return result;
    }
    result.content.resize(got);
    // Any permission bit of the group or others counts: 0640 & 077 is 040 and warns, 0600 gives 0
    // and does not. The content is returned either way.
    if (secret && (status.st_mode & 077) != 0)
    {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        result.warning = named + " can be read or changed by its group or by others (mode " + mode
            + "): make it private with chmod 600 " + path;
    }
    result.ok = true;
    return result;
}

FileRead readPasswordFile(const std::string& path)
{
    FileRead read = readBoundedFile(path, "the password file", kPasswordFileBytesMax, /*secret*/ true);
    if (!read.ok)
        return read;
    const std::size_t end = read.content.find('\n');
    if (end != std::string::npos)
        read.content.resize(end);
    // With CRLF line ends the cut leaves a carriage return: "abc\r\nx" becomes "abc". An empty
    // file gives an empty password with ok still set.
    if (!read.content.empty() && read.content.back() == '\r')
        read.content.pop_back();
    return read;
}

} // namespace vca_host
