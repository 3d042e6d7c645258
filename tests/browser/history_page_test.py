#!/usr/bin/python3
"""The capacity table page's table versions in real headless Chromium, driven by Selenium,
against ui_page_server (the service's engine and routes over a real MongoDB-wire store): a
chosen version's curve is drawn over the current one, a restore through the page asks for a
confirmation naming both tables, and the downloaded CSV holds the stored table.

    history_page_test.py --server PATH --out DIR
"""
import argparse
import json
import os
import shutil
import sys
import tempfile
import unittest
import urllib.request
import uuid

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from ui_page_test import PAINTED_JS, start_server, stop_server

ARGS = None
PROJECT = "p_hist"
FIRST = "高度,容积\n1000,5000\n1001,5004.5\n1002,0.30000000000000004\n"
SECOND = "高度,容积\n1000,5000\n1001,5010\n1002,5020\n1003,5030\n"

# Pixels of the first canvas in `selector` close to the colour (r, g, b).
COLOUR_JS = """
const c = document.querySelector(arguments[0] + ' canvas');
if (!c || !c.width) return 0;
const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
let n = 0;
for (let i = 0; i < d.length; i += 4)
  if (d[i + 3] > 200 && Math.abs(d[i] - arguments[1]) < 30 && Math.abs(d[i + 1] - arguments[2]) < 30 &&
      Math.abs(d[i + 2] - arguments[3]) < 30) n++;
return n;
"""


def call(base, method, path, body=None, headers=None):
    h = {"x-request-project": PROJECT}
    h.update(headers or {})
    req = urllib.request.Request(base + "/kesto-server/tankCapacity" + path, data=body, method=method, headers=h)
    with urllib.request.urlopen(req, timeout=30) as res:
        return res.status, res.read()


def upload(base, tank, csv_text, user, name, measured):
    boundary = uuid.uuid4().hex
    fields = {"tankNumber": tank, "type": "mm", "density": "0.85", "measureTime": measured,
              "userId": user, "userName": name}
    parts = ['--%s\r\nContent-Disposition: form-data; name="%s"\r\n\r\n%s\r\n' % (boundary, k, v)
             for k, v in fields.items()]
    parts.append('--%s\r\nContent-Disposition: form-data; name="tankCapacity"; filename="t.csv"\r\n'
                 'Content-Type: text/csv\r\n\r\n%s\r\n--%s--\r\n' % (boundary, csv_text, boundary))
    return call(base, "POST", "/upload", "".join(parts).encode(),
                {"Content-Type": "multipart/form-data; boundary=" + boundary})[0]


def rows_of(csv_text):
    return [[float(x) for x in line.split(",")] for line in csv_text.strip().split("\n")[1:]]


class HistoryPageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(ARGS.out, exist_ok=True)
        cls.log = open(os.path.join(ARGS.out, "server.log"), "w")
        cls.profile = tempfile.mkdtemp(prefix="kesto-chromium-")
        cls.downloads = tempfile.mkdtemp(prefix="kesto-downloads-")
        cls.server = cls.driver = None
        try:
            cls.port, cls.server = start_server(ARGS.server, cls.log, PROJECT, "T1")
        except RuntimeError:
            cls.tearDownClass()
            raise RuntimeError("ui_page_server did not start (see %s/server.log)" % ARGS.out)
        cls.base = "http://127.0.0.1:%d" % cls.port
        assert upload(cls.base, "T1", FIRST, "u1", "张三", "2024-01-05 08:30:00") == 200
        assert upload(cls.base, "T1", SECOND, "u2", "李四", "2024-02-01 09:00:00") == 200
        opts = Options()
        opts.binary_location = "/usr/bin/chromium"
        for flag in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--no-first-run", "--user-data-dir=" + cls.profile, "--window-size=1400,1600"]:
            opts.add_argument(flag)
        try:
            cls.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
        except Exception:
            cls.tearDownClass()
            raise
        cls.driver.set_page_load_timeout(60)
        cls.driver.execute_cdp_cmd("Page.setDownloadBehavior", {"behavior": "allow", "downloadPath": cls.downloads})

    @classmethod
    def tearDownClass(cls):
        if cls.driver:
            cls.driver.quit()
        if cls.server:
            stop_server(cls.server)
        cls.log.close()
        shutil.rmtree(cls.profile, ignore_errors=True)
        shutil.rmtree(cls.downloads, ignore_errors=True)

    def wait(self, cond, what, timeout=30):
        return WebDriverWait(self.driver, timeout, poll_frequency=0.1).until(lambda d: cond(d), what)

    def version_rows(self):
        return self.driver.execute_script("""
            return Array.from(document.querySelectorAll('#versions tbody tr'),
                              tr => [tr.dataset.version].concat(Array.from(tr.cells, td => td.textContent)));""")

    def test_versions(self):
        try:
            self.check_versions()
        except Exception:
            self.driver.save_screenshot(os.path.join(ARGS.out, "history_page_failure.png"))
            print(self.driver.execute_script("return document.body.innerText"), file=sys.stderr)
            raise

    def check_versions(self):
        d = self.driver
        d.get(self.base + "/kesto-server/ui/#project=%s&tank=T1" % PROJECT)
        self.wait(lambda d: len(self.version_rows()) == 1, "version list")
        vid, short, _, replacer, uploaded, uploader, rows, heights, _ = self.version_rows()[0]
        self.assertEqual((short, uploaded, uploader, rows, heights),
                         (vid[-8:], "2024-01-05 08:30:00", "张三", "3", "1000 – 1002"))
        self.assertEqual(replacer, "李四（上传）")

        # The chosen version's curve over the current one, and what differs.
        d.find_element(By.CSS_SELECTOR, '#versions tr[data-version="%s"]' % vid).click()
        self.wait(lambda d: d.execute_script(PAINTED_JS, "#compare-chart") > 1000, "overlay drawn")
        # Both curves are painted: the current one in blue, the version in orange.
        self.assertGreater(d.execute_script(COLOUR_JS, "#compare-chart", 0x1f, 0x77, 0xb4), 50)
        self.assertGreater(d.execute_script(COLOUR_JS, "#compare-chart", 0xe6, 0x7e, 0x22), 50)
        self.assertIn("2 个容积不同，1 个相同；只在一方出现的高度 1 个", d.find_element(By.ID, "compare-meta").text)

        # Restore asks first, naming both tables; declining changes nothing.
        up = d.find_element(By.ID, "upload-form")
        up.find_element(By.NAME, "userId").send_keys("u3")
        up.find_element(By.NAME, "userName").send_keys("王五")
        self.wait(lambda d: d.find_element(By.ID, "restore-button").is_enabled(), "restore enabled")
        d.find_element(By.ID, "restore-button").click()
        alert = self.wait(lambda d: d.switch_to.alert, "confirmation")
        self.assertIn("当前：当前版本（上传时间 2024-02-01 09:00:00，上传人 李四，4 行）", alert.text)
        self.assertIn("恢复为：版本 %s（上传时间 2024-01-05 08:30:00，上传人 张三，3 行）" % vid[-8:], alert.text)
        alert.dismiss()
        self.assertEqual(d.find_element(By.ID, "restore-result").text, "已取消恢复")
        self.assertEqual(len(json.loads(call(self.base, "GET", "/T1/versions")[1])["versions"]), 1)

        d.find_element(By.ID, "restore-button").click()
        self.wait(lambda d: d.switch_to.alert, "confirmation").accept()
        self.wait(lambda d: "已恢复为版本" in d.find_element(By.ID, "restore-result").text, "restored")
        self.wait(lambda d: len(self.version_rows()) == 2, "both tables in the history")
        newest = self.version_rows()[0]
        self.assertEqual(newest[3], "王五（恢复版本 %s）" % vid[-8:])
        self.assertEqual(self.version_rows()[1][-1], "与当前相同")
        current = json.loads(call(self.base, "GET", "/T1")[1])
        self.assertEqual([r[:2] for r in current["rows"]], rows_of(FIRST))
        self.wait(lambda d: "3 行" in d.find_element(By.ID, "detail-meta").text, "detail shows the restored table")

        # The CSV download is the stored table, in the upload's format.
        link = d.find_element(By.ID, "csv-download")
        self.assertTrue(link.is_displayed())
        link.click()
        path = os.path.join(self.downloads, "T1.csv")
        # The browser writes "T1.csv.crdownload" and renames it once the file is whole.
        self.wait(lambda d: os.path.exists(path), "downloaded file")
        with open(path, encoding="utf-8") as f:
            text = f.read()
        self.assertEqual(text.split("\n")[0], "高度,容积")
        self.assertEqual(rows_of(text), [r[:2] for r in current["rows"]])
        self.assertEqual(text.encode(), call(self.base, "GET", "/T1?format=csv")[1])
        d.execute_script("document.getElementById('history-panel').scrollIntoView()")
        d.save_screenshot(os.path.join(ARGS.out, "history_page.png"))


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--server", required=True)
    p.add_argument("--out", required=True)
    ARGS, rest = p.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
