// The toolkit's payload library on its own: the entry name rules shared by the packer and
// the inspector, and a container written entry by entry and read back.
#include "harness.h"

#include "tools/archive/container.h"
#include "tools/base/names.h"
#include "tools/image/image.h"

#include <gtest/gtest.h>

#include <array>
#include <zlib.h>

namespace {

namespace fs = std::filesystem;

// value() throws on malformed UTF-8, so a mistyped literal ends the test instead of passing on as
// some other name.
std::u16string units(std::string_view utf8) {
    return tools::utf8_to_utf16(utf8).value();
}

// Least significant byte first: 0x0102 gives the bytes 02 01 and then six zeros.
std::string le64(uint64_t value) {
    std::string out;
    for (int i = 0; i < 8; ++i) {
        out += static_cast<char>(value >> (8 * i));
    }
    return out;
}

// The CRC-32 as zlib computes it, which may be 0, as it is for no bytes at all. The container test
// compares it with the checksum an entry stores, which differs in just that case.
uint32_t plain_crc(std::string_view bytes) {
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// Four bytes that, appended to the prefix, make the CRC-32 of the whole 0. CRC-32 is
// affine in the message bits, so the effect of each appended bit is found separately and
// the bits to set come out of a 32-by-32 linear system over GF(2).
std::string crc_zero_content(std::string prefix) {
    // Appends the tail lowest byte first. The loop that builds the result must use the same order,
    // or the solved bits would land in other places of the message.
    auto crc_with = [&](uint32_t tail) {
        std::string message = prefix;
        for (int i = 0; i < 4; ++i) {
            message += static_cast<char>(tail >> (8 * i));
        }
        return plain_crc(message);
    };
    // The CRC with an all-zero tail is the constant part of the affine map. XORing it out of
    // another CRC leaves only what the tail bits contributed.
    const uint32_t base = crc_with(0);
    // Rows of the augmented system: bit j of column i is bit j of the effect of tail bit i.
    std::array<uint64_t, 32> rows{};
    for (int i = 0; i < 32; ++i) {
        const uint32_t effect = crc_with(uint32_t{1} << i) ^ base;
        for (int j = 0; j < 32; ++j) {
            rows[j] |= uint64_t((effect >> j) & 1) << i;
        }
    }
    // Bit 32 of each row is the right-hand side. The chosen effects must XOR to base, because base
    // XOR base is the wanted CRC of 0.
    for (int j = 0; j < 32; ++j) {
        rows[j] |= uint64_t((base >> j) & 1) << 32;
    }
    // Gauss-Jordan elimination: pivot counts the rows already settled, and the search for a row
    // with this column set starts below them.
    for (int column = 0, pivot = 0; column < 32; ++column) {
        int found = pivot;
        while (found < 32 && !((rows[found] >> column) & 1)) {
            ++found;
        }
        if (found == 32) {
            continue;
        }
        std::swap(rows[pivot], rows[found]);
        // The column is cleared from the rows above the pivot as well as those below, so the tail
        // bits can be read off without back substitution.
        for (int j = 0; j < 32; ++j) {
            if (j != pivot && ((rows[j] >> column) & 1)) {
                rows[j] ^= rows[pivot];
            }
        }
        ++pivot;
    }
    uint32_t tail = 0;
    // In a reduced row the lowest coefficient is its pivot column, and bit 32 is the value of that
    // tail bit. The mask keeps bit 32 out of the search, and the test for 0 is needed because
    // __builtin_ctzll is undefined for 0.
    for (int j = 0; j < 32; ++j) {
        const uint64_t coefficients = rows[j] & 0xFFFFFFFFu;
        if (coefficients != 0) {
            tail |= uint32_t((rows[j] >> 32) & 1) << __builtin_ctzll(coefficients);
        }
    }
    for (int i = 0; i < 4; ++i) {
        prefix += static_cast<char>(tail >> (8 * i));
    }
    return prefix;
}

TEST(EntryNames, RulesForWhatABootstrapCanUnpack) {
    struct Case {
        std::u16string name;
        const char* problem; // nullptr: accepted
    };
    // The limit counts UTF-16 units over the whole path, separators included: deep is 2 + 1021
    // units and surrogates 1021 + 2, the emoji taking two. All three names sit exactly at 1023, so
    // one more unit must be refused.
    const std::u16string longest(1023, u'a');
    const std::u16string deep = u"d\\" + std::u16string(1021, u'b');
    const std::u16string surrogates = std::u16string(1021, u'x') + u"\U0001F600";
    // Device names are reserved in either case, in any folder and with an extension, but only as
    // the whole stem: com0 is refused while com10 and console pass. The UTF-8 literal is split
    // after \xA9 because a hex escape would swallow the following e.
    const Case cases[] = {
        {u"app.exe", nullptr},
        {u"lib\\sub\\data.bin", nullptr},
        {units("donn\xC3\xA9"
               "es\\\xE6\x97\xA5\xE6\x9C\xAC.txt"),
         nullptr},
        {longest, nullptr},
        {deep, nullptr},
        {surrogates, nullptr},
        {longest + u"a", "more than 1023"},
        {surrogates + u"y", "more than 1023"},
        {u"", "empty path component"},
        {u"\\abs", "empty path component"},
        {u"dir\\", "empty path component"},
        {u"a\\\\b", "empty path component"},
        {u"..\\x", "\"..\""},
        {u"a\\.\\b", "\".\""},
        {u"a\\..", "\"..\""},
        {u"C:\\x", "':'"},
        {u"C:x", "':'"},
        {u"a/b", "'/'"},
        {u"what?", "'?'"},
        {u"star*", "'*'"},
        {u"pipe|", "'|'"},
        {u"tab\there", "control character"},
        {u"name.", "dot or a space"},
        {u"name ", "dot or a space"},
        {u"con", "reserved"},
        {u"sub\\Nul.txt", "reserved"},
        {u"LPT9.log", "reserved"},
        {u"com0", "reserved"},
        {u"com10", nullptr},
        {u"console", nullptr},
        {std::u16string(u"bad") + char16_t(0xD800) + u"x", "not valid UTF-16"},
        {std::u16string(1, char16_t(0xDC00)), "not valid UTF-16"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(tools::printable(c.name));
        const auto problem = tools::name_problem(c.name);
        if (c.problem == nullptr) {
            EXPECT_FALSE(problem) << *problem;
        } else {
            // Stops the test before an empty result is dereferenced. Only a fragment of the
            // message is compared, so its other wording may change.
            ASSERT_TRUE(problem);
            EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
        }
    }
}

TEST(EntryNames, ClashesThatWindowsWouldMakeOfTwoNames) {
    struct Case {
        std::vector<std::string> names;
        const char* clash; // for the last name; nullptr: no clash
    };
    // Case is folded one character to one character, beyond ASCII too: the Greek capital sigma
    // matches the small one, but the sharp s does not match SS. A name also clashes when it needs
    // a folder where a file stands, or the reverse, or spells a known folder in another case.
    const Case cases[] = {
        {{"Readme.txt", "README.TXT"}, "same name as \"Readme.txt\""},
        {{"\xC3\xA4rger.txt", "\xC3\x84RGER.txt"}, "same name as"},
        {{"\xCE\xA3\xCE\xB9\xCF\x83", "\xCF\x83\xCE\xB9\xCF\x83"}, "same name as"},
        {{"data", "DATA\\x"}, "has the name of the file \"data\""},
        {{"Data\\x", "data"}, "a folder \"Data\""},
        {{"Data\\x", "data\\y"}, "differ only in case"},
        {{"Data\\x", "Data\\y", "Data\\sub\\z"}, nullptr},
        {{"stra\xC3\x9F"
          "e",
          "STRASSE"},
         nullptr},
        {{"a.txt", "a.txt.bak"}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.names.back());
        // A fresh registry for each case keeps names such as data from clashing across cases. All
        // names but the last must be accepted.
        tools::NameRegistry registry;
        for (size_t i = 0; i + 1 < c.names.size(); ++i) {
            ASSERT_FALSE(registry.add(units(c.names[i])));
        }
        const auto clash = registry.add(units(c.names.back()));
        if (c.clash == nullptr) {
            EXPECT_FALSE(clash) << *clash;
        } else {
            ASSERT_TRUE(clash);
            EXPECT_NE(clash->find(c.clash), std::string::npos) << *clash;
        }
    }
}

TEST(EntryNames, Utf8ConversionRefusesMalformedInput) {
    // The last four bytes encode U+1F600, which lies beyond 16 bits and so becomes a surrogate
    // pair.
    EXPECT_EQ(units("a\xC3\xA9\xF0\x9F\x98\x80"), u"a\u00E9\U0001F600");
    // In order: a byte UTF-8 never uses, a lead byte alone, an overlong NUL, an encoded surrogate,
    // U+110000 just past the last code point, and a three-byte sequence cut short.
    for (std::string_view bad :
         {"\xFF", "\xC3", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82"}) {
        EXPECT_FALSE(tools::utf8_to_utf16(bad)) << testing::PrintToString(std::string(bad));
    }
    // Conversion refuses a lone surrogate, while printable puts U+FFFD in its place, so it can
    // label any test name.
    EXPECT_FALSE(tools::utf16_to_utf8(std::u16string(1, char16_t(0xD83D))));
    EXPECT_EQ(tools::printable(std::u16string(u"a") + char16_t(0xD83D)), "a\xEF\xBF\xBD");
}

TEST(Container, EntriesWrittenOneByOneReadBackAsWritten) {
    harness::TempDir dir("archive");
    struct File {
        std::u16string name;
        std::string content;
    };
    // The sizes exercise the piecewise writing below: 70000 bytes go in as 65521 + 4479, 3 MiB
    // takes 49 pieces, and the empty file gets no write_content call at all.
    const std::vector<File> files = {
        {u"app.exe", harness::random_bytes(70000, 1)},
        {u"empty.txt", ""},
        {u"zero\\crc.bin", crc_zero_content("forced")},
        {u"lib\\big.txt", harness::text_bytes(3 << 20, 2)},
        {u"\u00E9t\u00E9\\\U0001F600.dat", "x"},
    };
    ASSERT_EQ(plain_crc(files[2].content), 0u);

    const fs::path payload = dir.path() / "payload.bin";
    tools::ContainerWriter writer(payload, {.level = 3, .threads = 2});
    for (const File& file : files) {
        // Size and checksum are handed over before the content, so the CRC has to be computed over
        // the whole file first.
        writer.begin_entry(file.name, file.content.size(),
                           tools::entry_checksum(plain_crc(file.content)));
        // Uneven pieces, to write across the writer's buffers.
        for (size_t at = 0; at < file.content.size(); at += 65521) {
            writer.write_content(file.content.data() + at,
                                 std::min<size_t>(65521, file.content.size() - at));
        }
    }
    const uint64_t length = writer.finish();
    const std::string bytes = harness::read_file(payload);
    ASSERT_EQ(bytes.size(), length);
    EXPECT_EQ(bytes.substr(0, 3), "QZY");

    const auto frame = harness::frame_header(std::string_view(bytes).substr(3));
    // 128 MiB is the largest window zstd decodes by default, so the plain -d below needs no extra
    // option.
    EXPECT_EQ(frame.window_size, uint64_t{1} << 27);
    // The content checksum ends the payload with a digest of the archive stream, which
    // the entry index's binding covers; zstd's own decoder checks it.
    EXPECT_TRUE(frame.has_checksum);
    const std::string_view frame_bytes =
        std::string_view(bytes).substr(3, bytes.size() - 3 - tools::container_tail_size);
    // The expected stream is built by the harness rather than by the writer under test, and two
    // zero bytes close it after the last entry.
    std::string stream;
    for (const File& file : files) {
        harness::Entry entry{.content = file.content, .raw_name = file.name};
        stream += harness::encode_entry(entry);
    }
    stream += std::string(2, '\0');
    // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of content.
    EXPECT_TRUE(harness::zstd_cli(frame_bytes, {"-d"}) == stream);

    tools::MappedFile mapped(payload);
    tools::ArchiveReader reader(mapped.bytes());
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(tools::printable(files[i].name));
        const auto entry = reader.next_entry();
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->number, i + 1);
        EXPECT_EQ(entry->name, files[i].name);
        EXPECT_EQ(entry->size, files[i].content.size());
        // The empty file and the forced one both have a CRC of 0, which is stored as 1.
        const uint32_t expected_checksum =
            files[i].content.empty() || i == 2 ? 1u : plain_crc(files[i].content);
        EXPECT_EQ(entry->checksum, expected_checksum);
        std::string content(files[i].content.size() + 1, '\0');
        size_t got = 0;
        // A count of 0 marks the end of the entry's content, so the empty file leaves the loop at
        // once.
        while (size_t count = reader.read_content(content.data() + got, 4099)) {
            got += count;
        }
        content.resize(got);
        EXPECT_TRUE(content == files[i].content);
    }
    EXPECT_FALSE(reader.next_entry());
    const uint64_t frame_size = reader.finish_frame();
    // The 13 bytes outside the frame are the 3 leading ones and a tail of 10.
    EXPECT_EQ(frame_size, length - 13);
    EXPECT_NO_THROW(tools::check_container_tail(mapped.bytes(), frame_size));
    // The tail is two zero bytes and a little-endian number giving its own offset in the file: a
    // frame of 1000 bytes puts it at 1005, and the file ends at 1013.
    EXPECT_EQ(bytes.substr(3 + frame_size), std::string(2, '\0') + le64(3 + frame_size + 2));
}

TEST(Container, EntriesLeftUnreadAreSkipped) {
    const std::string container =
        harness::make_container({{.name = "a", .content = harness::random_bytes(300000, 3)},
                                 {.name = "b", .content = "B"}});
    const auto* data = reinterpret_cast<const uint8_t*>(container.data());
    tools::ArchiveReader reader({data, container.size()});
    ASSERT_EQ(reader.next_entry()->name, u"a");
    char first[10];
    EXPECT_EQ(reader.read_content(first, sizeof first), sizeof first);
    // Only 10 of the 300000 bytes have been read, so next_entry has to pass over the rest to find
    // the second entry, which still counts as number 2.
    const auto second = reader.next_entry();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->name, u"b");
    EXPECT_EQ(second->number, 2u);
    char content[4];
    // A read stops at the end of the entry, returning 1 although the buffer holds 4.
    EXPECT_EQ(reader.read_content(content, sizeof content), 1u);
    EXPECT_EQ(content[0], 'B');
    EXPECT_FALSE(reader.next_entry());
    EXPECT_EQ(reader.finish_frame(), container.size() - 13);
}

} // namespace
