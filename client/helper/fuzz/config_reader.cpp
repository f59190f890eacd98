// The backup configuration reader on arbitrary bytes: no crash, and a configuration it
// accepts is written (file form and compact form) and read back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "backup/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using vq::backup::BackupConfig;
    auto parsed = BackupConfig::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed) return 0;
    auto from_file = BackupConfig::parse(parsed->to_file_text());
    if (!from_file || !(*from_file == *parsed)) std::abort();
    auto compact = BackupConfig::parse(parsed->to_json().dump());
    if (!compact || !(*compact == *parsed)) std::abort();
    return 0;
}
