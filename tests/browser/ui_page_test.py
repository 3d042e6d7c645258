#!/usr/bin/python3
"""The capacity table page in real headless Chromium, driven by Selenium, against
ui_page_server (the service's engine with the upload and capacity table routes over a real
MongoDB-wire store).

    ui_page_test.py --server PATH --out DIR [--bench]

--bench also prints the time to the first drawn chart of a 5,000-row table and the size of
the page's files as sent gzip-compressed (figures only, nothing asserted on them).
"""
import argparse
import gzip
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
import uuid

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from ports import start_on_free_port  # noqa: E402

ARGS = None
PROJECT = "p_ui"
ROWS_5000 = "高度,容积\r\n" + "".join("%d,%.1f\r\n" % (100 + i, 1000 + 3.5 * i) for i in range(5000))
GAP_CSV = "高度,容积\r\n100,2000\r\n101,2010\r\n102,2020\r\n105,2050\r\n106,2060\r\n"


def wait_port(port, timeout):
    end = time.time() + timeout
    while time.time() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.2)
    return False


def start_server(program, log, *args):
    """ui_page_server (`program`) on a free port with `args` after the port, its output to `log`;
    returns (port, process). It is tried again on another port when it does not listen within 90 s
    (the port may have been taken meanwhile); RuntimeError when it never does."""
    def start(port):
        server = subprocess.Popen([program, str(port)] + list(args), stdout=log, stderr=subprocess.STDOUT)
        end = time.time() + 90
        while time.time() < end and server.poll() is None:
            if wait_port(port, 1):
                return port, server
        stop_server(server)
        raise RuntimeError("ui_page_server did not listen on port %d" % port)
    return start_on_free_port(start)


def stop_server(server):
    server.terminate()
    try:
        server.wait(20)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()


def upload(base, fields, csv_text):
    boundary = uuid.uuid4().hex
    parts = []
    for k, v in fields.items():
        parts.append('--%s\r\nContent-Disposition: form-data; name="%s"\r\n\r\n%s\r\n' % (boundary, k, v))
    parts.append('--%s\r\nContent-Disposition: form-data; name="tankCapacity"; filename="t.csv"\r\n'
                 'Content-Type: text/csv\r\n\r\n%s\r\n--%s--\r\n' % (boundary, csv_text, boundary))
    req = urllib.request.Request(base + "/kesto-server/tankCapacity/upload", data="".join(parts).encode(),
                                 headers={"Content-Type": "multipart/form-data; boundary=" + boundary,
                                          "x-request-project": PROJECT})
    with urllib.request.urlopen(req, timeout=30) as res:
        return res.status, res.read().decode()


def form(tank, type_):
    return {"tankNumber": tank, "type": type_, "density": "0.85", "measureTime": "2024-01-05 08:30:00",
            "userId": "u1", "userName": "张三"}


# The number of painted pixels of the first canvas in `selector`.
PAINTED_JS = """
const c = document.querySelector(arguments[0] + ' canvas');
if (!c || !c.width) return 0;
const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
let n = 0;
for (let i = 3; i < d.length; i += 4) if (d[i] !== 0) n++;
return n;
"""


class UiPageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(ARGS.out, exist_ok=True)
        cls.log = open(os.path.join(ARGS.out, "server.log"), "w")
        cls.profile = tempfile.mkdtemp(prefix="kesto-chromium-")
        cls.server = cls.driver = None
        try:
            cls.port, cls.server = start_server(ARGS.server, cls.log, PROJECT, "T5000", "T01", "GAP1")
        except RuntimeError:
            cls.tearDownClass()
            raise RuntimeError("ui_page_server did not start (see %s/server.log)" % ARGS.out)
        cls.base = "http://127.0.0.1:%d" % cls.port
        assert upload(cls.base, form("T5000", "cm"), ROWS_5000)[0] == 200
        assert upload(cls.base, form("T01", "mm"), "h,v\n1000,5000\n1001,5004\n1002,5003\n")[0] == 200
        opts = Options()
        opts.binary_location = "/usr/bin/chromium"
        for flag in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--no-first-run", "--user-data-dir=" + cls.profile, "--window-size=1400,1300"]:
            opts.add_argument(flag)
        try:
            cls.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
        except Exception:
            cls.tearDownClass()
            raise
        cls.driver.set_page_load_timeout(60)

    @classmethod
    def tearDownClass(cls):
        if cls.driver:
            cls.driver.quit()
        if cls.server:
            stop_server(cls.server)
        cls.log.close()
        shutil.rmtree(cls.profile, ignore_errors=True)

    def wait(self, cond, what, timeout=30):
        return WebDriverWait(self.driver, timeout, poll_frequency=0.1).until(lambda d: cond(d), what)

    def rows(self):
        # Read in one go: the list is rebuilt whole when it reloads.
        return self.driver.execute_script("""
            const out = {};
            for (const tr of document.querySelectorAll('#tanks tbody tr'))
              out[tr.dataset.tank] = Array.from(tr.cells, td => td.textContent);
            return out;""")

    def test_page(self):
        try:
            self.check_page()
        except Exception:
            self.driver.save_screenshot(os.path.join(ARGS.out, "ui_page_failure.png"))
            print(self.driver.execute_script("return document.body.innerText"), file=sys.stderr)
            raise

    def check_page(self):
        d = self.driver
        d.get(self.base + "/kesto-server/ui/#project=" + PROJECT)
        # The tank list loads, with the status of each table (activated on upload: in use).
        self.wait(lambda d: len(self.rows()) == 2, "tank list")
        rows = self.rows()
        self.assertEqual(rows["T5000"][1:3], ["cm", "5000"])
        self.assertEqual(rows["T5000"][6], "使用中")
        self.assertIn("1 项", rows["T01"][5])  # the falling volume

        # The selected table's curve is drawn.
        d.find_element(By.CSS_SELECTOR, '#tanks tr[data-tank="T5000"]').click()
        self.wait(lambda d: d.execute_script(PAINTED_JS, "#chart") > 1000, "chart drawn")
        self.assertIn("5000 行", d.find_element(By.ID, "detail-meta").text)
        self.assertEqual(d.find_element(By.ID, "findings").text, "未发现问题")

        # A trial level: 1000.5 cm lies between the rows of 1000 and 1001 cm.
        d.find_element(By.ID, "try-level").send_keys("10005")
        d.find_element(By.CSS_SELECTOR, "#try-form button").click()
        self.wait(lambda d: "体积" in d.find_element(By.ID, "try-result").text, "trial conversion")
        self.assertIn("体积 4151.75", d.find_element(By.ID, "try-result").text)
        # With a temperature: the standard values at 20 °C (0.85 kg/L at 35 °C: VCF20 0.9875), or
        # why there are none.
        d.find_element(By.ID, "try-temperature").send_keys("35")
        d.find_element(By.CSS_SELECTOR, "#try-form button").click()
        self.wait(lambda d: "VCF20" in d.find_element(By.ID, "try-result").text, "trial with temperature")
        text = d.find_element(By.ID, "try-result").text
        self.assertIn("体积 4151.75", text)
        self.assertIn("VCF20 0.9875，标准体积 4099.85", text)
        self.assertIn("商业质量 3480.36", text)
        d.find_element(By.ID, "try-temperature").clear()
        d.find_element(By.ID, "try-temperature").send_keys("200")
        d.find_element(By.CSS_SELECTOR, "#try-form button").click()
        self.wait(lambda d: "无标准体积" in d.find_element(By.ID, "try-result").text, "temperature out of range")
        self.assertIn("油温超出计量表范围", d.find_element(By.ID, "try-result").text)
        d.find_element(By.ID, "try-temperature").clear()

        # A file with a gap is previewed with its finding before it is sent.
        path = os.path.join(ARGS.out, "gap.csv")
        with open(path, "w", encoding="utf-8") as f:
            f.write(GAP_CSV)
        up = d.find_element(By.ID, "upload-form")
        up.find_element(By.NAME, "tankNumber").send_keys("GAP1")
        up.find_element(By.NAME, "userId").send_keys("u9")
        up.find_element(By.NAME, "userName").send_keys("李四")
        up.find_element(By.NAME, "tankCapacity").send_keys(path)
        self.wait(lambda d: d.find_elements(By.CSS_SELECTOR, '#preview-findings li[data-code="cm_gap"]'),
                  "gap finding in the preview")
        self.assertIn("103–104", d.find_element(By.ID, "preview-findings").text)
        self.wait(lambda d: d.execute_script(PAINTED_JS, "#preview-chart") > 500, "preview chart drawn")
        self.assertNotIn("GAP1", self.rows())  # nothing stored by the preview

        # The upload succeeds and the new tank appears, in use at once.
        self.wait(lambda d: d.find_element(By.ID, "upload-button").is_enabled(), "upload enabled")
        d.find_element(By.ID, "upload-button").click()
        self.wait(lambda d: "上传成功" in d.find_element(By.ID, "upload-result").text, "upload answer")
        self.wait(lambda d: "GAP1" in self.rows(), "new tank listed")
        self.assertEqual(self.rows()["GAP1"][6], "使用中")
        self.wait(lambda d: "GAP1" in d.find_element(By.ID, "detail-title").text and
                  d.find_elements(By.CSS_SELECTOR, '#findings li[data-code="cm_gap"]'), "new tank shown")
        self.wait(lambda d: d.execute_script(PAINTED_JS, "#chart") > 500, "new chart drawn")
        d.execute_script("window.scrollTo(0, 0)")
        d.save_screenshot(os.path.join(ARGS.out, "ui_page.png"))


