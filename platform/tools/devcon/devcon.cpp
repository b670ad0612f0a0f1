// devcon.exe: the device console. Creates a root-enumerated device and
// installs a driver package on it, or removes a device.
//
//   devcon.exe install <inf> <hardware id>
//   devcon.exe remove @<instance id>
//
// Exit code 0 on success; 2 with a message on standard error otherwise.
#include <windows.h>

#include <cfgmgr32.h>
#include <newdev.h>
#include <setupapi.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

const int c_ExitOk = 0;
const int c_ExitFailed = 2;

const char *const c_Usage =
    "usage: devcon.exe install <inf> <hardware id>\n"
    "       devcon.exe remove @<instance id>\n";

// Command-line text is UTF-8; the API wants UTF-16. False for text that is
// not UTF-8.
bool Utf8ToUtf16(const std::string &in, std::u16string *out)
{
    // out is rebuilt from empty; after a false return it holds the code units decoded before the
    // bad byte.
    out->clear();
    for (size_t i = 0; i < in.size();) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        unsigned long cp;
        size_t n;
        // The lead byte gives the length and its payload bits. For é, bytes C3 A9: C3 masked to C0
        // gives n 2 and cp 3, then A9 adds 0x29 for cp 0xE9.
        if (c < 0x80) {
            cp = c;
            n = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            n = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            n = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            n = 4;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is refused.
        if (i + n > in.size()) {
            return false;
        }
        for (size_t k = 1; k < n; ++k) {
            const unsigned char cc = static_cast<unsigned char>(in[i + k]);
            if ((cc & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Indexed by length. A value below the smallest one that needs n bytes is an overlong form
        // (C0 80 decodes to 0, under 0x80) and is refused, as are surrogate values and values
        // above 0x10FFFF.
        static const unsigned long c_Min[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < c_Min[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        // Above the 16-bit range a surrogate pair is made: U+1F600 less 0x10000 is 0xF600, whose
        // top ten bits give D83D and whose low ten bits give DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out->push_back(static_cast<char16_t>(cp));
        }
        i += n;
    }
    return true;
}

std::string ErrorText(DWORD error)
{
    static const struct {
        DWORD error;
        const char *text;
    } c_Known[] = {
        {ERROR_FILE_NOT_FOUND, "no such file"},
        {ERROR_PATH_NOT_FOUND, "no such file"},
        {ERROR_ACCESS_DENIED, "access denied"},
        {ERROR_GENERAL_SYNTAX, "not a driver INF file"},
        {ERROR_INVALID_CLASS, "the INF names no device class"},
        {ERROR_NO_DRIVER_SELECTED, "the INF has no driver for this hardware id"},
        {ERROR_DEVICE_IN_USE, "a program has the device open"},
        {ERROR_NOT_READY, "the machine is not running"},
    };
    // Known codes get a short text; one text may serve two codes.
    for (const auto &known : c_Known) {
        if (known.error == error) {
            return known.text;
        }
    }
    char text[64];
    // Codes with the top three bits set print in hex, all others in decimal, so 87 prints as error
    // 87.
    if ((error & 0xE0000000UL) == 0xE0000000UL) {
        std::snprintf(text, sizeof text, "error 0x%08lX", static_cast<unsigned long>(error));
    } else {
        std::snprintf(text, sizeof text, "error %lu", static_cast<unsigned long>(error));
    }
    return text;
}

// Writes the message to standard error and returns the failure exit code, so callers can return
// its result directly.
int Fail(const std::string &text)
{
    std::fprintf(stderr, "devcon.exe: %s\n", text.c_str());
    return c_ExitFailed;
}

// Owns a device information set.
class InfoSet {
public:
    // Takes the handle as given, INVALID_HANDLE_VALUE included. The destructor frees the list on
    // every return path, and copying is deleted so it is never freed twice.
    explicit InfoSet(HDEVINFO set) : m_Set(set) {}
    ~InfoSet()
    {
        if (m_Set != INVALID_HANDLE_VALUE) {
            SetupDiDestroyDeviceInfoList(m_Set);
        }
    }
    InfoSet(const InfoSet &) = delete;
    InfoSet &operator=(const InfoSet &) = delete;
    HDEVINFO Get() const { return m_Set; }
    bool Valid() const { return m_Set != INVALID_HANDLE_VALUE; }

private:
    HDEVINFO m_Set;
};

int Install(const std::string &infArg, const std::string &hardwareIdArg)
{
    // The driver is installed by another process, which does not share our
    // working directory: hand it the INF's full path.
    std::error_code ec;
    // The error_code overload reports a failure in ec instead of throwing.
    const std::filesystem::path full = std::filesystem::absolute(std::filesystem::path(infArg), ec);
    std::u16string infPath;
    std::u16string hardwareId;
    if (ec || !Utf8ToUtf16(full.string(), &infPath)) {
        return Fail("'" + infArg + "' is not a usable file name");
    }
    if (!Utf8ToUtf16(hardwareIdArg, &hardwareId) || hardwareId.empty()) {
        return Fail("'" + hardwareIdArg + "' is not a usable hardware id");
    }

    GUID classGuid;
    WCHAR className[MAX_CLASS_NAME_LEN];
    // The INF's class GUID and name are read first; both the information set and the new device
    // are made in that class.
    if (!SetupDiGetINFClassW(infPath.c_str(), &classGuid, className, MAX_CLASS_NAME_LEN, NULL)) {
        return Fail("cannot read the device class of " + infArg + " (" + ErrorText(GetLastError()) + ")");
    }

    InfoSet set(SetupDiCreateDeviceInfoList(&classGuid, NULL));
    if (!set.Valid()) {
        return Fail("cannot make a device information set (" + ErrorText(GetLastError()) + ")");
    }
    SP_DEVINFO_DATA device;
    device.cbSize = sizeof(device);
    // DICD_GENERATE_ID makes the system build a unique instance id from className. Until it is
    // registered, the device exists only in the set.
    if (!SetupDiCreateDeviceInfoW(set.Get(), className, &classGuid, NULL, NULL, DICD_GENERATE_ID, &device)) {
        return Fail("cannot make a device (" + ErrorText(GetLastError()) + ")");
    }

    // The hardware id list is a multi-string: the id, its terminator, and
    // the list's own terminator.
    std::u16string ids = hardwareId;
    ids.push_back(u'\0');
    ids.push_back(u'\0');
    // The size is in bytes and counts both terminators: an id of 6 characters makes 8 code units,
    // which is 16 bytes.
    if (!SetupDiSetDeviceRegistryPropertyW(set.Get(), &device, SPDRP_HARDWAREID,
                                           reinterpret_cast<const BYTE *>(ids.data()),
                                           static_cast<DWORD>(ids.size() * sizeof(WCHAR)))) {
        return Fail("cannot give the device its hardware id (" + ErrorText(GetLastError()) + ")");
    }
    // Registration turns the set's element into a device node of the system, which the driver
    // update can then find by its hardware id.
    if (!SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set.Get(), &device)) {
        return Fail("cannot register the device (" + ErrorText(GetLastError()) + ")");
    }

    BOOL reboot = FALSE;
    // INSTALLFLAG_FORCE installs the INF's driver on matching devices even when their present
    // driver would be ranked above it.
    if (!UpdateDriverForPlugAndPlayDevicesW(NULL, hardwareId.c_str(), infPath.c_str(), INSTALLFLAG_FORCE,
                                            &reboot)) {
        // Taken before DIF_REMOVE, which can change the last error.
        const DWORD error = GetLastError();
        // A device without its driver would only be a stray entry in the
        // device list: take it away again.
        SetupDiCallClassInstaller(DIF_REMOVE, set.Get(), &device);
        return Fail("cannot install " + infArg + " for " + hardwareIdArg + " (" + ErrorText(error) + ")");
    }
    // The new device's instance id, for a later remove.
    WCHAR id[MAX_DEVICE_ID_LEN];
    std::string created = "a device";
    // When the id cannot be read, the message says only 'a device'. Characters outside printable
    // ASCII are shown as '?'.
    if (CM_Get_Device_IDW(device.DevInst, id, MAX_DEVICE_ID_LEN, 0) == CR_SUCCESS) {
        created.clear();
        for (const WCHAR *p = id; *p != 0; ++p) {
            created.push_back(*p >= 0x20 && *p <= 0x7E ? static_cast<char>(*p) : '?');
        }
    }
    std::printf("%s: created, driver installed for %s\n", created.c_str(), hardwareIdArg.c_str());
    return c_ExitOk;
}

int Remove(const std::string &target)
{
    // '@' alone is refused: the instance id after it must have at least one character.
    if (target.size() < 2 || target[0] != '@') {
        return Fail("remove takes @<instance id>, not '" + target + "'");
    }
    std::u16string instanceId;
    if (!Utf8ToUtf16(target.substr(1), &instanceId)) {
        return Fail("'" + target + "' is not a usable instance id");
    }

    // No class GUID is given, so a device of any class can be opened by its instance id.
    InfoSet set(SetupDiCreateDeviceInfoList(NULL, NULL));
    if (!set.Valid()) {
        return Fail("cannot make a device information set (" + ErrorText(GetLastError()) + ")");
    }
    SP_DEVINFO_DATA device;
    device.cbSize = sizeof(device);
    if (!SetupDiOpenDeviceInfoW(set.Get(), instanceId.c_str(), NULL, 0, &device)) {
        const DWORD error = GetLastError();
        // These two codes mean the id names no device, which gets a message without an error code.
        if (error == ERROR_NO_SUCH_DEVINST || error == ERROR_INVALID_DEVINST_NAME) {
            return Fail("no device " + target.substr(1));
        }
        return Fail("cannot find device " + target.substr(1) + " (" + ErrorText(error) + ")");
    }
    if (!SetupDiCallClassInstaller(DIF_REMOVE, set.Get(), &device)) {
        return Fail("cannot remove " + target.substr(1) + " (" + ErrorText(GetLastError()) + ")");
    }
    std::printf("%s removed.\n", target.substr(1).c_str());
    return c_ExitOk;
}

}  // namespace

int main(int argc, char **argv)
{
    // argv[0] is left out. Install takes exactly three words and remove exactly two; anything else
    // prints the usage and exits 2.
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "install") {
        return Install(args[1], args[2]);
    }
    if (args.size() == 2 && args[0] == "remove") {
        return Remove(args[1]);
    }
    std::fputs(c_Usage, stderr);
    return c_ExitFailed;
}
