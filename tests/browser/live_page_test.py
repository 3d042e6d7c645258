#!/usr/bin/python3
"""The tank list's live readings in real headless Chromium, driven by Selenium, against the
built service with real mosquitto, Redis and FerretDB and the platform simulator (the servers
of the black-box tests): readings published on the bus appear in the list within seconds.

    live_page_test.py --kesto PATH --out DIR
"""
import argparse
import os
import shutil
import sys
import tempfile
import time
import unittest

import requests
from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.support.ui import WebDriverWait

ROOT = os.environ.get("KESTO_SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "blackbox"))
import conftest  # noqa: E402
from conftest import MqttWatch, Stack  # noqa: E402

ARGS = None
# Tanks T01 and T02 with tables, T03 without one, and a pump.
FIXTURE = {
    "projects": [{"id": "demo", "name": "演示项目"}],
    "models": {"demo": [{"id": "m-tank", "name": "油罐"}, {"id": "m-pump", "name": "油泵"}]},
    "nodes": {"demo": [{"id": "T01", "name": "1号罐", "modelId": "m-tank"},
                       {"id": "T02", "name": "2号罐", "modelId": "m-tank"},
                       {"id": "T03", "name": "3号罐", "modelId": "m-tank"},
                       {"id": "P01", "name": "1号泵", "modelId": "m-pump"}]},
}
# "Within a few seconds": the page asks every 2 s; the bound leaves room for a loaded machine.
APPEAR_WITHIN = 10


class LivePageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(ARGS.out, exist_ok=True)
        cls.workdir = tempfile.mkdtemp(prefix="kesto-live-page-")
        cls.profile = tempfile.mkdtemp(prefix="kesto-chromium-")
        cls.svc = cls.driver = cls.watch = None
        cls.stack = Stack(cls.workdir, fixture=FIXTURE)
        try:
            cls.stack.seed_tokens()
            cls.err = open(os.path.join(ARGS.out, "kesto-server.log"), "wb")
            env = dict(os.environ, KESTO_REFRESH_EVERY_SECONDS="1")
            import subprocess
            # Standard values on: readings with "WD" show them in the list, the others not.
            config = cls.stack.config(UI=True, Log__Level=4, Standard={"Enable": True})
            cls.svc = subprocess.Popen([ARGS.kesto, "-c", config],
                                       stdout=cls.err, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env)
            cls.base = "http://127.0.0.1:%d" % cls.stack.http_port
            if not conftest.wait_until(lambda: cls.listed(["T01", "T02"], upload=True), timeout=120):
                raise RuntimeError("the service did not start or take the tables (see %s/kesto-server.log)" % ARGS.out)
            cls.watch = MqttWatch(cls.stack.mosquitto.port, "data/demo/none")
            opts = Options()
            opts.binary_location = "/usr/bin/chromium"
            for flag in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                         "--disable-background-networking", "--disable-component-update", "--disable-sync",
                         "--no-first-run", "--user-data-dir=" + cls.profile, "--window-size=1280,800"]:
                opts.add_argument(flag)
            cls.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
            cls.driver.set_page_load_timeout(60)
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def listed(cls, tanks, upload=False):
        """True when every tank's table is in use by the live conversion (uploading it first)."""
        try:
            r = requests.get(cls.base + "/kesto-server/tankCapacity", headers={"x-request-project": "demo"},
                             timeout=5)
        except requests.RequestException:
            return False
        have = {t["tankNumber"]: t for t in r.json().get("tanks", [])}
        for tank in tanks:
            if upload and tank not in have:
                cls.stack.upload("demo", tank)
        return all(have.get(t, {}).get("inUse") for t in tanks)

    @classmethod
    def tearDownClass(cls):
        if cls.driver:
            cls.driver.quit()
        if cls.watch:
            cls.watch.close()
        if cls.svc:
            cls.svc.terminate()
            try:
                cls.svc.wait(30)
            except Exception:
                cls.svc.kill()
                cls.svc.wait()
            cls.err.close()
        cls.stack.stop()
        shutil.rmtree(cls.profile, ignore_errors=True)
        shutil.rmtree(cls.workdir, ignore_errors=True)

    def wait(self, cond, what, timeout=30):
        return WebDriverWait(self.driver, timeout, poll_frequency=0.1).until(lambda d: cond(d), what)

    def rows(self):
        """Each row of the tank list: its cells' texts and its live mark."""
        return self.driver.execute_script("""
            const out = {};
            for (const tr of document.querySelectorAll('#tanks tbody tr'))
              out[tr.dataset.tank] = {cells: Array.from(tr.cells).filter(td => !td.classList.contains('std'))
                                                  .map(td => td.textContent),
                                      std: Array.from(tr.querySelectorAll('td.std'), td => td.textContent),
                                      live: tr.dataset.live || '',
                                      title: (tr.querySelector('td.live-state') || {}).title || ''};
            return out;""")

    def live_cells(self, tank):
        row = self.rows().get(tank)
        return row and row["cells"][-4:]

    def publish_and_time(self, tank, payload, cond, what):
        """Publishes a reading of `tank`; seconds until `cond` holds on the page."""
        start = time.time()
        self.watch.publish("data/demo/" + tank, payload)
        self.wait(lambda d: cond(), what, timeout=APPEAR_WITHIN)
        return time.time() - start

    def test_live_readings_in_the_tank_list(self):
        try:
            self.check()
        except Exception:
            self.driver.save_screenshot(os.path.join(ARGS.out, "live_page_failure.png"))
            print(self.driver.execute_script("return document.body.innerText"), file=sys.stderr)
            raise

    def check(self):
        d = self.driver
        d.get(self.base + "/kesto-server/ui/#project=demo")
        self.wait(lambda d: self.live_cells("T01") and self.live_cells("T01")[3] == "无实时数据", "live cells")
        headers = d.execute_script("return Array.from(document.querySelectorAll('#tanks thead th:not(.std)'), th => th.textContent)")
        self.assertEqual(headers[-4:], ["液位(mm)", "体积", "质量", "实时数据"])

        # A converted reading: level, volume and mass appear, with their age.
        took = self.publish_and_time("T01", '{"id":"T01","fields":{"YW":1235}}',
                                     lambda: self.live_cells("T01")[:3] == ["1235", "5050", "4292.5"], "T01 converted")
        print("converted reading shown after %.2f s" % took, file=sys.stderr)
        self.assertEqual(self.rows()["T01"]["live"], "ok")
        self.assertRegex(self.live_cells("T01")[3], "^(刚刚|[0-9]+ 秒前)更新$")

        # A level outside the table: the row stands out with the reason.
        self.publish_and_time("T02", '{"id":"T02","fields":{"YW":99999}}',
                              lambda: self.rows()["T02"]["live"] == "failed", "T02 no row")
        cells = self.live_cells("T02")
        self.assertEqual(cells[:3], ["99999", "—", "—"])
        self.assertIn("未换算：罐容表无此高度", cells[3])
        self.assertIn("从未换算成功", self.rows()["T02"]["title"])

        # A tank without a table gets a row of its own; a pump gets none.
        self.watch.publish("data/demo/P01", '{"id":"P01","fields":{"YW":1235}}')
        self.publish_and_time("T03", '{"id":"T03","fields":{"YW":1235}}',
                              lambda: "T03" in self.rows(), "T03 listed")
        t03 = self.rows()["T03"]
        self.assertEqual(t03["live"], "failed")
        self.assertEqual(t03["cells"][1], "没有罐容表")
        self.assertIn("无罐容表", t03["cells"][-1])

        # T01 stops converting: it stands out, and says when it last converted.
        self.publish_and_time("T01", '{"id":"T01","fields":{"YW":1300}}',
                              lambda: self.rows()["T01"]["live"] == "failed", "T01 no row")
        self.assertIn("未换算：罐容表无此高度", self.live_cells("T01")[3])
        self.assertIn("上次换算成功：", self.rows()["T01"]["title"])
        self.assertNotIn("P01", self.rows())

        # A reading with the product temperature: temperature, standard volume and commercial
        # mass appear in their columns (0.85 kg/L at 35 °C: VCF20 0.9875).
        std_shown = lambda: d.execute_script(
            "return getComputedStyle(document.querySelector('#tanks thead th.std')).display") != "none"
        self.publish_and_time("T01", '{"id":"T01","fields":{"YW":1235,"WD":35}}',
                              lambda: self.rows()["T01"]["std"] == ["35", "4986.875", "4233.358"], "T01 standard")
        self.assertTrue(std_shown())
        self.assertEqual(self.live_cells("T01")[:3], ["1235", "5050", "4292.5"])
        # The whole list fits a 1280-pixel-wide window (a common laptop screen): no horizontal scroll bar.
        widths = d.execute_script("const p = document.getElementById('tanks-panel');"
                                  "return [p.scrollWidth, p.clientWidth, window.innerWidth];")
        self.assertLessEqual(widths[0], widths[1], widths)
        d.save_screenshot(os.path.join(ARGS.out, "live_page.png"))


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--kesto", required=True)
    p.add_argument("--out", required=True)
    ARGS, rest = p.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
