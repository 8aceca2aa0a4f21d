// The open, close and reset sequences behind the exported entry points.
#pragma once

#include "quelmorn/system.h"

namespace qm {

int DoOpenPort(HWND hWnd, HANDLE hBmpEvent, HANDLE hNextEvent, int nMode);
void DoClosePort();
// The reset body: empties both lists and puts the transfer flags back to idle.
void DoReset();
DWORD DoWaitForBmp(HGLOBAL* phBmpPath);

// True while a connection is open (a valid port handle).
bool ConnectionOpen();

inline constexpr const char* kDeviceName = "\\\\.\\DOLV1";
inline constexpr DWORD kEndWaitMs = 10000;
inline constexpr const char* kEndEventName = "End Event";

}  // namespace qm
