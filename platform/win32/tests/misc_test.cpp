// Error texts, heaps, modules, the system version and version resources.
#include <win32/windows.h>

#include <gtest/gtest.h>
#include <testsupport/testsupport.h>

#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// Each text is allocated by the call, ends in CRLF, has a length equal to strlen, and is released
// by LocalFree, which returns NULL on success.
TEST(Win32Errors, FormatMessageKnowsTheLayersCodes) {
    for (DWORD code : {ERROR_SUCCESS, ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_INVALID_HANDLE,
                       ERROR_INVALID_PARAMETER, ERROR_ALREADY_EXISTS, ERROR_FILENAME_EXCED_RANGE,
                       ERROR_NOT_OWNER, ERROR_MOD_NOT_FOUND, ERROR_PROC_NOT_FOUND,
                       ERROR_CLASS_ALREADY_EXISTS, ERROR_INVALID_WINDOW_HANDLE, ERROR_INVALID_THREAD_ID,
                       ERROR_RESOURCE_TYPE_NOT_FOUND, ERROR_NOT_SUPPORTED}) {
        SCOPED_TRACE(code);
        char* text = nullptr;
        DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                 reinterpret_cast<LPSTR>(&text), 0, nullptr);
        // More than 2 characters means there is text before the CRLF.
        ASSERT_GT(n, 2u);
        EXPECT_EQ(strlen(text), n);
        EXPECT_EQ(std::string(text + n - 2), "\r\n");
        EXPECT_EQ(LocalFree(text), nullptr);
    }
    char buf[8];
    // A code the layer has no text for fails with ERROR_MR_MID_NOT_FOUND.
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 99999, 0, buf, sizeof buf, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));
    // An 8-byte buffer is too small for the access-denied text, so the call returns 0 with
    // ERROR_INSUFFICIENT_BUFFER.
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0, buf, sizeof buf, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    SetLastError(1234);
    EXPECT_EQ(GetLastError(), 1234u);
}

TEST(Win32Heaps, PrivateHeapKeepsAndFreesBlocks) {
    HANDLE heap = HeapCreate(0, 0, 0);
    ASSERT_NE(heap, nullptr);
    auto* a = static_cast<unsigned char*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, 100));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a[99], 0);
    // HeapSize reports the requested size, and after HeapReAlloc the new one.
    EXPECT_EQ(HeapSize(heap, 0, a), 100u);
    a = static_cast<unsigned char*>(HeapReAlloc(heap, 0, a, 200));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(HeapSize(heap, 0, a), 200u);
    EXPECT_TRUE(HeapFree(heap, 0, a));
    // Freeing the same block a second time fails.
    EXPECT_FALSE(HeapFree(heap, 0, a));
    EXPECT_NE(HeapAlloc(heap, 0, 10), nullptr);   // freed by HeapDestroy
    EXPECT_TRUE(HeapDestroy(heap));
    // Once the heap is destroyed, its handle is invalid.
    EXPECT_EQ(HeapAlloc(heap, 0, 10), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // A heap bounded at 64 bytes refuses a 65-byte block.
    HANDLE bounded = HeapCreate(0, 0, 64);
    EXPECT_EQ(HeapAlloc(bounded, 0, 65), nullptr);
    HeapDestroy(bounded);
}

