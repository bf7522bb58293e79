// The container tools' own logic: hashing, the image layout the packer writes
// (read back with the real tar and sha256sum), the bundle rewrite and its
// memory rule, the operator's configuration of the runtime, the launcher's
// command line, its network-less descriptor and its capability drop, and the
// guest kit's reading of the launcher's network words.
#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <net/if.h>
#include <sched.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "messages.h"
#include "quib_launch.h"
#include "messages.h"
#include "quib_oci.h"
#include "runner.h"
#include "skip.h"

using nlohmann::json;

namespace {

std::string temp_dir(const char *tag)
{
    std::string t = "/tmp/quib-oci-" + std::string(tag) + "-XXXXXX";
    EXPECT_NE(mkdtemp(t.data()), nullptr);
    return t;
}

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void spit(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
}

quibtest::result prog(const std::string &program, std::vector<std::string> args)
{
    quibtest::options o;
    o.program = program;
    o.args = std::move(args);
    return quibtest::run(o);
}

quibtest::result sh(const std::string &cmd)
{
    return prog("/bin/sh", {"-c", cmd});
}

// A unikernel container's config.json as an engine writes it, trimmed.
std::string unikernel_config_text()
{
    return R"({"ociVersion": "1.0.2-dev", "root": {"path": "rootfs"},
      "process": {"args": ["/hello"], "env": ["DRAVO_QUIB_UNIKERNEL=true"], "cwd": "/"},
      "linux": {"namespaces": [{"type": "pid"}, {"type": "mount"}]}})";
}

// The same with a member nested `levels` deep in all (the top-level object is one).
std::string nested_config_text(size_t levels)
{
    std::string c = unikernel_config_text();
    c.pop_back();
    return c + ", \"x\": " + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

// The blank-separated word that follows `key` in text.
std::string first_word_after(const std::string &text, const std::string &key)
{
    size_t at = text.find(key);
    if (at == std::string::npos)
        return "";
    at += key.size();
    return text.substr(at, text.find_first_of(" \n", at) - at);
}

// ---- SHA-256 -----------------------------------------------------------------

TEST(Sha256, PublishedDigests)
{
    struct {
        std::string in;
        const char *hex;
        /* clang-format off */
    } rows[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    /* clang-format on */
    for (const auto &r : rows) {
        std::vector<uint8_t> b(r.in.begin(), r.in.end());
        EXPECT_EQ(quib_sha256_hex(b), r.hex) << "length " << r.in.size();
    }
}

// Every tail length around the one- and two-block padding boundaries.
TEST(Sha256, AgreesWithSha256sumAcrossPaddingBoundaries)
{
    std::string dir = temp_dir("sha");
    std::string files;
    std::vector<std::string> ours;
    for (size_t n = 0; n <= 200; n++) {
        std::string data;
        for (size_t i = 0; i < n; i++)
            data += static_cast<char>(i * 7 + n);
        std::string path = dir + "/" + std::to_string(n);
        spit(path, data);
        files += " " + path;
        ours.push_back(quib_sha256_hex(std::vector<uint8_t>(data.begin(), data.end())));
    }
    quibtest::result r = sh("cd " + dir + " && for n in $(seq 0 200); do sha256sum $n; done");
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    for (size_t n = 0; n <= 200; n++) {
        std::string hex, name;
        lines >> hex >> name;
        EXPECT_EQ(ours[n], hex) << "length " << n;
    }
    sh("rm -rf " + dir);
}

// ---- UTF-8 --------------------------------------------------------------------

// The check must take exactly what the JSON writer takes: the writer's
// replacing mode and its dropping mode agree on a string just when it has no
// bad sequence. Every string of one and two bytes, and of three and four
// bytes over the bytes where the rules change.
TEST(Utf8, TakesWhatTheJsonWriterTakes)
{
    auto writer_takes = [](const std::string &s) {
        json j = s;
        return j.dump(-1, ' ', false, json::error_handler_t::replace) ==
               j.dump(-1, ' ', false, json::error_handler_t::ignore);
    };
    std::vector<std::string> cases;
    for (int a = 0; a < 256; a++) {
        cases.push_back(std::string(1, static_cast<char>(a)));
        for (int b = 0; b < 256; b++)
            cases.push_back({static_cast<char>(a), static_cast<char>(b)});
    }
    const unsigned char edges[] = {0x00, 0x41, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc1, 0xc2, 0xdf,
                                   0xe0, 0xe1, 0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xf8, 0xfe, 0xff};
    for (unsigned char a : edges)
        for (unsigned char b : edges)
            for (unsigned char c : edges) {
                std::string three = {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)};
                cases.push_back(three);
                for (unsigned char d : edges)
                    cases.push_back(three + static_cast<char>(d));
            }
    size_t valid = 0;
    for (const std::string &c : cases) {
        ASSERT_EQ(quib_utf8_valid(c), writer_takes(c)) << ::testing::PrintToString(c);
        valid += quib_utf8_valid(c);
    }
    EXPECT_GT(valid, 2000u); // both verdicts were reached, in numbers
    EXPECT_LT(valid, cases.size() / 2);

    // What a message shows: one line, the bad bytes and controls as \xNN.
    EXPECT_EQ(quib_utf8_shown("caf\xc3\xa9 \xff\n\\x\x7f"), "caf\xc3\xa9 \\xff\\x0a\\x5cx\\x7f");
}

// ---- The packer --------------------------------------------------------------

struct unpacked {
    json index, manifest, config;
    std::string dir;
};

// Unpacks an image archive with tar and follows index -> manifest -> config,
// checking every blob's name against sha256sum and its recorded size.
void unpack(const std::string &archive, unpacked *u)
{
    u->dir = temp_dir("img");
    quibtest::result r = sh("tar -xf " + archive + " -C " + u->dir + " && cd " + u->dir +
                            "/blobs/sha256 && for f in *; do echo \"$f  $f\"; done | sha256sum -c --quiet");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(json::parse(slurp(u->dir + "/oci-layout")), json({{"imageLayoutVersion", "1.0.0"}}));
    u->index = json::parse(slurp(u->dir + "/index.json"));
    ASSERT_EQ(u->index["manifests"].size(), 1u);
    auto blob = [&](const json &desc) {
        std::string d = desc["digest"];
        std::string bytes = slurp(u->dir + "/blobs/sha256/" + d.substr(7));
        EXPECT_EQ(desc["size"].get<size_t>(), bytes.size()) << d;
        return bytes;
    };
    u->manifest = json::parse(blob(u->index["manifests"][0]));
    u->config = json::parse(blob(u->manifest["config"]));
    ASSERT_EQ(u->manifest["layers"].size(), 1u);
    blob(u->manifest["layers"][0]);
}

TEST(Pack, ImageLayoutOfAUnikernel)
{
    std::string dir = temp_dir("pack");
    std::string out = dir + "/hello.tar";
    quibtest::result r = prog(QUIB_PACK_PATH, {"--name=localhost/greeter:v1", "--annotation=org.example.k=v",
                                               "--output=" + out, QUIB_HELLO_PATH, "a", "b c"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    unpacked u;
    unpack(out, &u);

    const json &desc = u.index["manifests"][0];
    EXPECT_EQ(desc["annotations"]["io.containerd.image.name"], "localhost/greeter:v1");
    EXPECT_EQ(desc["annotations"]["org.opencontainers.image.ref.name"], "localhost/greeter:v1");
    EXPECT_EQ(u.manifest["annotations"], json({{"org.dravo-quib.unikernel", "true"}, {"org.example.k", "v"}}));
    EXPECT_EQ(u.manifest["layers"][0]["mediaType"], "application/vnd.oci.image.layer.v1.tar");
    const json &c = u.config["config"];
    EXPECT_EQ(c["Entrypoint"], json({"/hello"}));
    EXPECT_EQ(c["Cmd"], json({"a", "b c"}));
    EXPECT_EQ(c["Env"], json({"DRAVO_QUIB_UNIKERNEL=true"}));
    EXPECT_EQ(c["Labels"], json({{"org.dravo-quib.unikernel", "true"}}));
    EXPECT_EQ(u.config["rootfs"]["diff_ids"], json({u.manifest["layers"][0]["digest"]}));

    // The layer holds the unikernel alone, executable, byte for byte.
    std::string layer = u.dir + "/blobs/sha256/" + u.manifest["layers"][0]["digest"].get<std::string>().substr(7);
    r = sh("tar -tvf " + layer);
    EXPECT_EQ(r.out.substr(0, 10), "-rwxr-xr-x") << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    r = sh("mkdir " + dir + "/root && tar -xf " + layer + " -C " + dir + "/root && cmp " + dir + "/root/hello " +
           QUIB_HELLO_PATH);
    EXPECT_EQ(r.status, 0) << r.out << r.err;

    // Same inputs, same bytes: digests are stable across builds.
    std::string again = dir + "/again.tar";
    prog(QUIB_PACK_PATH, {"--name=localhost/greeter:v1", "--annotation=org.example.k=v", "--output=" + again,
                          QUIB_HELLO_PATH, "a", "b c"});
    EXPECT_EQ(slurp(out), slurp(again));
    sh("rm -rf " + dir + " " + u.dir);
}

TEST(Pack, PlainImageAndDefaultName)
{
    std::string dir = temp_dir("plain");
    std::string kernel = dir + "/MyApp";
    ASSERT_EQ(sh("cp " + std::string(QUIB_HELLO_PATH) + " " + kernel).status, 0);
    for (bool plain : {false, true}) {
        std::string out = dir + "/img.tar";
        std::vector<std::string> args = {"--output=" + out, kernel};
        if (plain)
            args.insert(args.begin(), "--plain");
        ASSERT_EQ(prog(QUIB_PACK_PATH, args).status, 0);
        unpacked u;
        unpack(out, &u);
        EXPECT_EQ(u.index["manifests"][0]["annotations"]["io.containerd.image.name"], "localhost/myapp:latest");
        EXPECT_EQ(u.config["config"]["Entrypoint"], json({"/MyApp"}));
        EXPECT_FALSE(u.config["config"].contains("Cmd"));
        EXPECT_EQ(u.config["config"].contains("Env"), !plain);
        EXPECT_EQ(u.config["config"].contains("Labels"), !plain);
        EXPECT_EQ(u.manifest["annotations"].contains("org.dravo-quib.unikernel"), !plain);
        sh("rm -rf " + u.dir);
    }
    sh("rm -rf " + dir);
}

TEST(Pack, Refusals)
{
    std::string dir = temp_dir("refuse");
    spit(dir + "/text", "not an executable\n");
    std::string out = "--output=" + dir + "/x.tar";
    const std::string usage_start = "usage: quib-pack ";
    using quibtest::line;
    namespace msg = quibtest::msg;
    const std::string pack = "quib-pack";
    struct row {
        std::vector<std::string> args;
        std::string err_start; // the first line, then (for usage errors) the usage text
        bool usage;
    } rows[] = {
        // Not a unikernel: the cause, in the extended monitor's words.
        {{out, dir + "/text"}, line(msg::image_refused(dir + "/text", msg::why::not_elf()), pack), false},
        {{out, LINUX_HELLO},
         line(msg::image_refused(LINUX_HELLO, msg::why::linux_program(msg::why::needs_library("libc.so.6"))), pack),
         false},
        {{out, LINUX_HELLO_STATIC},
         line(msg::image_refused(LINUX_HELLO_STATIC, msg::why::linux_program(msg::why::abi_note())), pack),
         false},
        {{out, FREESTANDING_PIE}, line(msg::image_refused(FREESTANDING_PIE, msg::why::pie()), pack), false},
        {{out, FREESTANDING_OBJECT},
         line(msg::image_refused(FREESTANDING_OBJECT, msg::why::relocatable()), pack),
         false},
        {{out, dir + "/missing"}, "quib-pack: Could not open " + dir + "/missing: No such file or directory\n", false},
        {{QUIB_HELLO_PATH}, "quib-pack: Missing --output=FILE\n", true},
        {{out}, "quib-pack: Missing KERNEL operand\n", true},
        {{out, "--annotation=novalue", QUIB_HELLO_PATH}, "quib-pack: Malformed annotation: novalue\n", true},
        {{out, "--annotation==v", QUIB_HELLO_PATH}, "quib-pack: Malformed annotation: =v\n", true},
        {{out, "--nmae=x", QUIB_HELLO_PATH}, "quib-pack: Invalid option: `--nmae=x'\n", true},
        {{"--output=" + dir + "/no/such/dir/x.tar", QUIB_HELLO_PATH},
         "quib-pack: Could not create " + dir + "/no/such/dir/.x.tar.",
         false},
        // Text the image's JSON cannot hold: one line naming it, not an abort.
        {{out, QUIB_HELLO_PATH, "a", "b\xff\n"}, line(msg::not_utf8("guest argument 2", "b\\xff\\x0a"), pack), false},
        {{out, "--annotation=k=\xc3(", QUIB_HELLO_PATH}, line(msg::not_utf8("an annotation", "k=\\xc3("), pack), false},
        {{out, "--annotation=\xed\xa0\x80=v", QUIB_HELLO_PATH}, // a surrogate
         line(msg::not_utf8("an annotation", "\\xed\\xa0\\x80=v"), pack),
         false},
        {{out, "--name=localhost/\xc0\xaf:1", QUIB_HELLO_PATH}, // an overlong '/'
         line(msg::not_utf8("the image name", "localhost/\\xc0\\xaf:1"), pack),
         false},
        {{out, dir + "/k\xf4\x90\x80\x80"}, // past U+10FFFF
         line(msg::not_utf8("the unikernel's file name", "k\\xf4\\x90\\x80\\x80"), pack),
         false},
    };
    ASSERT_EQ(sh("cp " + std::string(QUIB_HELLO_PATH) + " '" + dir + "/k\xf4\x90\x80\x80'").status, 0);
    for (const row &r : rows) {
        quibtest::result res = prog(QUIB_PACK_PATH, r.args);
        EXPECT_EQ(res.status, 1) << r.err_start;
        EXPECT_EQ(res.err.substr(0, r.err_start.size()), r.err_start);
        EXPECT_EQ(res.err.find(usage_start) != std::string::npos, r.usage) << res.err;
        if (!r.usage) {
            EXPECT_EQ(std::count(res.err.begin(), res.err.end(), '\n'), 1) << res.err;
        }
    }
    // Nothing half-written is left behind.
    EXPECT_EQ(sh("ls -A " + dir).out, "k\xf4\x90\x80\x80\ntext\n");
    sh("rm -rf " + dir);
}

// --help is no mistake: the usage text on standard output, and success.
TEST(Pack, HelpPrintsTheUsage)
{
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--help"}, {"--output=/nonexistent/x.tar", "--help", "kernel"}}) {
        quibtest::result res = prog(QUIB_PACK_PATH, args);
        EXPECT_EQ(res.status, 0) << res.err;
        EXPECT_EQ(res.err, "");
        EXPECT_EQ(res.out.rfind("usage: quib-pack [ --name=IMAGE ]", 0), 0u) << res.out;
        EXPECT_NE(res.out.find("ARGS become the image's default guest arguments.\n"), std::string::npos) << res.out;
    }
}

// What stands at the output path: only a missing path or a regular file is
// replaced (renamed over, so a new inode); a device, FIFO, socket, directory
// or symbolic link is refused and left as it was. The device is a null device
// of the test's own, so a failure cannot take /dev/null from the machine.
TEST(Pack, OutputPathKinds)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for mknod";
    std::string dir = temp_dir("outkind");
    std::string target = dir + "/target";
    spit(target, "the link's target\n");
    struct row {
        const char *name;
        std::function<void(const std::string &)> make; // null: nothing at the path
        const char *kind;                              // null: replaced
    } rows[] = {
        {"missing", nullptr, nullptr},
        {"regular", [](const std::string &p) { spit(p, "old contents\n", 0600); }, nullptr},
        {"null", [](const std::string &p) { ASSERT_EQ(mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0); },
         "a character device"},
        {"fifo", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }, "a FIFO"},
        {"socket",
         [](const std::string &p) {
             int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             struct sockaddr_un a = {};
             a.sun_family = AF_UNIX;
             ASSERT_LT(p.size(), sizeof(a.sun_path));
             memcpy(a.sun_path, p.c_str(), p.size());
             ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)), 0);
             close(fd);
         },
         "a socket"},
        {"dir", [](const std::string &p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); }, "a directory"},
        {"link", [&](const std::string &p) { ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0); }, "a symbolic link"},
    };
    mode_t mask = umask(022);
    umask(mask);
    for (const row &r : rows) {
        std::string path = dir + "/" + r.name;
        if (r.make)
            r.make(path);
        struct stat before = {}, after = {};
        bool existed = lstat(path.c_str(), &before) == 0;
        quibtest::result res = prog(QUIB_PACK_PATH, {"--output=" + path, QUIB_HELLO_PATH});
        ASSERT_EQ(lstat(path.c_str(), &after), 0) << r.name;
        if (r.kind) {
            EXPECT_EQ(res.status, 1) << r.name;
            EXPECT_EQ(res.err, quibtest::line(quibtest::msg::refusing_to_replace(path, r.kind), "quib-pack"));
            EXPECT_EQ(after.st_mode, before.st_mode) << r.name;
            EXPECT_EQ(after.st_ino, before.st_ino) << r.name;
            EXPECT_EQ(after.st_rdev, before.st_rdev) << r.name;
        } else {
            EXPECT_EQ(res.status, 0) << r.name << ": " << res.err;
            EXPECT_TRUE(S_ISREG(after.st_mode)) << r.name;
            EXPECT_EQ(after.st_mode & 07777, 0644 & ~mask) << r.name;
            if (existed) {
                EXPECT_NE(after.st_ino, before.st_ino) << r.name;
            }
            unpacked u;
            unpack(path, &u);
            sh("rm -rf " + u.dir);
        }
    }
    EXPECT_EQ(slurp(target), "the link's target\n");
    // No temporary left behind, whichever way each run ended.
    EXPECT_EQ(sh("ls -A " + dir).out, "dir\nfifo\nlink\nmissing\nnull\nregular\nsocket\ntarget\n");
    sh("rm -rf " + dir);
}

