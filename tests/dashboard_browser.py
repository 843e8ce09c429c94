#!/usr/bin/python3
"""The exporter's dashboard in a real browser: headless Chromium driven by Selenium.

The real server, 100 phones from qel-phones, qel-exporter, all in a network namespace of the
test's own. The page must show the 100 phones, turn the ten that qel-stat stops to
disconnected without a reload, and sort its table. It leaves a screenshot behind.

    dashboard_browser.py --bin-dir build/dev [--screenshot docs/dashboard.png]

Exit 0 when every check holds, 1 when one fails, 77 (skipped) without root for the namespace.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

WAIT = 30  # seconds: generous, the machine may be slow
SKIP = 77


def own_namespace():
    """Runs this script again in a network namespace of its own, with its loopback up."""
    if os.environ.get("QEL_DASHBOARD_NAMESPACE"):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    if os.geteuid() != 0:
        print("skipped: needs root for a network namespace of its own")
        sys.exit(SKIP)
    env = dict(os.environ, QEL_DASHBOARD_NAMESPACE="1")
    sys.exit(subprocess.call(["unshare", "-n", sys.executable, *sys.argv], env=env))


def wait_for(what, check, limit=WAIT):
    deadline = time.monotonic() + limit
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin-dir", required=True)
    parser.add_argument("--screenshot", default="dashboard.png")
    args = parser.parse_args()
    own_namespace()

    binary = lambda name: os.path.join(os.path.abspath(args.bin_dir), name)
    work = tempfile.mkdtemp(prefix="qel-dashboard-")
    processes = []
    driver = None

    def start(argv, log):
        process = subprocess.Popen(argv, stdout=open(os.path.join(work, log + ".out"), "w"),
                                   stderr=open(os.path.join(work, log + ".err"), "w"))
        processes.append(process)
        return process

    def text_of(log):
        with open(os.path.join(work, log)) as f:
            return f.read()

    try:
        start([binary("qel-statd")], "statd")
        wait_for("the server", lambda: "@qel.clientemulator.statistic" in open("/proc/net/unix").read())
        start([binary("qel-phones"), "--ip", "10.0.0.1", "--ports", "5000-5099", "--interval", "0.5"], "phones")
        wait_for("the phones", lambda: "100 phones" in text_of("phones.out"))
        start([binary("qel-exporter"), "--listen", "127.0.0.1:0", "--interval", "0.5", "10.0.0.0/24"], "exporter")
        port = wait_for("the exporter", lambda: re.search(r"listening on http://127\.0\.0\.1:(\d+)/", text_of("exporter.err")))
        url = "http://127.0.0.1:%s/" % port.group(1)

        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--disable-dev-shm-usage", "--window-size=1280,1100",
                     "--user-data-dir=" + os.path.join(work, "chromium")):
            options.add_argument(flag)
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        driver.set_page_load_timeout(WAIT)
        driver.set_script_timeout(WAIT)
        driver.get(url)
        driver.execute_script("window.qelSamePage = true")  # gone if the page reloads

        # The page redraws itself every interval: read what it shows in one script each time,
        # never through element references that the next redraw makes stale.
        def count(name):
            return driver.execute_script("return document.getElementById(arguments[0]).textContent", "count-" + name)

        def cells(state):
            return driver.execute_script(
                "return [...document.querySelectorAll('[data-ip=\"10.0.0.1\"] .cell[data-state=\"' + arguments[0] + '\"]')]"
                ".map(c => Number(c.dataset.port))", state)

        wait_for("100 reporting phones", lambda: count("reporting") == "100")
        assert len(cells("reporting")) == 100, "a grid cell per phone"
        assert count("disconnected") == "0"

        subprocess.run([binary("qel-stat"), "stop", "10.0.0.1", "5000", "5009"], check=True, timeout=WAIT)
        wait_for("ten disconnected phones", lambda: count("disconnected") == "10" and count("reporting") == "90")
        stopped = sorted(cells("disconnected"))
        assert stopped == list(range(5000, 5010)), stopped
        assert driver.execute_script("return window.qelSamePage === true"), "the page updated itself, no reload"

        def column(index):
            return driver.execute_script(
                "return [...document.querySelectorAll('#phones tbody tr')].map(r => r.cells[arguments[0]].textContent)", index)

        def sort_by(key, order):
            button = 'th button[data-sort="%s"]' % key
            for _ in range(3):  # a click sorts ascending by a new column, a second one reverses it
                if driver.execute_script("return document.querySelector(arguments[0]).getAttribute('aria-sort')", button) == order:
                    return
                driver.find_element(By.CSS_SELECTOR, button).click()
            raise AssertionError("the %s column does not sort %s" % (key, order))

        ports = [int(p) for p in column(1)]
        assert ports == sorted(ports) and len(ports) == 100, "sorted by port at first"
        for key, index in (("stat1", 3), ("stat2", 4), ("port", 1)):
            for order in ("descending", "ascending"):
                sort_by(key, order)
                values = [int(v) for v in column(index)]
                want = sorted(values, reverse=(order == "descending"))
                assert values == want, "%s %s: %s" % (key, order, values[:10])
        sort_by("stat1", "descending")

        # A moment for the chart to gather a few points before the picture.
        wait_for("a few points of history", lambda: driver.execute_script(
            "return last && last.history.length >= 6"))
        driver.save_screenshot(args.screenshot)
        print("dashboard: 100 phones, 10 turned disconnected without a reload, table sorts; screenshot "
              + args.screenshot)
        return 0
    except Exception as error:  # a failed check, or a browser or driver that gave up
        print("FAILED: %s: %s" % (type(error).__name__, error))
        for log in sorted(os.listdir(work)):
            if log.endswith((".out", ".err")):
                print("--- " + log + "\n" + text_of(log)[-2000:])
        return 1
    finally:
        if driver is not None:
            driver.quit()
        for process in reversed(processes):
            process.terminate()
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
