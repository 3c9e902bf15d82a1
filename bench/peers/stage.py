"""Everything a run measures against, set up inside the namespace: the
tools, the backend, the gateway and one service per tunnel row."""

import shutil
import time

import measure
import procfs
import sandbox
import services

LABELS = {"direct": "direct TLS (limit)", "stunnel": "stunnel", "socat": "socat", "haproxy": "HAProxy",
          "nginx": "nginx (stream)", "brenvo": "brenvo-proxy"}


class Stage:
    def __init__(self, tmp, verbose):
        self.tmp = tmp
        self.verbose = verbose
        self.started = []  # services, in start order; stop() ends them in reverse
        self.rows = []

    def start(self, host, row_keys, brenvo_bin, peer_trust):
        """Sets up the namespace and starts every service; stop() undoes it
        even when this fails half-way."""
        tmp = self.tmp
        sandbox.bring_up_loopback()
        self.fd_hard = sandbox.raise_fd_limit()
        pki = sandbox.make_pki(tmp, host)
        sandbox.private_hosts_and_trust(tmp, host, pki["bundle"])
        loadgen, backend = sandbox.build_tools(tmp)
        self.lg = measure.Loadgen(loadgen, verbose=self.verbose)
        self._start(lambda: services.start_backend(tmp, backend))
        self.pki = pki
        self.gateway = self._start(lambda: services.start_gateway(tmp, pki, self.fd_hard))
        if "brenvo" in row_keys:
            # Its own copy: a rebuild during the run must not swap the program
            # under test, or leave no program to restart.
            brenvo_bin = shutil.copy2(brenvo_bin, f"{tmp}/brenvo-proxy")
        self.brenvo_bin = brenvo_bin
        cafile = pki["bundle"] if peer_trust == "bundle" else pki["ca"]
        self._starters = {
            "stunnel": lambda: services.start_stunnel(tmp, host, cafile),
            "socat": lambda: services.start_socat(tmp, host, cafile),
            "haproxy": lambda: services.start_haproxy(tmp, host, cafile),
            "nginx": lambda: services.start_nginx_peer(tmp, host, cafile, self.fd_hard),
            "brenvo": lambda: services.start_brenvo(tmp, brenvo_bin, host),
        }
        for key in row_keys:
            if key == "direct":
                self.rows.append(measure.Row(key, LABELS[key], services.GATEWAY_PORT, tls_host=host))
            else:
                svc = self._start(self._starters[key])
                self.rows.append(measure.Row(key, LABELS[key], svc.port, service=svc))

    def _start(self, starter):
        svc = starter()
        self.started.append(svc)
        return svc

    def check_relays(self):
        """Every row carries an echo end to end, with verification on."""
        for row in self.rows:
            r = measure.latency(self.lg, row, 20)
            if not r.get("ok"):
                tail = (row.service or self.gateway).log_tail()
                raise RuntimeError(f"{row.label} does not relay: {r.get('error')}\n{tail}")

    def restart(self, row):
        """A fresh tunnel process, warmed up by a few connections, so that what
        idle connections cost does not hide in memory an earlier test left."""
        row.service.stop()
        self.started.remove(row.service)
        row.service = self._start(self._starters[row.key])
        row.port = row.service.port
        measure.rate(self.lg, row, 4, 0.3, 0)
        self.quiesce()

    def restart_gateway(self, tickets):
        """The gateway again, with or without session tickets and cache. The
        tunnels stay up: their next connections meet the new gateway."""
        self.gateway.stop()
        self.started.remove(self.gateway)
        self.gateway = self._start(lambda: services.start_gateway(self.tmp, self.pki, self.fd_hard, tickets))
        self.gateway_sessions_offset = 0

    def quiesce(self, max_wait=30.0):
        """Waits (bounded) until no service burns CPU any more: a forking
        tunnel's children may finish handshakes for connections the load
        generator has long given up on. Returns the seconds waited."""
        t0 = time.monotonic()
        before = self._service_ticks()
        while time.monotonic() - t0 < max_wait:
            time.sleep(0.25)
            now = self._service_ticks()
            if now - before <= 1:
                break
            before = now
        return time.monotonic() - t0

    def _service_ticks(self):
        return sum(procfs.cpu_ticks(svc.pid) for svc in self.started)

    def stop(self):
        for svc in reversed(self.started):
            svc.stop()
