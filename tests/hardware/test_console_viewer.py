"""conspy on the emulated VGA console, in one guest boot: the dump of a
real console, devices made on request, and keys typed into the console,
which -v must not do. conspy runs on a pseudo-terminal that script opens,
fed from a pipe."""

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
"""


def test_console_viewer_in_the_guest(tmp_path):
    guest = Guest(tmp_path)
    guest.machine_arguments += ["-vga", "std"]
    result = guest.boot(SCRIPT)
    assert result.status == 0, result
    assert result.output == EXPECTED
