"""vesh: start-up, variables, builtins, traps and jobs."""

from cases import case, cases, contains, matches


@cases(
    case("-c operands are $0 and the parameters", ["vesh", "-c", "echo $0 $1 $#", "a", "b"],
         stdout="a b 1\n"),
    case("-c without operands keeps the shell's name", ["vesh", "-c", "echo $0"], stdout="vesh\n"),
    case("a script and its arguments", ["vesh", "/tmp/s", "x", "y"], files={"tmp/s": "echo $0 $2 $#\n"},
         stdout="/tmp/s y 2\n"),
    case("a script that cannot be opened", ["vesh", "/tmp/nosuch"], status=127,
         stderr="vesh: /tmp/nosuch: No such file or directory\n"),
    case("a script that cannot be read fails", ["vesh", "/tmp"], status=1,
         stderr="vesh: read error: Is a directory\n"),
    case("-s reads standard input with operands as parameters", ["vesh", "-s", "p", "q"],
         stdin="echo $1 $2\n", stdout="p q\n"),
    case("-n parses only", ["vesh", "-n", "-c", "echo no"], stdout=""),
    case("an unknown option is a usage error", ["vesh", "-Z"], status=1, stderr=contains("Usage")),
    case("$- lists the flags", ["vesh", "-e", "-c", "echo $-"], stdout="ec\n"),
    case("VESH_VERSION is fixed and read-only",
         ["vesh", "-c", "echo $VESH_VERSION; unset VESH_VERSION; echo $? $VESH_VERSION; VESH_VERSION=2; echo no"],
         env={"VESH_VERSION": "9"}, status=2, stdout="1.32.0\n1 1.32.0\n",
         stderr="vesh: VESH_VERSION: readonly variable\nvesh: VESH_VERSION: readonly variable\n"),
    case("IFS and PATH are set at start", ["vesh", "-c", "echo \"[$IFS]\"; unset PATH; /bin/vesh -c 'echo $PATH'"],
         env={"IFS": "x"}, stdout="[ \t\n]\n/sbin:/usr/sbin:/bin:/usr/bin\n"),
    case("dynamic names", ["vesh", "-c", "echo $LINENO\necho $LINENO; echo $EPOCHREALTIME $EPOCHSECONDS"],
         stdout=matches(r"^1\n2\n\d+\.\d{6} \d+\n$")),
    case("a stored dynamic name hides the computed one", ["vesh", "-c", "PPID=x; echo $PPID"], stdout="x\n"),
    case("xtrace quotes what needs it", ["vesh", "-x", "-c", "a='b c' echo '' x"],
         stdout=" x\n", stderr="+ a='b c' echo '' x\n"),
)
def test_start_up_and_variables(sandbox, case):
    sandbox.check(case)


