// onefile-version-info PATH: the version resource of an executable as Windows reads it,
// through the version library, the way the shell's Details tab finds its texts (the first
// translation names the string table). One key=value line each, UTF-8 on standard output:
// translation, file_version, product_version, then every text the table holds of the
// standard seven. Exit code 1 and no output when the file has no version resource.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

void write_line(const std::wstring& text) {
    std::wstring line = text + L"\n";
    int size = WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()), nullptr,
                                   0, nullptr, nullptr);
    std::string bytes(size, '\0');
    WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()), bytes.data(), size,
                        nullptr, nullptr);
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()),
              &written, nullptr);
}

std::wstring dotted(DWORD high, DWORD low) {
    wchar_t text[64];
    swprintf(text, 64, L"%u.%u.%u.%u", HIWORD(high), LOWORD(high), HIWORD(low), LOWORD(low));
    return text;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        return 2;
    }
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(argv[1], &ignored);
    if (size == 0) {
        return 1;
    }
    std::vector<unsigned char> data(size);
    if (!GetFileVersionInfoW(argv[1], 0, size, data.data())) {
        return 1;
    }
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    WORD* translation = nullptr;
    UINT translation_length = 0;
    if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) ||
        length < sizeof *fixed ||
        !VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation",
                        reinterpret_cast<void**>(&translation), &translation_length) ||
        translation_length < 4) {
        return 3;
    }
    wchar_t table[16];
    swprintf(table, 16, L"%04x%04x", translation[0], translation[1]);
    write_line(std::wstring(L"translation=") + table);
    write_line(L"file_version=" + dotted(fixed->dwFileVersionMS, fixed->dwFileVersionLS));
    write_line(L"product_version=" + dotted(fixed->dwProductVersionMS, fixed->dwProductVersionLS));
    for (const wchar_t* name :
         {L"CompanyName", L"FileDescription", L"FileVersion", L"LegalCopyright",
          L"OriginalFilename", L"ProductName", L"ProductVersion"}) {
        wchar_t* value = nullptr;
        UINT units = 0;
        std::wstring path = std::wstring(L"\\StringFileInfo\\") + table + L"\\" + name;
        if (VerQueryValueW(data.data(), path.c_str(), reinterpret_cast<void**>(&value), &units) &&
            units > 0) {
            write_line(std::wstring(name) + L"=" + value);
        }
    }
    return 0;
}
