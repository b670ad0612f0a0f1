// Driver binding from INF files: a small INF reader, the driver package a
// UMDF driver's INF describes, the machine's driver store, and the class
// installation that puts a package's driver on a device.
//
// INF syntax understood: [Section] headers (names without regard to case,
// sections of the same name merged), "key = value[,value...]" lines and bare
// lines (AddReg lines), ';' comments outside quotes, quoted strings with ""
// for a quote, %token% from [Strings] outside quotes (%% for a literal %;
// numeric directory ids such as %12% are replaced by their Windows
// directories, unknown ones kept as written), line continuation with a
// trailing backslash, UTF-8 files (with or without BOM) and UTF-16LE files
// with BOM.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <windows.h>

#include "devicetree.h"
#include "registry.h"

namespace simmachine {

struct InfError {
    std::string file;
    unsigned line = 0;  // 1-based; 0 when the fault is not on one line
    std::string message;

    // "path/to.inf:12: message" (or "path/to.inf: message").
    std::string Text() const;
};

struct InfLine {
    unsigned lineNumber = 0;  // first physical line of a continued line
    bool hasKey = false;
    std::u16string key;                 // with %tokens% replaced
    std::vector<std::u16string> fields;  // after '=', or the whole bare line
};

struct InfSection {
    std::u16string name;
    unsigned lineNumber = 0;
    std::vector<InfLine> lines;
};

class InfFile {
public:
    // `fileName` only names the file in errors.
    static bool Parse(const std::string &fileName, std::string_view bytes, InfFile *out, InfError *error);
    static bool Load(const std::string &path, InfFile *out, InfError *error);

    const std::string &FileName() const { return fileName_; }
    // The file's bytes as parsed.
    const std::string &Bytes() const { return bytes_; }
    const std::vector<InfSection> &Sections() const { return sections_; }
    const InfSection *Section(std::u16string_view name) const;
    // The first line of `section` whose key is `key`, or null.
    const InfLine *FindKey(std::u16string_view section, std::u16string_view key) const;

private:
    std::string fileName_;
    std::string bytes_;
    std::vector<InfSection> sections_;
};

// One HKR/HKLM line of an AddReg section.
struct AddRegEntry {
    unsigned lineNumber = 0;
    std::u16string root;    // "HKR" (the device's hardware key) or "HKLM"
    std::u16string subkey;  // may be empty
    std::u16string valueName;
    bool keyOnly = false;    // FLG_ADDREG_KEYONLY: create the key, no value
    bool noClobber = false;  // FLG_ADDREG_NOCLOBBER: keep a value already there
    RegValue value;
};

// One model line of the package, with what its install section says.
struct DriverModel {
    unsigned lineNumber = 0;
    std::u16string description;
    std::u16string installSection;  // as chosen for this machine (".NTamd64", ".NT" or plain)
    std::vector<std::u16string> hardwareIds;
    std::u16string umdfService;
    std::u16string umdfLibrary;         // file name of ServiceBinary ("ghostport.dll")
    std::u16string umdfLibraryVersion;  // "1.11.0"
    GUID driverClsid{};
    std::vector<AddRegEntry> hardwareAddReg;  // from the install section's .HW AddReg
};

struct DriverPackage {
    std::string infPath;
    std::string infBytes;  // the INF file as read, kept as a driver store keeps its copy
    std::u16string className;
    GUID classGuid{};
    std::vector<DriverModel> models;
};

// The machine is x64: a models or install section decorated NTamd64 is
// preferred, then NT, then the plain one.
bool ExtractDriverPackage(const InfFile &inf, DriverPackage *out, InfError *error);
bool LoadDriverPackage(const std::string &path, DriverPackage *out, InfError *error);

// The model of `package` for a device: the device's ids are tried in their
// order (the first that any model lists wins), compared without case.
bool MatchModel(const DriverPackage &package, const std::vector<std::u16string> &deviceIds, size_t *model,
                std::u16string *matchedId);

struct DriverMatch {
    std::shared_ptr<const DriverPackage> package;
    size_t model = 0;
    std::u16string hardwareId;  // the device's id that matched
};

// The packages the machine knows. Thread-safe.
class DriverStore {
public:
    // A package from the same INF path replaces the one added before.
    void Add(DriverPackage package);
    std::vector<std::shared_ptr<const DriverPackage>> Packages() const;
    // The device's ids in their order; for each, the packages in the order
    // they were added. False when no package lists any of the ids.
    bool FindDriverFor(const std::vector<std::u16string> &hardwareIds, DriverMatch *match) const;

private:
    mutable std::mutex mu_;
    std::vector<std::shared_ptr<const DriverPackage>> packages_;  // guarded by mu_
};

struct InstallResult {
    LONG error = ERROR_SUCCESS;
    std::string message;
    size_t model = 0;
    std::u16string portName;  // "COMn" for the Ports class

    explicit operator bool() const { return error == ERROR_SUCCESS; }
};

// Class installation of `package`'s matching model on an existing device:
// writes the model's .HW AddReg values (HKR = the device's hardware key),
// records hardware ids, description, class, service (and friendly name) in
// the device's key, and sets class, class GUID, service and description on
// the node. For the Ports class the device keeps the PortName its hardware
// key already holds if no other device holds it, else gets COMn with the
// smallest n >= 1 no other device holds; PortName is written and the friendly
// name becomes "<description> (COMn)".
// Errors: ERROR_NO_SUCH_DEVINST (no such device), ERROR_NOT_FOUND (no model
// for its hardware ids), registry errors as they come.
InstallResult InstallDevice(Registry &registry, DeviceTree &tree, std::u16string_view instanceId,
                            const DriverPackage &package);

// Removes the device node and its registry key (hardware key included), so
// that a later device with the same instance id starts clean and its
// PortName is free again.
LONG UninstallDevice(Registry &registry, DeviceTree &tree, std::u16string_view instanceId);

}  // namespace simmachine
