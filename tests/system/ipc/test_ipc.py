"""ipcs and ipcrm on objects that the machine's ipcmk makes in the
sandbox's own IPC namespace; ipcs is read beside the machine's ipcs. Each
test runs one script, since every run has an IPC namespace of its own."""

import re

import pytest

from peers import peer

# The views whose every line the machine's ipcs prints as we do.
SHARED_VIEWS = ["", "-a", "-q", "-m", "-s", "-t", "-m -c", "-s -c", "-q -p", "-s -u"]

MAKE = """\
ipcmk -Q -p 0600 | tr -dc 0-9 > /tmp/queue
ipcmk -M 4096 -p 0640 | tr -dc 0-9 > /tmp/memory
ipcmk -S 3 | tr -dc 0-9 > /tmp/array
peer-setpriv --reuid 1234 --regid 1234 --clear-groups ipcmk -M 100 > /dev/null
Q=$(cat /tmp/queue) M=$(cat /tmp/memory) S=$(cat /tmp/array)
"""


@pytest.fixture
def ipc_sandbox(sandbox):
    sandbox.install(peer("ipcmk"), "ipcmk")
    sandbox.install(peer("ipcs"), "peer-ipcs")
    sandbox.install(peer("setpriv"), "peer-setpriv")
    return sandbox


def run_script(sandbox, script):
    result = sandbox.run(["sh", "-c", MAKE + script], env={"KORVANE_SANDBOX_LIBRARIES": "1"})
    assert "not found" not in result.stderr, result.stderr
    return result


def test_views_agree_with_the_peer(ipc_sandbox):
    script = "".join(
        f"ipcs {view} > /tmp/ours{n}; echo \"status $?\" >> /tmp/ours{n}; "
        f"peer-ipcs {view} > /tmp/peer{n}; echo \"status $?\" >> /tmp/peer{n}\n"
        for n, view in enumerate(SHARED_VIEWS + ["-m -i $M", "-q -i $Q", "-s -i $S"]))
    run_script(ipc_sandbox, script)
    for n, view in enumerate(SHARED_VIEWS + ["-m -i", "-q -i", "-s -i"]):
        ours = ipc_sandbox.read(f"tmp/ours{n}").decode()
        assert ours == ipc_sandbox.read(f"tmp/peer{n}").decode(), view
    default = ipc_sandbox.read("tmp/ours0").decode()
    # The segment of a user without an account shows the uid.
    assert re.search(r"\n0x[0-9a-f]{8} \d+ +1234 +644 +100 ", default)


def test_our_own_banners_and_the_view_precedence(ipc_sandbox):
    result = run_script(ipc_sandbox, """\
ipcs -c -q | head -2
ipcs -m -p | sed -n 2,3p
ipcs -q -u | sed -n 2p
ipcs -t -u > /tmp/a; ipcs -u > /tmp/b; cmp /tmp/a /tmp/b && echo "u wins"
ipcs -c -p > /tmp/a; ipcs -p > /tmp/b; cmp /tmp/a /tmp/b && echo "p wins"
ipcs -s -p | od -c | head -1
ipcs -q -l | sed -n 2,5p
ipcs -i $M -q -m | sed -n 2p
ipcs -i 5; echo "no facility $?"
ipcs -m -i 9999; echo "missing $?"
""")
    assert result.stdout == (
        "\n------ Message Queues: Creators/Owners --------\n"
        "------ Shared Memory Creator/Last-op --------\n"
        "shmid      owner      cpid       lpid      \n"
        "------ Messages: Status --------\n"
        "u wins\np wins\n"
        "0000000  \\n  \\n\n"
        "------ Messages: Limits --------\n"
        "max queues system wide = 32000\n"
        "max size of message (bytes) = 8192\n"
        "default max size of queue (bytes) = 16384\n"
        "Shared memory Segment shmid=0\n"
        "no facility 1\n"
        "missing 1\n")
    assert "Usage: ipcs" in result.stderr
    assert "ipcs: shmctl: Invalid argument\n" in result.stderr


def test_ipcrm_older_form(ipc_sandbox):
    result = run_script(ipc_sandbox, """\
ipcrm; echo "nothing $?"
ipcrm shm 2> /dev/null; echo "no ids $?"
ipcrm shm 2147483648 x; echo "invalid $?"
ipcrm shm $M; echo "removed $?"
ipcrm msg 77; echo "missing $?"
ipcs -m | grep -c 4096
""")
    assert result.stdout == ("nothing 0\nno ids 1\ninvalid 1\n"
                             "resource(s) deleted\nremoved 0\nmissing 1\n0\n")
    assert result.stderr == ("ipcrm: invalid id: 2147483648\nipcrm: invalid id: x\n"
                             "ipcrm: can't remove id 77: Invalid argument\n")


def test_ipcrm_newer_form(ipc_sandbox):
    result = run_script(ipc_sandbox, """\
key() { ipcs "$1" | awk -v id="$2" '$2 == id { print $1 }'; }
QK=$(key -q $Q)
ipcrm -M 0; echo "zero $?"
ipcrm -M 0x10 -M 0x11; echo "unknown keys $?"
ipcrm -Q $QK -s $S; echo "removed $?"
ipcs -q | grep -c "$QK"; ipcs -s | grep -c 0x
ipcrm extra -m $M; echo "operand first $?"
ipcs -m | grep -c 4096
ipcrm -m $M extra; echo "extra $?"
ipcs -m | grep -c 4096
ipcrm -s $S; echo "again $?"
ipcrm -x; echo "unknown option $?"
""")
    assert result.stdout == ("zero 1\nunknown keys 2\nremoved 0\n0\n0\n"
                             "operand first 1\n1\nextra 1\n0\nagain 1\nunknown option 1\n")
    assert result.stderr.startswith("ipcrm: illegal key (0)\n"
                                    "ipcrm: invalid key (0x10)\nipcrm: invalid key (0x11)\n")
    assert result.stderr.count("Usage: ipcrm") == 3  # the stray operands and -x
    assert "ipcrm: invalid id (" in result.stderr


def test_ipcrm_refuses_numbers_that_do_not_fit_and_counts_to_255(ipc_sandbox):
    # Cut to 32 bits, 2^32 would be segment 0 and 2^32 + key the key.
    result = run_script(ipc_sandbox, """\
MK=$(ipcs -m | awk -v id="$M" '$2 == id { print $1 }')
test "$M" = 0 && echo "segment 0"
ipcrm -m 4294967296; echo "big id $?"
ipcrm -M $(printf '0x1%08x' $MK); echo "big key $?"
ipcrm -m 2147483648; echo "above int $?"
ipcs -m | grep -c "^$MK"
set --; i=0; while [ $i -lt 256 ]; do set -- "$@" -M 0x10; i=$((i+1)); done
ipcrm "$@" 2> /dev/null; echo "many $?"
peer-setpriv --reuid 1234 --regid 1234 --clear-groups ipcrm -m $M; echo "not owner $?"
""")
    assert result.stdout == ("segment 0\nbig id 1\nbig key 1\nabove int 1\n1\n"
                             "many 255\nnot owner 1\n")
    assert "ipcrm: invalid id (4294967296)\n" in result.stderr
    assert "ipcrm: invalid key (0x1" in result.stderr
    assert "ipcrm: permission denied for id (0)\n" in result.stderr
