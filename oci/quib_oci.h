/*
 * The container tools: the image packer, the runc-compatible runtime and the
 * launcher that runs inside a unikernel's container. This header holds what
 * they share and what the tests reach directly: hashing, the tar writer, the
 * image builder and the bundle rewrite.
 */
#ifndef QUIB_OCI_H
#define QUIB_OCI_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quib_cpu_x86_64.h"

/*
 * The marks of a unikernel image. The packer writes the label into the image
 * configuration and the annotation into the manifest; engines that copy image
 * annotations into the bundle (Podman) hand it on, the others (containerd)
 * copy only the image's environment, so the packer sets QUIB_ENV_MARK too.
 */
inline constexpr const char *QUIB_ANN_UNIKERNEL = "org.dravo-quib.unikernel";
inline constexpr const char *QUIB_ENV_MARK = "DRAVO_QUIB_UNIKERNEL";
/* Guest memory in MiB when the container has no memory limit. */
inline constexpr const char *QUIB_ANN_MEM = "org.dravo-quib.mem";
/* Which installed monitor runs the guest: "dravo-quib" (default) or "dravo-quib-full", if the operator allows it. */
inline constexpr const char *QUIB_ANN_MONITOR = "org.dravo-quib.monitor";

/* Where the runtime puts the launcher and the monitor inside the container. */
inline constexpr const char *QUIB_CONTAINER_DIR = "/.dravo-quib";
inline constexpr const char *QUIB_LAUNCHER = "quib-launch";
inline constexpr const char *QUIB_MONITOR_DEFAULT = "dravo-quib";
inline constexpr const char *QUIB_MONITOR_FULL = "dravo-quib-full";

/* The monitor's own default and limit, in MiB. */
inline constexpr uint64_t QUIB_MEM_DEFAULT_MIB = X86_GUEST_DEFAULT_MEM_SIZE >> 20;
inline constexpr uint64_t QUIB_MEM_MAX_MIB = X86_GUEST_MAX_MEM_SIZE >> 20;
/* Kept out of guest memory under a container memory limit, for the monitor itself. */
inline constexpr uint64_t QUIB_MEM_RESERVE_MIB = 4;

/* ---- quib_sha256.cc ----------------------------------------------------- */

using quib_sha256_digest = std::array<uint8_t, 32>;
quib_sha256_digest quib_sha256(std::span<const uint8_t> data);
std::string quib_sha256_hex(std::span<const uint8_t> data);

/* ---- quib_utf8.cc ------------------------------------------------------- */

/* Well-formed UTF-8, the only text the JSON writer takes. */
bool quib_utf8_valid(const std::string &s);
/* s for a one-line message: bytes that are not UTF-8, control characters and backslashes as \xNN. */
std::string quib_utf8_shown(const std::string &s);

/* ---- quib_file.cc ------------------------------------------------------- */

/* Writes all of data to fd; false with errno. */
bool quib_write_all(int fd, std::span<const uint8_t> data);
/*
 * Replaces path whole: a temporary made by mkstemp in the same directory,
 * renamed over it. A missing path or a regular file is replaced; a symbolic
 * link, directory, device, FIFO or socket is refused. The new file gets mode
 * (-1: the replaced file's permission bits, 0600 for a new one); durable
 * syncs it before the rename. False with the one-line reason in *why.
 */
bool quib_replace_file(const std::string &path, std::span<const uint8_t> data, int mode, bool durable,
                       std::string *why);

/* ---- quib_tar.cc -------------------------------------------------------- */

/* A ustar archive in memory: regular files and directories, owner 0, time 0. */
struct quib_tar {
    std::vector<uint8_t> bytes;
};
/* False when the name does not fit a ustar header. */
bool quib_tar_add_file(quib_tar *t, const std::string &name, std::span<const uint8_t> data, unsigned mode);
bool quib_tar_add_dir(quib_tar *t, const std::string &name);
void quib_tar_finish(quib_tar *t);

/* ---- quib_image.cc ------------------------------------------------------ */

