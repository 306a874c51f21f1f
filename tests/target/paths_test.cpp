// Path spec expansion, the environment operations and program location, in-process and
// with the real system folders of the Wine prefix.
#include "paths/environment.h"
#include "paths/expand.h"
#include "paths/program.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <optional>
#include <shlobj.h>
#include <string>
#include <windows.h>

namespace {

// Sets (or removes, for nullopt) an environment variable for one scope.
class ScopedVariable {
  public:
    // Keeps the present value before overwriting it, so the destructor can put it back. The name
    // is copied because the destructor needs it too. Two objects on one name unwind in reverse
    // order of construction, so the first one's saved value is restored last.
    ScopedVariable(const wchar_t* name, std::optional<std::wstring> value) : name_(name) {
        // An environment value can hold at most 32767 characters, so with the terminator it fits
        // here and the call never has to report a larger size.
        wchar_t old[32768];
        DWORD length = GetEnvironmentVariableW(name, old, 32768);
        if (length > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
            old_ = std::wstring(old, length);
        }
        SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
    }
    // Passing null deletes the variable. A value that the code under test stored during the scope
    // therefore disappears too, even when a failed ASSERT leaves the test early.
    ~ScopedVariable() {
        SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr);
    }

  private:
    std::wstring name_;
    std::optional<std::wstring> old_;
};

// Tells a missing variable (nullopt) from one that is set but empty, which
// paths::get_environment_value reads as the same thing.
std::optional<std::wstring> variable(const wchar_t* name) {
    wchar_t value[32768];
    // An empty value also gives length 0, and a successful call need not reset the last error.
    // Without this line an old "not found" would make an empty value look missing.
    SetLastError(0);
    DWORD length = GetEnvironmentVariableW(name, value, 32768);
    if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
        return std::nullopt;
    }
    return std::wstring(value, length);
}

// Strips every trailing backslash, a drive root's included: "C:\\" becomes "C:".
std::wstring without_trailing_backslashes(std::wstring text) {
    while (!text.empty() && text.back() == L'\\') {
        text.pop_back();
    }
    return text;
}

// GetTempPathW ends its result with a backslash, which the expansion of {TEMP} is expected not to
// have, so it is taken off before comparing.
std::wstring temp_directory() {
    wchar_t buffer[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, buffer);
    return without_trailing_backslashes(buffer);
}

std::wstring folder(int csidl) {
    wchar_t buffer[MAX_PATH];
    EXPECT_EQ(SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, buffer), S_OK);
    return without_trailing_backslashes(buffer);
}

std::wstring program() {
    wchar_t buffer[4096];
    GetModuleFileNameW(nullptr, buffer, 4096);
    return buffer;
}

struct Expanded {
    bool ok;
    std::wstring text;
};

// Runs the expansion in a buffer with eight '#' units behind the stated capacity: for capacity 5
// the buffer has 13 units, and units 5 to 12 must still be '#' afterwards. The returned text ends
// at the first NUL, so after a failure it shows what had been written until then.
Expanded expand(const wchar_t* spec, size_t capacity = paths::path_capacity) {
    std::wstring buffer(capacity + 8, L'#');
    bool ok = paths::expand_path_spec(buffer.data(), spec, capacity);
    // Nothing may be written past the capacity, whatever the outcome.
    EXPECT_EQ(buffer.substr(capacity), std::wstring(8, L'#')) << spec;
    return {ok, buffer.c_str()};
}

struct Case {
    const wchar_t* spec;
    bool ok;
    std::wstring expected;
};

