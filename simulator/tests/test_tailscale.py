"""The VPN client stand-in: status per scenario, serve on and off, waiting and failing clients."""

import json
import os
import select
import subprocess
import sys
import time
import unittest

from hilfe import SimulatorTest, lebt, warte_bis, werkzeug

LINK = "https://login.tailscale.com/f/serve?node=nT3stKn0ten11CNTRL"
EIN = ["serve", "--bg", "--yes", "--https=443", "http://127.0.0.1:8490"]
AUS = ["serve", "--yes", "--https=443", "off"]


class Status(SimulatorTest):
    def status(self, szenario):
        lauf = self.lauf(sys.executable, werkzeug("szenario"), self.wurzel, szenario)
        self.assertEqual(lauf.returncode, 0, lauf.stderr)
        return self.tailscale("status", "--json")

    def test_status_je_szenario(self):
        faelle = [
            # scenario, BackendState, Self.DNSName (None: left out), MagicDNSEnabled or None
            # when CurrentTailnet is null, CertDomains
            ("verbunden", "Running", "mac.tailnet-sim.localhost.", True, ["mac.tailnet-sim.localhost"]),
            ("getrennt", "Stopped", None, None, None),
            ("ohne_magicdns", "Running", "", False, None),
            ("ohne_zertifikate", "Running", "mac.tailnet-sim.localhost.", True, None),
            ("nicht_freigeschaltet", "Running", "mac.tailnet-sim.localhost.", True, None),
        ]
        for szenario, zustand, dns, magic, zertifikate in faelle:
            with self.subTest(szenario=szenario):
                lauf = self.status(szenario)
                self.assertEqual(lauf.returncode, 0, lauf.stderr)
                antwort = json.loads(lauf.stdout)
                self.assertEqual(antwort["BackendState"], zustand)
                self.assertEqual(antwort["Version"], "1.76.1-t0123456789-gabcdef")
                self.assertEqual(antwort["Self"].get("DNSName"), dns)
                self.assertEqual("DNSName" in antwort["Self"], dns is not None)
                if magic is None:
                    self.assertIsNone(antwort["CurrentTailnet"])
                else:
                    self.assertEqual(antwort["CurrentTailnet"]["MagicDNSEnabled"], magic)
                    self.assertEqual(antwort["CurrentTailnet"]["MagicDNSSuffix"], "tailnet-sim.localhost")
                self.assertEqual(antwort["CertDomains"], zertifikate)

    def test_still_gibt_nichts_aus(self):
        lauf = self.status("still")
        self.assertEqual(lauf.returncode, 1)
        self.assertEqual(lauf.stdout, "")
        self.assertNotEqual(lauf.stderr, "")

    def test_szenariodatei_wird_bei_jedem_aufruf_gelesen(self):
        self.szenario_aendern(zustand="NeedsLogin", version="-1.2")
        antwort = json.loads(self.tailscale("status", "--json").stdout)
        self.assertEqual(antwort["BackendState"], "NeedsLogin")
        self.assertEqual(antwort["Version"], "-1.2")
        self.szenario_aendern(status_roh="[1, 2]")
        self.assertEqual(self.tailscale("status", "--json").stdout, "[1, 2]")

    def test_unlesbare_szenariodatei(self):
        with open(self.p("var", "sim", "tailscale", "szenario.json"), "w") as f:
            f.write("{kaputt")
        lauf = self.tailscale("status", "--json")
        self.assertEqual(lauf.returncode, 1)
        self.assertEqual(lauf.stdout, "")
        self.assertIn("szenario.json", lauf.stderr)

    def test_auf_dem_suchpfad_zu_finden(self):
        lauf = self.lauf("tailscale", "status", "--json")
        self.assertEqual(lauf.returncode, 0, lauf.stderr)
        self.assertEqual(json.loads(lauf.stdout)["BackendState"], "Running")
        with open(self.p("var", "sim", "tailscale", "aufrufe.log")) as f:
            self.assertEqual([json.loads(z) for z in f], [["status", "--json"]])


