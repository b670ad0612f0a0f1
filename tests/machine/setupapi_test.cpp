// SetupAPI as a driver calls it inside the machine: device information sets,
// instance ids and registry properties, with Win32's size and error rules.
#include <windows.h>

#include <setupapi.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "machine/machine.h"

namespace {

using simmachine::DeviceNode;

// Fill byte for buffers that the code under test must leave alone. Any byte still equal to it
// after a call was never written.
constexpr BYTE kSentinel = 0xCD;
// The same fill pattern as a DWORD. It goes into type and size outputs so a test can see whether a
// failing call wrote them.
constexpr DWORD kSentinelDword = 0xCDCDCDCD;

// {4D36E978-E325-11CE-BFC1-08002BE10318}
constexpr GUID kPortsClass = {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
// A second class, given to the USB device, so the class-filtered set in OpeningDevices has a
// device it must refuse.
constexpr GUID kOtherClass = {0x88BAE032, 0x5A81, 0x49F0, {0xBC, 0x3D, 0xA4, 0xFF, 0x13, 0x82, 0x16, 0xD6}};

// Builds the raw UTF-16 bytes a string property is read as: the text, its terminator and, with
// multi, a second terminator that closes a REG_MULTI_SZ. For example u"X" gives 4 bytes, and u"X"
// with multi gives 6.
std::vector<BYTE> Bytes(std::u16string_view text, bool multi = false)
{
    std::u16string s(text);
    s.push_back(0);
    if (multi) {
        s.push_back(0);
    }
    // Two bytes per char16_t. The terminators pushed above are part of s, so memcpy copies them
    // too.
    std::vector<BYTE> out(s.size() * 2);
    std::memcpy(out.data(), s.data(), out.size());
    return out;
}

// Each test gets a fresh machine with one ports device and one USB device, plus an empty device
// information set that belongs to no class.
class SetupApiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A new machine per test keeps renames, removals and hidden properties from one test out
        // of the next.
        machine_ = std::make_unique<simmachine::Machine>(simmachine::MachineOptions{});
        DeviceNode port;
        port.instanceId = u"ROOT\\PORTS\\0000";
        port.hardwareIds = {u"UMDF\\ghostport", u"X"};
        port.friendlyName = u"Virtual Serial Port (COM3)";
        port.classGuid = kPortsClass;
        // CreateDevice writes back into port_, and later tests read port_.pdoName from it even
        // though no name was set above.
        ASSERT_EQ(machine_->Tree().CreateDevice(port, &port_), ERROR_SUCCESS);
        DeviceNode usb;
        usb.instanceId = u"USB\\VID_2B7D&PID_7A4D&MI_00\\6&1&0&0000";
        usb.hardwareIds = {u"USB\\VID_2B7D&PID_7A4D&MI_00"};
        usb.classGuid = kOtherClass;
        ASSERT_EQ(machine_->Tree().CreateDevice(usb, &usb_), ERROR_SUCCESS);
        // With a null class and no window, the set accepts devices of any class.
        set_ = SetupDiCreateDeviceInfoList(nullptr, nullptr);
        ASSERT_NE(set_, INVALID_HANDLE_VALUE);
    }

    void TearDown() override
    {
        // DestroyedSetsAndOtherHandlesAreRefused destroys the set itself and resets set_, so this
        // check prevents a second destroy.
        if (set_ != INVALID_HANDLE_VALUE) {
            SetupDiDestroyDeviceInfoList(set_);
        }
        // The machine is reset only after the set that refers to its devices is gone.
        machine_.reset();
    }

    // Adds the device to set_ and returns its record. A failed open is reported with the last
    // error but does not stop the test, and it leaves a zeroed record apart from cbSize.
    SP_DEVINFO_DATA OpenInfo(const std::u16string &id)
    {
        SP_DEVINFO_DATA data{};
        data.cbSize = sizeof data;
        EXPECT_TRUE(SetupDiOpenDeviceInfoW(set_, id.c_str(), nullptr, 0, &data)) << GetLastError();
        return data;
    }

    std::unique_ptr<simmachine::Machine> machine_;
    DeviceNode port_;
    DeviceNode usb_;
    HDEVINFO set_ = INVALID_HANDLE_VALUE;
};

