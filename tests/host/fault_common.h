#pragma once
// Shared by the fault suite: the build variants every fault is tried with, bootstraps that
// unpack beside themselves (so that a write outside the target directory shows), a batch
// runner, a reference model of what the unpacker leaves on disk for any container, and the
// summary rows that scripts/fault_table.py turns into docs/faults.md.
//
// The summary: when ONEFILE_FAULT_REPORT names a file, each test appends one JSON line
// {"fault", "variant", "cases", "outcomes": {label: count}, "data_lost", "passed", "seconds",
// "note"}.
#include "harness.h"
#include "tests/support/text.h"

#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <map>
#include <memory>
#include <onefile/format.h>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fault {

using namespace harness;

// What the probe exits with, so that a run that reached the child is told from any other.
constexpr uint32_t probe_code = 0x5EED;

// puts and fprintf write through the runtime's text mode: a newline arrives as CR LF.
inline const std::string header_error = "Error, couldn't find attached data header.\r\n";
inline const std::string decode_error = "Error, couldn't decode attached data.\r\n";
inline std::string open_error(const std::string& windows_path) {
    return "Error, failed to open '" + windows_path + "' for writing.\r\n";
}

// ---------------------------------------------------------------- build variants

struct Variant {
    std::string name;
    std::vector<std::string> build_arguments;
};

// Every fault runs against the default build, which carries an entry index, and where it
// is cheap also against a build without one, which always reads the whole stream.
inline const std::vector<Variant>& variants() {
    static const std::vector<Variant> all{{"Index", {}}, {"NoIndex", {"--no-index"}}};
    return all;
}

inline void PrintTo(const Variant& variant, std::ostream* out) {
    *out << variant.name;
}

inline std::string variant_name(const testing::TestParamInfo<Variant>& info) {
    return info.param.name;
}

// ---------------------------------------------------------------- summary rows

