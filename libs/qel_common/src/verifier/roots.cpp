// Reading the machine's trusted root certificates: the system store, or the PEM file and
// directory that the environment names in its place.
#include "verifier/roots.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "standin/trust_settings.hpp"

namespace qel::verifier {

namespace {

void read_pem_file(const std::filesystem::path& path, RootSet& roots) {
    // "e": close-on-exec, so a child started meanwhile by another thread does not inherit it.
    std::FILE* f = std::fopen(path.c_str(), "rbe");
    if (!f) {
        roots.errors.push_back(fmt::format("cannot open {}", path.string()));
        return;
    }
    std::string text;
    char buf[8192];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
    roots.pem_texts.push_back(std::move(text));
}

}  // namespace

RootSet read_native_roots() {
    RootSet roots;
    const char* file = std::getenv(kCertFileEnv);
    const char* dir = std::getenv(kCertDirEnv);
    if (file == nullptr && dir == nullptr) {
        auto system = standin::trust_settings::copy_trusted_root_certificates();
        roots.pem_texts = std::move(system.pem_texts);
        roots.errors = std::move(system.errors);
        return roots;
    }
    if (file != nullptr) read_pem_file(file, roots);
    if (dir != nullptr) {
        std::error_code ec;
        std::filesystem::directory_iterator it(dir, ec);
        if (ec) roots.errors.push_back(fmt::format("cannot read {}: {}", dir, ec.message()));
        for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            if (it->is_regular_file(ec)) read_pem_file(it->path(), roots);
        }
    }
    return roots;
}

}  // namespace qel::verifier
