/*
 * The runtime's one change to a bundle: a unikernel container's process
 * becomes the launcher, which runs the monitor on the container's unikernel.
 * Namespaces, cgroups, the root file system, capabilities and seccomp stay
 * what the engine asked for; this adds only the two tools (read-only binds),
 * the devices they open with their cgroup rules, and two capabilities for the
 * launcher alone: CAP_NET_ADMIN for the network set-up and CAP_SETPCAP to
 * empty the bounding set, so that the monitor it becomes holds none.
 */
#include "quib_oci.h"

#include <algorithm>
#include <cinttypes>
#include <unistd.h>

#include <nlohmann/json.hpp>

using nlohmann::ordered_json;

namespace {

constexpr const char *CAP_NET_ADMIN_NAME = "CAP_NET_ADMIN";
constexpr const char *CAP_SETPCAP_NAME = "CAP_SETPCAP";

std::string container_path(const char *name)
{
    return std::string(QUIB_CONTAINER_DIR) + "/" + name;
}

const ordered_json *member(const ordered_json &j, const char *key)
{
    if (!j.is_object())
        return nullptr;
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

std::string annotation(const ordered_json &cfg, const char *key)
{
    const ordered_json *a = member(cfg, "annotations");
    const ordered_json *v = a ? member(*a, key) : nullptr;
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool has_annotation(const ordered_json &cfg, const char *key)
{
    const ordered_json *a = member(cfg, "annotations");
    return a && member(*a, key);
}

bool is_unikernel(const ordered_json &cfg)
{
    // An explicit annotation wins over the image's environment either way.
    if (has_annotation(cfg, QUIB_ANN_UNIKERNEL))
        return annotation(cfg, QUIB_ANN_UNIKERNEL) == "true";
    const ordered_json *p = member(cfg, "process");
    const ordered_json *env = p ? member(*p, "env") : nullptr;
    if (!env || !env->is_array())
        return false;
    std::string mark = std::string(QUIB_ENV_MARK) + "=true";
    for (const auto &e : *env)
        if (e.is_string() && e.get<std::string>() == mark)
            return true;
    return false;
}

// A network namespace of its own: entry "network" without a path (a new one)
// or with one (made by the engine, e.g. for CNI). Without the entry the
// container shares the host's, which the launcher must leave alone.
bool own_network(const ordered_json &cfg)
{
    const ordered_json *l = member(cfg, "linux");
    const ordered_json *ns = l ? member(*l, "namespaces") : nullptr;
    if (!ns || !ns->is_array())
        return false;
    for (const auto &n : *ns) {
        const ordered_json *t = member(n, "type");
        if (t && t->is_string() && t->get<std::string>() == "network")
            return true;
    }
    return false;
}

uint64_t memory_limit(const ordered_json &cfg)
{
    const ordered_json *l = member(cfg, "linux");
    const ordered_json *r = l ? member(*l, "resources") : nullptr;
    const ordered_json *m = r ? member(*r, "memory") : nullptr;
    const ordered_json *lim = m ? member(*m, "limit") : nullptr;
    if (!lim || !lim->is_number_integer())
        return 0;
    int64_t v = lim->get<int64_t>();
    return v > 0 ? static_cast<uint64_t>(v) : 0; // -1: unlimited
}

ordered_json &object_at(ordered_json &j, const char *key)
{
    if (!j.contains(key) || !j[key].is_object())
        j[key] = ordered_json::object();
    return j[key];
}

ordered_json &array_at(ordered_json &j, const char *key)
{
    if (!j.contains(key) || !j[key].is_array())
        j[key] = ordered_json::array();
    return j[key];
}

void add_cap(ordered_json &caps, const char *set, const char *cap)
{
    ordered_json &a = array_at(caps, set);
    for (const auto &c : a)
        if (c.is_string() && c.get<std::string>() == cap)
            return;
    a.push_back(cap);
}

// The launcher's own capabilities, in the sets that carry them across runc's
// exec of it: a user other than root keeps them only as ambient ones.
void add_launcher_cap(ordered_json &proc, const char *cap)
{
    ordered_json &caps = object_at(proc, "capabilities");
    for (const char *set : {"bounding", "effective", "permitted"})
        add_cap(caps, set, cap);
    const ordered_json *user = member(proc, "user");
    const ordered_json *uid = user ? member(*user, "uid") : nullptr;
    if (uid && uid->is_number_integer() && uid->get<int64_t>() != 0) {
        add_cap(caps, "inheritable", cap);
        add_cap(caps, "ambient", cap);
    }
}

void add_device(ordered_json &cfg, const char *path, unsigned major, unsigned minor)
{
    ordered_json &lx = object_at(cfg, "linux");
    ordered_json &devs = array_at(lx, "devices");
    devs.push_back({{"path", path},
                    {"type", "c"},
                    {"major", major},
                    {"minor", minor},
                    // The node lives in the container's own /dev; the cgroup rule is the gate.
                    {"fileMode", 0666},
                    {"uid", 0},
                    {"gid", 0}});
    ordered_json &rules = array_at(object_at(lx, "resources"), "devices");
    rules.push_back({{"allow", true}, {"type", "c"}, {"major", major}, {"minor", minor}, {"access", "rwm"}});
}

void add_bind(ordered_json &cfg, const std::string &source, const std::string &dest)
{
    array_at(cfg, "mounts")
        .push_back({{"destination", dest},
                    {"type", "bind"},
                    {"source", source},
                    {"options", {"bind", "ro", "nosuid", "nodev"}}});
}

// runc fails the whole container ("error setting rlimit type N") for a hard
// limit it may not raise, as an engine's defaults can ask (Podman's open files
// and processes) on a host that lets the runtime no higher: lowered to what it
// can set, the unikernel, which needs few of either, still runs.
std::string lower_rlimits(ordered_json &proc, const quib_bundle_host &host)
{
    if (!host.rlimit_max || !proc.contains("rlimits") || !proc["rlimits"].is_array())
        return "";
    std::string lowered;
    for (auto &r : proc["rlimits"]) {
        const ordered_json *type = member(r, "type");
        const ordered_json *hard = member(r, "hard");
        const ordered_json *soft = member(r, "soft");
        if (!type || !type->is_string() || !hard || !hard->is_number_unsigned() || !soft || !soft->is_number_unsigned())
            continue; // runc's to judge
        uint64_t h = hard->get<uint64_t>(), s = soft->get<uint64_t>();
        uint64_t max = host.rlimit_max(type->get<std::string>());
        if (h <= max)
            continue;
        uint64_t new_s = s < max ? s : max;
        lowered += std::string(lowered.empty() ? "" : ", ") + type->get<std::string>() + " " + std::to_string(s) + ":" +
                   std::to_string(h) + " to " + std::to_string(new_s) + ":" + std::to_string(max);
        r["hard"] = max;
        r["soft"] = new_s;
    }
    return lowered.empty() ? ""
                           : "Lowered process.rlimits to the hard limits this host lets the runtime set: " + lowered;
}

bool parse_mib(const std::string &s, uint64_t *v)
{
    if (s.empty() || s.size() > 8)
        return false;
    uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    *v = n;
    return true;
}

} // namespace

bool quib_bundle_mem(uint64_t limit_bytes, const std::string &ann, uint64_t *mib, std::string *why,
                     std::string *warning)
{
    uint64_t want = 0;
    if (!ann.empty() && (!parse_mib(ann, &want) || want < 2)) {
        *why = "Malformed annotation " + std::string(QUIB_ANN_MEM) + ": " + ann;
        return false;
    }
    uint64_t m, room = UINT64_MAX;
    if (limit_bytes) {
        // The limit covers the monitor too: guest memory gets the rest.
        if ((limit_bytes >> 20) < QUIB_MEM_RESERVE_MIB + 2) {
            *why = "Memory limit of " + std::to_string(limit_bytes) + " bytes leaves no room for guest memory";
            return false;
        }
        room = (limit_bytes >> 20) - QUIB_MEM_RESERVE_MIB;
        m = want && want < room ? want : room;
    } else {
        m = want ? want : QUIB_MEM_DEFAULT_MIB;
    }
    *mib = m < QUIB_MEM_MAX_MIB ? m : QUIB_MEM_MAX_MIB;
    // Said once, so that a guest short of memory is not a riddle.
    if (warning && want > *mib) {
        std::string asked = "Annotation " + std::string(QUIB_ANN_MEM) + "=" + ann;
        std::string gets = ": the guest gets " + std::to_string(*mib) + " MiB";
        if (room < QUIB_MEM_MAX_MIB)
            *warning =
                asked + " is more than the memory limit of " + std::to_string(limit_bytes) + " bytes leaves" + gets;
        else
            *warning = asked + " is above the monitor's limit" + gets;
    }
    return true;
}

quib_bundle_result quib_bundle_rewrite(const std::string &config, const quib_bundle_host &host, std::string *out,
                                       std::string *why, std::vector<std::string> *warnings)
{
    // No JSON text holds a NUL byte, but the parser would take one for the
    // end of the input and the rest would be lost in the rewrite: runc's to judge.
    if (config.find('\0') != std::string::npos)
        return QUIB_BUNDLE_PASS;
    // The parser keeps a stack of its own, but the writer recurses: a document
    // nested too deep is dropped as it is read (the callback discards it) and refused.
    bool too_deep = false;
    ordered_json::parser_callback_t depth = [&too_deep](int d, ordered_json::parse_event_t e, ordered_json &) {
        using ev = ordered_json::parse_event_t;
        if ((e == ev::object_start || e == ev::array_start) && d >= QUIB_BUNDLE_MAX_DEPTH)
            too_deep = true;
        return !too_deep;
    };
    ordered_json cfg = ordered_json::parse(config, depth, false);
    if (too_deep) {
        *why = "Malformed config.json: nested deeper than " + std::to_string(QUIB_BUNDLE_MAX_DEPTH) + " levels";
        return QUIB_BUNDLE_REFUSED;
    }
    if (cfg.is_discarded() || !cfg.is_object() || !is_unikernel(cfg))
        return QUIB_BUNDLE_PASS; // runc judges whatever is not ours
    // The members the rewrite adds at the top level are made before any
    // reference into the document is held: an ordered_json object keeps its
    // members in a vector, which a later insertion may move.
    object_at(cfg, "linux");
    array_at(cfg, "mounts");
    std::string launcher = container_path(QUIB_LAUNCHER);
    ordered_json &proc = object_at(cfg, "process");
    ordered_json &args = array_at(proc, "args");
    if (!args.empty() && args[0].is_string() && args[0].get<std::string>() == launcher)
        return QUIB_BUNDLE_PASS;
    if (args.empty() || !args[0].is_string() || args[0].get<std::string>().empty()) {
        *why = "Unikernel container without a unikernel: process.args is empty";
        return QUIB_BUNDLE_REFUSED;
    }
    for (const auto &a : args)
        if (!a.is_string()) {
            *why = "Malformed process.args";
            return QUIB_BUNDLE_REFUSED;
        }

    if (!host.conf_error.empty()) {
        *why = host.conf_error;
        return QUIB_BUNDLE_REFUSED;
    }
    std::string monitor = QUIB_MONITOR_DEFAULT;
    if (has_annotation(cfg, QUIB_ANN_MONITOR)) {
        monitor = annotation(cfg, QUIB_ANN_MONITOR);
        if (monitor != QUIB_MONITOR_DEFAULT && monitor != QUIB_MONITOR_FULL) {
            *why = "Unknown monitor in annotation " + std::string(QUIB_ANN_MONITOR) + ": " + monitor;
            return QUIB_BUNDLE_REFUSED;
        }
        // Podman copies the image's annotations: the image must not pick a
        // monitor the operator has not allowed.
        if (monitor != QUIB_MONITOR_DEFAULT &&
            std::find(host.monitors.begin(), host.monitors.end(), monitor) == host.monitors.end()) {
            *why = "Monitor " + monitor + " (annotation " + QUIB_ANN_MONITOR +
                   ") is not allowed; the operator allows it with the line \"allow-monitor " + monitor + "\" in " +
                   host.conf;
            return QUIB_BUNDLE_REFUSED;
        }
    }
    std::string host_monitor = host.tools_dir + "/" + monitor;
    std::string host_launcher = host.tools_dir + "/" + QUIB_LAUNCHER;
    for (const std::string *p : {&host_monitor, &host_launcher})
        if (access(p->c_str(), X_OK) != 0) {
            *why = "Not installed: " + *p;
            return QUIB_BUNDLE_REFUSED;
        }

    uint64_t mib;
    std::string mem_warning;
    if (!quib_bundle_mem(memory_limit(cfg), annotation(cfg, QUIB_ANN_MEM), &mib, why, &mem_warning))
        return QUIB_BUNDLE_REFUSED;
    std::string rlimit_warning = lower_rlimits(proc, host);
    bool net = own_network(cfg);

    ordered_json new_args = {launcher, "--mem=" + std::to_string(mib), net ? "--net=auto" : "--net=none",
                             container_path(monitor.c_str())};
    for (const auto &a : args)
        new_args.push_back(a);
    args = new_args;

    add_bind(cfg, host_launcher, launcher);
    add_bind(cfg, host_monitor, container_path(monitor.c_str()));
    add_device(cfg, "/dev/kvm", host.kvm_major, host.kvm_minor);
    if (net) {
        add_device(cfg, "/dev/net/tun", host.tun_major, host.tun_minor);
        add_launcher_cap(proc, CAP_NET_ADMIN_NAME);
    }
    add_launcher_cap(proc, CAP_SETPCAP_NAME);
    // The writer takes UTF-8 only, and a path must not be altered to fit.
    if (!quib_utf8_valid(host.tools_dir)) {
        *why = "Not valid UTF-8 in the tools' directory: " + quib_utf8_shown(host.tools_dir);
        return QUIB_BUNDLE_REFUSED;
    }
    *out = cfg.dump(1, '\t');
    for (const std::string *w : {&mem_warning, &rlimit_warning})
        if (warnings && !w->empty())
            warnings->push_back(*w);
    return QUIB_BUNDLE_REWRITTEN;
}
