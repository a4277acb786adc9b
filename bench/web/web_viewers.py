#!/usr/bin/python3
"""CPU of the console with many live viewers: the headless console and a plant of many
controllers, the console's CPU over 30 s alone and then with that many WebSocket /live clients
reading what is pushed. Measured, never asserted.

    bench/web/web_viewers.py build/bin/kelcon build/bin/kelsim [viewers] [controllers | city:NODES]
"""
import base64
import http.client
import os
import select
import socket
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "webshots"))
import webrig  # noqa: E402
from web_figures import plant_file  # noqa: E402


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def measure(pid, seconds, sockets):
    start_cpu, start, received = cpu_seconds(pid), time.time(), 0
    while time.time() - start < seconds:
        readable, _, _ = select.select(sockets, [], [], 0.2) if sockets else (time.sleep(0.2), [], [])
        for s in readable or []:
            received += len(s.recv(1 << 16))
    return (cpu_seconds(pid) - start_cpu) / (time.time() - start) * 100, received


def main():
    kelcon, kelsim = sys.argv[1], sys.argv[2]
    viewers = int(sys.argv[3]) if len(sys.argv) > 3 else 100
    arg = sys.argv[4] if len(sys.argv) > 4 else "1000"
    settings = {"web_conns": str(viewers + 16)}
    if arg.startswith("city:"):  # kelsim's city of that many GSM nodes, 20 controllers each
        count = int(arg[5:]) * 20
        plant = webrig.Plant(kelcon, kelsim, settings, city=int(arg[5:])).start()
    else:
        count = int(arg)
        plant = webrig.Plant(kelcon, kelsim, settings, plant_file=plant_file(count)).start()
    try:
        time.sleep(20)
        c = http.client.HTTPConnection("127.0.0.1", plant.web_port, timeout=60)
        c.request("POST", "/login", urllib.parse.urlencode({"user": webrig.USER, "password": webrig.PASSWORD}),
                  {"Content-Type": "application/x-www-form-urlencoded"})
        cookie = c.getresponse().getheader("Set-Cookie").split(";")[0]
        alone, _ = measure(plant.kelcon.pid, 30, [])
        sockets = []
        for _ in range(viewers):
            s = socket.create_connection(("127.0.0.1", plant.web_port))
            key = base64.b64encode(os.urandom(16)).decode()
            host = f"127.0.0.1:{plant.web_port}"
            s.sendall((f"GET /live HTTP/1.1\r\nHost: {host}\r\nOrigin: http://{host}\r\nUpgrade: websocket\r\n"
                       f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
                       f"Cookie: {cookie}\r\n\r\n").encode())
            assert b" 101 " in s.recv(4096).split(b"\r\n")[0]
            sockets.append(s)
        watched, received = measure(plant.kelcon.pid, 30, sockets)
        print(f"{count} controllers: console CPU {alone:.1f} % of a core alone, {watched:.1f} % with {viewers} "
              f"live viewers ({received / 30 / 1024:.0f} KiB/s pushed to them in all)")
        for s in sockets:
            s.close()
    finally:
        plant.stop()


if __name__ == "__main__":
    main()
