// Package files are outside input: whatever bytes are sent, the content checks give a
// reason or agree, never throw, and every member they find lies inside the bytes. Besides
// the raw input, each input is framed as an ar archive and as an rpm file whose sizes,
// counts and offsets come from the input, so that the walks get past the magic numbers;
// a few hand-made files with extreme sizes and offsets run first.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "ze/pm/index/prebuilt_file.hpp"

namespace {

using ze::pm::index::prebuilt_file;

void check(std::string_view bytes) {
    const prebuilt_file deb{"deb", "amd64"};
    const prebuilt_file rpm{"rpm", "x86_64"};
    for (const char* member : {"debian-binary", "control.tar", "data.tar"}) {
        if (const auto found = prebuilt_file::ar_member(bytes, member)) {
            if (found->data() < bytes.data() || found->data() + found->size() > bytes.data() + bytes.size()) {
                __builtin_trap();
            }
        }
    }
    (void)deb.deb_mismatch(bytes, "zlib", "1.0");
    (void)rpm.rpm_mismatch(bytes, "zlib", "1.0");
    (void)prebuilt_file::control_field(bytes, "Package");
}

std::string ar_header(std::string name, std::string size) {
    name.resize(16, ' ');
    size.resize(10, ' ');
    return name + std::string(32, '0') + size + "`\n";
}

void put32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

std::string rpm_header(std::uint32_t entries, std::uint32_t data_size) {
    std::string out("\x8E\xAD\xE8\x01\0\0\0\0", 8);
    put32(out, entries);
    put32(out, data_size);
    return out;
}

std::string rpm_lead() { return std::string("\xED\xAB\xEE\xDB", 4) + std::string(92, '\0'); }

std::uint32_t take32(std::string_view& input) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4 && !input.empty(); ++i) {
        value = value << 8 | static_cast<unsigned char>(input.front());
        input.remove_prefix(1);
    }
    return value;
}

void seeds() {
    check("!<arch>\n" + ar_header("debian-binary", "9999999999") + "2.0\n");
    check("!<arch>\n" + ar_header("debian-binary", "4") + "2.0\n" + ar_header("control.tar", "9999999999") + "x");
    check("!<arch>\n" + ar_header("debian-binary", "4") + "2.0\n" + ar_header("control.tar", "1024") +
          std::string(1024, '\0'));
    // An entry of the name tag whose offset is near 2^32, and counts near 2^32.
    std::string entry;
    put32(entry, 1000);
    put32(entry, 6);
    put32(entry, 0xFFFFFFF0u);
    put32(entry, 0xFFFFFFFFu);
    check(rpm_lead() + rpm_header(0, 0) + rpm_header(1, 16) + entry + std::string(16, 'a'));
    check(rpm_lead() + rpm_header(0xFFFFFFFFu, 0xFFFFFFF0u) + entry);
    check(rpm_lead() + rpm_header(0, 0xFFFFFFFFu) + std::string(64, '\0'));
    check(rpm_lead() + rpm_header(0, 4) + "abcd" + rpm_header(0xFFFFFFF0u, 0) + entry);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool seeded = (seeds(), true);
    (void)seeded;
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    check(raw);

    // As an ar archive: members named as a deb's, sizes written from the input's bytes.
    std::string_view input = raw;
    std::string archive = "!<arch>\n";
    static constexpr const char* names[] = {"debian-binary", "control.tar", "data.tar", "control.tar.xz"};
    while (input.size() >= 2) {
        const auto choice = static_cast<unsigned char>(input[0]);
        const std::size_t length = static_cast<unsigned char>(input[1]) % 64;
        input.remove_prefix(2);
        const std::string_view body = input.substr(0, length);
        input.remove_prefix(body.size());
        const std::size_t written = choice & 0x80 ? length + choice % 7 : body.size();
        archive += ar_header(names[choice % 4], std::to_string(written)) + std::string(body);
        if (body.size() % 2 && choice & 0x40) archive.push_back('\n');
    }
    check(archive);

    // As an rpm file: header counts, sizes and entries from the input.
    input = raw;
    std::string rpm = rpm_lead();
    const std::uint32_t signature_entries = take32(input) % 4;
    const std::uint32_t signature_data = take32(input) % 64;
    rpm += rpm_header(signature_entries, signature_data);
    rpm.append(16 * signature_entries + signature_data, '\0');
    rpm.resize((rpm.size() + 7) / 8 * 8, '\0');
    const std::uint32_t entries = take32(input) % 8;
    const std::uint32_t data_size = take32(input);
    rpm += rpm_header(entries, data_size % 128);
    rpm += std::string(input);
    check(rpm);
    return 0;
}
