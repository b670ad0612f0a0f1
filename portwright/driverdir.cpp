/*
 * Finds the driver package directory under "drv" beside the program. Windows 6.0 or later uses
 * win7 with i386 or x64, and older Windows uses xp\i386.
 */
#include "driverdir.h"

#include <QCoreApplication>
#include <QDebug>

#include <windows.h>
#include <VersionHelpers.h>

#include <cstring>

bool isNativeX86()
{
    SYSTEM_INFO info;
    std::memset(&info, 0, sizeof(info));
    // GetNativeSystemInfo reports the machine's processor, also to a 32-bit build under WOW64.
    GetNativeSystemInfo(&info);
    return info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_INTEL;
}

QDir driverDir()
{
    QDir dir(QCoreApplication::applicationDirPath());
    dir = QDir(dir.filePath("drv"));
    if (IsWindowsVersionOrGreater(6, 0, 0)) {
        qDebug() << " >= vista ? ";
        dir = QDir(dir.filePath("win7"));
        dir = QDir(dir.filePath(isNativeX86() ? "i386" : "x64"));
    } else {
        qDebug() << " xp ?";
        dir = QDir(dir.filePath("xp"));
        dir = QDir(dir.filePath("i386"));
    }
    return dir;
}
