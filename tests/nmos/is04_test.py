"""IS-04: the Node API of the real veltrane --headless, and its registration with a registry of
the test's own that checks every request against the Registration API's schemas: the node, its
device and a source per output, heartbeats, sources that follow the senders, and registration
again after the registry restarts (quickly, or after a time away)."""

import json
import re
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from nmos_harness import IS04, IS08, Sandbox, eventually

API = "/x-nmos/registration/v1.3/"
PLURAL = {"node": "nodes", "device": "devices", "source": "sources", "flow": "flows", "sender": "senders",
          "receiver": "receivers"}


class Registry:
    """The part of a registry a node talks to, in memory: a restart forgets everything."""

    def __init__(self, port=0):
        self.resources = {kind: {} for kind in PLURAL.values()}
        self.heartbeats = 0
        self.errors = []
        self.lock = threading.Lock()
        registry = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def answer(self, status, body=None):
                data = b"" if body is None else json.dumps(body).encode()
                self.send_response(status)
                if data:
                    self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def refuse(self, status, why):
                with registry.lock:
                    registry.errors.append(f"{self.command} {self.path}: {why}")
                self.answer(status, {"code": status, "error": why, "debug": None})

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                if self.path == API + "resource":
                    try:
                        request = json.loads(body)
                        IS04.check("registrationapi-resource-post-request.json", request)
                    except (ValueError, AssertionError) as error:
                        return self.refuse(400, str(error))
                    kind, data = PLURAL[request["type"]], request["data"]
                    with registry.lock:
                        parent = {"devices": ("node_id", "nodes"), "sources": ("device_id", "devices")}.get(kind)
                        if parent and data[parent[0]] not in registry.resources[parent[1]]:
                            missing = True
                        else:
                            missing = False
                            known = data["id"] in registry.resources[kind]
                            registry.resources[kind][data["id"]] = data
                    if missing:
                        return self.refuse(400, f"{kind} {data['id']}: its {parent[0]} is not registered")
                    return self.answer(200 if known else 201, data)
                match = re.fullmatch(re.escape(API) + r"health/nodes/([0-9a-f-]+)", self.path)
                if match:
                    with registry.lock:
                        known = match.group(1) in registry.resources["nodes"]
                        registry.heartbeats += known
                    return self.answer(200, {"health": str(int(time.time()))}) if known else \
                        self.answer(404, {"code": 404, "error": "no such node", "debug": None})
                return self.refuse(404, "no such resource")

            def do_DELETE(self):
                match = re.fullmatch(re.escape(API) + r"resource/([a-z]+)/([0-9a-f-]+)", self.path)
                if not match or match.group(1) not in registry.resources:
                    return self.refuse(404, "no such resource")
                with registry.lock:
                    gone = registry.resources[match.group(1)].pop(match.group(2), None)
                    if match.group(1) == "nodes" and gone:
                        # A node's resources go with it.
                        registry.resources["devices"].clear()
                        registry.resources["sources"].clear()
                self.answer(204 if gone else 404)

        self.server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def snapshot(self):
        with self.lock:
            return {kind: dict(items) for kind, items in self.resources.items()}

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class Registration(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.registry = Registry()
        cls.box = Sandbox()
        cls.box.tone("ToneA", 2)
        cls.box.settings(f"registry = http://127.0.0.1:{cls.registry.port}\n")
        cls.box.start()

    @classmethod
    def tearDownClass(cls):
        cls.box.close()
        cls.registry.stop()

    def node_api(self, path, schema):
        status, body = self.box.request("GET", "/x-nmos/node/v1.3/" + path)
        self.assertEqual(status, 200, body)
        IS04.check(schema, body)
        return body

    def registered(self, registry, sources):
        """The whole node is there: node, device and `sources` sources."""
        now = registry.snapshot()
        return len(now["nodes"]) == 1 and len(now["devices"]) == 1 and len(now["sources"]) == sources and now

    def test_a_the_node_registers_what_its_node_api_says_and_keeps_beating(self):
        now = eventually(lambda: self.registered(self.registry, 3), timeout=15, what="the node's registration")
        node = self.node_api("self", "node.json")
        self.assertEqual(list(now["nodes"]), [node["id"]])
        self.assertEqual(now["nodes"][node["id"]], node)
        devices = self.node_api("devices", "devices.json")
        self.assertEqual(list(now["devices"].values()), devices)
        controls = devices[0]["controls"]
        (channel_mapping,) = [c for c in controls if c["type"] == "urn:x-nmos:control:cm-ctrl/v1.0"]
        href = channel_mapping["href"]
        self.assertTrue(href.startswith(f"http://127.0.0.1:{self.box.port}/"), href)
        status, base = self.box.request("GET", href.split(str(self.box.port), 1)[1])
        self.assertEqual(status, 200)
        IS08.check("base-schema.json", base)
        sources = self.node_api("sources", "sources.json")
        self.assertEqual(sorted(s["id"] for s in sources), sorted(now["sources"]))
        # The Channel Mapping API names the same sources as its outputs' source ids.
        status, io = self.box.request("GET", "/x-nmos/channelmapping/v1.0/io")
        self.assertEqual(sorted(o["source_id"] for o in io["outputs"].values()), sorted(now["sources"]))
        for resource in ("flows", "senders", "receivers"):
            self.assertEqual(self.node_api(resource, f"{resource}.json"), [])
        self.assertEqual(sorted(self.node_api("", "nodeapi-base.json")),
                         ["devices/", "flows/", "receivers/", "self/", "senders/", "sources/"])
        status, _ = self.box.request("GET", "/x-nmos/node/v1.3/self", token=False)
        self.assertEqual(status, 401)
        beats = self.registry.heartbeats
        eventually(lambda: self.registry.heartbeats >= beats + 1, timeout=8, what="a heartbeat")
        self.assertEqual(self.registry.errors, [])

    def test_b_the_sources_follow_the_senders(self):
        eventually(lambda: self.registered(self.registry, 3), timeout=15, what="the node's registration")
        status, _ = self.box.request("POST", "/api/v1/senders", {"name": "Added", "channels": 3})
        self.assertEqual(status, 200)
        now = eventually(lambda: self.registered(self.registry, 4), timeout=10, what="the new sender's source")
        (added,) = [s for s in now["sources"].values() if s["label"] == "Added"]
        self.assertEqual(len(added["channels"]), 3)
        status, _ = self.box.request("DELETE", "/api/v1/senders/Added")
        self.assertEqual(status, 200)
        eventually(lambda: self.registered(self.registry, 3), timeout=10, what="the removed sender's source gone")
        self.assertEqual(self.registry.errors, [])

    def test_c_a_restarted_registry_gets_the_node_again(self):
        eventually(lambda: self.registered(self.registry, 3), timeout=15, what="the node's registration")
        port = Registration.registry.port
        # Back at once: the next heartbeat meets a registry that does not know the node.
        Registration.registry.stop()
        Registration.registry = Registry(port)
        started = time.monotonic()
        eventually(lambda: self.registered(self.registry, 3), timeout=15, what="registration after a quick restart")
        print(f"\nregistered again {time.monotonic() - started:.1f} s after a quick restart", flush=True)
        # Away for longer than a heartbeat: the node says so, tries again, and registers once back.
        Registration.registry.stop()
        eventually(lambda: "cannot be reached" in self.box.log_text(), timeout=10, what="the registry missed")
        Registration.registry = Registry(port)
        started = time.monotonic()
        eventually(lambda: self.registered(self.registry, 3), timeout=15, what="registration after the registry came back")
        print(f"registered again {time.monotonic() - started:.1f} s after the registry came back", flush=True)
        self.assertEqual(self.registry.errors, [])

    def test_d_a_node_that_stops_leaves_the_registry(self):
        eventually(lambda: self.registered(self.registry, 3), timeout=15, what="the node's registration")
        self.box.stop()
        now = self.registry.snapshot()
        self.assertEqual((now["nodes"], now["devices"], now["sources"]), ({}, {}, {}))
        self.assertIn("Left the NMOS registry", self.box.log_text())


if __name__ == "__main__":
    unittest.main(verbosity=2)