TEST(Win32Modules, SystemLibraryNames) {
    // A library name the layer does not know fails with ERROR_MOD_NOT_FOUND.
    EXPECT_EQ(LoadLibraryExA("MGMTAPI.DLL", nullptr, LOAD_WITH_ALTERED_SEARCH_PATH), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    HMODULE k = LoadLibraryExA("KERNEL32.DLL", nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(k, nullptr);
    // The kernel module's exports are the layer's own functions.
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(k, "CreateEventA")),
              reinterpret_cast<void*>(&CreateEventA));
    EXPECT_EQ(GetProcAddress(k, "NoSuchFunction"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(k, path, sizeof path);
    ASSERT_GT(n, 0u);
    EXPECT_NE(std::string(path).find("libqvkernel.so"), std::string::npos);
    // Maps an address inside the library back to the same module handle.
    EXPECT_EQ(QvModuleFromAddress(reinterpret_cast<void*>(&CreateEventA)), k);
    EXPECT_TRUE(FreeLibrary(k));
    // "SNMPAPI.DLL" is the SNMP utility library when the build has it.
    HMODULE snmpapi = LoadLibraryExA("snmpapi.dll", nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (access(qvtest::LibPath("libsnmpapi.so").c_str(), F_OK) == 0) {
        ASSERT_NE(snmpapi, nullptr);
        ASSERT_GT(GetModuleFileNameA(snmpapi, path, sizeof path), 0u);
        EXPECT_NE(std::string(path).find("libsnmpapi.so"), std::string::npos);
        FreeLibrary(snmpapi);
    } else {
        EXPECT_EQ(snmpapi, nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    }
    EXPECT_EQ(LoadLibraryExA("/no/such/library.so", nullptr, 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));

    // A null module names the running test executable.
    n = GetModuleFileNameA(nullptr, path, sizeof path);
    EXPECT_NE(std::string(path, n).find("win32_test"), std::string::npos);
    char small[5];
    // A 5-byte buffer gets 4 characters and a NUL. The call returns the buffer size and sets
    // ERROR_INSUFFICIENT_BUFFER.
    EXPECT_EQ(GetModuleFileNameA(nullptr, small, sizeof small), 5u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(strlen(small), 4u);
}

TEST(Win32Version, SystemVersionNamesTheLayer) {
    OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = 148;
    ASSERT_TRUE(GetVersionExA(&info));
    EXPECT_EQ(info.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_NT));
    EXPECT_GE(info.dwMajorVersion, 5u);
    EXPECT_NE(std::string(info.szCSDVersion).find("Quorvix Win32 layer on Linux"), std::string::npos);
    info.dwOSVersionInfoSize = 100;
    EXPECT_FALSE(GetVersionExA(&info));
}

TEST(Win32Version, ProgramsCarryNoBlockUntilOneIsAttached) {
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, sizeof self);
    DWORD handle = 1;
    // Before anything is attached, the executable has no version block.
    EXPECT_EQ(GetFileVersionInfoSizeA(self, &handle), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND));

    QV_VERSION_STRING texts[] = {{"FileVersion", "1.0.90"}, {"Comments", ""}};
    VS_FIXEDFILEINFO fixed{};
    fixed.dwFileVersionMS = 0x00010000;
    fixed.dwFileVersionLS = 90;
    ASSERT_TRUE(QvAttachVersionResource(self, &fixed, 0x0409, 0x04B0, texts, 2));
    DWORD size = GetFileVersionInfoSizeA(self, &handle);
    ASSERT_GT(size, 0u);
    std::string block(size, '\0');
    ASSERT_TRUE(GetFileVersionInfoA(self, handle, size, block.data()));
    void* value = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", &value, &len));
    ASSERT_EQ(len, 4u);
    DWORD translation;
    memcpy(&translation, value, 4);
    // The two values passed to QvAttachVersionResource come back as one DWORD, with 0x04B0 in the
    // high word and 0x0409 in the low word. The same pair forms the key 040904B0 below.
    EXPECT_EQ(translation, 0x04B00409u);
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\StringFileInfo\\040904B0\\FileVersion", &value, &len));
    EXPECT_STREQ(static_cast<char*>(value), "1.0.90");
    // The length counts the NUL: 6 characters plus 1 gives 7.
    EXPECT_EQ(len, 7u);
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\StringFileInfo\\040904B0\\Comments", &value, &len));
    // An empty string has length 0.
    EXPECT_EQ(len, 0u);
    // A string that was not attached is not found.
    EXPECT_FALSE(VerQueryValueA(block.data(), "\\StringFileInfo\\040904B0\\ProductName", &value, &len));
    // The root path returns the fixed file information.
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\", &value, &len));
    EXPECT_EQ(static_cast<VS_FIXEDFILEINFO*>(value)->dwFileVersionLS, 90u);
    EXPECT_TRUE(QvDetachVersionResource(self));
    // Detaching removes the block again.
    EXPECT_EQ(GetFileVersionInfoSizeA(self, &handle), 0u);
}

TEST(Win32Time, TickCountAdvances) {
    DWORD a = GetTickCount();
    Sleep(20);
    // The unsigned subtraction stays correct even if the tick count wraps between the two reads.
    EXPECT_GE(GetTickCount() - a, 20u);
}

}  // namespace