// The steps a driver takes to learn its physical device object's name.
TEST_F(SetupApiTest, PdoNameBySizeQueryThenRead)
{
    SP_DEVINFO_DATA data = OpenInfo(port_.instanceId);
    EXPECT_TRUE(IsEqualGUID(data.ClassGuid, kPortsClass));

    // The caller clears the last error first, so the check below sees a value set by this call and
    // not one left over.
    DWORD required = 0;
    SetLastError(0);
    // A size query passes a null buffer and a zero size. It must fail and report the needed size.
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set_, &data, SPDRP_PHYSICAL_DEVICE_OBJECT_NAME, nullptr, nullptr,
                                                   0, &required));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // The size is in bytes and counts the terminator, so a 16-character name needs 34.
    ASSERT_EQ(required, (port_.pdoName.size() + 1) * 2) << "bytes, terminator included";

    // The buffer is prefilled so that a missing terminator would show up in the string built
    // below.
    std::vector<BYTE> buffer(required, kSentinel);
    DWORD type = 0;
    DWORD again = 0;
    ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyW(set_, &data, SPDRP_PHYSICAL_DEVICE_OBJECT_NAME, &type,
                                                  buffer.data(), required, &again));
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(again, required);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(buffer.data())), port_.pdoName);
    // rfind with position 0 only matches at the start, so this checks that the name begins with
    // \Device\.
    EXPECT_EQ(port_.pdoName.rfind(u"\\Device\\", 0), 0u);
}

// Every property case: what a successful read gives, and for every failure
// that the caller's type, size and buffer stay as they were (except the
// size query, which reports size and type and leaves the buffer alone).
TEST_F(SetupApiTest, PropertyReadsAndTheirFailures)
{
    // The USB node keeps its hardware ids, but hiding them must make the property read as absent
    // (the "hidden property" case).
    machine_->HideDeviceProperty(usb_.instanceId, SPDRP_HARDWAREID);
    struct Case {
        const char *what;
        const DeviceNode *device;
        DWORD property;
        DWORD error;  // ERROR_SUCCESS: readable
        DWORD type;
        std::vector<BYTE> bytes;
    };
    // Successful cases give the exact bytes and type expected. Failing cases give only the error,
    // since nothing may be written.
    const Case cases[] = {
        {"hardware ids", &port_, SPDRP_HARDWAREID, ERROR_SUCCESS, REG_MULTI_SZ,
         [] {
             // Each id ends with its own terminator, and the list ends with one more:
             // UMDF\ghostport, 0, X, 0, 0.
             std::vector<BYTE> b = Bytes(u"UMDF\\ghostport");
             std::vector<BYTE> x = Bytes(u"X", true);
             b.insert(b.end(), x.begin(), x.end());
             return b;
         }()},
        {"friendly name", &port_, SPDRP_FRIENDLYNAME, ERROR_SUCCESS, REG_SZ, Bytes(u"Virtual Serial Port (COM3)")},
        {"pdo name", &usb_, SPDRP_PHYSICAL_DEVICE_OBJECT_NAME, ERROR_SUCCESS, REG_SZ, Bytes(usb_.pdoName)},
        {"no friendly name", &usb_, SPDRP_FRIENDLYNAME, ERROR_INVALID_DATA, 0, {}},
        {"hidden property", &usb_, SPDRP_HARDWAREID, ERROR_INVALID_DATA, 0, {}},
        {"property not kept", &port_, 0x0B /* driver key */, ERROR_INVALID_DATA, 0, {}},
        {"no such property", &port_, SPDRP_MAXIMUM_PROPERTY, ERROR_INVALID_REG_PROPERTY, 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SP_DEVINFO_DATA data = OpenInfo(c.device->instanceId);
        // Both outputs start as the sentinel so the failure branch can prove they were not
        // written.
        DWORD type = kSentinelDword;
        DWORD required = kSentinelDword;
        std::vector<BYTE> buffer(256, kSentinel);

        // Size query.
        SetLastError(0);
        // Unlike the fixture's size query, this one passes a type pointer. A readable property
        // reports its type here even though the call fails.
        EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set_, &data, c.property, &type, nullptr, 0, &required));
        // For failing properties, neither the size query nor a read into a full 256-byte buffer
        // may change type, size or buffer.
        if (c.error != ERROR_SUCCESS) {
            EXPECT_EQ(GetLastError(), c.error);
            EXPECT_EQ(type, kSentinelDword);
            EXPECT_EQ(required, kSentinelDword);
            EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set_, &data, c.property, &type, buffer.data(),
                                                           static_cast<DWORD>(buffer.size()), &required));
            EXPECT_EQ(GetLastError(), c.error);
            EXPECT_EQ(type, kSentinelDword);
            EXPECT_EQ(required, kSentinelDword);
            EXPECT_EQ(buffer, std::vector<BYTE>(256, kSentinel));
            continue;
        }
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
        EXPECT_EQ(type, c.type);
        ASSERT_EQ(required, c.bytes.size());

        // One byte short: still too small, buffer untouched.
        required = kSentinelDword;
        // Only 255 bytes or fewer are at stake here, so a partial write would show against the
        // sentinel comparison below.
        EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set_, &data, c.property, nullptr, buffer.data(),
                                                       static_cast<DWORD>(c.bytes.size() - 1), &required));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
        EXPECT_EQ(required, c.bytes.size());
        EXPECT_EQ(buffer, std::vector<BYTE>(256, kSentinel));

        // Exactly the size: the bytes, and nothing written beyond them.
        type = kSentinelDword;
        // A null size pointer is allowed once the buffer is large enough.
        ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyW(set_, &data, c.property, &type, buffer.data(),
                                                      static_cast<DWORD>(c.bytes.size()), nullptr));
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(std::vector<BYTE>(buffer.begin(), buffer.begin() + c.bytes.size()), c.bytes);
        // The byte just past the property must still hold the sentinel, so the call wrote nothing
        // beyond the exact size.
        EXPECT_EQ(buffer[c.bytes.size()], kSentinel);
    }
}

