// The controller functions of xinput1_3.dll, which the host stands in for: each one forwards to the
// system's own XInput DLL and returns its answer unchanged. That DLL is loaded by its full path in the
// system folder at the first call, never while the loader runs the host's DllMain.
//
// It is one of another name, xinput1_4.dll (Windows 8 and later) or else xinput9_1_0.dll (Vista and
// 7), never the system's xinput1_3.dll: with two modules of that name in the process, a mod's imports
// from the host could bind to the system's DLL, which has none of the host's functions (seen under
// Wine, now and then).
#include <windows.h>

#include <xinput.h>

#include <string>

namespace {

HMODULE ownModule() {
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&ownModule), &module);
    return module;
}

// The system's XInput DLL, or null when none can be loaded. Never the host itself: forwarding to
// itself would never end.
HMODULE systemXInput() {
    static const HMODULE library = [] {
        wchar_t folder[MAX_PATH];
        const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
        if (length == 0 || length >= MAX_PATH) {
            return HMODULE{};
        }
        for (const wchar_t *name : {L"\\xinput1_4.dll", L"\\xinput9_1_0.dll"}) {
            HMODULE loaded = LoadLibraryW((std::wstring(folder, length) + name).c_str());
            if (loaded != nullptr && loaded != ownModule()) {
                return loaded;
            }
            if (loaded != nullptr) {
                FreeLibrary(loaded);
            }
        }
        return HMODULE{};
    }();
    return library;
}

// The system DLL's function of that name or ordinal, or null: xinput1_4.dll has no
// XInputGetDSoundAudioDeviceGuids, and xinput9_1_0.dll has only that one, XInputGetState,
// XInputSetState and XInputGetCapabilities.
template <typename Function> Function *systemFunction(const char *nameOrOrdinal) {
    HMODULE library = systemXInput();
    return library == nullptr
               ? nullptr
               : reinterpret_cast<Function *>(reinterpret_cast<void *>(GetProcAddress(library, nameOrOrdinal)));
}

} // namespace

// Without the system DLL, every controller reads as not connected.
extern "C" {

DWORD WINAPI XInputGetState(DWORD userIndex, XINPUT_STATE *state) {
    static auto *forward = systemFunction<decltype(XInputGetState)>("XInputGetState");
    return forward != nullptr ? forward(userIndex, state) : ERROR_DEVICE_NOT_CONNECTED;
}

DWORD WINAPI XInputSetState(DWORD userIndex, XINPUT_VIBRATION *vibration) {
    static auto *forward = systemFunction<decltype(XInputSetState)>("XInputSetState");
    return forward != nullptr ? forward(userIndex, vibration) : ERROR_DEVICE_NOT_CONNECTED;
}

DWORD WINAPI XInputGetCapabilities(DWORD userIndex, DWORD flags, XINPUT_CAPABILITIES *capabilities) {
    static auto *forward = systemFunction<decltype(XInputGetCapabilities)>("XInputGetCapabilities");
    return forward != nullptr ? forward(userIndex, flags, capabilities) : ERROR_DEVICE_NOT_CONNECTED;
}

void WINAPI XInputEnable(WINBOOL enable) {
    static auto *forward = systemFunction<decltype(XInputEnable)>("XInputEnable");
    if (forward != nullptr) {
        forward(enable);
    }
}

DWORD WINAPI XInputGetDSoundAudioDeviceGuids(DWORD userIndex, GUID *renderGuid, GUID *captureGuid) {
    static auto *forward = systemFunction<decltype(XInputGetDSoundAudioDeviceGuids)>("XInputGetDSoundAudioDeviceGuids");
    return forward != nullptr ? forward(userIndex, renderGuid, captureGuid) : ERROR_DEVICE_NOT_CONNECTED;
}

DWORD WINAPI XInputGetBatteryInformation(DWORD userIndex, BYTE deviceType, XINPUT_BATTERY_INFORMATION *battery) {
    static auto *forward = systemFunction<decltype(XInputGetBatteryInformation)>("XInputGetBatteryInformation");
    return forward != nullptr ? forward(userIndex, deviceType, battery) : ERROR_DEVICE_NOT_CONNECTED;
}

DWORD WINAPI XInputGetKeystroke(DWORD userIndex, DWORD reserved, PXINPUT_KEYSTROKE keystroke) {
    static auto *forward = systemFunction<decltype(XInputGetKeystroke)>("XInputGetKeystroke");
    return forward != nullptr ? forward(userIndex, reserved, keystroke) : ERROR_DEVICE_NOT_CONNECTED;
}

// Windows exports this one by ordinal alone, so it is looked up by ordinal.
DWORD WINAPI XInputGetStateEx(DWORD userIndex, XINPUT_STATE *state) {
    static auto *forward = systemFunction<decltype(XInputGetStateEx)>(MAKEINTRESOURCEA(100));
    return forward != nullptr ? forward(userIndex, state) : ERROR_DEVICE_NOT_CONNECTED;
}

} // extern "C"