struct quib_image_input {
    std::string name;                                             // image reference, e.g. localhost/hello:latest
    std::string kernel_name;                                      // file name of the unikernel in the root file system
    std::vector<uint8_t> kernel;                                  // the ELF
    std::vector<std::string> args;                                // default guest arguments (the image's Cmd)
    std::vector<std::pair<std::string, std::string>> annotations; // extra manifest annotations
    bool unikernel = true;                                        // false: an ordinary image, without the marks
};

/*
 * An OCI image layout as one tar archive. Empty with *why set when refused,
 * among others for a name, argument or annotation that is not UTF-8.
 */
std::vector<uint8_t> quib_image_build(const quib_image_input &img, std::string *why);

/* ---- quib_runc_args.cc -------------------------------------------------- */

/* What the runtime reads from runc's command line; everything goes on to runc unchanged. */
struct quib_runc_invocation {
    std::string log;        // --log: runc's log file, which the engines read back on failure
    std::string log_format; // --log-format: text or json
    std::string command;    // create, start, state, kill, delete, features, ...; empty: none
    std::string bundle;     // for create and run: --bundle or -b, default "."; else empty
    std::string root;       // --root: runc's state directory; empty: runc's default
    std::string container;  // for exec and delete: the container's id; else empty
    bool version = false;   // --version or -v among the global flags
};
quib_runc_invocation quib_runc_parse(int argc, char **argv);

/* ---- quib_runc_conf.cc -------------------------------------------------- */

/* The runtime's configuration file, beside it in the tools directory. */
inline constexpr const char *QUIB_RUNC_CONF = "quib-runc.conf";

/* The monitors the operator allows (allow-monitor lines); false with *why on an error. */
bool quib_runc_conf_parse(const std::string &text, const std::string &path, std::vector<std::string> *monitors,
                          std::string *why);
/* The same from the file; a missing file allows nothing more, one others may write is refused. */
bool quib_runc_conf_load(const std::string &path, std::vector<std::string> *monitors, std::string *why);

/* ---- quib_bundle.cc ----------------------------------------------------- */

struct quib_bundle_host {
    std::string tools_dir; // host directory holding the launcher and the monitors
    unsigned kvm_major, kvm_minor;
    unsigned tun_major, tun_minor;
    std::string conf;                  // the operator's configuration file, named in refusals
    std::vector<std::string> monitors; // what it allows besides the default monitor
    std::string conf_error;            // non-empty: it could not be used, and no unikernel runs
    // The highest hard limit runc, started from here, can set for an rlimit
    // named as in process.rlimits (RLIMIT_NOFILE, ...); UINT64_MAX: no ceiling
    // known. Null: none at all.
    uint64_t (*rlimit_max)(const std::string &type) = nullptr;
};

enum quib_bundle_result { QUIB_BUNDLE_PASS, QUIB_BUNDLE_REWRITTEN, QUIB_BUNDLE_REFUSED };

/* Deeper configurations are refused: no engine writes one, and the JSON writer recurses. */
inline constexpr int QUIB_BUNDLE_MAX_DEPTH = 64;

/*
 * Turns a unikernel container's configuration (config.json text) into one
 * that runs the launcher. Configurations that are not marked, or that were
 * already rewritten, pass unchanged, and so does text that is not JSON;
 * JSON nested deeper than QUIB_BUNDLE_MAX_DEPTH is refused. What the rewrite
 * had to lower (guest memory asked for, rlimits above host.rlimit_max) is
 * added to *warnings, one line each.
 */
quib_bundle_result quib_bundle_rewrite(const std::string &config, const quib_bundle_host &host, std::string *out,
                                       std::string *why, std::vector<std::string> *warnings = nullptr);

/*
 * Guest memory in MiB for a memory limit in bytes (0: none) and an annotation
 * (empty: none). An annotation that cannot be given in full sets *warning.
 */
bool quib_bundle_mem(uint64_t limit_bytes, const std::string &annotation, uint64_t *mib, std::string *why,
                     std::string *warning = nullptr);

#endif
