/*
 * Packs an application folder into one container file and words the reasons for turning down an
 * output or main file name. The two problem functions look at the command line's values and return
 * text instead of throwing. pack_tree takes the file list from scan_tree, main file first, and
 * reads each file twice: once for the checksum that begin_entry wants up front, once to hand the
 * content to the writer. Both reads must agree in size and checksum, or the run throws and removes
 * its partial output.
 */
#include "tools/archive/pack.h"

#include "tools/base/platform.h"
#include "tools/image/image.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace tools {
namespace {

namespace fs = std::filesystem;

// 4 MiB (4,194,304 bytes): a 10 MiB file is read as 4, 4 and 2 MiB. It must not be zero, as reads
// of no bytes would never reach the end of the file.
constexpr std::size_t read_chunk_size = 4 << 20;

// Reads the whole file in chunks, handing each to consume; the byte count must stay the
// one the tree scan saw.
template <typename Consume>
void read_file(const TreeFile& file, std::vector<char>& buffer, Consume consume) {
    std::ifstream in(file.source, std::ios::binary);
    if (!in) {
        throw std::runtime_error(file.source.string() +
                                 ": cannot be read: " + std::strerror(errno));
    }
    std::uint64_t total = 0;
    // The short read at the end of the file sets the stream's fail bit and ends the loop, so its
    // bytes are still consumed below. An empty file makes one call to consume, with a count of 0.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        auto count = static_cast<std::size_t>(in.gcount());
        total += count;
        // Stops before consume sees the surplus: the entry was begun with file.size, so the writer
        // must not be given more than that. The size check after the loop then reports the growth.
        if (total > file.size) {
            break;
        }
        consume(buffer.data(), count);
    }
    if (in.bad()) {
        throw std::runtime_error(file.source.string() + ": read error: " + std::strerror(errno));
    }
    if (total != file.size) {
        throw std::runtime_error(file.source.string() + ": changed size while it was packed");
    }
}

// Starts hand the main file to CreateProcessW, which would run a batch file through cmd.exe
// with the application's arguments: only a program is started as itself.
void check_main_program(const TreeFile& main, const std::string& given_name) {
    const MappedFile file(main.source);
    if (auto problem = program_problem(file.bytes())) {
        throw std::runtime_error("main file " + in_quotes(path_from_utf8(given_name)) +
                                 " is not a Windows program (" + *problem + ")");
    }
}

// Whether path lies below folder, both made absolute with links resolved as far as they exist.
bool lies_inside(const fs::path& path, const fs::path& folder) {
    std::error_code error;
    const fs::path inner = fs::weakly_canonical(fs::absolute(path), error);
    const fs::path outer = fs::weakly_canonical(fs::absolute(folder), error);
    // For the folder /a/app, /a/app/out.bin gives "out.bin" and lies inside; /a/app2 gives
    // "../app2" and /a/app gives ".", so neither does. The result is empty when no relative path
    // exists, as between two drives.
    const fs::path relative = inner.lexically_relative(outer);
    return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code error;
    // Compares the files themselves, so a hard link under another name counts as the same file.
    // That needs both to exist; for an output not written yet, the resolved paths are compared
    // instead.
    if (fs::equivalent(a, b, error))
        return true;
    return fs::weakly_canonical(fs::absolute(a), error) ==
           fs::weakly_canonical(fs::absolute(b), error);
}

} // namespace

std::optional<std::string> output_problem(const fs::path& output, const fs::path& app_dir,
                                          const std::vector<NamedInput>& inputs) {
    const std::string named = "--output " + in_quotes(output);
    std::error_code error;
    if (fs::is_directory(output, error))
        return named + " is a folder; give the name of the file to write";
    // Made absolute first, because a bare "app.bin" has an empty parent path.
    const fs::path folder = fs::absolute(output).parent_path();
    if (!fs::is_directory(folder, error))
        return named + ": no such folder " + in_quotes(folder);
    if (!app_dir.empty() && lies_inside(output, app_dir))
        return named + " lies inside the application folder " + in_quotes(app_dir) +
               ", where the next pack of the folder would take it in; write it elsewhere";
    for (const NamedInput& input : inputs) {
        if (same_file(output, input.path))
            return named + " is the same file as " + input.option + " " + in_quotes(input.path);
    }
    return std::nullopt;
}

