// The monitor's usage text and the net module's option text, as tests and
// fuzz targets expect them byte for byte.
#ifndef QUIB_TESTS_USAGE_TEXT_H
#define QUIB_TESTS_USAGE_TEXT_H

#include <string>

namespace quibtest {

inline const std::string net_usage = "--net=TAP (host tap device for guest network interface or @NN tap fd)\n"
                                     "    [ --net-mac=HWADDR ] (guest MAC address)";

// The block module's option text, in the extended monitor.
inline const std::string block_usage = "[ --block=FILE ] (file or block device for the guest's storage, or @NN fd)\n"
                                       "    [ --block-ro=FILE ] (the same, read-only to the guest)\n"
                                       "    [ --block-sync ] (writes reach stable storage before they return)";

inline std::string usage_text(const std::string &prog = "dravo-quib")
{
    return "usage: " + prog +
           " [ CORE OPTIONS ] [ MODULE OPTIONS ] [ -- ] KERNEL [ ARGS ]\n"
           "KERNEL is the filename of the unikernel to run.\n"
           "ARGS are optional arguments passed to the unikernel.\n"
           "Core options:\n"
           "  [ --mem=512 ] (guest memory in MB)\n"
           "    --help (display this help)\n"
           "Compiled-in modules: core net \n"
           "Compiled-in module options:\n"
           "    " +
           net_usage + "\n";
}

// A monitor whose table is core, net and block (the block test build of the fuzz target).
inline std::string usage_text_with_block(const std::string &prog = "dravo-quib")
{
    std::string u = usage_text(prog);
    u.replace(u.find("core net \n"), 10, "core net block \n");
    return u + "    " + block_usage + "\n";
}

// The extended monitor, dravo-quib-full: core, net, gdb, dump, block, replay.
inline const std::string gdb_usage =
    "[ --gdb=PORT | --gdb=unix:PATH ] (wait for gdb on 127.0.0.1:PORT, 0 picks a "
    "port, or on a new socket PATH before the guest starts)\n"
    "    [ --reverse-mem=256 ] (MiB of checkpoints kept for gdb's reverse execution, 0 "
    "for none)";
inline const std::string dump_usage = "[ --dump-core=DIR ] (on a fatal stop, write an ELF core of the guest into DIR)";
inline const std::string replay_usage =
    "[ --record=FILE ] (log every answer given to the guest into the new file FILE)\n"
    "    [ --replay=FILE ] (run again as FILE recorded, answering from it, with no device)";

inline std::string usage_text_full(const std::string &prog = "dravo-quib-full")
{
    std::string u = usage_text(prog);
    u.replace(u.find("core net \n"), 10, "core net gdb dump block replay \n");
    return u + "    " + gdb_usage + "\n    " + dump_usage + "\n    " + block_usage + "\n    " + replay_usage + "\n";
}

} // namespace quibtest

#endif
