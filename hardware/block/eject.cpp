// eject: open, close or toggle a CD tray, or eject a medium through SCSI
// commands.

#include <cstdint>
#include <linux/cdrom.h>
#include <linux/fs.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"

// Opens the drive on a fixed descriptor, then either sends a series of SCSI commands to it or
// issues one CD-ROM tray request. The SCSI way is taken first when asked for, so -t and -T have no
// effect beside -s.
KORVANE_COMMAND("eject", eject_entry, usr_bin, drop,
                "[-t] [-T] [-s] [DEVICE]\n"
                "\n"
                "Eject DEVICE or default /dev/cdrom\n"
                "\n"
                "\t-s\tSCSI device\n"
                "\t-t\tClose tray\n"
                "\t-T\tOpen/close tray (toggle)");

namespace {

// After the NUL: at most one operand, and -t and -T exclude each other.
constexpr const char* EJECT_OPTIONS = "^tTs\0?1:t--T:T--t";
enum : std::uint32_t {
    OPT_CLOSE = option_bit(EJECT_OPTIONS, 't'),
    OPT_TOGGLE = option_bit(EJECT_OPTIONS, 'T'),
    OPT_SCSI = option_bit(EJECT_OPTIONS, 's'),
};

constexpr int EJECT_FD = 3;
constexpr int SG_VERSION_WITH_IO = 30000;
constexpr unsigned SCSI_COMMAND_LENGTH = 6;
constexpr unsigned SENSE_LENGTH = 32;
constexpr unsigned SCSI_TIMEOUT_MS = 2000;
// Sent in this order, since a drive refuses to eject while medium removal is prevented.
constexpr std::uint8_t SCSI_COMMANDS[][SCSI_COMMAND_LENGTH] = {
    {0x1E, 0, 0, 0, 0, 0},    // allow medium removal
    {0x1B, 0, 0, 0, 0x01, 0}, // start the unit
    {0x1B, 0, 0, 0, 0x02, 0}, // eject
};

void eject_through_scsi(const char* device) {
    int version = 0;
    if (ioctl(EJECT_FD, SG_GET_VERSION_NUM, &version) != 0 || version < SG_VERSION_WITH_IO)
        fatal_error("not a sg device or old sg driver");
    // Each command gets a zeroed header and sense buffer, so nothing the driver wrote for one
    // carries over to the next.
    for (const auto& command : SCSI_COMMANDS) {
        std::uint8_t sense[SENSE_LENGTH] = {};
        std::uint8_t scratch[2] = {};
        std::uint8_t block[SCSI_COMMAND_LENGTH];
        // cmdp is not a pointer to const, so the command is copied out of the constant table.
        std::copy(std::begin(command), std::end(command), block);
        sg_io_hdr_t header{};
        header.interface_id = 'S';
        header.dxfer_direction = SG_DXFER_NONE;
        header.cmd_len = SCSI_COMMAND_LENGTH;
        header.mx_sb_len = SENSE_LENGTH;
        header.dxferp = scratch;
        header.cmdp = block;
        header.sbp = sense;
        header.timeout = SCSI_TIMEOUT_MS;
        if (ioctl(EJECT_FD, SG_IO, &header) != 0)
            fatal_errno("%s", device);
    }
    // Asks the kernel to drop its old view of the partitions. The result is ignored because the
    // commands have already been sent.
    ioctl(EJECT_FD, BLKRRPART, 0);
}

} // namespace

int eject_entry(int, char** argv) {
    const std::uint32_t options = parse_options(argv, EJECT_OPTIONS);
    const char* device = argv[optind] ? argv[optind] : "/dev/cdrom";
    // Non-blocking, which lets a CD drive be opened with no disc in it or with the tray out.
    unique_fd opened = open_path_nonblocking_or_die(device);
    // release gives up ownership before the move, so the old number is not closed a second time;
    // fd below then owns EJECT_FD.
    relocate_fd(opened.release(), EJECT_FD);
    const unique_fd fd(EJECT_FD);
    if (options & OPT_SCSI) {
        eject_through_scsi(device);
        return 0;
    }
    unsigned long request = CDROMEJECT;
    // Toggling closes the tray only if the drive reports it open. Any other status, including a
    // failed query, leaves the request at eject.
    if (options & OPT_CLOSE)
        request = CDROMCLOSETRAY;
    else if ((options & OPT_TOGGLE) && ioctl(EJECT_FD, CDROM_DRIVE_STATUS, 0) == CDS_TRAY_OPEN)
        request = CDROMCLOSETRAY;
    if (ioctl(EJECT_FD, request, 0) != 0)
        fatal_errno("%s", device);
    return 0;
}