TEST(ExpandPathSpec, TableOfSpecs) {
    // {PID} takes its text from this variable, which makes the expected file name below a fixed
    // one.
    ScopedVariable parent(L"MORLIX_ONEFILE_PARENT", L"812");
    const std::wstring temp = temp_directory();
    const std::wstring exe = program();
    // Drops the last four characters as the extension. The assertion below the table makes sure
    // they are ".exe" before any case runs.
    const std::wstring base = exe.substr(0, exe.size() - 4);
    const std::wstring dir = exe.substr(0, exe.rfind(L'\\'));
    // Keywords match in any case. An unknown or empty keyword and a stray closing brace fail,
    // leaving the text before them. A second opening brace starts the keyword again, so "AB" is
    // dropped from "{AB{TEMP}", and a keyword left open at the end is dropped without failing.
    const Case cases[] = {
        {L"", true, L""},
        {L"C:\\plain\\text", true, L"C:\\plain\\text"},
        {L"{temp}", true, temp},
        {L"{Temp}", true, temp},
        {L"{TEMP}", true, temp},
        {L"{TEMP}\\onefile_{PID}_splash_feedback.tmp", true,
         temp + L"\\onefile_812_splash_feedback.tmp"},
        {L"{TEMPDIR}", false, L""},
        {L"{}", false, L""},
        {L"x{nope}y", false, L"x"},
        {L"{AB{TEMP}", true, temp},
        {L"abc{TEMP", true, L"abc"},
        {L"a}b", false, L"a"},
        {L"{PROGRAM}", true, exe},
        {L"{program_base}", true, base},
        {L"{PROGRAM_DIR}\\x", true, dir + L"\\x"},
        {L"{HOME}", true, folder(CSIDL_PROFILE)},
        {L"{CACHE_DIR}\\Farrowdin\\client-1.10.140", true,
         folder(CSIDL_LOCAL_APPDATA) + L"\\Farrowdin\\client-1.10.140"},
    };
    ASSERT_EQ(_wcsicmp(exe.c_str() + exe.size() - 4, L".exe"), 0);
    for (const Case& c : cases) {
        Expanded result = expand(c.spec);
        EXPECT_EQ(result.ok, c.ok) << c.spec;
        EXPECT_EQ(result.text, c.expected) << c.spec;
    }
}

TEST(ExpandPathSpec, DriveRootTemporaryDirectoryLosesItsBackslash) {
    // GetTempPathW takes TMP first, then TEMP.
    ScopedVariable tmp(L"TMP", L"C:\\");
    // Both variables are set, so that the result does not depend on which one the system reads.
    ScopedVariable temp(L"TEMP", L"C:\\");
    EXPECT_EQ(expand(L"{TEMP}").text, L"C:");
    // With the root's own backslash kept, this would come out with two in a row.
    EXPECT_EQ(expand(L"{TEMP}\\x").text, L"C:\\x");
}

TEST(ExpandPathSpec, LiteralThatDoesNotFitFailsWithWhatFitted) {
    // The capacity counts the terminator: 5 units hold "abcd" and a NUL. The longer text is cut
    // there and reported as failed, while "abcd" itself is an exact fit and succeeds.
    Expanded result = expand(L"abcdef", 5);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.text, L"abcd");
    EXPECT_TRUE(expand(L"abcd", 5).ok);
}

// The length of the keyword does not change the outcome: closed, it fails as an unknown one does,
// and left open it is dropped, with the text before it kept.
TEST(ExpandPathSpec, KeywordLongerThanItsBufferFailsWithoutOverrun) {
    std::wstring spec = L"{" + std::wstring(3000, L'K') + L"}";
    EXPECT_FALSE(expand(spec.c_str()).ok);
    std::wstring unclosed = L"ab{" + std::wstring(3000, L'K');
    Expanded result = expand(unclosed.c_str());
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.text, L"ab");
}

TEST(ExpandPathSpec, ProgramThatDoesNotFitFails) {
    EXPECT_FALSE(expand(L"{PROGRAM}", 5).ok);
    EXPECT_FALSE(expand(L"{PROGRAM_DIR}", 5).ok);
}

// A temporary folder that cannot be named fails the expansion: "{TEMP}\\app" must never become
// "\\app" at the root of the current drive, a folder any user can make.
TEST(ExpandPathSpec, TemporaryFolderThatDoesNotFitFails) {
    ScopedVariable tmp(L"TMP", L"C:\\a\\long\\temporary\\folder");
    ScopedVariable temp(L"TEMP", L"C:\\a\\long\\temporary\\folder");
    // Seven characters and a NUL fit, too few for the folder's 26. "\\app" alone would fit, so the
    // empty text shows that the expansion stopped at the keyword and did not go on without it.
    Expanded result = expand(L"{TEMP}\\app", 8);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.text, L"");
    // The same spec succeeds with the full capacity, so the failure above comes from the size
    // alone.
    EXPECT_TRUE(expand(L"{TEMP}\\app").ok);
}

