#pragma once
#include <windows.h>

namespace bootstrap {

void launch_child();
// The bootstrap's full path, quoted, and the rest of its own command line after the program
// name, unchanged.
void build_child_command_line(const wchar_t* own_command_line);
DWORD supervise_child();
BOOL WINAPI on_console_control(DWORD event);

// Observation and set-up points for tests.
const wchar_t* child_command_line_text();
void clear_child_command_line();
void adopt_child_process(HANDLE process);
HANDLE current_child_process();

} // namespace bootstrap