TEST_F(SetupApiTest, OpeningDevices)
{
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    // Every field a successful open would fill holds the sentinel, so the byte comparison below
    // catches any partial write.
    std::memset(&data.ClassGuid, kSentinel, sizeof data.ClassGuid);
    data.DevInst = kSentinelDword;
    const SP_DEVINFO_DATA before = data;

    SetLastError(0);
    EXPECT_FALSE(SetupDiOpenDeviceInfoW(set_, u"ROOT\\PORTS\\0001", nullptr, 0, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_DEVINST));
    EXPECT_EQ(std::memcmp(&data, &before, sizeof data), 0) << "a failed open leaves the record alone";

    SP_DEVINFO_DATA wrongSize = before;
    // The reported error must come from the size check, so the sentinel DevInst shows the open
    // wrote nothing into the record.
    wrongSize.cbSize = sizeof(SP_DEVINFO_DATA) + 4;  // neither this build's size nor a 32-bit one
    EXPECT_FALSE(SetupDiOpenDeviceInfoW(set_, port_.instanceId.c_str(), nullptr, 0, &wrongSize));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));
    EXPECT_EQ(wrongSize.DevInst, kSentinelDword);

    EXPECT_FALSE(SetupDiOpenDeviceInfoW(set_, u"", nullptr, 0, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DEVINST_NAME));
    // An unsupported flag value on an otherwise good open must be refused.
    EXPECT_FALSE(SetupDiOpenDeviceInfoW(set_, port_.instanceId.c_str(), nullptr, 0x100, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FLAGS));

    // Instance ids compare without case; the same device is the same element.
    SP_DEVINFO_DATA upper = OpenInfo(port_.instanceId);
    SP_DEVINFO_DATA lower = OpenInfo(u"root\\ports\\0000");
    // Matching DevInst and Reserved show that both opens resolved to one element of the set.
    EXPECT_EQ(upper.DevInst, lower.DevInst);
    EXPECT_EQ(upper.Reserved, lower.Reserved);
    SP_DEVINFO_DATA other = OpenInfo(usb_.instanceId);
    EXPECT_NE(other.DevInst, upper.DevInst);
    // No record needed just to add the device to the set.
    EXPECT_TRUE(SetupDiOpenDeviceInfoW(set_, usb_.instanceId.c_str(), nullptr, 0, nullptr));

    // A set made for one class takes only devices of that class.
    HDEVINFO ports = SetupDiCreateDeviceInfoList(&kPortsClass, nullptr);
    // The set made for the ports class takes the ports device and refuses the USB device below.
    EXPECT_TRUE(SetupDiOpenDeviceInfoW(ports, port_.instanceId.c_str(), nullptr, 0, nullptr));
    EXPECT_FALSE(SetupDiOpenDeviceInfoW(ports, usb_.instanceId.c_str(), nullptr, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_MISMATCH));

    // A record of one set means nothing to another.
    DWORD required = 0;
    // other was opened through set_, so ports rejects it as a bad parameter even though the device
    // exists.
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(ports, &other, SPDRP_HARDWAREID, nullptr, nullptr, 0, &required));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(ports));
}