@cases(
    case("help lists the builtins with help texts", ["vesh", "-c", "help"],
         stdout=matches(r"^Built-in commands:\n-{18}\n(\S+ +\S.*\n){24}$")),
    case("type", ["vesh", "-c", "f() { :; }; type cd f cat nosuch"], status=1,
         stdout="cd is a shell builtin\nf is a function\ncat is /bin/cat\n",
         stderr="vesh: type: nosuch: not found\n"),
    case("command -v and -V", ["vesh", "-c", "command -v cat; command -V cd; command -v nosuch; echo $?"],
         stdout="/bin/cat\ncd is a shell builtin\n1\n"),
    case("command skips functions", ["vesh", "-c", "cat() { echo fn; }; command cat /tmp/f", ],
         files={"tmp/f": "file\n"}, stdout="file\n"),
    case("export listing can be read back",
         ["vesh", "-c", "export v=\"it's\"; export; l=$(export); unset v; eval \"$l\" 2>/dev/null; echo \"$v\""],
         env={}, stdout=contains("export v='it'\"'\"'s'\n", "\nit's\n")),
    case("export -n takes the mark away", ["vesh", "-c", "export a=1; export -n a; vesh -c 'echo ${a-unset}'; echo $a"],
         stdout="unset\n1\n"),
    case("a bad variable name", ["vesh", "-c", "export 1a=b; echo $?"], stdout="1\n",
         stderr="vesh: '1a=b': bad variable name\n"),
    case("readonly", ["vesh", "-c", "readonly r=1 s; readonly"],
         stdout="readonly VESH_VERSION=1.32.0\nreadonly r=1\nreadonly s=\n"),
    case("local outside a function", ["vesh", "-c", "local x; echo $?"], stdout="1\n",
         stderr="vesh: local: not in a function\n"),
    case("local is empty and hides the outer value", ["vesh", "-c", "x=o; f() { local x; echo \"[$x]\"; x=i; }; f; echo $x"],
         stdout="[]\no\n"),
    case("return outside a function", ["vesh", "-c", "return; echo $?"], stdout="1\n",
         stderr="vesh: return: not in a function or sourced script\n"),
    case("return with a bad argument", ["vesh", "-c", "f() { return x; }; f; echo $?"], stdout="1\n",
         stderr="vesh: return: bad arguments\n"),
    case("break outside a loop", ["vesh", "-c", "break; echo $?"], stdout="0\n",
         stderr="vesh: break: only meaningful in a loop\n"),
    case("break with a bad count", ["vesh", "-c", "for i in 1; do break 0; echo $?; done"],
         stdout="1\n", stderr="vesh: break: bad arguments\n"),
    case("set -o", ["vesh", "-c", "set -o; set -o pipefail; set -o"],
         stdout="set +o pipefail\nset -o pipefail\n"),
    case("set replaces the parameters", ["vesh", "-c", "set -- a b; echo $#; set --; echo $#; set -x +x p; echo $1"],
         stdout="2\n0\np\n"),
    case("set with an invalid option", ["vesh", "-c", "set -q; echo $?"], stdout="1\n",
         stderr="vesh: set: -q: invalid option\n"),
    case("shift", ["vesh", "-c", "shift 2; echo $1 $?; shift 5; echo $? $1; shift x; echo $?", "0", "a", "b", "c"],
         stdout="c 0\n1 c\n1\n", stderr="vesh: Illegal number: x\n"),
    case("eval joins its words", ["vesh", "-c", "eval 'x=1;' 'echo $x'; eval 'exit 3'"], status=3,
         stdout="1\n"),
    case("source with arguments and return", ["vesh", "-c", "set -- o; . /tmp/lib a; echo $? $1"],
         files={"tmp/lib": "echo in $1\nreturn 4\necho no\n"}, stdout="in a\n4 o\n"),
    case("source along PATH, and a missing file", ["vesh", "-c", "PATH=/tmp; . lib; . nolib; echo $?"],
         files={"tmp/lib": "echo found\n"}, stdout="found\n1\n",
         stderr="vesh: nolib: No such file or directory\n"),
    case("source without a file", ["vesh", "-c", ".; echo $?"], stdout="2\n"),
    case("cd and pwd", ["vesh", "-c", "cd /tmp/d; pwd; echo $PWD; cd /nosuch; echo $?; HOME=/; cd; pwd"],
         files={"tmp/d/f": ""}, stdout="/tmp/d\n/tmp/d\n1\n/\n",
         stderr="vesh: cd: /nosuch: No such file or directory\n"),
    case("umask", ["vesh", "-c", "umask 777; umask; umask u=rwx,g=rx; umask; umask 1777; echo $?"],
         stdout="0777\n0027\n1\n", stderr="vesh: umask: invalid mode '1777'\n"),
    case("unset -v and -f", ["vesh", "-c", "x=1; f() { :; }; unset x; unset -f f; echo ${x-gone}; f; unset -vf x"],
         status=1, stdout="gone\n", stderr=contains("can't execute 'f'", "-v and -f are exclusive")),
    case("getopts keeps its place inside a bundle",
         ["vesh", "-c", "while getopts ab:c o; do echo $o ${OPTARG-}; done; echo $OPTIND", "0", "-ac", "-b", "x", "-bY", "rest"],
         stdout="a\nc\nb x\nb Y\n5\n"),
    case("getopts reports an unknown option", ["vesh", "-c", "getopts a o -z; echo $o $?; OPTIND=1; getopts :a o -z; echo $o $OPTARG"],
         stdout="? 0\n? z\n", stderr="vesh: invalid option -- 'z'\n"),
    case("times prints two lines", ["vesh", "-c", "times"],
         stdout=matches(r"^(\d+m\d+\.\d{3}s \d+m\d+\.\d{3}s\n){2}$")),
    case("exec replaces the shell", ["vesh", "-c", "exec cat /tmp/f; echo no"], files={"tmp/f": "c\n"},
         stdout="c\n"),
    case("exec without a command keeps its redirections", ["vesh", "-c", "exec >/tmp/o; echo hidden; cat /tmp/o >&2"],
         stderr="hidden\n"),
    case("exit takes the low byte", ["vesh", "-c", "exit 258"], status=2),
    case("exit with a malformed number", ["vesh", "-c", "exit x"], status=255, stderr=contains("x")),
    case("an external command that is not found", ["vesh", "-c", "nosuch; echo $?"], stdout="127\n",
         stderr="vesh: can't execute 'nosuch': No such file or directory\n"),
    case("a file without execute permission", ["vesh", "-c", "/tmp/f; echo $?"], files={"tmp/f": "x"},
         stdout="126\n", stderr="vesh: can't execute '/tmp/f': Permission denied\n"),
    case("the shell's own PATH is searched", ["vesh", "-c", "PATH=/nowhere; cat /tmp/f; echo $?"],
         files={"tmp/f": "x"}, stdout="127\n", stderr=contains("can't execute 'cat'")),
    case("assignments before a command are its alone", ["vesh", "-c", "x=1 vesh -c 'echo $x'; echo ${x-unset}"],
         stdout="1\nunset\n"),
    case("assignments before a builtin last as long as it runs", ["vesh", "-c", "x=a eval 'echo $x'; echo ${x-unset}"],
         stdout="a\nunset\n"),
)
def test_builtins(sandbox, case):
    sandbox.check(case)