// {TIME_US} gives six digits and needs seven units with the terminator. With 5 the process ends
// with code 3, where a literal that does not fit only returns false.
TEST(ExpandPathSpec, BoundedAppendThatDoesNotFitAborts) {
    EXPECT_EXIT(paths::expand_path_spec(std::wstring(5, L' ').data(), L"{TIME_US}", 5),
                ::testing::ExitedWithCode(3), "");
}

TEST(ExpandPathSpec, ParentProcessIdIsValidated) {
    for (const wchar_t* bad : {L"12a", L"-5", L" 12"}) {
        // The statement runs in a child process, so the bad value never reaches this process's
        // environment. If the value were accepted, exit(0) would be reached and the expected code
        // 3 would not match.
        EXPECT_EXIT(
            {
                SetEnvironmentVariableW(L"MORLIX_ONEFILE_PARENT", bad);
                expand(L"{PID}");
                exit(0);
            },
            ::testing::ExitedWithCode(3), "")
            << bad;
    }
    const std::wstring own = std::to_wstring(GetCurrentProcessId());
    {
        // Without a parent's value, whether missing or empty, the process's own id stands in.
        ScopedVariable unset(L"MORLIX_ONEFILE_PARENT", std::nullopt);
        EXPECT_EQ(expand(L"{PID}").text, own);
    }
    {
        ScopedVariable empty(L"MORLIX_ONEFILE_PARENT", L"");
        EXPECT_EQ(expand(L"{PID}").text, own);
    }
    ScopedVariable set(L"MORLIX_ONEFILE_PARENT", L"0042");
    // The digits are copied as text and not converted to a number, so leading zeros stay.
    EXPECT_EQ(expand(L"{PID}").text, L"0042");
}

// Collects six bits per character and takes a byte off the top whenever eight are there. For "IQ"
// the values 8 and 16 give 528 in twelve bits; shifted right by 4 that is 33, or 0x21. Eleven
// characters carry 66 bits: eight bytes, with the last two bits dropped.
std::string decode_base64url(const std::wstring& text) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string bytes;
    unsigned bits = 0;
    int count = 0;
    for (wchar_t c : text) {
        bits = (bits << 6) | static_cast<unsigned>(alphabet.find(static_cast<char>(c)));
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return bytes;
}

TEST(Random, GeneratorFromStateOne) {
    // Eleven characters and the terminator.
    wchar_t text[12];
    paths::random_text_from_state(1, text);
    EXPECT_STREQ(text, L"IQHFT9HQGrI");
    EXPECT_EQ(decode_base64url(text), std::string("\x21\x01\xC5\x4F\xD1\xD0\x1A\xB2", 8));
    // Zero is no state for xorshift and stands for one.
    wchar_t from_zero[12];
    paths::random_text_from_state(0, from_zero);
    EXPECT_STREQ(from_zero, text);
}

