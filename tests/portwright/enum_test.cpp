// The enumeration of adapters and virtual ports, the driver directory, over
// a table of devices served by a fake program backend: the Win32 layer
// between them is the real one.
#include <QCoreApplication>
#include <QDebug>
#include <QtTest>

#include <windows.h>
#include <setupapi.h>

#include <memory>

#include "deviceenum.h"
#include "driverdir.h"
#include "fakebackend.h"
#include "public.h"
#include "tracecapture.h"

using namespace porttest;

namespace {

// Checks how adapters and virtual ports are enumerated and how the driver directory is chosen,
// using a table of fake devices served through the real Win32 layer. Each test fills a FakeBackend
// and installs it for the life of a BackendScope. It then starts a TraceCapture, calls
// enumVirtualDevs, enumPhysicalUsbDevs or driverDir, and checks both the returned objects and the
// trace lines written on the way. Data-driven slots pair a _data table with QFETCH. The q and u
// helpers move UTF-16 text between std::u16string and QString unit for unit.
QString q(const std::u16string &s) { return QString::fromUtf16(s.data(), static_cast<int>(s.size())); }

// Copies exactly s.size() UTF-16 units with no terminator added, so the units used in a row reach
// the backend unchanged.
std::u16string u(const QString &s) { return std::u16string(reinterpret_cast<const char16_t *>(s.utf16()), s.size()); }

// Adapter instance ids are tested against this prefix as typed: the lower-case row and the row one
// character short are never opened.
const std::u16string kPrefix = u"USB\\VID_2B7D&PID_7A4D&MI_00";

// Lets a row say whether BoundUniqueId exists at all, apart from its typed bytes. When present is
// false, portFilter erases the value instead of writing an empty one.
struct BoundValue {
    bool present = true;
    winplat::PropertyData value;
};

}  // namespace

// Needed so QTest::addColumn and QFETCH can carry these types through QVariant.
Q_DECLARE_METATYPE(BoundValue)
Q_DECLARE_METATYPE(winplat::PropertyData)

class EnumTest : public QObject {
    Q_OBJECT

private slots:
    void nothingPresent();
    void portsInCodeUnitOrder();
    void portFilter_data();
    void portFilter();
    void portWithoutDeviceKey();
    void portWithTwoInterfaces();
    void adapters_data();
    void adapters();
    void adapterThatCannotBeOpened();
    void driverDirectory_data();
    void driverDirectory();
};

// With an empty device table, both lists come back empty and not a single trace line is written.
void EnumTest::nothingPresent()
{
    auto backend = std::make_shared<FakeBackend>();
    BackendScope scope(backend);
    TraceCapture traces;
    QVERIFY(enumPhysicalUsbDevs().empty());
    QVERIFY(enumVirtualDevs().empty());
    QVERIFY(traces.lines().isEmpty());
}

void EnumTest::portsInCodeUnitOrder()
{
    auto backend = std::make_shared<FakeBackend>();
    // Picked so the order is by raw code unit: '0' (0x30) < 'A' (0x41) < 'B' (0x42) < 'a' (0x61).
    // So "0B" sorts before "0a", and "A" sorts before "A0".
    for (const char16_t *id : {u"ROOT\\PORTS\\Ab", u"ROOT\\PORTS\\AC", u"ROOT\\PORTS\\A0", u"ROOT\\PORTS\\A",
                               u"ROOT\\PORTS\\0a", u"ROOT\\PORTS\\0B"}) {
        backend->devices.push_back(Port(id));
    }
    BackendScope scope(backend);
    QStringList ids;
    for (const auto &dev : enumVirtualDevs()) {
        ids << dev->instanceId;
    }
    // Digits before upper case before lower case; a prefix first.
    QCOMPARE(ids, QStringList({"ROOT\\PORTS\\0B", "ROOT\\PORTS\\0a", "ROOT\\PORTS\\A", "ROOT\\PORTS\\A0",
                               "ROOT\\PORTS\\AC", "ROOT\\PORTS\\Ab"}));
}

