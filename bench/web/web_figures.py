#!/usr/bin/python3
"""Figures of the web page on a big plant of our own (kelsim plant file of many controllers on the
console's bus): how long /api/devices takes, how long "/" and the heating-point list take to be drawn
in headless Chromium. Measured, never asserted.

    bench/web/web_figures.py build/bin/kelcon build/bin/kelsim [controllers | city:NODES]

city:NODES runs kelsim's city of that many GSM nodes, 20 controllers each, instead.
"""
import http.client
import os
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "webshots"))
import webrig  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions as ec  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402


def plant_file(count):
    lines = [f'building {b} "Дом {b}"' for b in range(1, 101)]
    kinds = ["kel08", "kel04", "kel02"]
    for n in range(1, count + 1):
        kind = kinds[n % 3]
        extra = ' boilers=2 hotwater=yes' if kind != "kel02" else ""
        lines.append(f'{kind} {n} building={1 + n % 100} version=3 circuits="Отопл.;Вент."{extra}')
    f = tempfile.NamedTemporaryFile("w", suffix=".plant", delete=False)
    f.write("\n".join(lines) + "\n")
    f.close()
    return f.name


def main():
    kelcon, kelsim = sys.argv[1], sys.argv[2]
    arg = sys.argv[3] if len(sys.argv) > 3 else "1000"
    if arg.startswith("city:"):
        nodes = int(arg[5:])
        count = nodes * 20
        plant = webrig.Plant(kelcon, kelsim, city=nodes).start()
    else:
        count = int(arg)
        plant = webrig.Plant(kelcon, kelsim, plant_file=plant_file(count)).start()
    try:
        c = http.client.HTTPConnection("127.0.0.1", plant.web_port, timeout=60)
        c.request("POST", "/login", urllib.parse.urlencode({"user": webrig.USER, "password": webrig.PASSWORD}),
                  {"Content-Type": "application/x-www-form-urlencoded"})
        cookie = c.getresponse().getheader("Set-Cookie").split(";")[0]
        import json
        deadline = time.time() + (300 if arg.startswith("city:") else 120)
        heard = 0
        while time.time() < deadline and heard < count:
            c = http.client.HTTPConnection("127.0.0.1", plant.web_port, timeout=60)
            c.request("GET", "/api/devices", headers={"Cookie": cookie})
            heard = len(json.loads(c.getresponse().read()))
            time.sleep(2)
        times = []
        for _ in range(10):
            t = time.perf_counter()
            c = http.client.HTTPConnection("127.0.0.1", plant.web_port, timeout=60)
            c.request("GET", "/api/devices", headers={"Cookie": cookie})
            body = c.getresponse().read()
            times.append((time.perf_counter() - t) * 1000)
        times.sort()
        print(f"controllers heard: {heard}; /api/devices {len(body) // 1024} KiB: median {times[5]:.0f} ms, "
              f"max {times[-1]:.0f} ms")
        driver = webrig.chromium()
        try:
            webrig.log_in(driver, plant.url)
            WebDriverWait(driver, 20).until(ec.text_to_be_present_in_element((By.ID, "live"), "на связи"))
            for page, done in (("/", (By.TAG_NAME, "h2")), ("/#points", (By.CSS_SELECTOR, "tbody tr"))):
                t = time.perf_counter()
                driver.get(plant.url + "/about:blank" if False else plant.url + page)
                WebDriverWait(driver, 30, poll_frequency=0.02).until(ec.presence_of_element_located(done))
                print(f"{page} drawn in {(time.perf_counter() - t) * 1000:.0f} ms")
        finally:
            webrig.close_chromium(driver)
    finally:
        plant.stop()


if __name__ == "__main__":
    main()
