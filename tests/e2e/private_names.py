"""Host names and TLS trust of a small made-up internet, seen only by the program under test.

The e2e suites run in a network namespace with nothing but loopback, so no real host name
resolves there. `PrivateNames` gives each name a loopback address of its own, added to the
namespace's loopback interface (glibc answers a lookup of IPv4 addresses only, which GLib makes,
only while some IPv4 address other than 127.0.0.1 is configured), and makes, in a folder of the
test's own:
  - a test certificate authority and one server certificate for every name (openssl),
  - a hosts file: the machine's own, plus each name on the loopback address it was given,
  - a CA bundle that holds the test authority alone.
`command` wraps a program's command line so that it runs in a private mount namespace in which
the hosts file and the bundle are bind-mounted over /etc/hosts and the system CA bundle(s) that
the TLS library reads (GnuTLS, and with it WebKitGTK's network process, reads
/etc/ssl/certs/ca-certificates.crt), and over Chromium's settings folder /etc/chromium a copy of
it whose managed policy trusts the test authority (Chromium keeps a root store of its own).
Nothing of the machine changes: the addresses and the mounts live only in the namespaces and end
with them.

Needs openssl, iproute2, unshare and mount (util-linux), and the private network namespace of
`run-with-servers --netns`, in which the test may make a mount namespace and change the loopback
interface (as root, or as root of the user namespace that it enters for an unprivileged user).
"""
import base64
import json
import os
import shlex
import shutil
import ssl
import subprocess

# The system CA bundles that TLS libraries read when a program asks for the system's trust.
SYSTEM_TRUST_FILES = ("/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt")
# Chromium's system-wide settings; its managed policies lie in policies/managed below.
CHROMIUM_ETC = "/etc/chromium"


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class PrivateNames:
    """`names` maps each made-up host name to the loopback address it resolves to."""

    def __init__(self, folder, names):
        self.folder = os.path.join(folder, "private-names")
        os.makedirs(self.folder, exist_ok=True)
        if os.environ.get("QL_IN_NETNS") != "1":
            raise RuntimeError("private names need the network namespace of run-with-servers --netns")
        self.names = dict(names)
        self._add_addresses()
        self.ca_pem = os.path.join(self.folder, "ca.pem")
        self.cert_pem = os.path.join(self.folder, "server.pem")
        self.key_pem = os.path.join(self.folder, "server.key")
        self.hosts_file = os.path.join(self.folder, "hosts")
        self._make_certificates()
        self._make_hosts_file()
        self.trust_files = [path for path in SYSTEM_TRUST_FILES if os.path.isfile(path)]
        self.chromium_etc = self._make_chromium_policy() if os.path.isdir(CHROMIUM_ETC) else None
        if not self.trust_files:
            raise RuntimeError("no system CA bundle to stand in for; install ca-certificates")

    def _add_addresses(self):
        shown = subprocess.run(["ip", "-4", "-o", "address", "show", "dev", "lo"], check=True,
                               capture_output=True, text=True).stdout
        present = {word.split("/")[0] for word in shown.split()}
        for address in sorted(set(self.names.values()) - present):
            subprocess.run(["ip", "address", "add", address + "/32", "dev", "lo"], check=True)

    def _make_certificates(self):
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        _openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
                 "-subj", "/CN=Quillory test authority",
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=self.folder)
        first = next(iter(self.names))
        _openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", f"/CN={first}",
                 cwd=self.folder)
        with open(os.path.join(self.folder, "server.ext"), "w") as f:
            f.write("basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                    "extendedKeyUsage=serverAuth\n"
                    "subjectAltName=" + ",".join("DNS:" + name for name in self.names) + "\n")
        _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                 "-CAcreateserial", "-days", "2", "-extfile", "server.ext", "-out", "server.pem",
                 cwd=self.folder)

    def _make_chromium_policy(self):
        folder = os.path.join(self.folder, "chromium-etc")
        managed = os.path.join(folder, "policies", "managed")
        os.makedirs(managed, exist_ok=True)
        for entry in os.listdir(CHROMIUM_ETC):
            source = os.path.join(CHROMIUM_ETC, entry)
            if os.path.isfile(source):
                shutil.copy(source, folder)
        with open(self.ca_pem) as f:
            der = ssl.PEM_cert_to_DER_cert(f.read())
        with open(os.path.join(managed, "ql-test-authority.json"), "w") as f:
            json.dump({"CACertificates": [base64.b64encode(der).decode()]}, f)
        return folder

    def _make_hosts_file(self):
        with open("/etc/hosts") as f:
            machine = f.read()
        with open(self.hosts_file, "w") as f:
            f.write(machine.rstrip("\n") + "\n")
            for name, address in self.names.items():
                f.write(f"{address} {name}\n")

    def server_context(self):
        """A TLS context for a server that answers for every name."""
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.cert_pem, self.key_pem)
        return context

    def command(self, argv):
        """`argv` run in a private mount namespace that sees the names and trusts the test authority."""
        mounts = [(self.hosts_file, "/etc/hosts")] + [(self.ca_pem, path) for path in self.trust_files]
        if self.chromium_etc:
            mounts.append((self.chromium_etc, CHROMIUM_ETC))
        # The script refuses to mount anything unless it really runs in a namespace of its own.
        script = "set -e\n" \
                 f'[ "$(readlink /proc/self/ns/mnt)" != {shlex.quote(os.readlink("/proc/self/ns/mnt"))} ] || ' \
                 '{ echo "private-names: no private mount namespace" >&2; exit 1; }\n'
        for source, target in mounts:
            script += f"mount --bind {shlex.quote(source)} {shlex.quote(target)}\n"
        script += 'exec "$@"\n'
        return ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", script, "sh", *argv]
