"""A throw-away certificate authority for the TLS tests, made with the
machine's openssl: roots, intermediates and server certificates with the
keys, names, validity times and extensions a test asks for."""

import os
import subprocess

from peers import peer

CA_CONFIG = """\
[ca]
default_ca = local
[local]
database = {dir}/index.txt
new_certs_dir = {dir}
serial = {dir}/serial
default_md = sha256
policy = anything
unique_subject = no
copy_extensions = none
[anything]
commonName = supplied
[root]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
[not_ca]
basicConstraints = critical, CA:FALSE
[server]
basicConstraints = CA:FALSE
keyUsage = digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = {names}
[server_odd]
basicConstraints = CA:FALSE
subjectAltName = {names}
1.2.3.4.5 = critical, ASN1:NULL
"""

KEY_OPTIONS = {
    "rsa": ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"],
    "p256": ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"],
    "p384": ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"],
}


def openssl(*args, cwd=None):
    done = subprocess.run([peer("openssl"), *args], capture_output=True, text=True, cwd=cwd)
    assert done.returncode == 0, f"openssl {' '.join(args)}: {done.stderr}"
    return done.stdout


class Authority:
    """Certificates under a directory; each one NAME.pem with NAME.key."""

    def __init__(self, directory):
        self.dir = directory
        os.makedirs(directory, exist_ok=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def key(self, name, kind):
        openssl("genpkey", *KEY_OPTIONS[kind], "-out", self.path(name + ".key"))

    def root(self, name, kind="rsa", digest="sha256"):
        """A self-signed CA."""
        self.key(name, kind)
        self._config("DNS:unused")
        openssl("req", "-new", "-x509", "-key", self.path(name + ".key"), "-subj",
                f"/CN={name}", "-days", "3650", "-config", self.path("ca.cnf"),
                "-extensions", "root", "-" + digest, "-out", self.path(name + ".pem"))
        return self.path(name + ".pem")

    def issue(self, name, issuer, kind="rsa", names="DNS:localhost,IP:127.0.0.1",
              extensions="server", start="20200101000000Z", end="20491231000000Z",
              digest="sha256"):
        """A certificate signed by the issuer's key."""
        self.key(name, kind)
        self._config(names)
        request = self.path(name + ".csr")
        openssl("req", "-new", "-key", self.path(name + ".key"), "-subj", f"/CN={name}",
                "-out", request)
        openssl("ca", "-batch", "-config", self.path("ca.cnf"), "-cert",
                self.path(issuer + ".pem"), "-keyfile", self.path(issuer + ".key"),
                "-extensions", extensions, "-startdate", start, "-enddate", end, "-md", digest,
                "-notext", "-in", request, "-out", self.path(name + ".pem"))
        return self.path(name + ".pem")

    def bundle(self, name, *members):
        """One PEM file of several certificates."""
        with open(self.path(name), "w") as out:
            for member in members:
                with open(self.path(member + ".pem")) as f:
                    out.write(f.read())
        return self.path(name)

    def _config(self, names):
        with open(self.path("ca.cnf"), "w") as f:
            f.write(CA_CONFIG.format(dir=self.dir, names=names))
        if not os.path.exists(self.path("index.txt")):
            open(self.path("index.txt"), "w").close()
            with open(self.path("serial"), "w") as f:
                f.write("1000\n")
