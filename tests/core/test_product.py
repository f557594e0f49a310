import os
import stat

import pytest

from cases import case, cases, contains
from sandbox import installed_names, korvane_binary

BANNER = "Korvane v1.32.0 (2020-10-12 23:47:18 UTC)"
HELP_HEAD = (BANNER + " multi-call binary.\n"
             "\n"
             "Usage: korvane [function [arguments]...]\n"
             "   or: korvane --list[-full]\n"
             "   or: korvane --show SCRIPT\n"
             "   or: korvane --install [-s] [DIR]\n"
             "   or: function [arguments]...\n"
             "\n"
             "\tKorvane holds the commands of a small Linux system in one file.\n"
             "\tRun one as korvane NAME, or through a link that bears its name.\n"
             "\n"
             "Currently defined functions:\n")
NOLOGIN = ("cat /etc/nologin.txt 2>/dev/null || echo This account is not available\n"
           "sleep 5\n"
           "exit 1\n")


def applet_names(sandbox):
    return sandbox.run("korvane --list").stdout.splitlines()


def name_columns(names, width):
    """The applet names as the help screen lays them out for a terminal of width columns."""
    out, column = "", 0
    for name in names:
        if width - 1 - (len(name) + 2) <= column:
            out += ",\n\t"
            column = 6
        elif column == 0:
            out += "\t"
            column = 6
        else:
            out += ", "
        column += len(name) + 2
        out += name
    return out + "\n"


@pytest.mark.parametrize("command, width", [
    ("korvane", 80), ("korvane --help", 80), ("korvane --help", 20), ("korvane", 200),
    ("korvane-static", 80),
])
def test_help_screen_goes_to_standard_output(sandbox, command, width):
    sandbox.link("bin/korvane-static")
    env = {} if width == 80 else {"COLUMNS": str(width)}
    result = sandbox.run(command, env=env)
    assert result.stdout == HELP_HEAD + name_columns(applet_names(sandbox), width)
    assert result.stderr == ""
    assert result.status == 0


def test_list_holds_every_applet_in_byte_order(sandbox):
    names = applet_names(sandbox)
    assert "cat" in names and "true" in names
    assert names == sorted(names, key=lambda n: n.encode())
    full = sandbox.run("korvane --list-full").stdout.splitlines()
    assert [line.rpartition("/")[2] for line in full] == names
    assert "bin/cat" in full
    # Any longer word that begins with --list lists with directories.
    assert sandbox.run("korvane --listing").stdout.splitlines() == full