// "-" is standard output, byte for byte the archive a file would hold.
TEST(Pack, OutputToStandardOutput)
{
    std::string dir = temp_dir("stdout");
    ASSERT_EQ(prog(QUIB_PACK_PATH, {"--output=" + dir + "/img.tar", QUIB_HELLO_PATH, "x"}).status, 0);
    quibtest::result r = prog(QUIB_PACK_PATH, {"--output=-", QUIB_HELLO_PATH, "x"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, slurp(dir + "/img.tar"));
    EXPECT_EQ(sh("ls -A " + dir).out, "img.tar\n");
    sh("rm -rf " + dir);
}

// Another user owns the directory root writes into and plants a symbolic link
// at the temporary's name a tool would predict (OUTPUT.tmp.PID for the
// packer, config.json.quib-runc.PID for the runtime) before the tool starts,
// aimed at a file only root can reach. The temporary is mkstemp's: the link
// is neither followed nor moved, the victim keeps its bytes.
struct Planted : ::testing::Test {
    std::string shared, private_dir, victim;
    void make(const quibtest::other_user &u)
    {
        shared = temp_dir("shared");
        ASSERT_EQ(chown(shared.c_str(), u.uid, u.gid), 0);
        private_dir = temp_dir("private");
        victim = private_dir + "/victim";
        spit(victim, "precious\n", 0600);
    }
    void TearDown() override
    {
        if (!shared.empty())
            sh("rm -rf " + shared + " " + private_dir);
    }
    // Runs program as root once the other user's link is in place at the
    // name that prefix and the child's pid make.
    quibtest::result run_with_planted_link(const quibtest::other_user &u, const std::string &prefix,
                                           const std::vector<std::string> &command)
    {
        std::string cmd = "while [ ! -L " + prefix + "$$ ]; do sleep 0.01; done; exec";
        for (const std::string &a : command)
            cmd += " '" + a + "'";
        quibtest::options o;
        o.program = "/bin/sh";
        o.args = {"-c", cmd};
        o.timeout_s = 20;
        quibtest::spawned c = quibtest::spawn(o);
        EXPECT_GT(c.pid, 0) << c.failed.err;
        quibtest::options ln;
        ln.program = "ln";
        ln.args = {"-s", victim, prefix + std::to_string(c.pid)};
        ln.uid = static_cast<int>(u.uid);
        ln.gid = static_cast<int>(u.gid);
        quibtest::result planted = quibtest::run(ln);
        EXPECT_EQ(planted.status, 0) << planted.err;
        return quibtest::reap(c);
    }
};

TEST_F(Planted, PackerTemporaryIsNotFollowed)
{
    quibtest::other_user u;
    QUIB_REQUIRE_OTHER_USER(u);
    make(u);
    std::string out = shared + "/img.tar";
    quibtest::result r = run_with_planted_link(u, out + ".tmp.", {QUIB_PACK_PATH, "--output=" + out, QUIB_HELLO_PATH});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string kept = slurp(victim);
    EXPECT_TRUE(kept == "precious\n") << "the victim now holds " << kept.size() << " bytes";
    struct stat st;
    ASSERT_EQ(lstat(out.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    unpacked img;
    unpack(out, &img);
    sh("rm -rf " + img.dir);
    // The planted link is the other user's business: still there, still a link.
    r = sh("find " + shared + " -mindepth 1 -printf '%y %f\\n'");
    EXPECT_EQ(r.out.find("f img.tar\n") != std::string::npos, true) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
    EXPECT_NE(r.out.find("l img.tar.tmp."), std::string::npos) << r.out;
}

TEST_F(Planted, RuntimeTemporaryIsNotFollowed)
{
    QUIB_REQUIRE_KVM();
    quibtest::other_user u;
    QUIB_REQUIRE_OTHER_USER(u);
    make(u);
    std::string config = shared + "/config.json";
    spit(config, unikernel_config_text(), 0640);
    std::string state = temp_dir("runc-root");
    quibtest::result r = run_with_planted_link(
        u, config + ".quib-runc.",
        {QUIB_RUNC_BUILT, "--root", state, "create", "--bundle", shared, "quib-planted-" + std::to_string(getpid())});
    // runc itself then fails on the bundle's missing root file system: no matter here.
    EXPECT_EQ(r.err.find("quib-runc: "), std::string::npos) << r.err;
    std::string kept = slurp(victim);
    EXPECT_TRUE(kept == "precious\n") << "the victim now holds " << kept.size() << " bytes";
    struct stat st;
    ASSERT_EQ(lstat(config.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(json::parse(slurp(config))["process"]["args"][0], "/.dravo-quib/quib-launch");
    r = sh("find " + shared + " -mindepth 1 -printf '%y %f\\n'");
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
    EXPECT_NE(r.out.find("l config.json.quib-runc."), std::string::npos) << r.out;
    sh("rm -rf " + state);
}

// ---- The runtime's reading of runc's command line ----------------------------

// The runtime's reading of its arguments, after the program name.
quib_runc_invocation runc_parse(const std::vector<std::string> &args)
{
    std::vector<std::string> store = {"quib-runc"};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : store)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return quib_runc_parse(static_cast<int>(store.size()), argv.data());
}

TEST(RuncArgs, WhatTheEnginesSendAndRuncsOtherForms)
{
    struct row {
        std::vector<std::string> argv; // after the program name
        std::string log, log_format, command, bundle;
        bool version;
    } rows[] = {
        // containerd's runc shim
        {{"--root", "/run/containerd/runc/default", "--log", "/b/log.json", "--log-format", "json", "create",
          "--bundle", "/b", "--pid-file", "/b/init.pid", "--console-socket", "/tmp/pty.sock", "id"},
         "/b/log.json",
         "json",
         "create",
         "/b",
         false},
        {{"--root", "/r", "--log", "/b/log.json", "--log-format", "json", "delete", "--force", "id"},
         "/b/log.json",
         "json",
         "delete",
         "",
         false},
        {{"--root", "/r", "--systemd-cgroup", "kill", "id", "15"}, "", "", "kill", "", false},
        // Podman through conmon
        {{"create", "--bundle", "/u", "--pid-file", "/p/pidfile", "id"}, "", "", "create", "/u", false},
        {{"--version"}, "", "", "", "", true},
        {{"features"}, "", "", "features", "", false},
        // runc's other spellings
        {{"--log=/l", "-log-format=text", "run", "-b", "/x", "id"}, "/l", "text", "run", "/x", false},
        {{"create", "--bundle=/y", "id"}, "", "", "create", "/y", false},
        {{"create", "--pid-file", "-b", "id"}, "", "", "create", ".", false}, // a value, not the flag
        {{"create", "id"}, "", "", "create", ".", false},
        {{"--debug", "--", "create", "-b", "/z", "id"}, "", "", "create", "/z", false},
        {{"-v"}, "", "", "", "", true},
        {{"state", "--version"}, "", "", "state", "", false}, // a command's argument, not the global flag
        {{}, "", "", "", "", false},
    };
    for (const row &r : rows) {
        quib_runc_invocation inv = runc_parse(r.argv);
        std::string what = ::testing::PrintToString(r.argv);
        EXPECT_EQ(inv.log, r.log) << what;
        EXPECT_EQ(inv.log_format, r.log_format) << what;
        EXPECT_EQ(inv.command, r.command) << what;
        EXPECT_EQ(inv.bundle, r.bundle) << what;
        EXPECT_EQ(inv.version, r.version) << what;
    }
}

// exec names its container after flags of its own, some with values; delete after --force.
TEST(RuncArgs, ExecAndDeleteContainerAndRoot)
{
    struct row {
        std::vector<std::string> argv;
        std::string root, container;
    } rows[] = {
        // containerd's shim (CRI ExecSync) and Podman's conmon
        {.argv = {"--root", "/run/containerd/runc/k8s.io", "--log", "/b/log.json", "--log-format", "json", "exec",
                  "--process", "/tmp/runc-process1", "--detach", "--pid-file", "/b/exec.pid", "cid"},
         .root = "/run/containerd/runc/k8s.io",
         .container = "cid"},
        {.argv = {"--root=/r", "exec", "-d", "--pid-file", "/p", "--process=/q", "-e", "A=1", "--cwd", "/",
                  "--console-socket", "/s", "-t", "cid", "/bin/sh"},
         .root = "/r",
         .container = "cid"},
        {.argv = {"exec", "--user", "0:0", "--cap", "CAP_KILL", "-g", "5", "--", "cid"},
         .root = "",
         .container = "cid"},
        {.argv = {"exec", "--process"}, .root = "", .container = ""},
        {.argv = {"--root", "/r", "--log", "/b/log.json", "--log-format", "json", "delete", "--force", "cid"},
         .root = "/r",
         .container = "cid"},
        {.argv = {"delete", "cid"}, .root = "", .container = "cid"},
        {.argv = {"--root", "/r", "kill", "cid", "9"}, .root = "/r", .container = ""}, // exec and delete only
    };
    for (const row &r : rows) {
        quib_runc_invocation inv = runc_parse(r.argv);
        EXPECT_EQ(inv.root, r.root) << ::testing::PrintToString(r.argv);
        EXPECT_EQ(inv.container, r.container) << ::testing::PrintToString(r.argv);
    }
}

// Refusals of the runtime before runc runs: one line on standard error and
// the same message in runc's log, where the engine looks.
TEST(Runc, RefusalsInOneLine)
{
    struct row {
        const char *name;
        std::function<void(const std::string &bundle)> make;
        bool needs_kvm; // the refusal comes after the check for /dev/kvm
        std::function<std::string(const std::string &bundle)> message;
        /* clang-format off */
    } rows[] = {
        {"nested 100,000 deep", [](const std::string &b) { spit(b + "/config.json", nested_config_text(100000)); },
         false, [](const std::string &) { return quibtest::msg::config_too_deep(); }},
        {"nested 65 deep", [](const std::string &b) { spit(b + "/config.json", nested_config_text(65)); },
         false, [](const std::string &) { return quibtest::msg::config_too_deep(); }},
        {"config.json a symbolic link",
         [](const std::string &b) {
             spit(b + "/real.json", unikernel_config_text());
             ASSERT_EQ(symlink("real.json", (b + "/config.json").c_str()), 0);
         },
         true, [](const std::string &b) { return quibtest::msg::refusing_to_replace(b + "/config.json", "a symbolic link"); }},
    };
    /* clang-format on */
    for (const row &r : rows) {
        if (r.needs_kvm && !quibtest::kvm_unavailable().empty())
            continue;
        std::string bundle = temp_dir("refused");
        r.make(bundle);
        std::string before = sh("cd " + bundle + " && ls -lA --time-style=+ && cat *").out;
        std::string log = bundle + "/log.json";
        quibtest::result res = prog(QUIB_RUNC_BUILT, {"--root", bundle + "/state", "--log", log, "--log-format", "json",
                                                      "create", "--bundle", bundle, "quib-refused"});
        std::string m = r.message(bundle);
        EXPECT_EQ(res.status, 1) << r.name;
        EXPECT_EQ(res.err, quibtest::line(m, "quib-runc")) << r.name;
        std::string logged = slurp(log);
        unlink(log.c_str());
        EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
        json entry = json::parse(logged, nullptr, false);
        EXPECT_TRUE(entry.is_object() && entry.contains("msg") && entry["msg"] == "quib-runc: " + m) << logged;
        EXPECT_EQ(sh("cd " + bundle + " && ls -lA --time-style=+ && cat *").out, before) << r.name;
        sh("rm -rf " + bundle);
    }
}

// ---- The bundle rewrite ------------------------------------------------------

// A configuration as containerd's ctr writes it for an image, trimmed.
json sample_config()
{
    return json::parse(R"({
      "ociVersion": "1.0.2-dev",
      "process": {"user": {"uid": 0, "gid": 0}, "args": ["/hello", "a"], "env": ["PATH=/", "DRAVO_QUIB_UNIKERNEL=true"],
                  "cwd": "/", "capabilities": {"bounding": ["CAP_KILL"], "effective": ["CAP_KILL"],
                                               "permitted": ["CAP_KILL"]}},
      "root": {"path": "rootfs"},
      "mounts": [{"destination": "/proc", "type": "proc", "source": "proc"}],
      "linux": {"resources": {"devices": [{"allow": false, "access": "rwm"}]},
                "namespaces": [{"type": "pid"}, {"type": "network"}, {"type": "mount"}]}
    })");
}

struct Bundle : ::testing::Test {
    std::string dir;
    quib_bundle_host host;
    void SetUp() override
    {
        dir = temp_dir("tools");
        for (const char *t : {"quib-launch", "dravo-quib"})
            spit(dir + "/" + t, "#!/bin/false\n", 0755);
        host = {.tools_dir = dir,
                .kvm_major = 10,
                .kvm_minor = 232,
                .tun_major = 10,
                .tun_minor = 200,
                .conf = dir + "/quib-runc.conf",
                .monitors = {},
                .conf_error = {}};
    }
    void TearDown() override
    {
        sh("rm -rf " + dir);
    }

    quib_bundle_result rewrite(const json &cfg, json *out, std::string *why = nullptr)
    {
        std::string text, w;
        quib_bundle_result r = quib_bundle_rewrite(cfg.dump(), host, &text, &w);
        if (why)
            *why = w;
        if (r == QUIB_BUNDLE_REWRITTEN)
            *out = json::parse(text);
        return r;
    }
};

TEST_F(Bundle, UnikernelBecomesTheLauncher)
{
    json out;
    ASSERT_EQ(rewrite(sample_config(), &out), QUIB_BUNDLE_REWRITTEN);
    EXPECT_EQ(out["process"]["args"],
              json({"/.dravo-quib/quib-launch", "--mem=512", "--net=auto", "/.dravo-quib/dravo-quib", "/hello", "a"}));
    const json &m = out["mounts"];
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0]["destination"], "/proc");
    EXPECT_EQ(m[1], json({{"destination", "/.dravo-quib/quib-launch"},
                          {"type", "bind"},
                          {"source", dir + "/quib-launch"},
                          {"options", {"bind", "ro", "nosuid", "nodev"}}}));
    EXPECT_EQ(m[2]["source"], dir + "/dravo-quib");
    EXPECT_EQ(m[2]["destination"], "/.dravo-quib/dravo-quib");

    const json &devs = out["linux"]["devices"];
    ASSERT_EQ(devs.size(), 2u);
    EXPECT_EQ(devs[0]["path"], "/dev/kvm");
    EXPECT_EQ(devs[0]["major"], 10);
    EXPECT_EQ(devs[0]["minor"], 232);
    EXPECT_EQ(devs[1]["path"], "/dev/net/tun");
    EXPECT_EQ(devs[1]["minor"], 200);
    // The engine's deny-all stays first; the two allow rules follow it.
    const json &rules = out["linux"]["resources"]["devices"];
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[0], json({{"allow", false}, {"access", "rwm"}}));
    EXPECT_EQ(rules[1], json({{"allow", true}, {"type", "c"}, {"major", 10}, {"minor", 232}, {"access", "rwm"}}));
    EXPECT_EQ(rules[2]["minor"], 200);

    const json &caps = out["process"]["capabilities"];
    // The launcher's own, which it drops before the monitor runs.
    for (const char *set : {"bounding", "effective", "permitted"})
        EXPECT_EQ(caps[set], json({"CAP_KILL", "CAP_NET_ADMIN", "CAP_SETPCAP"})) << set;
    EXPECT_FALSE(caps.contains("ambient"));
    // Everything else is the engine's.
    EXPECT_EQ(out["linux"]["namespaces"], sample_config()["linux"]["namespaces"]);
    EXPECT_EQ(out["process"]["env"], sample_config()["process"]["env"]);

    // Created twice on the same bundle: the second pass leaves it alone.
    json again;
    EXPECT_EQ(rewrite(out, &again), QUIB_BUNDLE_PASS);
}

