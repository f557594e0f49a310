// lsscsi: list the SCSI devices the kernel knows.

#include <cctype>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <string>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/io/io.h"

KORVANE_COMMAND("lsscsi", lsscsi_entry, usr_bin, drop,
                "\n"
                "\n"
                "List SCSI devices");

namespace {

constexpr const char* SCSI_DEVICES = "/sys/bus/scsi/devices";
constexpr std::size_t ATTRIBUTE_LIMIT = 256;

// The device types by number; empty where the number has no name.
constexpr const char SCSI_TYPE_NAMES[][8] = {
    "disk",    "tape",  "printer", "process", "worm",    "",        "scanner", "optical",
    "mediumx", "comms", "",        "",        "storage", "enclosu", "sim dsk", "opti rd",
    "bridge",  "osd",   "adi",     "",        "",        "",        "",        "",
    "",        "",      "",        "",        "",        "",        "wlun",    "no dev",
};
static_assert(std::size(SCSI_TYPE_NAMES) == 32);

// The attribute of the current directory, without its trailing blanks.
std::string attribute(const char* name) {
    std::size_t limit = ATTRIBUTE_LIMIT;
    std::string text = read_file_alloc(name, &limit).value_or("");
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    return text;
}

const char* type_name(const std::string& type) {
    if (type.empty() || type.size() > 2 ||
        type.find_first_not_of("0123456789") != std::string::npos)
        return nullptr;
    const unsigned number = static_cast<unsigned>(std::stoul(type));
    return number < std::size(SCSI_TYPE_NAMES) && SCSI_TYPE_NAMES[number][0]
               ? SCSI_TYPE_NAMES[number]
               : nullptr;
}

} // namespace

int lsscsi_entry(int, char**) {
    chdir_or_die(SCSI_DEVICES);
    const unique_dir directory = opendir_or_die(".");
    while (const dirent* entry = readdir(directory.get())) {
        const char* name = entry->d_name;
        if (!std::isdigit(static_cast<unsigned char>(name[0])) || !std::strchr(name, ':') ||
            chdir(name) != 0)
            continue;
        const std::string vendor = attribute("vendor");
        const std::string type = attribute("type");
        const std::string model = attribute("model");
        const std::string revision = attribute("rev");
        std::printf("[%s]\t", name);
        if (const char* known = type_name(type))
            std::printf("%s\t", known);
        else
            std::printf("(%s)\t", type.c_str());
        std::printf("%s\t%s\t%s\n", vendor.c_str(), model.c_str(), revision.c_str());
        chdir_or_die(SCSI_DEVICES);
    }
    return 0;
}
