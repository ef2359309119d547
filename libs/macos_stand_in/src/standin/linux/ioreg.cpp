// The Linux machine identifier: the system's machine id in the platform UUID's form.
#include "standin/ioreg.hpp"

#include <cctype>
#include <fstream>
#include <sstream>

namespace standin::ioreg {

namespace {

// Hex digits of a machine id.
constexpr std::size_t kMachineIdDigits = 32;

Lookup failure(std::string text) { return Lookup{false, std::move(text)}; }

}  // namespace

// Surrounding whitespace is dropped first, so the newline that ends a machine id file does not
// count towards the 32 digits.
Lookup machine_id_as_uuid(std::string_view machine_id) {
    while (!machine_id.empty() && std::isspace(static_cast<unsigned char>(machine_id.front()))) machine_id.remove_prefix(1);
    while (!machine_id.empty() && std::isspace(static_cast<unsigned char>(machine_id.back()))) machine_id.remove_suffix(1);
    if (machine_id.size() != kMachineIdDigits) return failure("machine id is not 32 hex digits");
    std::string uuid;
    for (std::size_t i = 0; i < machine_id.size(); ++i) {
        const char c = machine_id[i];
        if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return failure("machine id is not 32 hex digits");
        // A dash goes in before digits 8, 12, 16 and 20, giving groups of 8-4-4-4-12:
        // 0123456789abcdef0123456789abcdef becomes 01234567-89AB-CDEF-0123-456789ABCDEF.
        if (i == 8 || i == 12 || i == 16 || i == 20) uuid += '-';
        uuid += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return Lookup{true, std::move(uuid)};
}

Lookup platform_uuid() {
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::ifstream in(path);
        if (!in) continue;
        std::stringstream text;
        text << in.rdbuf();
        auto uuid = machine_id_as_uuid(text.str());
        // A file that opens but holds a malformed id does not end the search; its failure text is
        // dropped, and kNoMatch is reported once both paths have failed.
        if (uuid.ok) return uuid;
    }
    return failure(std::string(kNoMatch));
}

}  // namespace standin::ioreg
