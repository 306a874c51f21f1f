// The reporting routines: message forms, streams and exit codes, seen from the separate
// process that each death test runs in.
#include "base/report.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <io.h>
#include <string>
#include <windows.h>

namespace {

// What a call writes to standard error, its line end as one "\n".
std::string captured_stderr(void (*write)()) {
    // Empties the stream's buffer first, so that earlier output goes to the real standard error
    // and not into the captured text.
    fflush(stderr);
    int saved = _dup(2);
    FILE* file = tmpfile();
    _dup2(_fileno(file), 2);
    write();
    // Must come before descriptor 2 is switched back, or text still buffered would miss the file.
    fflush(stderr);
    _dup2(saved, 2);
    _close(saved);
    std::string text(4096, '\0');
    rewind(file);
    text.resize(fread(text.data(), 1, text.size(), file));
    fclose(file);
    // Only the last line end is converted; at most 4096 bytes are read, and anything beyond is
    // left out.
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) {
        text.replace(text.size() - 2, 2, "\n");
    }
    return text;
}

TEST(Report, SystemErrorLineHasTheCodeAndTheTextWithoutItsLineEnd) {
    char* description = nullptr;
    ASSERT_GT(FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                                 FORMAT_MESSAGE_FROM_SYSTEM,
                             nullptr, ERROR_FILE_NOT_FOUND, 0x409,
                             reinterpret_cast<char*>(&description), 0, nullptr),
              0u);
    std::string text = description;
    ASSERT_EQ(text.back(), '\n') << "the system's own text ends with a line end";
    // The system's text ends with its own line end, while the report puts the closing parentheses
    // straight after the description.
    while (text.back() == '\n' || text.back() == '\r') {
        text.pop_back();
    }
    EXPECT_EQ(captured_stderr([] {
                  base::print_system_error("Error, couldn't launch child", ERROR_FILE_NOT_FOUND);
              }),
              "Error, couldn't launch child ([Error 2] " + text + ")\n");
}

// 0x2000FFFF is 536936447 in decimal. Its bit 29 marks codes that applications define, so the
// system has no text for it.
TEST(Report, CodeWithoutADescriptionPrintsNull) {
    EXPECT_EXIT(
        {
            base::print_system_error("Error, couldn't unpack file to target path.", 0x2000FFFF);
            exit(2);
        },
        ::testing::ExitedWithCode(2),
        "^Error, couldn't unpack file to target path. \\(\\[Error 536936447\\] \\(null\\)\\)");
}

// abort does not flush open streams, so the message arrives only if it was written out before. The
// pattern takes either line end.
TEST(Report, ExpansionFailureReachesAPipeBeforeTheAbort) {
    EXPECT_EXIT(base::report_expansion_failure(L"{CACHE_DIR}\\Farrowdin\\client-1.10.140"),
                ::testing::ExitedWithCode(3),
                "^Error, couldn't runtime expand spec "
                "'\\{CACHE_DIR\\}\\\\Farrowdin\\\\client-1.10.140'\\.\r?\n$");
}

TEST(Report, UnrepresentableCharactersDoNotCutTheText) {
    // Each character that the code page lacks becomes one question mark, and the text after it is
    // kept.
    EXPECT_STREQ(base::narrow_text(L"C:\\Users\\\u5f20\u4e09\\AppData\\x"),
                 "C:\\Users\\??\\AppData\\x");
    EXPECT_STREQ(base::narrow_text(L"caf\u00e9"), "caf\xe9");
    EXPECT_STREQ(base::narrow_text(L""), "");
}

} // namespace