inline std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Counts the cases of one fault by outcome; the row is written when the test ends.
class Summary {
  public:
    Summary(std::string fault, std::string variant)
        : fault_(std::move(fault)), variant_(std::move(variant)) {}
    Summary(const Summary&) = delete;
    Summary& operator=(const Summary&) = delete;
    ~Summary() {
        const char* path = std::getenv("ONEFILE_FAULT_REPORT");
        if (!path || !*path)
            return;
        std::string line = "{\"fault\": " + json_string(fault_) +
                           ", \"variant\": " + json_string(variant_) +
                           ", \"cases\": " + std::to_string(cases_) + ", \"outcomes\": {";
        bool first = true;
        for (const auto& [label, count] : outcomes_) {
            line += (first ? "" : ", ") + json_string(label) + ": " + std::to_string(count);
            first = false;
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        char elapsed[32];
        snprintf(elapsed, sizeof elapsed, "%.1f", seconds);
        line += "}, \"data_lost\": " + std::to_string(data_lost_) + ", \"passed\": " +
                (testing::Test::HasFailure() || std::uncaught_exceptions() > 0 ? "false" : "true") +
                ", \"seconds\": " + elapsed + ", \"note\": " + json_string(note_) + "}\n";
        // One write on a file opened for appending: rows of several tests never interleave.
        const int file = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (file >= 0) {
            [[maybe_unused]] const ssize_t written = write(file, line.data(), line.size());
            close(file);
        }
    }

    void count(const std::string& outcome, uint64_t cases = 1) {
        cases_ += cases;
        outcomes_[outcome] += cases;
    }
    // Files that a case left wrong after the start that should have repaired them.
    void lost(unsigned files) {
        data_lost_ += files;
    }
    void note(const std::string& text) {
        note_ += (note_.empty() ? "" : "; ") + text;
    }

  private:
    std::string fault_;
    std::string variant_;
    uint64_t cases_ = 0;
    std::map<std::string, uint64_t> outcomes_;
    unsigned data_lost_ = 0;
    std::string note_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// ---------------------------------------------------------------- isolated cases

// Bootstraps of the fault suite unpack into "target" beside their own executable, so one
// linked image serves any number of case folders, and anything written outside the target
// directory shows up as a stray entry in the case folder.
inline const std::string beside_program_spec = "{PROGRAM_DIR}\\target";

inline BuildOptions beside_program_build(const Variant& variant) {
    BuildOptions options;
    options.target_spec = beside_program_spec;
    options.extra_arguments = variant.build_arguments;
    return options;
}

struct CaseDir {
    fs::path dir;

    fs::path exe() const {
        return dir / "boot.exe";
    }
    fs::path target() const {
        return dir / "target";
    }
    fs::path report() const {
        return dir.parent_path() / (dir.filename().string() + ".report");
    }
};

// A case folder holding a copy of the bootstrap, with its probe report kept outside it.
inline CaseDir make_case(const fs::path& parent, const std::string& name, const fs::path& exe) {
    CaseDir result{parent / name};
    fs::create_directories(result.dir);
    fs::copy_file(exe, result.exe(), fs::copy_options::overwrite_existing);
    fs::remove(result.report());
    return result;
}

// Names what the case folder holds besides the bootstrap and its target directory.
inline testing::AssertionResult nothing_outside_target(const CaseDir& c) {
    std::vector<std::string> strays;
    for (const auto& item : fs::directory_iterator(c.dir)) {
        const std::string name = item.path().filename().string();
        if (name != "boot.exe" && name != "target")
            strays.push_back(name);
    }
    if (strays.empty())
        return testing::AssertionSuccess();
    auto failure = testing::AssertionFailure() << "written outside the target directory:";
    for (const std::string& name : strays)
        failure << " " << name;
    return failure;
}

// For runs in bulk where the splash window plays no part: it costs a start more than the
// rest together under Wine. The splash feedback file is still created and polled.
inline const EnvChange no_splash{onefile::format::splash_variable, "off"};

inline Command probe_command(const CaseDir& c, std::vector<EnvChange> environment = {}) {
    environment.push_back(probe_report_variable(c.report()));
    environment.push_back({"PROBE_EXIT_CODE", std::to_string(probe_code)});
    return {.program = c.exe(), .environment = std::move(environment), .timeout_ms = 30000};
}

// Runs the commands with at most `parallel` of them at a time; results in command order.
inline std::vector<RunResult> run_batch(const std::vector<Command>& commands, size_t parallel = 3) {
    std::vector<RunResult> results(commands.size());
    std::deque<std::pair<size_t, std::unique_ptr<WindowsProcess>>> running;
    for (size_t next = 0; next < commands.size() || !running.empty();) {
        if (next < commands.size() && running.size() < parallel) {
            running.emplace_back(next, std::make_unique<WindowsProcess>(commands[next]));
            ++next;
            continue;
        }
        const size_t index = running.front().first;
        bool again = false;
        try {
            results[index] = running.front().second->wait();
            again = is_wine_launch_failure(results[index]);
        } catch (const LaunchHiccup&) {
            again = true;
        }
        // Wine failed to start the program or its child: that one starts again on its own,
        // at most twice more.
        if (again)
            results[index] = run_windows(commands[index], nullptr, 2);
        running.pop_front();
    }
    return results;
}

// ---------------------------------------------------------------- payload bytes in an image

// Where onefile-build put the payload: the raw bytes of the PE section ".payload".
inline size_t payload_offset(const std::string& image) {
    auto le = [&](size_t offset, size_t count) {
        if (offset + count > image.size())
            throw std::runtime_error("image ends inside its headers");
        uint64_t value = 0;
        for (size_t i = 0; i < count; ++i)
            value |= uint64_t(static_cast<unsigned char>(image[offset + i])) << (8 * i);
        return value;
    };
    const size_t pe = le(0x3C, 4);
    if (image.compare(pe, 4, std::string("PE\0\0", 4)) != 0)
        throw std::runtime_error("no PE signature");
    const size_t sections = le(pe + 6, 2);
    const size_t table = pe + 24 + le(pe + 20, 2);
    for (size_t i = 0; i < sections; ++i) {
        const size_t entry = table + 40 * i;
        if (image.compare(entry, 8, std::string(".payload", 8)) == 0)
            return le(entry + 20, 4);
    }
    throw std::runtime_error("no .payload section");
}

// The linked image with its payload replaced by bytes of the same length.
inline std::string with_payload(std::string image, std::string_view container) {
    const size_t offset = payload_offset(image);
    if (offset + container.size() > image.size())
        throw std::runtime_error("payload runs past the image");
    image.replace(offset, container.size(), container);
    return image;
}

// ---------------------------------------------------------------- the reference model

// What the unpacker leaves behind for a container: the stream reader and the archive walk
// done on the host with the same zstd release, the same 131072-byte output window and the
// same 32768-byte content pieces, so that even a damaged payload's partial result is known
// to the byte. The model does not know which names Windows refuses; see plain_names.
struct Prediction {
    enum class End { header_error, decode_error, complete };
    End end = End::complete;
    // Files in the order first written; content as the last write left it.
    std::vector<std::pair<std::u16string, std::string>> files;
};

class ModelStream {
  public:
    explicit ModelStream(std::string_view frame)
        : context_(ZSTD_createDCtx(), ZSTD_freeDCtx), input_{frame.data(), frame.size(), 0},
          window_(131072, '\0') {}

    // False where the bootstrap stops with the decode error.
    bool read(char* destination, uint64_t count) {
        for (;;) {
            const size_t available = end_ - position_;
            if (available > 0) {
                const size_t k = available < count ? available : static_cast<size_t>(count);
                std::copy_n(window_.data() + position_, k, destination);
                position_ += k;
                destination += k;
                count -= k;
                if (count == 0)
                    return true;
                continue;
            }
            if (input_.pos >= input_.size && !window_was_full_)
                return false;
            ZSTD_outBuffer output{window_.data(), window_.size(), 0};
            if (ZSTD_isError(ZSTD_decompressStream(context_.get(), &output, &input_)))
                return false;
            window_was_full_ = output.pos == window_.size();
            end_ = output.pos;
            position_ = 0;
        }
    }

  private:
    std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> context_;
    ZSTD_inBuffer input_;
    std::string window_;
    size_t end_ = 0;
    size_t position_ = 0;
    bool window_was_full_ = false;
};

inline uint32_t content_checksum(std::string_view content) {
    const uLong crc =
        crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size()));
    return onefile::format::entry_checksum(static_cast<uint32_t>(crc));
}