std::optional<std::string> main_option_problem(const fs::path& app_dir, const std::string& main) {
    if (main.empty())
        return "--main \"\" names no file; give the main file's name relative to the "
               "application folder";
    const fs::path given = path_from_utf8(main);
    // On Windows "\app.exe" and "C:app.exe" are not absolute yet have a root, so both tests are
    // needed. Whether a relative name is a file in the folder is left to scan_tree.
    if (!given.is_absolute() && !given.has_root_path())
        return std::nullopt;
    std::string hint;
    if (lies_inside(given, app_dir)) {
        std::error_code error;
        const fs::path relative =
            fs::weakly_canonical(fs::absolute(given), error)
                .lexically_relative(fs::weakly_canonical(fs::absolute(app_dir), error));
        // With the folder /srv/app, --main /srv/app/bin/run.exe gets the hint "bin/run.exe".
        hint = ": give --main " + in_quotes(relative.generic_string());
    }
    return "--main " + in_quotes(given) + " is not relative to the application folder " +
           in_quotes(app_dir) + hint;
}

PackSummary pack_tree(const PackOptions& options) {
    auto start = std::chrono::steady_clock::now();
    std::vector<TreeFile> files = scan_tree(options.app_dir, options.main, options.tree);
    // scan_tree puts the main file first and throws when it is not there, so front() exists.
    // Checked before the partial file is created.
    check_main_program(files.front(), options.main);
    PackSummary summary;
    summary.files = files.size();
    for (const TreeFile& file : files) {
        summary.bytes_in += file.size;
    }

    fs::path partial = options.output;
    // Appends to the file name, so "app.bin" becomes "app.bin.partial" in the same folder and the
    // rename does not have to cross volumes.
    partial += ".partial";
    try {
        ContainerWriter writer(partial, options.compression);
        if (options.on_progress) {
            options.on_progress(0, summary.bytes_in);
            // The callback refers to options and summary, which both outlive the writer.
            writer.on_progress(
                [&](std::uint64_t consumed) { options.on_progress(consumed, summary.bytes_in); });
        }
        std::vector<char> buffer(read_chunk_size);
        for (const TreeFile& file : files) {
            std::uint32_t crc = 0;
            read_file(file, buffer, [&](const char* data, std::size_t size) {
                crc = crc32_update(crc, data, size);
            });
            writer.begin_entry(file.name, file.size, entry_checksum(crc));
            std::uint32_t written_crc = 0;
            read_file(file, buffer, [&](const char* data, std::size_t size) {
                written_crc = crc32_update(written_crc, data, size);
                writer.write_content(data, size);
            });
            // An edit that keeps the size passes read_file's count. The entry already carries the
            // first read's checksum, so differing content has to end the run.
            if (written_crc != crc) {
                throw std::runtime_error(file.source.string() + ": changed while it was packed");
            }
        }
        summary.bytes_out = writer.finish();
        fs::rename(partial, options.output);
    } catch (...) {
        // The writer is destroyed before this handler runs. A failed removal is ignored so that
        // the error which stopped the packing is the one rethrown.
        std::error_code ignored;
        fs::remove(partial, ignored);
        throw;
    }
    summary.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return summary;
}

std::string describe(const PackSummary& summary) {
    // With no input bytes the division would give infinity or NaN.
    double ratio =
        summary.bytes_in == 0 ? 0.0 : static_cast<double>(summary.bytes_out) / summary.bytes_in;
    char text[256];
    std::snprintf(text, sizeof text,
                  "%llu files, %llu bytes in, %llu bytes out, ratio %.3f, %.1f s",
                  static_cast<unsigned long long>(summary.files),
                  static_cast<unsigned long long>(summary.bytes_in),
                  static_cast<unsigned long long>(summary.bytes_out), ratio, summary.seconds);
    return text;
}

} // namespace tools