void EnumTest::portFilter_data()
{
    // Each row changes one thing on a port that otherwise passes the filter, and says whether it
    // stays listed. The trace column is an optional line that must appear.
    QTest::addColumn<QStringList>("hardwareIds");  // empty: the device has none
    QTest::addColumn<bool>("hasFriendlyName");
    QTest::addColumn<BoundValue>("bound");
    QTest::addColumn<bool>("listed");
    QTest::addColumn<QString>("boundUniqueId");
    QTest::addColumn<QString>("trace");  // a line that must be written

    const std::u16string id64 = u"0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789ABCDEF";
    const BoundValue empty{true, Sz(u"")};
    // A matching id need not come first, and only the start of an entry must read UMDF\ghostport:
    // "_v2" after it still matches. Other letter case, or text before it, fails.
    QTest::newRow("ghostport after another id") << QStringList({"ACME\\other", "UMDF\\ghostport"}) << true << empty
                                                << true << "" << traceLine("ID ", QString("UMDF\\ghostport"));
    QTest::newRow("ghostport with more after it") << QStringList({"UMDF\\ghostport_v2"}) << true << empty << true
                                                  << "" << traceLine(" *FOUND*");
    QTest::newRow("other letter case") << QStringList({"umdf\\GHOSTPORT"}) << true << empty << false << "" << "";
    QTest::newRow("after other text") << QStringList({"ROOT\\UMDF\\ghostport"}) << true << empty << false << ""
                                      << "";
    QTest::newRow("no hardware ids") << QStringList() << true << empty << false << "" << "";
    QTest::newRow("no friendly name") << QStringList({"UMDF\\ghostport"}) << false << empty << false << "" << "";
    // 64 units is the longest BoundUniqueId taken whole. With one more unit the read fails, the
    // code 234 is traced, and the port is dropped.
    QTest::newRow("64 units") << QStringList({"UMDF\\ghostport"}) << true << BoundValue{true, Sz(id64)} << true
                              << q(id64) << "";
    QTest::newRow("65 units") << QStringList({"UMDF\\ghostport"}) << true << BoundValue{true, Sz(id64 + u"X")}
                              << false << "" << traceLine("query value failed:  ", 234);
    // Resizing to 130 bytes keeps the 65 units at 2 bytes each and nothing after them. That fits
    // the same space as 64 units plus a terminator, so all 65 units are listed.
    winplat::PropertyData noNul = Sz(id64 + u"X", REG_BINARY);
    noNul.data.resize(130);
    QTest::newRow("65 units, no NUL") << QStringList({"UMDF\\ghostport"}) << true << BoundValue{true, noNul} << true
                                      << q(id64 + u"X") << "";
    QTest::newRow("empty text") << QStringList({"UMDF\\ghostport"}) << true << empty << true << "" << "";
    // The registry type is not checked: binary and DWORD data are read as UTF-16 text, so bytes
    // 0x41 0 0x42 0 give "AB".
    QTest::newRow("binary type") << QStringList({"UMDF\\ghostport"}) << true
                                 << BoundValue{true, Sz(u"ABC", REG_BINARY)} << true << "ABC" << "";
    QTest::newRow("dword type") << QStringList({"UMDF\\ghostport"}) << true
                                << BoundValue{true, winplat::PropertyData{REG_DWORD, {0x41, 0, 0x42, 0}}} << true
                                << "AB" << "";
    // A missing value drops the port and traces code 2, unlike an empty one, which is listed with
    // an empty id.
    QTest::newRow("missing") << QStringList({"UMDF\\ghostport"}) << true << BoundValue{false, {}} << false << ""
                             << traceLine("query value failed:  ", 2);
}

void EnumTest::portFilter()
{
    QFETCH(QStringList, hardwareIds);
    QFETCH(bool, hasFriendlyName);
    QFETCH(BoundValue, bound);
    QFETCH(bool, listed);
    QFETCH(QString, boundUniqueId);
    QFETCH(QString, trace);

    auto backend = std::make_shared<FakeBackend>();
    FakeDevice d = Port(u"ROOT\\PORTS\\0007");
    // The default Port's ids are erased first, so an empty row means the property is absent rather
    // than an empty multi-string.
    d.properties.erase(SPDRP_HARDWAREID);
    if (!hardwareIds.isEmpty()) {
        std::vector<std::u16string> entries;
        for (const QString &e : hardwareIds) {
            entries.push_back(u(e));
        }
        d.properties[SPDRP_HARDWAREID] = MultiSz(entries);
    }
    if (!hasFriendlyName) {
        d.properties.erase(SPDRP_FRIENDLYNAME);
    }
    d.hardwareKey.erase(u"BoundUniqueId");
    if (bound.present) {
        d.hardwareKey[u"BoundUniqueId"] = bound.value;
    }
    backend->devices.push_back(d);
    BackendScope scope(backend);
    TraceCapture traces;

    const auto devs = enumVirtualDevs();
    // devs.size() is a size_t, and QCOMPARE needs both sides to have the same type.
    QCOMPARE(devs.size(), size_t(listed ? 1 : 0));
    if (listed) {
        QCOMPARE(devs[0]->instanceId, QString("ROOT\\PORTS\\0007"));
        QCOMPARE(devs[0]->friendlyName, QString("Virtual Serial Port (07)"));
        QCOMPARE(devs[0]->devPath, QString("\\\\?\\ROOT\\PORTS\\0007#{86e0d1e0}"));
        QCOMPARE(devs[0]->boundUniqueId, boundUniqueId);
    }
    // The index and instance id are traced before any filtering, so these lines appear in every
    // row.
    QVERIFY(traces.has(traceLine("devIndex: ", 0)));
    QVERIFY(traces.has(traceLine("get id", QString("ROOT\\PORTS\\0007"))));
    if (!trace.isEmpty()) {
        QVERIFY2(traces.has(trace), qPrintable(traces.lines().join('\n')));
    }
    // Every hardware id is traced, a match or not.
    QCOMPARE(traces.starting("ID ").size(), hardwareIds.size());
}

