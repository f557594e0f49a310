// mt: control a magnetic tape drive.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mtio.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/text/numbers.h"

KORVANE_COMMAND("mt", mt_entry, bin, drop,
                "[-f DEVICE] OPCODE VALUE\n"
                "\n"
                "Control magnetic tape drive operation\n"
                "\n"
                "\t-f DEVICE\tThe tape drive (default /dev/tape)\n"
                "\n"
                "Available Opcodes:\n"
                "\n"
                "bsf bsfm bsr bss datacompression drvbuffer eof eom erase\n"
                "fsf fsfm fsr fss load lock mkpart nop offline ras1 ras2\n"
                "ras3 reset retension rewind rewoffline seek setblk setdensity\n"
                "setpart tell unload unlock weof wset");

namespace {

struct tape_opcode {
    char name[16];
    std::uint8_t operation;
};

constexpr tape_opcode TAPE_OPCODES[] = {
    {"bsf", MTBSF},
    {"bsfm", MTBSFM},
    {"bsr", MTBSR},
    {"bss", MTBSS},
    {"datacompression", MTCOMPRESSION},
    {"eom", MTEOM},
    {"erase", MTERASE},
    {"fsf", MTFSF},
    {"fsfm", MTFSFM},
    {"fsr", MTFSR},
    {"fss", MTFSS},
    {"load", MTLOAD},
    {"lock", MTLOCK},
    {"mkpart", MTMKPART},
    {"nop", MTNOP},
    {"offline", MTOFFL},
    {"rewoffline", MTOFFL},
    {"ras1", MTRAS1},
    {"ras2", MTRAS2},
    {"ras3", MTRAS3},
    {"reset", MTRESET},
    {"retension", MTRETEN},
    {"rewind", MTREW},
    {"seek", MTSEEK},
    {"setblk", MTSETBLK},
    {"setdensity", MTSETDENSITY},
    {"drvbuffer", MTSETDRVBUFFER},
    {"setpart", MTSETPART},
    {"tell", MTTELL},
    {"wset", MTWSM},
    {"unload", MTUNLOAD},
    {"unlock", MTUNLOCK},
    {"eof", MTWEOF},
    {"weof", MTWEOF},
};

// The operations that write to the tape or to the drive's settings.
bool needs_write_access(unsigned operation) {
    return operation == MTWEOF || operation == MTERASE || operation == MTSETDRVBUFFER ||
           operation == MTWSM;
}

} // namespace

int mt_entry(int, char** argv) {
    const char* device = "/dev/tape";
    ++argv;
    if (*argv && std::strcmp(*argv, "-f") == 0) {
        if (!argv[1] || !argv[2])
            show_usage_and_exit();
        device = argv[1];
        argv += 2;
    }
    if (!*argv)
        show_usage_and_exit();
    const tape_opcode* opcode = nullptr;
    for (const tape_opcode& row : TAPE_OPCODES) {
        if (std::strcmp(row.name, *argv) == 0)
            opcode = &row;
    }
    if (!opcode)
        fatal_error("unrecognized opcode %s", *argv);
    const int count = argv[1] ? static_cast<int>(text_to_u32_or_die(argv[1], 0, INT32_MAX)) : 1;

    const unique_fd fd =
        open_path_or_die(device, needs_write_access(opcode->operation) ? O_WRONLY : O_RDONLY);
    if (opcode->operation == MTTELL) {
        mtpos position{};
        ioctl_or_die_fmt(fd.get(), MTIOCPOS, &position, "%s", device);
        std::printf("At block %d\n", static_cast<int>(position.mt_blkno));
        return 0;
    }
    mtop request{};
    request.mt_op = opcode->operation;
    request.mt_count = count;
    ioctl_or_die_fmt(fd.get(), MTIOCTOP, &request, "%s", device);
    return 0;
}
