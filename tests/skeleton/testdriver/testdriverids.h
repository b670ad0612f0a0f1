// What the skeleton tests and their test driver agree on.
#pragma once

#include <windows.h>

// {3F1C9A64-7B2E-4D05-9E83-C6A1F07D52B8}
DEFINE_GUID(CLSID_SkeletonTestDriver, 0x3F1C9A64, 0x7B2E, 0x4D05, 0x9E, 0x83, 0xC6, 0xA1, 0xF0, 0x7D, 0x52, 0xB8);
// {8B5E2D07-1A4C-4F93-B6D8-0E7C3A95F146}
DEFINE_GUID(SkeletonTestTraceControl, 0x8B5E2D07, 0x1A4C, 0x4F93, 0xB6, 0xD8, 0x0E, 0x7C, 0x3A, 0x95, 0xF1, 0x46);
// {C04A7E19-5D3B-4A82-8F61-2B9D4E07A3C5}: message GUID of TestDevice.cpp.
DEFINE_GUID(SkeletonTestDeviceMessages, 0xC04A7E19, 0x5D3B, 0x4A82, 0x8F, 0x61, 0x2B, 0x9D, 0x4E, 0x07, 0xA3, 0xC5);

// A device whose instance id starts with one of these fails that step with
// the HRESULT written after it in hex, e.g. u"fail-configure=8007001F".
#define TEST_FAIL_CREATE u"fail-create="
#define TEST_FAIL_CONFIGURE u"fail-configure="

// Configure writes one trace point of each kind; its first argument says which.
#define TEST_POINT_DEVICE_INFO 0xD1u
#define TEST_POINT_DEVICE_ERROR 0xD2u
#define TEST_POINT_QUEUE_INFO 0x51u
#define TEST_POINT_QUEUE_ERROR 0x52u