TEST_F(Bundle, WhatIsAndIsNotAUnikernel)
{
    struct row {
        const char *name;
        std::function<void(json &)> edit;
        quib_bundle_result expect;
        /* clang-format off */
    } rows[] = {
        {"marked by the image's environment", [](json &) {}, QUIB_BUNDLE_REWRITTEN},
        {"no mark", [](json &c) { c["process"]["env"] = {"PATH=/"}; }, QUIB_BUNDLE_PASS},
        {"mark with another value", [](json &c) { c["process"]["env"] = {"DRAVO_QUIB_UNIKERNEL=1"}; },
         QUIB_BUNDLE_PASS},
        {"annotation alone",
         [](json &c) {
             c["process"]["env"] = {"PATH=/"};
             c["annotations"] = {{"org.dravo-quib.unikernel", "true"}};
         },
         QUIB_BUNDLE_REWRITTEN},
        {"annotation false overrides the environment",
         [](json &c) { c["annotations"] = {{"org.dravo-quib.unikernel", "false"}}; }, QUIB_BUNDLE_PASS},
    };
    /* clang-format on */
    for (const row &r : rows) {
        json cfg = sample_config(), out;
        r.edit(cfg);
        EXPECT_EQ(rewrite(cfg, &out), r.expect) << r.name;
    }
    // Not JSON at all: runc's to judge. A NUL byte ends the parser's input,
    // but not runc's: what follows it must not be dropped by a rewrite.
    std::string text, why;
    EXPECT_EQ(quib_bundle_rewrite("{\"process\":", host, &text, &why), QUIB_BUNDLE_PASS);
    EXPECT_EQ(quib_bundle_rewrite(sample_config().dump() + std::string(1, '\0') + "garbage", host, &text, &why),
              QUIB_BUNDLE_PASS);
}