// A port whose hardware key cannot be opened is skipped with one trace line, and enumeration moves
// on to the next device.
void EnumTest::portWithoutDeviceKey()
{
    auto backend = std::make_shared<FakeBackend>();
    FakeDevice d = Port(u"ROOT\\PORTS\\0001");
    d.hasHardwareKey = false;
    backend->devices.push_back(d);
    backend->devices.push_back(Port(u"ROOT\\PORTS\\0002"));
    BackendScope scope(backend);
    TraceCapture traces;
    const auto devs = enumVirtualDevs();
    QCOMPARE(devs.size(), size_t(1));
    QCOMPARE(devs[0]->instanceId, QString("ROOT\\PORTS\\0002"));
    QCOMPARE(traces.starting("open reg key failed: ").size(), 1);
}

// Each COM-port interface gives its own entry with the same instance id, in interface order. The
// bridge interface on the same device adds nothing.
void EnumTest::portWithTwoInterfaces()
{
    auto backend = std::make_shared<FakeBackend>();
    FakeDevice d = Port(u"ROOT\\PORTS\\0003");
    d.interfaces.push_back({GUID_DEVINTERFACE_COMPORT, u"\\\\?\\second#{86e0d1e0}"});
    d.interfaces.push_back({GUID_DEVINTERFACE_BRIDGE, u"\\\\?\\not-a-port#{4c1e7a52}"});
    backend->devices.push_back(d);
    BackendScope scope(backend);
    const auto devs = enumVirtualDevs();
    QCOMPARE(devs.size(), size_t(2));
    QCOMPARE(devs[0]->devPath, QString("\\\\?\\ROOT\\PORTS\\0003#{86e0d1e0}"));
    QCOMPARE(devs[1]->devPath, QString("\\\\?\\second#{86e0d1e0}"));
    QCOMPARE(devs[1]->instanceId, devs[0]->instanceId);
}

// information is the byte count the fake ioctl reports: 128 bytes is 64 UTF-16 units, while 126
// makes a prefix-matched adapter count as an ioctl failure.
void EnumTest::adapters_data()
{
    QTest::addColumn<QString>("instanceId");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<uint>("information");
    QTest::addColumn<bool>("opened");
    QTest::addColumn<bool>("listed");
    QTest::addColumn<QString>("uniqueId");

    const std::u16string id64 = u"0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789ABCDEF";
    // Turns the answer bytes into a QByteArray so the table can carry them.
    auto bytes = [](const std::vector<BYTE> &b) {
        return QByteArray(reinterpret_cast<const char *>(b.data()), static_cast<int>(b.size()));
    };
    const QString ours = q(kPrefix + u"\\6&1A2B3C&0&1");
    QTest::newRow("64 units, no NUL") << ours << bytes(IdAnswer(id64)) << 128u << true << true << q(id64);
    // The id stops at the first NUL: "AB\0CDEF" is listed as "AB".
    QTest::newRow("NUL in third place") << ours << bytes(IdAnswer(std::u16string(u"AB\0CDEF", 7))) << 128u << true
                                        << true << "AB";
    QTest::newRow("all zero") << ours << bytes(IdAnswer(u"")) << 128u << true << true << "";
    QTest::newRow("short answer") << ours << bytes(IdAnswer(id64)) << 126u << true << false << "";
    QTest::newRow("other interface number") << q(u"USB\\VID_2B7D&PID_7A4D&MI_01\\6&1&0&2") << bytes(IdAnswer(id64))
                                            << 128u << false << false << "";
    QTest::newRow("other product") << q(u"USB\\VID_2B7D&PID_7A4E&MI_00\\6&1&0&2") << bytes(IdAnswer(id64)) << 128u
                                   << false << false << "";
    QTest::newRow("other letter case") << q(u"usb\\vid_2b7d&pid_7a4d&mi_00\\6&1&0&2") << bytes(IdAnswer(id64))
                                       << 128u << false << false << "";
    QTest::newRow("shorter than the prefix") << q(u"USB\\VID_2B7D&PID_7A4D&MI_0") << bytes(IdAnswer(id64)) << 128u
                                             << false << false << "";
}

