// The IDENTIFY reports of hdparm.

#include "hardware/hdparm/identify_report.h"

#include <cstdio>

#include "lib/base/messages.h"
#include "lib/text/strings.h"
#include "lib/wire/byte_reader.h"

namespace {

// Word numbers of the IDENTIFY block.
enum : unsigned {
    // Where a field spans several words, the name stands for its first word: W_LBA48_SECTORS
    // covers 100 to 103 and W_MODEL covers 27 to 46. The enumeration is unscoped so that an offset
    // can be added to a name, as in W_COMMANDS1 + w.
    W_CONFIG = 0,
    W_CYLINDERS = 1,
    W_SPECIFIC = 2,
    W_HEADS = 3,
    W_TRACK_BYTES = 4,
    W_SECTOR_BYTES = 5,
    W_SECTORS = 6,
    W_SERIAL = 10,
    W_BUFFER_TYPE = 20,
    W_BUFFER_SIZE = 21,
    W_ECC_BYTES = 22,
    W_FIRMWARE = 23,
    W_MODEL = 27,
    W_MAX_MULTSECT = 47,
    W_DWORD_IO = 48,
    W_CAPABILITY = 49,
    W_CAPABILITY2 = 50,
    W_PIO_TIMING = 51,
    W_DMA_TIMING = 52,
    W_VALID = 53,
    W_CUR_CYLINDERS = 54,
    W_CUR_HEADS = 55,
    W_CUR_SECTORS = 56,
    W_CUR_CAPACITY = 57,
    W_LBA_SECTORS = 60,
    W_SINGLE_DMA = 62,
    W_MULTI_DMA = 63,
    W_ADVANCED_PIO = 64,
    W_DMA_MIN_CYCLE = 65,
    W_DMA_CYCLE = 66,
    W_PIO_CYCLE = 67,
    W_PIO_IORDY_CYCLE = 68,
    W_RELEASE_TIME = 71,
    W_SERVICE_TIME = 72,
    W_CDROM_MAJOR = 73,
    W_CDROM_MINOR = 74,
    W_QUEUE_DEPTH = 75,
    W_MAJOR = 80,
    W_MINOR = 81,
    W_COMMANDS1 = 82,
    W_COMMANDS2 = 83,
    W_COMMANDS3 = 84,
    W_ENABLED1 = 85,
    W_ENABLED2 = 86,
    W_ENABLED3 = 87,
    W_ULTRA_DMA = 88,
    W_ERASE_TIME = 89,
    W_ENHANCED_ERASE_TIME = 90,
    W_APM = 91,
    W_MASTER_PASSWORD = 92,
    W_RESET_RESULT = 93,
    W_ACOUSTIC = 94,
    W_LBA48_SECTORS = 100,
    W_STATUS_NOTIFICATION = 127,
    W_SECURITY = 128,
    W_CFA_POWER = 160,
    W_MEDIA_SERIAL = 176,
    W_MEDIA_MAKER = 196,
    W_INTEGRITY = 255,
};

// The device class comes from the top bits of W_CONFIG. NOT_ATAPI is looked at after NOT_ATA is
// found set and COMPACT_FLASH is ruled out, so top bits of 10 mean ATAPI and 11 an unknown device.
constexpr std::uint16_t NOT_ATA = 0x8000;
constexpr std::uint16_t NOT_ATAPI = 0x4000;
constexpr std::uint16_t COMPACT_FLASH = 0x848A;
constexpr std::uint16_t REMOVABLE = 0x0080;
constexpr std::uint16_t INCOMPLETE = 0x0004;
constexpr unsigned PERIPHERAL_SHIFT = 8;
constexpr unsigned PERIPHERAL_MASK = 0x1F;
constexpr unsigned PERIPHERAL_UNKNOWN = 0x10;
constexpr unsigned PERIPHERAL_CDROM = 5;
constexpr std::uint16_t CAP_DMA = 0x0100;
constexpr std::uint16_t CAP_LBA = 0x0200;
constexpr std::uint16_t CAP_IORDY_OFF = 0x0400;
constexpr std::uint16_t CAP_IORDY = 0x0800;
constexpr std::uint16_t CAP_ATAPI_RESET = 0x1000;
constexpr std::uint16_t CAP_OVERLAP = 0x2000;
constexpr std::uint16_t CAP_STANDBY_STANDARD = 0x2000;
constexpr std::uint16_t CAP_QUEUING = 0x4000;
constexpr std::uint16_t CAP_INTERLEAVED = 0x8000;
// Bits of W_VALID, each vouching for other words: the current geometry and capacity, the cycle
// times with the advanced PIO modes, and the Ultra DMA word.
constexpr std::uint16_t VALID_CURRENT_CHS = 0x1;
constexpr std::uint16_t VALID_CYCLES = 0x2;
constexpr std::uint16_t VALID_ULTRA = 0x4;
// A word that carries this mark counts when its top two bits read 01. Both 0x0000 and 0xFFFF fail
// the test, so a word left blank or filled with ones is not taken as a list of features.
constexpr std::uint16_t VALID_MARK_MASK = 0xC000;
constexpr std::uint16_t VALID_MARK = 0x4000;
constexpr std::uint16_t FEATURE_APM = 0x0008;
constexpr std::uint16_t FEATURE_WRITE_CACHE = 0x0020;
constexpr std::uint16_t FEATURE_48BIT = 0x0400;
constexpr std::uint16_t FEATURE_ACOUSTIC = 0x0200;
// Signs of a version for guess_major, as masks over the command words 82 to 84 and the capability
// word. One bit of a mask is enough for a match.
constexpr std::uint16_t ATA6_FEATURES2 = 0x3F00;
constexpr std::uint16_t ATA6_FEATURES3 = 0x003F;
constexpr std::uint16_t ATA5_FEATURES2 = 0x00E0;
constexpr std::uint16_t ATA4_FEATURES2 = 0x001F;
constexpr std::uint16_t ATA4_FEATURES1 = 0x7E00;
constexpr std::uint16_t ATA2_CAPABILITIES = 0x3C00;
constexpr std::uint8_t INTEGRITY_SIGNATURE = 0xA5;
constexpr std::uint16_t APM_VALID_HIGH = 0x40;
// Equals 16383 * 16 * 63 sectors. Up to this LBA total the geometry table is printed even if the
// cylinder word is zero.
constexpr std::uint32_t LBA_CHS_LIMIT = 16514064;
constexpr std::uint64_t GIGA_THRESHOLD = 1001000448;
constexpr unsigned SECTOR_BYTES = 512;
constexpr unsigned NOTIFICATION_NAME = 27;
constexpr unsigned SECURITY_BITS = 6;
constexpr std::uint16_t SECURITY_MAXIMUM = 0x0100;
constexpr unsigned ERASE_TIME_LONG = 255;
constexpr unsigned ERASE_MINUTES_LONG = 508;
constexpr std::uint16_t CFA_VALID = 0x8000;
constexpr std::uint16_t CFA_REQUIRED = 0x2000;
constexpr std::uint16_t CFA_DISABLED = 0x1000;
constexpr std::uint16_t CFA_CURRENT_MASK = 0x0FFF;
constexpr std::uint16_t RESET_CBLID = 0x2000;
constexpr std::uint16_t RESET_DEVICE1 = 0x0100;
constexpr unsigned HIGHEST_MAJOR = 14;
constexpr unsigned BRIEF_PIO_MODES = 2;
constexpr unsigned ADVANCED_PIO_FIRST = 3;
constexpr unsigned ADVANCED_PIO_BITS = 2;
constexpr unsigned PIO_NUMBER_LIMIT = 7;

// Fifteen entries for bits 1 to 15 of W_CONFIG, so bit b is found at position b - 1. Bit 0 has no
// entry.
constexpr const char* BRIEF_CONFIG_NAMES =
    "HardSect\0SoftSect\0NotMFM\0HdSw>15uSec\0SpinMotCtl\0Fixed\0Removeable\0DTR<=5Mbs\0"
    "DTR>5Mbs\0DTR>10Mbs\0RotSpdTol>.5%\0dStbOff\0TrkOff\0FmtGapReq\0nonMagnetic\0";
// The literal is split before "1Sect" for a reason: written in one piece, "\01" would be read as
// an octal escape and the separator would be lost. Escapes are resolved before adjacent literals
// are joined.
constexpr const char* BUFFER_TYPE_NAMES = "unknown\0"
                                          "1Sect\0"
                                          "DualPort\0"
                                          "DualPortCache\0";
constexpr unsigned BUFFER_TYPES = 4;
// The long wording for bits 1 to 14 of W_CONFIG, again at position b - 1. It is one entry shorter
// than the brief table, so a loop over it must stop at bit 14.
constexpr const char* CONFIG_NAMES =
    "hard sectored\0soft sectored\0not MFM encoded \0head switch time > 15us\0"
    "spindle motor control option\0fixed drive\0removable drive\0disk xfer rate <= 5Mbs\0"
    "disk xfer rate > 5Mbs, <= 10Mbs\0disk xfer rate > 5Mbs\0rotational speed tol.\0"
    "data strobe offset option\0track offset option\0format speed tolerance gap reqd\0";
// Sixteen entries, for peripheral types 0 to 15. Types with the PERIPHERAL_UNKNOWN bit set, 16 to
// 31, must be caught before the lookup.
constexpr const char* PERIPHERAL_NAMES =
    "Direct-access device\0Sequential-access device\0Printer\0Processor\0"
    "Write-once device\0CD-ROM\0Scanner\0Optical memory\0Medium changer\0"
    "Communications device\0ACS-IT8 device\0ACS-IT8 device\0Array controller\0"
    "Enclosure services\0Reduced block command device\0Optical card reader/writer\0";

// The position in this list is the value of W_MINOR, and STANDARD_MAJORS runs parallel to it.
// Value 22, for example, names the published ATA/ATAPI-5 and maps to major 5. The "reserved"
// entries keep later names in place and map to 0, which means no version.
constexpr const char* STANDARD_NAMES =
    "Unspecified\0"
    "ATA-1 X3T9.2 781D prior to rev.4\0ATA-1 published, ANSI X3.221-1994\0"
    "ATA-1 X3T9.2 781D rev.4\0ATA-2 published, ANSI X3.279-1996\0"
    "ATA-2 X3T10 948D prior to rev.2k\0ATA-3 X3T10 2008D rev.1\0ATA-2 X3T10 948D rev.2k\0"
    "ATA-3 X3T10 2008D rev.0\0ATA-2 X3T10 948D rev.3\0ATA-3 published, ANSI X3.298-199x\0"
    "ATA-3 X3T10 2008D rev.6\0ATA-3 X3T13 2008D rev.7 and 7a\0"
    "ATA/ATAPI-4 X3T13 1153D rev.6\0ATA/ATAPI-4 T13 1153D rev.13\0"
    "ATA/ATAPI-4 X3T13 1153D rev.7\0ATA/ATAPI-4 T13 1153D rev.18\0"
    "ATA/ATAPI-4 T13 1153D rev.15\0ATA/ATAPI-4 published, ANSI INCITS 317-1998\0"
    "ATA/ATAPI-5 T13 1321D rev.3\0ATA/ATAPI-4 T13 1153D rev.14\0"
    "ATA/ATAPI-5 T13 1321D rev.1\0ATA/ATAPI-5 published, ANSI INCITS 340-2000\0"
    "ATA/ATAPI-4 T13 1153D rev.17\0ATA/ATAPI-6 T13 1410D rev.0\0"
    "ATA/ATAPI-6 T13 1410D rev.3a\0ATA/ATAPI-7 T13 1532D rev.1\0"
    "ATA/ATAPI-6 T13 1410D rev.2\0ATA/ATAPI-6 T13 1410D rev.1\0"
    "ATA/ATAPI-7 published, ANSI INCITS 397-2005\0ATA/ATAPI-7 T13 1532D rev.0\0"
    "reserved\0reserved\0ATA/ATAPI-7 T13 1532D rev.4a\0"
    "ATA/ATAPI-6 published, ANSI INCITS 361-2002\0";
constexpr unsigned STANDARDS = 34;
// The major version each named standard implies, from "Unspecified" on.
constexpr std::uint8_t STANDARD_MAJORS[STANDARDS + 1] = {0, 1, 1, 1, 2, 2, 3, 2, 3, 2, 3, 3,
                                                         3, 4, 4, 4, 4, 4, 4, 5, 4, 5, 5, 4,
                                                         6, 6, 7, 6, 6, 7, 7, 0, 0, 7, 6};

// Words 82, 83 and 84, from bit 15 down; an empty entry has no name.
constexpr const char* FEATURE_NAMES =
    "\0NOP cmd\0READ BUFFER cmd\0WRITE BUFFER cmd\0\0Host Protected Area feature set\0"
    "DEVICE RESET cmd\0SERVICE interrupt\0Release interrupt\0Look-ahead\0Write cache\0"
    "PACKET command feature set\0Power Management feature set\0Removable Media feature set\0"
    "Security Mode feature set\0SMART feature set\0"
    "\0\0FLUSH CACHE EXT cmd\0Mandatory FLUSH CACHE cmd \0"
    "Device Configuration Overlay feature set \0"
    "48-bit Address feature set \0\0"
    "SET MAX security extension\0Address Offset Reserved Area Boot\0"
    "SET FEATURES subcommand required to spinup after power up\0"
    "Power-Up In Standby feature set\0Removable Media Status Notification feature set\0"
    "Adv. Power Management feature set\0CFA feature set\0READ/WRITE DMA QUEUED\0"
    "DOWNLOAD MICROCODE cmd\0"
    "\0\0\0\0\0\0\0\0\0\0General Purpose Logging feature set\0\0"
    "Media Card Pass Through Command feature set \0Media serial number \0"
    "SMART self-test \0SMART error logging \0";
// Sixteen entries for each of these words, so the position is w * 16 + 15 - b. Empty entries must
// stay, or the names after them would move to the wrong bits.
constexpr unsigned FEATURE_WORDS = 3;

// Position n describes bit n of W_SECURITY, counted from bit 0 up, unlike the feature names.
constexpr const char* SECURITY_NAMES = "supported\0enabled\0locked\0frozen\0"
                                       "expired: security count\0supported: enhanced erase\0";

// The view of one block that the print functions share. It holds a reference, so the block must
// outlive it. The full report fills in the other fields as it goes; the brief one leaves them at
// their defaults, and the helpers it calls do not read them.
struct report {
    const identify_block& id;
    bool atapi = false;
    unsigned peripheral = 0;
    unsigned major = 0; // the highest version the block shows
    std::uint16_t operator[](unsigned n) const { return id.word[n]; }
    // Joins two words with the lower-numbered one as the low half: 0x5678 followed by 0x1234 gives
    // 0x12345678. The cast comes before the shift so that a high half of 0x8000 or more does not
    // overflow a signed int.
    std::uint32_t dword(unsigned n) const {
        return id.word[n] | static_cast<std::uint32_t>(id.word[n + 1]) << 16;
    }
    bool bit(unsigned n, unsigned b) const { return (id.word[n] >> b) & 1; }
    bool valid(unsigned n) const { return (id.word[n] & VALID_MARK_MASK) == VALID_MARK; }
    // For words without a validity mark: all zeros and all ones are both taken to mean that the
    // drive reported nothing.
    bool set_and_sane(unsigned n) const { return id.word[n] != 0 && id.word[n] != 0xFFFF; }
};

// A text field: two characters per word, high byte first, without its leading blanks.
void print_text_field(const report& r, const char* label, unsigned first, unsigned words) {
    // A field whose words are all zero prints no line at all. One filled with blanks passes this
    // test and prints its label with nothing after it.
    bool any = false;
    for (unsigned n = first; n < first + words; ++n)
        any |= r[n] != 0;
    if (!any)
        return;
    std::printf("\t%-20s", label);
    bool leading = true;
    for (unsigned n = first; n < first + words; ++n) {
        for (const unsigned c : {unsigned{r[n]} >> 8, unsigned{r[n]} & 0xFFu}) {
            // Zero bytes are dropped wherever they stand, blanks just until the first other
            // character. A word of 0x2041 at the start therefore prints "A", while blanks inside
            // or at the end of the name are kept.
            if (c == 0 || (leading && c == ' '))
                continue;
            leading = false;
            std::putchar(static_cast<int>(c));
        }
    }
    std::putchar('\n');
}

// Prints the single-word, multi-word and Ultra DMA modes; returns how many
// are marked current.
unsigned print_dma_modes(const report& r, bool with_ultra) {
    struct mode_word {
        unsigned word;
        char letter;
        unsigned count;
    };
    // The counts say how many low bits of each word are read as modes: three for single-word and
    // multi-word DMA, eight for Ultra DMA.
    const mode_word words[] = {
        {W_SINGLE_DMA, 's', 3}, {W_MULTI_DMA, 'm', 3}, {W_ULTRA_DMA, 'u', 8}};
    unsigned current = 0;
    for (const mode_word& w : words) {
        // The Ultra DMA word means something just when W_VALID vouches for it. The brief report
        // also passes false here, because it prints those modes on a line of their own.
        if (w.letter == 'u' && !with_ultra)
            continue;
        for (unsigned mode = 0; mode < w.count; ++mode) {
            if (!r.bit(w.word, mode))
                continue;
            // The low byte says which modes are supported and the same bit eight places higher
            // says which is selected. A multi-word value of 0x0407 prints "mdma0 mdma1 *mdma2" and
            // adds one to the count. A selected bit without its supported bit has been skipped
            // above.
            const bool active = r.bit(w.word, mode + 8);
            current += active;
            std::printf(active ? "*%cdma%u " : "%cdma%u ", w.letter, mode);
        }
    }
    return current;
}

// Infers the version from the features a drive shows, apart from what it claims in W_MAJOR. The
// tests run from the newest version to the oldest and the first match wins, so their order
// matters: a drive with version 6 features usually also shows older ones and would otherwise be
// rated too low.
unsigned guess_major(const report& r) {
    const bool valid83 = r.valid(W_COMMANDS2);
    if ((valid83 && (r[W_COMMANDS2] & ATA6_FEATURES2)) ||
        (r.valid(W_COMMANDS3) && (r[W_COMMANDS3] & ATA6_FEATURES3)))
        return 6;
    // Besides the feature bits, a signed checksum word or a marked reset result is enough for
    // version 5.
    if ((r[W_INTEGRITY] & 0xFF) == INTEGRITY_SIGNATURE || r.valid(W_RESET_RESULT) ||
        (valid83 && (r[W_COMMANDS2] & ATA5_FEATURES2)))
        return 5;
    if ((valid83 && (r[W_COMMANDS2] & ATA4_FEATURES2)) ||
        (r.set_and_sane(W_COMMANDS1) && (r[W_COMMANDS1] & ATA4_FEATURES1)) ||
        r.valid(W_CAPABILITY2) || ((r[W_VALID] & VALID_ULTRA) && r[W_ULTRA_DMA]) ||
        (r[W_STATUS_NOTIFICATION] & 3))
        return 4;
    // Word 83 carries a proper mark but none of the bits tested above: a bare 0x4000 ends here if
    // no other word gave a sign of a later version.
    if (valid83)
        return 3;
    if ((r[W_CAPABILITY] & ATA2_CAPABILITIES) || (r[W_VALID] & (VALID_CURRENT_CHS | VALID_CYCLES)))
        return 2;
    // With no sign of anything later, the oldest version is the answer, so the result is never
    // zero.
    return 1;
}

// Sorts the device by its configuration word and stores the ATAPI flag and peripheral type in the
// report. It has to run before the other sections, which choose their wording and their words by
// these two fields.
void print_device_kind(report& r) {
    const std::uint16_t config = r[W_CONFIG];
    if (!(config & NOT_ATA)) {
        std::fputs("ATA device, with ", stdout);
    } else if (config == COMPACT_FLASH) {
        // The exact value is tested before the ATAPI bits because 0x848A has top bits 10 as well.
        // Without this branch a CompactFlash card would be shown as ATAPI type 4, a write-once
        // device.
        std::fputs("CompactFlash ATA device, with ", stdout);
    } else if (config & NOT_ATAPI) {
        fatal_error("unknown device type");
    } else {
        r.atapi = true;
        // A configuration word of 0x8580 gives 0x85 & 0x1F = 5, a CD-ROM, and its bit 7 makes the
        // medium removable.
        r.peripheral = (config >> PERIPHERAL_SHIFT) & PERIPHERAL_MASK;
        std::printf("ATAPI %s, with ", r.peripheral & PERIPHERAL_UNKNOWN
                                           ? "unknown"
                                           : packed_list_item(PERIPHERAL_NAMES, r.peripheral));
    }
    std::printf("%sremovable media\n", config & REMOVABLE ? "" : "non-");
    // W_SPECIFIC matters at a few fixed values. 0x37C8 leads to both messages below, 0x738C to the
    // spin-up message alone and 0x8C73 to the warning alone; the warning also needs the INCOMPLETE
    // bit of the configuration word.
    const std::uint16_t specific = r[W_SPECIFIC];
    if (specific == 0x37C8 || specific == 0x738C)
        std::puts("powers-up in standby; SET FEATURES subcmd spins-up.");
    if ((specific == 0x37C8 || specific == 0x8C73) && (config & INCOMPLETE))
        std::fputs("\n\tWARNING: ID response incomplete.\n\tFollowing data may be incorrect.\n",
                   stdout);
}

// Prints the claimed standards and settles r.major, which the later sections use to decide which
// words apply. It needs the ATAPI flag and the peripheral type, so it comes after
// print_device_kind.
void print_standards(report& r) {
    std::fputs("Standards:", stdout);
    const bool cdrom = r.atapi && r.peripheral == PERIPHERAL_CDROM;
    // Highest version the drive itself names, by minor or major number; zero if it names none. It
    // stays zero for a CD-ROM, whose version words are numbered differently.
    unsigned named = 0;
    if (cdrom) {
        if (r[W_CDROM_MINOR] == 9)
            std::fputs("\n\tUsed: ATAPI for CD-ROMs, SFF-8020i, r2.5", stdout);
        if (r.set_and_sane(W_CDROM_MAJOR)) {
            std::fputs("\n\tSupported: CD-ROM ATAPI", stdout);
            // The numbers continue the text just printed: a word of 0x0006 gives "CD-ROM ATAPI-1
            // -2".
            for (unsigned b = 1; b <= HIGHEST_MAJOR; ++b)
                if (r.bit(W_CDROM_MAJOR, b))
                    std::printf("-%u ", b);
        } else {
            std::fputs("\n\tLikely used CD-ROM ATAPI-1", stdout);
        }
        std::putchar('\n');
    } else {
        // The range check keeps both table lookups in bounds. Zero is left out here, since
        // "Unspecified" names no standard.
        if (r[W_MINOR] >= 1 && r[W_MINOR] <= STANDARDS) {
            std::printf("\n\tUsed: %s ", packed_list_item(STANDARD_NAMES, r[W_MINOR]));
            named = STANDARD_MAJORS[r[W_MINOR]];
        }
        if (r.set_and_sane(W_MAJOR)) {
            std::fputs("\n\tSupported: ", stdout);
            // Bit b stands for version b, listed from the newest down: 0x0070 prints "6 5 4" and
            // raises the named version to 6. Bit 0 is not a version, and stopping at 1 also keeps
            // the unsigned counter from wrapping.
            for (unsigned b = HIGHEST_MAJOR; b >= 1; --b) {
                if (r.bit(W_MAJOR, b)) {
                    std::printf("%u ", b);
                    named = b > named ? b : named;
                }
            }
        }
    }
    unsigned guessed = guess_major(r);
    const std::uint16_t specific = r[W_SPECIFIC];
    // A drive that uses one of these values is rated at least version 5, even if its feature words
    // show less.
    if ((specific == 0x37C8 || specific == 0x738C || specific == 0x8C73) && guessed < 5)
        guessed = 5;
    // The larger of claim and guess counts. With minor number 18 the named version is 4; if the
    // features point to 5, r.major becomes 5 and the line ends in "& some of 5".
    r.major = guessed > named ? guessed : named;
    if (cdrom)
        return;
    if (named == 0)
        std::printf("\n\tLikely used: %u\n", guessed);
    else if (guessed > named)
        std::printf("& some of %u\n", guessed);
    else
        std::putchar('\n');
}

// Prints the geometry and then up to three sector counts. The device size is worked out from the
// last count that applies, in the order CHS, LBA, LBA48.
void print_chs_and_sizes(const report& r) {
    const std::uint32_t lba = r.dword(W_LBA_SECTORS);
    const bool has_lba = r.bit(W_CAPABILITY, 9);
    if (lba <= LBA_CHS_LIMIT || r[W_CYLINDERS]) {
        // Without this bit the current geometry words are not vouched for, so the table shows
        // zeros in that column.
        const bool current = r[W_VALID] & VALID_CURRENT_CHS;
        std::printf("\tLogical\t\tmax\tcurrent\n\tcylinders\t%u\t%u\n\theads\t\t%u\t%u\n"
                    "\tsectors/track\t%u\t%u\n\t--\n",
                    r[W_CYLINDERS], current ? r[W_CUR_CYLINDERS] : 0, r[W_HEADS],
                    current ? r[W_CUR_HEADS] : 0, r[W_SECTORS], current ? r[W_CUR_SECTORS] : 0);
        if (r.major < 5 && (r[W_TRACK_BYTES] || r[W_SECTOR_BYTES]))
            std::printf("\tbytes/track: %u\tbytes/sector: %u\n", r[W_TRACK_BYTES],
                        r[W_SECTOR_BYTES]);
        if (current) {
            std::uint32_t capacity = r.dword(W_CUR_CAPACITY);
            // Up to version 2 the two halves of this number may come in either order, so the
            // reading nearer to the current geometry is taken. For 1000/16/63 the product is
            // 1008000, or 0x000F6180. Words 0x000F and 0x6180 are first joined as 0x6180000F;
            // swapping the halves gives the exact product, so the swapped value is used.
            if (r.major <= 2) {
                const std::uint64_t product =
                    std::uint64_t{r[W_CUR_CYLINDERS]} * r[W_CUR_HEADS] * r[W_CUR_SECTORS];
                const std::uint32_t swapped = capacity >> 16 | capacity << 16;
                // The values are unsigned, so the smaller one has to be subtracted from the
                // larger; a plain difference could wrap to a huge number.
                auto distance = [product](std::uint64_t v) {
                    return v > product ? v - product : product - v;
                };
                if (distance(swapped) < distance(capacity))
                    capacity = swapped;
            }
            std::printf("\tCHS current addressable sectors:%11u\n", capacity);
        }
    } else {
        std::puts("\tCHS addressing not supported");
    }
    // Widening the first factor makes the whole product 64 bits wide. Three 16-bit factors can
    // exceed 32 bits.
    std::uint64_t sectors = std::uint64_t{r[W_CYLINDERS]} * r[W_HEADS] * r[W_SECTORS];
    if (has_lba) {
        std::printf("\tLBA    user addressable sectors:%11u\n", lba);
        sectors = lba;
    }
    if (r.valid(W_COMMANDS2) && (r[W_COMMANDS2] & FEATURE_48BIT)) {
        std::uint64_t lba48 = 0;
        // Four words with the lowest part first, so the loop starts at word 103 and shifts its way
        // down to word 100. The condition tests n before lowering it, which lets the body run for
        // 0 with an unsigned counter.
        for (unsigned n = 4; n-- > 0;)
            lba48 = lba48 << 16 | r[W_LBA48_SECTORS + n];
        std::printf("\tLBA48  user addressable sectors:%11llu\n",
                    static_cast<unsigned long long>(lba48));
        sectors = lba48;
    }
    // For 1008000 sectors this is 516096000 bytes, shown as 492 MBytes by the binary measure and
    // 516 by the decimal one, since both divisions round down.
    const std::uint64_t bytes = sectors * SECTOR_BYTES;
    std::printf("\tdevice size with M = 1024*1024: %11llu MBytes\n",
                static_cast<unsigned long long>(bytes >> 20));
    std::printf("\tdevice size with M = 1000*1000: %11llu MBytes ",
                static_cast<unsigned long long>(bytes / 1000000));
    // Below this limit the GB figure is left out, as it would round down to zero or barely 1.
    if (bytes >= GIGA_THRESHOLD)
        std::printf("(%llu GB)\n", static_cast<unsigned long long>(bytes / 1000000000));
    else
        std::putchar('\n');
}

void print_configuration(const report& r) {
    std::puts("Configuration:");
    if (r.atapi) {
        // As in the buffer names, the break before "50us" keeps "\050" from being read as one
        // octal escape, and the break before "16 bytes" below does the same for "\016".
        static constexpr const char* DRQ = "3ms\0<=10ms with INTRQ\0"
                                           "50us\0unknown\0";
        static constexpr const char* PACKET = "12 bytes\0"
                                              "16 bytes\0unknown\0unknown\0";
        // Two bits select each text, so the four entries of a table cover every index. A
        // configuration word of 0x85C0 gives 2 for the response time, "50us", and 0 for the packet
        // size, "12 bytes".
        std::printf("\tDRQ response: %s\n\tPacket size: %s\n",
                    packed_list_item(DRQ, (r[W_CONFIG] >> 5) & 3),
                    packed_list_item(PACKET, r[W_CONFIG] & 3));
        // Geometry and sector counts are left out for ATAPI devices.
        return;
    }
    // The individual configuration bits are spelled out just for drives rated as version 1.
    if (r.major == 1) {
        for (unsigned b = 1; b <= 14; ++b)
            if (r.bit(W_CONFIG, b))
                std::printf("\t%s\n", packed_list_item(CONFIG_NAMES, b - 1));
    }
    print_chs_and_sizes(r);
}

// Prints what the drive can do beyond its transfer modes. Most lines depend on r.atapi or r.major,
// so both must be settled first.
void print_capabilities(const report& r) {
    std::fputs("Capabilities:\n\t", stdout);
    if (r.atapi) {
        if (r[W_CAPABILITY] & CAP_QUEUING)
            std::fputs("Cmd queuing, ", stdout);
        if (r[W_CAPABILITY] & CAP_OVERLAP)
            std::fputs("Cmd overlap, ", stdout);
    }
    if (r[W_CAPABILITY] & CAP_LBA)
        std::fputs("LBA, ", stdout);
    // Selects the wording for the oldest disks, which get a buffer type here and a double-word IO
    // line further down instead of the IORDY flags.
    const bool ata1 = r.major == 1 && !r.atapi;
    if (ata1) {
        const unsigned type = r[W_BUFFER_TYPE];
        std::printf("no IORDY\n\tBuffer type: %04x: %s%s\n", type,
                    type < 2 ? "single port, single-sector" : "dual port, multi-sector",
                    type > 2 ? " with read caching ability" : "");
    } else {
        std::printf("IORDY%s(can%s be disabled)\n", r[W_CAPABILITY] & CAP_IORDY ? "" : "(may be)",
                    r[W_CAPABILITY] & CAP_IORDY_OFF ? "" : "not");
    }
    if (r.major < 5) {
        // The word counts units of half a kilobyte, and the remainder becomes the decimal: 3
        // prints "1.5kB".
        std::printf("\tBuffer size: %u.%ukB\n", r[W_BUFFER_SIZE] / 2, r[W_BUFFER_SIZE] % 2 * 5);
        std::printf("\tbytes avail on r/w long: %u\n", r[W_ECC_BYTES]);
    }
    // The field holds the depth less one, so 0 means a depth of 1 and 31 a depth of 32.
    if (r.atapi && r.major >= 4)
        std::printf("\tQueue depth: %u\n", (r[W_QUEUE_DEPTH] & 0x1F) + 1);
    if (ata1)
        std::printf("\tCan%s perform double-word IO\n", r[W_DWORD_IO] & 1 ? "" : "not");
    std::printf("\tStandby timer values: spec'd by %s",
                r[W_CAPABILITY] & CAP_STANDBY_STANDARD ? "standard" : "vendor");
    if (r.valid(W_CAPABILITY2))
        std::printf(", %s device specific minimum\n", r.bit(W_CAPABILITY2, 0) ? "with" : "no");
    else
        std::putchar('\n');
    if (!r.atapi) {
        std::fputs("\tR/W multiple sector transfer: ", stdout);
        // The low byte is the largest block the drive accepts; zero means it has no multiple
        // sector transfer. The current setting has its own valid bit, and "?" is printed when that
        // is clear.
        if (r[W_MAX_MULTSECT] & 0xFF) {
            std::printf("Max = %u\tCurrent = ", r[W_MAX_MULTSECT] & 0xFF);
            if (r[WORD_CURRENT_MULTSECT] & MULTSECT_VALID)
                std::printf("%u\n", r[WORD_CURRENT_MULTSECT] & 0xFF);
            else
                std::puts("?");
        } else {
            std::puts("not supported");
        }
    }
    if (r.valid(W_COMMANDS2) && (r[W_COMMANDS2] & FEATURE_APM)) {
        std::fputs("\tAdvancedPM level: ", stdout);
        // The level is in the low byte and counts just when the high byte is 0x40: 0x4080 prints
        // "128 (0x80)". Otherwise the whole word is shown in hex.
        if ((r[W_APM] >> 8) == APM_VALID_HIGH)
            std::printf("%u (0x%x)\n", r[W_APM] & 0xFF, r[W_APM] & 0xFF);
        else
            std::printf("unknown setting (0x%04x)\n", r[W_APM]);
    }
    // One word holds two values, the recommended one in the high byte and the current one in the
    // low byte.
    if (r.major >= 6 && r.valid(W_COMMANDS2) && (r[W_COMMANDS2] & FEATURE_ACOUSTIC))
        std::printf("\tRecommended acoustic management value: %u, current value: %u\n",
                    r[W_ACOUSTIC] >> 8, r[W_ACOUSTIC] & 0xFF);
    if (r.atapi) {
        if (r[W_CAPABILITY] & CAP_ATAPI_RESET)
            std::puts("\tATA sw reset required");
        if (r[W_RELEASE_TIME] || r[W_SERVICE_TIME]) {
            std::fputs("\tOverlap support:", stdout);
            if (r[W_RELEASE_TIME])
                std::printf(" %uus to release bus.", r[W_RELEASE_TIME]);
            if (r[W_SERVICE_TIME])
                std::printf(" %uus to clear BSY after SERVICE cmd.", r[W_SERVICE_TIME]);
            std::putchar('\n');
        }
    }
}

void print_transfer_modes(const report& r) {
    std::fputs("\tDMA: ", stdout);
    if (!(r[W_CAPABILITY] & CAP_DMA)) {
        std::puts("not supported");
    } else {
        // Some drives leave both mode words empty and give a single mode number in the high byte
        // of the older timing word: 0x0200 prints "sdma2".
        if (r[W_SINGLE_DMA] == 0 && r[W_MULTI_DMA] == 0 && (r[W_DMA_TIMING] >> 8))
            std::printf(" sdma%u\n", r[W_DMA_TIMING] >> 8);
        else if (print_dma_modes(r, r[W_VALID] & VALID_ULTRA) > 1)
            std::fputs("(?)", stdout);
        std::putchar('\n');
        if (r.atapi && (r[W_CAPABILITY] & CAP_INTERLEAVED))
            std::puts("\t\tInterleaved DMA support");
        if ((r[W_VALID] & VALID_CYCLES) && (r[W_DMA_MIN_CYCLE] || r[W_DMA_CYCLE])) {
            std::fputs("\t\tCycle time:", stdout);
            if (r[W_DMA_MIN_CYCLE])
                std::printf(" min=%uns", r[W_DMA_MIN_CYCLE]);
            if (r[W_DMA_CYCLE])
                std::printf(" recommended=%uns", r[W_DMA_CYCLE]);
            std::putchar('\n');
        }
    }
    std::fputs("\tPIO: ", stdout);
    const unsigned pio = r[W_PIO_TIMING] >> 8;
    // If the advanced word applies, modes 0 to 2 are taken for granted and its two lowest bits add
    // modes 3 and 4: a low byte of 0x03 lists pio0 to pio4.
    if ((r[W_VALID] & VALID_CYCLES) && (r[W_ADVANCED_PIO] & 0xFF)) {
        for (unsigned mode = 0; mode < ADVANCED_PIO_FIRST; ++mode)
            std::printf("pio%u ", mode);
        for (unsigned b = 0; b < ADVANCED_PIO_BITS; ++b)
            if (r.bit(W_ADVANCED_PIO, b))
                std::printf("pio%u ", ADVANCED_PIO_FIRST + b);
    } else if (pio <= PIO_NUMBER_LIMIT) {
        for (unsigned mode = 0; mode <= pio; ++mode)
            std::printf("pio%u ", mode);
    } else {
        std::fputs("unknown", stdout);
    }
    std::putchar('\n');
    // The two times are printed independently, and a zero word means that time was not given.
    if ((r[W_VALID] & VALID_CYCLES) && (r[W_PIO_CYCLE] || r[W_PIO_IORDY_CYCLE])) {
        std::fputs("\t\tCycle time:", stdout);
        if (r[W_PIO_CYCLE])
            std::printf(" no flow control=%uns", r[W_PIO_CYCLE]);
        if (r[W_PIO_IORDY_CYCLE])
            std::printf("  IORDY flow control=%uns", r[W_PIO_IORDY_CYCLE]);
        std::putchar('\n');
    }
}

void print_features(const report& r) {
    // Word 83 carries the mark that vouches for these words. Without it the whole section is left
    // out.
    if (!r.valid(W_COMMANDS2))
        return;
    std::puts("Commands/features:\n\tEnabled\tSupported:");
    // Word 84 has a mark of its own; if it is missing, the loop stops after words 82 and 83.
    const unsigned words = r.valid(W_COMMANDS3) ? FEATURE_WORDS : FEATURE_WORDS - 1;
    for (unsigned w = 0; w < words; ++w) {
        for (unsigned b = 16; b-- > 0;) {
            // For word 83 and bit 3 the position is 16 + 15 - 3 = 28, the power management entry.
            // The matching enabled bit sits three words further on, in word 86 at the same bit.
            const char* name = packed_list_item(FEATURE_NAMES, static_cast<int>(w * 16 + 15 - b));
            if (*name && r.bit(W_COMMANDS1 + w, b))
                std::printf("\t%s\t%s\n", r.bit(W_ENABLED1 + w, b) ? "   *" : "", name);
        }
    }
    // This feature is also reported in a word of its own, where the value 1 in the two low bits
    // means supported. Its text is borrowed from the table above.
    if ((r[W_STATUS_NOTIFICATION] & 3) == 1)
        std::printf("\t%s supported\n", packed_list_item(FEATURE_NAMES, NOTIFICATION_NAME));
}

void print_security(const report& r) {
    // The section is for disks, and is skipped if the security word and both erase times are zero.
    if (r.atapi || !(r[W_SECURITY] || r[W_ERASE_TIME] || r[W_ENHANCED_ERASE_TIME]))
        return;
    std::puts("Security:");
    if (r.set_and_sane(W_MASTER_PASSWORD))
        std::printf("\tMaster password revision code = %u\n", r[W_MASTER_PASSWORD]);
    // Clear bits are printed too, with "not" in the first column, so the list has the same six
    // lines for each drive.
    for (unsigned b = 0; b < SECURITY_BITS; ++b)
        std::printf("\t%s\t%s\n", r.bit(W_SECURITY, b) ? "" : "not",
                    packed_list_item(SECURITY_NAMES, static_cast<int>(b)));
    std::printf("\tSecurity level %s\n", r[W_SECURITY] & SECURITY_MAXIMUM ? "maximum" : "high");
    if (r[W_ERASE_TIME] || r[W_ENHANCED_ERASE_TIME]) {
        std::putchar('\t');
        for (const unsigned w : {unsigned{W_ERASE_TIME}, unsigned{W_ENHANCED_ERASE_TIME}}) {
            if (!r[w])
                continue;
            // The erase time is stored in units of two minutes, so 30 prints 60min. The value 255
            // is a special case and prints 508min, where doubling would give 510.
            const unsigned minutes = r[w] == ERASE_TIME_LONG ? ERASE_MINUTES_LONG : r[w] * 2;
            std::printf("%umin for %sSECURITY ERASE UNIT. ", minutes,
                        w == W_ENHANCED_ERASE_TIME ? "ENHANCED " : "");
        }
        std::putchar('\n');
    }
}

// Prints the closing sections, each under its own check: the reset result needs its mark, the
// power mode its valid bit and version 5, and the checksum its signature.
void print_reset_and_power(const report& r) {
    const std::uint16_t reset = r[W_RESET_RESULT];
    if (r.valid(W_RESET_RESULT)) {
        // Bit 8 tells which device answered and so which pair of bits explains its number: bits 9
        // and 10 for device 1, bits 1 and 2 for device 0. For example 0x6003 is device 0, and (3
        // >> 1) & 3 = 1 means that the jumper set it.
        const bool second = reset & RESET_DEVICE1;
        const unsigned how = second ? (reset >> 9) & 3 : (reset >> 1) & 3;
        std::printf("HW reset results:\n\tCBLID- %s Vih\n\tDevice num = %i%s\n",
                    reset & RESET_CBLID ? "above" : "below", second ? 1 : 0,
                    how == 1   ? " determined by the jumper"
                    : how == 2 ? " determined by CSEL"
                               : "");
    }
    // A value of 0xA1F4 has the valid and required bits set and the disabled bit clear. It prints
    // "enabled and required by some commands" and a current of 0x1F4, or 500ma.
    if (r.major >= 5 && (r[W_CFA_POWER] & CFA_VALID)) {
        std::printf("CFA power mode 1:\n\t%s%s\n",
                    r[W_CFA_POWER] & CFA_DISABLED ? "disabled" : "enabled",
                    r[W_CFA_POWER] & CFA_REQUIRED ? " and required by some commands" : "");
        std::printf("\tMaximum current = %uma\n", r[W_CFA_POWER] & CFA_CURRENT_MASK);
    }
    if ((r[W_INTEGRITY] & 0xFF) == INTEGRITY_SIGNATURE) {
        unsigned sum = 0;
        // The sum runs over both bytes of each word, the signature and the checksum byte included.
        // The block is correct if the low eight bits come out as zero.
        for (const std::uint16_t w : r.id.word)
            sum += (w & 0xFF) + (w >> 8);
        std::printf("Checksum: %scorrect\n", sum & 0xFF ? "in" : "");
    }
}

// Prints the mode lines of the brief report. It sets marked if it prints a star and otherwise
// leaves it alone, so the caller knows whether to explain the star.
void print_modes_brief(const report& r, bool& marked) {
    std::fputs("\n PIO modes:  ", stdout);
    const unsigned pio = r[W_PIO_TIMING] >> 8;
    // The basic modes stop at 2 even if the timing word gives a higher number; modes 3 and 4 are
    // taken from the advanced word below.
    for (unsigned mode = 0; mode <= pio && mode <= BRIEF_PIO_MODES; ++mode)
        std::printf("pio%u ", mode);
    if (r[W_VALID] & VALID_CYCLES)
        for (unsigned b = 0; b < ADVANCED_PIO_BITS; ++b)
            if (r.bit(W_ADVANCED_PIO, b))
                std::printf("pio%u ", ADVANCED_PIO_FIRST + b);
    std::fputs("\n DMA modes:  ", stdout);
    marked |= print_dma_modes(r, false) > 0;
    if (r[W_VALID] & VALID_ULTRA) {
        std::fputs("\n UDMA modes: ", stdout);
        for (unsigned mode = 0; mode < 8; ++mode) {
            if (!r.bit(W_ULTRA_DMA, mode))
                continue;
            const bool active = r.bit(W_ULTRA_DMA, mode + 8);
            marked |= active;
            std::printf(active ? "*udma%u " : "udma%u ", mode);
        }
    }
}

} // namespace