# Arithmetic, read, ulimit and $RANDOM come from the code both shells share.
@cases(
    case("the whole operator set", ["vesh", "-c", "x=3; echo $((1+2*3)) $((2**3**2)) $((-2**2)) $((16#ff)) "
                                                  "$((64#_)) $((5--3)) $((1?2:3)) $((x++)) $x $(( ))"],
         stdout="7 512 4 255 63 8 2 3 4 0\n"),
    case("variables hold expressions and are assigned",
         ["vesh", "-c", "x='y+1'; y=2; echo $((x*2)) $((0 && (z=5))) $z $((y+=3)) $y"],
         stdout="6 0 5 5 5\n"),
    case("substring bounds are expressions", ["vesh", "-c", "s=hello; n=1; echo ${s:n:1+1} ${s:2*2}"],
         stdout="el o\n"),
    case("an evaluator error ends the script", ["vesh", "-c", "echo $((1/0)); echo no"], status=1,
         stderr="vesh: divide by zero\n"),
    case("a variable that names itself", ["vesh", "-c", "x=x; echo $((x))"], status=1,
         stderr="vesh: expression recursion loop detected\n"),
    case("read splits on IFS", ["vesh", "-c", "read x y; echo \"$x|$y\"; IFS=: read p q; echo \"$p|$q\""],
         stdin="a b c\na:b:c:\n", stdout="a|b c\na|b:c:\n"),
    case("read -r, -n and -d, and REPLY", ["vesh", "-c", "read -r x; read -n 2 y; read -d : z; read; "
                                                       "echo \"$x|$y|$z|[$REPLY]\""],
         stdin="a\\b\ncdef:  r  \n", stdout="a\\b|cd|ef|[  r  ]\n"),
    case("read at end of input", ["vesh", "-c", "read x; echo $? $x"], stdin="part", stdout="1 part\n"),
    case("read never consumes past its line", ["vesh", "-c", "read x; cat"], stdin="one\ntwo\n",
         stdout="two\n"),
    case("read's errors", ["vesh", "-c", "read -t 2x v; echo $?; read 1x; echo $?; read -q; echo $?"],
         stdout="1\n1\n2\n", stderr="vesh: invalid timeout\nvesh: read: '1x': not a valid identifier\n"
                                      "vesh: read: -q: invalid option\n"),
    case("ulimit", ["vesh", "-c", "ulimit -a | wc -l; ulimit 1000; ulimit -f; ulimit -n abc; echo $?"],
         stdout="15\n1000\n1\n", stderr="vesh: invalid number 'abc'\n"),
    case("RANDOM varies, and a subshell's differs from the parent's next",
         ["vesh", "-c", "a=$RANDOM; b=$(echo $RANDOM); c=$RANDOM; [ \"$b\" != \"$c\" ] && echo $((a < 32768))"],
         stdout="1\n"),
    case("a stored RANDOM hides the generator", ["vesh", "-c", "RANDOM=5; echo $RANDOM $RANDOM"],
         stdout="5 5\n"),
)
def test_shared_code(sandbox, case):
    sandbox.check(case)


