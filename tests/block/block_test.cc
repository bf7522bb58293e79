// The block module in the extended monitor under KVM. Each row is one run of
// the block probe against a fresh device file holding the file pattern: the
// monitor's options, the probe's request, what the process leaves behind,
// and which bytes of the file the run may have changed, read back with the
// host's own reads.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ostream>
#include <regex.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "block_pattern.h"
#include "messages.h"
#include "runner.h"
#include "usage_text.h"
#include "skip.h"

namespace {

// The tables below spell out numbers that follow from this size: "sectors=64", sector 63 as the
// last one, sector 64 as the first past the end, and 32768 bytes for the whole device. Changing it
// means changing those rows too.
constexpr uint64_t SECTORS = 64;
constexpr uint64_t FILE_BYTES = SECTORS * 512;
// Starts the extended monitor's own messages. It holds no character that is special in an extended
// regular expression, so rows use it unquoted both in exact texts and in patterns.
const std::string P = "dravo-quib-full: ";

// With regex false, s must equal stderr byte for byte. With regex true, s is a POSIX extended
// expression that has to cover all of stderr, trailing newline included.
struct expect_text {
    std::string s;
    bool regex = false;
};

expect_text exact(std::string s)
{
    return {std::move(s), false};
}

// A refused guest range, checked inside the block module.
expect_text refused(const std::string &gpa_hex, const std::string &sz)
{
    // Both arguments go into the pattern unquoted, so a caller may pass fixed digits such as
    // "1fffe0" or, where the address depends on the guest image, an expression such as
    // "[0-9a-f]+". The line number is matched loosely, so edits to the module don't break the
    // rows.
    return {P + "quib_module_block\\.cc:[0-9]+: Invalid guest access: gpa=0x" + gpa_hex + ", sz=" + sz + "\n", true};
}

// The defaults describe a run on the extended monitor that exits with 0 and leaves a 64-sector
// file untouched. row() fills in what differs in each run, and the helpers after it change the
// remaining fields.
struct block_case {
    std::string name;
    std::vector<std::string> monitor; // "FILE" stands for the device file, "@FD" for a descriptor of it
    std::vector<std::string> guest;
    int status = 0;
    std::string out;
    expect_text err;
    // Both the size the file is created with and the size it must still have after the run.
    uint64_t file_bytes = FILE_BYTES;
    // Half-open range. With both ends 0 it is empty, so a row that isn't wrapped in writes() or
    // overwrites() also asserts that no byte of the file changed.
    uint64_t written_from = 0, written_to = 0; // byte range of the file the probe wrote
    bool any_content = false;                  // that range holds guest bytes other than the written pattern
    // Absence is -1 and not 0, because O_RDONLY is 0 on Linux and is a mode the rows use.
    int fd_mode = -1;                          // open mode of the descriptor handed over as fd 4
    bool full = true;                          // false: dravo-quib, without the block module
};

// Sets the six fields that the rows state outright. File size, written range, descriptor and
// choice of monitor keep their defaults until a wrapper changes them.
block_case row(std::string name, std::vector<std::string> monitor, std::vector<std::string> guest, int status,
               std::string out, expect_text err)
{
    block_case c;
    c.name = std::move(name);
    c.monitor = std::move(monitor);
    c.guest = std::move(guest);
    c.status = status;
    c.out = std::move(out);
    c.err = std::move(err);
    return c;
}

// Like the other wrappers, it takes the case by value and returns it, so calls can nest inside a
// table's initialiser: sized(writes(row(...), from, to), bytes).
block_case writes(block_case c, uint64_t from, uint64_t to)
{
    c.written_from = from;
    c.written_to = to;
    return c;
}

// The probe wrote [from, to) from memory that does not hold the written pattern.
block_case overwrites(block_case c, uint64_t from, uint64_t to)
{
    c = writes(std::move(c), from, to);
    c.any_content = true;
    return c;
}

block_case sized(block_case c, uint64_t bytes)
{
    c.file_bytes = bytes;
    return c;
}

// mode holds open(2) flags, such as O_RDWR | O_APPEND. run_case adds O_CLOEXEC and opens the row's
// own device file with them.
block_case with_fd(block_case c, int mode)
{
    c.fd_mode = mode;
    return c;
}

block_case on_plain_monitor(block_case c)
{
    c.full = false;
    return c;
}

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the same namespace as block_case. Without it, a failing row would be shown as raw bytes.
void PrintTo(const block_case &c, std::ostream *os)
{
    *os << c.name << ":";
    for (const std::string &a : c.monitor)
        *os << " " << a;
    for (const std::string &a : c.guest)
        *os << " " << a;
}

// Escapes the characters that are special in an extended regular expression, so literal text can
// be joined to a pattern: "a.b" becomes "a\.b". The plain monitor's usage text needs this, as it
// follows a part that is a real pattern.
std::string quoted(const std::string &s)
{
    std::string q;
    for (char ch : s) {
        if (strchr(".[]{}()\\*+?^$|", ch))
            q += '\\';
        q += ch;
    }
    return q;
}

// The added group keeps an alternation in the pattern inside both anchors. REG_NEWLINE is not set,
// so ^ and $ mean the ends of the whole text and ".*" may run across lines. A pattern that does
// not compile counts as no match, which fails the row instead of passing it.
bool matches(const std::string &pattern, const std::string &s)
{
    regex_t re;
    if (regcomp(&re, ("^(" + pattern + ")$").c_str(), REG_EXTENDED | REG_NOSUB) != 0)
        return false;
    bool ok = regexec(&re, s.c_str(), 0, nullptr, 0) == 0;
    regfree(&re);
    return ok;
}

// Each byte is computed from its offset by the same function expect_file compares with, so the
// file's starting content and the later expectation cannot drift apart.
std::vector<uint8_t> pattern_bytes(uint64_t n)
{
    std::vector<uint8_t> v(n);
    for (uint64_t i = 0; i < n; i++)
        v[i] = block_pattern(i);
    return v;
}

std::vector<uint8_t> read_file(const std::string &path)
{
    std::vector<uint8_t> v;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return v;
    uint8_t buf[65536];
    off_t off = 0;
    ssize_t n;
    // The explicit offset lets a short read simply continue where it stopped. Both end of file and
    // a read error end the loop, and the caller then sees the bytes gathered so far.
    while ((n = pread(fd, buf, sizeof(buf), off)) > 0) {
        v.insert(v.end(), buf, buf + n);
        off += n;
    }
    close(fd);
    return v;
}

// Every byte of the file: the written pattern inside [from, to), the file pattern elsewhere.
void expect_file(const std::string &path, uint64_t size, uint64_t from, uint64_t to, bool any_content)
{
    std::vector<uint8_t> got = read_file(path);
    // Returns from this function on a mismatch, which keeps the loop below from indexing past the
    // end of got.
    ASSERT_EQ(got.size(), size) << "the device file changed its size";
    uint64_t bad = 0, first_bad = 0;
    for (uint64_t i = 0; i < size; i++) {
        // For a one-sector write to sector 1 the range is [512, 1024): byte 512 is inside and byte
        // 1024 is already outside again.
        bool inside = i >= from && i < to;
        if (inside && any_content)
            continue;
        // Both patterns take the offset in the file, not the offset within the request, so correct
        // data that landed in the wrong sector can be told apart wherever the pattern differs
        // between the two places.
        uint8_t want = inside ? block_written(i) : block_pattern(i);
        // The counter is incremented only on a mismatch, and the first one also records its
        // offset. A badly damaged file thus gives one failure message and not thousands.
        if (got[i] != want && bad++ == 0)
            first_bad = i;
    }
    EXPECT_EQ(bad, 0u) << "bytes differ from the expected file, the first at offset " << first_bad;
}

// Turns a row into a command line: fixed options, the row's monitor options, the probe's image,
// then the probe's arguments. The image has to come between the two lists, as it separates the
// monitor's options from the guest's. The loop device test calls this too, with rows that name the
// device directly.
quibtest::result run_case(const block_case &c, const std::string &file)
{
    quibtest::options opt;
    opt.program = c.full ? quibtest::monitor_full() : quibtest::monitor();
    // The memory size fixes the addresses in the range rows: 2 MiB ends at 0x200000. The network
    // device is descriptor 3, which is /dev/null here because these runs send no traffic.
    opt.args = {"--mem=2", "--net=@3"};
    for (const std::string &a : c.monitor) {
        std::string s = a;
        // In "--block=FILE" the name is found at index 8 and its four characters give way to the
        // path. Options without it, such as "--block=@4", pass through unchanged.
        size_t at = s.find("FILE");
        if (at != std::string::npos)
            s.replace(at, 4, file);
        opt.args.push_back(s);
    }
    opt.args.push_back(quibtest::guest("blkprobe"));
    opt.args.insert(opt.args.end(), c.guest.begin(), c.guest.end());
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    opt.fds.push_back({3, null_fd});
    int dev_fd = -1;
    if (c.fd_mode >= 0) {
        // The device file is opened anew for each run, with the row's flags, so the monitor sees
        // exactly the access mode and O_APPEND state the row asks for.
        dev_fd = open(file.c_str(), c.fd_mode | O_CLOEXEC);
        opt.fds.push_back({4, dev_fd});
    }
    quibtest::result r = quibtest::run(opt);
    close(null_fd);
    if (dev_fd >= 0)
        close(dev_fd);
    return r;
}

// Holds no state of its own. The device, rule and guest memory tables are all instantiated on it
// and share the one test body below.
class BlockRun : public testing::TestWithParam<block_case> {};

TEST_P(BlockRun, Run)
{
    QUIB_REQUIRE_KVM();
    const block_case &c = GetParam();
    // Each row gets a newly written file, so rows don't depend on one another and can be run alone
    // or in any order.
    std::vector<uint8_t> bytes = pattern_bytes(c.file_bytes);
    std::string file = quibtest::temp_file(bytes, "blk");
    ASSERT_FALSE(file.empty());
    quibtest::removed_at_exit cleanup{file};
    quibtest::result r = run_case(c, file);
    ASSERT_FALSE(r.timed_out);
    // A monitor that dies on a signal is reported here in its own right and not just as an odd
    // exit status.
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    if (c.err.regex)
        EXPECT_TRUE(matches(c.err.s, r.err)) << "stderr was:\n" << r.err << "\nwanted /" << c.err.s << "/";
    else
        EXPECT_EQ(r.err, c.err.s);
    // The checks above are EXPECTs and don't return, so the file is compared even when status or
    // output was wrong. That shows whether a failing run also damaged the device.
    expect_file(file, c.file_bytes, c.written_from, c.written_to, c.any_content);
}

// GoogleTest puts this into the test's full name, so row names must be unique within a table and
// made of letters, digits or underscores.
std::string case_name(const testing::TestParamInfo<block_case> &info)
{
    return info.param.name;
}

// Written without "0x" because refused() adds it. It has to change together with the memory size
// in run_case.
const std::string M = "200000"; // end of guest memory with --mem=2, in hex

// ---- Device and options --------------------------------------------------------

const std::vector<block_case> device_cases = {
    row("UsageListsTheModule", {"--help"}, {}, 1, "", exact(quibtest::usage_text_full())),
    row("InfoReadWrite", {"--block=FILE"}, {"info"}, 0, "sector_size=512 sectors=64 rw=1\n", exact("")),
    row("InfoReadOnly", {"--block-ro=FILE"}, {"info"}, 0, "sector_size=512 sectors=64 rw=0\n", exact("")),
    row("LaterOptionWins", {"--block-ro=FILE", "--block=FILE"}, {"info"}, 0, "sector_size=512 sectors=64 rw=1\n",
        exact("")),
    // A tail shorter than a sector is not part of the device, and is never touched.
    sized(row("TailIgnored", {"--block=FILE"}, {"info"}, 0, "sector_size=512 sectors=64 rw=1\n",
              {P + "Block device .*: ignoring its last 100 bytes, less than a sector\n", true}),
          FILE_BYTES + 100),
    sized(writes(row("TailNeverWritten", {"--block=FILE"}, {"write", "63", "512"}, 0, "ret=0\n",
                     {P + "Block device .*: ignoring its last 511 bytes, less than a sector\n", true}),
                 63 * 512, FILE_BYTES),
          FILE_BYTES + 511),
    sized(row("EmptyFileHasNoSectors", {"--block=FILE"}, {"info"}, 0, "sector_size=512 sectors=0 rw=1\n", exact("")),
          0),
    sized(row("EmptyFileRefusesEveryRead", {"--block=FILE"}, {"read", "0", "512"}, 0, "ret=-1\n", exact("")), 0),
    row("NoSuchFile", {"--block=/nonexistent/quib.img"}, {"info"}, 1, "",
        exact(P + "Could not open block device: /nonexistent/quib.img: No such file or directory\n")),
    row("Directory", {"--block-ro=/"}, {"info"}, 1, "",
        exact(P + "Could not open block device: /: neither a regular file nor a block device\n")),
    row("CharacterDevice", {"--block=/dev/null"}, {"info"}, 1, "",
        exact(P + "Could not open block device: /dev/null: neither a regular file nor a block device\n")),
    with_fd(
        writes(row("DescriptorReadWrite", {"--block=@4"}, {"write", "1", "512"}, 0, "ret=0\n", exact("")), 512, 1024),
        O_RDWR),
    with_fd(
        row("DescriptorReadOnlyAsReadOnly", {"--block-ro=@4"}, {"read", "5", "1024"}, 0, "ret=0 match\n", exact("")),
        O_RDONLY),
    with_fd(row("DescriptorReadOnlyRefused", {"--block=@4"}, {"info"}, 1, "",
                exact(P + "Could not open block device: @4: descriptor not open for reading and writing\n")),
            O_RDONLY),
    with_fd(row("DescriptorWriteOnlyRefused", {"--block-ro=@4"}, {"info"}, 1, "",
                exact(P + "Could not open block device: @4: descriptor not open for reading\n")),
            O_WRONLY),
    // Appending, a write would land at the end of the file whatever its sector, and report success.
    with_fd(row("DescriptorAppendingRefused", {"--block=@4"}, {"write", "0", "512"}, 1, "",
                exact(P + quibtest::msg::block_descriptor_appending("@4") + "\n")),
            O_RDWR | O_APPEND),
    // Read-only, nothing is ever written, so appending changes nothing.
    with_fd(
        row("DescriptorAppendingAsReadOnly", {"--block-ro=@4"}, {"read", "5", "1024"}, 0, "ret=0 match\n", exact("")),
        O_RDONLY | O_APPEND),
    row("DescriptorNotOpen", {"--block=@99"}, {"info"}, 1, "",
        exact(P + "Could not open block device: @99: Bad file descriptor\n")),
    // Without a --block option the module registers nothing: 0x504-0x506 stay unserved.
    row("NoDeviceBlkinfo", {}, {"raw", "4"}, 1, "", exact(P + "Invalid guest hypercall: num=4\n")),
    row("NoDeviceBlkwrite", {"--block-sync"}, {"raw", "5"}, 1, "", exact(P + "Invalid guest hypercall: num=5\n")),
    row("NoDeviceBlkread", {}, {"raw", "6"}, 1, "", exact(P + "Invalid guest hypercall: num=6\n")),
    on_plain_monitor(row("PlainMonitorHasNoBlockOption", {"--block=FILE"}, {"info"}, 1, "",
                         {"dravo-quib: Invalid option: `--block=.*'\n" + quoted(quibtest::usage_text()), true})),
    on_plain_monitor(
        row("PlainMonitorBlkread", {}, {"raw", "6"}, 1, "", exact("dravo-quib: Invalid guest hypercall: num=6\n"))),
};
// The table is built during static initialisation and uses P, so P must stay defined above it in
// this file. In the rows that are refused at start, the empty stdout shows that the probe never
// got to print.
INSTANTIATE_TEST_SUITE_P(Device, BlockRun, testing::ValuesIn(device_cases), case_name);

// ---- Request rules -------------------------------------------------------------

const std::vector<block_case> rule_cases = {
    writes(row("WriteFirstSector", {"--block=FILE"}, {"write", "0", "512"}, 0, "ret=0\n", exact("")), 0, 512),
    writes(row("WriteLastSector", {"--block=FILE"}, {"write", "63", "512"}, 0, "ret=0\n", exact("")), 63 * 512,
           FILE_BYTES),
    writes(row("WriteWholeDevice", {"--block=FILE"}, {"write", "0", "32768"}, 0, "ret=0\n", exact("")), 0, FILE_BYTES),
    writes(row("WriteSynchronous", {"--block=FILE", "--block-sync"}, {"write", "10", "4096"}, 0, "ret=0\n", exact("")),
           10 * 512, 18 * 512),
    row("WriteOnePastTheEnd", {"--block=FILE"}, {"write", "64", "512"}, 0, "ret=-1\n", exact("")),
    row("WriteAcrossTheEnd", {"--block=FILE"}, {"write", "63", "1024"}, 0, "ret=-1\n", exact("")),
    row("WriteFarPastTheEnd", {"--block=FILE"}, {"write", "0x8000000000000000", "512"}, 0, "ret=-1\n", exact("")),
    // sector + count wraps past 2^64 to a small number.
    row("WriteSectorPlusCountWraps", {"--block=FILE"}, {"write", "0xffffffffffffffff", "1024"}, 0, "ret=-1\n",
        exact("")),
    row("WriteZeroLength", {"--block=FILE"}, {"write", "0", "0"}, 0, "ret=-1\n", exact("")),
    row("WriteLength511", {"--block=FILE"}, {"write", "0", "511"}, 0, "ret=-1\n", exact("")),
    row("WriteLength513", {"--block=FILE"}, {"write", "0", "513"}, 0, "ret=-1\n", exact("")),
    row("WriteToReadOnlyDevice", {"--block-ro=FILE"}, {"write", "0", "512"}, 0, "ret=-1\n", exact("")),
    row("ReadFirstSector", {"--block=FILE"}, {"read", "0", "512"}, 0, "ret=0 match\n", exact("")),
    row("ReadLastSector", {"--block=FILE"}, {"read", "63", "512"}, 0, "ret=0 match\n", exact("")),
    row("ReadWholeDevice", {"--block=FILE"}, {"read", "0", "32768"}, 0, "ret=0 match\n", exact("")),
    row("ReadFromReadOnlyDevice", {"--block-ro=FILE"}, {"read", "17", "1536"}, 0, "ret=0 match\n", exact("")),
    row("ReadOnePastTheEnd", {"--block=FILE"}, {"read", "64", "512"}, 0, "ret=-1\n", exact("")),
    row("ReadAcrossTheEnd", {"--block=FILE"}, {"read", "60", "2560"}, 0, "ret=-1\n", exact("")),
    row("ReadSectorPlusCountWraps", {"--block=FILE"}, {"read", "0xfffffffffffffffe", "2048"}, 0, "ret=-1\n", exact("")),
    row("ReadZeroLength", {"--block=FILE"}, {"read", "3", "0"}, 0, "ret=-1\n", exact("")),
    row("ReadLength1000", {"--block=FILE"}, {"read", "3", "1000"}, 0, "ret=-1\n", exact("")),
};
// A broken rule is the guest's error: the call returns -1, the run still exits with 0 and the file
// stays as it was. Traced: 4096 bytes at sector 10 are 8 sectors, so bytes 5120 to 9215 change;
// 2560 bytes at sector 60 are 5 sectors and would end at 65, past 64; sector 0xffffffffffffffff
// plus 2 sectors wraps to 1, which a plain sum would accept.
INSTANTIATE_TEST_SUITE_P(Rules, BlockRun, testing::ValuesIn(rule_cases), case_name);

// ---- Records and data ranges against guest memory --------------------------------

const std::vector<block_case> range_cases = {
    row("RecordEndingOnTheLastByte", {"--block=FILE"}, {"write", "0", "512", "-", "end-32"}, 1, "",
        refused("1fffe0", "32")),
    writes(row("RecordEndingBeforeTheLastByte", {"--block=FILE"}, {"write", "0", "512", "-", "end-33"}, 0, "ret=0\n",
               exact("")),
           0, 512),
    row("ReadRecordEndingOnTheLastByte", {"--block=FILE"}, {"read", "0", "512", "-", "end-32"}, 1, "",
        refused("1fffe0", "32")),
    row("RecordOutsideMemory", {"--block=FILE"}, {"read", "0", "512", "-", "0xfffffff0"}, 1, "",
        refused("fffffff0", "32")),
    // The monitor writes ret into the record, so read-only memory is refused for it.
    row("WriteRecordInReadOnlyMemory", {"--block=FILE"}, {"write", "0", "512", "-", "rodata"}, 1, "",
        refused("[0-9a-f]+", "32")),
    row("ReadRecordInReadOnlyMemory", {"--block=FILE"}, {"read", "0", "512", "-", "rodata"}, 1, "",
        refused("[0-9a-f]+", "32")),
    row("WriteDataEndingOnTheLastByte", {"--block=FILE"}, {"write", "0", "512", "end-512"}, 1, "",
        refused("1ffe00", "512")),
    overwrites(row("WriteDataEndingBeforeTheLastByte", {"--block=FILE"}, {"write", "0", "512", "end-513"}, 0, "ret=0\n",
                   exact("")),
               0, 512),
    row("ReadDataEndingOnTheLastByte", {"--block=FILE"}, {"read", "0", "512", "end-512"}, 1, "",
        refused("1ffe00", "512")),
    row("ReadDataEndingBeforeTheLastByte", {"--block=FILE"}, {"read", "0", "512", "end-513"}, 0, "ret=0\n", exact("")),
    row("DataAddressWraps", {"--block=FILE"}, {"read", "0", "1024", "0xffffffffffffff00"}, 1, "",
        refused("ffffffffffffff00", "1024")),
    // The data range is checked before the rules: a refused request with a bad range still ends the run.
    row("ZeroLengthAtTheEnd", {"--block=FILE"}, {"write", "0", "0", "end-0"}, 1, "", refused(M, "0")),
    row("BadLengthOutsideMemory", {"--block-ro=FILE"}, {"write", "0", "511", "end-100"}, 1, "",
        refused("1fff9c", "511")),
    // A write only reads guest memory: read-only data may be written out; a read may not land there.
    overwrites(
        row("WriteFromReadOnlyMemory", {"--block=FILE"}, {"write", "2", "512", "rodata"}, 0, "ret=0\n", exact("")),
        1024, 1536),
    row("ReadIntoReadOnlyMemory", {"--block=FILE"}, {"read", "0", "512", "rodata"}, 1, "", refused("[0-9a-f]+", "512")),
};
// A bad address, unlike a broken rule, ends the run with status 1. A range must end before the
// last byte of memory: a 32-byte record at end-32 is 0x1fffe0 and ends exactly at 0x200000, which
// is refused, while at end-33 it is accepted. For data of 512 bytes the same border lies between
// end-512 and end-513. The wrapping row starts at 0xffffffffffffff00, and adding 1024 gives 0x300,
// a small address that must not pass for a valid end.
INSTANTIATE_TEST_SUITE_P(GuestMemory, BlockRun, testing::ValuesIn(range_cases), case_name);

// ---- A host block device ----------------------------------------------------------

// A loop device over a pattern file: its size comes from the device, not from stat.
TEST(BlockDevice, LoopDeviceServesItsSectors)
{
    QUIB_REQUIRE_KVM();
    std::string file = quibtest::temp_file(pattern_bytes(FILE_BYTES), "blkloop");
    ASSERT_FALSE(file.empty());
    quibtest::removed_at_exit cleanup{file};
    std::string dev;
    // losetup picks a free loop device, attaches the file and prints the device's path. Its error
    // output is dropped, so a failure shows up as an empty line of output and leads to the skip
    // below.
    if (FILE *p = popen(("losetup -f --show " + file + " 2>/dev/null").c_str(), "r")) {
        char line[128] = {};
        if (fgets(line, sizeof(line), p))
            dev = line;
        pclose(p);
    }
    // fgets keeps the newline, which would otherwise end up in the monitor's option and in the
    // detach command.
    if (!dev.empty() && dev.back() == '\n')
        dev.pop_back();
    if (dev.empty()) {
        GTEST_SKIP() << "needs a loop device (losetup, as root)";
    }
    block_case info = row("Info", {"--block=" + dev}, {"info"}, 0, "sector_size=512 sectors=64 rw=1\n", exact(""));
    block_case write = row("Write", {"--block=" + dev}, {"write", "62", "1024"}, 0, "ret=0\n", exact(""));
    // Reads sectors 58 to 61, which stops just short of the two sectors the write before it
    // changed. They still hold the file pattern, so the probe reports a match.
    block_case read = row("Read", {"--block-ro=" + dev}, {"read", "58", "2048"}, 0, "ret=0 match\n", exact(""));
    // The three runs share one device, in this order. The checks are EXPECTs on purpose: an ASSERT
    // would leave the test before the loop device is detached.
    for (const block_case *c : {&info, &write, &read}) {
        quibtest::result r = run_case(*c, file);
        EXPECT_EQ(r.status, 0) << c->name << ": " << r.err;
        EXPECT_EQ(r.out, c->out) << c->name;
        EXPECT_EQ(r.err, "") << c->name;
    }
    // system returns the shell's wait status, which is 0 only when losetup itself exited with 0.
    int rc = system(("losetup -d " + dev).c_str());
    EXPECT_EQ(rc, 0);
    // The loop device writes through to its file.
    expect_file(file, FILE_BYTES, 62 * 512, FILE_BYTES, false);
}

} // namespace
