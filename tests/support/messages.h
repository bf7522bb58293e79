// The monitor's messages as tests expect them byte for byte, in one place
// like the usage text. Each function gives the text after the invocation
// name; line() makes it a whole line of standard error. A caller that matches
// with a regular expression may pass a pattern for any argument.
#ifndef QUIB_TESTS_MESSAGES_H
#define QUIB_TESTS_MESSAGES_H

#include <string>

#include "usage_text.h"

namespace quibtest {

inline std::string line(const std::string &message, const std::string &prog = "dravo-quib")
{
    return prog + ": " + message + "\n";
}

namespace msg {

// The command line.
inline std::string missing_kernel()
{
    return "Missing KERNEL operand";
}

inline std::string invalid_option(const std::string &opt)
{
    return "Invalid option: `" + opt + "'";
}

inline std::string malformed_mem()
{
    return "Malformed argument to --mem";
}

inline std::string malformed_mac(const std::string &value)
{
    return "Malformed mac address: " + value;
}

// A system error about a file or a value: "PATH: strerror".
inline std::string about(const std::string &what, const std::string &error)
{
    return what + ": " + error;
}

inline std::string exec_format_error(const std::string &path)
{
    return about(path, "Exec format error");
}

inline std::string write_and_exec(const std::string &path, int phdr)
{
    return path + ": Warning: phdr[" + std::to_string(phdr) + "] requests WRITE and EXEC permissions";
}

// The extended monitor and quib-pack: why a file is no kernel to run, after "PATH: ".
inline std::string image_refused(const std::string &path, const std::string &why)
{
    return path + ": " + why;
}

namespace why {

inline std::string script()
{
    return "a script (#!), not an ELF executable: the monitor runs x86-64 ELF64 executables";
}

inline std::string not_elf()
{
    return "not an ELF file (no ELF magic number): the monitor runs x86-64 ELF64 executables";
}

inline std::string too_short(const std::string &bytes)
{
    return "only " + bytes + " bytes, shorter than an ELF64 header (64 bytes): a truncated file";
}

inline std::string elf32()
{
    return "a 32-bit ELF file: the monitor runs 64-bit (ELFCLASS64) x86-64 executables; build without -m32";
}

inline std::string big_endian()
{
    return "a big-endian ELF file, for another machine: the monitor runs x86-64 executables";
}

inline std::string machine(const std::string &name, const std::string &number)
{
    return "an ELF file for " + name + " (e_machine " + number + "), not x86-64";
}

inline std::string relocatable()
{
    return "a relocatable object (ET_REL, a .o), not an executable: link it into one against the guest kit "
           "(quib_add_guest, or pkg-config dravo-quib-guest)";
}

inline std::string core_file()
{
    return "a core file (ET_CORE), not an executable";
}

// sign: needs_library(...) or abi_note().
inline std::string linux_program(const std::string &sign)
{
    return "a Linux program (" + sign +
           "): it would make system calls, which a unikernel cannot; build it freestanding against the guest kit "
           "(quib_add_guest, or pkg-config dravo-quib-guest)";
}

inline std::string needs_library(const std::string &lib)
{
    return "it needs the shared library " + lib;
}

inline std::string abi_note()
{
    return "it carries the C library's Linux ABI note";
}

inline std::string pie()
{
    return "a position-independent executable (ET_DYN), as most compilers make by default: the monitor loads an "
           "image at the addresses it was linked for; compile with -fno-pie and link with -static -no-pie";
}

} // namespace why

// The extended monitor: an image whose segments do not fit in guest memory. It
// ends where its last segment does, rounded up to that segment's alignment.
inline std::string memory_needed(const std::string &path, const std::string &end_hex, const std::string &mem_mib,
                                 const std::string &need_mib)
{
    return path + ": the image ends at 0x" + end_hex + ", past guest memory (" + mem_mib +
           " MiB): give it --mem=" + need_mib + " at least";
}

inline std::string memory_beyond_limit(const std::string &path, const std::string &end_hex)
{
    return path + ": the image ends at 0x" + end_hex + ", past the largest guest memory (1024 MiB)";
}

// Guest memory.
inline std::string memory_too_small(const std::string &bytes)
{
    return "guest memory size " + bytes + " bytes is below the min size 2097152 bytes";
}

inline std::string adjusting_memory(const std::string &bytes)
{
    return "adjusting memory to " + bytes + " bytes";
}

inline std::string memory_too_large(const std::string &bytes)
{
    return "guest memory size " + bytes + " bytes exceeds the max size 1073741824 bytes";
}

inline std::string cmdline_too_long()
{
    return "Guest command line too long (max=8191 characters)";
}

// The run.
inline std::string invalid_access(const std::string &site, const std::string &gpa_hex, const std::string &sz)
{
    return site + ": Invalid guest access: gpa=0x" + gpa_hex + ", sz=" + sz;
}

inline std::string invalid_port(const std::string &port_hex)
{
    return "Invalid guest port access: port=0x" + port_hex;
}

inline std::string invalid_hypercall(const std::string &nr)
{
    return "Invalid guest hypercall: num=" + nr;
}

inline std::string unhandled_exit(const std::string &reason_hex, const std::string &rip_hex)
{
    return "KVM: unhandled exit: exit_reason=0x" + reason_hex + ", rip=0x" + rip_hex;
}

inline std::string translation_fault(const std::string &rip_hex)
{
    return "KVM: host/guest translation fault: rip=0x" + rip_hex;
}

inline std::string exiting_on_signal(int sig)
{
    return "Exiting on signal " + std::to_string(sig);
}

// The net module.
inline std::string could_not_attach(const std::string &value, const std::string &error)
{
    return "Could not attach interface: " + about(value, error);
}

inline std::string netwrite_failed(const std::string &error)
{
    return "netwrite: write failed: " + error;
}

// Two lines and the module's option text.
inline std::string net_setup_failed(const std::string &prog = "dravo-quib")
{
    return line("Module `net' setup failed", prog) + line("Please check you have correctly specified:", prog) + "    " +
           net_usage + "\n";
}

// The gdb stub, in the extended monitor.
inline std::string gdb_waiting(const std::string &where)
{
    return "gdb: waiting for a connection on " + where;
}

inline std::string gdb_refused_uid(const std::string &uid, const std::string &owner)
{
    return "gdb: refused a connection from uid " + uid + ", not the monitor's user (uid " + owner + ") or root";
}

inline std::string gdb_refused_unknown(const std::string &reason)
{
    return "gdb: refused a connection whose owner is unknown: " + reason;
}

inline std::string gdb_path_exists(const std::string &path)
{
    return "gdb: " + path + " already exists; not replacing it";
}

// The guest kit's start-up, on standard output: an image that reaches into the stack.
inline std::string kit_image_in_stack(const std::string &end_hex, const std::string &low_hex,
                                      const std::string &high_hex)
{
    return "start-up: the image ends at 0x" + end_hex + ", inside the stack (0x" + low_hex + "-0x" + high_hex +
           "): give the guest more memory";
}

// The guest kit's report of a page fault, its first two lines (standard output).
inline std::string kit_page_fault(const std::string &error_hex, const std::string &rip_hex, const std::string &cr2_hex)
{
    return "*** guest exception: Page fault (#PF), vector 14, error code 0x" + error_hex + "\nrip 0x" + rip_hex +
           " cr2 0x" + cr2_hex + "\n";
}

inline std::string kvm_not_opened(const std::string &error)
{
    return "Could not open: /dev/kvm: " + error;
}

inline std::string net_setup_failed_first_line()
{
    return "Module `net' setup failed";
}

// The dump module.
inline std::string dump_dir_refused(const std::string &dir, const std::string &error)
{
    return "--dump-core: " + about(dir, error);
}

inline std::string core_written(const std::string &path)
{
    return "Guest core written to " + path;
}

inline std::string core_not_written(const std::string &path, const std::string &reason)
{
    return "Could not write guest core " + path + ": " + reason;
}

// A failure after the core was created: what was written of it is gone.
inline std::string core_not_written_removed(const std::string &path, const std::string &reason)
{
    return core_not_written(path, reason) + "; the partial file was removed";
}

// The block module.
inline std::string block_not_opened(const std::string &name, const std::string &reason)
{
    return "Could not open block device: " + name + ": " + reason;
}

inline std::string block_descriptor_appending(const std::string &name)
{
    return block_not_opened(name, "descriptor open for appending");
}

// The container runtime (quib-runc): a monitor the operator has not allowed,
// and a configuration file that someone other than its operator may write.
inline std::string monitor_not_allowed(const std::string &monitor, const std::string &conf)
{
    return "Monitor " + monitor + " (annotation org.dravo-quib.monitor) is not allowed; the operator allows it with " +
           "the line \"allow-monitor " + monitor + "\" in " + conf;
}

inline std::string runtime_conf_refused(const std::string &conf)
{
    return "Refusing " + conf + ": it must be a regular file that only root or the runtime's own user may write";
}

// The container tools' outputs and inputs (quib-pack, quib-runc).
inline std::string refusing_to_replace(const std::string &path, const std::string &kind)
{
    return "Refusing to replace " + path + ": " + kind;
}

// what: "the image name", "guest argument 2", ...; shown as the tools show it, bad bytes as \xNN.
inline std::string not_utf8(const std::string &what, const std::string &shown)
{
    return "Not valid UTF-8 in " + what + ": " + shown;
}

inline std::string config_too_deep()
{
    return "Malformed config.json: nested deeper than 64 levels";
}

// The runtime's warnings when it gives less than a container asked for.
inline std::string mem_above_monitor(const std::string &ann, unsigned long mib)
{
    return "Annotation org.dravo-quib.mem=" + ann + " is above the monitor's limit: the guest gets " +
           std::to_string(mib) + " MiB";
}

inline std::string mem_above_limit(const std::string &ann, unsigned long long limit, unsigned long mib)
{
    return "Annotation org.dravo-quib.mem=" + ann + " is more than the memory limit of " + std::to_string(limit) +
           " bytes leaves: the guest gets " + std::to_string(mib) + " MiB";
}

// lowered: "RLIMIT_NOFILE 1048576:1048576 to 1024:1024, ..."
inline std::string rlimits_lowered(const std::string &lowered)
{
    return "Lowered process.rlimits to the hard limits this host lets the runtime set: " + lowered;
}

// Record and replay (the extended monitor's replay module). at: "hypercall N
// (NAME, num=K, rip=0xR)", as replay_at makes it.
inline std::string replay_at(const std::string &index, const std::string &name, const std::string &nr,
                             const std::string &rip)
{
    return "hypercall " + index + " (" + name + ", num=" + nr + ", rip=" + rip + ")";
}

inline std::string replay_diverged(const std::string &at, const std::string &what)
{
    return "Replay diverged at " + at + ": " + what;
}

inline std::string replay_log_ends(const std::string &at)
{
    return "Replay log ends at " + at + ": the recorded run stopped before it";
}

inline std::string replay_log_refused(const std::string &path, const std::string &why)
{
    return "Replay log " + path + ": " + why;
}

inline std::string replay_log_uncreatable(const std::string &path, const std::string &error)
{
    return "Could not create the replay log: " + path + ": " + error;
}

inline std::string replay_opens_no_device(const std::string &opt)
{
    return "--replay opens no device: " + opt + " is not taken with it";
}

inline std::string record_and_replay()
{
    return "--record and --replay exclude each other";
}

} // namespace msg

} // namespace quibtest

#endif
