#pragma once
// Helpers of the toolkit's tests: running onefile-pack and onefile-build, laying out
// application folders, and checking the tools' one-line errors.
#include "harness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

namespace toolkit {

namespace fs = std::filesystem;

inline harness::HostResult run_tool(const char* tool, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), (harness::bin_dir() / tool).string());
    return harness::run_host(arguments);
}

inline harness::HostResult pack(std::vector<std::string> arguments) {
    return run_tool("onefile-pack", std::move(arguments));
}

inline harness::HostResult build(std::vector<std::string> arguments) {
    return run_tool("onefile-build", std::move(arguments));
}

// Writes every file of the tree below root ("/" separators), creating its folders.
inline void write_tree(const fs::path& root, const harness::Tree& tree) {
    for (const auto& [name, content] : tree) {
        const fs::path path = root / name;
        fs::create_directories(path.parent_path());
        harness::write_file(path, content);
    }
}

// The list line of a file: "<size> <checksum> <name>".
inline std::string list_line(const std::string& content, const std::string& name) {
    char checksum[16];
    std::snprintf(checksum, sizeof checksum, "%08x", harness::entry_checksum(content));
    return std::to_string(content.size()) + " " + checksum + " " + name + "\n";
}

// The run failed with the exit status, one line on standard error from the tool, holding
// every fragment.
inline testing::AssertionResult failed_with(const harness::HostResult& result, int status,
                                            const char* tool,
                                            std::initializer_list<std::string> fragments) {
    auto failure = testing::AssertionFailure();
    if (result.status != status) {
        return failure << "status " << result.status << " instead of " << status
                       << "; stderr: " << result.err;
    }
    const std::string prefix = std::string(tool) + ": error: ";
    if (result.err.rfind(prefix, 0) != 0 || result.err.find('\n') != result.err.size() - 1) {
        return failure << "not one \"" << prefix << "\" line: " << result.err;
    }
    for (const std::string& fragment : fragments) {
        if (result.err.find(fragment) == std::string::npos) {
            return failure << "\"" << fragment << "\" missing from: " << result.err;
        }
    }
    return testing::AssertionSuccess();
}

} // namespace toolkit
