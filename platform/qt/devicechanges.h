// The Qt glue: the machine's device-change broadcasts reach every top-level
// Qt window that has a native window, on the GUI thread, through its
// nativeEvent, as WM_DEVICECHANGE reaches top-level windows on Windows: event
// type "windows_generic_MSG", a MSG whose wParam is DBT_DEVICEARRIVAL or
// DBT_DEVICEREMOVECOMPLETE and whose lParam points to a
// DEV_BROADCAST_DEVICEINTERFACE_W naming the interface.
//
// A start-up hook subscribes when the QApplication is built, to the program
// backend installed then, so programs need not know of the glue. The calls
// below are for processes that install another backend later (tests): call
// them on the GUI thread.
#pragma once

namespace winplat::qt {

// (Re)subscribes to the backend installed now; false when there is none or it
// offers no broadcasts.
bool SubscribeWindowsToDeviceChanges();
// Ends the subscription; broadcasts not yet delivered are dropped. Returns
// once no callback of the backend runs any more.
void UnsubscribeWindowsFromDeviceChanges();

}  // namespace winplat::qt
