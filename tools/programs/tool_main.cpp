// The entry point of every toolkit program: on Windows the UTF-16 command line reaches the
// program's body in UTF-8, as the Linux one does.
#include "tools/base/platform.h"

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    return tools::run_with_utf8_arguments(argc, argv, tools::run_tool);
}
#else
int main(int argc, char** argv) {
    return tools::run_tool(argc, argv);
}
#endif
