// The merged-image container: the check, the split into temporary files, and the rule that turns
// chosen files into update commands.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>

#include <gtest/gtest.h>

#include "tests/support/process_runner.h"
#include "tools/device/module_update.h"
#include "tools/device/xmodem_crc.h"

using tandrel::device::DeviceError;
using tandrel::device::UpdateCommand;
using tandrel::device::ZentrikModuleUpdate;
using tandrel::test::TempDir;

namespace {

using Bytes = std::vector<std::uint8_t>;

// One segment to be written. The type is a plain int so that tests can also write types the tool
// does not know, such as 0 or 5.
struct Segment {
    int type;
    Bytes image;
    // The length the header announces, when it differs from the bytes that follow.
    std::optional<std::uint32_t> announced = std::nullopt;
};

// A container written by hand, with the checksum computed bit by bit.
Bytes container(const std::vector<Segment>& segments) {
    Bytes out;
    for (const Segment& s : segments) {
        // Numbers in the 16-byte header are little-endian: type at offset 2, length at 4, checksum
        // at 14. Bytes that are not set stay zero.
        Bytes h(16, 0);
        h[0] = 0;  // header version
        h[2] = static_cast<std::uint8_t>(s.type);
        h[3] = static_cast<std::uint8_t>(s.type >> 8);
        std::uint32_t len = s.announced.value_or(static_cast<std::uint32_t>(s.image.size()));
        // Lowest byte first: a length of 300 (0x12C) is stored as 2C 01 00 00.
        for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<std::uint8_t>(len >> (8 * i));
        h[8] = 0xAA;  // reserved bytes are covered by the checksum but not interpreted
        // The copy is made while bytes 14 and 15 are still zero, so the checksum is taken over the
        // header with an empty checksum field, then the image. Filling in the field first would
        // change the result.
        Bytes covered = h;
        covered.insert(covered.end(), s.image.begin(), s.image.end());
        // This is the tool's own function, so the container tests show what the checksum covers;
        // the CRC arithmetic has tests of its own.
        std::uint16_t crc = tandrel::device::calc_crc(covered);
        h[14] = static_cast<std::uint8_t>(crc);
        h[15] = static_cast<std::uint8_t>(crc >> 8);
        out.insert(out.end(), h.begin(), h.end());
        out.insert(out.end(), s.image.begin(), s.image.end());
    }
    return out;
}

// The seed shifts the values, so segments that get swapped or mixed up do not compare equal. Seed
// 2 starts 2, 15, 28; values wrap at 256.
Bytes pattern(std::size_t n, int seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + seed);
    return b;
}

std::string write_file(const TempDir& dir, const std::string& name, const Bytes& bytes) {
    std::string path = dir / name;
    // The temporary stream is closed at the end of this statement, so the bytes are on file before
    // the path is returned. A file of the same name is overwritten, which the byte-flip loop
    // relies on.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
}

