#!/usr/bin/python3
"""The web page in headless Chromium against the headless console and the simulator: a wrong
password is refused, the login leads to the alarms, the simulator's pump alarm appears without a
reload within 5 s of its frame, a controller's page shows its names and temperatures, and a trend
of its circuit is drawn."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "webshots"))
import webrig  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions as ec  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

KELCON, KELSIM = sys.argv[1], sys.argv[2]


class WebBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.plant = webrig.Plant(KELCON, KELSIM).start()
        cls.driver = webrig.chromium()

    @classmethod
    def tearDownClass(cls):
        webrig.close_chromium(cls.driver)
        cls.plant.stop()

    def wait(self, seconds=10):
        return WebDriverWait(self.driver, seconds, poll_frequency=0.1)

    def test_page(self):
        d = self.driver
        webrig.log_in(d, self.plant.url, password="не тот пароль")
        self.wait().until(ec.visibility_of_element_located((By.ID, "failed")))
        self.assertIn("/login", d.current_url)
        d.get(self.plant.url + "/")
        self.assertIn("/login", d.current_url)  # no session: to the login

        webrig.log_in(d, self.plant.url)
        self.wait().until(ec.text_to_be_present_in_element((By.ID, "live"), "на связи"))
        self.assertTrue(d.current_url.endswith("/"))

        # The pump alarm, while the alarms page stays open.
        self.plant.fault("pump 5 circuit=1 pump=1")
        sent = time.time()
        self.wait(20).until(ec.text_to_be_present_in_element((By.ID, "view"), "Авария 1 насоса 1 контура"))
        self.assertLess(time.time() - sent, 5.0, self.plant.report())
        row = d.find_element(By.XPATH, "//tr[contains(., 'Авария 1 насоса 1 контура')]")
        self.assertIn("alarm", row.get_attribute("class"))
        self.assertIn("KEL-08 № 5", row.text)

        # The controller's page.
        d.get(self.plant.url + "/#device/0/KEL-08/5")
        self.wait(40).until(ec.text_to_be_present_in_element((By.TAG_NAME, "h2"), "Школа №5"))  # names come with name frames
        self.wait().until(ec.text_to_be_present_in_element((By.ID, "view"), "1 контур"))
        view = d.find_element(By.ID, "view").text
        self.assertRegex(view, r"Подача\s*-?\d+ °C")
        self.assertRegex(view, r"Улица\s*-?\d+ °C")
        self.assertRegex(view, r"Насосы\s*1: (работает|стоит)")
        self.assertIn("Подпитка и давление", view)
        self.assertNotIn("нет данных", view)

        # A controller never heard of.
        d.get(self.plant.url + "/#device/0/KEL-08/999")
        self.wait().until(ec.text_to_be_present_in_element((By.ID, "view"), "нет данных"))

        # The trend of circuit 1: the frame log is written by the writer at its own pace.
        deadline = time.time() + 60
        points = 0
        while time.time() < deadline and not points:
            d.get(self.plant.url + "/#trends/0/KEL-08/5/1")
            d.refresh()
            self.wait(30).until(ec.text_to_be_present_in_element((By.ID, "trend-status"), "Т"))
            status = d.find_element(By.ID, "trend-status").text
            if status.startswith("Точек"):
                points = d.execute_script(
                    "const c = Chart.getChart('trend-chart'); return c ? c.data.datasets[0].data.length : 0;")
            else:
                time.sleep(3)
        self.assertGreater(points, 0, self.plant.report())


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
