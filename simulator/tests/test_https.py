"""The HTTPS address of a forwarding: the forwarder the VPN client stand-in starts, its
certificate from the simulated Mac's own authority, and its end."""

import http.server
import json
import os
import socket
import ssl
import subprocess
import sys
import threading
import time
import unittest

from hilfe import SimulatorTest, lebt, warte_bis, werkzeug

NAME = "mac.tailnet-sim.localhost"


def freier_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Dienst(http.server.BaseHTTPRequestHandler):
    """Answers every GET with its name, the path and the Host header it saw."""

    def do_GET(self):
        text = json.dumps(
            {"dienst": self.server.name, "pfad": self.path, "host": self.headers.get("Host")}
        ).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(text)))
        self.end_headers()
        self.wfile.write(text)

    def log_message(self, *args):
        pass


class HttpsTest(SimulatorTest):
    def dienst(self, name):
        """A local HTTP service on a free loopback port, ended after the test; its port."""
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Dienst)
        server.name = name
        faden = threading.Thread(target=server.serve_forever, daemon=True)
        faden.start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        return server.server_address[1]

    def ein(self, https_port, ziel_port):
        lauf = self.tailscale(
            "serve", "--bg", "--yes", "--https=%d" % https_port, "http://127.0.0.1:%d" % ziel_port
        )
        self.assertEqual(lauf.returncode, 0, lauf.stderr)
        return lauf

    def bundle(self):
        return self.p("etc", "ssl", "cert.pem")

    def holen(self, port, pfad="/healthz", cafile=None, adresse="127.0.0.1", name=NAME):
        """(status, body) of a GET through TLS to adresse:port, the certificate checked for name
        against cafile (default: the simulated Mac's system bundle). Raises what the
        connection raises (SSLCertVerificationError, ConnectionRefusedError ...)."""
        kontext = ssl.create_default_context(cafile=cafile or self.bundle())
        familie = socket.AF_INET6 if ":" in adresse else socket.AF_INET
        with socket.socket(familie, socket.SOCK_STREAM) as roh:
            roh.settimeout(10)
            roh.connect((adresse, port))
            with kontext.wrap_socket(roh, server_hostname=name) as tls:
                tls.sendall(
                    ("GET %s HTTP/1.1\r\nHost: %s:%d\r\nConnection: close\r\n\r\n"
                     % (pfad, name, port)).encode()
                )
                antwort = b""
                while True:
                    stueck = tls.recv(65536)
                    if not stueck:
                        break
                    antwort += stueck
        kopf, _, koerper = antwort.partition(b"\r\n\r\n")
        return int(kopf.split()[1]), koerper.decode()

    def eintraege(self):
        """The forwarder records, by port."""
        ordner = self.p("var", "sim", "tailscale", "weiterleitungen")
        ergebnis = {}
        for name in os.listdir(ordner) if os.path.isdir(ordner) else []:
            if name.endswith(".json"):
                with open(os.path.join(ordner, name)) as f:
                    ergebnis[name[:-5]] = json.load(f)
        return ergebnis

    def weiterleitungen(self):
        """The pids of the recorded forwarders, by port."""
        return {p: e["pid"] for p, e in self.eintraege().items() if e.get("pid")}

    def verweigert(self, port):
        """True when nothing listens at 127.0.0.1:port."""
        try:
            socket.create_connection(("127.0.0.1", port), timeout=5).close()
            return False
        except ConnectionRefusedError:
            return True


