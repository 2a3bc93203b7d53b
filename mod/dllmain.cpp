#include <windows.h>

// The mod's work starts when the host calls ModCreate; the library itself only opts out of
// per-thread notifications, which it has no use for.
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}
