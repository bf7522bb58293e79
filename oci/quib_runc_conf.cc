/*
 * The operator's word on the runtime: quib-runc.conf beside quib-runc, in
 * the directory the runtime already trusts for the launcher and the
 * monitors. One setting a line, '#' starts a comment:
 *
 *   allow-monitor dravo-quib-full
 *
 * lets a container ask for that monitor with org.dravo-quib.monitor; the
 * default monitor needs no line. Without the file only the default runs.
 */
#include "quib_oci.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool known_monitor(const std::string &name)
{
    return name == QUIB_MONITOR_DEFAULT || name == QUIB_MONITOR_FULL;
}

} // namespace

bool quib_runc_conf_parse(const std::string &text, const std::string &path, std::vector<std::string> *monitors,
                          std::string *why)
{
    std::istringstream lines(text);
    std::string line;
    for (int n = 1; std::getline(lines, line); n++) {
        size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        std::istringstream words(line);
        std::string key, value, extra;
        if (!(words >> key))
            continue;
        std::string where = path + ":" + std::to_string(n) + ": ";
        if (key != "allow-monitor") {
            *why = where + "Unknown setting: " + key;
            return false;
        }
        if (!(words >> value) || (words >> extra)) {
            *why = where + "allow-monitor takes one monitor";
            return false;
        }
        if (!known_monitor(value)) {
            *why = where + "Unknown monitor: " + value;
            return false;
        }
        monitors->push_back(value);
    }
    return true;
}

bool quib_runc_conf_load(const std::string &path, std::vector<std::string> *monitors, std::string *why)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT)
        return true;
    if (fd < 0) {
        *why = "Could not open " + path + ": " + strerror(errno);
        return false;
    }
    // Whoever may write the file decides what runs: root, or the user the
    // runtime runs as (a rootless engine's), and nobody else.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid()) ||
        (st.st_mode & (S_IWGRP | S_IWOTH))) {
        close(fd);
        *why = "Refusing " + path + ": it must be a regular file that only root or the runtime's own user may write";
        return false;
    }
    std::string text;
    bool read = quib_read_all(fd, &text);
    int errnum = errno;
    close(fd);
    if (!read) {
        *why = "Could not read " + path + ": " + strerror(errnum);
        return false;
    }
    return quib_runc_conf_parse(text, path, monitors, why);
}