def bench():
    """Figures: first drawn chart of the 5,000-row table, page files gzip-compressed."""
    UiPageTest.setUpClass()
    try:
        d = UiPageTest.driver
        base = UiPageTest.base
        times = []
        splits = []
        for _ in range(7):
            d.get("about:blank")
            d.get(base + "/kesto-server/ui/#project=%s&tank=T5000" % PROJECT)
            WebDriverWait(d, 30, poll_frequency=0.05).until(
                lambda d: d.execute_script("return window.kestoTimings.firstChart"))
            times.append(d.execute_script("return window.kestoTimings.firstChart"))
            # Where the time went: before the table's request, the request (the store read
            # included), and from its answer to the drawn chart.
            split = d.execute_script("""
                const e = performance.getEntriesByType('resource').find(e => e.name.endsWith('/tankCapacity/T5000'));
                return [e.startTime, e.responseEnd - e.startTime, window.kestoTimings.firstChart - e.responseEnd];""")
            splits.append(split)
        total_raw = total_gz = 0
        for name in ["", "app.js", "app.css", "uPlot.min.js", "uPlot.min.css"]:
            req = urllib.request.Request(base + "/kesto-server/ui/" + name, headers={"Accept-Encoding": "gzip"})
            with urllib.request.urlopen(req, timeout=30) as res:
                wire = res.read()
                raw = gzip.decompress(wire) if res.headers.get("Content-Encoding") == "gzip" else wire
            total_raw += len(raw)
            total_gz += len(gzip.compress(raw, 9)) if res.headers.get("Content-Encoding") != "gzip" else len(wire)
        med = statistics.median(times)
        print("first drawn chart, 5,000 rows (ms since navigation start): median %.0f, runs %s" %
              (med, ", ".join("%.0f" % t for t in times)))
        print("ratio to the 300 ms target: %.2f" % (med / 300))
        print("median split (ms): page start to table request %.0f, table request %.0f, answer to drawn chart %.0f" %
              tuple(statistics.median(x[i] for x in splits) for i in range(3)))
        print("page files: %d bytes, %d bytes gzip-compressed; ratio to the 300 KB target: %.3f" %
              (total_raw, total_gz, total_gz / (300 * 1024)))
    finally:
        UiPageTest.tearDownClass()


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--server", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--bench", action="store_true")
    ARGS, rest = p.parse_known_args()
    if ARGS.bench:
        bench()
        sys.exit(0)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