# Where each command is installed, by directory ("" is the root). A command
# that is not built yet is in no listing; every one that is must be listed in
# its own directory.
INSTALL_DIRECTORIES = {
    "": """
        linuxrc
    """,
    "bin": """
        arch ash base64 cat chattr chgrp chmod chown conspy cp cpio cttyhack date dd df dmesg
        dnsdomainname dumpkmap echo ed egrep false fatattr fdflush fgrep fsync getopt grep
        gunzip gzip hostname ionice iostat ipcalc kbd_mode kill link linux32 linux64 ln login ls
        lsattr lzop makemime mkdir mknod mktemp more mount mountpoint mpstat mt mv netstat nice
        nuke pidof ping ping6 pipe_progress printenv ps pwd reformime resume rev rm rmdir rpm
        run-parts scriptreplay sed setarch setpriv setserial sh sleep stat stty su sync tar
        touch true umount uname usleep vesh vi watch zcat
    """,
    "sbin": """
        acpid adjtimex arp blkid blockdev bootchartd depmod devmem fbsplash fdisk findfs
        freeramdisk fsck fsck.minix fstrim getty halt hdparm hwclock ifconfig ifdown ifenslave
        ifup init insmod ip ipaddr iplink ipneigh iproute iprule iptunnel klogd loadkmap logread
        losetup lsmod makedevs mdev mkdosfs mke2fs mkfs.ext2 mkfs.minix mkfs.vfat mkswap modinfo
        modprobe nameif pivot_root poweroff raidautorun reboot rmmod route run-init runlevel
        setconsole slattach start-stop-daemon sulogin swapoff swapon switch_root sysctl syslogd
        tc tunctl uevent varelc vconfig watchdog zcip
    """,
    "usr/bin": """
        [ [[ ar awk basename bc beep blkdiscard bunzip2 bzcat bzip2 cal chpst chrt chvt cksum
        clear cmp comm crontab cryptpw cut dc deallocvt diff dirname dos2unix dpkg dpkg-deb du
        dumpleases eject env envdir envuidgid expand expr factor fallocate fgconsole find flock
        fold free ftpget ftpput fuser groups hd head hexdump hexedit hostid id install ipcrm
        ipcs killall last less logger logname lpq lpr lsof lspci lsscsi lsusb lzcat lzma man
        md5sum mesg microcom mkfifo mkpasswd nc nl nmeter nohup nproc nsenter nslookup od openvt
        passwd paste patch pgrep pkill pmap printf pscan pstree pwdx readlink realpath renice
        reset resize rpm2cpio runsv runsvdir rx script seq setfattr setkeycodes setsid setuidgid
        sha1sum sha256sum sha3sum sha512sum showkey shred shuf smemcap softlimit sort split
        ssl_client strings sum sv svc svok tac tail taskset tcpsvd tee telnet test tftp time
        timeout top tr traceroute traceroute6 truncate ts tty ttysize udpsvd unexpand uniq
        unix2dos unlink unlzma unshare unxz unzip uptime users uudecode uuencode varelc6 vlock
        volname w wall wc wget which who whoami whois xargs xxd xz xzcat yes
    """,
    "usr/sbin": """
        add-shell addgroup adduser arping brctl chat chpasswd chroot crond delgroup deluser
        dhcprelay dnsd ether-wake fakeidentd fbset fdformat fsfreeze ftpd httpd i2cdetect
        i2cdump i2cget i2cset i2ctransfer ifplugd inetd killall5 loadfont lpd mim nanddump
        nandwrite nbd-client nologin ntpd partprobe popmaildir powertop rdate rdev readahead
        readprofile remove-shell rtcwake sendmail setfont setlogcons svlogd telnetd tftpd
        ubiattach ubidetach ubimkvol ubirename ubirmvol ubirsvol ubiupdatevol vareld
    """,
}


def test_every_command_is_listed_in_its_install_directory():
    expected = {name: directory for directory, names in INSTALL_DIRECTORIES.items()
                for name in names.split()}
    listed = dict((name, directory) for directory, name in installed_names(korvane_binary()))
    assert not set(listed) - set(expected), "commands missing from the table"
    assert {name: expected[name] for name in listed} == listed


@cases(
    case("--show without a script", "korvane --show", status=1,
         stderr="korvane: --show requires an argument\n"),
    case("--show with an applet that is no script", "korvane --show cat", status=1,
         stderr="korvane: script 'cat' not found\n"),
    case("--show nologin prints the script", "korvane --show nologin", stdout=NOLOGIN),
    case("--help with an applet prints its usage", "korvane --help cat",
         stderr=contains(BANNER + " multi-call binary.\n\nUsage: cat [")),
    case("--help with an applet that runs despite it", "korvane --help false", status=1),
    case("--help with no applet", "korvane --help nosuch", status=127,
         stderr="nosuch: applet not found\n"),
    case("an applet's own --help", "cat --help",
         stderr=contains(BANNER + " multi-call binary.\n\nUsage: cat [")),
)
def test_product_options(sandbox, case):
    sandbox.check(case)


@pytest.mark.parametrize("command", ["korvane --show nologin", "korvane --list"])
def test_output_that_cannot_be_written_is_reported(sandbox, command):
    result = sandbox.run(command, stdout_path="/dev/full")
    assert result.status == 1
    # The listing shares standard output with standard error, so only the status shows there.
    if "--show" in command:
        assert result.stderr == "korvane: standard output: No space left on device\n"


