// Argument round trip: random argument lists built from every piece that the quoting rules
// treat specially (spaces, tabs, line feeds, vertical tabs, quotation marks, runs of
// backslashes before a quotation mark or at the end) and from text beyond ASCII (accented
// letters, CJK, characters beyond the BMP as surrogate pairs) must reach the child exactly,
// as its runtime and CommandLineToArgvW split them, empty arguments included.
#include "fault_common.h"

#include <random>

namespace {

using namespace fault;

const std::vector<std::string>& pieces() {
    static const std::vector<std::string> all{
        // Plain text, and characters that only a shell would care about.
        "a", "word", "C:\\Program Files\\x", "'", "^", "&", "%PATH%", "*?", "=", "-x",
        // What the quoting rules look at.
        " ", "  ", "\t", "\n", "\v", "\"", "\"\"", "\\", "\\\\", "\\\\\\", "\\\"", "\\\\\"",
        "\" \"",
        // Beyond ASCII: Latin-1, Greek, Cyrillic, CJK, and astral characters.
        "\xc3\xa9", "\xc3\x9f", "\xce\xa9", "\xd0\xb6", "\xe4\xb8\xad\xe6\x96\x87",
        "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "\xf0\x9f\x98\x80", "\xf0\x9d\x84\x9e"};
    return all;
}

std::vector<std::string> random_arguments(std::mt19937_64& random) {
    std::vector<std::string> arguments(1 + random() % 8);
    for (std::string& argument : arguments) {
        // About one argument in eight stays empty.
        const size_t count = random() % 8 == 0 ? 0 : 1 + random() % 6;
        for (size_t i = 0; i < count; ++i)
            argument += pieces()[random() % pieces().size()];
        // Backslashes at the very end are the case the closing quote doubles.
        if (count > 0 && random() % 4 == 0)
            argument.append(1 + random() % 3, '\\');
    }
    return arguments;
}

std::string shown(const std::vector<std::string>& arguments) {
    std::string text;
    for (const std::string& argument : arguments)
        text += "[" + test_support::hex_encode(argument) + "] ";
    return text;
}

class ArgumentsTest : public EndToEndTest, public testing::WithParamInterface<Variant> {};

TEST_P(ArgumentsTest, RandomListsArriveUnchanged) {
    Summary summary("random argument lists (quoting specials, non-ASCII, empty arguments)",
                    GetParam().name);
    const char* seed_text = std::getenv("ONEFILE_FAULT_SEED");
    const uint64_t seed = seed_text ? std::strtoull(seed_text, nullptr, 0) : 0xA26;
    SCOPED_TRACE("seed " + std::to_string(seed) + " (ONEFILE_FAULT_SEED repeats it)");
    std::mt19937_64 random(seed);

    const fs::path exe = build_bootstrap(make_container({{"probe.exe", probe_bytes()}}),
                                         beside_program_build(GetParam()));
    const CaseDir c = make_case(dir(), "case", exe);
    // The first start unpacks; the lists then run as warm starts, several at a time.
    ASSERT_EQ(run_windows(probe_command(c)).exit_code, probe_code);

    constexpr size_t lists = 200;
    std::vector<std::vector<std::string>> sent;
    std::vector<Command> commands;
    for (size_t i = 0; i < lists; ++i) {
        sent.push_back(random_arguments(random));
        Command command = probe_command(c, {no_splash});
        command.arguments = sent.back();
        command.environment.push_back(
            probe_report_variable(dir() / ("report" + std::to_string(i))));
        commands.push_back(command);
    }
    const std::vector<RunResult> results = run_batch(commands);
    size_t empties = 0;
    for (size_t i = 0; i < lists; ++i) {
        SCOPED_TRACE("list " + std::to_string(i) + ": " + shown(sent[i]));
        EXPECT_EQ(results[i].exit_code, probe_code) << results[i].out << results[i].err;
        const ProbeReport report = read_probe_report(dir() / ("report" + std::to_string(i)));
        std::vector<std::string> expected{windows_path(c.exe())};
        for (const std::string& argument : sent[i]) {
            expected.push_back(argument);
            empties += argument.empty();
        }
        EXPECT_EQ(report.argv, expected);
        EXPECT_EQ(report.shell_argv, expected);
        summary.count(report.argv == expected && report.shell_argv == expected
                          ? "arrived unchanged"
                          : "changed on the way");
    }
    summary.note("seed " + std::to_string(seed) + "; " + std::to_string(empties) +
                 " empty arguments among them");
}

// The command line is the same whether or not the image carries an entry index, so the lists
// run with the default build only.
INSTANTIATE_TEST_SUITE_P(fault, ArgumentsTest, testing::Values(variants().front()), variant_name);

} // namespace