Bytes read_all(std::istream& in) {
    // seekg does nothing on a stream in a failed state, so the state is cleared first. After that
    // the image is read from its start, wherever the handle stood.
    in.clear();
    in.seekg(0);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Temporary files go to $TMPDIR: each test points it at its own folder.
class MergedImage : public ::testing::Test {
  protected:
    void SetUp() override {
        // The text is copied because the pointer from getenv may no longer be valid after setenv.
        if (const char* old = std::getenv("TMPDIR")) _old_tmpdir = old;
        ::setenv("TMPDIR", tmp.path().c_str(), 1);
    }
    void TearDown() override {
        // A variable that was unset before is removed again, not left behind as an empty string.
        if (_old_tmpdir) {
            ::setenv("TMPDIR", _old_tmpdir->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }
    // Names come in no particular order, so callers count them or treat them all alike.
    std::vector<std::string> temp_files() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
            names.push_back(e.path().string());
        }
        return names;
    }
    // Inputs are kept apart from the split's output, so that temp_files() sees only what the split
    // created.
    TempDir files;
    TempDir tmp;

  private:
    std::optional<std::string> _old_tmpdir;
};

TEST_F(MergedImage, SplitsIntoOneCommandPerSegmentInFileOrder) {
    // The third image is empty on purpose: a segment without data still gets its command and its
    // file when others hold data.
    const Bytes sys = pattern(300, 1), net = pattern(50, 2), part2 = pattern(0, 3);
    const std::string path =
        write_file(files, "fw_all.bin", container({{1, sys}, {3, net}, {4, part2}}));
    ASSERT_TRUE(tandrel::device::is_merged_binary(path));

    // An entry that is already there must stay first, since the split appends to the list.
    std::vector<UpdateCommand> commands{{"x", "already there", nullptr}};
    tandrel::device::append_merged_files(path, commands);
    ASSERT_EQ(commands.size(), 4u);
    EXPECT_EQ(commands[0].command, "x");
    EXPECT_EQ(commands[1].command, "a4000");
    EXPECT_EQ(commands[1].name, path + "(system image)");
    EXPECT_EQ(commands[2].command, "o");
    EXPECT_EQ(commands[2].name, path + "(network information)");
    EXPECT_EQ(commands[3].command, "S");
    EXPECT_EQ(commands[3].name, path + "(system image part 2)");
    EXPECT_EQ(read_all(*commands[1].handle), sys);
    EXPECT_EQ(read_all(*commands[2].handle), net);
    EXPECT_EQ(read_all(*commands[3].handle), part2);

    // The images sit in the temporary folder, readable by their owner only, and stay there.
    auto temps = temp_files();
    ASSERT_EQ(temps.size(), 3u);
    for (const auto& f : temps) {
        struct stat st {};
        ASSERT_EQ(::stat(f.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
        EXPECT_EQ(st.st_uid, ::getuid());
    }
    // Destroying the commands drops their handles, but the files must outlast them.
    commands.clear();
    EXPECT_EQ(temp_files().size(), 3u);
}

TEST_F(MergedImage, SmallestMergedFileIsOneByteOfImage) {
    // 17 bytes in all: a header and one byte. A header alone, 16 bytes, is refused in the next
    // test.
    EXPECT_TRUE(tandrel::device::is_merged_binary(
        write_file(files, "one.bin", container({{2, pattern(1, 9)}}))));
}

TEST_F(MergedImage, InvalidContainersAreNotMerged) {
    // 105 bytes: 16 + 40 for the first segment and 16 + 33 for the second.
    const Bytes valid = container({{1, pattern(40, 1)}, {2, pattern(33, 2)}});
    Bytes cut_header = valid;
    // Ten bytes are too few for another 16-byte header, so the file does not end on a segment
    // boundary.
    cut_header.insert(cut_header.end(), 10, 0);
    Bytes long_segment = container({{1, pattern(40, 1)}});
    // The length is patched after the checksum was made, so the checksum no longer fits either.
    // The cut-short cases below have a matching checksum and so test the length alone: one
    // announces 33 bytes and holds 30.
    long_segment[4] = 41;  // claims one byte more than the file holds
    struct Case {
        const char* name;
        Bytes bytes;
    };
    // The containers of type 0 and 5 have a correct length and checksum, so only the type can get
    // them refused.
    std::vector<Case> cases{
        {"empty", {}},
        {"sixteen_bytes", container({{1, {}}})},
        {"type_5", container({{5, pattern(20, 1)}})},
        {"type_0", container({{0, pattern(20, 1)}})},
        {"trailing_partial_header", cut_header},
        {"length_past_the_end", long_segment},
        // A download cut short: the checksum holds over the bytes present, yet the header
        // announces more.
        {"last_segment_cut_short", container({{1, pattern(40, 1)}, {2, pattern(30, 2), 33}})},
        {"only_segment_cut_short", container({{2, pattern(300, 2), 1000}})},
        {"plain_image", pattern(5000, 4)},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(tandrel::device::is_merged_binary(write_file(files, c.name, c.bytes)))
            << c.name;
    }
    // One flipped byte anywhere, in either segment, header or image.
    for (std::size_t i = 0; i < valid.size(); ++i) {
        Bytes b = valid;
        // Flipping one bit is the smallest change. Reserved bytes are included because the
        // checksum covers them, and the checksum's own two bytes because they then no longer
        // match.
        b[i] ^= 0x01;
        EXPECT_FALSE(tandrel::device::is_merged_binary(write_file(files, "flip", b)))
            << "byte " << i;
    }
    // The untouched bytes pass, so the refusals above come from the flips and not from the base
    // file.
    EXPECT_TRUE(tandrel::device::is_merged_binary(write_file(files, "valid", valid)));
}

TEST_F(MergedImage, ManySegmentsHoldNoDescriptorUntilTheirTurn) {
    std::vector<Segment> segments;
    // Types run through 1 to 4 and lengths through 1 to 7, so neighbouring segments differ in
    // type, size and content.
    for (int i = 0; i < 600; ++i) segments.push_back({1 + i % 4, pattern(1 + i % 7, i)});
    const std::string path = write_file(files, "many.bin", container(segments));
    ASSERT_TRUE(tandrel::device::is_merged_binary(path));

    // Far fewer descriptors than segments.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    struct rlimit low = old;
    // Only the soft limit is lowered, since a process may raise that again without privileges.
    // With 600 segments and 100 descriptors, keeping one open per segment would fail.
    low.rlim_cur = 100;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<UpdateCommand> commands;
    std::string error;
    // The error is kept as text so that the limit is restored before any assertion can leave the
    // test; otherwise later tests would run with 100 descriptors.
    try {
        tandrel::device::append_merged_files(path, commands);
    } catch (const DeviceError& e) {
        error = e.what();
    }
    ::setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_EQ(error, "");
    ASSERT_EQ(commands.size(), segments.size());
    // Samples the first, the middle and the last segment: indexes 0, 300 and 599.
    for (std::size_t i : {std::size_t{0}, segments.size() / 2, segments.size() - 1}) {
        EXPECT_EQ(read_all(*commands[i].handle), segments[i].image) << i;
    }
}

TEST_F(MergedImage, AFailedSplitLeavesNoTemporaryFiles) {
    // The last segment ends early: the two before it were already written out.
    Bytes bytes = container({{1, pattern(40, 1)}, {2, pattern(30, 2)}, {3, pattern(20, 3), 90}});
    const std::string path = write_file(files, "cut.bin", bytes);
    std::vector<UpdateCommand> commands{{"o", "kept", nullptr}};
    EXPECT_THROW(tandrel::device::append_merged_files(path, commands), DeviceError);
    // The split is all or nothing: the two good segments are not added either, and the earlier
    // entry survives.
    EXPECT_EQ(commands.size(), 1u);
    EXPECT_EQ(temp_files(), std::vector<std::string>{});
}

TEST_F(MergedImage, MissingFileIsAnError) {
    try {
        tandrel::device::is_merged_binary(files / "missing.bin");
        // Reached only when nothing was thrown; it records the failure and returns.
        FAIL();
    } catch (const DeviceError& e) {
        EXPECT_EQ(std::string(e.what()), "Can't open " + (files / "missing.bin").string());
    }
}

TEST_F(MergedImage, ChosenFilesBecomeCommands) {
    const std::string sys = write_file(files, "sys.bin", pattern(200, 1));
    const std::string app = write_file(files, "app.bin", pattern(100, 2));
    const std::string merged =
        write_file(files, "all.bin", container({{1, pattern(64, 3)}, {2, pattern(65, 4)}}));
    // Network information is taken as it is, even when it looks like a container.
    const std::string net = write_file(files, "net.bin", container({{3, pattern(8, 5)}}));

    // A plain file is passed on by path, with a null handle. Segments of a merged file carry a
    // handle to their extracted image and a name that tells which part they are.
    auto plain = tandrel::device::build_update_commands(sys, app, net);
    EXPECT_EQ(plain, (std::vector<UpdateCommand>{
                         {"a4000", sys, nullptr}, {"s", app, nullptr}, {"o", net, nullptr}}));

    // A merged file in the user application slot: each segment goes to its own command.
    auto split = tandrel::device::build_update_commands(std::nullopt, merged, net);
    // The segments take the place of the merged file, in file order, and the network information
    // comes after them.
    ASSERT_EQ(split.size(), 3u);
    EXPECT_EQ(split[0].command, "a4000");
    EXPECT_EQ(split[0].name, merged + "(system image)");
    EXPECT_EQ(split[1].command, "s");
    EXPECT_EQ(split[1].name, merged + "(user application)");
    EXPECT_EQ(read_all(*split[1].handle), pattern(65, 4));
    EXPECT_EQ(split[2], (UpdateCommand{"o", net, nullptr}));

    EXPECT_TRUE(
        tandrel::device::build_update_commands(std::nullopt, std::nullopt, std::nullopt).empty());
    // An empty path counts as no file chosen, the same as nullopt.
    EXPECT_TRUE(tandrel::device::build_update_commands("", "", "").empty());
}

TEST(FileTypes, NamesAndCommands) {
    using tandrel::device::file_type_command;
    using tandrel::device::file_type_name;
    EXPECT_STREQ(file_type_name(1), "system image");
    EXPECT_STREQ(file_type_name(2), "user application");
    EXPECT_STREQ(file_type_name(3), "network information");
    EXPECT_STREQ(file_type_name(4), "system image part 2");
    EXPECT_STREQ(file_type_command(1), "a4000");
    EXPECT_STREQ(file_type_command(2), "s");
    EXPECT_STREQ(file_type_command(3), "o");
    EXPECT_STREQ(file_type_command(4), "S");
    // 0 and 5 lie just outside the valid range of 1 to 4; the other two are further out, where an
    // unchecked table lookup would read past its ends.
    for (int t : {0, 5, -1, 256}) {
        EXPECT_EQ(file_type_name(t), nullptr);
        EXPECT_EQ(file_type_command(t), nullptr);
    }
}

}  // namespace
