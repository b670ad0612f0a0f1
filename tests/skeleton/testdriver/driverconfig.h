// The skeleton test driver's own values.
#pragma once

#include "testdriverids.h"

#define DRIVER_CLASS_ID CLSID_SkeletonTestDriver
#define DRIVER_TRACE_CONTROL_GUID SkeletonTestTraceControl
#define DRIVER_DEVICE_CLASS TestDevice

#include "TestDevice.h"
