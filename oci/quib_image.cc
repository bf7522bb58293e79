/*
 * A unikernel as an OCI image layout: one layer holding the ELF at the root
 * of the file system, an image configuration whose entrypoint names it, and
 * the unikernel marks (label, manifest annotation, environment). The layout
 * goes into one tar archive that `ctr image import` and `podman load` read.
 */
#include "quib_oci.h"

#include <nlohmann/json.hpp>

using nlohmann::ordered_json;

namespace {

constexpr const char *MT_MANIFEST = "application/vnd.oci.image.manifest.v1+json";
constexpr const char *MT_CONFIG = "application/vnd.oci.image.config.v1+json";
// Uncompressed: a unikernel is small, and the digest of the layer is then its diff ID.
constexpr const char *MT_LAYER = "application/vnd.oci.image.layer.v1.tar";

std::vector<uint8_t> bytes_of(const ordered_json &j)
{
    std::string s = j.dump();
    return {s.begin(), s.end()};
}

struct blob {
    std::string digest; // sha256:...
    std::vector<uint8_t> bytes;
};

blob make_blob(std::vector<uint8_t> bytes)
{
    return {"sha256:" + quib_sha256_hex(bytes), std::move(bytes)};
}

ordered_json descriptor(const char *media_type, const blob &b)
{
    return {{"mediaType", media_type}, {"digest", b.digest}, {"size", b.bytes.size()}};
}

bool valid_kernel_name(const std::string &n)
{
    if (n.empty() || n == "." || n == ".." || n.size() > 100)
        return false;
    for (char c : n)
        if (c == '/' || c == '\0')
            return false;
    return true;
}

// Everything that goes into the image's JSON, named for the message.
bool all_utf8(const quib_image_input &img, std::string *why)
{
    auto bad = [&](const std::string &what, const std::string &text) {
        *why = "Not valid UTF-8 in " + what + ": " + quib_utf8_shown(text);
        return false;
    };
    if (!quib_utf8_valid(img.kernel_name))
        return bad("the unikernel's file name", img.kernel_name);
    if (!quib_utf8_valid(img.name))
        return bad("the image name", img.name);
    for (size_t i = 0; i < img.args.size(); i++)
        if (!quib_utf8_valid(img.args[i]))
            return bad("guest argument " + std::to_string(i + 1), img.args[i]);
    for (const auto &[k, v] : img.annotations)
        if (!quib_utf8_valid(k) || !quib_utf8_valid(v))
            return bad("an annotation", k + "=" + v);
    return true;
}

} // namespace

std::vector<uint8_t> quib_image_build(const quib_image_input &img, std::string *why)
{
    if (img.name.empty()) {
        *why = "empty image name";
        return {};
    }
    if (!valid_kernel_name(img.kernel_name)) {
        *why = "unusable file name for the unikernel: " + quib_utf8_shown(img.kernel_name);
        return {};
    }
    if (!all_utf8(img, why))
        return {};
    quib_tar layer_tar;
    quib_tar_add_file(&layer_tar, img.kernel_name, img.kernel, 0755);
    quib_tar_finish(&layer_tar);
    blob layer = make_blob(std::move(layer_tar.bytes));

    std::string path = "/" + img.kernel_name;
    /* clang-format off */
    ordered_json cfg = {
        {"architecture", "amd64"},
        {"os", "linux"},
        {"config", {{"Entrypoint", {path}}, {"WorkingDir", "/"}}},
        {"rootfs", {{"type", "layers"}, {"diff_ids", {layer.digest}}}},
    };
    /* clang-format on */
    if (img.unikernel) {
        cfg["config"]["Env"] = {std::string(QUIB_ENV_MARK) + "=true"};
        cfg["config"]["Labels"] = {{QUIB_ANN_UNIKERNEL, "true"}};
    }
    if (!img.args.empty())
        cfg["config"]["Cmd"] = img.args;
    blob config = make_blob(bytes_of(cfg));

    ordered_json annotations = ordered_json::object();
    if (img.unikernel)
        annotations[QUIB_ANN_UNIKERNEL] = "true";
    for (const auto &[k, v] : img.annotations)
        annotations[k] = v;
    /* clang-format off */
    ordered_json man = {
        {"schemaVersion", 2},
        {"mediaType", MT_MANIFEST},
        {"config", descriptor(MT_CONFIG, config)},
        {"layers", {descriptor(MT_LAYER, layer)}},
        {"annotations", annotations},
    };
    /* clang-format on */
    blob manifest = make_blob(bytes_of(man));

    ordered_json mdesc = descriptor(MT_MANIFEST, manifest);
    // containerd names the image after the first, Podman after the second.
    mdesc["annotations"] = {{"io.containerd.image.name", img.name}, {"org.opencontainers.image.ref.name", img.name}};
    mdesc["platform"] = {{"architecture", "amd64"}, {"os", "linux"}};
    ordered_json index = {
        {"schemaVersion", 2}, {"mediaType", "application/vnd.oci.image.index.v1+json"}, {"manifests", {mdesc}}};

    quib_tar out;
    quib_tar_add_file(&out, "oci-layout", bytes_of({{"imageLayoutVersion", "1.0.0"}}), 0644);
    quib_tar_add_file(&out, "index.json", bytes_of(index), 0644);
    quib_tar_add_dir(&out, "blobs");
    quib_tar_add_dir(&out, "blobs/sha256");
    for (const blob *b : {&layer, &config, &manifest})
        quib_tar_add_file(&out, "blobs/sha256/" + b->digest.substr(7), b->bytes, 0644);
    quib_tar_finish(&out);
    return std::move(out.bytes);
}
