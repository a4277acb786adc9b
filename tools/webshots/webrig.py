"""A plant for the web page: kelsim on a virtual CAN bus of its own (and as a GSM node), the
console headless beside it with the web page on, and a user who may log in; a bare WebSocket
client of /live. Used by the web tests, the web benches and webshots."""
import base64
import json
import os
import select
import struct
import queue
import shutil
import socket
import subprocess
import tempfile
import threading
import time

USER = "dispatcher"
PASSWORD = "Пароль-на-смену 1"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Plant:
    def __init__(self, kelcon, kelsim, settings=None, plant_file=None, city=0):
        # city: kelsim's city of that many GSM nodes (20 controllers each) instead of the bus
        self.plant_file = plant_file
        self.city = city
        self.kelcon_program = os.path.abspath(kelcon)
        self.kelsim_program = os.path.abspath(kelsim)
        self.settings = settings or {}
        self.lines = []  # the console's stderr, line by line
        self.sim_lines = []
        self.dir = None
        self.kelcon = self.kelsim = None

    def _pump(self, stream, into):
        for raw in iter(stream.readline, b""):
            into.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def _isql(self, sql):
        subprocess.run(["isql-fb", "-user", "SYSDBA", "-q", os.path.join(self.dir, "kelcon.sdb")],
                       input=sql.encode("utf-8"), check=True, capture_output=True, timeout=60)

    def start(self):
        self.dir = tempfile.mkdtemp(prefix="kelweb")
        bus_port, node_port = free_port(), free_port()
        self.web_port = free_port()
        bus = f"virtualcan:tcp://127.0.0.1:{bus_port}/can0"
        with open(os.path.join(self.dir, "ucanx.conf"), "w") as f:
            f.write(f"1 = {bus}\n")
        # Makes the databases and the user.
        subprocess.run([self.kelcon_program, "--folder", self.dir, "--web-user", USER],
                       input=(PASSWORD + "\n").encode("utf-8"), check=True, timeout=120,
                       capture_output=True)
        values = {"web_port": str(self.web_port), "portremot": str(node_port)}
        if self.city:
            many = str(self.city + 64)
            values.update({k: many for k in ("maxconn", "maxconnip", "maxregmin", "maxreg", "maxregip")})
        values.update(self.settings)
        sql = "".join(f"delete from PARAM where NAMEPARAM = '{k}';\n"
                      f"insert into PARAM (NAMEPARAM, ZNPARAM) values ('{k}', '{v}');\n"
                      for k, v in values.items())
        self._isql(sql + "commit;\n")
        env = dict(os.environ)
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
            env.pop(name, None)
        env["QT_LOGGING_RULES"] = "qt.canbus.plugins.virtualcan.info=false"
        where = ["--no-bus", "--quiet", "--city", str(self.city)] if self.city else ["--bus", bus]
        self.kelsim = subprocess.Popen(
            [self.kelsim_program] + where + ["--node", f"127.0.0.1:{node_port}", "--no-faults"] +
            (["--plant", self.plant_file] if self.plant_file else []),
            cwd=self.dir, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
        threading.Thread(target=self._pump, args=(self.kelsim.stdout, self.sim_lines), daemon=True).start()
        if not self.city:
            self.wait(lambda: any(f"bus {bus} connected" in l for l in self.sim_lines), 15, "kelsim on the bus")
        self.kelcon = subprocess.Popen([self.kelcon_program, "--headless", "--folder", self.dir],
                                       cwd=tempfile.gettempdir(), stdin=subprocess.DEVNULL,
                                       stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, env=env)
        threading.Thread(target=self._pump, args=(self.kelcon.stderr, self.lines), daemon=True).start()
        self.wait(lambda: self.said("Веб-страница: порт"), 60, "the web page")
        return self

    def said(self, text):
        return any(text in l for l in self.lines)

    def wait(self, done, seconds, what):
        deadline = time.time() + seconds
        while time.time() < deadline:
            if done():
                return
            if self.kelcon and self.kelcon.poll() is not None:
                break
            time.sleep(0.1)
        raise AssertionError(f"no {what} within {seconds} s\n" + self.report())

    def fault(self, line):
        self.kelsim.stdin.write((line + "\n").encode())
        self.kelsim.stdin.flush()

    def report(self):
        return ("kelcon:\n" + "\n".join(self.lines[-60:]) + "\nkelsim:\n" + "\n".join(self.sim_lines[-20:]))

    @property
    def url(self):
        return f"http://127.0.0.1:{self.web_port}"

    def stop(self):
        for p in (self.kelcon, self.kelsim):
            if p and p.poll() is None:
                p.terminate()
                try:
                    p.wait(30)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
            for stream in (p.stdin, p.stdout, p.stderr) if p else ():
                if stream:
                    stream.close()
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)


