"""The built documentation site renders: its index, API, gallery and tutorial pages
open in headless Chromium with every image loaded and a screenshot that is not
blank, and no internal link of any page points at a missing file or anchor.

TARVO_SITE names the built site (build/docs/html)."""
import base64
import functools
import html
import html.parser
import io
import json
import os
import pathlib
import re
import select
import shutil
import subprocess
import tempfile
import time
import urllib.parse

import pytest

SITE = pathlib.Path(os.environ.get("TARVO_SITE", "build/docs/html")).resolve()
if not (SITE / "index.html").is_file():
    pytest.skip(f"no built site in {SITE} (make docs)", allow_module_level=True)

PAGES = ["index", "getting_started", "api", "examples/index", "examples/two_stream",
         "tutorials/two_stream", "guide/keys"]


class Links(html.parser.HTMLParser):
    """The ids of a page and the targets of its links and images."""

    def __init__(self):
        super().__init__()
        self.ids, self.targets = set(), []

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if attrs.get("id"):
            self.ids.add(attrs["id"])
        if tag == "a" and attrs.get("name"):
            self.ids.add(attrs["name"])
        for key in ("href", "src"):
            if attrs.get(key) and not (tag == "link" and attrs.get("rel") == "preload"):
                self.targets.append(attrs[key])


@functools.lru_cache(maxsize=None)
def parsed(path):
    links = Links()
    links.feed(path.read_text(encoding="utf-8"))
    return links


def test_no_broken_internal_link():
    # The theme's own templates under _static are not pages.
    pages = sorted(p for p in SITE.rglob("*.html") if "_static" not in p.relative_to(SITE).parts)
    assert len(pages) > 20
    broken = []
    for page in pages:
        for target in parsed(page).targets:
            url = urllib.parse.urlsplit(target)
            if url.scheme or target.startswith("//"):
                continue  # an outside link: not this site's to check
            where = page if not url.path else (page.parent / urllib.parse.unquote(url.path))
            where = where.resolve()
            if not where.exists():
                broken.append(f"{page.relative_to(SITE)}: {target}")
            elif url.fragment and where.suffix == ".html" and url.fragment not in parsed(where).ids:
                broken.append(f"{page.relative_to(SITE)}: {target} (no such anchor)")
    assert not broken, "\n".join(broken)


class Chromium:
    """Headless Chromium driven over its DevTools pipe (file descriptors 3 and 4)."""

    def __init__(self):
        exe = shutil.which("chromium") or shutil.which("chromium-browser")
        if exe is None:
            pytest.skip("no Chromium (Debian's package chromium)")
        self.profile = tempfile.TemporaryDirectory(prefix="tarvo-chromium-")
        to_r, self.to_w = os.pipe()
        self.from_r, from_w = os.pipe()
        flags = ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                 "--hide-scrollbars", "--remote-debugging-pipe",
                 f"--user-data-dir={self.profile.name}"]
        self.process = subprocess.Popen(
            ["bash", "-c", 'exec "$0" "${@:3}" 3<&"$1" 4>&"$2"', exe, str(to_r), str(from_w),
             *flags], pass_fds=(to_r, from_w), stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_r)
        os.close(from_w)
        self.buffer, self.next_id, self.events = b"", 0, []

    def _message(self, deadline):
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.from_r], [], [], left)[0]:
                raise TimeoutError("Chromium did not answer")
            chunk = os.read(self.from_r, 1 << 20)
            if not chunk:
                raise RuntimeError("Chromium closed its pipe")
            self.buffer += chunk
        text, _, self.buffer = self.buffer.partition(b"\0")
        return json.loads(text)

    def call(self, method, session=None, timeout=60, **params):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params}
        if session:
            message["sessionId"] = session
        os.write(self.to_w, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            reply = self._message(deadline)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply["result"]
            self.events.append(reply)

    def wait_for(self, event, session, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            for i, e in enumerate(self.events):
                if e.get("method") == event and e.get("sessionId") == session:
                    del self.events[: i + 1]
                    return e
            self.events.append(self._message(deadline))

    def close(self):
        try:
            os.write(self.to_w, json.dumps({"id": 0, "method": "Browser.close"}).encode() + b"\0")
            self.process.wait(timeout=20)
        except (OSError, subprocess.TimeoutExpired):
            self.process.kill()
            self.process.wait()
        os.close(self.to_w)
        os.close(self.from_r)
        self.profile.cleanup()


@pytest.fixture(scope="module")
def browser():
    b = Chromium()
    yield b
    b.close()


# Every image made to load (lazy ones too), then those that did not.
IMAGES = """(async () => {
  const images = Array.from(document.images);
  images.forEach(i => { i.loading = "eager"; });
  const loaded = Promise.all(images.map(i => i.complete ? null :
      new Promise(done => { i.addEventListener("load", done); i.addEventListener("error", done); })));
  await Promise.race([loaded, new Promise(done => setTimeout(done, 20000))]);
  return {count: images.length,
          broken: images.filter(i => !(i.complete && i.naturalWidth > 0)).map(i => i.src),
          text: document.body.innerText.length};
})()"""


@pytest.mark.parametrize("page", PAGES)
def test_page_renders(browser, page):
    from PIL import Image, ImageStat

    target = browser.call("Target.createTarget", url="about:blank")["targetId"]
    session = browser.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
    try:
        browser.call("Page.enable", session)
        browser.call("Emulation.setDeviceMetricsOverride", session, width=1280, height=1000,
                     deviceScaleFactor=1, mobile=False)
        browser.call("Page.navigate", session, url=(SITE / f"{page}.html").as_uri())
        browser.wait_for("Page.loadEventFired", session)
        state = browser.call("Runtime.evaluate", session, expression=IMAGES, awaitPromise=True,
                             returnByValue=True)["result"]["value"]
        shot = browser.call("Page.captureScreenshot", session, format="png")["data"]
    finally:
        browser.call("Target.closeTarget", targetId=target)
    assert not state["broken"], f"{page}: images not loaded: {state['broken']}"
    assert state["text"] > 200, f"{page}: almost no text"
    picture = Image.open(io.BytesIO(base64.b64decode(shot))).convert("L")
    assert picture.size == (1280, 1000)
    # A page of text and figures, not a blank or a single colour.
    assert ImageStat.Stat(picture).stddev[0] > 15
    dark = sum(picture.histogram()[:128]) / (picture.size[0] * picture.size[1])
    assert dark > 0.01, f"{page}: the screenshot is almost empty"


@pytest.mark.parametrize("page, least", [("examples/index", 18), ("tutorials/two_stream", 3),
                                         ("examples/two_stream", 3)])
def test_pictures_are_there(page, least):
    images = [t for t in parsed(SITE / f"{page}.html").targets if t.endswith((".png", ".gif"))]
    assert len(images) >= least


def test_the_key_reference_is_the_descriptions():
    """The deck-key page is written from the description at every build: each key
    and table key of the description is on it, with its meaning."""
    from tarvo.description import reference

    page = (SITE / "guide" / "keys.html").read_text(encoding="utf-8")
    text = html.unescape(re.sub(r"<[^>]+>", "", page))
    rows = [line.split(" | ") for line in reference().splitlines()[2:]]
    assert len(rows) > 40
    for key, _, meaning in rows:
        key = key.strip("| `")
        assert key in text, key
        assert " ".join(meaning.strip(" |").replace("`", "").split()[:4]) in " ".join(text.split()), key