TEST_F(Bundle, NetworkUserAndMonitorChoices)
{
    // Sharing the host's network: no TAP device, no CAP_NET_ADMIN; still
    // CAP_SETPCAP, to empty the bounding set, even where the engine took every
    // capability away.
    json cfg = sample_config(), out;
    cfg["linux"]["namespaces"] = {{{"type", "pid"}}, {{"type", "mount"}}};
    ASSERT_EQ(rewrite(cfg, &out), QUIB_BUNDLE_REWRITTEN);
    EXPECT_EQ(out["process"]["args"][2], "--net=none");
    EXPECT_EQ(out["linux"]["devices"].size(), 1u);
    EXPECT_EQ(out["process"]["capabilities"]["bounding"], json({"CAP_KILL", "CAP_SETPCAP"}));
    cfg["process"].erase("capabilities");
    ASSERT_EQ(rewrite(cfg, &out), QUIB_BUNDLE_REWRITTEN);
    for (const char *set : {"bounding", "effective", "permitted"})
        EXPECT_EQ(out["process"]["capabilities"][set], json({"CAP_SETPCAP"})) << set;

    // A network namespace the engine made (CNI): a path, still the container's own.
    cfg = sample_config();
    cfg["linux"]["namespaces"][1]["path"] = "/var/run/netns/cni-1";
    ASSERT_EQ(rewrite(cfg, &out), QUIB_BUNDLE_REWRITTEN);
    EXPECT_EQ(out["process"]["args"][2], "--net=auto");

    // A user other than root keeps capabilities across exec only as ambient ones.
    cfg = sample_config();
    cfg["process"]["user"]["uid"] = 1000;
    ASSERT_EQ(rewrite(cfg, &out), QUIB_BUNDLE_REWRITTEN);
    EXPECT_EQ(out["process"]["capabilities"]["ambient"], json({"CAP_NET_ADMIN", "CAP_SETPCAP"}));
    EXPECT_EQ(out["process"]["capabilities"]["inheritable"], json({"CAP_NET_ADMIN", "CAP_SETPCAP"}));

    // The other monitor: only once the operator allows it, then once installed.
    // Naming the default monitor needs no permission.
    cfg = sample_config();
    cfg["annotations"] = {{"org.dravo-quib.monitor", "dravo-quib"}};
    ASSERT_EQ(rewrite(cfg, &out), QUIB_BUNDLE_REWRITTEN);
    EXPECT_EQ(out["process"]["args"][3], "/.dravo-quib/dravo-quib");
    cfg["annotations"] = {{"org.dravo-quib.monitor", "dravo-quib-full"}};
    spit(dir + "/dravo-quib-full", "", 0755);
    std::string why;
    EXPECT_EQ(rewrite(cfg, &out, &why), QUIB_BUNDLE_REFUSED);
    EXPECT_EQ(why, quibtest::msg::monitor_not_allowed("dravo-quib-full", dir + "/quib-runc.conf"));
    host.monitors = {"dravo-quib-full"};
    ASSERT_EQ(rewrite(cfg, &out), QUIB_BUNDLE_REWRITTEN);
    EXPECT_EQ(out["process"]["args"][3], "/.dravo-quib/dravo-quib-full");
    EXPECT_EQ(out["mounts"][2]["source"], dir + "/dravo-quib-full");
    unlink((dir + "/dravo-quib-full").c_str());
    EXPECT_EQ(rewrite(cfg, &out, &why), QUIB_BUNDLE_REFUSED);
    EXPECT_EQ(why, "Not installed: " + dir + "/dravo-quib-full");
}

// A configuration without mounts or a linux member: the rewrite adds them
// while it holds the process (under the sanitizers, a use after free once).
TEST_F(Bundle, MembersTheRewriteAdds)
{
    json cfg = {{"process", {{"args", {"/hello"}}, {"env", {"DRAVO_QUIB_UNIKERNEL=true"}}, {"user", {{"uid", 1000}}}}}},
         out;
    for (bool net : {false, true}) {
        if (net)
            cfg["linux"] = {{"namespaces", {{{"type", "network"}}}}};
        ASSERT_EQ(rewrite(cfg, &out), QUIB_BUNDLE_REWRITTEN) << net;
        EXPECT_EQ(out["process"]["args"],
                  json({"/.dravo-quib/quib-launch", "--mem=512", net ? "--net=auto" : "--net=none",
                        "/.dravo-quib/dravo-quib", "/hello"}));
        EXPECT_EQ(out["process"]["user"]["uid"], 1000);
        EXPECT_EQ(out["mounts"].size(), 2u);
        EXPECT_EQ(out["linux"]["devices"].size(), net ? 2u : 1u);
    }
}

