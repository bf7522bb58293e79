/* zlib through its public interface: the CRC-32 and Adler-32 check values,
 * a stream made by another zlib inflated back and made again byte for byte,
 * a round trip of 16 KiB through deflate and inflate in small pieces, and a
 * file that cannot be opened. Prints what it found; exits non-zero on the
 * first wrong value. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#define CHECK(e)                                                                                                       \
    do {                                                                                                               \
        if (!(e)) {                                                                                                    \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #e);                                      \
            exit(1);                                                                                                   \
        }                                                                                                              \
    } while (0)

static const char text[] = "hello, hello, hello, world\n";
/* compress2(text, level 9) by the host's zlib 1.2.13. */
static const unsigned char stream9[] = {0x78, 0xda, 0xcb, 0x48, 0xcd, 0xc9, 0xc9, 0xd7, 0x51, 0xc8, 0x40, 0xa1,
                                        0xca, 0xf3, 0x8b, 0x72, 0x52, 0xb8, 0x00, 0x85, 0xe3, 0x09, 0x53};

/* Words from a fixed generator: compressible, but not trivially. */
static void fill(unsigned char *buf, size_t len)
{
    static const char *words[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon ", "zeta ", "eta ", "theta, "};
    unsigned long x = 12345;
    size_t i = 0;
    while (i < len) {
        x = x * 1103515245 + 12345;
        const char *w = words[(x >> 16) & 7];
        while (*w && i < len)
            buf[i++] = (unsigned char)*w++;
        if (((x >> 8) & 15) == 0 && i < len)
            buf[i++] = (unsigned char)(x >> 24);
    }
}

int main(void)
{
    printf("zlib %s\n", zlibVersion());
    unsigned long crc = crc32(0, (const Bytef *)"123456789", 9);
    unsigned long adler = adler32(1, (const Bytef *)"Wikipedia", 9);
    printf("crc32(123456789) = %08lx, adler32(Wikipedia) = %08lx\n", crc, adler);
    CHECK(crc == 0xcbf43926 && adler == 0x11e60398);

    char out[64];
    uLongf outlen = sizeof out;
    CHECK(uncompress((Bytef *)out, &outlen, stream9, sizeof stream9) == Z_OK);
    CHECK(outlen == strlen(text) && memcmp(out, text, outlen) == 0);
    unsigned char again[64];
    uLongf againlen = sizeof again;
    CHECK(compress2(again, &againlen, (const Bytef *)text, strlen(text), 9) == Z_OK);
    CHECK(againlen == sizeof stream9 && memcmp(again, stream9, againlen) == 0);
    printf("known stream: inflated to %lu bytes, deflated again to the same %lu bytes\n", outlen, againlen);

    /* 16 KiB through deflate with a 1000-byte output buffer, back through inflate with 777
     * (guest code may be emulated: more costs minutes). */
    const size_t big = 16 << 10;
    unsigned char *src = malloc(big), *packed = malloc(big), *back = malloc(big);
    CHECK(src && packed && back);
    fill(src, big);
    z_stream d;
    memset(&d, 0, sizeof d);
    CHECK(deflateInit(&d, Z_DEFAULT_COMPRESSION) == Z_OK);
    d.next_in = src;
    d.avail_in = (uInt)big;
    int rc;
    do {
        d.next_out = packed + d.total_out;
        d.avail_out = 1000;
        rc = deflate(&d, Z_FINISH);
        CHECK(rc == Z_OK || rc == Z_STREAM_END);
    } while (rc != Z_STREAM_END);
    size_t packedlen = d.total_out;
    CHECK(deflateEnd(&d) == Z_OK);

    z_stream f;
    memset(&f, 0, sizeof f);
    CHECK(inflateInit(&f) == Z_OK);
    f.next_in = packed;
    f.avail_in = (uInt)packedlen;
    do {
        f.next_out = back + f.total_out;
        f.avail_out = 777;
        rc = inflate(&f, Z_NO_FLUSH);
        CHECK(rc == Z_OK || rc == Z_STREAM_END);
    } while (rc != Z_STREAM_END);
    CHECK(f.total_out == big && memcmp(src, back, big) == 0);
    CHECK(inflateEnd(&f) == Z_OK);
    printf("16 KiB of words, crc32 %08lx: deflated to %zu bytes, inflated back whole\n", crc32(0, src, (uInt)big),
           packedlen);

    /* A damaged stream is refused with inflate's own message. */
    packed[packedlen - 2] ^= 0x55; /* in the Adler-32 trailer */
    memset(&f, 0, sizeof f);
    CHECK(inflateInit(&f) == Z_OK);
    f.next_in = packed;
    f.avail_in = (uInt)packedlen;
    f.next_out = back;
    f.avail_out = (uInt)big;
    rc = inflate(&f, Z_FINISH);
    printf("damaged stream: %s\n", rc == Z_DATA_ERROR ? f.msg : "accepted");
    inflateEnd(&f);
    free(src);
    free(packed);
    free(back);

    /* gz files go through the C library's files, which a unikernel has none of. */
    errno = 0;
    gzFile gz = gzopen("/no/such/file.gz", "rb");
    printf("gzopen of a missing file: %s, errno %s\n", gz ? "opened" : "NULL", errno ? "set" : "not set");
    return 0;
}