@cases(
    case("test and [", ["vesh", "-c", "[ a = a ] && echo yes; test 1 -lt 0; echo $?"], stdout="yes\n1\n"),
    case("[ without ] fails without ending the shell, reported under the shell's name",
         ["vesh", "-c", "[ 1 = 1; echo $?; [[ 1 ]; echo $?"], stdout="2\n2\n",
         stderr="vesh: missing ]\nvesh: missing ]]\n"),
    case("printf gets copies of the words", ["vesh", "-c", "f=%s-%s; printf \"$f\\n\" a b; printf \"$f\\n\" c d"],
         stdout="a-b\nc-d\n"),
    case("kill with a job signals every process of it",
         ["vesh", "-c", "cat /dev/zero >/dev/null | sleep 100 & kill %1; wait %1; echo $?"],
         stdout="143\n"),
    case("kill with an unknown job", ["vesh", "-c", "kill %3; echo $?"], stdout="1\n",
         stderr="vesh: 3: no such job\n"),
)
def test_applet_builtins(sandbox, case):
    sandbox.check(case)


@cases(
    case("the EXIT trap runs once at the end", ["vesh", "-c", "trap 'echo bye $?' EXIT; echo hi; exit 3"],
         status=3, stdout="hi\nbye 3\n"),
    case("trap listing", ["vesh", "-c", "trap 'echo x' USR1; trap '' 2; trap"],
         stdout="trap -- '' INT\ntrap -- 'echo x' USR1\n"),
    case("invalid signal", ["vesh", "-c", "trap 'x' NOSIG; echo $?"], stdout="1\n",
         stderr="vesh: trap: NOSIG: invalid signal specification\n"),
    case("a single argument is invalid", ["vesh", "-c", "trap x; echo $?"], stdout="1\n",
         stderr="vesh: trap: invalid arguments\n"),
    case("a number first resets the traps", ["vesh", "-c", "trap 'echo x' 10 12; trap 10; trap"],
         stdout="trap -- 'echo x' USR2\n"),
    case("the recursion guard", ["vesh", "-c", "f() { f; }; f"], status=1,
         stderr="vesh: fatal recursion (depth 65281)\n"),
    case("a background job and wait for it", ["vesh", "-c", "(exit 5) & wait $!; echo $?; wait %1; echo $?"],
         stdout="5\n127\n", stderr=contains("no such job")),
    case("waiting for a job collects its processes", ["vesh", "-c", "(exit 4) & p=$!; wait %1; echo $?; wait $p; echo $?"],
         stdout="4\n127\n", stderr=contains("is not a child")),
    case("wait for something that is not a child", ["vesh", "-c", "wait 1; echo $?; wait x; echo $?"],
         stdout="127\n2\n", stderr=contains("pid 1 is not a child", "'x': not a pid")),
    case("a trapped signal runs its text after the command, and $? is kept",
         ["vesh", "-c", "trap 'echo chld $?' CHLD; false; echo after $?"],
         stdout="chld 1\nafter 1\n"),
    # The sandbox reports a death by a signal as 128 + its number.
    case("an untrapped signal ends the shell", ["vesh", "-c", "kill $$; echo no"], status=143),
    case("jobs lists a job that runs", ["vesh", "-c", "sleep 10 & jobs; kill $!"],
         stdout=matches(r"^\[1\] Running +sleep 10\n$")),
)
def test_traps_and_jobs(sandbox, case):
    sandbox.check(case)


# Faults of the first design, mended: each row fails where the fault is.
@cases(
    case("an exported local gives back the variable it hid",
         ["vesh", "-c", "export V=outer; f() { local V=inner; vesh -c 'echo $V'; }; f; vesh -c 'echo $V'"],
         stdout="inner\nouter\n"),
    case("a subshell's exit does not run the parent's EXIT trap",
         ["vesh", "-c", "trap 'echo cleanup' EXIT; (exit 1); echo $?"], stdout="1\ncleanup\n"),
    case("a command substitution drops the parent's traps",
         ["vesh", "-c", "trap 'echo cleanup' EXIT; x=$(echo in); echo $x"], stdout="in\ncleanup\n"),
    case("an empty substitution pattern leaves the value", ["vesh", "-c", "x=abc; echo ${x//$e/r} ${x/$e/r}"],
         stdout="abc abc\n"),
    case("-e spares loop conditions", ["vesh", "-e", "-c", "while false; do :; done; until true; do :; done; "
                                                           "if false; then :; fi; false || true; echo alive; false; echo no"],
         status=1, stdout="alive\n"),
    case("a bare exit takes $?, not an earlier return",
         ["vesh", "-c", "r() { return 0; }; r; false || exit; echo no"], status=1),
    case("a background status outlives a foreground wait",
         ["vesh", "-c", "(exit 7) & p=$!; for i in 1 2 3 4 5 6 7 8; do cat </dev/null; done; wait $p; echo $?"],
         stdout="7\n"),
    case("a trapped signal ends a wait for all with 128 + its number",
         ["vesh", "-c", "trap : USR1; (while kill -USR1 $$ 2>/dev/null; do :; done) & wait; echo $?; kill %1"],
         stdout="138\n"),
    case("an assignment sees the status from before it, and takes its substitution's",
         ["vesh", "-c", "false; x=$?; echo $x; x=$(exit 3); echo $?; false; x=1; echo $?; x=$(false) y=$?; echo $y; "
                        "$(exit 4); echo $?; false; $e; echo $?"],
         stdout="1\n3\n0\n1\n4\n0\n"),
    case("eval sees the status from before it", ["vesh", "-c", "false; eval 'echo $?'; false; eval ''; echo $?"],
         stdout="1\n0\n"),
    case("names that are not identifiers stay out of the listings but reach programs",
         ["vesh", "-c", "export -p; set | cat; vesh -c 'cat /proc/self/environ' | cat -v"],
         env={"a;touch /tmp/x;b": "1", "GOOD": "2"},
         stdout=matches(r"^(?!.*a;touch.*\n.*\n)(?:(?!a;touch).)*export GOOD='2'\n.*GOOD=2\n.*a;touch /tmp/x;b=1")),
)
def test_mended_faults(sandbox, case):
    sandbox.check(case)