inline bool same_name_ignoring_ascii_case(std::u16string_view a, std::u16string_view b) {
    auto fold = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [&](char16_t x, char16_t y) { return fold(x) == fold(y); });
}

// Unpacking into an empty target directory.
inline Prediction predict_unpack(std::string_view container) {
    Prediction prediction;
    namespace format = onefile::format;
    const std::string_view header(reinterpret_cast<const char*>(format::container_header),
                                  format::container_header_size);
    if (container.substr(0, format::container_header_size) != header) {
        prediction.end = Prediction::End::header_error;
        return prediction;
    }
    ModelStream stream(container.substr(format::container_header_size));
    auto fail = [&] {
        prediction.end = Prediction::End::decode_error;
        return prediction;
    };
    auto number = [&](unsigned count, uint64_t& value) {
        unsigned char bytes[8];
        if (!stream.read(reinterpret_cast<char*>(bytes), count))
            return false;
        value = 0;
        for (unsigned i = count; i > 0; --i)
            value = (value << 8) | bytes[i - 1];
        return true;
    };
    for (;;) {
        std::u16string name;
        for (;;) {
            unsigned char unit[2];
            if (!stream.read(reinterpret_cast<char*>(unit), 2))
                return fail();
            const char16_t value = static_cast<char16_t>(unit[0] | (unit[1] << 8));
            if (value == 0)
                break;
            if (name.size() == format::max_name_units)
                return fail();
            name += value;
        }
        if (name.empty())
            return prediction;
        uint64_t size = 0, checksum = 0;
        if (!number(format::size_field_bytes, size) ||
            !number(format::checksum_field_bytes, checksum))
            return fail();
        auto existing =
            std::find_if(prediction.files.begin(), prediction.files.end(), [&](const auto& file) {
                return same_name_ignoring_ascii_case(file.first, name);
            });
        const bool current = existing != prediction.files.end() && !existing->second.empty() &&
                             content_checksum(existing->second) == checksum;
        if (!current) {
            if (existing == prediction.files.end()) {
                prediction.files.emplace_back(name, "");
                existing = prediction.files.end() - 1;
            }
            existing->second.clear();
        }
        std::string piece(32768, '\0');
        for (uint64_t left = size; left > 0;) {
            const size_t k = left < piece.size() ? static_cast<size_t>(left) : piece.size();
            if (!stream.read(piece.data(), k))
                return fail();
            if (!current)
                existing->second.append(piece, 0, k);
            left -= k;
        }
    }
}

// Names whose files land on disk exactly as named: ASCII letters, digits, "_", "-" and
// "." in components that Windows keeps as they are. Only for these is the tree predicted.
inline bool plain_names(const Prediction& prediction) {
    for (const auto& [name, content] : prediction.files) {
        size_t start = 0;
        for (;;) {
            const size_t end = name.find(u'\\', start);
            const std::u16string_view part = std::u16string_view(name).substr(
                start, end == std::u16string::npos ? std::u16string::npos : end - start);
            if (part.empty() || part == u"." || part == u".." || part.back() == u'.')
                return false;
            for (char16_t c : part) {
                const bool ok = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
                                (c >= u'0' && c <= u'9') || c == u'_' || c == u'-' || c == u'.';
                if (!ok)
                    return false;
            }
            if (end == std::u16string::npos)
                break;
            start = end + 1;
        }
    }
    // A file may not also be needed as a directory.
    for (const auto& [name, content] : prediction.files)
        for (const auto& [other, unused] : prediction.files)
            if (other.size() > name.size() && other[name.size()] == u'\\' &&
                same_name_ignoring_ascii_case(std::u16string_view(other).substr(0, name.size()),
                                              name))
                return false;
    return true;
}

inline Tree predicted_tree(const Prediction& prediction) {
    Tree tree;
    for (const auto& [name, content] : prediction.files) {
        std::string path = test_support::utf8_from_utf16<char16_t>(name);
        std::replace(path.begin(), path.end(), '\\', '/');
        tree[path] = content;
    }
    return tree;
}

// The target directory's tree, or an empty one when the directory was never made.
inline Tree tree_or_empty(const fs::path& root) {
    return fs::exists(root) ? read_tree(root) : Tree{};
}

} // namespace fault
