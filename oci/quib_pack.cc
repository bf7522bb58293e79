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
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "quib_elf_diagnose.h"
#include "quib_oci.h"
#include "quib_report.h"

namespace {

/* On standard error after a mistake, status 1; on standard output for --help, status 0. */
[[noreturn]] void usage(FILE *to = stderr, int status = 1)
{
    fprintf(
        to,
        "usage: %s [ --name=IMAGE ] [ --annotation=KEY=VALUE ]... [ --plain ] --output=FILE [ -- ] KERNEL [ ARGS ]\n"
        "Writes the unikernel KERNEL as an OCI image layout archive FILE.\n"
        "  --output=FILE (a new or regular file, replaced whole; - for standard output)\n"
        "  --name=IMAGE (image reference; default localhost/KERNEL-NAME:latest)\n"
        "  --annotation=KEY=VALUE (extra manifest annotation)\n"
        "  --plain (an ordinary image for a Linux program, without the unikernel marks)\n"
        "ARGS become the image's default guest arguments.\n",
        quib_prog);
    if (to == stdout && fflush(stdout) != 0)
        quib_die_errno("Could not write standard output");
    quib_exit(status);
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

// "-" is standard output, whatever it is; any other path is replaced whole
// (quib_replace_file), never written through, so a device, FIFO or link at
// the path is refused. The archive gets 0644 less the umask, as before.
void write_output(const std::string &path, const std::vector<uint8_t> &data)
{
    if (path == "-") {
        if (!quib_write_all(1, data))
            quib_die_errno("Could not write standard output");
        return;
    }
    mode_t mask = umask(0);
    umask(mask);
    std::string why;
    if (!quib_replace_file(path, data, static_cast<int>(0644 & ~mask), true, &why))
        quib_die("%s", why.c_str());
}

/* A unikernel is an x86-64 ELF64 executable at fixed addresses; anything else is refused with its cause. */
void check_unikernel(const char *kernel, const std::vector<uint8_t> &d)
{
    char why[512];
    if (quib_elf_diagnose(d.data(), d.size(), why, sizeof(why)) != QUIB_ELF_NO_CAUSE)
        quib_die("%s: %s", kernel, why);
    Elf64_Ehdr eh;
    memcpy(&eh, d.data(), sizeof(eh));
    /* What the classifier lets pass as the monitor's loader does, but no x86-64 tool writes. */
    if (eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_type != ET_EXEC)
        quib_die("%s: not an ELF64 executable for x86-64", kernel);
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
        if (a == "--help")
            usage(stdout, 0);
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
    if (img.unikernel)
        check_unikernel(kernel, img.kernel);
    const char *slash = strrchr(kernel, '/');
    img.kernel_name = slash ? slash + 1 : kernel;
    if (img.name.empty())
        img.name = default_name(img.kernel_name);
    std::string why;
    std::vector<uint8_t> image = quib_image_build(img, &why);
    if (image.empty())
        quib_die("%s", why.c_str());
    write_output(output, image);
    return 0;
}