def test_mim_runs_its_embedded_script(sandbox):
    """The embedded script, run by our own shell through the mim applet."""
    script = sandbox.run("korvane --show mim").stdout
    assert script.startswith("#!/bin/sh\n")
    missing = sorted({"printf", "["} - set(applet_names(sandbox)))
    if missing:
        pytest.skip("the script needs " + " and ".join(missing) + ", not yet built")

    def mim(*args):
        done = sandbox.run(["mim", *args], cwd="/tmp/mim")
        return done.status, done.stdout

    os.makedirs(sandbox.path("tmp/mim"))
    assert mim()[0] == 1
    sandbox.write("tmp/mim/Mimfile", "build:\n\techo building \"$@\"\n\techo done\n\n"
                  "clean:\n  echo cleaning\n")
    assert mim() == (0, "building\ndone\n")
    assert mim("build", "a", "b") == (0, "building a b\ndone\n")
    assert mim("clean") == (0, "cleaning\n")
    assert mim("other") == (1, "Unknown command other\n")
    sandbox.write("tmp/mim/other.mim", "x:\n\techo from x\n")
    assert mim("-f", "other.mim") == (0, "from x\n")


def test_mim_without_a_mimfile_fails(sandbox):
    os.makedirs(sandbox.path("tmp/mim"))
    result = sandbox.run(["mim"], cwd="/tmp/mim")
    assert result.status == 1
    assert "can't open Mimfile" in result.stderr


def test_nologin_shows_the_text_and_fails(sandbox):
    sandbox.write("etc/nologin.txt", "closed for repairs\n")
    result = sandbox.run(["nologin", "ignored", "arguments"])
    assert (result.status, result.stdout) == (1, "closed for repairs\n")


def linked_names(sandbox, directory):
    return sorted(os.listdir(sandbox.path(directory)))


def test_install_links_every_applet_into_a_directory(sandbox):
    os.makedirs(sandbox.path("tmp/x"))
    sandbox.write("tmp/x/cat", "keep")
    result = sandbox.run("korvane --install /tmp/x")
    assert (result.status, result.stderr) == (0, "")
    names = applet_names(sandbox)
    assert linked_names(sandbox, "tmp/x") == sorted(names)
    program = os.stat(sandbox.path("bin/korvane")).st_ino
    assert os.stat(sandbox.path("tmp/x/true")).st_ino == program
    assert sandbox.read("tmp/x/cat") == b"keep"


def test_install_symbolic_links(sandbox):
    os.makedirs(sandbox.path("tmp/y"))
    result = sandbox.run("/bin/korvane --install -s /tmp/y")
    assert (result.status, result.stderr) == (0, "")
    assert os.readlink(sandbox.path("tmp/y/cat")) == "/bin/korvane"


def test_install_into_each_applets_own_directory(sandbox):
    os.unlink(sandbox.path("bin/cat"))
    os.unlink(sandbox.path("bin/true"))
    result = sandbox.run("/bin/korvane --install")
    assert (result.status, result.stderr) == (0, "")
    program = os.stat(sandbox.path("bin/korvane")).st_ino
    assert os.stat(sandbox.path("bin/cat")).st_ino == program
    assert os.stat(sandbox.path("bin/true")).st_ino == program


def test_install_reports_each_failed_link_and_fails(sandbox):
    result = sandbox.run("korvane --install /tmp/nosuch")
    names = applet_names(sandbox)
    assert result.stderr == "".join(
        f"korvane: /tmp/nosuch/{n}: No such file or directory\n" for n in names)
    assert result.status == 1


NOBODY = (65534, 65534)


def make_setuid(sandbox):
    sandbox.make_private_binary()
    os.chmod(sandbox.path("bin/korvane"), 0o4755)
    assert os.stat(sandbox.path("bin/korvane")).st_mode & stat.S_ISUID


def test_install_through_a_setuid_copy_uses_the_callers_rights(sandbox):
    make_setuid(sandbox)
    os.makedirs(sandbox.path("opt/protected"), mode=0o755)
    result = sandbox.run("/bin/korvane --install -s /opt/protected", user=NOBODY)
    names = applet_names(sandbox)
    assert result.stderr == "".join(
        f"korvane: /opt/protected/{n}: Permission denied\n" for n in names)
    assert result.status == 1
    assert linked_names(sandbox, "opt/protected") == []


def test_a_failed_write_of_the_script_is_reported(sandbox):
    result = sandbox.run("korvane --show nologin", stdout_path="/dev/full")
    assert result.status == 1
    assert result.stderr == "korvane: standard output: No space left on device\n"
