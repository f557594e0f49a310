"""The benchmark's workloads: each row runs a Korvane command beside the
machine's own tool on the same generated input.

A row is (name, Korvane argv, peer argv, standard input, runs, bar), and
optionally a dict of settings. Argument lists may name a generated input as
{kind} (see make_data), and the standard input is such a kind or None; the
first word of the Korvane argv is an applet name, run through its link. The bar
is the highest ratio to the peer that the row allows, or None where no figure
is set. Settings: "prepare", called with the data paths before every run and
not timed (for commands that change what they work on); "compare": False where
the two outputs differ by design; "compressed": (decoder argv, bar) for a
compressor, whose output is decoded by the peer's decoder instead of compared,
and may be at most bar times the size of the peer's; "output": True sends the
output to a file instead of /dev/null (the peer's grep takes /dev/null for -q
and stops at its first match); "processes": N runs the row with N sleeping
processes beside it; "server": a function called with the data paths that
starts a server on loopback for the row and returns it (a Popen), ended after
the row; "env": variables (formatted like the arguments) that both commands get.
"""

import concurrent.futures
import lzma
import os
import random
import shutil
import socket
import subprocess
import time

MIB = 1 << 20
TEXT_SIZE = 20 * MIB


def write_text(path, sort_lines):
    """Some 20 MiB of lines of words, sorted (with runs of repeats, for uniq)
    when asked, the same every time."""
    chance = random.Random(20)
    words = ["".join(chance.choices("abcdefghijklmnopqrstuvwxyz", k=chance.randint(1, 12)))
             for _ in range(5000)]
    phrases = [" ".join(chance.choices(words, k=chance.randint(0, 14))) for _ in range(60000)]
    lines, size = [], 0
    while size < TEXT_SIZE:
        line = chance.choice(phrases)
        if chance.random() < 0.2:
            line = line.replace(" ", "\t", 2)
        lines.append(line)
        size += len(line) + 1
    if sort_lines:
        lines.sort()
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def make_data(directory):
    """Generates the inputs once and returns their paths by kind."""
    paths = {}
    large = os.path.join(directory, "large.bin")
    if not os.path.exists(large) or os.path.getsize(large) != 256 * MIB:
        with open(large, "wb") as f:
            block = os.urandom(MIB)
            for i in range(256):
                f.write(block[i:] + block[:i])
    paths["large"] = large
    large_base64 = large + ".b64"
    if not os.path.exists(large_base64) or os.path.getmtime(large_base64) < os.path.getmtime(large):
        with open(large_base64 + ".new", "wb") as f:
            subprocess.run(["/usr/bin/base64", large], stdout=f, check=True)
        os.rename(large_base64 + ".new", large_base64)
    paths["large_base64"] = large_base64
    paths.update(make_file_tree(directory))
    paths.update(make_minix_images(directory))
    paths.update(make_texts(directory))
    sorted_text = os.path.join(directory, "sorted.txt")
    if not os.path.exists(sorted_text):
        write_text(sorted_text, True)
    paths["sorted"] = sorted_text
    paths["words"] = make_text(directory)
    paths["numbers"] = make_numbers(directory)
    paths.update(make_diff_pair(directory))
    paths["words_copy"] = os.path.join(directory, "words_copy.txt")
    paths["periodic"] = make_periodic(directory)
    paths["pi_program"] = make_pi_program(directory)
    if os.path.exists("/usr/bin/openssl"):
        paths.update(make_tls_files(directory))
    paths["web_root"] = make_web_root(directory)
    make_huge_file(paths["web_root"])
    paths["tftp_root"] = make_tftp_root(directory)
    paths["volume_image"] = os.path.join(directory, "volume.img")
    # The links to the applets, for a row whose driver runs one by name.
    paths["links"] = os.path.normpath(os.path.join(directory, "..", "..", "links"))
    # The DNS load generator that scripts/bench builds, and dnsd's table.
    paths["dns_load"] = os.path.normpath(os.path.join(directory, "..", "dns_load"))
    paths["dnsd_conf"] = os.path.join(directory, "dnsd.conf")
    # The pager driver that scripts/bench builds, and its text.
    paths["pager_drive"] = os.path.normpath(os.path.join(directory, "..", "pager_drive"))
    paths["pager_text"] = make_pager_text(directory)
    with open(paths["dnsd_conf"], "w") as f:
        f.write("host.lan 10.0.0.1\n")
    paths["module_tree"], paths["module_release"] = make_module_tree(directory)
    paths["device_tree"] = make_device_tree(directory, 5000)
    return paths


def compress_module(job):
    source, target = job
    with open(source, "rb") as f:
        data = lzma.compress(f.read(), preset=0, check=lzma.CHECK_CRC32)
    with open(target + ".new", "wb") as f:
        f.write(data)
    os.rename(target + ".new", target)


def make_module_tree(directory):
    """The guest kernel package's whole module tree (KORVANE_GUEST_KERNEL,
    which scripts/bench fetches), every module compressed with xz, below
    lib/modules/RELEASE; returns the tree's root and RELEASE."""
    package = os.path.join(os.environ["KORVANE_GUEST_KERNEL"], "lib", "modules")
    release = sorted(os.listdir(package))[-1]
    root = os.path.join(directory, "module_tree")
    done = os.path.join(root, "complete")
    if not os.path.exists(done):
        jobs = []
        source_root = os.path.join(package, release)
        for folder, _, files in os.walk(os.path.join(source_root, "kernel")):
            target_folder = os.path.join(root, "lib", "modules", release,
                                         os.path.relpath(folder, source_root))
            os.makedirs(target_folder, exist_ok=True)
            jobs += [(os.path.join(folder, name), os.path.join(target_folder, name + ".xz"))
                     for name in files if name.endswith(".ko")]
        with concurrent.futures.ProcessPoolExecutor(max_workers=2) as pool:
            list(pool.map(compress_module, jobs, chunksize=32))
        open(done, "w").close()
    return root, release


def make_device_tree(directory, count):
    """A made /sys of count devices: /sys/dev/char/MAJOR:MINOR links to
    device folders with their dev, uevent and subsystem entries."""
    root = os.path.join(directory, f"sys_{count}")
    if os.path.exists(os.path.join(root, "complete")):
        return root
    links = os.path.join(root, "dev", "char")
    os.makedirs(links, exist_ok=True)
    os.makedirs(os.path.join(root, "class", "bench"), exist_ok=True)
    for n in range(count):
        major, minor = 240 + n // 1000, n % 1000
        device = os.path.join(root, "devices", "bench", f"unit{n}")
        os.makedirs(device, exist_ok=True)
        with open(os.path.join(device, "dev"), "w") as f:
            f.write(f"{major}:{minor}\n")
        with open(os.path.join(device, "uevent"), "w") as f:
            f.write(f"MAJOR={major}\nMINOR={minor}\nDEVNAME=bench/unit{n}\n")
        os.symlink("../../../class/bench", os.path.join(device, "subsystem"))
        os.symlink(f"../../devices/bench/unit{n}", os.path.join(links, f"{major}:{minor}"))
    open(os.path.join(root, "complete"), "w").close()
    return root


def make_pager_text(directory):
    """1 GiB of text in lines of 160 bytes, so that on 200 columns each line
    is one row and the whole file stays below the pager's 9,999,999 lines;
    its first and last lines are what the driver waits for."""
    path = os.path.join(directory, "pager.txt")
    line = (b"the quick brown fox jumps over the lazy dog " * 4)[:159] + b"\n"
    block = line * 6554
    size = 160 + 1024 * len(block) + 8
    if not os.path.exists(path) or os.path.getsize(path) != size:
        with open(path + ".new", "wb") as f:
            f.write(b"first line of the pager text".ljust(159) + b"\n")
            for _ in range(1024):
                f.write(block)
            f.write(b"the end\n")
        os.rename(path + ".new", path)
    return path


