"""What the NMOS tests share: a private sandbox (data, configuration, NDI registry) with real
ndi-tone sources and the real veltrane --headless, an HTTP client with the token, and a checker
of every body against the AMWA schemas."""

import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

import jsonschema

TOP = pathlib.Path(__file__).resolve().parents[2]
BIN = pathlib.Path(os.environ.get("VELTRANE_BIN_DIR", TOP / "build" / "bin")).resolve()


def schema_root():
    """AMWA's NMOS folder (the APIs and their schemas): VELTRANE_NMOS_SPECS, else shared/nmos beside
    the checkout or one of the folders above it."""
    given = os.environ.get("VELTRANE_NMOS_SPECS")
    if given:
        return pathlib.Path(given)
    for folder in TOP.parents:
        candidate = folder / "shared" / "nmos"
        if candidate.is_dir():
            return candidate
    raise RuntimeError("AMWA's NMOS schemas (shared/nmos) are not beside the checkout")


class Schemas:
    """Draft-04 validators of one API's schema folder, $refs resolved in it."""

    def __init__(self, folder):
        self.folder = pathlib.Path(folder)
        self.cache = {}

    def check(self, name, document):
        if name not in self.cache:
            path = self.folder / name
            schema = json.loads(path.read_text())
            resolver = jsonschema.RefResolver(base_uri=path.as_uri(), referrer=schema)
            self.cache[name] = jsonschema.Draft4Validator(schema, resolver=resolver)
        errors = sorted(self.cache[name].iter_errors(document), key=lambda e: list(e.path))
        if errors:
            raise AssertionError(f"{name}: " + "; ".join(f"{list(e.path)}: {e.message}" for e in errors[:5]))


IS08 = Schemas(schema_root() / "is-08" / "APIs" / "schemas")
IS04 = Schemas(schema_root() / "is-04" / "APIs" / "schemas")


def eventually(check, timeout=10.0, what="the condition"):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            value = check()
            if value:
                return value
        except (AssertionError, OSError, KeyError, ValueError) as error:
            last = error
        time.sleep(0.05)
    raise AssertionError(f"{what} did not come within {timeout} s" + (f": {last}" if last else ""))


class Sandbox:
    def __init__(self):
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="veltrane-nmos-"))
        for name in ("config", "data", "tmp", "ndi"):
            (self.root / name).mkdir(mode=0o700)
        self.processes = []
        self.app = None
        self.port = None
        self.log = None

    def env(self):
        env = dict(os.environ)
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "http_proxy", "https_proxy"):
            env.pop(name, None)
        env.update(XDG_CONFIG_HOME=str(self.root / "config"), XDG_DATA_HOME=str(self.root / "data"),
                   XDG_RUNTIME_DIR=str(self.root / "tmp"), TMPDIR=str(self.root / "tmp"),
                   VELTRANE_NDI_REGISTRY=str(self.root / "ndi"))
        return env

    @property
    def config_folder(self):
        return self.root / "config" / "Tolvex" / "Veltrane"

    @property
    def mapping_file(self):
        return self.root / "data" / "Tolvex" / "Veltrane" / "sendersChannelMappings.vltrnc"

    def tone(self, name, channels):
        process = subprocess.Popen([str(BIN / "ndi-tone"), "--name", name, "--channels", str(channels)],
                                   env=self.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(process)
        return process

    def settings(self, text):
        self.config_folder.mkdir(parents=True, exist_ok=True)
        (self.config_folder / "veltrane.conf").write_text(text)

    def start(self):
        if self.log is None:
            self.log = open(self.root / "app.log", "a+")
        since = len(self.log_text())
        self.app = subprocess.Popen([str(BIN / "veltrane"), "--headless", "--listen", "127.0.0.1:0"], env=self.env(),
                                    stdout=self.log, stderr=subprocess.STDOUT)

        def listening():
            if self.app.poll() is not None:
                raise RuntimeError("veltrane ended: " + self.log_text())
            found = re.findall(r"Remote control on http://127\.0\.0\.1:(\d+)", self.log_text()[since:])
            return found[-1] if found else None

        self.port = int(eventually(listening, what="the remote interface"))
        # The first administrator token, made beside the running service (which takes it at once);
        # kept only as a hash, it is shown once: a restart keeps the one taken.
        if not getattr(self, "token", None):
            shown = subprocess.run([str(BIN / "veltrane"), "--show-token"], env=self.env(), check=True,
                                   capture_output=True, text=True)
            self.token = shown.stdout.strip().split("\n")[-1]

    def stop(self):
        if self.app and self.app.poll() is None:
            self.app.send_signal(signal.SIGTERM)
            self.app.wait(timeout=20)
        self.app = None

    def log_text(self):
        self.log.flush()
        return (self.root / "app.log").read_text()

    def close(self):
        self.stop()
        for process in self.processes:
            if process.poll() is None:
                process.terminate()
                process.wait(timeout=10)
        if self.log:
            self.log.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def request(self, method, path, body=None, token=True, raw=None):
        """(status, parsed body or None); the body given as JSON, or raw bytes as they are."""
        data = raw if raw is not None else (None if body is None else json.dumps(body).encode())
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method)
        if data is not None:
            request.add_header("Content-Type", "application/json")
        if token:
            request.add_header("Authorization", f"Bearer {self.token if token is True else token}")
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        try:
            with opener.open(request, timeout=10) as response:
                status, text = response.status, response.read()
        except urllib.error.HTTPError as error:
            status, text = error.code, error.read()
        return status, (json.loads(text) if text else None)
