/*
 * Replacing an output file whole. The new contents go into a temporary that
 * mkstemp creates (O_EXCL: nothing planted at its name is followed) in the
 * target's own directory, and are renamed over the target, so a reader sees
 * the old file or the new one. Only a missing path or a regular file is
 * replaced: renaming over a device, a FIFO or a socket would swap a shared
 * node for a plain file, and over a symbolic link would drop the link.
 */
#include "quib_oci.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *kind_of(mode_t m)
{
    if (S_ISLNK(m))
        return "a symbolic link";
    if (S_ISDIR(m))
        return "a directory";
    if (S_ISCHR(m))
        return "a character device";
    if (S_ISBLK(m))
        return "a block device";
    if (S_ISFIFO(m))
        return "a FIFO";
    if (S_ISSOCK(m))
        return "a socket";
    return "not a regular file";
}

std::string failed(const std::string &what, int e)
{
    return what + ": " + strerror(e);
}

} // namespace

bool quib_write_all(int fd, std::span<const uint8_t> data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool quib_read_all(int fd, std::string *out)
{
    char buf[65536];
    ssize_t n;
    out->clear();
    while ((n = read(fd, buf, sizeof(buf))) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        out->append(buf, static_cast<size_t>(n));
    }
    return true;
}

bool quib_replace_file(const std::string &path, std::span<const uint8_t> data, int mode, bool durable, std::string *why)
{
    struct stat st;
    bool exists = lstat(path.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) {
        *why = failed("Could not examine " + path, errno);
        return false;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        *why = "Refusing to replace " + path + ": " + kind_of(st.st_mode);
        return false;
    }
    mode_t bits = mode >= 0 ? static_cast<mode_t>(mode) : exists ? st.st_mode & 07777 : 0600;

    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string pattern = dir + "." + name + ".XXXXXX";
    std::string tmp = pattern;
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        *why = failed("Could not create " + pattern, errno); // not the last name tried
        return false;
    }
    std::string step;
    if (fchmod(fd, bits) != 0)
        step = "Could not set the mode of " + tmp;
    else if (!quib_write_all(fd, data) || (durable && fsync(fd) != 0))
        step = "Could not write " + tmp;
    int e = errno;
    if (close(fd) != 0 && step.empty()) {
        e = errno;
        step = "Could not write " + tmp;
    }
    if (step.empty() && rename(tmp.c_str(), path.c_str()) != 0) {
        e = errno;
        step = "Could not rename " + tmp + " to " + path;
    }
    if (step.empty())
        return true;
    unlink(tmp.c_str());
    *why = failed(step, e);
    return false;
}
