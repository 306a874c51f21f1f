// The splash window and its feedback file end to end: real bootstraps under Wine on the
// virtual X display (1920 x 1080, as scripts/wine-env.sh starts it), screenshots taken with
// ImageMagick's import while the probe child waits, compared pixel for pixel with the
// splash PNG decoded by ImageMagick's convert.
#include "e2e_support.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

namespace {

using namespace harness;
using e2e::host_path;

constexpr uint32_t probe_code = 0x5B1A;
constexpr size_t screen_width = 1920, screen_height = 1080;
// The 780 x 300 image centred in a work area that is the whole screen.
constexpr size_t splash_x = 570, splash_y = 390, splash_width = 780, splash_height = 300;

// RGB bytes, row after row.
using Pixels = std::string;

Pixels decode(const std::vector<std::string>& argv) {
    const HostResult result = run_host(argv, 60000);
    if (result.status != 0)
        throw std::runtime_error(argv[0] + " failed: " + result.err);
    return result.out;
}

Pixels screen() {
    Pixels pixels = decode({"/usr/bin/import", "-window", "root", "-depth", "8", "rgb:-"});
    if (pixels.size() != screen_width * screen_height * 3)
        throw std::runtime_error("the display is not 1920 x 1080 pixels");
    return pixels;
}

const Pixels& splash_image() {
    static const Pixels pixels =
        decode({"/usr/bin/convert", (target_build_dir() / "runtime/resources/splash.png").string(),
                "-depth", "8", "rgb:-"});
    return pixels;
}

constexpr size_t splash_pixel(size_t x, size_t y) {
    return ((splash_y + y) * screen_width + splash_x + x) * 3;
}

// The screen with the splash image pasted at its place.
Pixels with_splash(Pixels screen) {
    for (size_t row = 0; row < splash_height; ++row)
        screen.replace(((splash_y + row) * screen_width + splash_x) * 3, splash_width * 3,
                       splash_image(), row * splash_width * 3, splash_width * 3);
    return screen;
}

// Pixel comparisons print where they differ, not six million bytes.
testing::AssertionResult same_screen(const Pixels& expected, const Pixels& actual) {
    const auto [a, b] = std::mismatch(expected.begin(), expected.end(), actual.begin());
    if (a == expected.end())
        return testing::AssertionSuccess();
    const size_t pixel = (a - expected.begin()) / 3;
    return testing::AssertionFailure() << "the screen differs first at (" << pixel % screen_width
                                       << ", " << pixel / screen_width << ")";
}

// A colour 0xRRGGBB as the screen's bytes.
std::string rgb(uint32_t colour) {
    return {static_cast<char>(colour >> 16), static_cast<char>(colour >> 8 & 0xFF),
            static_cast<char>(colour & 0xFF)};
}

// Whether the screen shows the picture within a few seconds: windows go asynchronously.
bool settles_to(const Pixels& expected) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (screen() == expected)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// With the variable (ONEFILE_SPLASH_SCREENSHOT for the default splash window) naming a PNG
// file, the screen is saved there, cut to the window and a margin of its background:
// scripts/splash-screenshot.sh makes the user guide's pictures this way.
void save_screenshot_if_asked(const Pixels& pixels, const fs::path& dir,
                              const char* variable = "ONEFILE_SPLASH_SCREENSHOT") {
    const char* target = std::getenv(variable);
    if (target == nullptr || *target == '\0')
        return;
    constexpr size_t margin = 40;
    const fs::path raw = dir / "screen.rgb";
    write_file(raw, pixels);
    decode({"/usr/bin/convert", "-size",
            std::to_string(screen_width) + "x" + std::to_string(screen_height), "-depth", "8",
            "rgb:" + raw.string(), "-crop",
            std::to_string(splash_width + 2 * margin) + "x" +
                std::to_string(splash_height + 2 * margin) + "+" +
                std::to_string(splash_x - margin) + "+" + std::to_string(splash_y - margin),
            "+repage", "-strip", target});
}

class Splash : public EndToEndTest {
  protected:
    void SetUp() override {
        EndToEndTest::SetUp();
        ASSERT_EQ(splash_image().size(), splash_width * splash_height * 3);
        fs::create_directories(temp_dir());
        baseline = screen();
        ASSERT_FALSE(with_splash(baseline) == baseline)
            << "the screen already shows the splash image";
    }

