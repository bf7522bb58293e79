// The README's "When it fails" table against real runs: every message the
// table shows is one a program prints, and every row of the table is here.
// The table writes the values of a run as FILE, END, N and the like; a row
// gives the message with those words (as the table shows it) and a run with
// the pattern its output must hold as a whole line.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "expect.h"
#include "messages.h"
#include "runner.h"
#include "skip.h"
#include "util.h"

namespace {

using quibtest::line;
namespace msg = quibtest::msg;
namespace why = quibtest::msg::why;

// In a pattern made by like(): a hexadecimal number, a decimal one, any text without ")".
const std::string HEX = "@HEX@", NUM = "@NUM@", ANY = "@ANY@";

// The text as a pattern, with HEX, NUM and ANY standing for what they name.
std::string like(const std::string &text)
{
    // Quoting has to come first: done after the loop, it would escape the brackets and plus signs
    // that the loop puts in. The tokens must pass through quoting unchanged, or find() would miss
    // them.
    std::string p = quibtest::regex_quote(text);
    const std::pair<std::string, std::string> subs[] = {{HEX, "[0-9a-f]+"}, {NUM, "[0-9]+"}, {ANY, "[^)]+"}};
    // Each search starts again from the front, so a token used several times is replaced
    // everywhere, as HEX is in the kit_image_in_stack row. The inner loop ends because no
    // replacement contains a token.
    for (const auto &[token, re] : subs)
        for (size_t at; (at = p.find(token)) != std::string::npos;)
            p.replace(at, token.size(), re);
    return p;
}

// The table's first column, each message without its code marks.
std::vector<std::string> readme_messages()
{
    // If the README cannot be opened, the first getline fails and the list comes back empty, which
    // the comparison with rows() then reports as a mismatch.
    std::ifstream in(QUIB_README);
    std::vector<std::string> found;
    std::string l;
    bool in_section = false;
    while (std::getline(in, l)) {
        // A "### " heading does not match here, since its third character is not a blank, so
        // subsections stay within the section. Any other "## " heading closes it.
        if (l.rfind("## ", 0) == 0) {
            in_section = l == "## When it fails";
            continue;
        }
        // The table's heading and its dashed separator do not start with a code mark, so they drop
        // out here along with ordinary text.
        if (!in_section || l.rfind("| `", 0) != 0)
            continue;
        // `text`, or `` text `` where the text holds a backtick.
        bool doubled = l.rfind("| `` ", 0) == 0;
        // These are the lengths of the two openings, "| `` " and "| `". For "| `a: b` | text",
        // from is 3 and to is 7, which gives "a: b".
        size_t from = doubled ? 5 : 3;
        // The closing mark is searched for together with the bar that ends the cell, so a lone
        // backtick inside a doubled message does not cut it short.
        size_t to = l.find(doubled ? " `` |" : "` |", from);
        if (to == std::string::npos) {
            // The bad row is reported and left out, and reading goes on, so one run shows all such
            // rows.
            ADD_FAILURE() << "a row whose message has no end: " << l;
            continue;
        }
        found.push_back(l.substr(from, to - from));
    }
    return found;
}

// One row serves both tests: shown is compared with the README, while pattern and run are used
// against a real process. rows() fills it with designated initializers, so the order of the fields
// matters.
struct table_row {
    std::string shown;   // the message as the table shows it
    std::string pattern; // a line the run must print (POSIX ERE)
    // Deferred, so that building the list starts no monitor; the README comparison never calls it.
    std::function<quibtest::result()> run;
    bool on_stdout = false;
    bool warning = false; // the run goes on, and ends well
};

// With net set, the program gets one end of a datagram socket pair as descriptor 3 and an option
// naming it. Pass false when the row tests the network option itself, or when program is a wrapper
// that would take the inserted option for its own.
quibtest::result run_monitor(const std::string &program, std::vector<std::string> args, bool net = true, int uid = -1,
                             int gid = -1)
{
    quibtest::options opt;
    opt.program = program;
    opt.uid = uid;
    opt.gid = gid;
    opt.timeout_s = 20;
    int sv[2] = {-1, -1};
    if (net) {
        if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0) {
            // ADD_FAILURE is used because the ASSERT macros return without a value and so work
            // only in void functions.
            ADD_FAILURE() << "socketpair: " << strerror(errno);
            return {};
        }
        // The option goes in front because what follows the image path is meant for the guest:
        // {"--mem=2", probe, "entry", "2"} becomes {"--net=@3", "--mem=2", probe, "entry", "2"}.
        args.insert(args.begin(), "--net=@3");
        opt.fds.push_back({3, sv[1]});
    }
    opt.args = std::move(args);
    quibtest::result r = quibtest::run(opt);
    if (net) {
        // Both ends stay open here until the run is over, so the guest's end keeps its peer for
        // the whole run.
        close(sv[0]);
        close(sv[1]);
    }
    return r;
}

// A run that could not be made here, and why.
quibtest::result skipped(const std::string &reason)
{
    quibtest::result r;
    // EachRowIsWhatARealRunPrints recognises a skipped row by this exact prefix; change the two
    // together.
    r.err = "(skip) " + reason;
    return r;
}

