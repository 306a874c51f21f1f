// The test support code checked against real processes: the probe run through run_process,
// the driver run on request files, and the text helpers against the system's own parser.
#include "process.h"
#include "text.h"

#include <gtest/gtest.h>
#include <shellapi.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

namespace fs = std::filesystem;
using test_support::EnvironmentChange;
using test_support::ProcessOptions;
using test_support::run_process;

namespace {

// The full path serves both as the application and as the first word of the command line, so
// argv[0] in the probe's report can be compared with this same string.
std::wstring probe_path() {
    return test_support::module_directory() + L"\\onefile-probe.exe";
}

std::wstring driver_path() {
    return test_support::module_directory() + L"\\onefile-test-driver.exe";
}

// Binary mode keeps carriage returns and every other byte as written. A file that cannot be opened
// reads as an empty string, so a report that was never written shows up later, when one() finds no
// value for its key.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The stream is a temporary, so the file is flushed and closed when the statement ends. A process
// started by the next statement sees the whole content.
void write_bytes(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

std::string utf8(const std::wstring& text) {
    return test_support::utf8_from_utf16<wchar_t>(text);
}

// A malformed file fails the test but still returns, with an empty map: the ASSERT macros cannot
// be used in a function that returns a value. Equal keys keep their insertion order in a multimap,
// which is what lets repeated keys such as argv be checked by position.
std::multimap<std::string, std::string> read_fields(const fs::path& path) {
    const auto fields = test_support::parse_fields(read_bytes(path));
    EXPECT_TRUE(fields) << path;
    std::multimap<std::string, std::string> map;
    for (const auto& [key, value] : fields.value_or(std::vector<test_support::Field>{}))
        map.emplace(key, value);
    return map;
}

std::vector<std::string> all(const std::multimap<std::string, std::string>& fields,
                             const std::string& key) {
    std::vector<std::string> values;
    for (auto [it, end] = fields.equal_range(key); it != end; ++it)
        values.push_back(it->second);
    return values;
}

// For keys that must occur exactly once. A missing or repeated key records a failure and the test
// goes on, with an empty string or the first value.
std::string one(const std::multimap<std::string, std::string>& fields, const std::string& key) {
    const auto values = all(fields, key);
    EXPECT_EQ(values.size(), 1u) << key;
    return values.empty() ? std::string() : values.front();
}

class SupportTest : public testing::Test {
  protected:
    void SetUp() override {
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        // The process id and the test name keep test programs running side by side, and the tests
        // within one of them, out of each other's files.
        dir_ = fs::temp_directory_path() /
               ("onefile-support-" + std::to_string(GetCurrentProcessId()) + "-" + info->name());
        // Process ids are reused, so a directory of this name may be left from an earlier run; its
        // old report must not be taken for the new one.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ignored;
        // The overload with an error code does not throw, so a file that is still in use cannot
        // turn clean-up into a test failure.
        fs::remove_all(dir_, ignored);
    }

    // Runs the probe with the given arguments and variables; its report lands in dir_.
    test_support::ProcessResult run_probe(const std::vector<std::wstring>& arguments,
                                          std::vector<EnvironmentChange> environment = {}) {
        ProcessOptions options;
        options.application = probe_path();
        std::vector<std::wstring> argv{probe_path()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        options.command_line = test_support::join_command_line(argv);
        // Added to the caller's changes, so a test lists just the variables it is about and still
        // finds its report at report().
        environment.push_back({L"PROBE_REPORT", report().wstring()});
        options.environment = std::move(environment);
        options.timeout_ms = 60000;
        return run_process(options);
    }

    fs::path report() const {
        return dir_ / "report.txt";
    }

    // Runs the test driver on a request file with this content.
    test_support::ProcessResult run_driver(const std::string& request,
                                           DWORD timeout_ms = INFINITE) {
        write_bytes(dir_ / "request", request);
        ProcessOptions options;
        options.application = driver_path();
        // The template argument has to be spelled out, because String cannot be deduced from a
        // braced list.
        options.command_line = test_support::join_command_line<std::wstring>(
            {driver_path(), (dir_ / "request").wstring()});
        options.timeout_ms = timeout_ms;
        return run_process(options);
    }

    fs::path dir_;
};

TEST_F(SupportTest, ExitCodesPassThroughWhole) {
    // 259 is STILL_ACTIVE, which a runner that polled the exit code would mistake for a process
    // still running. The two large values have the top bit set and would show a signed or narrowed
    // conversion.
    for (const wchar_t* code : {L"0", L"1", L"259", L"0x80000000", L"0xFFFFFFFF", L"3"}) {
        const auto result = run_probe({}, {{L"PROBE_EXIT_CODE", code}});
        ASSERT_TRUE(result.started) << result.error;
        EXPECT_FALSE(result.timed_out);
        // Base 0 accepts decimal and 0x forms alike, so "259" gives 259 and "0x80000000" gives
        // 2147483648.
        EXPECT_EQ(result.exit_code, wcstoul(code, nullptr, 0)) << utf8(code);
    }
}

TEST_F(SupportTest, CapturesBothStreamsSeparately) {
    const auto result =
        run_probe({}, {{L"PROBE_STDOUT", L"out \u00e9\u4e2d"}, {L"PROBE_STDERR", L"err line\r\n"}});
    ASSERT_TRUE(result.started);
    // The output is expected as UTF-8: U+00E9 becomes c3 a9 and U+4E2D becomes e4 b8 ad.
    EXPECT_EQ(result.out, "out \xc3\xa9\xe4\xb8\xad");
    EXPECT_EQ(result.err, "err line\r\n");
    EXPECT_FALSE(result.output_held);
    // The local variable hides the member function of the same name, even inside its own
    // initializer, hence the explicit this.
    const auto report = read_fields(this->report());
    EXPECT_EQ(one(report, "stdout"), "pipe");
    EXPECT_EQ(one(report, "stderr"), "pipe");
    EXPECT_EQ(one(report, "pid"), std::to_string(result.process_id));
    EXPECT_EQ(one(report, "parent_pid"), std::to_string(GetCurrentProcessId()));
}

// A copy of the probe's output handle in this very process is a writer that neither the
// probe's end nor its job ends: the run still returns, with what the probe wrote.
TEST_F(SupportTest, OutputHeldOutsideTheJobIsGivenUp) {
    const auto result = run_probe({}, {{L"PROBE_GIVE_OUTPUT", L"1"}, {L"PROBE_STDOUT", L"before"}});
    // The report gives the handle's value in decimal, and it is valid in this process. It is
    // closed before the checks on the result, so that one of them ending the test early does not
    // leak it.
    const uintptr_t copy = std::stoull(one(read_fields(report()), "output_copy"));
    ASSERT_NE(copy, 0u);
    CloseHandle(reinterpret_cast<HANDLE>(copy));
    ASSERT_TRUE(result.started);
    EXPECT_TRUE(result.output_held);
    EXPECT_EQ(result.out, "before");
    EXPECT_EQ(result.exit_code, 0u);
}

// Far more than a pipe buffer on both streams, written alternately: a reader that drained
// one stream before the other would leave the child blocked.
TEST_F(SupportTest, LargeInterleavedOutputDoesNotBlock) {
    // 8000 characters repeated 200 times make 1,600,000 bytes on each stream. The repeat count is
    // separate because one environment variable holds at most 32,767 characters.
    const std::wstring out_text(8000, L'o');
    const std::wstring err_text(8000, L'e');
    const auto result = run_probe(
        {}, {{L"PROBE_STDOUT", out_text}, {L"PROBE_STDERR", err_text}, {L"PROBE_REPEAT", L"200"}});
    ASSERT_TRUE(result.started);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.out, std::string(8000 * 200, 'o'));
    EXPECT_EQ(result.err, std::string(8000 * 200, 'e'));
}

TEST_F(SupportTest, ExactCommandLineReachesTheChild) {
    // Written by hand, since join_command_line would put single spaces between arguments. After
    // the path come the arguments plain, a b, a\q" x and two backslashes. In the third, two
    // backslashes before a quote give one backslash and open a quoted part, and the later \" is a
    // literal quote. The final pair stays two, as no quote follows it. The double space and the
    // tab would reveal a line that was rebuilt on the way.
    const std::wstring line = L"\"" + probe_path() + L"\"  plain \"a b\" a\\\\\"q\\\" x\"\t\\\\";
    ProcessOptions options;
    options.application = probe_path();
    options.command_line = line;
    options.environment = {{L"PROBE_REPORT", report().wstring()}};
    ASSERT_TRUE(run_process(options).started);
    const auto report = read_fields(this->report());
    EXPECT_EQ(one(report, "command_line"), utf8(line));
    int count = 0;
    wchar_t** expected = CommandLineToArgvW(line.c_str(), &count);
    ASSERT_NE(expected, nullptr);
    const auto shell_argv = all(report, "shell_argv");
    // An ASSERT, because the loop below indexes shell_argv up to count.
    ASSERT_EQ(shell_argv.size(), static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(shell_argv[i], utf8(expected[i])) << i;
    // CommandLineToArgvW returns the array and its strings as one block, so a single LocalFree
    // releases everything.
    LocalFree(expected);
}

// Quoting by the helpers round-trips through the child's runtime and through the shell's
// parser alike, empty arguments included.
TEST_F(SupportTest, QuotedArgumentsRoundTrip) {
    const std::vector<std::wstring> arguments{L"",
                                              L"a b",
                                              L"a\"b",
                                              L"a\\\"b",
                                              L"a b\\",
                                              L"a\\ b",
                                              L"C:\\dir\\",
                                              L"\\\\server",
                                              L"tab\there",
                                              L"line\nfeed",
                                              L"v\vtab",
                                              L"\"\"",
                                              L"\\\\\"",
                                              L"trailing\\\\",
                                              L"\u00e9t\u00e9 \u4e2d",
                                              L"\U0001F600",
                                              std::wstring(1, wchar_t(0xD800)) + L"lone"};
    const auto result = run_probe(arguments);
    ASSERT_TRUE(result.started);
    const auto report = read_fields(this->report());
    const auto argv = all(report, "argv");
    const auto shell_argv = all(report, "shell_argv");
    // One more than was passed, for the program path in argv[0].
    ASSERT_EQ(argv.size(), arguments.size() + 1);
    ASSERT_EQ(shell_argv.size(), arguments.size() + 1);
    EXPECT_EQ(one(report, "argc"), std::to_string(arguments.size() + 1));
    EXPECT_EQ(argv[0], utf8(probe_path()));
    for (size_t i = 0; i < arguments.size(); ++i) {
        EXPECT_EQ(argv[i + 1], utf8(arguments[i])) << i;
        EXPECT_EQ(shell_argv[i + 1], utf8(arguments[i])) << i;
    }
}

TEST_F(SupportTest, EnvironmentChangesApply) {
    // Set in this process, because the changes given to the probe are applied on top of the
    // environment it inherits.
    SetEnvironmentVariableW(L"SUPPORT_TEST_INHERITED", L"kept");
    SetEnvironmentVariableW(L"SUPPORT_TEST_REMOVED", L"gone");
    // The name is in lower case on purpose: Windows ignores case in variable names, so the removal
    // must match the upper-case variable set above.
    const auto result = run_probe({}, {{L"support_test_removed", std::nullopt},
                                       {L"SUPPORT_TEST_EMPTY", L""},
                                       {L"SUPPORT_TEST_SET", L"v=1 \u00e9"}});
    // Undone before the first check, so a failure that ends the test cannot leave the variables to
    // later tests in this process.
    SetEnvironmentVariableW(L"SUPPORT_TEST_INHERITED", nullptr);
    SetEnvironmentVariableW(L"SUPPORT_TEST_REMOVED", nullptr);
    ASSERT_TRUE(result.started);
    const auto env = all(read_fields(report()), "env");
    auto has = [&](const std::string& entry) {
        return std::find(env.begin(), env.end(), entry) != env.end();
    };
    EXPECT_TRUE(has("SUPPORT_TEST_INHERITED=kept"));
    // An empty value must arrive as a variable that exists, unlike the removed one.
    EXPECT_TRUE(has("SUPPORT_TEST_EMPTY="));
    EXPECT_TRUE(has("SUPPORT_TEST_SET=v=1 \xc3\xa9"));
    // rfind with position 0 can match only at the start of the entry, so it tests for a prefix
    // without searching further.
    for (const auto& entry : env)
        EXPECT_NE(entry.rfind("SUPPORT_TEST_REMOVED=", 0), 0u) << entry;
}

TEST_F(SupportTest, CurrentDirectoryAndStandardInput) {
    // Both runs write the same report path. The second report must replace the first: if it were
    // appended, one() would find two values and fail.
    for (const bool pipe : {false, true}) {
        ProcessOptions options;
        options.application = probe_path();
        options.command_line = L"probe";
        options.current_directory = dir_.wstring();
        options.stdin_pipe = pipe;
        options.environment = {{L"PROBE_REPORT", report().wstring()}};
        ASSERT_TRUE(run_process(options).started);
        const auto report = read_fields(this->report());
        EXPECT_EQ(one(report, "cwd"), utf8(dir_.wstring()));
        EXPECT_EQ(one(report, "stdin"), pipe ? "pipe" : "char");
    }
}

TEST_F(SupportTest, TimeOutEndsTheProcess) {
    ProcessOptions options;
    options.application = probe_path();
    options.command_line = L"probe";
    // Ten minutes of sleep against a limit of 300 ms, so the probe cannot end by itself before the
    // time-out.
    options.environment = {{L"PROBE_SLEEP_MS", L"600000"}};
    options.timeout_ms = 300;
    const auto result = run_process(options);
    ASSERT_TRUE(result.started);
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(result.exit_code, test_support::timeout_exit_code);
}

// The driver passes our pipes on to the probe it starts; both must be ended, or the pipes
// would never close.
TEST_F(SupportTest, TimeOutEndsWhatTheProcessStarted) {
    std::string request = test_support::format_field("application", utf8(probe_path()));
    request += test_support::format_field("command_line", "probe");
    request += test_support::format_field("set", "PROBE_REPORT=" + utf8(report().wstring()));
    request += test_support::format_field("set", "PROBE_SLEEP_MS=600000");
    // The two seconds must cover starting the driver, starting the probe and writing the report,
    // since the probe's id is read from that report afterwards.
    const auto driver = run_driver(request, 2000);
    EXPECT_TRUE(driver.timed_out);
    const DWORD probe_id = std::stoul(one(read_fields(report()), "pid"));
    // An ended process can still be opened while someone holds a handle to it, so opening it
    // proves nothing. Failure to open means it is gone; otherwise a wait of zero milliseconds must
    // find it already signalled. Waiting needs no right but SYNCHRONIZE.
    HANDLE probe = OpenProcess(SYNCHRONIZE, FALSE, probe_id);
    if (probe) {
        EXPECT_EQ(WaitForSingleObject(probe, 0), WAIT_OBJECT_0);
        CloseHandle(probe);
    }
}

TEST_F(SupportTest, MissingProgramIsNotStarted) {
    ProcessOptions options;
    options.application = (dir_ / "missing.exe").wstring();
    options.command_line = L"missing";
    const auto result = run_process(options);
    EXPECT_FALSE(result.started);
    // The directory exists and only the file is missing, so the error is "file not found" and not
    // "path not found".
    EXPECT_EQ(result.error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(SupportTest, ProbeDismissesTheSplashFeedbackFile) {
    wchar_t temp[MAX_PATH + 1];
    // GetTempPathW fills the buffer and returns the length without the terminator, both before the
    // string is built from them. The path ends in a backslash, which is stripped so that the name
    // below is joined with exactly one and matches the probe's path as text.
    std::wstring directory(temp, GetTempPathW(MAX_PATH + 1, temp));
    while (directory.back() == L'\\')
        directory.pop_back();
    // The number in the name must equal the parent id passed to the probe below, from which it
    // works out the path.
    const fs::path feedback = directory + L"\\onefile_987654_splash_feedback.tmp";
    write_bytes(feedback, "");
    const auto result =
        run_probe({}, {{L"MORLIX_ONEFILE_PARENT", L"987654"}, {L"PROBE_DISMISS_SPLASH", L"1"}});
    ASSERT_TRUE(result.started);
    EXPECT_FALSE(fs::exists(feedback));
    const auto report = read_fields(this->report());
    EXPECT_EQ(one(report, "splash_feedback_path"), utf8(feedback.wstring()));
    EXPECT_EQ(one(report, "splash_feedback_present"), "1");
    EXPECT_EQ(one(report, "splash_feedback_deleted"), "1");
}

// The report appears before the probe waits, and the held file cannot be opened meanwhile.
TEST_F(SupportTest, ProbeHoldsAFileUntilReleased) {
    const fs::path held = dir_ / "held.bin";
    const fs::path release = dir_ / "release";
    test_support::ProcessResult result;
    // run_process returns only after the probe ends, and the probe waits for the release file, so
    // the run needs its own thread. result belongs to that thread until the join.
    std::thread runner([&] {
        result = run_probe({}, {{L"PROBE_HOLD_FILE", held.wstring()},
                                {L"PROBE_WAIT_FOR", release.wstring()},
                                {L"PROBE_EXIT_CODE", L"7"}});
    });
    while (!fs::exists(report()))
        Sleep(10);
    // This open shares reading and writing, so a refusal comes from the way the probe holds the
    // file, not from an exclusive request made here.
    HANDLE reader = CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    // Read at once, before writing the release file can overwrite the thread's last error.
    const DWORD error = GetLastError();
    // Released and joined before any check: a failed ASSERT in between would leave the probe
    // waiting and destroy a joinable thread, which terminates the program.
    write_bytes(release, "");
    runner.join();
    EXPECT_EQ(reader, INVALID_HANDLE_VALUE);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(one(read_fields(report()), "hold_file_opened"), "1");
    EXPECT_EQ(result.exit_code, 7u);
}

TEST_F(SupportTest, DriverRunsARequestFile) {
    // The line feed inside the quoted argument makes format_field choose the hex form, so the
    // driver's decoding is exercised too. The find below confirms that this form was used.
    const std::string line = utf8(L"\"" + probe_path() + L"\" \"two\nlines\" x");
    std::string request = test_support::format_field("application", utf8(probe_path()));
    request += test_support::format_field("command_line", line);
    request += test_support::format_field("set", "PROBE_REPORT=" + utf8(report().wstring()));
    request += test_support::format_field("set", "PROBE_STDOUT=hello");
    request += test_support::format_field("set", "PROBE_STDERR=oops");
    request += test_support::format_field("set", "PROBE_EXIT_CODE=0xC0000005");
    // Set and then unset under the same name: the later line must win, so the probe may not see
    // the variable.
    request += test_support::format_field("set", "DRIVER_TEST_GONE=1");
    request += test_support::format_field("unset", "DRIVER_TEST_GONE");
    request += test_support::format_field("cwd", utf8(dir_.wstring()));
    request += test_support::format_field("stdin", "pipe");
    request += test_support::format_field("timeout_ms", "60000");
    request += test_support::format_field("stdout", utf8((dir_ / "out").wstring()));
    request += test_support::format_field("stderr", utf8((dir_ / "err").wstring()));
    request += test_support::format_field("result", utf8((dir_ / "result").wstring()));
    request += test_support::format_field("progress", utf8((dir_ / "progress").wstring()));
    EXPECT_NE(request.find("command_line_hex="), std::string::npos);

    const auto driver = run_driver(request);
    ASSERT_TRUE(driver.started);
    // The driver's own exit code says that the request was carried out; the probe's code is in the
    // result file.
    EXPECT_EQ(driver.exit_code, 0u) << driver.err;

    const auto result = read_fields(dir_ / "result");
    EXPECT_EQ(one(result, "started"), "1");
    // 0xC0000005 as an unsigned decimal number; read as signed it would be negative.
    EXPECT_EQ(one(result, "exit_code"), "3221225477");
    EXPECT_EQ(one(result, "timed_out"), "0");
    EXPECT_EQ(one(result, "output_held"), "0");
    // The whole file is compared, which fixes the order of the stages and rules out extra lines.
    EXPECT_EQ(read_bytes(dir_ / "progress"), "driver running\nstarted\nended\noutput closed\n");
    EXPECT_EQ(read_bytes(dir_ / "out"), "hello");
    EXPECT_EQ(read_bytes(dir_ / "err"), "oops");
    const auto report = read_fields(this->report());
    EXPECT_EQ(one(report, "command_line"), line);
    // Ties the two files together: the process the driver reports on is the one that wrote the
    // report.
    EXPECT_EQ(one(report, "pid"), one(result, "process_id"));
    EXPECT_EQ(one(report, "cwd"), utf8(dir_.wstring()));
    EXPECT_EQ(one(report, "stdin"), "pipe");
    for (const auto& entry : all(report, "env"))
        EXPECT_NE(entry.rfind("DRIVER_TEST_GONE=", 0), 0u);
}

TEST_F(SupportTest, DriverRefusesBadRequests) {
    // Four kinds of mistake: a line without an equals sign, a request with no command line, an
    // unknown key, and a hex value with characters that are not hex digits.
    for (const std::string request : {"command_line", "application=x\n",
                                      "bogus=1\ncommand_line=x\n", "command_line_hex=zz\n"}) {
        const auto driver = run_driver(request);
        ASSERT_TRUE(driver.started);
        EXPECT_EQ(driver.exit_code, 2u) << request;
        EXPECT_NE(driver.err.find("onefile-test-driver:"), std::string::npos) << request;
    }
}

TEST(TextTest, Utf16RoundTripKeepsLoneSurrogates) {
    // In the last sample the first unit stands alone and the other two form the pair for U+10FFFF,
    // so the encoder must not join the first two. It gives ed af bf, then f4 8f bf bf.
    const std::u16string samples[] = {u"",
                                      u"plain",
                                      u"\u00e9\u4e2d\U0001F600",
                                      std::u16string{0xD800},
                                      std::u16string{0xDC00, u'x'},
                                      std::u16string{0xDBFF, 0xDBFF, 0xDFFF}};
    for (const auto& sample : samples) {
        const std::string encoded = test_support::utf8_from_utf16<char16_t>(sample);
        EXPECT_EQ(test_support::utf16_from_utf8<char16_t>(encoded), sample);
    }
    EXPECT_EQ(test_support::utf8_from_utf16<char16_t>(u"\U0001F600"), "\xf0\x9f\x98\x80");
    // None of the three bytes can start a sequence: ff is above f4, c0 is below c2, and 80 is a
    // continuation byte. Each is replaced on its own and decoding resumes at the next byte, so z
    // survives.
    EXPECT_EQ(test_support::utf16_from_utf8<char16_t>("a\xff\xc0\x80z"), u"a\ufffd\ufffd\ufffdz");
}

TEST(TextTest, FieldsRoundTripAnyBytes) {
    // The explicit length 5 keeps the zero byte and the x after it. Values with control characters
    // travel as hex: "cr\r" becomes k_hex=63720d, whereas a plain carriage return at the end of
    // the line would be stripped by the parser. "a=b=c" stays plain and is split at the first
    // equals sign after the key.
    const std::string values[] = {"",           "plain text", "a=b=c", std::string("nul\0x", 5),
                                  "line\nfeed", "cr\r",       "tab\t", "\x7f",
                                  "\xc3\xa9"};
    std::string text;
    for (const auto& value : values)
        text += test_support::format_field("k", value);
    const auto fields = test_support::parse_fields(text);
    ASSERT_TRUE(fields);
    ASSERT_EQ(fields->size(), std::size(values));
    for (size_t i = 0; i < fields->size(); ++i) {
        EXPECT_EQ((*fields)[i].key, "k");
        EXPECT_EQ((*fields)[i].value, values[i]) << i;
    }
    // One bad line rejects the whole text: here a line without an equals sign, and below an odd
    // number of hex digits.
    EXPECT_FALSE(test_support::parse_fields("no equals sign\n"));
    EXPECT_FALSE(test_support::parse_fields("k_hex=abc\n"));
}

} // namespace