class Serve(SimulatorTest):
    def serve_status(self):
        lauf = self.tailscale("serve", "status", "--json")
        self.assertEqual(lauf.returncode, 0, lauf.stderr)
        return json.loads(lauf.stdout)

    def test_ein_und_aus_aendern_den_serve_status(self):
        self.assertEqual(self.serve_status(), {})
        ein = self.tailscale(*EIN)
        self.assertEqual(ein.returncode, 0, ein.stderr)
        self.assertIn("Available within your tailnet:", ein.stdout)
        self.assertIn("https://mac.tailnet-sim.localhost/\n", ein.stdout)
        self.assertIn("|-- proxy http://127.0.0.1:8490\n", ein.stdout)
        self.assertIn("Serve started and running in the background.", ein.stdout)
        self.assertEqual(
            self.serve_status(),
            {
                "TCP": {"443": {"HTTPS": True}},
                "Web": {
                    "mac.tailnet-sim.localhost:443": {
                        "Handlers": {"/": {"Proxy": "http://127.0.0.1:8490"}}
                    }
                },
            },
        )
        # A second port and a new target for the first one.
        zweiter = self.tailscale("serve", "--bg", "--yes", "--https=8443", "http://127.0.0.1:9000")
        self.assertEqual(zweiter.returncode, 0, zweiter.stderr)
        self.assertIn("https://mac.tailnet-sim.localhost:8443/\n", zweiter.stdout)
        self.assertEqual(self.tailscale(*EIN[:-1], "http://127.0.0.1:8491").returncode, 0)
        konfiguration = self.serve_status()
        self.assertEqual(set(konfiguration["TCP"]), {"443", "8443"})
        self.assertEqual(
            konfiguration["Web"]["mac.tailnet-sim.localhost:443"]["Handlers"]["/"]["Proxy"],
            "http://127.0.0.1:8491",
        )

        aus = self.tailscale(*AUS)
        self.assertEqual(aus.returncode, 0, aus.stderr)
        konfiguration = self.serve_status()
        self.assertEqual(set(konfiguration["TCP"]), {"8443"})
        self.assertEqual(set(konfiguration["Web"]), {"mac.tailnet-sim.localhost:8443"})
        self.assertEqual(self.tailscale("serve", "--yes", "--https=8443", "off").returncode, 0)
        self.assertEqual(self.serve_status(), {})

    def test_veraltet_warnt_und_scheitert(self):
        self.lauf(sys.executable, werkzeug("szenario"), self.wurzel, "veraltet")
        ein = self.tailscale(*EIN)
        self.assertEqual(ein.returncode, 1)
        zeilen = (ein.stdout + ein.stderr).splitlines()
        self.assertEqual(len(zeilen), 1, zeilen)
        self.assertTrue(zeilen[0].startswith('Warning: client version "1.76.1-'), zeilen)
        self.assertIn('!= tailscaled server version "1.80.0-', zeilen[0])
        self.assertEqual(self.serve_status(), {})
        # A configured failure text comes after the warning.
        self.szenario_aendern(serve_fehlertext="serve: something broke")
        ein = self.tailscale(*EIN)
        self.assertEqual(ein.returncode, 1)
        self.assertEqual(ein.stderr.splitlines()[1:], ["serve: something broke"])

    def test_falsche_argumente(self):
        for argumente in (
            ["serve", "--bg", "--yes", "http://127.0.0.1:8490"],
            ["serve", "--bg", "--yes", "--https=0", "http://127.0.0.1:8490"],
            ["serve", "--bg", "--yes", "--https=443"],
            ["serve", "--bg", "--frei", "--https=443", "http://127.0.0.1:8490"],
            ["serve", "--yes", "--https=443", "http://127.0.0.1:8490"],
        ):
            with self.subTest(argumente=argumente):
                lauf = self.tailscale(*argumente)
                self.assertNotEqual(lauf.returncode, 0)
                self.assertNotEqual(lauf.stderr, "")
        self.assertEqual(self.serve_status(), {})

    def test_gespeicherte_konfiguration_wird_roh_gezeigt(self):
        with open(self.p("var", "sim", "tailscale", "serve.json"), "w") as f:
            f.write('{"TCP": {"443": {"TCPForward": "127.0.0.1:22"}}}')
        self.assertEqual(
            self.serve_status(), {"TCP": {"443": {"TCPForward": "127.0.0.1:22"}}}
        )
        self.szenario_aendern(serve_status_fehlschlag=True)
        self.assertEqual(self.tailscale("serve", "status", "--json").returncode, 1)

    def test_roher_serve_status_auch_leer(self):
        self.assertEqual(self.tailscale(*EIN).returncode, 0)
        for roh in ("", "[1]", "{}\n\n"):
            with self.subTest(roh=roh):
                self.szenario_aendern(serve_status_roh=roh)
                lauf = self.tailscale("serve", "status", "--json")
                self.assertEqual((lauf.returncode, lauf.stdout, lauf.stderr), (0, roh, ""))
        # Only the JSON form is replaced; the stored configuration stays.
        self.assertIn("proxy http://127.0.0.1:8490", self.tailscale("serve", "status").stdout)
        self.szenario_aendern(serve_status_roh=None)
        self.assertEqual(set(self.serve_status()), {"TCP", "Web"})