TEST_F(Bundle, Refusals)
{
    struct row {
        std::function<void(json &)> edit;
        std::string why;
    } rows[] = {
        {[](json &c) { c["process"]["args"] = json::array(); },
         "Unikernel container without a unikernel: process.args is empty"},
        {[](json &c) { c["process"]["args"] = {""}; },
         "Unikernel container without a unikernel: process.args is empty"},
        {[](json &c) {
             c["process"]["args"] = {"/hello", 7};
         },
         "Malformed process.args"},
        {[](json &c) {
             c["annotations"] = {{"org.dravo-quib.monitor", "/bin/sh"}};
         },
         "Unknown monitor in annotation org.dravo-quib.monitor: /bin/sh"},
        {[](json &c) {
             c["annotations"] = {{"org.dravo-quib.mem", "lots"}};
         },
         "Malformed annotation org.dravo-quib.mem: lots"},
        {[](json &c) {
             c["linux"]["resources"]["memory"] = {{"limit", 5 << 20}};
         },
         "Memory limit of 5242880 bytes leaves no room for guest memory"},
    };
    for (const row &r : rows) {
        json cfg = sample_config(), out;
        r.edit(cfg);
        std::string why;
        EXPECT_EQ(rewrite(cfg, &out, &why), QUIB_BUNDLE_REFUSED) << r.why;
        EXPECT_EQ(why, r.why);
    }
    // A configuration file the runtime could not use stops every unikernel,
    // and no ordinary container.
    std::string why;
    json out, plain = sample_config();
    plain["process"]["env"] = {"PATH=/"};
    host.conf_error = "the operator's file is broken";
    EXPECT_EQ(rewrite(sample_config(), &out, &why), QUIB_BUNDLE_REFUSED);
    EXPECT_EQ(why, host.conf_error);
    EXPECT_EQ(rewrite(plain, &out), QUIB_BUNDLE_PASS);
    host.conf_error.clear();

    unlink((dir + "/quib-launch").c_str());
    EXPECT_EQ(rewrite(sample_config(), &out, &why), QUIB_BUNDLE_REFUSED);
    EXPECT_EQ(why, "Not installed: " + dir + "/quib-launch");
}

// The parser's depth limit, on text: a json value that deep could not even be dumped here.
TEST_F(Bundle, NestingDepth)
{
    struct row {
        std::string text;
        quib_bundle_result expect;
    } rows[] = {
        {nested_config_text(QUIB_BUNDLE_MAX_DEPTH), QUIB_BUNDLE_REWRITTEN},
        {nested_config_text(QUIB_BUNDLE_MAX_DEPTH + 1), QUIB_BUNDLE_REFUSED},
        {nested_config_text(100000), QUIB_BUNDLE_REFUSED},
        // Not ours or not even JSON, deep all the same: refused before anything walks it.
        {"{\"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}", QUIB_BUNDLE_REFUSED},
        {std::string(100000, '['), QUIB_BUNDLE_REFUSED},
        {std::string(QUIB_BUNDLE_MAX_DEPTH, '['), QUIB_BUNDLE_PASS}, // cut short, and no deeper than allowed
    };
    for (const row &r : rows) {
        std::string out, why;
        EXPECT_EQ(quib_bundle_rewrite(r.text, host, &out, &why), r.expect) << r.text.size();
        EXPECT_EQ(why, r.expect == QUIB_BUNDLE_REFUSED ? quibtest::msg::config_too_deep() : "") << r.text.size();
        if (r.expect == QUIB_BUNDLE_REWRITTEN) {
            EXPECT_EQ(json::parse(out)["process"]["args"][0], "/.dravo-quib/quib-launch");
        }
    }
}

// Podman asks for more open files and processes than a runtime without
// CAP_SYS_RESOURCE may give; runc would fail the container on the first.
uint64_t small_host_limits(const std::string &type)
{
    return type == "RLIMIT_NOFILE" ? 65536 : type == "RLIMIT_NPROC" ? 1000 : UINT64_MAX;
}

TEST_F(Bundle, RlimitsAboveTheHostsHardLimitsAreLowered)
{
    json in = sample_config();
    in["process"]["rlimits"] = json::parse(R"([{"type": "RLIMIT_NOFILE", "hard": 1048576, "soft": 1048576},
        {"type": "RLIMIT_NPROC", "hard": 4194304, "soft": 500}, {"type": "RLIMIT_CORE", "hard": 99, "soft": 9},
        {"type": "RLIMIT_NOFILE", "hard": 65536, "soft": 1024}])");
    std::string text, why;
    std::vector<std::string> warnings;
    host.rlimit_max = small_host_limits;
    ASSERT_EQ(quib_bundle_rewrite(in.dump(), host, &text, &why, &warnings), QUIB_BUNDLE_REWRITTEN) << why;
    EXPECT_EQ(json::parse(text)["process"]["rlimits"],
              json::parse(R"([{"type": "RLIMIT_NOFILE", "hard": 65536, "soft": 65536},
                  {"type": "RLIMIT_NPROC", "hard": 1000, "soft": 500}, {"type": "RLIMIT_CORE", "hard": 99, "soft": 9},
                  {"type": "RLIMIT_NOFILE", "hard": 65536, "soft": 1024}])"));
    EXPECT_EQ(warnings, std::vector<std::string>{quibtest::msg::rlimits_lowered(
                            "RLIMIT_NOFILE 1048576:1048576 to 65536:65536, RLIMIT_NPROC 500:4194304 to 500:1000")});

    // What the host allows stays as it is, without a word.
    json fits = sample_config();
    fits["process"]["rlimits"] = json::parse(R"([{"type": "RLIMIT_NOFILE", "hard": 4096, "soft": 1024}])");
    warnings.clear();
    ASSERT_EQ(quib_bundle_rewrite(fits.dump(), host, &text, &why, &warnings), QUIB_BUNDLE_REWRITTEN) << why;
    EXPECT_EQ(json::parse(text)["process"]["rlimits"], fits["process"]["rlimits"]);
    EXPECT_EQ(warnings, std::vector<std::string>{});

    // An ordinary container passes untouched, as runc would get it.
    json plain = in;
    plain["process"]["env"] = json::array({"PATH=/"});
    EXPECT_EQ(quib_bundle_rewrite(plain.dump(), host, &text, &why, &warnings), QUIB_BUNDLE_PASS);
    EXPECT_EQ(warnings, std::vector<std::string>{});
}

TEST(BundleMem, LimitAnnotationAndDefault)
{
    constexpr uint64_t MiB = 1 << 20;
    struct row {
        uint64_t limit;
        const char *ann;
        uint64_t mib;        // 0: refused
        std::string warning; // an annotation given less than it asks
    } rows[] = {
        {0, "", 512, ""},             // the monitor's default
        {128 * MiB, "", 124, ""},     // the limit, less the monitor's own share
        {128 * MiB + 5, "", 124, ""}, // whole MiB only
        {6 * MiB, "", 2, ""},         // the least that leaves guest memory
        {5 * MiB, "", 0, ""},
        {4 * 1024 * MiB, "", 1024, ""}, // the monitor's ceiling
        {-1ull, "", 1024, ""},
        {0, "64", 64, ""},
        {0, "1024", 1024, ""},
        {0, "1025", 1024, quibtest::msg::mem_above_monitor("1025", 1024)},
        {0, "5000", 1024, quibtest::msg::mem_above_monitor("5000", 1024)},
        {128 * MiB, "64", 64, ""}, // the smaller of the two
        {128 * MiB, "124", 124, ""},
        {128 * MiB, "256", 124, quibtest::msg::mem_above_limit("256", 128 * MiB, 124)},
        // Whichever cuts deeper is named.
        {512 * MiB, "5000", 508, quibtest::msg::mem_above_limit("5000", 512 * MiB, 508)},
        {2048 * MiB, "5000", 1024, quibtest::msg::mem_above_monitor("5000", 1024)},
        {1028 * MiB, "5000", 1024, quibtest::msg::mem_above_monitor("5000", 1024)},
        {1027 * MiB, "5000", 1023, quibtest::msg::mem_above_limit("5000", 1027 * MiB, 1023)},
        {0, "1", 0, ""},
        {0, "0", 0, ""},
        {0, "-8", 0, ""},
        {0, "64M", 0, ""},
        {0, "123456789", 0, ""},
    };
    for (const row &r : rows) {
        uint64_t mib = 0;
        std::string why, warning;
        bool ok = quib_bundle_mem(r.limit, r.ann, &mib, &why, &warning);
        EXPECT_EQ(ok, r.mib != 0) << r.limit << " " << r.ann << ": " << why;
        if (ok) {
            EXPECT_EQ(mib, r.mib) << r.limit << " " << r.ann;
            EXPECT_EQ(warning, r.warning) << r.limit << " " << r.ann;
        }
    }
}

// ---- The operator's configuration of the runtime -----------------------------

TEST(RuncConf, AllowMonitorLines)
{
    const std::string P = "/etc/x.conf";
    using v = std::vector<std::string>;
    struct row {
        std::string text;
        v monitors;
        std::string why; // empty: accepted
        /* clang-format off */
    } rows[] = {
        {"", {}, ""},
        {"# nothing allowed\n\n   \n", {}, ""},
        {"allow-monitor dravo-quib-full\n", {"dravo-quib-full"}, ""},
        {"  allow-monitor\tdravo-quib-full   # with the debugger\n", {"dravo-quib-full"}, ""},
        {"allow-monitor dravo-quib\nallow-monitor dravo-quib-full", {"dravo-quib", "dravo-quib-full"}, ""},
        {"allow-monitor dravo-quib-full#x\n", {"dravo-quib-full"}, ""},
        {"allow-monitor /bin/sh\n", {}, P + ":1: Unknown monitor: /bin/sh"},
        {"\n# the debugger\nallow-monitors dravo-quib-full\n", {}, P + ":3: Unknown setting: allow-monitors"},
        {"allow-monitor\n", {}, P + ":1: allow-monitor takes one monitor"},
        {"allow-monitor dravo-quib-full dravo-quib\n", {}, P + ":1: allow-monitor takes one monitor"},
        {"ALLOW-MONITOR dravo-quib-full\n", {}, P + ":1: Unknown setting: ALLOW-MONITOR"},
    };
    /* clang-format on */
    for (const row &r : rows) {
        v monitors;
        std::string why;
        EXPECT_EQ(quib_runc_conf_parse(r.text, P, &monitors, &why), r.why.empty()) << r.text;
        EXPECT_EQ(why, r.why) << r.text;
        if (r.why.empty()) {
            EXPECT_EQ(monitors, r.monitors) << r.text;
        }
    }
}