class Weiterleitung(HttpsTest):
    def test_adresse_antwortet_mit_zertifikat_der_eigenen_stelle(self):
        dienst = self.dienst("a")
        port = freier_port()
        lauf = self.ein(port, dienst)
        self.assertEqual(lauf.stderr, "")
        self.assertIn("https://%s:%d/\n" % (NAME, port), lauf.stdout)
        status, text = self.holen(port, "/api/info?x=1")
        self.assertEqual(status, 200)
        self.assertEqual(
            json.loads(text), {"dienst": "a", "pfad": "/api/info?x=1", "host": "%s:%d" % (NAME, port)}
        )
        # The host's own trust does not know the simulated authority; another name is refused.
        with self.assertRaises(ssl.SSLCertVerificationError):
            kontext = ssl.create_default_context()
            with socket.create_connection(("127.0.0.1", port), timeout=10) as roh:
                kontext.wrap_socket(roh, server_hostname=NAME).close()
        with self.assertRaises(ssl.SSLCertVerificationError):
            self.holen(port, name="andere.tailnet-sim.localhost")
        # The loopback address of IPv6 answers as well where the host has one.
        if socket.has_ipv6:
            try:
                with socket.socket(socket.AF_INET6) as probe:
                    probe.bind(("::1", 0))
            except OSError:
                return
            self.assertEqual(self.holen(port, adresse="::1")[0], 200)

    def test_aus_beendet_die_weiterleitung(self):
        dienst = self.dienst("a")
        ports = [freier_port(), freier_port()]
        for port in ports:
            self.ein(port, dienst)
        pids = self.weiterleitungen()
        self.assertEqual(set(pids), {str(p) for p in ports})
        aus = self.tailscale("serve", "--yes", "--https=%d" % ports[0], "off")
        self.assertEqual(aus.returncode, 0, aus.stderr)
        self.assertTrue(self.verweigert(ports[0]))
        self.assertTrue(warte_bis(lambda: not lebt(pids[str(ports[0])])))
        self.assertEqual(self.holen(ports[1])[0], 200)
        self.assertEqual(os.listdir(self.p("var", "sim", "wartend")), [str(pids[str(ports[1])])])
        # Off for a port without a forwarder changes nothing; reset ends every forwarder.
        self.assertEqual(self.tailscale("serve", "--yes", "--https=%d" % ports[0], "off").returncode, 0)
        self.assertEqual(self.tailscale("serve", "reset").returncode, 0)
        self.assertTrue(self.verweigert(ports[1]))
        self.assertTrue(warte_bis(lambda: not lebt(pids[str(ports[1])])))
        self.assertEqual(self.weiterleitungen(), {})
        self.assertEqual(os.listdir(self.p("var", "sim", "wartend")), [])

    def test_erneutes_ein_ersetzt_die_weiterleitung(self):
        port = freier_port()
        self.ein(port, self.dienst("alt"))
        alt = self.weiterleitungen()[str(port)]
        self.ein(port, self.dienst("neu"))
        neu = self.weiterleitungen()[str(port)]
        self.assertNotEqual(alt, neu)
        self.assertTrue(warte_bis(lambda: not lebt(alt)))
        self.assertEqual(json.loads(self.holen(port)[1])["dienst"], "neu")
        self.assertEqual(os.listdir(self.p("var", "sim", "wartend")), [str(neu)])

    def test_stopp_beendet_die_weiterleitung(self):
        port = freier_port()
        self.ein(port, self.dienst("a"))
        pid = self.weiterleitungen()[str(port)]
        self.assertTrue(lebt(pid))
        self.stoppen()
        self.assertTrue(warte_bis(lambda: not lebt(pid), 5.0))
        self.assertTrue(self.verweigert(port))

    def test_weiterleitung_endet_mit_ihrem_eintrag(self):
        # A root removed without stopp leaves no forwarder running for long.
        port = freier_port()
        self.ein(port, self.dienst("a"))
        pid = self.weiterleitungen()[str(port)]
        os.unlink(self.p("var", "sim", "tailscale", "weiterleitungen", "%d.json" % port))
        self.assertTrue(warte_bis(lambda: not lebt(pid), 5.0))

    def test_ziel_ohne_dienst_gibt_502(self):
        port = freier_port()
        self.ein(port, freier_port())
        status, text = self.holen(port)
        self.assertEqual(status, 502)
        self.assertIn("Bad Gateway", text)

    def test_belegter_port_ist_ein_hinweis(self):
        with socket.socket() as belegt:
            belegt.bind(("127.0.0.1", 0))
            belegt.listen(1)
            port = belegt.getsockname()[1]
            lauf = self.ein(port, self.dienst("a"))
            self.assertEqual(
                lauf.stderr.splitlines(),
                ["tailscale stand-in: cannot listen on 127.0.0.1:%d (Address already in use); "
                 "the HTTPS address does not answer" % port],
            )
            # The forwarding itself is on, as with a real client; the failure is recorded.
            with open(self.p("var", "sim", "tailscale", "serve.json")) as f:
                self.assertIn("%s:%d" % (NAME, port), json.load(f)["Web"])
            eintrag = self.eintraege()[str(port)]
            self.assertIsNone(eintrag["pid"])
            self.assertIn("Address already in use", eintrag["fehler"][0])
            self.assertEqual(os.listdir(self.p("var", "sim", "wartend")), [])
        # Other calls do not try again (quietly); the next serve on for the port does.
        status = self.tailscale("serve", "status", "--json")
        self.assertEqual((status.returncode, status.stderr), (0, ""))
        self.assertTrue(self.verweigert(port))
        lauf = self.ein(port, self.dienst("b"))
        self.assertEqual(lauf.stderr, "")
        self.assertEqual(json.loads(self.holen(port)[1])["dienst"], "b")

    def test_gespeicherte_weiterleitungen_werden_bedient(self):
        # The client's service serves its stored configuration: any call starts what is missing
        # (after stopp, or for a configuration written by a test), but only while connected and
        # only for this machine's name.
        dienst = self.dienst("a")
        ports = [freier_port(), freier_port(), freier_port()]
        self.ein(ports[0], dienst)
        self.stoppen()
        self.assertTrue(self.verweigert(ports[0]))
        with open(self.p("var", "sim", "tailscale", "serve.json")) as f:
            konfiguration = json.load(f)
        ziel = {"Handlers": {"/": {"Proxy": "http://localhost:%d/" % dienst}}}
        konfiguration["Web"]["%s:%d" % (NAME, ports[1])] = ziel
        konfiguration["Web"]["andere.tailnet-sim.localhost:%d" % ports[2]] = ziel
        with open(self.p("var", "sim", "tailscale", "serve.json"), "w") as f:
            json.dump(konfiguration, f)
        self.szenario_aendern(zustand="Stopped")
        self.assertEqual(self.tailscale("status", "--json").returncode, 0)
        self.assertTrue(all(self.verweigert(p) for p in ports))
        self.szenario_aendern(zustand="Running")
        status = self.tailscale("status", "--json")
        self.assertEqual((status.returncode, status.stderr), (0, ""))
        for port in ports[:2]:
            self.assertEqual(self.holen(port)[0], 200)
        self.assertTrue(self.verweigert(ports[2]))
        # Once running, later calls leave the forwarders as they are.
        vorher = self.weiterleitungen()
        self.assertEqual(self.tailscale("serve", "status").returncode, 0)
        self.assertEqual(self.weiterleitungen(), vorher)


