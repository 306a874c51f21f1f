// Libraries loaded from the system folder alone, also where the loader's search flags are
// refused (Windows 7 and Vista without the loader update): there the library is loaded by its
// full path in the system folder.
#include "base/libraries.h"

#include <gtest/gtest.h>

#include <string>
#include <windows.h>

namespace {

std::wstring module_path(HMODULE module) {
    wchar_t path[MAX_PATH];
    return {path, GetModuleFileNameW(module, path, MAX_PATH)};
}

std::wstring system_folder() {
    wchar_t path[MAX_PATH];
    return {path, GetSystemDirectoryW(path, MAX_PATH)};
}

TEST(SystemLibrary, FallbackLoadsFromTheSystemFolderOnly) {
    HMODULE version = base::library_from_system_folder(L"version.dll");
    ASSERT_NE(version, nullptr);
    const std::wstring loaded = module_path(version);
    const std::wstring folder = system_folder();
    EXPECT_EQ(_wcsnicmp(loaded.c_str(), (folder + L"\\").c_str(), folder.size() + 1), 0)
        << loaded.c_str();

    // A library beside the program, which a load by bare name finds there, is not loaded.
    std::wstring beside = module_path(nullptr);
    beside.resize(beside.rfind(L'\\') + 1);
    beside += L"onefile-beside-test.dll";
    ASSERT_TRUE(CopyFileW(ONEFILE_PLANTED_DLL, beside.c_str(), FALSE));
    HMODULE by_name = LoadLibraryW(L"onefile-beside-test.dll");
    EXPECT_NE(by_name, nullptr) << "the library beside the program is found by its bare name";
    if (by_name)
        FreeLibrary(by_name);
    EXPECT_EQ(base::library_from_system_folder(L"onefile-beside-test.dll"), nullptr);
    DeleteFileW(beside.c_str());
}

} // namespace
