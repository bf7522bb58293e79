/*
 * quib-pack: writes a unikernel as an OCI image layout archive, for
 * `ctr image import` and `podman load`; no registry, no daemon.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "quib.h"
#include "quib_oci.h"

namespace {

[[noreturn]] void usage()
{
    fprintf(
        stderr,
        "usage: %s [ --name=IMAGE ] [ --annotation=KEY=VALUE ]... [ --plain ] --output=FILE [ -- ] KERNEL [ ARGS ]\n"
        "Writes the unikernel KERNEL as an OCI image layout archive FILE.\n"
        "  --name=IMAGE (image reference; default localhost/KERNEL-NAME:latest)\n"
        "  --annotation=KEY=VALUE (extra manifest annotation)\n"
        "  --plain (an ordinary image for a Linux program, without the unikernel marks)\n"
        "ARGS become the image's default guest arguments.\n",
        quib_prog);
    quib_exit(1);
}

std::vector<uint8_t> read_file(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        quib_die_errno("Could not open %s", path);
    std::vector<uint8_t> data;
    uint8_t buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            quib_die_errno("Could not read %s", path);
        if (n == 0)
            break;
        data.insert(data.end(), buf, buf + n);
    }
    close(fd);
    return data;
}

void write_file(const std::string &path, const std::vector<uint8_t> &data)
{
    // Written beside the target and renamed, so a reader never sees half an image.
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        quib_die_errno("Could not create %s", tmp.c_str());
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int e = errno;
            unlink(tmp.c_str());
            errno = e;
            quib_die_errno("Could not write %s", tmp.c_str());
        }
        done += static_cast<size_t>(n);
    }
    if (fsync(fd) != 0 || close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        unlink(tmp.c_str());
        errno = e;
        quib_die_errno("Could not write %s", path.c_str());
    }
}

bool is_x86_64_elf(const std::vector<uint8_t> &d)
{
    if (d.size() < sizeof(Elf64_Ehdr))
        return false;
    Elf64_Ehdr eh;
    memcpy(&eh, d.data(), sizeof(eh));
    return memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 && eh.e_ident[EI_CLASS] == ELFCLASS64 &&
           eh.e_ident[EI_DATA] == ELFDATA2LSB && eh.e_machine == EM_X86_64 && eh.e_type == ET_EXEC;
}

std::string default_name(const std::string &kernel_name)
{
    std::string n;
    for (char c : kernel_name)
        n += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return "localhost/" + n + ":latest";
}

} // namespace

int main(int argc, char **argv)
{
    quib_image_input img;
    std::string output;
    int i = 1;
    for (; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--") {
            i++;
            break;
        }
        if (a.empty() || a[0] != '-')
            break;
        if (a.starts_with("--name=")) {
            img.name = a.substr(7);
        } else if (a.starts_with("--output=")) {
            output = a.substr(9);
        } else if (a == "--plain") {
            img.unikernel = false;
        } else if (a.starts_with("--annotation=")) {
            std::string kv = a.substr(13);
            size_t eq = kv.find('=');
            if (eq == 0 || eq == std::string::npos) {
                quib_warn("Malformed annotation: %s", kv.c_str());
                usage();
            }
            img.annotations.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
        } else {
            quib_warn("Invalid option: `%s'", argv[i]);
            usage();
        }
    }
    if (i >= argc) {
        quib_warn("Missing KERNEL operand");
        usage();
    }
    if (output.empty()) {
        quib_warn("Missing --output=FILE");
        usage();
    }
    const char *kernel = argv[i++];
    for (; i < argc; i++)
        img.args.emplace_back(argv[i]);
    img.kernel = read_file(kernel);
    if (img.unikernel && !is_x86_64_elf(img.kernel))
        quib_die("%s: not an ELF64 executable for x86-64", kernel);
    const char *slash = strrchr(kernel, '/');
    img.kernel_name = slash ? slash + 1 : kernel;
    if (img.name.empty())
        img.name = default_name(img.kernel_name);
    std::string why;
    std::vector<uint8_t> image = quib_image_build(img, &why);
    if (image.empty())
        quib_die("%s", why.c_str());
    write_file(output, image);
    return 0;
}