class Live:
    """A /live client without a browser: says which view it watches and reads the pushed JSON."""

    def __init__(self, port, cookie):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        host = f"127.0.0.1:{port}"
        self.sock.sendall((f"GET /live HTTP/1.1\r\nHost: {host}\r\nOrigin: http://{host}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
                           f"Cookie: {cookie}\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise ConnectionError("closed during the upgrade")
            head += chunk
        head, self.buffer = head.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise ConnectionError(head.split(b"\r\n")[0].decode())
        self.received = 0

    def fileno(self):
        return self.sock.fileno()

    def watch(self, view):
        """A text frame, masked as a client's must be."""
        payload = json.dumps(view).encode()
        mask = os.urandom(4)
        self.sock.sendall(bytes([0x81, 0x80 | len(payload)]) + mask +
                          bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def read(self, keep=True):
        """What one readable turn brings; the whole messages in it, parsed when `keep`."""
        chunk = self.sock.recv(1 << 16)
        if not chunk:
            raise ConnectionError("closed")
        self.received += len(chunk)
        if not keep:
            return []
        self.buffer += chunk
        messages = []
        while len(self.buffer) >= 2:
            size, at = self.buffer[1] & 0x7F, 2
            if size == 126:
                size, at = struct.unpack(">H", self.buffer[2:4])[0], 4
            elif size == 127:
                size, at = struct.unpack(">Q", self.buffer[2:10])[0], 10
            if len(self.buffer) < at + size:
                break
            if self.buffer[0] & 0x0F in (1, 2):
                messages.append(json.loads(self.buffer[at:at + size]))
            self.buffer = self.buffer[at + size:]
        return messages

    def close(self):
        self.sock.close()


def read_live(lives, seconds, keep=True):
    """Each client's messages over that many seconds."""
    got = {id(c): [] for c in lives}
    end = time.time() + seconds
    while (left := end - time.time()) > 0:
        readable, _, _ = select.select(lives, [], [], min(left, 0.2))
        for c in readable:
            got[id(c)] += c.read(keep)
    return [got[id(c)] for c in lives]


def chromium(width=1280, height=900, mobile=False):
    """Headless Chromium driven by Selenium, with nothing of its own from the network."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    profile = tempfile.mkdtemp(prefix="kelweb-chromium")
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 f"--user-data-dir={profile}", f"--window-size={width},{height}", "--lang=ru"):
        options.add_argument(flag)
    if mobile:
        options.add_experimental_option("mobileEmulation", {
            "deviceMetrics": {"width": width, "height": height, "pixelRatio": 2},
            "userAgent": "Mozilla/5.0 (Linux; Android 13) Mobile"})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver._kelweb_profile = profile
    return driver


def close_chromium(driver):
    profile = getattr(driver, "_kelweb_profile", None)
    driver.quit()
    if profile:
        shutil.rmtree(profile, ignore_errors=True)


def log_in(driver, base, user=USER, password=PASSWORD):
    from selenium.webdriver.common.by import By
    driver.get(base + "/login")
    driver.find_element(By.ID, "user").send_keys(user)
    driver.find_element(By.ID, "password").send_keys(password)
    driver.find_element(By.ID, "enter").click()
