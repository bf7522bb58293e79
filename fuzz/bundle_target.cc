/*
 * Fuzz target for the runtime's bundle rewrite. An input is the text of a
 * config.json; quib_bundle_rewrite runs on it against a tools directory of
 * the harness's own. It must end cleanly: text that is not JSON passes
 * (text with a NUL byte among it, which the parser alone would cut short),
 * JSON nested deeper than the limit (measured here on the text) is refused
 * with its message, every refusal is one line. A rewritten configuration is
 * JSON again; its process is the launcher, whose own reading of its command
 * line (quib_launch_parse) gets the memory size, the network choice, the
 * monitor and then exactly the container's original arguments; the engine's
 * other top-level members and its mounts are kept, /dev/kvm is added; and a
 * second rewrite leaves it alone.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "quib_launch.h"
#include "quib_oci.h"

using nlohmann::ordered_json;

namespace {

std::string current;

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "bundle target: %s\n  input: %s\n", what, quib_utf8_shown(current.substr(0, 4096)).c_str());
    abort();
}

#define CHECK(cond)                                                                                                    \
    do {                                                                                                               \
        if (!(cond))                                                                                                   \
            fail(#cond);                                                                                               \
    } while (0)

std::string tools;

void remove_tools()
{
    for (const char *t : {"quib-launch", "dravo-quib", "dravo-quib-full"})
        unlink((tools + "/" + t).c_str());
    rmdir(tools.c_str());
}

// The launcher and both monitors, as empty executables in a directory of our
// own below the working directory: libFuzzer's workers end without the exit
// handler, and a campaign's work directory goes with what they leave.
const quib_bundle_host &host()
{
    static quib_bundle_host h = [] {
        char cwd[4096];
        if (!getcwd(cwd, sizeof(cwd)))
            abort();
        std::string dir = std::string(cwd) + "/quib-fuzz-bundle-XXXXXX";
        if (!mkdtemp(dir.data()))
            abort();
        tools = dir;
        atexit(remove_tools);
        for (const char *t : {"quib-launch", "dravo-quib", "dravo-quib-full"}) {
            std::string p = tools + "/" + t;
            FILE *f = fopen(p.c_str(), "w");
            if (!f || fclose(f) != 0 || chmod(p.c_str(), 0755) != 0)
                abort();
        }
        // The operator allows the extended monitor too, so both choices are reached.
        return quib_bundle_host{.tools_dir = tools,
                                .kvm_major = 10,
                                .kvm_minor = 232,
                                .tun_major = 10,
                                .tun_minor = 200,
                                .conf = tools + "/quib-runc.conf",
                                .monitors = {"dravo-quib-full"},
                                .conf_error = {}};
    }();
    return h;
}

// The deepest nesting of arrays and objects in the text, strings skipped.
int depth_of(const std::string &text)
{
    int d = 0, deepest = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (in_string) {
            if (c == '\\')
                i++;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++d);
        } else if (c == ']' || c == '}') {
            d--;
        }
    }
    return deepest;
}

const ordered_json *at(const ordered_json &j, const char *key)
{
    if (!j.is_object())
        return nullptr;
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    current.assign(reinterpret_cast<const char *>(data), size);
    const std::string &text = current;
    std::string out, why;
    quib_bundle_result r = quib_bundle_rewrite(text, host(), &out, &why);

    int depth = depth_of(text);
    // The parser would stop at a NUL byte, which no JSON text holds.
    bool json_text = text.find('\0') == std::string::npos && ordered_json::accept(text);
    std::string deep = "Malformed config.json: nested deeper than " + std::to_string(QUIB_BUNDLE_MAX_DEPTH) + " levels";
    if (json_text && depth > QUIB_BUNDLE_MAX_DEPTH)
        CHECK(r == QUIB_BUNDLE_REFUSED && why == deep);
    if (depth <= QUIB_BUNDLE_MAX_DEPTH)
        CHECK(why != deep);
    if (!json_text)
        CHECK(r == QUIB_BUNDLE_PASS || (r == QUIB_BUNDLE_REFUSED && why == deep));
    if (r != QUIB_BUNDLE_REWRITTEN) {
        CHECK(out.empty());
        CHECK((r == QUIB_BUNDLE_REFUSED) == !why.empty());
        CHECK(why.find('\n') == std::string::npos && quib_utf8_valid(why));
        return 0;
    }
    CHECK(json_text && depth <= QUIB_BUNDLE_MAX_DEPTH);
    ordered_json in = ordered_json::parse(text, nullptr, false);
    ordered_json cfg = ordered_json::parse(out, nullptr, false);
    CHECK(in.is_object() && cfg.is_object());

    // The launcher, then the container's own arguments as they were.
    const ordered_json *p = at(in, "process");
    const ordered_json *orig = p ? at(*p, "args") : nullptr;
    CHECK(orig && orig->is_array() && !orig->empty());
    const ordered_json *np = at(cfg, "process");
    const ordered_json *args = np ? at(*np, "args") : nullptr;
    CHECK(args && args->is_array() && args->size() == orig->size() + 4);
    std::vector<std::string> launcher_args;
    for (const auto &a : *args) {
        CHECK(a.is_string());
        launcher_args.push_back(a.get<std::string>());
    }
    std::vector<std::string> guest;
    for (const auto &a : *orig) {
        CHECK(a.is_string());
        guest.push_back(a.get<std::string>());
    }
    CHECK(launcher_args[0] == std::string(QUIB_CONTAINER_DIR) + "/" + QUIB_LAUNCHER);
    CHECK(!guest[0].empty() && guest[0] != launcher_args[0]);
    quib_launch_options o;
    std::string lwhy;
    CHECK(quib_launch_parse({launcher_args.begin() + 1, launcher_args.end()}, &o, &lwhy) == QUIB_LAUNCH_OK);
    CHECK(o.mem_mib >= 2 && o.mem_mib <= QUIB_MEM_MAX_MIB);
    CHECK(o.want_net == (launcher_args[2] == "--net=auto"));
    CHECK(o.monitor == std::string(QUIB_CONTAINER_DIR) + "/" + QUIB_MONITOR_DEFAULT ||
          o.monitor == std::string(QUIB_CONTAINER_DIR) + "/" + QUIB_MONITOR_FULL);
    CHECK(o.guest == guest);

    // The engine's other members stay; its mounts come first, unchanged.
    for (const auto &[k, v] : in.items())
        if (k != "process" && k != "linux" && k != "mounts" && k != "annotations")
            CHECK(at(cfg, k.c_str()) && *at(cfg, k.c_str()) == v);
    const ordered_json *mounts = at(in, "mounts");
    const ordered_json *nmounts = at(cfg, "mounts");
    CHECK(nmounts && nmounts->is_array());
    if (mounts && mounts->is_array()) {
        CHECK(nmounts->size() >= mounts->size() + 2);
        for (size_t i = 0; i < mounts->size(); i++)
            CHECK((*nmounts)[i] == (*mounts)[i]);
    }
    const ordered_json *lx = at(cfg, "linux");
    const ordered_json *devs = lx ? at(*lx, "devices") : nullptr;
    CHECK(devs && devs->is_array());
    bool kvm = false;
    for (const auto &d : *devs) {
        auto is = [&d](const char *key, const ordered_json &v) { return at(d, key) && *at(d, key) == v; };
        kvm = kvm || (is("path", "/dev/kvm") && is("major", 10) && is("minor", 232));
    }
    CHECK(kvm);

    std::string again, why2;
    CHECK(quib_bundle_rewrite(out, host(), &again, &why2) == QUIB_BUNDLE_PASS && again.empty() && why2.empty());
    return 0;
}