class Warten(SimulatorTest):
    neu_argumente = ["--szenario", "nicht_freigeschaltet"]

    def starte(self, *argumente):
        prozess = subprocess.Popen(
            [self.p("usr", "local", "bin", "tailscale")] + list(argumente),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=dict(self.umgebung),
        )
        self.addCleanup(self.aufraeumen, prozess)
        return prozess

    def aufraeumen(self, prozess):
        if prozess.poll() is None:
            prozess.kill()
        prozess.communicate()

    def zeilen_bis_link(self, prozess, frist=10.0):
        gelesen = b""
        ende = time.monotonic() + frist
        while LINK.encode() not in gelesen and time.monotonic() < ende:
            bereit, _, _ = select.select([prozess.stdout], [], [], 0.2)
            if bereit:
                stueck = os.read(prozess.stdout.fileno(), 4096)
                if not stueck:
                    break
                gelesen += stueck
        return gelesen.decode()

    def test_zeigt_link_und_wartet_bis_stopp(self):
        prozess = self.starte(*EIN)
        text = self.zeilen_bis_link(prozess)
        self.assertEqual(
            text,
            "Serve is not enabled on your tailnet.\nTo enable, visit:\n\n         %s\n" % LINK,
        )
        time.sleep(0.5)
        self.assertIsNone(prozess.poll())
        self.assertEqual(json.loads(self.tailscale("serve", "status", "--json").stdout), {})
        self.assertEqual(os.listdir(self.p("var", "sim", "wartend")), [str(prozess.pid)])
        self.stoppen()
        self.assertTrue(warte_bis(lambda: prozess.poll() is not None, 5.0))
        self.assertEqual(os.listdir(self.p("var", "sim", "wartend")), [])

    def test_freischalten_nach_frist_und_dann_erfolg(self):
        self.szenario_aendern(freischalten_nach=1)
        beginn = time.monotonic()
        prozess = self.starte(*EIN)
        ausgabe, fehler = prozess.communicate(timeout=15)
        self.assertEqual(prozess.returncode, 0, fehler)
        self.assertGreaterEqual(time.monotonic() - beginn, 1.0)
        text = ausgabe.decode()
        self.assertLess(text.index(LINK), text.index("Serve started and running in the background."))
        konfiguration = json.loads(self.tailscale("serve", "status", "--json").stdout)
        self.assertIn("mac.tailnet-sim.localhost:443", konfiguration["Web"])
        # Enabled for good: the certificates show up and the next call does not wait.
        self.assertEqual(
            json.loads(self.tailscale("status", "--json").stdout)["CertDomains"],
            ["mac.tailnet-sim.localhost"],
        )
        self.assertNotIn(LINK, self.tailscale(*EIN).stdout)

    def test_freischalten_durch_aenderung_der_szenariodatei(self):
        prozess = self.starte(*EIN)
        self.assertIn(LINK, self.zeilen_bis_link(prozess))
        self.szenario_aendern(serve_freigeschaltet=True)
        prozess.communicate(timeout=10)
        self.assertEqual(prozess.returncode, 0)

    def test_haengt_bis_zum_stopp(self):
        self.szenario_aendern(haengt=True)
        prozess = self.starte("status", "--json")
        time.sleep(0.5)
        self.assertIsNone(prozess.poll())
        self.stoppen()
        self.assertTrue(warte_bis(lambda: prozess.poll() is not None, 5.0))
        self.assertFalse(lebt(prozess.pid))


if __name__ == "__main__":
    unittest.main()
