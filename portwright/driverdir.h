// Where devcon.exe and ghostport.inf are: "drv" beside the program, then the
// directory for the Windows version and the machine's own processor.
#pragma once

#include <QDir>

QDir driverDir();
// The machine's native processor is x86 (also asked by a 32-bit program on
// 64-bit Windows, which must not be taken for x86).
bool isNativeX86();
