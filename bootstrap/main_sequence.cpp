#include "bootstrap/main_sequence.h"

#include "base/report.h"
#include "bootstrap/dialog_title.h"
#include "bootstrap/launch.h"
#include "paths/directories.h"
#include "paths/environment.h"
#include "paths/expand.h"
#include "paths/program.h"
#include "paths/releases.h"
#include "payload/attached.h"
#include "payload/seal.h"
#include "payload/stream.h"
#include "payload/unpack.h"
#include "splash/window.h"

#include <cstdlib>
#include <onefile/format.h>

namespace bootstrap {

namespace format = onefile::format;

namespace {

// Every library loaded from here on, by this code or by the system's own code on its behalf
// (user32 loads the theme library when a window is made, COM loads servers), comes from the
// system folder alone: never from the executable's folder, which is where it was downloaded
// to, beside anything else downloaded there. Windows 7 has the call only with an update, so
// it is looked up rather than imported, which would stop the image from loading there.
void load_libraries_from_the_system_folder_only() {
    using SetDefaultDllDirectoriesCall = BOOL(WINAPI*)(DWORD);
    auto call = reinterpret_cast<SetDefaultDllDirectoriesCall>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories")));
    if (call) {
        call(LOAD_LIBRARY_SEARCH_SYSTEM32);
    }
    // Without the call, this at least takes the current directory out of the search.
    SetDllDirectoryW(L"");
}

} // namespace

DWORD run_bootstrap() {
    load_libraries_from_the_system_folder_only();
    if (payload::attached().options & onefile::format::option_error_dialog) {
        base::show_failures_in_dialog(error_dialog_title);
    }

    // Values memoised by a bootstrap further up the process tree must not leak into this
    // one's expansions, and {PID} must name this process from now on.
    paths::unset_environment_value(format::start_time_variable);
    paths::unset_environment_value(format::time_us_variable);
    paths::unset_environment_value(format::random_variable);
    paths::set_environment_integer(format::parent_variable,
                                   static_cast<long>(GetCurrentProcessId()));

    const wchar_t* spec = payload::attached().target_directory_spec;
    bool expanded = paths::expand_path_spec(paths::target_directory(), spec, paths::path_capacity);
    // A failed expansion may have left nothing to resolve, and the system refuses an empty
    // path: resolving it anyway would end the process before the failure is reported.
    if (expanded) {
        paths::make_target_directory_absolute();
        // Before the first check, so that the folder the checks judge cannot be renamed away
        // or swapped for a link, and no start of a newer release removes it while this one
        // fills it.
        paths::hold_target_directory();
        if (payload::attached().options & onefile::format::option_sealed) {
            payload::begin_sealing();
        }
        // The files the entry index names are checksummed on other threads from here on;
        // they only read, so nothing changes order on disk.
        payload::start_index_checks();
        paths::hold_release_folder(payload::attached().keep_releases);
    }
    // The splash goes up before anything slow happens, even before the expansion result
    // is acted on; its window is made on a thread of its own while this one unpacks.
    splash::start_splash_screen();
    if (!expanded) {
        splash::wait_for_splash_screen();
        base::report_expansion_failure(spec);
    }

    if (!SetConsoleCtrlHandler(on_console_control, TRUE)) {
        base::stop_with_message("Error, failed to register signal handler.");
    }

    // With an entry index the files are checked first and the payload is decompressed
    // only as far as needed; without one, the whole stream is read.
    if (!payload::unpack_with_index()) {
        // The toolkit seals only images with an index of digests: without one, the image is
        // damaged.
        if (payload::sealing()) {
            payload::stop_decoding();
        }
        payload::open_payload_stream();
        payload::unpack_payload();
        payload::close_payload_stream();
    }

    paths::set_environment_value(format::directory_variable, paths::get_program_directory());
    paths::set_environment_value(format::original_argv0_variable,
                                 __argc > 0 && __wargv ? __wargv[0] : L"");

    splash::wait_for_splash_screen();
    launch_child();
    // Older releases go while the application runs, and only as long as it does.
    paths::start_removing_old_releases();
    DWORD code = supervise_child();
    paths::stop_removing_old_releases();
    return code;
}

} // namespace bootstrap