// The real runtime, copied beside stand-ins for its tools, on a bundle whose
// annotation asks for the extended monitor: the file beside it decides, and
// only if nobody but its operator may write it (a second real user owns it
// in one row). Refused creates stop before runc, with one line.
TEST(RuncConf, TheFileBesideTheRuntimeDecides)
{
    quibtest::other_user u;
    QUIB_REQUIRE_OTHER_USER(u);
    std::string dir = temp_dir("runc");
    ASSERT_EQ(sh("cp " + std::string(QUIB_RUNC_BUILT) + " " + dir + "/quib-runc").status, 0);
    for (const char *t : {"quib-launch", "dravo-quib", "dravo-quib-full"})
        spit(dir + "/" + t, "#!/bin/false\n", 0755);
    std::string conf = dir + "/quib-runc.conf", bundle = dir + "/bundle";
    ASSERT_EQ(mkdir(bundle.c_str(), 0700), 0);
    const std::string allow = "allow-monitor dravo-quib-full\n";
    const std::string not_allowed =
        quibtest::line(quibtest::msg::monitor_not_allowed("dravo-quib-full", conf), "quib-runc");
    const std::string conf_refused = quibtest::line(quibtest::msg::runtime_conf_refused(conf), "quib-runc");
    struct row {
        const char *name;
        std::string conf; // empty: no file
        mode_t mode;
        bool other_owner;
        bool annotated;  // the bundle asks for dravo-quib-full
        std::string err; // empty: rewritten and handed to runc
    } rows[] = {
        {"no file", "", 0, false, true, not_allowed},
        {"allowed", allow, 0644, false, true, ""},
        {"allowed, owner alone may read", allow, 0600, false, true, ""},
        {"comments alone", "# allow-monitor dravo-quib-full\n", 0644, false, true, not_allowed},
        {"group may write", allow, 0664, false, true, conf_refused},
        {"others may write", allow, 0646, false, true, conf_refused},
        {"another user's", allow, 0644, true, true, conf_refused},
        {"another user's, default monitor", allow, 0644, true, false, conf_refused},
        {"malformed, default monitor", "allow-monitor /bin/sh\n", 0644, false, false,
         quibtest::line(conf + ":1: Unknown monitor: /bin/sh", "quib-runc")},
        {"no file, default monitor", "", 0, false, false, ""},
    };
    for (const row &r : rows) {
        unlink(conf.c_str());
        if (!r.conf.empty()) {
            spit(conf, r.conf, r.mode);
            ASSERT_EQ(chown(conf.c_str(), r.other_owner ? u.uid : 0, r.other_owner ? u.gid : 0), 0);
        }
        json cfg = sample_config();
        if (r.annotated)
            cfg["annotations"] = {{"org.dravo-quib.monitor", "dravo-quib-full"}};
        spit(bundle + "/config.json", cfg.dump());
        quibtest::result res =
            prog(dir + "/quib-runc", {"--root", dir + "/state", "create", "--bundle", bundle, "quib-conf-test"});
        json after = json::parse(slurp(bundle + "/config.json"));
        if (!r.err.empty()) {
            EXPECT_EQ(res.status, 1) << r.name;
            EXPECT_EQ(res.err, r.err) << r.name;
            EXPECT_EQ(after, cfg) << r.name;
        } else {
            // runc itself then fails on the bundle without a root file system.
            EXPECT_EQ(res.err.find("quib-runc:"), std::string::npos) << r.name << ": " << res.err;
            EXPECT_EQ(after["process"]["args"][3],
                      r.annotated ? "/.dravo-quib/dravo-quib-full" : "/.dravo-quib/dravo-quib")
                << r.name;
        }
    }
    sh("rm -rf " + dir);
}

// ---- The launcher ------------------------------------------------------------

TEST(Launch, DefaultGatewayFromTheRouteTable)
{
    const std::string route = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
                              "eth1\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
                              "eth0\t0007A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
                              "eth0\t00000000\t010713C6\t0001\t0\t0\t0\t00000000\t0\t0\t0\n" // not a gateway route
                              "eth0\t00000000\t010713C6\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
    uint32_t gw = 0;
    ASSERT_TRUE(quib_route_gateway(route, "eth0", &gw));
    EXPECT_EQ(gw, 0x010713C6u); // 198.19.7.1 in network order
    EXPECT_TRUE(quib_route_gateway(route, "eth1", &gw));
    EXPECT_EQ(gw, 0x0101A8C0u);
    EXPECT_FALSE(quib_route_gateway(route, "eth2", &gw));
    EXPECT_FALSE(quib_route_gateway("Iface\tDestination\n", "eth0", &gw));
    EXPECT_FALSE(quib_route_gateway("", "eth0", &gw));
}

TEST(Launch, MonitorCommandLine)
{
    quib_launch_net net;
    net.ifname = "eth0";
    net.mac[0] = 0x0a, net.mac[5] = 0xfe;
    net.addr = 0x020713C6; // 198.19.7.2
    net.prefix = 24;
    net.has_gateway = true;
    net.gateway = 0x010713C6;
    using v = std::vector<std::string>;
    EXPECT_EQ(quib_launch_argv("/m", 124, 3, &net, {"/k", "a", "b"}),
              (v{"/m", "--mem=124", "--net=@3", "--net-mac=0a:00:00:00:00:fe", "--", "/k", "ip=198.19.7.2/24",
                 "gw=198.19.7.1", "a", "b"}));
    net.has_gateway = false;
    EXPECT_EQ(quib_launch_argv("/m", 2, 3, &net, {"/k"}),
              (v{"/m", "--mem=2", "--net=@3", "--net-mac=0a:00:00:00:00:fe", "--", "/k", "ip=198.19.7.2/24"}));
    EXPECT_EQ(quib_launch_argv("/m", 512, 4, nullptr, {"-k", "--help"}),
              (v{"/m", "--mem=512", "--net=@4", "--", "-k", "--help"}));
}

// The real launcher and monitor, without a network: the guest's descriptor
// must stay quiet for the whole wait, not report end-of-file at once.
TEST(Launch, WithoutNetworkTheDescriptorNeverBecomesReadable)
{
    QUIB_REQUIRE_KVM();
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    quibtest::result r = prog(QUIB_LAUNCH_PATH, {"--mem=2", "--net=none", quibtest::monitor(),
                                                 quibtest::guest("ocistatus"), "poll", "exit=5"});
    clock_gettime(CLOCK_MONOTONIC, &t1);
    EXPECT_EQ(r.status, 5) << r.err;
    EXPECT_EQ(r.out, "mem=2 MiB\nip=none\ngw=none\nrest=\"poll exit=5\"\npoll=0\n");
    EXPECT_EQ(r.err, "");
    double waited = static_cast<double>(t1.tv_sec - t0.tv_sec) + static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e9;
    EXPECT_GE(waited, 0.2);
}

// The launcher on a veth pair outside any container: its namespace is the
// container's, the peer's namespace the host side. Launched twice in the same
// namespace, as a restarted container in its pod's would be.
TEST(Launch, JoinsTheInterfaceAndSurvivesARestart)
{
    QUIB_REQUIRE_KVM();
    if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0 || sh("command -v ip && command -v ping").status)
        GTEST_SKIP() << "needs root, /dev/net/tun, ip and ping";
    std::string inner = "quib-launch-in-" + std::to_string(getpid());
    std::string outer = "quib-launch-out-" + std::to_string(getpid());
    struct netns_guard {
        std::string names;
        ~netns_guard()
        {
            sh("for n in " + names + "; do ip netns del $n 2>/dev/null; done");
        }
    } guard{inner + " " + outer};
    quibtest::result r = sh("ip netns add " + inner + " && ip netns add " + outer + " && ip -n " + inner +
                            " link add name qla type veth peer name qlb netns " + outer + " && ip -n " + inner +
                            " addr add 198.19.9.2/24 dev qla && ip -n " + inner + " link set qla up && ip -n " + inner +
                            " route add default via 198.19.9.1 && ip -n " + outer +
                            " addr add 198.19.9.1/24 dev qlb && ip -n " + outer + " link set qlb up");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string mac = first_word_after(sh("ip -n " + inner + " link show qla").out, "link/ether ");
    for (int round = 0; round < 2; round++) {
        quibtest::options o;
        o.program = QUIB_LAUNCH_PATH;
        o.args = {"--mem=2", "--net=auto", quibtest::monitor(), QUIB_NETDEMO_PATH, "7"};
        o.netns = inner;
        o.timeout_s = 30;
        quibtest::result pinged;
        bool done = false;
        o.on_output = [&](pid_t pid, const std::string &out) {
            if (done || out.find("UDP echo port 7\n") == std::string::npos)
                return;
            done = true;
            quibtest::options p;
            p.program = "ping";
            p.args = {"-c", "2", "-i", "0.2", "-W", "2", "198.19.9.2"};
            p.netns = outer;
            pinged = quibtest::run(p);
            kill(pid, SIGTERM);
        };
        r = quibtest::run(o);
        ASSERT_TRUE(done) << "round " << round << ": " << r.out << r.err;
        EXPECT_EQ(pinged.status, 0) << "round " << round << ": " << pinged.out << r.out << r.err;
        EXPECT_NE(r.out.find("netdemo: MAC " + mac + ", IPv4 198.19.9.2, UDP echo port 7\n"), std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("netdemo: ICMP echo reply to 198.19.9.1"), std::string::npos) << r.out;
        EXPECT_EQ(r.status, 1) << r.err; // SIGTERM
    }
}