// Stores the block in two forms: as words decoded from little-endian order, whatever the byte
// order of the host, and as the untouched bytes, from which the brief report takes its text
// fields. The fixed extent of the span makes the length part of the type.
identify_block identify_from_bytes(std::span<const std::uint8_t, IDENTIFY_BYTES> bytes) {
    identify_block id;
    byte_reader reader(bytes);
    for (std::uint16_t& w : id.word)
        w = reader.le16();
    std::copy(bytes.begin(), bytes.end(), id.raw.begin());
    return id;
}

void print_identify_brief(const identify_block& id) {
    const report r{id};
    // Two bytes per word, so the model text at word 27 starts at byte 54. The fields need not end
    // in a zero byte; the precisions 40, 8 and 20 in the format stop the output at the end of each
    // field.
    const auto text = [&](unsigned word) {
        return reinterpret_cast<const char*>(id.raw.data() + word * 2);
    };
    std::printf("\n Model=%.40s, FwRev=%.8s, SerialNo=%.20s\n Config={", text(W_MODEL),
                text(W_FIRMWARE), text(W_SERIAL));
    for (unsigned b = 1; b < 16; ++b)
        if (r.bit(W_CONFIG, b))
            std::printf(" %s", packed_list_item(BRIEF_CONFIG_NAMES, static_cast<int>(b - 1)));
    // Types without a name of their own fall back to entry 0, "unknown", while the number printed
    // beside it stays as the drive gave it.
    const unsigned type = r[W_BUFFER_TYPE];
    std::printf(
        " }\n RawCHS=%u/%u/%u, TrkSize=%u, SectSize=%u, ECCbytes=%u\n"
        " BuffType=(%u) %s, BuffSize=%ukB, MaxMultSect=%u",
        r[W_CYLINDERS], r[W_HEADS], r[W_SECTORS], r[W_TRACK_BYTES], r[W_SECTOR_BYTES],
        r[W_ECC_BYTES], type,
        packed_list_item(BUFFER_TYPE_NAMES, type < BUFFER_TYPES ? static_cast<int>(type) : 0),
        r[W_BUFFER_SIZE] / 2, r[W_MAX_MULTSECT] & 0xFF);
    if (r[W_MAX_MULTSECT] & 0xFF) {
        const unsigned current = r[WORD_CURRENT_MULTSECT];
        std::fputs(", MultSect=", stdout);
        // Without the valid bit the number is put between question marks; with it, zero means that
        // the feature is switched off.
        if (!(current & MULTSECT_VALID))
            std::printf("?%u?", current & 0xFF);
        else if ((current & 0xFF) == 0)
            std::fputs("off", stdout);
        else
            std::printf("%u", current & 0xFF);
    }
    const bool lba = r.bit(W_CAPABILITY, 9);
    std::printf("\n%s CurCHS=%u/%u/%u, CurSects=%lu, LBA=%s",
                r[W_VALID] & VALID_CURRENT_CHS ? "" : " (maybe):", r[W_CUR_CYLINDERS],
                r[W_CUR_HEADS], r[W_CUR_SECTORS],
                static_cast<unsigned long>(r.dword(W_CUR_CAPACITY)), lba ? "yes" : "no");
    if (lba)
        std::printf(", LBAsects=%u", r.dword(W_LBA_SECTORS));
    std::printf("\n IORDY=%s", !(r[W_CAPABILITY] & CAP_IORDY)    ? "no"
                               : r[W_CAPABILITY] & CAP_IORDY_OFF ? "on/off"
                                                                 : "yes");
    // The cycle times follow one validity bit, and the DMA pair also needs the DMA capability.
    if (r[W_VALID] & VALID_CYCLES) {
        std::printf(", tPIO={min:%u,w/IORDY:%u}", r[W_PIO_CYCLE], r[W_PIO_IORDY_CYCLE]);
        if (r[W_CAPABILITY] & CAP_DMA)
            std::printf(", tDMA={min:%u,rec:%u}", r[W_DMA_MIN_CYCLE], r[W_DMA_CYCLE]);
    }
    bool marked = false;
    print_modes_brief(r, marked);
    const bool apm = r[W_COMMANDS2] & FEATURE_APM;
    std::printf("\n AdvancedPM=%s", apm ? "yes" : "no");
    if (apm) {
        // The enabled bit is checked first, since the level means nothing while the feature is
        // off. After that, 0x4080 prints "mode=0x80 (128)", and a high byte other than 0x40 gives
        // "unknown setting".
        if (!(r[W_ENABLED2] & FEATURE_APM))
            std::fputs(": disabled (255)", stdout);
        else if ((r[W_APM] >> 8) != APM_VALID_HIGH)
            std::fputs(": unknown setting", stdout);
        else
            std::printf(": mode=0x%02X (%u)", r[W_APM] & 0xFF, r[W_APM] & 0xFF);
    }
    if (r[W_COMMANDS1] & FEATURE_WRITE_CACHE)
        std::printf(" WriteCache=%s", r[W_ENABLED1] & FEATURE_WRITE_CACHE ? "enabled" : "disabled");
    if (marked)
        std::fputs("\n\n * current active mode\n", stdout);
    const unsigned minor = r[W_MINOR];
    // Here zero is allowed and prints "Unspecified"; values beyond the end of the table print
    // "unknown".
    std::printf("\n Drive conforms to: %s: ",
                minor <= STANDARDS ? packed_list_item(STANDARD_NAMES, static_cast<int>(minor))
                                   : "unknown");
    for (unsigned b = 1; b <= HIGHEST_MAJOR; ++b)
        if (r.set_and_sane(W_MAJOR) && r.bit(W_MAJOR, b))
            std::printf(" ATA/ATAPI-%u", b);
    std::putchar('\n');
}

// Runs the sections in a fixed order over one report. The first call settles the device type and
// print_standards the version; the sections after them read both, so these calls cannot be moved
// behind the rest.
void print_identify_full(const identify_block& id) {
    report r{id};
    std::putchar('\n');
    print_device_kind(r);
    // The last argument counts words, not characters: 20 words hold a model name of up to 40
    // characters.
    print_text_field(r, "Model Number:", W_MODEL, 20);
    print_text_field(r, "Serial Number:", W_SERIAL, 10);
    print_text_field(r, "Firmware Revision:", W_FIRMWARE, 4);
    print_text_field(r, "Media Serial Num:", W_MEDIA_SERIAL, 20);
    print_text_field(r, "Media Manufacturer:", W_MEDIA_MAKER, 10);
    print_standards(r);
    print_configuration(r);
    print_capabilities(r);
    print_transfer_modes(r);
    print_features(r);
    print_security(r);
    print_reset_and_power(r);
}
