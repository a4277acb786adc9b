"""CPU of the console with many live viewers: the headless console and a plant of many
controllers, the console's CPU over 30 s alone and then with that many WebSocket /live clients
reading what is pushed. The viewers take turns over the views a supervisor keeps open (the alarms,
the heating-point list, a controller's page, each a different controller); `--view NAME` puts them
all on one. Measured, never asserted.

    bench/web/web_viewers.py build/bin/kelcon build/bin/kelsim [viewers] [controllers | city:NODES]
                             [--view alarms|states|device]
    bench/web/web_viewers.py --attach PORT SECONDS [viewers]

--attach: viewers of a console already running with its web page on PORT and webrig's user
(bench_city --viewers), reading for SECONDS.
"""
import http.client
import json
import os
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


def measure(pid, seconds, lives):
    start_cpu, start = cpu_seconds(pid), time.time()
    if lives:
        webrig.read_live(lives, seconds, keep=False)
    else:
        time.sleep(seconds)
    return (cpu_seconds(pid) - start_cpu) / (time.time() - start) * 100


def log_in(port):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    c.request("POST", "/login", urllib.parse.urlencode({"user": webrig.USER, "password": webrig.PASSWORD}),
              {"Content-Type": "application/x-www-form-urlencoded"})
    cookie = c.getresponse().getheader("Set-Cookie").split(";")[0]
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    c.request("GET", "/api/devices", headers={"Cookie": cookie})
    return cookie, json.loads(c.getresponse().read())


def open_viewers(port, cookie, devices, viewers, views):
    lives = []
    for i in range(viewers):
        live = webrig.Live(port, cookie)
        view = views[i % len(views)]
        if view == "device":
            d = devices[i * 7919 % len(devices)]
            live.watch({"watch": "device", "node": d["node"], "type": d["type"], "number": d["number"]})
        else:
            live.watch({"watch": view})
        lives.append(live)
    return lives


def attach(port, seconds, viewers):
    cookie, devices = log_in(port)
    deadline = time.time() + 30
    while not devices and time.time() < deadline:  # the board fills as the controllers report
        time.sleep(1)
        cookie, devices = log_in(port)
    lives = open_viewers(port, cookie, devices, viewers, ["alarms", "states", "device"])
    webrig.read_live(lives, seconds, keep=False)
    print(f"{viewers} live viewers: {sum(live.received for live in lives) / seconds / 1024:.0f} KiB/s pushed "
          "to them in all", flush=True)


def main():
    args = sys.argv[1:]
    if args[0] == "--attach":
        attach(int(args[1]), float(args[2]), int(args[3]) if len(args) > 3 else 100)
        return
    views = ["alarms", "states", "device"]
    if "--view" in args:
        at = args.index("--view")
        views = [args[at + 1]]
        del args[at:at + 2]
    kelcon, kelsim = args[0], args[1]
    viewers = int(args[2]) if len(args) > 2 else 100
    arg = args[3] if len(args) > 3 else "1000"
    settings = {"web_conns": str(viewers + 16)}
    if arg.startswith("city:"):  # kelsim's city of that many GSM nodes, 20 controllers each
        count = int(arg[5:]) * 20
        plant = webrig.Plant(kelcon, kelsim, settings, city=int(arg[5:])).start()
    else:
        count = int(arg)
        plant = webrig.Plant(kelcon, kelsim, settings, plant_file=plant_file(count)).start()
    try:
        time.sleep(20)
        cookie, devices = log_in(plant.web_port)
        alone = measure(plant.kelcon.pid, 30, [])
        lives = open_viewers(plant.web_port, cookie, devices, viewers, views)
        watched = measure(plant.kelcon.pid, 30, lives)
        received = sum(live.received for live in lives)
        print(f"{count} controllers: console CPU {alone:.1f} % of a core alone, {watched:.1f} % with {viewers} "
              f"live viewers on {'/'.join(views)} ({received / 30 / 1024:.0f} KiB/s pushed to them in all)")
        for live in lives:
            live.close()
    finally:
        plant.stop()


if __name__ == "__main__":
    main()