// fn's result in a child inside the named network namespace (as the runtime
// enters a pod's); 255 when the child could not get in.
int in_named_netns(const std::string &name, const std::function<int()> &fn)
{
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        _exit(fd >= 0 && setns(fd, CLONE_NEWNET) == 0 ? fn() & 0xff : 255);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// After the monitors end, the runtime takes back the redirects whose TAP is
// gone, with the ingress qdisc where it is the launcher's alone; a live
// redirect and another's filter stay, even one redirecting to a gone device.
TEST(Tc, ReleaseTakesOnlyTheRedirectsOfGoneTaps)
{
    if (geteuid() != 0 || sh("command -v ip && command -v tc").status)
        GTEST_SKIP() << "needs root, ip and tc";
    std::string ns = "quib-tc-" + std::to_string(getpid());
    struct netns_guard {
        std::string name;
        ~netns_guard()
        {
            sh("ip netns del " + name + " 2>/dev/null");
        }
    } guard{ns};
    std::string ip = "ip -n " + ns + " ", tc = "tc -n " + ns + " ";
    quibtest::result r =
        sh("ip netns add " + ns + " && for d in qta qtb qtc; do " + ip + "link add $d type veth peer name p$d && " +
           ip + "link set $d up; done && for t in 1 2 3 4; do " + ip + "tuntap add mode tap name qtap$t; done");
    ASSERT_EQ(r.status, 0) << r.err;
    // qta to a TAP that goes, qtb to one that stays, qtc to one that goes
    // beside another's filter to a device that goes too.
    ASSERT_EQ(in_named_netns(ns,
                             [] {
                                 const char *step;
                                 for (auto [a, b] : {std::pair{"qta", "qtap1"}, {"qtb", "qtap2"}, {"qtc", "qtap4"}})
                                     if (quib_tc_join(static_cast<int>(if_nametoindex(a)),
                                                      static_cast<int>(if_nametoindex(b)), &step) != 0)
                                         return 1;
                                 return 0;
                             }),
              0);
    r = sh(tc + "filter add dev qtc ingress prio 2 u32 match u32 0 0 action mirred egress redirect dev qtap3 && " + ip +
           "link del qtap1 && " + ip + "link del qtap3 && " + ip + "link del qtap4");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string before = sh(tc + "filter show dev qta ingress").out;
    EXPECT_NE(before.find("cookie 647261766f2d71756962"), std::string::npos) << before; // "dravo-quib"

    auto release = [] {
        const char *step;
        return quib_tc_release(&step);
    };
    EXPECT_EQ(in_named_netns(ns, release), 2);
    EXPECT_EQ(sh(tc + "qdisc show dev qta ingress").out, "");
    EXPECT_EQ(sh(tc + "filter show dev qta ingress").out, "");
    std::string live = sh(tc + "filter show dev qtb ingress").out;
    EXPECT_NE(live.find("Redirect to device qtap2"), std::string::npos) << live;
    live = sh(tc + "filter show dev qtap2 ingress").out;
    EXPECT_NE(live.find("Redirect to device qtb"), std::string::npos) << live;
    std::string shared = sh(tc + "filter show dev qtc ingress").out;
    // Only the redirect goes there; its empty table matches nothing.
    auto has_key = [&shared](const std::string &pref) { // a line "... pref N u32 chain 0 fh HT::KEY ..."
        std::istringstream lines(shared);
        for (std::string l; std::getline(lines, l);)
            if (l.find(pref + " u32 chain 0 fh ") != std::string::npos && l.find("::") != std::string::npos)
                return true;
        return false;
    };
    EXPECT_FALSE(has_key("pref 1")) << shared;
    EXPECT_TRUE(has_key("pref 2")) << shared;
    EXPECT_EQ(shared.find("cookie"), std::string::npos) << shared;
    EXPECT_EQ(in_named_netns(ns, release), 0); // nothing left of ours
}

// ---- The launcher's capability drop ------------------------------------------

// Capability numbers by name, as the kernel and runc number them.
/* clang-format off */
const char *const CAP_NAMES[] = {
    "CAP_CHOWN", "CAP_DAC_OVERRIDE", "CAP_DAC_READ_SEARCH", "CAP_FOWNER", "CAP_FSETID", // 0
    "CAP_KILL", "CAP_SETGID", "CAP_SETUID", "CAP_SETPCAP", "CAP_LINUX_IMMUTABLE", // 5
    "CAP_NET_BIND_SERVICE", "CAP_NET_BROADCAST", "CAP_NET_ADMIN", "CAP_NET_RAW", "CAP_IPC_LOCK", // 10
    "CAP_IPC_OWNER", "CAP_SYS_MODULE", "CAP_SYS_RAWIO", "CAP_SYS_CHROOT", "CAP_SYS_PTRACE", // 15
    "CAP_SYS_PACCT", "CAP_SYS_ADMIN", "CAP_SYS_BOOT", "CAP_SYS_NICE", "CAP_SYS_RESOURCE", // 20
    "CAP_SYS_TIME", "CAP_SYS_TTY_CONFIG", "CAP_MKNOD", "CAP_LEASE", "CAP_AUDIT_WRITE", // 25
    "CAP_AUDIT_CONTROL", "CAP_SETFCAP", "CAP_MAC_OVERRIDE", "CAP_MAC_ADMIN", "CAP_SYSLOG", // 30
    "CAP_WAKE_ALARM", "CAP_BLOCK_SUSPEND", "CAP_AUDIT_READ", "CAP_PERFMON", "CAP_BPF", // 35
    "CAP_CHECKPOINT_RESTORE", // 40
};
/* clang-format on */
constexpr uint64_t SETPCAP = 1ull << 8, NET_ADMIN = 1ull << 12;

// Every capability this test may hand on: its own bounding set, which on
// some hosts lacks one or two of the kernel's.
uint64_t all_caps()
{
    return std::stoull(first_word_after(slurp("/proc/self/status"), "CapBnd:\t"), nullptr, 16);
}

uint64_t cap_mask(const json &names)
{
    uint64_t m = 0;
    for (const auto &n : names) {
        auto at = std::find(std::begin(CAP_NAMES), std::end(CAP_NAMES), n.get<std::string>());
        if (at == std::end(CAP_NAMES))
            ADD_FAILURE() << "unknown capability " << n;
        else
            m |= 1ull << (at - std::begin(CAP_NAMES));
    }
    return m & all_caps();
}

json cap_names(uint64_t mask)
{
    json a = json::array();
    for (size_t i = 0; i < std::size(CAP_NAMES); i++)
        if (mask >> i & 1)
            a.push_back(CAP_NAMES[i]);
    return a;
}

// What runc leaves the container's process with, before its exec of the launcher.
struct cap_start {
    int uid = 0, gid = 0; // inside the user namespace, if there is one
    int ns_owner = -1;    // >= 0: a user namespace made by this host user, whose root the process is
    uint64_t bnd = 0, prm = 0, eff = 0, inh = 0, amb = 0;
    bool nnp = false;
};

// The launcher started from that state, its monitor replaced by capreport:
// the Cap* and NoNewPrivs lines of the process the launcher became.
quibtest::result launch_from(const cap_start &s)
{
    auto hex = [](uint64_t v) {
        char b[32];
        snprintf(b, sizeof(b), "%llx", static_cast<unsigned long long>(v));
        return std::string(b);
    };
    std::vector<std::string> a = {"--bnd=" + hex(s.bnd), "--prm=" + hex(s.prm), "--eff=" + hex(s.eff),
                                  "--inh=" + hex(s.inh), "--amb=" + hex(s.amb)};
    if (s.ns_owner >= 0)
        a.push_back("--userns=" + std::to_string(s.ns_owner) + ":" + std::to_string(s.ns_owner));
    if (s.uid != 0)
        a.push_back("--uid=" + std::to_string(s.uid) + ":" + std::to_string(s.gid));
    if (s.nnp)
        a.push_back("--nnp");
    a.insert(a.end(), {QUIB_LAUNCH_PATH, "--mem=2", "--net=none", QUIB_CAPREPORT_PATH, "/k"});
    return prog(QUIB_CAPSTART_PATH, a);
}

std::string cap_lines(uint64_t bnd)
{
    char b[32];
    snprintf(b, sizeof(b), "%016llx", static_cast<unsigned long long>(bnd));
    return "CapInh:\t0000000000000000\nCapPrm:\t0000000000000000\nCapEff:\t0000000000000000\nCapBnd:\t" +
           std::string(b) + "\nCapAmb:\t0000000000000000\nNoNewPrivs:\t1\n";
}

// Every configuration the runtime produces, from what engines ask for (the
// default set, none at all, everything but CAP_SETPCAP) as root or another
// user, with and without noNewPrivileges, a network of its own and a user
// namespace: the monitor holds nothing, not even a bounding set.
TEST(LaunchCaps, WhatTheRuntimeProducesLeavesTheMonitorNothing)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to set up the container's starting state";
    quibtest::other_user u;
    QUIB_REQUIRE_OTHER_USER(u);
    std::string dir = temp_dir("caps");
    for (const char *t : {"quib-launch", "dravo-quib"})
        spit(dir + "/" + t, "", 0755);
    quib_bundle_host host = {.tools_dir = dir,
                             .kvm_major = 10,
                             .kvm_minor = 232,
                             .tun_major = 10,
                             .tun_minor = 200,
                             .conf = dir + "/quib-runc.conf",
                             .monitors = {},
                             .conf_error = {}};
    const json containerd_default = {"CAP_CHOWN",   "CAP_DAC_OVERRIDE", "CAP_FSETID",           "CAP_FOWNER",
                                     "CAP_MKNOD",   "CAP_NET_RAW",      "CAP_SETGID",           "CAP_SETUID",
                                     "CAP_SETFCAP", "CAP_SETPCAP",      "CAP_NET_BIND_SERVICE", "CAP_SYS_CHROOT",
                                     "CAP_KILL",    "CAP_AUDIT_WRITE"};
    struct {
        const char *name;
        json caps;
    } asked[] = {{"default", containerd_default},
                 {"none", json::array()},
                 {"all but CAP_SETPCAP", cap_names(all_caps() & ~SETPCAP)}};
    int runs = 0;
    for (const auto &c : asked)
        for (bool root : {true, false})
            for (bool userns : {false, true})
                for (bool nnp : {false, true})
                    for (bool net : {true, false}) {
                        if (userns && !root)
                            continue; // the namespace maps its root alone
                        json cfg = sample_config();
                        for (const char *set : {"bounding", "effective", "permitted"})
                            cfg["process"]["capabilities"][set] = c.caps;
                        cfg["process"]["user"] = {{"uid", root ? 0 : u.uid}, {"gid", root ? 0 : u.gid}};
                        cfg["process"]["noNewPrivileges"] = nnp;
                        if (!net)
                            cfg["linux"]["namespaces"] = {{{"type", "pid"}}, {{"type", "mount"}}};
                        if (userns)
                            cfg["linux"]["namespaces"].push_back({{"type", "user"}});
                        std::string text, why;
                        ASSERT_EQ(quib_bundle_rewrite(cfg.dump(), host, &text, &why), QUIB_BUNDLE_REWRITTEN) << why;
                        const json caps = json::parse(text)["process"]["capabilities"];
                        auto set = [&](const char *name) { return caps.contains(name) ? cap_mask(caps[name]) : 0; };
                        cap_start s = {.uid = root ? 0 : static_cast<int>(u.uid),
                                       .gid = root ? 0 : static_cast<int>(u.gid),
                                       .ns_owner = userns ? static_cast<int>(u.uid) : -1,
                                       .bnd = set("bounding"),
                                       .prm = set("permitted"),
                                       .eff = set("effective"),
                                       .inh = set("inheritable"),
                                       .amb = set("ambient"),
                                       .nnp = nnp};
                        quibtest::result r = launch_from(s);
                        std::string what = std::string(c.name) + (root ? ", root" : ", another user") +
                                           (userns ? ", user namespace" : "") + (nnp ? ", noNewPrivileges" : "") +
                                           (net ? ", own network" : "");
                        EXPECT_EQ(r.status, 0) << what << ": " << r.err;
                        EXPECT_EQ(r.out, cap_lines(0)) << what;
                        runs++;
                    }
    EXPECT_EQ(runs, 36);
    sh("rm -rf " + dir);
}

