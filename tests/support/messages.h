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

// Guest memory.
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

// Two lines and the module's option text.
inline std::string net_setup_failed(const std::string &prog = "dravo-quib")
{
    return line("Module `net' setup failed", prog) + line("Please check you have correctly specified:", prog) + "    " +
           net_usage + "\n";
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

} // namespace msg

} // namespace quibtest

#endif
