#pragma once

// Types shared by the host's plugin interfaces.

#include <cstddef>
#include <cstring>

namespace vek::sdk {

// Result codes of the host interfaces.
enum Error : int
{
    noError = 0,
    unknownError = 1,
    invalidParameters = 2,
    notImplemented = 3,
    networkError = 4,
};

// The host's description of one camera. Every field is NUL-terminated 8-bit text (UTF-8)
// in a fixed-size array; the vendor name comes first.
struct CameraInfo
{
    static constexpr std::size_t kTextFieldMaxLength = 256;

    char vendor[kTextFieldMaxLength];
    char model[kTextFieldMaxLength];
    char firmware[kTextFieldMaxLength];
    char uid[kTextFieldMaxLength];
    char sharedId[kTextFieldMaxLength];
    char url[kTextFieldMaxLength];
    char login[kTextFieldMaxLength];
    char password[kTextFieldMaxLength];

    CameraInfo() { std::memset(this, 0, sizeof(*this)); }

    // Host-side helper: copies `text` into `field`, cut to fit and always NUL-terminated.
    static void setText(char (&field)[kTextFieldMaxLength], const char* text)
    {
        std::strncpy(field, text ? text : "", kTextFieldMaxLength - 1);
        field[kTextFieldMaxLength - 1] = '\0';
    }
};
static_assert(sizeof(CameraInfo) == 8 * CameraInfo::kTextFieldMaxLength && alignof(CameraInfo) == 1,
    "CameraInfo crosses the plugin ABI: its layout must not change");

} // namespace vek::sdk
