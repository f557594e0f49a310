"""Accounts of a sandbox for the login commands: hashes made by the peer
openssl, homes owned by their users, and a login shell's /etc/profile that
shows who it runs as and ends."""

import os

from peers import run_peer

NOBODY = (65534, 65534)
PASSWORDS = {"root": "rootpw", "alice": "wonderland"}
PROFILE = ('echo "shell $0 as $(id -u):$(id -g) user=$USER home=$HOME in $PWD '
           'term=$TERM keep=$KEEP"\nexit 0\n')


def hash_of(password, method="-6", salt="saltsalt"):
    return run_peer("openssl", "passwd", method, "-salt", salt, password,
                    text=True).stdout.strip()


def make_accounts(sandbox, shells="/bin/sh\n"):
    alice = hash_of(PASSWORDS["alice"])
    root = hash_of(PASSWORDS["root"], "-1", "abc")
    sandbox.write("etc/passwd",
                  "root:x:0:0:root:/root:/bin/sh\n"
                  "alice:x:1000:1000:Alice:/home/alice:/bin/sh\n"
                  f"locked:!{alice}:1001:1001::/home/locked:/bin/sh\n"
                  "slocked:x:1002:1002::/home/slocked:/bin/sh\n"
                  "open::1003:1003::/home/open:/bin/sh\n"
                  "kept:x:1004:1004::/home/kept:/bin/kept-shell\n"
                  "nobody:x:65534:65534:nobody:/home:/bin/false\n")
    sandbox.write("etc/shadow",
                  f"root:{root}:19000:0:99999:7:::\n"
                  f"alice:{alice}:19000:0:99999:7:::\n"
                  f"slocked:!{alice}:19000:0:99999:7:::\n"
                  f"kept:{alice}:19000:0:99999:7:::\n", mode=0o600)
    sandbox.write("etc/group", "root:x:0:\nalice:x:1000:\nnogroup:x:65534:\n")
    sandbox.write("etc/shells", shells)
    sandbox.write("etc/profile", PROFILE)
    sandbox.write("bin/kept-shell", '#!/bin/sh\necho "kept shell [$*]"\n', 0o755)
    for name, uid in (("alice", 1000), ("open", 1003), ("kept", 1004)):
        home = sandbox.path("home", name)
        os.makedirs(home, exist_ok=True)
        os.chown(home, uid, uid)
    sandbox.write("var/run/utmp", b"")
    sandbox.write("var/log/wtmp", b"")


def make_setuid(sandbox):
    sandbox.make_private_binary()
    os.chmod(sandbox.path("bin/korvane"), 0o4755)
