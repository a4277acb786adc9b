#!/usr/bin/python3
"""The web page over plain HTTP against the headless console and the simulator: the security
headers on every answer, the login and its cookie, the API's keys, what is refused (a path out of
the built-in pages, a 10 MB request, a slow client, more connections than allowed) and the
lock-out after five wrong passwords. The lock-out comes last: it shuts this address out."""
import http.client
import json
import os
import re
import socket
import sys
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "webshots"))
import webrig  # noqa: E402

KELCON, KELSIM = sys.argv[1], sys.argv[2]
MAX_CONN = 8


def request(plant, method, path, body=None, headers=None):
    c = http.client.HTTPConnection("127.0.0.1", plant.web_port, timeout=30)
    c.request(method, path, body=body, headers=headers or {})
    r = c.getresponse()
    data = r.read()
    c.close()
    return r, data


def log_in(plant, user=webrig.USER, password=webrig.PASSWORD):
    body = urllib.parse.urlencode({"user": user, "password": password})
    return request(plant, "POST", "/login", body, {"Content-Type": "application/x-www-form-urlencoded"})


class WebHttp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.plant = webrig.Plant(KELCON, KELSIM, {"web_conns": str(MAX_CONN)}).start()

    @classmethod
    def tearDownClass(cls):
        cls.plant.stop()

    def cookie(self):
        r, _ = log_in(self.plant)
        self.assertEqual(r.status, 303, self.plant.report())
        return r.getheader("Set-Cookie").split(";")[0]

    def test_1_plain_http_said_and_headers_on_every_answer(self):
        self.assertTrue(self.plant.said("обычный HTTP без шифрования"))
        cookie = self.cookie()
        cases = [("GET", "/login", {}, 200), ("GET", "/static/style.css", {}, 200), ("GET", "/", {}, 303),
                 ("GET", "/api/alarms", {}, 401), ("GET", "/nothing", {}, 404), ("PUT", "/login", {}, 405),
                 ("GET", "/", {"Cookie": cookie}, 200), ("GET", "/api/devices", {"Cookie": cookie}, 200),
                 ("POST", "/api/alarms", {"Cookie": cookie}, 405)]
        for method, path, headers, status in cases:
            with self.subTest(path=path, method=method):
                r, _ = request(self.plant, method, path, headers=headers)
                self.assertEqual(r.status, status)
                self.assertEqual(r.getheader("Content-Security-Policy").split(";")[0], "default-src 'self'")
                self.assertEqual(r.getheader("X-Frame-Options"), "DENY")
                self.assertEqual(r.getheader("X-Content-Type-Options"), "nosniff")
        r, _ = request(self.plant, "GET", "/", headers={})
        self.assertEqual(r.getheader("Location"), "/login")

    def test_2_login_cookie_api_and_logout(self):
        r, _ = log_in(self.plant)
        self.assertEqual(r.status, 303)
        self.assertEqual(r.getheader("Location"), "/")
        set_cookie = r.getheader("Set-Cookie")
        self.assertIn("HttpOnly", set_cookie)
        self.assertIn("SameSite=Strict", set_cookie)
        self.assertNotIn("Secure", set_cookie)
        value = set_cookie.split(";")[0].split("=", 1)[1]
        self.assertRegex(value, r"^[0-9a-f]{32,}$")  # at least 128 random bits
        cookie = {"Cookie": set_cookie.split(";")[0]}

        # The simulator's school (KEL-08 number 5) with the keys of the MQTT device message; its
        # name comes with a name frame or from the register.
        deadline, device = time.time() + 40, None
        while time.time() < deadline and not (device and device["building"]):
            r, data = request(self.plant, "GET", "/api/device/0/KEL-08/5", headers=cookie)
            device = json.loads(data) if r.status == 200 else None
            time.sleep(0.5)
        self.assertIsNotNone(device, self.plant.report())
        for key in ("node", "type", "number", "building", "active", "lastHeard", "alarmWords", "alarms",
                    "outsideTemperature", "mode", "circuits", "makeUp", "alarm"):
            self.assertIn(key, device)
        self.assertEqual(device["building"], "Школа №5")
        self.assertEqual(device["active"], 1)
        self.assertIn("supply", device["circuits"]["1"])
        self.assertIn("pump1", device["circuits"]["1"])
        r, data = request(self.plant, "GET", "/api/devices", headers=cookie)
        self.assertTrue(any(d["number"] == 5 and d["type"] == "KEL-08" for d in json.loads(data)))
        r, _ = request(self.plant, "GET", "/api/device/0/KEL-08/999", headers=cookie)
        self.assertEqual(r.status, 404)
        for path in ("/api/alarms", "/api/nodes", "/api/events", "/api/points", "/api/zones"):
            with self.subTest(path=path):
                r, data = request(self.plant, "GET", path, headers=cookie)
                self.assertEqual(r.status, 200)
                self.assertIsInstance(json.loads(data), list)
        r, data = request(self.plant, "GET", "/api/events", headers=cookie)
        self.assertTrue(any("Веб-страница: порт" in e["text"] for e in json.loads(data)))
        now = int(time.time() * 1000)
        r, data = request(self.plant, "GET", f"/api/trend?node=0&type=KEL-08&number=5&circuit=1&from={now - 3600000}&to={now}",
                          headers=cookie)
        self.assertEqual(r.status, 200)
        self.assertEqual(set(json.loads(data)), {"supply", "return", "outsideTemperature"})
        r, _ = request(self.plant, "GET", "/api/trend?node=0&type=KEL-08&number=5&circuit=1&from=x&to=y", headers=cookie)
        self.assertEqual(r.status, 400)

        r, _ = request(self.plant, "POST", "/logout", headers=cookie)
        self.assertEqual(r.status, 303)
        r, _ = request(self.plant, "GET", "/api/alarms", headers=cookie)
        self.assertEqual(r.status, 401)

    def test_3_no_path_outside_the_built_in_pages(self):
        for path in ("/static/../../../../etc/passwd", "/static/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
                     "/static/..%2f..%2f..%2fetc%2fpasswd", "//etc/passwd", "/static//etc/passwd",
                     "/static/style.css/../../../etc/passwd", "/../../etc/passwd", "/static/..\\..\\etc\\passwd"):
            with socket.create_connection(("127.0.0.1", self.plant.web_port), timeout=10) as s:
                s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
                answer = b""
                while chunk := s.recv(65536):
                    answer += chunk
            with self.subTest(path=path):
                self.assertRegex(answer.split(b"\r\n")[0].decode(), r"^HTTP/1.1 (400|404)")
                self.assertNotIn(b"root:", answer)

    def test_4_ten_megabytes_refused(self):
        big = 10 * 1024 * 1024
        for head in (f"POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: {big}\r\n\r\n".encode(),
                     b"GET / HTTP/1.1\r\nX-Pad: "):
            with socket.create_connection(("127.0.0.1", self.plant.web_port), timeout=20) as s:
                s.sendall(head)
                sent, answer = 0, b""
                try:
                    while sent < big:
                        s.sendall(b"a" * 65536)
                        sent += 65536
                except OSError:
                    pass  # the server closed while we were still sending
                try:
                    while chunk := s.recv(65536):
                        answer += chunk
                except OSError:
                    pass
            with self.subTest(head=head[:20]):
                if answer:
                    self.assertRegex(answer.split(b"\r\n")[0].decode(), r"^HTTP/1.1 (413|431)")
                self.assertLess(sent, big, "the server took the whole 10 MB")
        r, _ = request(self.plant, "GET", "/login")
        self.assertEqual(r.status, 200)

    def test_5_slow_client_closed_and_connections_bounded(self):
        s = socket.create_connection(("127.0.0.1", self.plant.web_port), timeout=30)
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")  # and then a byte now and then
        start = time.time()
        closed = False
        try:
            while time.time() - start < 25:
                s.settimeout(2)
                try:
                    if s.recv(1024) == b"":
                        closed = True
                        break
                except socket.timeout:
                    s.sendall(b"X")
        except OSError:
            closed = True
        s.close()
        self.assertTrue(closed, "a slow client was kept")
        self.assertLess(time.time() - start, 15)

        idle = [socket.create_connection(("127.0.0.1", self.plant.web_port), timeout=10) for _ in range(MAX_CONN)]
        time.sleep(0.5)
        extra = socket.create_connection(("127.0.0.1", self.plant.web_port), timeout=10)
        extra.settimeout(5)
        try:
            extra.sendall(b"GET /login HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertEqual(extra.recv(1024), b"")
        except ConnectionResetError:
            pass
        extra.close()
        for s in idle:
            s.close()
        time.sleep(0.5)
        r, _ = request(self.plant, "GET", "/login")
        self.assertEqual(r.status, 200)

    def test_6_live_gives_each_view_what_it_shows(self):
        # A viewer that said nothing gets the alarms alone, the heating-point list the alarm lamps,
        # a controller's page that controller: not every controller's message to every page.
        cookie = self.cookie()
        school = {"node": 0, "type": "KEL-08", "number": 5}
        silent, states, device = (webrig.Live(self.plant.web_port, cookie) for _ in range(3))
        states.watch({"watch": "states"})
        device.watch({"watch": "device", **school})
        got = ([], [], [])
        deadline = time.time() + 40
        while time.time() < deadline and not got[2]:
            for mine, new in zip(got, webrig.read_live([silent, states, device], 1)):
                mine += new
        for c in (silent, states, device):
            c.close()
        self.assertTrue(got[2], "the school's page got none of its messages")
        for m in got[2]:
            self.assertEqual([{k: d[k] for k in school} for d in m.get("devices", [])], [school])
        self.assertFalse([m for m in got[0] if set(m) != {"alarm"}])
        self.assertFalse([m for m in got[1] if set(m) - {"alarm", "states"}])
        for m in got[1]:
            for d in m.get("states", []):
                self.assertEqual(set(d), {"node", "type", "number", "alarm"})

    def test_9_five_wrong_passwords_lock_the_address_out(self):
        for _ in range(5):
            r, _ = log_in(self.plant, password="не тот")
            self.assertEqual(r.status, 303)
            self.assertEqual(r.getheader("Location"), "/login?failed=1")
        r, _ = log_in(self.plant)
        self.assertEqual(r.status, 429)
        r, _ = request(self.plant, "GET", "/login")
        self.assertEqual(r.status, 429)
        self.assertEqual(r.getheader("X-Frame-Options"), "DENY")
        time.sleep(1)
        said = [l for l in self.plant.lines if "неверных паролей с адреса 127.0.0.1" in l]
        self.assertEqual(len(said), 1, self.plant.report())


class WebHttps(unittest.TestCase):
    """With web_cert and web_key: HTTPS, the same headers, and the cookie marked Secure."""

    def test_https(self):
        import ssl
        import subprocess
        import tempfile
        keys = tempfile.mkdtemp(prefix="kelwebtls")
        cert, key = os.path.join(keys, "cert.pem"), os.path.join(keys, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        "/CN=127.0.0.1", "-keyout", key, "-out", cert], check=True, capture_output=True)
        plant = webrig.Plant(KELCON, KELSIM, {"web_cert": cert, "web_key": key}).start()
        try:
            self.assertTrue(plant.said("HTTPS"), plant.report())
            self.assertFalse(plant.said("без шифрования"))
            context = ssl.create_default_context(cafile=cert)
            context.check_hostname = False
            c = http.client.HTTPSConnection("127.0.0.1", plant.web_port, timeout=30, context=context)
            c.request("POST", "/login", urllib.parse.urlencode({"user": webrig.USER, "password": webrig.PASSWORD}),
                      {"Content-Type": "application/x-www-form-urlencoded"})
            r = c.getresponse()
            r.read()
            self.assertEqual(r.status, 303)
            self.assertIn("; Secure", r.getheader("Set-Cookie"))
            self.assertEqual(r.getheader("X-Frame-Options"), "DENY")
            # Plain HTTP on the TLS port gets nothing.
            with socket.create_connection(("127.0.0.1", plant.web_port), timeout=15) as s:
                s.sendall(b"GET /login HTTP/1.1\r\nHost: x\r\n\r\n")
                try:
                    self.assertNotIn(b"200 OK", s.recv(1024))
                except OSError:
                    pass
        finally:
            plant.stop()
            subprocess.run(["rm", "-rf", keys])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