class Zertifikat(HttpsTest):
    def test_zertifikat_und_verbindung_je_szenario(self):
        """Each connection reads the scenario file afresh."""
        port = freier_port()
        self.ein(port, self.dienst("a"))
        faelle = [
            # changes to the scenario, what a request gets
            ({}, 200),
            ({"zertifikat_bereit_nach": None}, ssl.SSLCertVerificationError),
            ({"zertifikat_bereit_nach": 3600}, ssl.SSLCertVerificationError),
            ({"zertifikat_bereit_nach": "bald"}, ssl.SSLCertVerificationError),
            ({"zertifikate": False}, ssl.SSLCertVerificationError),
            # A client that is not connected answers nothing.
            ({"zustand": "Stopped"}, (ConnectionError, ssl.SSLError)),
            ({"zertifikat_bereit_nach": 0}, 200),
        ]
        for aenderung, erwartet in faelle:
            with self.subTest(aenderung=aenderung):
                lauf = self.lauf(sys.executable, werkzeug("szenario"), self.wurzel, "verbunden",
                                 *("%s=%s" % (k, json.dumps(v)) for k, v in aenderung.items()),
                                 umgebung=dict(os.environ))
                self.assertEqual(lauf.returncode, 0, lauf.stderr)
                if isinstance(erwartet, int):
                    self.assertEqual(self.holen(port)[0], erwartet)
                else:
                    with self.assertRaises(erwartet):
                        self.holen(port)
        # A site no longer in the serve configuration answers nothing either.
        with open(self.p("var", "sim", "tailscale", "serve.json"), "w") as f:
            f.write("{}")
        with self.assertRaises((ConnectionError, ssl.SSLError)):
            self.holen(port)

    def test_zertifikat_fertig_nach_sekunden(self):
        self.szenario_aendern(zertifikat_bereit_nach=1.5)
        port = freier_port()
        beginn = time.monotonic()
        self.ein(port, self.dienst("a"))
        with self.assertRaises(ssl.SSLCertVerificationError):
            self.holen(port)
        self.assertLess(time.monotonic() - beginn, 1.5)

        def antwortet():
            try:
                return self.holen(port)[0] == 200
            except ssl.SSLCertVerificationError:
                return False

        self.assertTrue(warte_bis(antwortet, 10.0, 0.2))
        self.assertGreaterEqual(time.monotonic() - beginn, 1.5)

    def test_unfertig_als_szenario(self):
        lauf = self.lauf(sys.executable, werkzeug("szenario"), self.wurzel, "zertifikat_unfertig",
                         umgebung=dict(os.environ))
        self.assertEqual(lauf.returncode, 0, lauf.stderr)
        port = freier_port()
        self.ein(port, self.dienst("a"))
        with self.assertRaises(ssl.SSLCertVerificationError):
            self.holen(port)
        # The forwarder listens and hands out a certificate; only its verification fails.
        self.assertFalse(self.verweigert(port))

    def test_name_ohne_zertifikat(self):
        # A name no certificate can be made for: serve on says so, the address never verifies.
        self.szenario_aendern(dns_name="mac.x..")
        port = freier_port()
        lauf = self.ein(port, self.dienst("a"))
        self.assertIn("no valid certificate for mac.x.", lauf.stderr)
        with self.assertRaises((ssl.SSLCertVerificationError, ssl.CertificateError, ValueError)):
            self.holen(port, name="mac.x.")


if __name__ == "__main__":
    unittest.main()