// The launcher started outside the runtime's care, some without the
// CAP_SETPCAP it needs to empty the bounding set: where it can, the set goes;
// where it cannot, it is left as it came and no_new_privs keeps the monitor's
// exec from granting anything from it. Among these, the states that gave the
// monitor CAP_NET_ADMIN or every capability but CAP_SETPCAP back.
TEST(LaunchCaps, WithoutCapSetpcapNoNewPrivsHoldsTheRest)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to set up the launcher's starting state";
    quibtest::other_user u;
    QUIB_REQUIRE_OTHER_USER(u);
    const uint64_t ALL = all_caps();
    const int uid = static_cast<int>(u.uid), gid = static_cast<int>(u.gid);
    struct row {
        const char *name;
        cap_start start;
        uint64_t bnd; // the bounding set the monitor is left with
    } rows[] = {
        {"root, every capability", {.bnd = ALL, .prm = ALL, .eff = ALL}, 0},
        {"root, every capability, no_new_privs", {.bnd = ALL, .prm = ALL, .eff = ALL, .nnp = true}, 0},
        {"root, nothing but a full bounding set", {.bnd = ALL}, 0}, // exec hands root its bounding set
        {"root, CAP_NET_ADMIN alone", {.bnd = NET_ADMIN, .prm = NET_ADMIN, .eff = NET_ADMIN}, NET_ADMIN},
        {"root, CAP_NET_ADMIN alone, no_new_privs",
         {.bnd = NET_ADMIN, .prm = NET_ADMIN, .eff = NET_ADMIN, .nnp = true},
         NET_ADMIN},
        {"root, all but CAP_SETPCAP",
         {.bnd = ALL & ~SETPCAP, .prm = ALL & ~SETPCAP, .eff = ALL & ~SETPCAP},
         ALL & ~SETPCAP},
        {"root, nothing, no_new_privs", {.bnd = ALL, .nnp = true}, ALL},
        {"root, nothing, empty bounding set", {}, 0},
        {"another user, ambient CAP_NET_ADMIN and CAP_SETPCAP",
         {.uid = uid,
          .gid = gid,
          .bnd = ALL,
          .prm = NET_ADMIN | SETPCAP,
          .eff = NET_ADMIN | SETPCAP,
          .inh = NET_ADMIN | SETPCAP,
          .amb = NET_ADMIN | SETPCAP},
         0},
        {"another user, ambient CAP_NET_ADMIN alone",
         {.uid = uid, .gid = gid, .bnd = ALL, .prm = NET_ADMIN, .eff = NET_ADMIN, .inh = NET_ADMIN, .amb = NET_ADMIN},
         ALL},
        {"another user, nothing", {.uid = uid, .gid = gid, .bnd = ALL}, ALL},
        {"user namespace root, every capability", {.ns_owner = uid, .bnd = ALL, .prm = ALL, .eff = ALL}, 0},
        {"user namespace root, all but CAP_SETPCAP",
         {.ns_owner = uid, .bnd = ALL & ~SETPCAP, .prm = ALL & ~SETPCAP, .eff = ALL & ~SETPCAP},
         ALL & ~SETPCAP},
    };
    for (const row &r : rows) {
        quibtest::result res = launch_from(r.start);
        EXPECT_EQ(res.status, 0) << r.name << ": " << res.err;
        EXPECT_EQ(res.out, cap_lines(r.bnd)) << r.name;
    }
}

TEST(Launch, Refusals)
{
    const std::string usage = "usage: quib-launch --mem=MIB --net=auto|none MONITOR KERNEL [ ARGS ]\n";
    struct row {
        std::vector<std::string> args;
        std::string err;
    } rows[] = {
        {{"--mem=2", "--net=none", "/m"}, usage},
        {{"--net=none", "/m", "/k"}, usage},
        {{"--mem=0", "--net=none", "/m", "/k"}, "quib-launch: Malformed argument to --mem: 0\n"},
        {{"--mem=2x", "--net=none", "/m", "/k"}, "quib-launch: Malformed argument to --mem: 2x\n"},
        // Digits only, in range: no sign, blank or wrap-around to a huge size.
        {{"--mem=-1", "--net=none", "/m", "/k"}, "quib-launch: Malformed argument to --mem: -1\n"},
        {{"--mem= 2", "--net=none", "/m", "/k"}, "quib-launch: Malformed argument to --mem:  2\n"},
        {{"--mem=+2", "--net=none", "/m", "/k"}, "quib-launch: Malformed argument to --mem: +2\n"},
        {{"--mem=18446744073709551616", "--net=none", "/m", "/k"},
         "quib-launch: Malformed argument to --mem: 18446744073709551616\n"},
        {{"--mem=", "--net=none", "/m", "/k"}, "quib-launch: Malformed argument to --mem: \n"},
        {{"--mem=2", "--net=tap0", "/m", "/k"}, "quib-launch: Invalid option: `--net=tap0'\n" + usage},
        {{"--mem=2", "--net=none", "/no/such/monitor", "/k"},
         "quib-launch: Could not run /no/such/monitor: No such file or directory\n"},
    };
    for (const row &r : rows) {
        quibtest::result res = prog(QUIB_LAUNCH_PATH, r.args);
        EXPECT_EQ(res.status, 1);
        EXPECT_EQ(res.err, r.err);
    }
}

// ---- The guest kit's network words -------------------------------------------

TEST(GuestNetconf, LauncherWordsAheadOfTheArguments)
{
    QUIB_REQUIRE_KVM();
    struct row {
        std::string cmdline;
        std::string ip, gw, rest;
        /* clang-format off */
    } rows[] = {
        {"ip=198.19.7.2/24 gw=198.19.7.1 7", "198.19.7.2/24", "198.19.7.1", "7"},
        {"ip=10.0.0.9/8", "10.0.0.9/8", "none", ""},
        {"  ip=1.2.3.4/0   gw=5.6.7.8   a  b", "1.2.3.4/0", "5.6.7.8", "a  b"},
        {"ip=1.2.3.4/32 gw=1.2.3 x", "1.2.3.4/32", "none", "gw=1.2.3 x"},
        {"ip=1.2.3.4/32 gw=1.2.3.4x", "1.2.3.4/32", "none", "gw=1.2.3.4x"},
        // Not the launcher's words: the command line comes back whole.
        {"ip=1.2.3.4 7", "none", "none", "ip=1.2.3.4 7"},
        {"ip=1.2.3.4/33 7", "none", "none", "ip=1.2.3.4/33 7"},
        {"ip=256.2.3.4/8", "none", "none", "ip=256.2.3.4/8"},
        {"ip=1.2.3/8", "none", "none", "ip=1.2.3/8"},
        {"ip=0001.2.3.4/8", "none", "none", "ip=0001.2.3.4/8"},
        {"ip=1.2.3.4/8x", "none", "none", "ip=1.2.3.4/8x"},
        {"x ip=1.2.3.4/8", "none", "none", "x ip=1.2.3.4/8"},
        {"gw=1.2.3.4 ip=1.2.3.4/8", "none", "none", "gw=1.2.3.4 ip=1.2.3.4/8"},
    };
    /* clang-format on */
    int quiet = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(quiet, 0);
    for (const row &r : rows) {
        quibtest::options o;
        o.args = {"--mem=2", "--net=@3", quibtest::guest("ocistatus"), r.cmdline};
        o.fds = {{3, quiet}};
        quibtest::result res = quibtest::run(o);
        EXPECT_EQ(res.status, 0) << r.cmdline << ": " << res.err;
        EXPECT_EQ(res.out, "mem=2 MiB\nip=" + r.ip + "\ngw=" + r.gw + "\nrest=\"" + r.rest + "\"\n") << r.cmdline;
    }
    close(quiet);
}

} // namespace
