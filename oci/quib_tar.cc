/*
 * A ustar writer for image layers and image layout archives. Every entry is
 * owned by root with time 0, so the same inputs give the same bytes and so
 * the same digests.
 */
#include "quib_oci.h"

#include <cstring>

namespace {

constexpr size_t BLOCK = 512;

struct ustar_header {
    char name[100];
    char mode[8];
    char uid[8];
    char gid[8];
    char size[12];
    char mtime[12];
    char chksum[8];
    char typeflag;
    char linkname[100];
    char magic[6];
    char version[2];
    char uname[32];
    char gname[32];
    char devmajor[8];
    char devminor[8];
    char prefix[155];
    char pad[12];
};
static_assert(sizeof(ustar_header) == BLOCK);

// width - 1 octal digits and a NUL, the form every reader accepts; v fits (checked by the caller).
void octal(char *field, size_t width, uint64_t v)
{
    for (size_t i = width - 1; i-- > 0; v >>= 3)
        field[i] = static_cast<char>('0' + (v & 7));
    field[width - 1] = '\0';
}

bool add(quib_tar *t, const std::string &name, char type, std::span<const uint8_t> data, unsigned mode)
{
    if (name.empty() || name.size() > sizeof(ustar_header::name))
        return false;
    // An 11-digit octal size field holds up to 8 GiB - 1.
    if (data.size() >= (uint64_t(1) << 33))
        return false;
    ustar_header h;
    memset(&h, 0, sizeof(h));
    memcpy(h.name, name.data(), name.size());
    octal(h.mode, sizeof(h.mode), mode);
    octal(h.uid, sizeof(h.uid), 0);
    octal(h.gid, sizeof(h.gid), 0);
    octal(h.size, sizeof(h.size), data.size());
    octal(h.mtime, sizeof(h.mtime), 0);
    h.typeflag = type;
    memcpy(h.magic, "ustar", 6);
    memcpy(h.version, "00", 2);
    memcpy(h.uname, "root", 4);
    memcpy(h.gname, "root", 4);
    octal(h.devmajor, sizeof(h.devmajor), 0);
    octal(h.devminor, sizeof(h.devminor), 0);
    // The checksum is taken with its own field read as blanks.
    memset(h.chksum, ' ', sizeof(h.chksum));
    unsigned sum = 0;
    for (size_t i = 0; i < BLOCK; i++)
        sum += reinterpret_cast<const uint8_t *>(&h)[i];
    octal(h.chksum, 7, sum);
    h.chksum[7] = ' ';
    const uint8_t *hp = reinterpret_cast<const uint8_t *>(&h);
    t->bytes.insert(t->bytes.end(), hp, hp + BLOCK);
    t->bytes.insert(t->bytes.end(), data.begin(), data.end());
    t->bytes.resize(t->bytes.size() + (BLOCK - data.size() % BLOCK) % BLOCK, 0);
    return true;
}

} // namespace

bool quib_tar_add_file(quib_tar *t, const std::string &name, std::span<const uint8_t> data, unsigned mode)
{
    return add(t, name, '0', data, mode);
}

bool quib_tar_add_dir(quib_tar *t, const std::string &name)
{
    return add(t, name.back() == '/' ? name : name + "/", '5', {}, 0755);
}

void quib_tar_finish(quib_tar *t)
{
    t->bytes.resize(t->bytes.size() + 2 * BLOCK, 0);
}