    // The temporary folder of the bootstrap and the probe, so that the feedback files of
    // this test are the only ones there.
    fs::path temp_dir() const {
        return dir() / "temp";
    }
    std::vector<EnvChange> own_temp() const {
        return {{"TMP", windows_path(temp_dir())}, {"TEMP", windows_path(temp_dir())}};
    }
    std::vector<fs::path> feedback_files() const {
        std::vector<fs::path> files;
        for (const auto& item : fs::directory_iterator(temp_dir()))
            files.push_back(item.path());
        return files;
    }

    fs::path release() const {
        return dir() / "release";
    }

    // Starts the bootstrap with a probe that reports, then waits for release(); returns once
    // the report is there.
    std::unique_ptr<WindowsProcess> start(const fs::path& exe, std::vector<EnvChange> environment) {
        environment.push_back(probe_report_variable(report_path()));
        environment.push_back({"PROBE_WAIT_FOR", windows_path(release())});
        environment.push_back({"PROBE_EXIT_CODE", std::to_string(probe_code)});
        auto process =
            std::make_unique<WindowsProcess>(Command{.program = exe, .environment = environment});
        e2e::wait_while_running(
            *process, [&] { return fs::exists(report_path()); }, "the probe's report");
        return process;
    }

    void finish(WindowsProcess& process) {
        write_file(release(), "");
        const RunResult result = process.wait();
        EXPECT_EQ(result.exit_code, probe_code);
        EXPECT_EQ(result.out + result.err, "");
    }

