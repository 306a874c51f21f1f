#pragma once
#include <windows.h>

namespace bootstrap {

void launch_child();
void build_child_command_line();
void append_quoted_argument(const wchar_t* argument);
DWORD supervise_child();
BOOL WINAPI on_console_control(DWORD event);

// Observation and set-up points for tests.
const wchar_t* child_command_line_text();
void clear_child_command_line();
void adopt_child_process(HANDLE process);
HANDLE current_child_process();

} // namespace bootstrap
