"""The private world a run lives in: its own network and mount namespace,
a hosts file that sends the challenge hostname to 127.0.0.1, a test CA that
signed the gateway's certificate, and a trust bundle that holds it."""

import os
import resource
import subprocess
import sys

INNER_MARK = "BRENVO_PEERS_INNER"
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
HERE = os.path.dirname(os.path.abspath(__file__))


def reexec_in_namespace(argv, timeout):
    """Runs this driver again under `unshare --net --mount`; returns its exit status."""
    env = dict(os.environ, **{INNER_MARK: "1"})
    cmd = ["unshare", "--net", "--mount", "--propagation", "private", "--",
           sys.executable, os.path.abspath(sys.argv[0])] + argv
    try:
        return subprocess.run(cmd, env=env, timeout=timeout).returncode
    except subprocess.TimeoutExpired:
        print("bench: the run exceeded its time limit and was stopped", file=sys.stderr)
        return 3


def inside():
    return os.environ.get(INNER_MARK) == "1"


def run(cmd, **kw):
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=120, **kw)
    if out.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)}: exit {out.returncode}: {out.stderr.strip()[-2000:]}")
    return out


def bring_up_loopback():
    run(["ip", "link", "set", "lo", "up"])


def raise_fd_limit():
    """Soft limit up to the hard one, for us and every child; returns the hard limit."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def make_pki(tmp, host):
    """A test CA and an ECDSA P-256 server certificate for `host`; returns paths."""
    ca_key, ca_pem = f"{tmp}/ca.key", f"{tmp}/ca.pem"
    key, csr, pem, ext = f"{tmp}/server.key", f"{tmp}/server.csr", f"{tmp}/server.pem", f"{tmp}/server.ext"
    ec = ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"]
    run(["openssl", "genpkey", *ec, "-out", ca_key])
    run(["openssl", "req", "-x509", "-new", "-key", ca_key, "-subj", "/CN=brenvo peer bench CA",
         "-days", "2", "-out", ca_pem])
    run(["openssl", "genpkey", *ec, "-out", key])
    run(["openssl", "req", "-new", "-key", key, "-subj", f"/CN={host}", "-out", csr])
    with open(ext, "w") as f:
        f.write(f"subjectAltName=DNS:{host}\nbasicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
    run(["openssl", "x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key,
         "-set_serial", str(int.from_bytes(os.urandom(8), "big")), "-days", "2",
         "-extfile", ext, "-out", pem])
    bundle = f"{tmp}/trust.pem"
    with open(bundle, "w") as out:
        if os.path.exists(SYSTEM_BUNDLE):
            with open(SYSTEM_BUNDLE) as sys_bundle:
                out.write(sys_bundle.read())
        with open(ca_pem) as ca:
            out.write(ca.read())
    os.chmod(bundle, 0o644)
    return {"ca": ca_pem, "cert": pem, "key": key, "bundle": bundle}


def private_hosts_and_trust(tmp, host, bundle):
    """Bind-mounts a hosts file and the trust bundle over the system's copies.

    Only this mount namespace sees them. SSL_CERT_FILE names the bundle too,
    for programs that ask OpenSSL for its default paths.
    """
    hosts = f"{tmp}/hosts"
    with open(hosts, "w") as f:
        f.write(f"127.0.0.1 localhost\n127.0.0.1 {host}\n")
    os.chmod(hosts, 0o644)
    run(["mount", "--bind", hosts, "/etc/hosts"])
    if os.path.exists(SYSTEM_BUNDLE):
        run(["mount", "--bind", bundle, SYSTEM_BUNDLE])
    os.environ["SSL_CERT_FILE"] = bundle


def build_tools(tmp):
    """Compiles the load generator and the backend; returns their paths."""
    flags = ["g++", "-std=c++20", "-O2", "-Wall", "-o"]
    loadgen, backend = f"{tmp}/loadgen", f"{tmp}/backend"
    sources = [f"{HERE}/{name}" for name in ("loadgen.cpp", "client.cpp", "dialer.cpp")]
    run(flags + [loadgen] + sources + ["-lssl", "-lcrypto", "-pthread"])
    run(flags + [backend, f"{HERE}/backend.cpp"])
    return loadgen, backend