# Faults a conformance suite found.
@cases(
    case("a path through a regular file is no directory", ["vesh", "-c", "/tmp/f/x; echo $?"],
         files={"tmp/f": ""}, stdout="2\n", stderr="vesh: can't execute '/tmp/f/x': Not a directory\n"),
    case("umask copies one class to others",
         ["vesh", "-c", "umask 0177; umask g=u; umask; umask 022; umask o=u; umask; umask 0077; umask go+u; umask; "
                        "umask 0; umask a-w,o-r; umask; umask 0777; umask +rx; umask"],
         stdout="0117\n0020\n0000\n0226\n0222\n"),
    case("command -p searches the default path", ["vesh", "-c", "PATH=; command -p cat /tmp/f; command -pv cat"],
         files={"tmp/f": "c\n"}, stdout="c\n/bin/cat\n"),
    case("a function named command is called", ["vesh", "-c", "command() { echo fn $*; }; command x; echo y | command z"],
         stdout="fn x\nfn z\n"),
    case("a subshell's EXIT trap runs inside its redirections",
         ["vesh", "-c", "(trap 'echo bye' EXIT; echo in) >/tmp/o; { trap 'echo pipe' EXIT; } >/tmp/p | cat; "
                        "cat /tmp/o /tmp/p"],
         stdout="in\nbye\npipe\n"),
    case("assigning a read-only variable in arithmetic or by read fails",
         ["vesh", "-c", "readonly r=1; read r <<E\nx\nE\necho $? $r; echo $((r=2)); echo no"],
         status=1, stdout="1 1\n", stderr="vesh: r: readonly variable\nvesh: r: readonly variable\n"),
    case("a plain assignment to a read-only variable ends the script", ["vesh", "-c", "readonly a=1; a=2; echo next"],
         status=2, stderr="vesh: a: readonly variable\n"),
    case("so does one before a command", ["vesh", "-c", "readonly a=1; a=2 cat /dev/null; echo next"],
         status=2, stderr="vesh: a: readonly variable\n"),
    case("a sourced file sees $? from before it; an empty one gives 0",
         ["vesh", "-c", "false; . /tmp/f; false; . /tmp/e; echo $?"], files={"tmp/f": "echo $?\n", "tmp/e": "# none\n"},
         stdout="1\n0\n"),
    case("OPTIND starts at 1", ["vesh", "-c", "echo $OPTIND"], env={"OPTIND": "7"}, stdout="1\n"),
    # The first child ends while the shell waits for the FIFO's reader, who
    # opens it only then.
    case("a signal does not end the open of a redirection",
         ["vesh", "-c", "mkfifo /tmp/p; (until grep -q wait_for_partner /proc/$$/wchan; do :; done) & a=$!; "
                        "(while [ -e /proc/$a ] && ! grep -q ') Z' /proc/$a/stat 2>/dev/null; do :; done; "
                        "[ -e /proc/$a ] && cat /tmp/p >/tmp/got) & "
                        "echo hi >/tmp/p; echo $?; : <>/tmp/p; wait; cat /tmp/got"],
         stdout="0\nhi\n"),
)
def test_suite_faults(sandbox, case):
    sandbox.check(case)
