"""Registries found by DNS-SD: the real veltrane --headless with `registry = dns-sd`, a D-Bus
system bus and an Avahi daemon of the test's own, in a network namespace of its own with the
loopback alone (nothing is announced on the machine's network), and registries of the test
announced with avahi-publish. The best usable one is registered with; the ones this node cannot
use never are; when the first is withdrawn the node moves to the next, past one that does not
answer."""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from is04_test import Registry
from nmos_harness import Sandbox, eventually

INSIDE = "VELTRANE_DNSSD_NAMESPACE"
TOOLS = ("unshare", "mount", "ip", "dbus-daemon", "avahi-daemon", "avahi-publish")

DBUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/><allow own="*"/><allow send_destination="*"/><allow receive_sender="*"/>
  </policy>
</busconfig>
"""
AVAHI_CONFIG = """[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
"""


def outside():
    """Runs this file again in new network and mount namespaces, or fails saying what is missing."""
    missing = [tool for tool in TOOLS if not shutil.which(tool)]
    if missing or os.geteuid() != 0:
        sys.exit(f"FAILED: the DNS-SD test needs root and {', '.join(TOOLS)} (missing: {missing or 'root'}); "
                 "scripts/setup installs them")
    env = dict(os.environ, **{INSIDE: "1"})
    sys.exit(subprocess.call(["unshare", "--net", "--mount", sys.executable, __file__] + sys.argv[1:], env=env))


class Services:
    """The bus and the daemon, and what is published on them."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="veltrane-dnssd-")
        subprocess.run(["ip", "link", "set", "lo", "up", "multicast", "on"], check=True)
        # Avahi keeps its pid file and socket in a fixed folder: this namespace's own.
        os.makedirs("/run/avahi-daemon", exist_ok=True)
        subprocess.run(["mount", "--make-rprivate", "/"], check=True)
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run/avahi-daemon"], check=True)
        bus = os.path.join(self.root, "bus")
        with open(os.path.join(self.root, "bus.conf"), "w") as file:
            file.write(DBUS_CONFIG.format(socket=bus))
        with open(os.path.join(self.root, "avahi.conf"), "w") as file:
            file.write(AVAHI_CONFIG)
        os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + bus
        self.processes = []
        self.log = open(os.path.join(self.root, "services.log"), "a")
        self.bus = self.spawn(["dbus-daemon", "--nofork", "--config-file", os.path.join(self.root, "bus.conf")])
        eventually(lambda: os.path.exists(bus), what="the D-Bus system bus")
        self.avahi = self.spawn(["avahi-daemon", "--no-drop-root", "--no-chroot", "--no-rlimits", "-f",
                                 os.path.join(self.root, "avahi.conf")])
        eventually(lambda: os.path.exists("/run/avahi-daemon/socket"), what="the Avahi daemon")

    def spawn(self, command):
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=self.log)
        self.processes.append(process)
        return process

    def publish(self, name, kind, port, *txt):
        return self.spawn(["avahi-publish", "-s", name, kind, str(port), *txt])

    def withdraw(self, process):
        process.terminate()
        process.wait(timeout=10)

    def close(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                process.wait(timeout=10)
        self.log.close()
        shutil.rmtree(self.root, ignore_errors=True)


class FoundByDnsSd(unittest.TestCase):
    def setUp(self):
        self.services = Services()
        self.box = Sandbox()
        self.registries = []
        self.addCleanup(self.services.close)
        self.addCleanup(lambda: [registry.stop() for registry in self.registries])
        self.addCleanup(self.box.close)

    def registry(self):
        registry = Registry()
        self.registries.append(registry)
        return registry

    def registered(self, registry):
        now = registry.snapshot()
        return len(now["nodes"]) == 1 and len(now["devices"]) == 1

    def test_the_best_usable_registry_is_used_and_the_next_when_it_goes(self):
        first, second = self.registry(), self.registry()
        usable = ("api_proto=http", "api_ver=v1.2,v1.3", "api_auth=false")
        published = self.services.publish("Studio A", "_nmos-register._tcp", first.port, *usable, "pri=10")
        # The older service type, a worse pri.
        self.services.publish("Studio B", "_nmos-registration._tcp", second.port, *usable, "pri=20")
        # Next after the first, but nothing answers there: the node goes on to the one after.
        with socket.socket() as closed:
            closed.bind(("127.0.0.1", 0))
            silent = closed.getsockname()[1]
        self.services.publish("Studio Silent", "_nmos-register._tcp", silent, *usable, "pri=15")
        # Better by pri, each unusable for its own reason; one name carries a terminal escape.
        passed_over = {
            "Old": ("api_proto=http", "api_ver=v1.0,v1.2", "pri=1"),
            "Bench": ("api_proto=http", "api_ver=v1.3", "pri=100"),
            "Secure": ("api_proto=https", "api_ver=v1.3", "pri=1"),
            "Locked": ("api_proto=http", "api_ver=v1.3", "api_auth=true", "pri=1"),
            "Odd\x1b[2J": ("api_proto=http", "api_ver=v1.3", "pri=1;reboot"),
        }
        decoys = {}
        for name, txt in passed_over.items():
            decoys[name] = self.registry()
            self.services.publish(name, "_nmos-register._tcp", decoys[name].port, *txt)
        self.box.settings("registry = dns-sd\n")
        self.box.start()

        eventually(lambda: self.registered(first), timeout=20, what="registration with the registry of pri 10")
        self.assertFalse(self.registered(second))
        self.services.withdraw(published)
        started = time.monotonic()
        eventually(lambda: self.registered(second), timeout=20, what="registration with the next registry")
        print(f"\nregistered with the next registry {time.monotonic() - started:.1f} s after the first was withdrawn",
              flush=True)

        log = self.box.log_text()
        for name, decoy in decoys.items():
            self.assertEqual(decoy.snapshot()["nodes"], {}, name)
        for name in ("Old", "Bench", "Secure", "Locked"):
            self.assertIn(f"the registry {name} is not used", log)
        self.assertIn("pri is not a number", log)
        self.assertIn(f"NMOS registry at http://127.0.0.1:{silent} cannot be reached", log)  # IPv4, as seen
        self.assertNotIn("\x1b", log)
        self.assertEqual(first.errors + second.errors, [])

    def test_registration_waits_for_the_daemon_and_for_a_registry(self):
        self.services.withdraw(self.services.avahi)
        self.box.settings("registry = dns-sd\n")
        self.box.start()
        eventually(lambda: "DNS-SD: the Avahi daemon cannot be reached" in self.box.log_text(), timeout=10,
                   what="the daemon's absence logged")
        self.services.avahi = self.services.spawn(["avahi-daemon", "--no-drop-root", "--no-chroot", "--no-rlimits",
                                                   "-f", os.path.join(self.services.root, "avahi.conf")])
        registry = self.registry()
        eventually(lambda: "DNS-SD: the Avahi daemon answers again" in self.box.log_text(), timeout=20,
                   what="the daemon found again")
        self.services.publish("Studio A", "_nmos-register._tcp", registry.port, "api_proto=http", "api_ver=v1.3",
                              "pri=0")
        eventually(lambda: self.registered(registry), timeout=30, what="registration once the daemon is back")


if __name__ == "__main__":
    if os.environ.get(INSIDE) != "1":
        outside()
    unittest.main(verbosity=2)