def make_huge_file(root):
    """A 1 GiB file in the web root, a hole, so that it costs no disk."""
    with open(os.path.join(root, "huge.bin"), "wb") as f:
        f.truncate(1 << 30)


MINIX_BLOCKS = 65535  # 64 MiB, the most a version 1 filesystem holds
MINIX_FILES_PER_DIRECTORY = 1000


def make_minix_images(directory):
    """Full 64 MiB minix images holding 10,000, 20,000 and 40,000 files, in
    directories of 1,000, whose data fill every zone."""
    import sys
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "hardware",
                                    "filesystems"))
    from minix_image import BLOCK, MinixImage
    paths = {}
    for files in (10000, 20000, 40000):
        path = os.path.join(directory, f"minix_{files}.img")
        paths[f"minix_{files}"] = path
        if os.path.exists(path):
            continue
        image = MinixImage(MINIX_BLOCKS, files + files // MINIX_FILES_PER_DIRECTORY + 16)
        directories = -(-files // MINIX_FILES_PER_DIRECTORY)
        # Each directory's entries, and an indirect block for every file
        # longer than seven blocks, take zones of their own.
        entry_zones = directories * (-(-(MINIX_FILES_PER_DIRECTORY + 2) * 32 // BLOCK) + 1)
        free = MINIX_BLOCKS - image.first_zone - entry_zones - 2
        per_file = free // files
        if per_file > 7:
            per_file = (free - files) // files
        extra = free - files * per_file - (files if per_file > 7 else 0)
        pattern = bytes(range(256)) * (BLOCK // 256)
        for n in range(files):
            if n % MINIX_FILES_PER_DIRECTORY == 0:
                parent = image.mkdir(image.root, f"d{n // MINIX_FILES_PER_DIRECTORY:02}")
            blocks = per_file + (1 if n < extra and per_file + 1 <= 7 else 0)
            image.file(parent, f"file{n:05}", pattern * blocks)
        image.write(path + ".new")
        os.rename(path + ".new", path)
    return paths


def make_tftp_root(directory):
    """A folder for the TFTP servers with a 200 MiB file, a hole."""
    root = os.path.join(directory, "tftp")
    os.makedirs(root, exist_ok=True)
    with open(os.path.join(root, "big"), "wb") as f:
        f.truncate(200 * MIB)
    return root


def make_pi_program(directory):
    """A bc program that computes pi to 1000 digits with the math library."""
    path = os.path.join(directory, "pi.bc")
    with open(path, "w") as f:
        f.write("scale=1000; 4*a(1)\n")
    return path


def make_periodic(directory):
    """Some 20 MB of one short pattern over and over, whose period does not
    divide a compressor's block: every rotation of a block has a long common
    prefix with others."""
    path = os.path.join(directory, "periodic.txt")
    if not os.path.exists(path) or os.path.getsize(path) != 20 * MIB:
        pattern = b"abcdefghij"
        with open(path, "wb") as f:
            f.write((pattern * (20 * MIB // len(pattern) + 1))[:20 * MIB])
    return path


def make_texts(directory):
    """Some 20 MB of lines of words drawn with falling frequencies, like
    prose, and the same packed by the machine's compressors."""
    text = os.path.join(directory, "text.txt")
    if not os.path.exists(text) or os.path.getsize(text) < TEXT_SIZE:
        rng = random.Random(7)
        letters = "etaoinshrdlucmfwypvbgkqjxz"
        words = ["".join(rng.choice(letters[:rng.randint(8, 26)])
                         for _ in range(rng.randint(1, 10))) for _ in range(20000)]
        weights = [1.0 / (i + 1) for i in range(len(words))]
        lines, size = [], 0
        while size < TEXT_SIZE:
            line = " ".join(rng.choices(words, weights, k=rng.randint(3, 14))) + "\n"
            lines.append(line)
            size += len(line)
        with open(text, "w") as f:
            f.write("".join(lines))
    text_gz = text + ".gz"
    if not os.path.exists(text_gz) or os.path.getmtime(text_gz) < os.path.getmtime(text):
        with open(text_gz, "wb") as f:
            subprocess.run(["/usr/bin/gzip", "-6", "-c", text], stdout=f, check=True)
    packed = {"text": text, "text_gz": text_gz}
    for kind, program, level in (("text_xz", "/usr/bin/xz", "-6"),
                                 ("text_lzma", "/usr/bin/lzma", "-6"),
                                 ("text_lzo", "/usr/bin/lzop", "-6"),
                                 ("text_bz2", "/usr/bin/bzip2", "-9")):
        path = text + "." + kind[5:]
        if not os.path.exists(path) or os.path.getmtime(path) < os.path.getmtime(text):
            with open(path, "wb") as f:
                subprocess.run([program, level, "-c", text], stdout=f, check=True)
        packed[kind] = path
    return packed


WORDS = ["alpha", "river", "stone", "cloud", "forest", "silver", "copper", "engine", "window",
         "garden", "signal", "omega", "harbor", "lantern", "meadow", "quartz", "saddle", "tunnel"]


def make_text(directory):
    """Some 20 MB of lines of numbered words, the same on every run."""
    path = os.path.join(directory, "words.txt")
    if os.path.exists(path) and os.path.getsize(path) >= 20 * MIB:
        return path
    state = 12345
    lines = []
    size = 0
    while size < 20 * MIB:
        words = []
        for _ in range(3 + state % 12):
            state = (state * 1103515245 + 12345) % (1 << 31)
            words.append(WORDS[state % len(WORDS)] + str(state % 1000))
        line = " ".join(words)
        lines.append(line)
        size += len(line) + 1
    with open(path + ".new", "w") as f:
        f.write("\n".join(lines) + "\n")
    os.rename(path + ".new", path)
    return path


def make_numbers(directory):
    """Some 20 MB of lines with a signed decimal number as their second
    field, for sorting by a numeric key."""
    path = os.path.join(directory, "numbers.txt")
    if os.path.exists(path) and os.path.getsize(path) >= TEXT_SIZE:
        return path
    chance = random.Random(3)
    lines, size = [], 0
    while size < TEXT_SIZE:
        line = "%s %d.%d %s" % (chance.choice(WORDS), chance.randint(-10**6, 10**6),
                                chance.randint(0, 999), "x" * chance.randint(0, 30))
        lines.append(line)
        size += len(line) + 1
    with open(path + ".new", "w") as f:
        f.write("\n".join(lines) + "\n")
    os.rename(path + ".new", path)
    return path
def make_diff_pair(directory):
    """100,000 lines and a copy of them with scattered changes: about one
    line in a hundred changed, deleted or joined by a new one."""
    old, new = (os.path.join(directory, f"lines_{n}.txt") for n in ("old", "new"))
    if not os.path.exists(new):
        chance = random.Random(106)
        lines = [" ".join(chance.choices(WORDS, k=chance.randint(2, 9))) + "\n"
                 for _ in range(100000)]
        changed = []
        for line in lines:
            roll = chance.random()
            if roll < 0.004:
                changed.append(line.upper())
            elif roll < 0.007:
                continue
            elif roll < 0.01:
                changed.extend([line, "inserted " + line])
            else:
                changed.append(line)
        for path, text in ((old, lines), (new, changed)):
            with open(path + ".new", "w") as f:
                f.write("".join(text))
            os.rename(path + ".new", path)
    return {"lines_old": old, "lines_new": new}


TREE_DIRECTORIES = 100
TREE_FILES_PER_DIRECTORY = 200


def make_file_tree(directory):
    """A tree of 20,000 small files in 100 directories, a place for copies of
    it, and the path that rm removes."""
    tree = os.path.join(directory, "tree")
    done = os.path.join(directory, "tree.done")
    if not os.path.exists(done):
        shutil.rmtree(tree, ignore_errors=True)
        for d in range(TREE_DIRECTORIES):
            sub = os.path.join(tree, f"dir{d:03}")
            os.makedirs(sub)
            for f in range(TREE_FILES_PER_DIRECTORY):
                with open(os.path.join(sub, f"file{f:04}.txt"), "wb") as out:
                    out.write(b"%d %d\n" % (d, f) * (f % 7 + 1))
        open(done, "w").close()
    tree_tar = os.path.join(directory, "tree.tar")
    if not os.path.exists(tree_tar) or os.path.getmtime(tree_tar) < os.path.getmtime(done):
        subprocess.run(["/usr/bin/tar", "-cf", tree_tar + ".new", "-C", tree, "."], check=True)
        os.rename(tree_tar + ".new", tree_tar)
    return {"tree": tree, "tree_copy": os.path.join(directory, "tree_copy"),
            "tree_doomed": os.path.join(directory, "tree_doomed"), "tree_tar": tree_tar}


def make_web_root(directory):
    """A home directory for the HTTP servers: a 4 KiB file, an empty httpd.conf
    and the peer's configuration, which serves the same directory."""
    root = os.path.join(directory, "www")
    os.makedirs(root, exist_ok=True)
    with open(os.path.join(root, "page.txt"), "wb") as f:
        f.write(bytes(random.Random(4).choices(range(32, 127), k=4096)))
    open(os.path.join(root, "httpd.conf"), "w").close()
    with open(os.path.join(directory, "lighttpd.conf"), "w") as f:
        f.write(f'server.document-root = "{root}"\nserver.bind = "127.0.0.1"\n'
                f'server.port = {PEER_HTTP_PORT}\nserver.max-keep-alive-requests = 0\n')
    return root


def make_sparse_volume(data):
    """A fresh 4 GiB image that holds nothing, for a file-system maker."""
    with open(data["volume_image"], "wb") as f:
        f.truncate(4 << 30)


# The file-system makers run in namespaces of their own, beside a peer run the
# same way.
PRIVATE = ["-m", "-n", "-p", "-f", "-i", "-u"]
EXT2_FEATURES = ["-t", "ext2", "-b", "4096", "-I", "256", "-i", "16384",
                 "-O", "none,dir_index,filetype,sparse_super"]


def remove_tree_copy(data):
    shutil.rmtree(data["tree_copy"], ignore_errors=True)


def make_empty_tree_copy(data):
    remove_tree_copy(data)
    os.makedirs(data["tree_copy"])


def make_doomed_tree(data):
    shutil.rmtree(data["tree_doomed"], ignore_errors=True)
    shutil.copytree(data["tree"], data["tree_doomed"], symlinks=True)




KORVANE_FTP_PORT = 18084
PEER_FTP_PORT = 18085


class ServerGroup:
    """Several servers started for one row, ended together."""

    def __init__(self, servers):
        self.servers = servers

    def kill(self):
        for server in self.servers:
            server.kill()

    def wait(self):
        for server in self.servers:
            server.wait()


def wait_for_greeting(port, servers):
    """Returns once the FTP server on the port greets a client."""
    deadline = time.monotonic() + 20
    while True:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                if s.recv(4).startswith(b"220"):
                    return
        except OSError:
            pass
        if any(server.poll() is not None for server in servers) or time.monotonic() > deadline:
            for server in servers:
                server.kill()
            raise RuntimeError(f"no FTP server on port {port}")
        time.sleep(0.02)


def start_ftp_servers(data):
    """ftpd under tcpsvd, and vsftpd, each serving the web root to anonymous
    clients on loopback."""
    root = data["web_root"]
    config = os.path.join(os.path.dirname(root), "vsftpd.conf")
    with open(config, "w") as f:
        f.write(f"listen=YES\nlisten_address=127.0.0.1\nlisten_port={PEER_FTP_PORT}\n"
                "background=NO\nanonymous_enable=YES\nlocal_enable=NO\nno_anon_password=YES\n"
                f"anon_root={root}\nseccomp_sandbox=NO\nxferlog_enable=NO\n")
    links = data["links"]
    servers = [
        subprocess.Popen([os.path.join(links, "tcpsvd"), "127.0.0.1", str(KORVANE_FTP_PORT),
                          os.path.join(links, "ftpd"), "-A", root],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL),
        subprocess.Popen(["/usr/sbin/vsftpd", config], stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL),
    ]
    for port in (KORVANE_FTP_PORT, PEER_FTP_PORT):
        wait_for_greeting(port, servers)
    return ServerGroup(servers)


TLS_PORT = 47113
TLS_KEYS = {
    "rsa": ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"],
    "p256": ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"],
}


def make_tls_files(directory):
    """A CA and a server certificate for 127.0.0.1 with each kind of key."""
    tls = os.path.join(directory, "tls")
    os.makedirs(tls, exist_ok=True)
    paths = {"tls_ca": os.path.join(tls, "ca.pem")}

    def openssl(*args):
        subprocess.run(["/usr/bin/openssl", *args], check=True, capture_output=True, cwd=tls)

    if not os.path.exists(paths["tls_ca"]):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-subj",
                "/CN=bench CA", "-days", "3650", "-out", "ca.pem")
    for kind, options in TLS_KEYS.items():
        if not os.path.exists(os.path.join(tls, kind + ".pem")):
            openssl("genpkey", *options, "-out", kind + ".key")
            openssl("req", "-new", "-key", kind + ".key", "-subj", "/CN=127.0.0.1", "-out",
                    kind + ".csr")
            with open(os.path.join(tls, "names.ext"), "w") as f:
                f.write("subjectAltName = IP:127.0.0.1\n")
            openssl("x509", "-req", "-in", kind + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                    "-CAcreateserial", "-days", "3650", "-extfile", "names.ext", "-out",
                    kind + ".pem")
        paths["tls_" + kind] = os.path.join(tls, kind)
    return paths


def start_web_peer(data):
    """lighttpd serving the web root on loopback, once it accepts."""
    server = subprocess.Popen(["/usr/sbin/lighttpd", "-D", "-f",
                               os.path.join(data["web_root"], "..", "lighttpd.conf")],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 20
    while True:
        try:
            socket.create_connection(("127.0.0.1", PEER_HTTP_PORT), timeout=1).close()
            return server
        except OSError:
            if server.poll() is not None or time.monotonic() > deadline:
                server.kill()
                raise RuntimeError("lighttpd did not start")
            time.sleep(0.02)


def tls_server(kind, options=("-groups", "X25519"), web=False):
    """openssl s_server with that key on loopback, once it accepts; with web,
    it serves the files of the web root. Its output goes to a file, which a
    pipe left unread would not take."""
    def start(data):
        log = os.path.join(os.path.dirname(data["tls_ca"]), "server.log")
        with open(log, "w") as out:
            server = subprocess.Popen(
                ["/usr/bin/openssl", "s_server", "-accept", f"127.0.0.1:{TLS_PORT}",
                 "-cert", data["tls_" + kind] + ".pem", "-key", data["tls_" + kind] + ".key",
                 *options, *(["-WWW"] if web else [])],
                stdin=subprocess.PIPE, stdout=out, stderr=subprocess.STDOUT,
                cwd=data["web_root"] if web else None)
        deadline = time.monotonic() + 20
        while "ACCEPT" not in open(log).read():
            if server.poll() is not None or time.monotonic() > deadline:
                server.kill()
                raise RuntimeError("openssl s_server did not start")
            time.sleep(0.02)
        return server
    return start




def tls_web_server(suite):
    """openssl s_server serving the web root over TLS 1.2 with that one
    suite, X25519 for its key exchange, so that both clients use the same."""
    return tls_server("rsa", ("-no_tls1_3", "-cipher", suite, "-groups", "X25519"), web=True)


HUGE_TLS_URL = f"https://127.0.0.1:{TLS_PORT}/huge.bin"
# wget's own TLS client: no openssl program on PATH.
WGET_TLS = {"PATH": "{links}", "SSL_CERT_FILE": "{tls_ca}"}
CURL_TLS = ["/usr/bin/curl", "-s", "-o", "/dev/null", "--cacert", "{tls_ca}", HUGE_TLS_URL]

TLS_CLIENT = ["/usr/bin/openssl", "s_client", "-connect", f"127.0.0.1:{TLS_PORT}", "-CAfile",
              "{tls_ca}", "-no-CApath", "-no-CAstore", "-verify_return_error", "-verify_ip",
              "127.0.0.1", "-quiet", "-no_ign_eof"]


def literal(text):
    """An argument with braces that must not name a generated input."""
    return text.replace("{", "{{").replace("}", "}}")


# The shells' work: the same script under each shell and its peer.
KORVANE_HTTP_PORT = 18080
PEER_HTTP_PORT = 18081
HUGE_URL = f"http://127.0.0.1:{PEER_HTTP_PORT}/huge.bin"
# Starts a server in the background, waits until it answers, sends it 20,000
# requests for the 4 KiB file, 16 at a time, over the loopback, and stops it:
# it has stopped when it no longer answers.
HTTP_LOAD = ("{server} & server=$!\n"
             "until /usr/bin/ab -q -n 1 http://127.0.0.1:{port}/page.txt >/dev/null 2>&1; do "
             "sleep 0.01; done\n"
             "/usr/bin/ab -q -n 20000 -c 16 http://127.0.0.1:{port}/page.txt | "
             "grep -E '^(Complete|Failed) requests'\n"
             "kill $server\n"
             "while /usr/bin/ab -q -n 1 http://127.0.0.1:{port}/page.txt >/dev/null 2>&1; do "
             "sleep 0.01; done\n")
HTTPD_LOAD = HTTP_LOAD.format(
    server=f"httpd -f -p 127.0.0.1:{KORVANE_HTTP_PORT} -h {{web_root}} "
           "-c {web_root}/httpd.conf", port=KORVANE_HTTP_PORT)
LIGHTTPD_LOAD = HTTP_LOAD.format(
    server="/usr/sbin/lighttpd -D -f {web_root}/../lighttpd.conf", port=PEER_HTTP_PORT)

# A DHCP server on one end of a veth pair in a network namespace of its
# own, and 1,000 clients (bench/dhcp_load.py) on the other end, each asking
# for an address, taking it and giving it back. vareld's run checks that
# every address acknowledged is in its lease file.
DHCP_LOAD_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "dhcp_load.py")
# The clients live in a namespace nested in the server's: a datagram from
# an address of the server's own namespace would be dropped as a martian.
DHCP_SEGMENT = ("set -e; tmp=$(mktemp -d); ip link set lo up\n"
                "/usr/bin/unshare -n sleep 1000 & clients=$!\n"
                "until [ \"$(readlink /proc/$clients/ns/net)\" != \"$(readlink /proc/self/ns/net)\" ]; "
                "do sleep 0.01; done\n"
                "ip link add s0 type veth peer name c0 netns /proc/$clients/ns/net\n"
                "ip address add 10.7.0.1/16 dev s0; ip link set s0 up\n"
                "nsenter -t $clients -n ip link set c0 up\n")
DHCP_WAIT = "until ss -uln | grep -q ':67 '; do sleep 0.01; done\n"
VARELD_LOAD = (DHCP_SEGMENT +
               "printf 'interface s0\\nstart 10.7.0.10\\nend 10.7.7.250\\nmax_leases 2000\\n"
               "auto_time 0\\nlease_file %s/leases\\npidfile %s/pid\\n' \"$tmp\" \"$tmp\" "
               ">$tmp/conf\n"
               "vareld -f -a 0 $tmp/conf & server=$!\n" + DHCP_WAIT +
               f"got=$(nsenter -t $clients -n python3 {DHCP_LOAD_SCRIPT} c0 1000)\n"
               "kill $server $clients; wait $server || true\n"
               "stored=$(dumpleases -f $tmp/leases | tail -n +2 | awk '{{print $2}}' | sort -u | "
               "wc -l)\n"
               "[ \"$stored\" = \"$got\" ] && echo \"$got\" || echo \"lease file: $stored\"\n"
               "rm -rf $tmp\n")
DNSMASQ_LOAD = (DHCP_SEGMENT +
                "/usr/sbin/dnsmasq --no-daemon --conf-file=/dev/null --port=0 --interface=s0 "
                "--bind-interfaces --user=root --no-ping --dhcp-range=10.7.0.10,10.7.7.250,1h "
                "--dhcp-leasefile=$tmp/leases --pid-file=$tmp/pid 2>/dev/null & server=$!\n" +
                DHCP_WAIT + f"nsenter -t $clients -n python3 {DHCP_LOAD_SCRIPT} c0 1000\n"
                "kill $server $clients; wait $server || true; rm -rf $tmp\n")

# Starts a listener that discards what it gets, waits until its port
# listens, and sends it 1 GiB of zeros over the loopback from a client.
KORVANE_NC_PORT = 18082
PEER_NC_PORT = 18083
NC_LOAD = ("{listener} >/dev/null & listener=$!\n"
           "until grep -q ':{hex_port:04X} .* 0A ' /proc/net/tcp; do sleep 0.01; done\n"
           "head -c 1073741824 /dev/zero | {client}\n"
           "wait $listener\n")
NC_OURS = NC_LOAD.format(listener=f"nc -l -p {KORVANE_NC_PORT}",
                         client=f"nc 127.0.0.1 {KORVANE_NC_PORT}", hex_port=KORVANE_NC_PORT)
NC_PEER = NC_LOAD.format(listener=f"/bin/nc.openbsd -l 127.0.0.1 {PEER_NC_PORT}",
                         client=f"/bin/nc.openbsd -N 127.0.0.1 {PEER_NC_PORT}",
                         hex_port=PEER_NC_PORT)

# Starts a DNS server on the loopback, sends it 50,000 A queries, 32 at a
# time, and stops it.
DNS_PORT = 18053
DNS_LOAD = "{server} & server=$!\n{{dns_load}} %d 50000 host.lan\nkill $server\nwait $server\n" \
    "true\n" % DNS_PORT
DNSD_LOAD = DNS_LOAD.format(server=f"dnsd -i 127.0.0.1 -p {DNS_PORT} -c {{dnsd_conf}}")
DNSMASQ_LOAD = DNS_LOAD.format(
    server=f"/usr/sbin/dnsmasq --keep-in-foreground --no-resolv --no-hosts --conf-file=/dev/null "
           f"--listen-address=127.0.0.1 --bind-interfaces --port={DNS_PORT} --user=root "
           "--pid-file= --address=/host.lan/10.0.0.1")
PING_NAMESPACES = ("korvane-bench-ping-a", "korvane-bench-ping-b")


class VethPair:
    """Two network namespaces of the benchmark's own joined by a veth pair
    (10.77.0.1 and 10.77.0.2), so that no probe leaves them; kill() deletes
    them, and the pair with them."""

    def __init__(self):
        first, second = PING_NAMESPACES
        for name in PING_NAMESPACES:
            subprocess.run(["/usr/bin/ip", "netns", "add", name], check=True)
            subprocess.run(["/usr/bin/ip", "-n", name, "link", "set", "lo", "up"], check=True)
        subprocess.run(["/usr/bin/ip", "-n", first, "link", "add", "eth0", "type", "veth",
                        "peer", "name", "eth0", "netns", second], check=True)
        for name, address in zip(PING_NAMESPACES, ("10.77.0.1/24", "10.77.0.2/24")):
            subprocess.run(["/usr/bin/ip", "-n", name, "address", "add", address, "dev", "eth0"],
                           check=True)
            subprocess.run(["/usr/bin/ip", "-n", name, "link", "set", "eth0", "up"], check=True)

    def kill(self):
        for name in PING_NAMESPACES:
            subprocess.run(["/usr/bin/ip", "netns", "delete", name], capture_output=True)

    def wait(self):
        pass


def veth_pair(data):
    return VethPair()


IP_NAMESPACE = "korvane-bench-ip"
IP_FROM = f"--net=/run/netns/{IP_NAMESPACE}"


class AddressedLinks:
    """A network namespace of the benchmark's own holding 500 bridges with
    four IPv4 addresses each, made in one batch of the machine's ip;
    kill() deletes it and its links."""

    def __init__(self):
        subprocess.run(["/usr/bin/ip", "netns", "add", IP_NAMESPACE], check=True)
        commands = [f"link add b{i} type bridge" for i in range(500)]
        commands += [f"address add 10.{i // 250}.{i % 250}.{n + 1}/24 dev b{i}"
                     for i in range(500) for n in range(4)]
        subprocess.run(["/usr/bin/ip", "-n", IP_NAMESPACE, "-batch", "-"], check=True,
                       input="\n".join(commands) + "\n", text=True)

    def kill(self):
        subprocess.run(["/usr/bin/ip", "netns", "delete", IP_NAMESPACE], capture_output=True)

    def wait(self):
        pass


def addressed_links(data):
    return AddressedLinks()


ROUTE_NAMESPACE = "korvane-bench-route"
ROUTE_FROM = f"--net=/run/netns/{ROUTE_NAMESPACE}"


class RoutingTables:
    """A network namespace of the benchmark's own holding 20,000 IPv4
    routes spread over the main table and four others, made in one batch of
    the machine's ip; kill() deletes it."""

    def __init__(self):
        subprocess.run(["/usr/bin/ip", "netns", "add", ROUTE_NAMESPACE], check=True)
        tables = ("main", "100", "101", "102", "103")
        commands = [f"route add blackhole 172.{16 + i // 65536}.{i // 256 % 256}.{i % 256}/32 "
                    f"table {tables[i % len(tables)]}" for i in range(20000)]
        subprocess.run(["/usr/bin/ip", "-n", ROUTE_NAMESPACE, "-batch", "-"], check=True,
                       input="\n".join(commands) + "\n", text=True)

    def kill(self):
        subprocess.run(["/usr/bin/ip", "netns", "delete", ROUTE_NAMESPACE], capture_output=True)

    def wait(self):
        pass


def routing_tables(data):
    return RoutingTables()


PING_FLOOD = ["-q", "-c", "10000", "-i", "0", "10.77.0.2"]
PING_FROM = f"--net=/run/netns/{PING_NAMESPACES[0]}"

# A namespace of the benchmark's own with 500 links (250 veth pairs) and
# 10,000 sockets (5,000 TCP connections on its loopback and their
# listener), for the interface and socket listings.
CROWD_NAMESPACE = "korvane-bench-crowd"
CROWD_FROM = f"--net=/run/netns/{CROWD_NAMESPACE}"
CROWD_SOCKETS = """
import resource, socket, sys
resource.setrlimit(resource.RLIMIT_NOFILE, (20000, 20000))
listener = socket.socket()
listener.bind(("127.0.0.1", 18090))
listener.listen(6000)
kept = [listener]
for _ in range(5000):
    kept.append(socket.create_connection(("127.0.0.1", 18090)))
    kept.append(listener.accept()[0])
open(sys.argv[1], "w").close()
sys.stdin.read()
"""


class Crowd:
    def __init__(self, ready_path):
        subprocess.run(["/usr/bin/ip", "netns", "add", CROWD_NAMESPACE], check=True)
        batch = ["link set lo up"] + [f"link add v{i}a type veth peer name v{i}b"
                                      for i in range(250)]
        subprocess.run(["/usr/bin/ip", "-n", CROWD_NAMESPACE, "-batch", "-"],
                       input="\n".join(batch) + "\n", text=True, check=True)
        if os.path.exists(ready_path):
            os.unlink(ready_path)
        self.holder = subprocess.Popen(
            ["/usr/bin/ip", "netns", "exec", CROWD_NAMESPACE, "/usr/bin/python3", "-c",
             CROWD_SOCKETS, ready_path], stdin=subprocess.PIPE)
        deadline = time.monotonic() + 60
        while not os.path.exists(ready_path):
            if self.holder.poll() is not None or time.monotonic() > deadline:
                self.kill()
                raise RuntimeError("the sockets were not made")
            time.sleep(0.05)

    def kill(self):
        if self.holder.poll() is None:
            self.holder.kill()
        self.holder.wait()
        subprocess.run(["/usr/bin/ip", "netns", "delete", CROWD_NAMESPACE], capture_output=True)

    def wait(self):
        pass


def crowd(data):
    return Crowd(os.path.join(os.path.dirname(data["words"]), "crowd.ready"))


SHELL_LOOP = "i=0; while [ $i -lt 100000 ]; do i=$((i+1)); done; echo $i"
SHELL_FUNCTIONS = literal("f() { case $1 in *.c) r=${1%.c};; *) r=$1;; esac; }; i=0; "
                          "while [ $i -lt 50000 ]; do f file$i.c; i=$((i+1)); done; echo $r")
SHELL_PROGRAMS = ("i=0; while [ $i -lt 500 ]; do x=$(echo $i); /bin/true; i=$((i+1)); done; "
                  "echo $x")

# TFTP: tftpd-hpa serves the client rows (setting "server"); the server
# rows start their server, wait until its port is bound, fetch the file
# with tftp-hpa's client (which asks for no options: 512-byte blocks) and
# stop it.
PEER_TFTP_PORT = 18084
KORVANE_TFTP_PORT = 18085
TFTP_HPA_GET = ["/usr/bin/tftp", "-m", "binary", "127.0.0.1", str(PEER_TFTP_PORT), "-c", "get",
                "big", "/dev/stdout"]
TFTP_SERVED = ("{server} & server=$!\n"
               "until grep -q ':{hex_port:04X} ' /proc/net/udp; do sleep 0.01; done\n"
               "/usr/bin/tftp -m binary 127.0.0.1 {port} -c get big /dev/stdout\n"
               "status=$?\n"
               "kill $server; wait $server 2>/dev/null\n"
               "exit $status\n")
TFTPD_OURS = TFTP_SERVED.format(server=f"udpsvd 127.0.0.1 {KORVANE_TFTP_PORT} tftpd {{tftp_root}}",
                                port=KORVANE_TFTP_PORT, hex_port=KORVANE_TFTP_PORT)
TFTPD_PEER = TFTP_SERVED.format(
    server=f"/usr/sbin/in.tftpd -4 -L -l -a 127.0.0.1:{KORVANE_TFTP_PORT} -u root -s {{tftp_root}}",
    port=KORVANE_TFTP_PORT, hex_port=KORVANE_TFTP_PORT)


def start_tftpd_hpa(data):
    """tftpd-hpa on the loopback, serving the TFTP folder, once its port is
    bound."""
    server = subprocess.Popen(["/usr/sbin/in.tftpd", "-4", "-L", "-l", "-a",
                               f"127.0.0.1:{PEER_TFTP_PORT}", "-u", "root", "-s",
                               data["tftp_root"]])
    deadline = time.monotonic() + 10
    while f":{PEER_TFTP_PORT:04X} " not in open("/proc/net/udp").read():
        if server.poll() is not None or time.monotonic() > deadline:
            server.kill()
            raise RuntimeError("tftpd-hpa did not start")
        time.sleep(0.02)
    return server


def copy_words(data):
    shutil.copyfile(data["words"], data["words_copy"])


# Rows whose Korvane command does not exist in this build are skipped.
# Arguments are filled in with str.format: the programs' braces are doubled.
AWK_FIELD_SUMS = ("{{ for (i = 1; i <= NF; i++) sum[$i] += length($i) }} "
                  "END {{ for (w in sum) total += sum[w]; print total, length(sum) }}")
AWK_NUMERIC_LOOP = ("BEGIN {{ for (i = 0; i < 3000000; i++) {{ x = x * 0.5 + i / 3; "
                    "if (i % 7 == 3) n++ }} printf \"%d %.3f\\n\", n, x }}")

WORKLOADS = [
    ("start and exit of true", ["true"], ["/bin/true"], None, 2000, 0.9),
    ("cat of a large file", ["cat", "{large}"], ["/bin/cat", "{large}"], None, 7, None),
    ("cat of a pipe-fed input", ["cat"], ["/bin/cat"], "large", 7, None),
    ("md5sum of a large file", ["md5sum", "{large}"], ["/usr/bin/md5sum", "{large}"], None, 5, 1.0),
    ("sha1sum of a large file", ["sha1sum", "{large}"], ["/usr/bin/sha1sum", "{large}"], None, 5,
     1.0),
    ("sha256sum of a large file", ["sha256sum", "{large}"], ["/usr/bin/sha256sum", "{large}"],
     None, 5, 1.0),
    ("sha512sum of a large file", ["sha512sum", "{large}"], ["/usr/bin/sha512sum", "{large}"],
     None, 5, 1.0),
    ("ls -lR of a tree of 20,000 files", ["ls", "-lR", "{tree}"], ["/bin/ls", "-lR", "{tree}"],
     None, 7, 1.0, {"compare": False}),
    ("cp -a of a tree of 20,000 files", ["cp", "-a", "{tree}", "{tree_copy}"],
     ["/bin/cp", "-a", "{tree}", "{tree_copy}"], None, 3, 1.0, {"prepare": remove_tree_copy}),
    ("rm -r of a tree of 20,000 files", ["rm", "-r", "{tree_doomed}"],
     ["/bin/rm", "-r", "{tree_doomed}"], None, 3, 1.0, {"prepare": make_doomed_tree}),
    # The archive goes to a file: the peer reads no data when it writes to /dev/null.
    ("tar -c of a tree of 20,000 files", ["tar", "-cf", "-", "-C", "{tree}", "."],
     ["/usr/bin/tar", "-cf", "-", "-C", "{tree}", "."], None, 5, 1.0,
     {"compare": False, "output": True}),
    ("tar -x of a tree of 20,000 files", ["tar", "-xf", "{tree_tar}", "-C", "{tree_copy}"],
     ["/usr/bin/tar", "-xf", "{tree_tar}", "-C", "{tree_copy}"], None, 3, 1.0,
     {"prepare": make_empty_tree_copy}),
    ("mke2fs of a 4 GiB sparse image, beside mke2fs of e2fsprogs",
     ["unshare", *PRIVATE, "{links}/mke2fs", "-F", "{volume_image}"],
     ["/usr/bin/unshare", *PRIVATE, "/sbin/mke2fs", "-q", "-F", *EXT2_FEATURES, "{volume_image}"],
     None, 5, 1.0, {"prepare": make_sparse_volume, "compare": False}),
    ("mkfs.vfat of a 4 GiB sparse image, beside mkfs.fat -F 32",
     ["unshare", *PRIVATE, "{links}/mkfs.vfat", "{volume_image}"],
     ["/usr/bin/unshare", *PRIVATE, "/sbin/mkfs.fat", "-F", "32", "{volume_image}"],
     None, 5, 1.0, {"prepare": make_sparse_volume, "compare": False}),
    ("gzip of 20 MB of text", ["gzip", "-c"], ["/usr/bin/gzip", "-6", "-c"], "text", 5, 1.2,
     {"compressed": (["/usr/bin/gzip", "-d", "-c"], 1.03)}),
    ("gunzip of 20 MB of text", ["gunzip", "-c"], ["/usr/bin/gzip", "-d", "-c"], "text_gz", 5,
     0.8),
    ("xzcat of 20 MB of text", ["xzcat"], ["/usr/bin/xz", "-d", "-c"], "text_xz", 5, 1.1),
    ("unlzma of 20 MB of text", ["unlzma", "-c"], ["/usr/bin/lzma", "-d", "-c"], "text_lzma", 5,
     1.1),
    ("lzop of 20 MB of text", ["lzop", "-c"], ["/usr/bin/lzop", "-c"], "text", 5, 1.1,
     {"compressed": (["/usr/bin/lzop", "-d", "-c"], 1.05)}),
    ("lzop -d of 20 MB of text", ["lzop", "-d", "-c"], ["/usr/bin/lzop", "-d", "-c"], "text_lzo",
     5, 1.1),
    ("bzip2 of 20 MB of text", ["bzip2", "-c"], ["/usr/bin/bzip2", "-c"], "text", 3, 1.0,
     {"compressed": (["/usr/bin/bzip2", "-d", "-c"], 1.01)}),
    ("bunzip2 of 20 MB of text", ["bunzip2", "-c"], ["/usr/bin/bzip2", "-d", "-c"], "text_bz2", 3,
     1.0),
    ("bzip2 of 20 MB of periodic text", ["bzip2", "-c"], ["/usr/bin/bzip2", "-c"], "periodic", 3,
     1.0, {"compressed": (["/usr/bin/bzip2", "-d", "-c"], 1.01)}),
    ("wc -l of text", ["wc", "-l", "{text}"], ["/usr/bin/wc", "-l", "{text}"], None, 5, 1.0),
    ("wc -w of text", ["wc", "-w", "{text}"], ["/usr/bin/wc", "-w", "{text}"], None, 5, 1.0),
    ("cut -f of text", ["cut", "-d", " ", "-f", "2,4-5", "{text}"],
     ["/usr/bin/cut", "-d", " ", "-f", "2,4-5", "{text}"], None, 5, 1.0),
    ("cut -c of text", ["cut", "-c", "3-20,30-", "{text}"],
     ["/usr/bin/cut", "-c", "3-20,30-", "{text}"], None, 5, 1.0),
    ("tr a-z A-Z of text", ["tr", "a-z", "A-Z"], ["/usr/bin/tr", "a-z", "A-Z"], "text", 5, 1.0),
    ("tr -d of text", ["tr", "-d", "aeiou"], ["/usr/bin/tr", "-d", "aeiou"], "text", 5, 1.0),
    ("base64 of a large file", ["base64", "{large}"], ["/usr/bin/base64", "{large}"], None, 5,
     1.0),
    ("base64 -d of a large file", ["base64", "-d", "{large_base64}"],
     ["/usr/bin/base64", "-d", "{large_base64}"], None, 5, 1.0),
    ("sort of text", ["sort", "{text}"],
     ["/usr/bin/env", "LC_ALL=C", "/usr/bin/sort", "--parallel=1", "{text}"], None, 5, 1.0),
    ("sort -k2n of numbered lines", ["sort", "-k2n", "{numbers}"],
     ["/usr/bin/env", "LC_ALL=C", "/usr/bin/sort", "--parallel=1", "-k2n", "{numbers}"], None, 5,
     1.0),
    ("uniq of sorted text", ["uniq", "{sorted}"], ["/usr/bin/uniq", "{sorted}"], None, 5, 1.0),
    ("uniq -c of sorted text", ["uniq", "-c", "{sorted}"], ["/usr/bin/uniq", "-c", "{sorted}"],
     None, 5, 1.0),
    ("grep -F of a word in 20 MB of text", ["grep", "-F", "omega12", "{words}"],
     ["/usr/bin/env", "LC_ALL=C", "/bin/grep", "-F", "omega12", "{words}"], None, 9, 1.5,
     {"output": True}),
    ("grep -E with a literal word", ["grep", "-n", "-E", "stone[0-9]+ omega"],
     ["/usr/bin/env", "LC_ALL=C", "/bin/grep", "-n", "-E", "stone[0-9]+ omega"], "words", 9, 3.0,
     {"output": True}),
    ("grep -v of a common word", ["grep", "-v", "river"],
     ["/usr/bin/env", "LC_ALL=C", "/bin/grep", "-v", "river"], "words", 5, None, {"output": True}),
    ("sed s/word/other/g of 20 MB of text", ["sed", "s/river/creek/g", "{words}"],
     ["/usr/bin/env", "LC_ALL=C", "/bin/sed", "s/river/creek/g", "{words}"], None, 7, 1.0),
    ("bc -l, pi to 1000 digits", ["bc", "-l"], ["/usr/bin/bc", "-l"], "pi_program", 9, 1.0),
    ("diff -u of 100,000 lines with scattered changes",
     ["diff", "-u", "-L", "old", "-L", "new", "{lines_old}", "{lines_new}"],
     ["/usr/bin/diff", "-u", "-L", "old", "-L", "new", "{lines_old}", "{lines_new}"], None, 9,
     1.5),
    ("find of a tree of 20,000 files", ["find", "{tree}"], ["/usr/bin/find", "{tree}"], None, 9,
     1.0),
    ("find -name of a tree", ["find", "{tree}", "-name", "*7.txt"],
     ["/usr/bin/find", "{tree}", "-name", "*7.txt"], None, 9, 1.0),
    ("du of a tree of 20,000 files", ["du", "{tree}"], ["/usr/bin/du", "{tree}"], None, 9, 1.0),
    ("du -a of a tree", ["du", "-a", "{tree}"], ["/usr/bin/du", "-a", "{tree}"], None, 9, 1.0),
    ("ash loop of [ and arithmetic", ["sh", "-c", SHELL_LOOP], ["/bin/dash", "-c", SHELL_LOOP],
     None, 5, 1.0),
    ("ash functions with case and trimming", ["sh", "-c", SHELL_FUNCTIONS],
     ["/bin/dash", "-c", SHELL_FUNCTIONS], None, 5, 1.0),
    ("ash substitutions and programs", ["sh", "-c", SHELL_PROGRAMS],
     ["/bin/dash", "-c", SHELL_PROGRAMS], None, 5, 1.0),
    ("vesh loop of [ and arithmetic", ["vesh", "-c", SHELL_LOOP], ["/bin/bash", "-c", SHELL_LOOP],
     None, 5, 1.0),
    ("vesh functions with case and trimming", ["vesh", "-c", SHELL_FUNCTIONS],
     ["/bin/bash", "-c", SHELL_FUNCTIONS], None, 5, 1.0),
    ("vesh substitutions and programs", ["vesh", "-c", SHELL_PROGRAMS],
     ["/bin/bash", "-c", SHELL_PROGRAMS], None, 5, 1.0),
    ("awk summing fields into an array", ["awk", AWK_FIELD_SUMS, "{text}"],
     ["/usr/bin/gawk", AWK_FIELD_SUMS, "{text}"], None, 5, 1.0),
    ("awk summing fields into an array, beside mawk", ["awk", AWK_FIELD_SUMS, "{text}"],
     ["/usr/bin/mawk", AWK_FIELD_SUMS, "{text}"], None, 5, None),
    ("awk numeric loop", ["awk", AWK_NUMERIC_LOOP], ["/usr/bin/gawk", AWK_NUMERIC_LOOP], None,
     5, 1.0),
    ("awk numeric loop, beside mawk", ["awk", AWK_NUMERIC_LOOP],
     ["/usr/bin/mawk", AWK_NUMERIC_LOOP], None, 5, None),
    # With that many sleeping processes started beside the row (setting
    # "processes"); the listings differ in their columns by design.
    ("ps with 2,000 processes", ["ps", "-o", "pid,user,time,args"],
     ["/usr/bin/ps", "-e", "-o", "pid,user,time,args"], None, 5, 1.0,
     {"processes": 2000, "compare": False}),
    ("pgrep among 500 processes", ["pgrep", "sleep"], ["/usr/bin/pgrep", "sleep"], None, 5, 1.0,
     {"processes": 500}),
    ("pgrep among 2,000 processes", ["pgrep", "sleep"], ["/usr/bin/pgrep", "sleep"], None, 5,
     1.0, {"processes": 2000}),
    ("pgrep -f among 2,000 processes", ["pgrep", "-f", "^sleep 1000$"],
     ["/usr/bin/pgrep", "-f", "^sleep 1000$"], None, 5, 1.0, {"processes": 2000}),
    ("top -b, one round with 2,000 processes", ["top", "-b", "-n", "1"],
     ["/usr/bin/top", "-b", "-n", "1"], None, 5, 1.0, {"processes": 2000, "compare": False}),
    # One handshake a run, the certificate's chain and name checked by both.
    ("200 TLS handshakes, RSA 2048, X25519", ["ssl_client", "-e", f"127.0.0.1:{TLS_PORT}"],
     TLS_CLIENT, None, 200, 1.0,
     {"server": tls_server("rsa"), "env": {"SSL_CERT_FILE": "{tls_ca}"}, "compare": False}),
    ("200 TLS handshakes, ECDSA P-256, X25519", ["ssl_client", "-e", f"127.0.0.1:{TLS_PORT}"],
     TLS_CLIENT, None, 200, 1.0,
     {"server": tls_server("p256"), "env": {"SSL_CERT_FILE": "{tls_ca}"}, "compare": False}),
    # A server under load, driven by the same shell for both; the peak memory
    # is that of the largest process.
    ("httpd serving 20,000 requests for 4 KiB, 16 at a time",
     ["env", "PATH={links}:/usr/bin:/bin", "/bin/sh", "-c", HTTPD_LOAD],
     ["/bin/sh", "-c", LIGHTTPD_LOAD], None, 3, 3.0),
    ("vareld serving 1,000 clients, each DISCOVER, REQUEST and RELEASE",
     ["env", "PATH={links}:/usr/bin:/bin:/usr/sbin:/sbin", "/usr/bin/unshare", "-n", "/bin/sh",
      "-c", VARELD_LOAD],
     ["/usr/bin/unshare", "-n", "/bin/sh", "-c", DNSMASQ_LOAD], None, 3, 1.0),
    ("nc: 1 GiB through the loopback, both ends ours",
     ["env", "PATH={links}:/usr/bin:/bin", "/bin/sh", "-c", NC_OURS],
     ["/bin/sh", "-c", NC_PEER], None, 3, 1.0),
    # Both pagers on a pseudo-terminal of 24 rows and 200 columns.
    ("less of a 1 GiB file: first screen, then G",
     ["env", "{pager_drive}", "first line of", "the end", "{links}/less", "{pager_text}"],
     ["/usr/bin/env", "{pager_drive}", "first line of", "the end", "/usr/bin/less",
      "{pager_text}"], None, 3, 1.0),
    ("dnsd answering 50,000 queries, 32 at a time",
     ["env", "PATH={links}:/usr/bin:/bin", "/bin/sh", "-c", DNSD_LOAD],
     ["/bin/sh", "-c", DNSMASQ_LOAD], None, 3, 1.0),
    # Both from one end of a veth pair between two namespaces of the row's own.
    # The peer prints more words on each link line; the work is the same.
    ("ip addr show with 2,000 addresses on 500 links",
     ["nsenter", IP_FROM, "{links}/ip", "addr", "show"],
     ["/usr/bin/nsenter", IP_FROM, "/usr/bin/ip", "addr", "show"], None, 5, 1.0,
     {"server": addressed_links, "compare": False}),
    ("ip -4 route show table all with 20,000 routes",
     ["nsenter", ROUTE_FROM, "{links}/ip", "-4", "route", "show", "table", "all"],
     ["/usr/bin/nsenter", ROUTE_FROM, "/usr/bin/ip", "-4", "route", "show", "table", "all"],
     None, 5, 1.0, {"server": routing_tables, "compare": False}),
    ("ping -c 10000 -i 0 on a veth pair", ["nsenter", PING_FROM, "{links}/ping", *PING_FLOOD],
     ["/usr/bin/nsenter", PING_FROM, "/usr/bin/ping", *PING_FLOOD], None, 3, 1.0,
     {"server": veth_pair, "compare": False}),
    # The listings differ from the peer's in their columns by design.
    ("ifconfig -a with 500 links", ["nsenter", CROWD_FROM, "{links}/ifconfig", "-a"],
     ["/usr/bin/nsenter", CROWD_FROM, "/usr/sbin/ifconfig", "-a"], None, 5, 1.0,
     {"server": crowd, "compare": False}),
    ("netstat -tan with 10,000 sockets", ["nsenter", CROWD_FROM, "{links}/netstat", "-tan"],
     ["/usr/bin/nsenter", CROWD_FROM, "/usr/bin/netstat", "-tan"], None, 5, 1.0,
     {"server": crowd, "compare": False}),
    ("tftp: 200 MiB with blksize 1468 from tftpd-hpa, beside curl",
     ["tftp", "-g", "-b", "1468", "-r", "big", "-l", "-", "127.0.0.1", str(PEER_TFTP_PORT)],
     ["/usr/bin/curl", "-s", "--tftp-blksize", "1468", f"tftp://127.0.0.1:{PEER_TFTP_PORT}/big"],
     None, 3, 1.0, {"server": start_tftpd_hpa}),
    ("tftp: 200 MiB with 512-byte blocks from tftpd-hpa, beside tftp-hpa",
     ["tftp", "-g", "-r", "big", "-l", "-", "127.0.0.1", str(PEER_TFTP_PORT)], TFTP_HPA_GET,
     None, 3, 1.0, {"server": start_tftpd_hpa}),
    ("tftpd under udpsvd serving 200 MiB to tftp-hpa, beside tftpd-hpa",
     ["env", "PATH={links}:/usr/bin:/bin", "/bin/sh", "-c", TFTPD_OURS],
     ["/bin/sh", "-c", TFTPD_PEER], None, 3, 1.0),
    # Both check without repairing; the first lines differ by design.
    *[(f"fsck.minix of a full 64 MiB image with {n:,} files",
       ["fsck.minix", "-f", f"{{minix_{n}}}"], ["/usr/sbin/fsck.minix", "-f", f"{{minix_{n}}}"],
       None, 5, 1.0 if n == 20000 else None, {"compare": False}) for n in (10000, 20000, 40000)],
    ("vi :%s and write of 20 MB", ["vi", "-c", ":%s/omega/OMEGA/g\n:wq", "{words_copy}"],
     ["/usr/bin/vi", "-es", "-c", "%s/omega/OMEGA/g", "-c", "wq", "{words_copy}"], None, 3, None,
     {"prepare": copy_words, "compare": False}),
    # From a web server that the row starts on the loopback (setting
    # "server": its argv and the port it listens on).
    # The same client against each server: the row times the servers.
    ("ftpd: RETR of a 1 GiB file to curl over loopback, beside vsftpd",
     ["env", "/usr/bin/curl", "-s", "-o", "/dev/null",
      f"ftp://127.0.0.1:{KORVANE_FTP_PORT}/huge.bin"],
     ["/usr/bin/curl", "-s", "-o", "/dev/null", f"ftp://127.0.0.1:{PEER_FTP_PORT}/huge.bin"],
     None, 5, 1.0, {"server": start_ftp_servers}),
    ("wget of 1 GiB over http", ["wget", "-q", "-O", "/dev/null", HUGE_URL],
     ["/usr/bin/curl", "-s", "-o", "/dev/null", HUGE_URL], None, 3, 1.0,
     {"server": start_web_peer}),
    ("wget of 1 GiB over https, AES-128-GCM", ["wget", "-q", "-O", "/dev/null", HUGE_TLS_URL],
     CURL_TLS, None, 3, 1.3,
     {"server": tls_web_server("ECDHE-RSA-AES128-GCM-SHA256"), "env": WGET_TLS}),
    ("wget of 1 GiB over https, AES-256-CBC", ["wget", "-q", "-O", "/dev/null", HUGE_TLS_URL],
     CURL_TLS, None, 3, 1.3, {"server": tls_web_server("AES256-SHA256"), "env": WGET_TLS}),
    # In a mount namespace of their own: depmod's tree must sit below
    # /lib/modules, which is made there on a fresh tmpfs, and mdev works on a
    # private /dev over the made /sys. Only the executable's own commands
    # run inside, as the host's libraries are hidden.
    ("depmod of the kernel's whole tree of xz modules, beside kmod's depmod",
     ["unshare", "-m", "--propagation", "private", "sh", "-c",
      "l=$(readlink -f /lib) && mount -t tmpfs none $l && mkdir $l/modules && "
      "depmod {module_tree}/lib/modules/{module_release}"],
     ["/usr/sbin/depmod", "-b", "{module_tree}", "{module_release}"], None, 3, 1.0,
     {"env": {"PATH": "{links}"}}),
    ("mdev -s over a made /sys of 5,000 devices",
     ["unshare", "-m", "--propagation", "private", "sh", "-c",
      "mount -t tmpfs none /dev && mount -o bind {device_tree} /sys && mdev -s"],
     ["/bin/true"], None, 5, None, {"env": {"PATH": "{links}"}, "compare": False}),
]