TEST_F(SetupApiTest, PropertiesAreReadWhenAskedFor)
{
    SP_DEVINFO_DATA data = OpenInfo(port_.instanceId);
    // The record was opened before the rename. The read below still sees the new name, so
    // properties come from the tree at read time.
    ASSERT_EQ(machine_->Tree().ModifyDevice(port_.instanceId, [](DeviceNode &d) { d.friendlyName = u"Renamed"; }),
              ERROR_SUCCESS);
    std::vector<BYTE> buffer(64);
    DWORD required = 0;
    ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyW(set_, &data, SPDRP_FRIENDLYNAME, nullptr, buffer.data(),
                                                  static_cast<DWORD>(buffer.size()), &required));
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(buffer.data())), u"Renamed");

    // A device that is no longer there has no physical device object; one
    // that went away entirely is no device at all.
    ASSERT_EQ(machine_->Tree().SetPresent(port_.instanceId, false), ERROR_SUCCESS);
    // A device that is not present keeps its other properties but reports ERROR_INVALID_DATA for
    // its object name.
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set_, &data, SPDRP_PHYSICAL_DEVICE_OBJECT_NAME, nullptr, nullptr,
                                                   0, &required));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
    ASSERT_EQ(machine_->Tree().RemoveDevice(port_.instanceId), ERROR_SUCCESS);
    // After removal, the old record now names no device, and even a friendly-name read fails.
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set_, &data, SPDRP_FRIENDLYNAME, nullptr, nullptr, 0, &required));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_DEVINST));
}

TEST_F(SetupApiTest, DestroyedSetsAndOtherHandlesAreRefused)
{
    SP_DEVINFO_DATA data = OpenInfo(port_.instanceId);
    ASSERT_TRUE(SetupDiDestroyDeviceInfoList(set_));
    HDEVINFO gone = set_;
    // Cleared so TearDown does not destroy the set a second time.
    set_ = INVALID_HANDLE_VALUE;
    DWORD required = 0;
    // The list covers a destroyed handle, a null handle and INVALID_HANDLE_VALUE. Each must be
    // refused by open, read and destroy alike.
    const HDEVINFO bad[] = {gone, nullptr, INVALID_HANDLE_VALUE};
    for (HDEVINFO b : bad) {
        EXPECT_FALSE(SetupDiOpenDeviceInfoW(b, port_.instanceId.c_str(), nullptr, 0, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(b, &data, SPDRP_HARDWAREID, nullptr, nullptr, 0, &required));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_FALSE(SetupDiDestroyDeviceInfoList(b));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
    // A device information set is not a file handle, nor the other way round.
    HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    // CloseHandle must refuse a set handle, so the set stays open and the destroy below succeeds.
    EXPECT_FALSE(CloseHandle(set));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

TEST_F(SetupApiTest, WithoutAMachineNoDeviceIsKnown)
{
    // set_ stays valid while the machine is gone, so the error is ERROR_NO_SUCH_DEVINST and not a
    // handle error.
    machine_.reset();
    EXPECT_FALSE(SetupDiOpenDeviceInfoW(set_, u"ROOT\\PORTS\\0000", nullptr, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_DEVINST));
}

}  // namespace
