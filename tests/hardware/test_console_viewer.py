"""conspy on the emulated VGA console, in one guest boot: the dump of a
real console, devices made on request, keys typed into the console, which
-v must not do, and the shell that -s starts there and the keys drive.
conspy runs on a pseudo-terminal that script opens, fed from a pipe."""

from guest import Guest

SCRIPT = r"""
step() { echo "== $*"; "$@" 2>&1; echo "status $?"; }
# shown TEXT: waits until the viewer's output holds TEXT.
shown() { while ! grep -q "$1" /tmp/view; do sleep 0.1; done; }
# keys KEYS OPTIONS: runs conspy on tty2, types KEYS, waits for two
# refreshes after them, then ends it with three Escapes.
keys() {
    : > /tmp/view
    { shown 'first'; printf "$1"; printf 'mark1' > /dev/tty2; shown mark1
      printf 'mark2\n' > /dev/tty2; shown mark2; printf '\033\033\033'; } |
        timeout 60 script -q -c "conspy -n $2 2" /tmp/view > /dev/null
    echo "conspy $2 ended $?"
}
mkdir -p /dev/pts; /guest/helper mount devpts /dev/pts devpts
printf '\033[H\033[Jfirst line\nsecond\033[1;33m line\n' > /dev/tty2
conspy -n -d 2 > /tmp/dump; echo "status $?"
head -2 /tmp/dump; wc -l < /tmp/dump
conspy -d -y 1 2 | head -1 | cut -c1-40 | od -An -c
step conspy -d 9
rm /dev/vcsa2
conspy -c -v -n -d 2 > /tmp/dump; echo "status $?"
head -1 /tmp/dump
ls -l /dev/vcsa2 | sed 's/.*\(7, *130\).*/\1/'

head -n 1 < /dev/tty2 > /tmp/typed & reader=$!
keys 'held\r' -v
keys 'typed\r'
wait $reader
cat /tmp/typed

# -s: the user's shell on the console, typed at through the viewer.
: > /tmp/view
{ shown 'shell>'; printf 'echo $$ > /tmp/shell; tty; echo ran-$((6 * 7))\r'; shown 'ran-42'
  printf '\033\033\033'; } | PS1='shell> ' timeout 60 script -q -c "conspy -n -s 2" /tmp/view > /dev/null
echo "conspy -s ended $?"
conspy -n -d 2 | grep -x -e /dev/tty2 -e ran-42
pid=$(cat /tmp/shell)
{ read started; read ignored; } < /tmp/started
echo "$started"
[ $((0x$ignored & 1)) = 1 ] && echo "hangups ignored"
tail -n +3 /tmp/started | tr '\n' ' '; echo
set -- $(cat /proc/$pid/stat)
[ "$6" = $pid ] && echo "leads its session"
[ "$7" = $((4 * 256 + 2)) ] && echo "tty2 is its terminal"
[ "$8" = $pid ] && echo "in the foreground"
kill -9 $pid
"""

EXPECTED = """\
status 0
first line
second line
24
 033   [   0   ;   3   7   ;   4   0   m   s   e   c   o   n   d
 033   [   1   ;   3   3   m       l   i   n   e 033   [   0   ;
   3   7   ;   4   0   m          \\n
== conspy -d 9
conspy: can't open '/dev/vcsa9': No such file or directory
status 1
status 0
first line
7, 130
conspy -v ended 0
conspy  ended 0
typed
conspy -s ended 0
/dev/tty2
ran-42
/etc/console-shell -i
hangups ignored
icrnl -imaxbel onlcr tab3 echo 
leads its session
tty2 is its terminal
in the foreground
"""


def test_console_viewer_in_the_guest(tmp_path):
    guest = Guest(tmp_path)
    guest.machine_arguments += ["-vga", "std"]
    # The shell of -s comes from the user's entry: it notes how it was
    # started (an interactive ash takes hangups back), then becomes ash.
    guest.add_file("/etc/passwd", "root:x:0:0:root:/root:/etc/console-shell\n")
    guest.add_file("/etc/console-shell", "#!/bin/sh\n"
                   "{ echo \"$0 $*\"; sed -n 's/^SigIgn:\\t*//p' /proc/$$/status\n"
                   "  stty -a | tr ' ' '\\n' | grep -x -e echo -e onlcr -e tab3 -e icrnl -e -imaxbel\n"
                   "} > /tmp/started\n"
                   "exec /bin/ash -i\n", 0o755)
    result = guest.boot(SCRIPT)
    assert result.status == 0, result
    assert result.output == EXPECTED
