// Authenticode signing of a built image with Debian's osslsigncode and a certificate made
// here: the signature verifies, the signed image unpacks and starts its application, and
// onefile-pack still reads the payload in front of the appended certificate table.
#include "e2e_support.h"
#include "toolkit.h"

namespace {

using namespace harness;

constexpr uint32_t probe_code = 0x0AC0FFEE;
constexpr std::size_t security_directory_offset = 0x18 + 112 + 4 * 8;

uint32_t get32(const std::string& bytes, std::size_t offset) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = value << 8 | static_cast<unsigned char>(bytes.at(offset + i));
    return value;
}

class Signing : public EndToEndTest {};

TEST_F(Signing, SignedImageVerifiesStartsAndReads) {
    const std::string data = text_bytes(300000, 7);
    const fs::path built = build_probe_bootstrap({Entry{"data\\notes.txt", data}});
    const fs::path unsigned_exe = dir() / "app.exe";
    const fs::path signed_exe = dir() / "app-signed.exe";
    fs::copy_file(built, unsigned_exe, fs::copy_options::overwrite_existing);

    const fs::path key = dir() / "k.pem";
    const fs::path certificate = dir() / "c.pem";
    const HostResult made =
        run_host({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=Test",
                  "-days", "2", "-keyout", key.string(), "-out", certificate.string()});
    ASSERT_EQ(made.status, 0) << made.err;
    const HostResult signed_ =
        run_host({"osslsigncode", "sign", "-certs", certificate.string(), "-key", key.string(),
                  "-n", "Signing test", "-in", unsigned_exe.string(), "-out", signed_exe.string()});
    ASSERT_EQ(signed_.status, 0) << signed_.out << signed_.err;
    const HostResult verified =
        run_host({"osslsigncode", "verify", "-CAfile", certificate.string(), signed_exe.string()});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    EXPECT_NE(verified.out.find("Signature verification: ok"), std::string::npos) << verified.out;

    // The certificate table follows the image, which is otherwise unchanged but for the
    // checksum and the table's directory entry.
    const std::string before = read_file(unsigned_exe);
    const std::string after = read_file(signed_exe);
    const std::size_t pe = get32(before, 0x3C);
    const std::size_t security = pe + security_directory_offset;
    ASSERT_GT(after.size(), before.size());
    EXPECT_GE(get32(after, security), before.size());
    EXPECT_EQ(get32(after, security) + get32(after, security + 4), after.size());
    std::string masked = after.substr(0, before.size());
    for (std::size_t field : {pe + 0x18 + 64, security, security + 4})
        masked.replace(field, 4, before.substr(field, 4));
    EXPECT_TRUE(masked == before);

    const RunResult run = run_with_probe(
        {.program = signed_exe, .environment = {{"PROBE_EXIT_CODE", std::to_string(probe_code)}}});
    EXPECT_EQ(run.exit_code, probe_code) << run.out << run.err;
    const ProbeReport report = read_probe_report(report_path());
    EXPECT_TRUE(
        tree_matches(target_dir(), {{"probe.exe", probe_bytes()}, {"data/notes.txt", data}}));
    EXPECT_EQ(e2e::host_path(report.module_path), target_dir() / "probe.exe");

    const HostResult listed = toolkit::pack({"list", signed_exe.string()});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, toolkit::list_line(probe_bytes(), "probe.exe") +
                              toolkit::list_line(data, "data\\notes.txt"));
    const HostResult checked = toolkit::pack({"verify", signed_exe.string()});
    EXPECT_EQ(checked.status, 0) << checked.err;
    EXPECT_TRUE(checked.out.starts_with("OK: 2 entries, " +
                                        std::to_string(probe_bytes().size() + data.size()) +
                                        " bytes of content"))
        << checked.out;
    EXPECT_EQ(checked.out, toolkit::pack({"verify", unsigned_exe.string()}).out);
}

} // namespace
