"""The long-running parts of a run: the backend, the TLS gateway, and one
service per tunnel under test. Each is started in a session of its own so
that stopping it also ends whatever it forked."""

import ctypes
import os
import re
import signal
import socket
import subprocess
import tempfile
import time

BACKEND_PORT = 9000
GATEWAY_PORT = 443
STUNNEL_PORT = 10001
SOCAT_PORT = 10002
HAPROXY_PORT = 10003
NGINX_PORT = 10004
NGINX_STREAM_MODULE = "/usr/lib/nginx/modules/ngx_stream_module.so"


_PR_SET_PDEATHSIG = 1


def _die_with_driver():
    """In the child before exec: a driver killed outright takes the service along."""
    ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


class Service:
    def __init__(self, name, cmd, log, env=None):
        self.name = name
        self.log = log
        self.port = None
        with open(log, "ab") as err:
            self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=err, stderr=err,
                                         env=env, start_new_session=True,
                                         preexec_fn=_die_with_driver)
        self.pid = self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        """SIGTERM to the service's process group, SIGKILL after 5 s."""
        if not self.alive():
            return
        for sig, wait in ((signal.SIGTERM, 5), (signal.SIGKILL, 5)):
            try:
                os.killpg(self.pid, sig)
            except ProcessLookupError:
                return
            try:
                self.proc.wait(timeout=wait)
                return
            except subprocess.TimeoutExpired:
                continue

    def log_tail(self, lines=8):
        try:
            with open(self.log, errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except OSError:
            return ""


def wait_for_port(port, service, deadline_s=15):
    """Waits until 127.0.0.1:port accepts; raises if the service died or timed out."""
    deadline = time.monotonic() + deadline_s
    while time.monotonic() < deadline:
        if service is not None and not service.alive():
            raise RuntimeError(f"{service.name} exited: {service.log_tail()}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on 127.0.0.1:{port} after {deadline_s} s")


def start_backend(tmp, binary):
    svc = Service("backend", [binary, "--port", str(BACKEND_PORT), "--max-seconds", "1800"], f"{tmp}/backend.log")
    wait_for_port(BACKEND_PORT, svc)
    return svc


def start_gateway(tmp, pki, fd_limit, tickets=False):
    """nginx's stream module terminating TLS. Plain: no session cache and no
    tickets, so every connection is a full handshake. With `tickets`: session
    tickets and a shared cache, so a client that keeps its session resumes,
    and one line per connection in a log that says whether it did."""
    prefix = f"{tmp}/nginx"
    os.makedirs(f"{prefix}/logs", exist_ok=True)
    conns = max(1024, fd_limit - 100)
    sessions_log = f"{prefix}/logs/sessions.log"
    # The log costs a write per connection, so only the tickets mode has it,
    # where every row pays the same for it.
    sessions = (f"ssl_session_cache shared:SSL:10m;\n    ssl_session_tickets on;\n"
                f"    access_log {sessions_log} reused;" if tickets else
                "ssl_session_cache off;\n    ssl_session_tickets off;")
    conf = f"""
daemon off;
worker_processes 2;
worker_rlimit_nofile {fd_limit};
pid {prefix}/nginx.pid;
error_log {prefix}/logs/error.log warn;
load_module {NGINX_STREAM_MODULE};
events {{
  worker_connections {conns};
  multi_accept on;
}}
stream {{
  log_format reused "$ssl_session_reused";
  server {{
    listen 127.0.0.1:{GATEWAY_PORT} ssl reuseport backlog=4096;
    ssl_certificate {pki["cert"]};
    ssl_certificate_key {pki["key"]};
    ssl_protocols TLSv1.2 TLSv1.3;
    {sessions}
    proxy_pass 127.0.0.1:{BACKEND_PORT};
    proxy_half_close on;
    proxy_timeout 1h;
    proxy_connect_timeout 10s;
  }}
}}
"""
    path = f"{prefix}/nginx{'-tickets' if tickets else ''}.conf"
    with open(path, "w") as f:
        f.write(conf)
    svc = Service("nginx", ["nginx", "-p", prefix, "-c", path, "-e", f"{prefix}/logs/error.log"],
                  f"{tmp}/nginx.log")
    svc.sessions_log = sessions_log if tickets else None
    wait_for_port(GATEWAY_PORT, svc)
    return svc


def sessions_since(gateway, offset):
    """(resumed, all, end offset) of the connections the tickets-mode
    gateway logged after `offset` bytes of its sessions log."""
    try:
        with open(gateway.sessions_log, "rb") as f:
            f.seek(offset)
            lines = f.read().splitlines(keepends=True)
    except OSError:
        return 0, 0, offset
    complete = [line for line in lines if line.endswith(b"\n")]
    resumed = sum(1 for line in complete if line.strip() == b"r")
    return resumed, len(complete), offset + sum(len(line) for line in complete)


def start_stunnel(tmp, host, bundle):
    # debug = warning: the default level logs two lines per connection,
    # which is neither what a quiet tunnel does nor what is measured here.
    conf = f"""foreground = yes
pid =
debug = warning
[bench]
client = yes
accept = 127.0.0.1:{STUNNEL_PORT}
connect = {host}:{GATEWAY_PORT}
sni = {host}
verifyChain = yes
checkHost = {host}
CAfile = {bundle}
sslVersionMin = TLSv1.2
"""
    path = f"{tmp}/stunnel.conf"
    with open(path, "w") as f:
        f.write(conf)
    svc = Service("stunnel", ["stunnel", path], f"{tmp}/stunnel.log")
    svc.port = STUNNEL_PORT
    wait_for_port(STUNNEL_PORT, svc)
    return svc


def start_socat(tmp, host, bundle):
    # backlog: socat's default of 5 drops SYNs under any concurrency, and the
    # 1 s retransmits would be measured instead of the tunnel.
    listen = f"TCP-LISTEN:{SOCAT_PORT},bind=127.0.0.1,fork,reuseaddr,backlog=4096,nodelay"
    connect = (f"OPENSSL:{host}:{GATEWAY_PORT},verify=1,cafile={bundle},openssl-snihost={host},"
               f"openssl-min-proto-version=TLS1.2,nodelay")
    svc = Service("socat", ["socat", listen, connect], f"{tmp}/socat.log")
    svc.port = SOCAT_PORT
    wait_for_port(SOCAT_PORT, svc)
    return svc


def start_haproxy(tmp, host, trust):
    """HAProxy in TCP mode, verifying the gateway's chain and name; otherwise
    its defaults: one thread per CPU, TLS sessions reused (ssl-reuse), maxconn
    from the descriptor limit, no log, and no timeouts (it warns about that
    at start; idle connections stay open, as in every other row)."""
    conf = f"""listen bench
    mode tcp
    bind 127.0.0.1:{HAPROXY_PORT}
    server gw 127.0.0.1:{GATEWAY_PORT} ssl verify required ca-file {trust} sni str({host}) verifyhost {host}
"""
    path = f"{tmp}/haproxy.cfg"
    with open(path, "w") as f:
        f.write(conf)
    # -db: in the foreground, so stopping the service stops HAProxy.
    svc = Service("haproxy", ["haproxy", "-db", "-f", path], f"{tmp}/haproxy.log")
    svc.port = HAPROXY_PORT
    wait_for_port(HAPROXY_PORT, svc)
    return svc


def start_nginx_peer(tmp, host, trust, fd_limit):
    """A second nginx of its own, its stream module as the TLS client: chain
    and name verified; otherwise its defaults (workers: one per CPU, TLS
    sessions reused, no half-close)."""
    prefix = f"{tmp}/nginx-peer"
    os.makedirs(f"{prefix}/logs", exist_ok=True)
    # worker_connections: the default 512 per worker, each proxied
    # connection taking two, would cap the memory test's idle connections.
    # Capacity, as for the gateway.
    conf = f"""
daemon off;
worker_processes auto;
worker_rlimit_nofile {fd_limit};
pid {prefix}/nginx.pid;
error_log {prefix}/logs/error.log warn;
load_module {NGINX_STREAM_MODULE};
events {{
  worker_connections {max(1024, fd_limit - 100)};
}}
stream {{
  server {{
    listen 127.0.0.1:{NGINX_PORT};
    proxy_pass 127.0.0.1:{GATEWAY_PORT};
    proxy_ssl on;
    proxy_ssl_server_name on;
    proxy_ssl_name {host};
    proxy_ssl_verify on;
    proxy_ssl_trusted_certificate {trust};
    proxy_ssl_verify_depth 3;
  }}
}}
"""
    path = f"{prefix}/nginx.conf"
    with open(path, "w") as f:
        f.write(conf)
    svc = Service("nginx (peer)", ["nginx", "-p", prefix, "-c", path, "-e", f"{prefix}/logs/error.log"],
                  f"{tmp}/nginx-peer.log")
    svc.port = NGINX_PORT
    wait_for_port(NGINX_PORT, svc)
    return svc


def start_brenvo(tmp, binary, host):
    """`brenvo-proxy run` with a new home of its own, and one target added."""
    home = tempfile.mkdtemp(prefix="brenvo-home-", dir=tmp)
    os.makedirs(f"{home}/.config", exist_ok=True)
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=f"{home}/.config")
    svc = Service("brenvo-proxy", [binary, "run"], f"{tmp}/brenvo-proxy.log", env=env)
    svc.env = env  # for further client commands to this daemon
    deadline = time.monotonic() + 15
    out = None
    while time.monotonic() < deadline:
        if not svc.alive():
            raise RuntimeError(f"brenvo-proxy run exited: {svc.log_tail()}")
        out = subprocess.run([binary, "add", host], env=env, capture_output=True, text=True, timeout=15)
        if out.returncode == 0:
            break
        time.sleep(0.1)
    if out is None or out.returncode != 0:
        raise RuntimeError(f"brenvo-proxy add failed: {out.stderr if out else ''}")
    match = re.search(r"127\.0\.0\.1:(\d+)", out.stdout)
    if not match:
        raise RuntimeError(f"brenvo-proxy add printed no address: {out.stdout!r}")
    svc.port = int(match.group(1))
    wait_for_port(svc.port, svc)
    return svc
