#include "process.h"

#include <mutex>

namespace test_support {
namespace {

// Inheritable handles exist only while this lock is held, so a child started by another
// thread never inherits the pipe ends of this one (which would keep them from closing).
std::mutex creation_lock;

class Handle {
  public:
    Handle() = default;
    explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        reset();
    }
    HANDLE get() const {
        return handle_;
    }
    HANDLE* out() {
        reset();
        return &handle_;
    }
    void reset() {
        if (handle_)
            CloseHandle(handle_);
        handle_ = nullptr;
    }

  private:
    HANDLE handle_ = nullptr;
};

bool same_name(const std::wstring& entry, const std::wstring& name) {
    // A name may itself start with "=" (the per-drive directories): look past it.
    const size_t equals = entry.find(L'=', 1);
    return equals == name.size() &&
           CompareStringOrdinal(entry.c_str(), static_cast<int>(equals), name.c_str(),
                                static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
}

std::wstring environment_block(const std::vector<EnvironmentChange>& changes) {
    std::vector<std::wstring> entries;
    wchar_t* strings = GetEnvironmentStringsW();
    for (const wchar_t* p = strings; *p; p += wcslen(p) + 1)
        entries.emplace_back(p);
    FreeEnvironmentStringsW(strings);
    for (const EnvironmentChange& change : changes) {
        std::erase_if(entries, [&](const std::wstring& e) { return same_name(e, change.name); });
        if (change.value)
            entries.push_back(change.name + L"=" + *change.value);
    }
    std::wstring block;
    for (const std::wstring& entry : entries) {
        block += entry;
        block += L'\0';
    }
    block += L'\0';
    return block;
}

struct PipeReader {
    HANDLE pipe;
    std::string* into;
};

DWORD WINAPI read_all(void* parameter) {
    const PipeReader& reader = *static_cast<PipeReader*>(parameter);
    char buffer[65536];
    DWORD count = 0;
    while (ReadFile(reader.pipe, buffer, sizeof buffer, &count, nullptr) && count > 0)
        reader.into->append(buffer, count);
    return 0;
}

// How long a pipe may stay open once every process of the job has ended.
constexpr DWORD output_grace_ms = 5000;

// Called when every process of the job has ended: what they wrote is in the pipe already,
// and only its end can still be missing, when a process the job does not reach holds a
// copy of the writing end. Such a read is cancelled after the grace period (again, should
// the cancel land between two reads). Returns false when it had to be.
bool finish_reading(HANDLE thread) {
    if (WaitForSingleObject(thread, output_grace_ms) != WAIT_TIMEOUT)
        return true;
    do
        CancelSynchronousIo(thread);
    while (WaitForSingleObject(thread, 100) == WAIT_TIMEOUT);
    return false;
}

void report_stage(const ProcessOptions& options, const char* stage) {
    if (options.on_stage)
        options.on_stage(stage);
}

} // namespace

ProcessResult run_process(const ProcessOptions& options) {
    ProcessResult result;
    Handle out_read, out_write, err_read, err_write, in_read, in_write, job;
    PROCESS_INFORMATION info{};
    {
        std::lock_guard lock(creation_lock);
        SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
        if (!CreatePipe(out_read.out(), out_write.out(), &inheritable, 0) ||
            !CreatePipe(err_read.out(), err_write.out(), &inheritable, 0)) {
            result.error = GetLastError();
            return result;
        }
        SetHandleInformation(out_read.get(), HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(err_read.get(), HANDLE_FLAG_INHERIT, 0);
        if (options.stdin_pipe) {
            CreatePipe(in_read.out(), in_write.out(), &inheritable, 65536);
            DWORD written = 0;
            if (!options.stdin_text.empty())
                WriteFile(in_write.get(), options.stdin_text.data(),
                          static_cast<DWORD>(options.stdin_text.size()), &written, nullptr);
            in_write.reset();
        } else {
            *in_read.out() = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         &inheritable, OPEN_EXISTING, 0, nullptr);
        }

        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = in_read.get();
        startup.hStdOutput = options.no_stdout ? nullptr : out_write.get();
        startup.hStdError = options.no_stderr ? nullptr : err_write.get();

        std::wstring environment;
        if (!options.environment.empty())
            environment = environment_block(options.environment);
        // Wine now and then fails a start with ERROR_INTERNAL_ERROR while other processes
        // are being created or killed; nothing of the program has run then, so it is
        // started again.
        bool created = false;
        for (int attempt = 0; attempt < 5 && !created; ++attempt) {
            std::wstring command_line = options.command_line;
            created = CreateProcessW(
                options.application.empty() ? nullptr : options.application.c_str(),
                command_line.data(), nullptr, nullptr, TRUE,
                CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT,
                environment.empty() ? nullptr : environment.data(),
                options.current_directory.empty() ? nullptr : options.current_directory.c_str(),
                &startup, &info);
            if (!created) {
                result.error = GetLastError();
                if (result.error != ERROR_INTERNAL_ERROR)
                    return result;
                Sleep(200);
            }
        }
        if (!created)
            return result;
        result.error = 0;
        out_write.reset();
        err_write.reset();
        in_read.reset();
    }
    Handle process(info.hProcess), thread(info.hThread);
    result.started = true;
    result.process_id = info.dwProcessId;

    if (!options.no_job) {
        *job.out() = CreateJobObjectW(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                sizeof limits);
        AssignProcessToJobObject(job.get(), process.get());
    }

    PipeReader out_reader{out_read.get(), &result.out}, err_reader{err_read.get(), &result.err};
    Handle out_thread(CreateThread(nullptr, 0, read_all, &out_reader, 0, nullptr));
    Handle err_thread(CreateThread(nullptr, 0, read_all, &err_reader, 0, nullptr));
    report_stage(options, "started");
    ResumeThread(thread.get());

    if (!options.terminate_when.empty()) {
        const DWORD started = GetTickCount();
        while (WaitForSingleObject(process.get(), 20) == WAIT_TIMEOUT &&
               (options.timeout_ms == INFINITE || GetTickCount() - started < options.timeout_ms)) {
            if (GetFileAttributesW(options.terminate_when.c_str()) != INVALID_FILE_ATTRIBUTES) {
                TerminateProcess(process.get(), terminated_exit_code);
                break;
            }
        }
    }
    if (WaitForSingleObject(process.get(), options.timeout_ms) != WAIT_OBJECT_0) {
        result.timed_out = true;
        TerminateProcess(process.get(), timeout_exit_code);
        WaitForSingleObject(process.get(), INFINITE);
    }
    GetExitCodeProcess(process.get(), &result.exit_code);
    if (job.get())
        TerminateJobObject(job.get(), timeout_exit_code);
    report_stage(options, "ended");
    const bool out_closed = finish_reading(out_thread.get());
    const bool err_closed = finish_reading(err_thread.get());
    result.output_held = !out_closed || !err_closed;
    report_stage(options, "output closed");
    return result;
}

std::wstring module_path() {
    std::wstring path(32768, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return path;
}

std::wstring module_directory() {
    std::wstring path = module_path();
    return path.substr(0, path.rfind(L'\\'));
}

} // namespace test_support
