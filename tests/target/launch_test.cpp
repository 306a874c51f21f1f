// The child's command line, supervision and the console control handler against real child
// processes.
#include "bootstrap/launch.h"
#include "paths/program.h"
#include "splash/window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <windows.h>

namespace {

std::wstring child_line(const std::wstring& own_line) {
    bootstrap::build_child_command_line(own_line.c_str());
    return bootstrap::child_command_line_text();
}

std::wstring quoted_program() {
    return L"\"" + std::wstring(paths::get_program_path()) + L"\"";
}

// The program name is read off as the C runtime reads it, quoted parts anywhere in it hiding
// spaces, and the rest goes on unchanged.
TEST(ChildCommandLine, ProgramNameReplacedRestUnchanged) {
    const struct {
        const wchar_t* own;
        const wchar_t* rest;
    } cases[] = {
        {L"", L""},
        {L"b", L""},
        {L"b.exe a b", L" a b"},
        {L"b\tx", L"\tx"},
        {L"\"C:\\with space\\b.exe\" x", L" x"},
        {L"\"C:\\b.exe\"x y", L" y"},
        {L"C:\\Users\\me\\\"My Apps\"\\tool.exe a b", L" a b"},
        {L"\"C:\\My Apps\"\\tool.exe\t\"a b\"", L"\t\"a b\""},
        {L"\"unclosed quote", L""},
        {L"b --name \"\" --flag", L" --name \"\" --flag"},
        {L"b \"a\"\"b\" c", L" \"a\"\"b\" c"},
        {L"b \"\"\" x", L" \"\"\" x"},
        {L"b a\tb  ", L" a\tb  "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(child_line(c.own), quoted_program() + c.rest) << c.own;
    }
}

TEST(ChildCommandLine, LongerThan32766CharactersAborts) {
    // The rest after the program name, a space and one long argument, filling the line.
    const std::wstring longest = L" " + std::wstring(32766 - quoted_program().size() - 1, L'x');
    EXPECT_EXIT(exit(child_line(L"b" + longest) == quoted_program() + longest ? 0 : 1),
                ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            child_line(L"b" + longest + L"x");
            exit(0);
        },
        ::testing::ExitedWithCode(3), "");
}

// The probe child, asked through its environment to sleep and to exit with a code.
HANDLE start_child(DWORD sleep_ms, DWORD exit_code) {
    std::wstring probe = L"Z:" ONEFILE_PROBE_EXE;
    for (wchar_t& c : probe) {
        if (c == L'/') {
            c = L'\\';
        }
    }
    SetEnvironmentVariableW(L"PROBE_SLEEP_MS", std::to_wstring(sleep_ms).c_str());
    SetEnvironmentVariableW(L"PROBE_EXIT_CODE", std::to_wstring(exit_code).c_str());
    std::wstring line = L"probe";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    BOOL created = CreateProcessW(probe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                  nullptr, &startup, &process);
    SetEnvironmentVariableW(L"PROBE_SLEEP_MS", nullptr);
    SetEnvironmentVariableW(L"PROBE_EXIT_CODE", nullptr);
    if (!created) {
        return nullptr;
    }
    CloseHandle(process.hThread);
    return process.hProcess;
}

bool handle_is_open(HANDLE handle) {
    DWORD flags = 0;
    return GetHandleInformation(handle, &flags) != 0;
}

TEST(Supervision, ExitCodesPassThroughWhole) {
    for (DWORD code : {0ul, 1ul, 259ul, 0x80000000ul, 0xFFFFFFFFul}) {
        HANDLE child = start_child(0, code);
        ASSERT_NE(child, nullptr);
        bootstrap::adopt_child_process(child);
        EXPECT_EQ(bootstrap::supervise_child(), code);
        EXPECT_EQ(bootstrap::current_child_process(), nullptr);
        EXPECT_FALSE(handle_is_open(child)) << "closed when the loop returns";
    }
}

// Before a child is started (in a process of its own, where none has been), every event is
// left to the system's default handling, which ends the start.
TEST(ConsoleControl, BeforeTheChildStartsEventsAreLeftToTheSystem) {
    EXPECT_EXIT(
        {
            bool left = true;
            for (DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT}) {
                left = left && !bootstrap::on_console_control(event);
            }
            exit(left ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ConsoleControl, EventsThatDoNotEndTheChild) {
    HANDLE child = start_child(3000, 0);
    ASSERT_NE(child, nullptr);
    bootstrap::adopt_child_process(child);
    for (DWORD event : {3ul, 4ul, 7ul, 100ul}) {
        EXPECT_FALSE(bootstrap::on_console_control(event));
    }
    EXPECT_EQ(WaitForSingleObject(child, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    TerminateProcess(child, 7);
    EXPECT_EQ(bootstrap::supervise_child(), 7u);
}

TEST(ConsoleControl, ChildThatEndsWithinTheGraceIsNotTerminated) {
    HANDLE child = start_child(1000, 5);
    ASSERT_NE(child, nullptr);
    bootstrap::adopt_child_process(child);
    // Handled: the bootstrap goes on and passes on the child's own code.
    EXPECT_TRUE(bootstrap::on_console_control(CTRL_C_EVENT));
    EXPECT_EQ(WaitForSingleObject(child, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(handle_is_open(child)) << "the supervision loop's handle is its own";
    EXPECT_EQ(bootstrap::supervise_child(), 5u);
    // A second event finds no handle of its own left, waits for nothing and is handled.
    DWORD started = GetTickCount();
    EXPECT_TRUE(bootstrap::on_console_control(CTRL_BREAK_EVENT));
    EXPECT_LT(GetTickCount() - started, 1000u);
}

TEST(ConsoleControl, ChildThatOutlivesTheGraceIsEndedAsByCtrlC) {
    HANDLE child = start_child(30000, 9);
    ASSERT_NE(child, nullptr);
    bootstrap::adopt_child_process(child);
    DWORD started = GetTickCount();
    EXPECT_TRUE(bootstrap::on_console_control(CTRL_BREAK_EVENT));
    DWORD waited = GetTickCount() - started;
    EXPECT_GE(waited, 4900u);
    EXPECT_EQ(bootstrap::supervise_child(), static_cast<DWORD>(STATUS_CONTROL_C_EXIT));
}

// Closing the console ends the bootstrap whatever its handler returns: the child still has
// its grace, then the system's default handling goes on.
TEST(ConsoleControl, CloseGivesTheChildItsGraceThenLeavesTheRestToTheSystem) {
    HANDLE child = start_child(1000, 6);
    ASSERT_NE(child, nullptr);
    bootstrap::adopt_child_process(child);
    EXPECT_FALSE(bootstrap::on_console_control(CTRL_CLOSE_EVENT));
    EXPECT_EQ(WaitForSingleObject(child, 0), WAIT_OBJECT_0);
    EXPECT_EQ(bootstrap::supervise_child(), 6u);
}

TEST(Splash, PositionCentresInTheWorkArea) {
    const struct {
        RECT work;
        POINT expected;
    } cases[] = {
        {{0, 0, 1920, 1040}, {570, 370}},
        {{100, 50, 1380, 1074}, {350, 412}},
        {{0, 0, 699, 300}, {-40, 0}},
        {{0, 0, 0, 0}, {-390, -150}},
    };
    for (const auto& c : cases) {
        POINT position = splash::splash_position(c.work, 780, 300);
        EXPECT_EQ(position.x, c.expected.x);
        EXPECT_EQ(position.y, c.expected.y);
    }
}

} // namespace