void EnumTest::adapters()
{
    QFETCH(QString, instanceId);
    QFETCH(QByteArray, answer);
    QFETCH(uint, information);
    QFETCH(bool, opened);
    QFETCH(bool, listed);
    QFETCH(QString, uniqueId);

    auto backend = std::make_shared<FakeBackend>();
    // The adapter answers with the row's bytes and reports the row's information count as its
    // result size.
    backend->devices.push_back(Adapter(u(instanceId), std::vector<BYTE>(answer.begin(), answer.end()), information));
    BackendScope scope(backend);
    TraceCapture traces;

    const auto devs = enumPhysicalUsbDevs();
    // Opened() shows whether enumeration tried the device at all. Only ids with the exact prefix
    // get that far.
    QCOMPARE(backend->Opened().size(), size_t(opened ? 1 : 0));
    QCOMPARE(devs.size(), size_t(listed ? 1 : 0));
    // The instance id is traced whether or not the device is ours.
    QVERIFY(traces.has(traceLine(instanceId)));
    if (listed) {
        QCOMPARE(devs[0]->uniqueId, uniqueId);
        QCOMPARE(devs[0]->devicePath, "\\\\?\\" + instanceId + "#{4c1e7a52}");
        QVERIFY(traces.has(traceLine("uniqueId = ", uniqueId)));
    } else if (opened) {
        // An opened but unlisted adapter leaves exactly one ioctl failure line. An unopened one
        // never reaches the interface-index trace.
        QCOMPARE(traces.starting(" ioctl failed ").size(), 1);
    } else {
        QVERIFY(traces.starting("devInterfaceIndex = ").isEmpty());
    }
}

// An adapter that cannot be opened, or whose ioctl fails, is skipped without stopping enumeration,
// so only THIRD is listed.
void EnumTest::adapterThatCannotBeOpened()
{
    auto backend = std::make_shared<FakeBackend>();
    FakeDevice refusing = Adapter(kPrefix + u"\\1", IdAnswer(u"FIRST"));
    refusing.interfaces[0].opens = false;
    FakeDevice failing = Adapter(kPrefix + u"\\2", IdAnswer(u"SECOND"));
    // The trace shows 31, the Win32 code inside this HRESULT, and not the full HRESULT value.
    failing.interfaces[0].result = HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);
    backend->devices = {refusing, failing, Adapter(kPrefix + u"\\3", IdAnswer(u"THIRD"))};
    BackendScope scope(backend);
    TraceCapture traces;
    const auto devs = enumPhysicalUsbDevs();
    QCOMPARE(devs.size(), size_t(1));
    QCOMPARE(devs[0]->uniqueId, QString("THIRD"));
    QVERIFY(traces.has(traceLine(" open file failed: ", 5)));
    QVERIFY(traces.has(traceLine(" ioctl failed ", 31)));
}

void EnumTest::driverDirectory_data()
{
    QTest::addColumn<uint>("major");
    QTest::addColumn<uint>("minor");
    QTest::addColumn<uint>("processor");
    QTest::addColumn<QString>("directory");
    QTest::addColumn<QString>("trace");

    // Major 5 always gives xp/i386, whatever the processor. From major 6 on, only processor 0
    // gives i386, and any other value, 0xFFFF included, gives x64.
    QTest::newRow("5.1 x86") << 5u << 1u << 0u << "drv/xp/i386" << " xp ?";
    QTest::newRow("5.2 x64") << 5u << 2u << 9u << "drv/xp/i386" << " xp ?";
    QTest::newRow("6.0 x86") << 6u << 0u << 0u << "drv/win7/i386" << " >= vista ? ";
    QTest::newRow("6.1 x64") << 6u << 1u << 9u << "drv/win7/x64" << " >= vista ? ";
    QTest::newRow("10.0 unknown processor") << 10u << 0u << 0xFFFFu << "drv/win7/x64" << " >= vista ? ";
    QTest::newRow("10.0 ARM") << 10u << 0u << 5u << "drv/win7/x64" << " >= vista ? ";
}

void EnumTest::driverDirectory()
{
    QFETCH(uint, major);
    QFETCH(uint, minor);
    QFETCH(uint, processor);
    QFETCH(QString, directory);
    QFETCH(QString, trace);

    auto backend = std::make_shared<FakeBackend>();
    backend->facts.majorVersion = major;
    backend->facts.minorVersion = minor;
    backend->facts.processorArchitecture = static_cast<WORD>(processor);
    BackendScope scope(backend);
    TraceCapture traces;
    // The chosen directory is taken relative to the executable's own directory.
    QCOMPARE(driverDir().path(), QCoreApplication::applicationDirPath() + "/" + directory);
    // Each choice writes exactly one trace line, which names the version branch taken.
    QCOMPARE(traces.lines(), QStringList() << traceLine(trace.toUtf8().constData()));
    // isNativeX86 depends only on the processor: it is false for 9 even at major 5, where the
    // directory is still i386.
    QCOMPARE(isNativeX86(), processor == 0);
}

QTEST_MAIN(EnumTest)
#include "enum_test.moc"