    Pixels baseline;
};

// The screen with the default bar, fill pixels wide, over the splash image.
Pixels with_bar(const Pixels& screen, size_t fill) {
    constexpr uint32_t default_colour = 0xF4BE4F;
    constexpr size_t bar_height = 4;
    Pixels pixels = with_splash(screen);
    for (size_t y = splash_height - bar_height; y < splash_height; ++y)
        for (size_t x = 0; x < fill; ++x)
            pixels.replace(splash_pixel(x, y), 3, rgb(default_colour));
    return pixels;
}

// A first start that meets a file another process has mapped, as a start checksumming it
// does, waits until it can empty it, with the bar showing the bytes written before it; a warm
// start of the same image shows the image alone.
TEST_F(Splash, ProgressBarShowsTheBytesWrittenBeforeAHeldFileAndNothingOnAWarmStart) {
    const std::vector<Entry> more = {{"a.bin", random_bytes(400'000, 1)},
                                     {"data\\b.bin", random_bytes(900'000, 2)},
                                     {"data\\held.bin", random_bytes(300'000, 3)},
                                     {"data\\c.bin", random_bytes(1'200'000, 4)}};
    BuildOptions options = build_options();
    options.extra_arguments = {"--splash-progress"};
    std::vector<Entry> entries = {{"probe.exe", probe_bytes()}};
    entries.insert(entries.end(), more.begin(), more.end());
    const fs::path exe = build_bootstrap(make_container(entries), options);
    uint64_t before = 0, total = 0;
    bool reached = false;
    for (const Entry& entry : entries) {
        reached = reached || entry.name == "data\\held.bin";
        before += reached ? 0 : entry.content.size();
        total += entry.content.size();
    }
    const size_t fill = splash_width * before / total;
    ASSERT_GT(fill, 1u);
    ASSERT_LT(fill, splash_width - 1);

    const fs::path held = target_dir() / "data" / "held.bin";
    fs::create_directories(held.parent_path());
    write_file(held, "an older release's content");
    const fs::path holder_report = dir() / "holder.txt";
    const fs::path holder_release = dir() / "holder-release";
    WindowsProcess holder({.program = probe_exe(),
                           .environment = {probe_report_variable(holder_report),
                                           {"PROBE_MAP_FILE", windows_path(held)},
                                           {"PROBE_WAIT_FOR", windows_path(holder_release)}}});
    e2e::wait_while_running(
        holder, [&] { return fs::exists(holder_report); }, "the holder's report");
    ASSERT_EQ(read_probe_report(holder_report).map_file_mapped, true);

    std::vector<EnvChange> environment = own_temp();
    environment.push_back(probe_report_variable(report_path()));
    environment.push_back({"PROBE_DISMISS_SPLASH", "1"});
    environment.push_back({"PROBE_WAIT_FOR", windows_path(release())});
    environment.push_back({"PROBE_EXIT_CODE", std::to_string(probe_code)});
    WindowsProcess first({.program = exe, .environment = environment});
    // Within a pixel of the share of bytes before the held file.
    e2e::wait_while_running(
        first,
        [&] {
            if (fs::exists(report_path()))
                throw std::runtime_error("the start went past the held file");
            const Pixels shown = screen();
            return shown == with_bar(baseline, fill) || shown == with_bar(baseline, fill - 1) ||
                   shown == with_bar(baseline, fill + 1);
        },
        "the bar at the held file");
    save_screenshot_if_asked(with_bar(baseline, fill), dir(), "ONEFILE_PROGRESS_SCREENSHOT");
    EXPECT_FALSE(fs::exists(target_dir() / "data" / "c.bin")) << "a file after the held one";

    write_file(holder_release, "");
    EXPECT_EQ(holder.wait().exit_code, 0u);
    // Released, the file is written, the application starts and takes the splash down.
    e2e::wait_while_running(
        first, [&] { return fs::exists(report_path()); }, "the probe's report");
    e2e::wait_while_running(
        first, [&] { return screen() == baseline; }, "the splash window to go");
    finish(first);
    EXPECT_TRUE(tree_matches(target_dir(), tree_of(entries)));

    // Nothing to write: the image as an image built without the option shows it, and no bar
    // comes later.
    fs::remove(report_path());
    fs::remove(release());
    const auto warm = start(exe, own_temp());
    EXPECT_TRUE(settles_to(with_splash(baseline)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(same_screen(with_splash(baseline), screen()));
    finish(*warm);
}

TEST_F(Splash, WindowShowsTheImageUntilTheChildDeletesTheFeedbackFile) {
    const fs::path exe = build_probe_bootstrap();
    fs::remove(report_path());
    // The default temporary folder: the user's, inside the Wine prefix. The probe deletes the
    // feedback file after a pause long enough for a screenshot, then reports and waits.
    WindowsProcess process({.program = exe,
                            .environment = {probe_report_variable(report_path()),
                                            {"PROBE_DISMISS_SPLASH", "1"},
                                            {"PROBE_DISMISS_AFTER_MS", "3000"},
                                            {"PROBE_WAIT_FOR", windows_path(release())},
                                            {"PROBE_EXIT_CODE", std::to_string(probe_code)}}});
    const Pixels shown = with_splash(baseline);
    e2e::wait_while_running(
        process,
        [&] {
            if (fs::exists(report_path()))
                throw std::runtime_error("the feedback file was deleted before the splash "
                                         "image was seen on the screen");
            return screen() == shown;
        },
        "the splash image on the screen");
    save_screenshot_if_asked(shown, dir());

    e2e::wait_while_running(
        process, [&] { return fs::exists(report_path()); }, "the probe's report");
    const ProbeReport report = read_probe_report(report_path());
    EXPECT_TRUE(report.splash_feedback_present);
    EXPECT_EQ(report.splash_feedback_deleted, true);
    EXPECT_EQ(report.splash_feedback_path.rfind("C:\\users\\", 0), 0u)
        << report.splash_feedback_path;
    EXPECT_FALSE(fs::exists(host_path(report.splash_feedback_path)));
    // Gone while the probe still runs: it waits for the release file.
    e2e::wait_while_running(
        process, [&] { return screen() == baseline; }, "the splash window to go");
    finish(process);
}

// Only the file the start made keeps the splash up, told by its identity: a file that another
// program puts at the name once the application has deleted the start's own does not.
TEST_F(Splash, AnotherFileAtTheNameDoesNotKeepTheWindowUp) {
    const fs::path exe = build_probe_bootstrap();
    std::vector<EnvChange> environment = own_temp();
    environment.push_back({"PROBE_DISMISS_SPLASH", "1"});
    environment.push_back({"PROBE_DISMISS_REPLACE", "1"});
    const auto process = start(exe, environment);
    const ProbeReport report = read_probe_report(report_path());
    EXPECT_EQ(report.splash_feedback_deleted, true);
    EXPECT_TRUE(fs::exists(host_path(report.splash_feedback_path)));
    // Gone while the probe still runs: it waits for the release file.
    EXPECT_TRUE(settles_to(baseline)) << "the splash window stayed up";
    finish(*process);
    EXPECT_TRUE(fs::exists(host_path(report.splash_feedback_path))) << "another's file removed";
}

TEST_F(Splash, VariableDecidesWhetherTheWindowIsShownTheFileIsAlwaysMadeAndRemoved) {
    const fs::path exe = build_probe_bootstrap();
    const struct {
        const char* value;
        bool shown;
        // The probe deletes the feedback file at once.
        bool dismiss;
    } cases[] = {
        {"off", false, true},   {"OFF", false, false}, {"0", false, false},   {"Off", false, true},
        {"false", true, false}, {"00", true, false},   {" off", true, false}, {"", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("MORLIX_SPLASH_SCREEN=\"") + c.value + "\"");
        fs::remove(report_path());
        fs::remove(release());
        std::vector<EnvChange> environment = own_temp();
        environment.push_back({"MORLIX_SPLASH_SCREEN", c.value});
        if (c.dismiss)
            environment.push_back({"PROBE_DISMISS_SPLASH", "1"});
        const auto process = start(exe, environment);
        const ProbeReport report = read_probe_report(report_path());
        EXPECT_TRUE(report.splash_feedback_present);
        EXPECT_EQ(host_path(report.splash_feedback_path).parent_path(), temp_dir());
        // A window is made before unpacking, so by now it would be up; one that is shown
        // stays up until the end, and may take a moment to reach the X server.
        if (c.shown)
            e2e::wait_while_running(
                *process, [&] { return screen() == with_splash(baseline); },
                "the splash image on the screen");
        else
            EXPECT_TRUE(same_screen(baseline, screen()));
        // A file that another program puts at the name meanwhile is not the bootstrap's.
        const fs::path feedback = host_path(report.splash_feedback_path);
        const bool replaced = !c.dismiss && std::string(c.value) == "0";
        if (replaced) {
            fs::remove(feedback);
            write_file(feedback, "someone else's");
        }
        finish(*process);
        // The bootstrap removes its own file when it ends, if the child has not.
        EXPECT_EQ(fs::exists(feedback), replaced);
        if (c.dismiss)
            EXPECT_EQ(report.splash_feedback_deleted, true);
        fs::remove_all(temp_dir());
        fs::create_directories(temp_dir());
        ASSERT_TRUE(settles_to(baseline)) << "the window outlived its bootstrap";
    }
}

// A copy of the bootstrap whose splash resource is no PNG any more: its signature is
// overwritten, size and place unchanged.
fs::path with_damaged_splash(const fs::path& exe, const fs::path& copy) {
    std::string image = read_file(exe);
    const std::string png = read_file(target_build_dir() / "runtime/resources/splash.png");
    const size_t at = image.find(png);
    if (at == std::string::npos || image.find(png, at + 1) != std::string::npos)
        throw std::runtime_error("the splash image is not in the executable exactly once");
    image.replace(at, 8, "NOTAPNG!");
    write_file(copy, image);
    return copy;
}

TEST_F(Splash, NoUsableImageMeansNoWindowAndNoFeedbackFile) {
    const std::vector<Entry> entries = {{"probe.exe", probe_bytes()}};
    BuildOptions no_splash = build_options();
    no_splash.no_splash = true;
    const struct {
        const char* name;
        fs::path exe;
    } cases[] = {
        {"built without a splash", build_bootstrap(make_container(entries), no_splash)},
        {"splash resource not a PNG",
         with_damaged_splash(build_probe_bootstrap(), dir() / "damaged.exe")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(report_path());
        fs::remove(release());
        const auto process = start(c.exe, own_temp());
        const ProbeReport report = read_probe_report(report_path());
        EXPECT_FALSE(report.splash_feedback_present);
        EXPECT_TRUE(feedback_files().empty());
        EXPECT_TRUE(same_screen(baseline, screen()));
        finish(*process);
    }
}

// The text area of the images built with --splash-text-area below, in the image's pixels.
constexpr size_t text_x = 300, text_y = 240, text_width = 420, text_height = 24;
constexpr uint32_t text_colour = 0xD2E6F0;

struct DrawnText {
    // Bounds of the pixels that differ from the image, in the image's pixels.
    size_t left = SIZE_MAX, right = 0, top = SIZE_MAX, bottom = 0;
    // Pixels of the text's colour itself, where the text covers them wholly.
    size_t solid = 0;
    bool outside_area = false;
    // A pixel that is not a blend of the image and the text's colour, within a unit of
    // rounding.
    bool foreign = false;
};

DrawnText drawn_text(const Pixels& image, const Pixels& shown) {
    DrawnText drawn;
    const std::string colour = rgb(text_colour);
    for (size_t y = 0; y < splash_height; ++y)
        for (size_t x = 0; x < splash_width; ++x) {
            const size_t at = splash_pixel(x, y);
            if (shown.compare(at, 3, image, at, 3) == 0)
                continue;
            drawn.outside_area = drawn.outside_area || x < text_x || x >= text_x + text_width ||
                                 y < text_y || y >= text_y + text_height;
            for (size_t c = 0; c < 3; ++c) {
                const int under = static_cast<unsigned char>(image[at + c]);
                const int over = static_cast<unsigned char>(colour[c]);
                const int low = std::min(under, over), high = std::max(under, over);
                const int value = static_cast<unsigned char>(shown[at + c]);
                drawn.foreign = drawn.foreign || value + 1 < low || value > high + 1;
            }
            drawn.solid += shown.compare(at, 3, colour) == 0;
            drawn.left = std::min(drawn.left, x);
            drawn.right = std::max(drawn.right, x + 1);
            drawn.top = std::min(drawn.top, y);
            drawn.bottom = std::max(drawn.bottom, y + 1);
        }
    return drawn;
}

BuildOptions with_text_area(BuildOptions options) {
    options.extra_arguments = {"--splash-text-area",
                               std::to_string(text_x) + "," + std::to_string(text_y) + "," +
                                   std::to_string(text_width) + "," + std::to_string(text_height)};
    return options;
}

// The application writes a line, then a longer one, through the helper header: each is drawn
// in the text area alone, in its colour, the longer one cut at the area's end; deleting the
// file still takes the splash down.
TEST_F(Splash, ApplicationTextIsDrawnInItsAreaUntilTheFileIsDeleted) {
    const fs::path exe = build_bootstrap(make_container({{"probe.exe", probe_bytes()}}),
                                         with_text_area(build_options()));
    const fs::path next = dir() / "next";
    std::vector<EnvChange> environment = own_temp();
    environment.push_back(probe_report_variable(report_path()));
    environment.push_back({"PROBE_SPLASH_TEXT",
                           "Loading textures|Loading the world map, the sound banks and "
                           "every texture of the second chapter"});
    environment.push_back({"PROBE_SPLASH_TEXT_NEXT", windows_path(next)});
    environment.push_back({"PROBE_DISMISS_SPLASH", "1"});
    environment.push_back({"PROBE_WAIT_FOR", windows_path(release())});
    environment.push_back({"PROBE_EXIT_CODE", std::to_string(probe_code)});
    WindowsProcess process({.program = exe, .environment = environment});
    const Pixels image = with_splash(baseline);
    DrawnText first;
    Pixels shown;
    e2e::wait_while_running(
        process,
        [&] {
            shown = screen();
            first = drawn_text(image, shown);
            return first.solid > 0;
        },
        "the first text");
    save_screenshot_if_asked(shown, dir(), "ONEFILE_TEXT_SCREENSHOT");
    EXPECT_FALSE(first.outside_area);
    EXPECT_FALSE(first.foreign);
    // Left-aligned, as tall as the area allows, and well short of its end.
    EXPECT_LT(first.left, text_x + 4);
    EXPECT_GT(first.bottom - first.top, text_height / 2);
    EXPECT_LT(first.right, text_x + text_width / 2);

    write_file(next, "");
    DrawnText second;
    e2e::wait_while_running(
        process,
        [&] {
            second = drawn_text(image, screen());
            return second.solid > 0 && second.right > first.right;
        },
        "the second text");
    EXPECT_FALSE(second.outside_area);
    EXPECT_FALSE(second.foreign);
    EXPECT_LT(second.left, text_x + 4);
    // Cut with an ellipsis: it reaches the area's end and stops there.
    EXPECT_GT(second.right, text_x + text_width - 24);

    write_file(next, "");
    e2e::wait_while_running(
        process, [&] { return fs::exists(report_path()); }, "the probe's report");
    EXPECT_EQ(read_probe_report(report_path()).splash_feedback_deleted, true);
    e2e::wait_while_running(
        process, [&] { return screen() == baseline; }, "the splash window to go");
    finish(process);
}

// A feedback file the application wrote text into in place is still the start's own and is
// removed at its end; a file put at the name after the application deleted it is not, even
// where the file system gives it the same number.
TEST_F(Splash, FileWithTheApplicationsTextIsRemovedAtTheEndAnotherAtTheNameIsNot) {
    const fs::path exe = build_bootstrap(make_container({{"probe.exe", probe_bytes()}}),
                                         with_text_area(build_options()));
    const fs::path next = dir() / "next";
    const struct {
        const char* splash;
        bool replaced;
    } cases[] = {{"on", false}, {"on", true}, {"off", false}, {"off", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("MORLIX_SPLASH_SCREEN=") + c.splash +
                     (c.replaced ? ", replaced" : ""));
        fs::remove(report_path());
        fs::remove(release());
        write_file(next, "");
        std::vector<EnvChange> environment = own_temp();
        environment.push_back({"MORLIX_SPLASH_SCREEN", c.splash});
        environment.push_back({"PROBE_SPLASH_TEXT", "Loading textures"});
        environment.push_back({"PROBE_SPLASH_TEXT_NEXT", windows_path(next)});
        const auto process = start(exe, environment);
        const fs::path feedback = host_path(read_probe_report(report_path()).splash_feedback_path);
        EXPECT_EQ(read_file(feedback), "Loading textures");
        if (c.replaced) {
            fs::remove(feedback);
            write_file(feedback, "someone else's");
        }
        finish(*process);
        EXPECT_EQ(fs::exists(feedback), c.replaced);
        // Nothing else is left behind either.
        EXPECT_EQ(feedback_files().size(), c.replaced ? 1u : 0u);
        fs::remove_all(temp_dir());
        fs::create_directories(temp_dir());
        ASSERT_TRUE(settles_to(baseline)) << "the window outlived its bootstrap";
    }
}

} // namespace