quibtest::result plain(std::vector<std::string> args, bool net = true)
{
    return run_monitor(quibtest::monitor(), std::move(args), net);
}

quibtest::result full(std::vector<std::string> args)
{
    return run_monitor(quibtest::monitor_full(), std::move(args));
}

std::string said(const std::string &prog, const std::string &message)
{
    return prog + ": " + message;
}

// A copy of the probe unikernel with one header byte or two changed.
std::string patched_probe(size_t offset, std::vector<uint8_t> value)
{
    std::ifstream in(quibtest::guest("probe"), std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The bound keeps the patch inside the file, so the copy has the probe's length. An offset
    // past the end changes nothing.
    for (size_t i = 0; i < value.size() && offset + i < b.size(); i++)
        b[offset + i] = value[i];
    return quibtest::temp_file(b, "patched");
}

std::string text_file(const std::string &text)
{
    return quibtest::temp_file(std::vector<uint8_t>(text.begin(), text.end()), "text");
}

// The names the two monitors put before their messages. Rows with P run the plain monitor, rows
// with F the full one.
const std::string P = "dravo-quib", F = "dravo-quib-full";

// Each test calls this and gets a fresh list. Lambdas use the static files without capturing them,
// but probe is an ordinary local and has to be captured by copy, because the lambdas run after
// this function has returned.
std::vector<table_row> rows()
{
    // Static, so that the files are written once per process and the paths in the patterns are the
    // same ones the runs are given.
    static const std::string data_file = text_file("name,value\nmem,2\n");
    static const std::string script = text_file("#!/bin/sh\necho hello\n");
    static const std::string elf32 = patched_probe(4, {1});         // EI_CLASS
    // The field is two bytes, low byte first, so {183, 0} reads as 183, the number the row for
    // this file expects in the message.
    static const std::string aarch64 = patched_probe(18, {183, 0}); // e_machine
    const std::string probe = quibtest::guest("probe");
    /* clang-format off */
    return {
        {.shown = said(P, msg::exec_format_error("FILE")),
         .pattern = like(said(P, msg::exec_format_error(LINUX_HELLO))),
         .run = [] { return plain({"--mem=2", LINUX_HELLO}); }},
        {.shown = said(F, msg::image_refused("FILE", why::not_elf())),
         .pattern = like(said(F, msg::image_refused(data_file, why::not_elf()))),
         .run = [] { return full({"--mem=2", data_file}); }},
        {.shown = said(F, msg::image_refused("FILE", why::script())),
         .pattern = like(said(F, msg::image_refused(script, why::script()))),
         .run = [] { return full({"--mem=2", script}); }},
        {.shown = said(F, msg::image_refused("FILE", why::elf32())),
         .pattern = like(said(F, msg::image_refused(elf32, why::elf32()))),
         .run = [] { return full({"--mem=2", elf32}); }},
        {.shown = said(F, msg::image_refused("FILE", why::machine("NAME", "N"))),
         .pattern = like(said(F, msg::image_refused(aarch64, why::machine("AArch64", "183")))),
         .run = [] { return full({"--mem=2", aarch64}); }},
        {.shown = said(F, msg::image_refused("FILE", why::relocatable())),
         .pattern = like(said(F, msg::image_refused(FREESTANDING_OBJECT, why::relocatable()))),
         .run = [] { return full({"--mem=2", FREESTANDING_OBJECT}); }},
        {.shown = said(F, msg::image_refused("FILE", why::linux_program(why::needs_library("LIB")))),
         .pattern = like(said(F, msg::image_refused(LINUX_HELLO, why::linux_program(why::needs_library(ANY))))),
         .run = [] { return full({"--mem=2", LINUX_HELLO}); }},
        {.shown = said(F, msg::image_refused("FILE", why::linux_program(why::abi_note()))),
         .pattern = like(said(F, msg::image_refused(LINUX_HELLO_STATIC, why::linux_program(why::abi_note())))),
         .run = [] { return full({"--mem=8", LINUX_HELLO_STATIC}); }},
        {.shown = said(F, msg::image_refused("FILE", why::pie())),
         .pattern = like(said(F, msg::image_refused(FREESTANDING_PIE, why::pie()))),
         .run = [] { return full({"--mem=2", FREESTANDING_PIE}); }},
        {.shown = said(F, msg::memory_needed("FILE", "END", "M", "N")),
         .pattern = like(said(F, msg::memory_needed(FREESTANDING_STATIC, HEX, "2", NUM))),
         .run = [] { return full({"--mem=2", FREESTANDING_STATIC}); }},
        // What the plain monitor makes of a static Linux program it loads.
        {.shown = said(P, msg::unhandled_exit("8", "...")),
         .pattern = like(said(P, msg::unhandled_exit("8", HEX))),
         .run = [] { return plain({"--mem=8", LINUX_HELLO_STATIC}); }},
        {.shown = said(P, msg::memory_too_small("1048576")),
         .pattern = like(said(P, msg::memory_too_small("1048576"))),
         .run = [] { return plain({"--mem=1", LINUX_HELLO}); }},
        {.shown = said(P, msg::memory_too_large("1075838976")),
         .pattern = like(said(P, msg::memory_too_large("1075838976"))),
         .run = [] { return plain({"--mem=1026", LINUX_HELLO}); }},
        {.shown = said(P, msg::adjusting_memory("2097152")),
         .pattern = like(said(P, msg::adjusting_memory("2097152"))),
         .run = [probe] { return plain({"--mem=3", probe, "entry", "2"}); },
         .warning = true},
        {.shown = said(P, msg::kvm_not_opened("Permission denied")),
         .pattern = like(said(P, msg::kvm_not_opened("Permission denied"))),
         .run = [probe] {
             quibtest::other_user u;
             if (!u.unavailable.empty())
                 return skipped("needs a second user: " + u.unavailable);
             // Called directly because plain() has no way to pass a user and group.
             return run_monitor(quibtest::monitor(), {"--mem=2", probe}, true, static_cast<int>(u.uid),
                                static_cast<int>(u.gid));
         }},
        // /dev without the device, in a mount namespace of the run's own.
        {.shown = said(P, msg::kvm_not_opened("No such file or directory")),
         .pattern = like(said(P, msg::kvm_not_opened("No such file or directory"))),
         .run = [probe] {
             // Mounting over /dev takes root, and a non-zero status from the help call is taken to
             // mean that unshare cannot be used.
             if (geteuid() != 0 || quibtest::sh_quiet("unshare --help") != 0)
                 return skipped("needs root and unshare");
             // After the script, sh takes the monitor's path as $0 and the rest as "$@", so exec
             // runs the monitor with its own arguments and the status seen is the monitor's. The
             // empty tmpfs hides /dev/kvm only in the namespace made by -m. The network option is
             // written out here because run_monitor would have put it before unshare's own
             // arguments.
             return run_monitor("unshare", {"-m", "sh", "-c", "mount -t tmpfs none /dev && exec \"$0\" \"$@\"",
                                            quibtest::monitor(), "--net=@3", "--mem=2", probe}, false);
         }},
        {.shown = said(P, msg::net_setup_failed_first_line()),
         .pattern = like(said(P, msg::net_setup_failed_first_line())),
         .run = [probe] { return plain({"--mem=2", probe, "entry", "2"}, false); }},
        {.shown = said(P, msg::could_not_attach("@NN", "Bad file descriptor")),
         .pattern = like(said(P, msg::could_not_attach("@99", "Bad file descriptor"))),
         .run = [probe] { return plain({"--mem=2", "--net=@99", probe, "entry", "2"}, false); }},
        {.shown = msg::kit_image_in_stack("END", "LOW", "HIGH"),
         .pattern = like(msg::kit_image_in_stack(HEX, HEX, HEX)),
         .run = [] { return plain({"--mem=2", quibtest::guest("kit_bss_guest")}); },
         .on_stdout = true},
        {.shown = said(F, msg::dump_dir_refused("DIR", "No such file or directory")),
         .pattern = like(said(F, msg::dump_dir_refused("/nonexistent/quib-cores", "No such file or directory"))),
         .run = [probe] { return full({"--mem=2", "--dump-core=/nonexistent/quib-cores", probe}); }},
    };
    /* clang-format on */
}

TEST(WhenItFails, TheTableShowsExactlyTheseMessages)
{
    std::vector<std::string> shown;
    for (const table_row &r : rows())
        shown.push_back(r.shown);
    std::vector<std::string> readme = readme_messages();
    // Multisets ignore the order of the rows but still count repeats, so a message listed twice on
    // one side and once on the other fails.
    EXPECT_EQ(std::multiset<std::string>(readme.begin(), readme.end()),
              std::multiset<std::string>(shown.begin(), shown.end()));
}

TEST(WhenItFails, EachRowIsWhatARealRunPrints)
{
    QUIB_REQUIRE_KVM();
    for (const table_row &r : rows()) {
        SCOPED_TRACE(r.shown);
        quibtest::result got = r.run();
        // This comes before the check of started because a skipped row never launched anything. It
        // is only noted on standard output and does not fail the test.
        if (got.err.rfind("(skip) ", 0) == 0) {
            std::cout << "row not run: " << got.err << "\n";
            continue;
        }
        // A program that did not start ends the whole test here, while the checks below let the
        // remaining rows run.
        ASSERT_TRUE(got.started) << got.err;
        EXPECT_FALSE(got.timed_out);
        if (r.warning)
            EXPECT_EQ(got.status, 0);
        else
            EXPECT_NE(got.status, 0);
        std::istringstream lines(r.on_stdout ? got.out : got.err);
        bool found = false;
        // Testing found before getline stops at the first match. One matching line is enough, so a
        // run may print others around it, as when the pattern covers just the first line of a
        // longer message.
        for (std::string l; !found && std::getline(lines, l);)
            found = quibtest::match(l, r.pattern);
        EXPECT_TRUE(found) << "no line matches " << r.pattern << "\n--- stdout ---\n"
                           << got.out << "--- stderr ---\n"
                           << got.err;
    }
}

} // namespace