TEST(Random, MemoisedInTheEnvironment) {
    // Starts without a stored value, so that the first keyword has to generate one.
    ScopedVariable clear(L"MORLIX_ONEFILE_RANDOM", std::nullopt);
    Expanded twice = expand(L"{RANDOM}-{random}");
    // These two stop the test on failure because substr(12) below would throw on a shorter text.
    // The 23 characters are 11, the hyphen and 11 again.
    ASSERT_TRUE(twice.ok);
    ASSERT_EQ(twice.text.size(), 23u);
    const std::wstring first = twice.text.substr(0, 11);
    EXPECT_EQ(twice.text.substr(12), first);
    EXPECT_EQ(first.find_first_not_of(
                  L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::wstring::npos);
    // The generated text is left in the environment, where later expansions, and child processes
    // that inherit it, find it.
    EXPECT_EQ(variable(L"MORLIX_ONEFILE_RANDOM"), first);
    EXPECT_EQ(expand(L"{RANDOM}").text, first);
}

TEST(Time, MicrosecondsAreSixDigitsAndMemoised) {
    ScopedVariable clear(L"MORLIX_ONEFILE_TIME_US", std::nullopt);
    Expanded result = expand(L"{TIME_US}");
    ASSERT_EQ(result.text.size(), 6u);
    EXPECT_EQ(result.text.find_first_not_of(L"0123456789"), std::wstring::npos);
    EXPECT_EQ(variable(L"MORLIX_ONEFILE_TIME_US"), result.text);
    // A value already present wins over the clock. At the end of the test this object puts the
    // generated value back first, then the outer one restores what was there before the test.
    ScopedVariable inherited(L"MORLIX_ONEFILE_TIME_US", L"000042");
    EXPECT_EQ(expand(L"{TIME_US}").text, L"000042");
}

// Joins the two halves of a FILETIME into one 64-bit count of 100-nanosecond steps, the form that
// {TIME} is compared in.
uint64_t now() {
    FILETIME time;
    GetSystemTimeAsFileTime(&time);
    return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

TEST(Time, StartIsTheFileTimeCount) {
    ScopedVariable clear(L"MORLIX_ONEFILE_START", std::nullopt);
    uint64_t before = now();
    Expanded result = expand(L"{TIME}");
    uint64_t after = now();
    uint64_t value = std::stoull(result.text);
    // Both bounds are inclusive, since the system clock may not advance between two readings.
    EXPECT_GE(value, before);
    EXPECT_LE(value, after);
    EXPECT_EQ(variable(L"MORLIX_ONEFILE_START"), result.text);
    EXPECT_EQ(expand(L"{TIME}").text, result.text);
}

TEST(Environment, ReadsWritesAndRemovesByNarrowName) {
    ScopedVariable clear(L"ONEFILE_TEST_VALUE", std::nullopt);
    EXPECT_EQ(paths::get_environment_value("ONEFILE_TEST_VALUE"), nullptr);
    paths::set_environment_value("ONEFILE_TEST_VALUE", L"\u00e9t\u00e9");
    wchar_t* value = paths::get_environment_value("ONEFILE_TEST_VALUE");
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, L"\u00e9t\u00e9");
    // The value is a heap copy that the caller has to free.
    free(value);
    paths::set_environment_value("ONEFILE_TEST_VALUE", L"");
    EXPECT_EQ(paths::get_environment_value("ONEFILE_TEST_VALUE"), nullptr)
        << "empty reads as absent";
    paths::set_environment_integer("ONEFILE_TEST_VALUE", -123);
    EXPECT_EQ(variable(L"ONEFILE_TEST_VALUE"), L"-123");
    paths::unset_environment_value("ONEFILE_TEST_VALUE");
    EXPECT_EQ(variable(L"ONEFILE_TEST_VALUE"), std::nullopt);
}

// 39 characters is the longest name that is converted; one more ends the process with code 3
// instead of being cut.
TEST(Environment, NamesOfFortyCharactersAbort) {
    EXPECT_STREQ(paths::widen_name(std::string(39, 'N').c_str()), std::wstring(39, L'N').c_str());
    EXPECT_EXIT(paths::widen_name(std::string(40, 'N').c_str()), ::testing::ExitedWithCode(3), "");
}

TEST(Program, PathAndDirectory) {
    const std::wstring exe = program();
    EXPECT_EQ(paths::get_program_path(), exe);
    EXPECT_EQ(paths::get_program_directory(), exe.substr(0, exe.rfind(L'\\')));
}

// The path is rewritten in place in the buffer that target_directory() returns. Here "b\\.."
// cancels out, the forward slash becomes a backslash and the trailing backslash stays. An empty
// path ends the process with code 3; that buffer is emptied in the child process only.
TEST(Program, TargetDirectoryIsMadeAbsolute) {
    wcscpy(paths::target_directory(), L"C:\\a\\b\\..\\c/d\\");
    paths::make_target_directory_absolute();
    EXPECT_STREQ(paths::target_directory(), L"C:\\a\\c\\d\\");
    EXPECT_EXIT(
        {
            paths::target_directory()[0] = L'\0';
            paths::make_target_directory_absolute();
            exit(0);
        },
        ::testing::ExitedWithCode(3), "");
}

} // namespace
