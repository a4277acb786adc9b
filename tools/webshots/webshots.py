#!/usr/bin/python3
"""Writes a screenshot of every page of the web page, at desktop and phone widths, from the
headless console with the simulator (a pump alarm raised first, so the alarms are not empty).

    tools/webshots/webshots.py build/bin/kelcon build/bin/kelsim shots/web/
"""
import os
import sys
import time

import webrig
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as ec
from selenium.webdriver.support.ui import WebDriverWait

PAGES = [("login", None), ("alarms", "#alarms"), ("points", "#points"), ("zones", "#zones"),
         ("device-kel08", "#device/0/KEL-08/5"), ("device-kel06", None), ("device-silent", "#device/0/KEL-08/999"),
         ("trends", "#trends/0/KEL-08/5/1"), ("nodes", "#nodes"), ("events", "#events")]
SIZES = [("desktop", 1280, 900, False), ("phone", 390, 844, True)]


def main():
    kelcon, kelsim, out = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(out, exist_ok=True)
    plant = webrig.Plant(kelcon, kelsim).start()
    try:
        time.sleep(8)  # a round of the plant's reports, and some frames in the log for the trend
        plant.fault("pump 5 circuit=1 pump=1")
        time.sleep(3)
        for size, width, height, mobile in SIZES:
            driver = webrig.chromium(width, height, mobile)
            try:
                driver.get(plant.url + "/login")
                driver.save_screenshot(os.path.join(out, f"login-{size}.png"))
                webrig.log_in(driver, plant.url)
                WebDriverWait(driver, 10).until(ec.text_to_be_present_in_element((By.ID, "live"), "на связи"))
                zones = driver.execute_script(
                    "return fetch('/api/zones').then(r => r.json()).then(z => z.length ? z[0] : null)")
                for name, page in PAGES:
                    if name == "login":
                        continue
                    if name == "device-kel06":
                        if not zones:
                            continue
                        page = f"#device/{zones['node']}/KEL-06/{zones['number']}"
                    driver.get(plant.url + "/" + page)
                    time.sleep(2.5)
                    driver.save_screenshot(os.path.join(out, f"{name}-{size}.png"))
            finally:
                webrig.close_chromium(driver)
    finally:
        plant.stop()
    print("screenshots in", out)


if __name__ == "__main__":
    main()
