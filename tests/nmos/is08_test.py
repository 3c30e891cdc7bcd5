"""The IS-08 Channel Mapping API of the real veltrane --headless over real NDI sources: every
resource and every request checked against the IS-08 v1.0.1 schemas, activations immediate and
scheduled through the one routing service, refusals that change nothing, ids across a restart."""

import http.client
import json
import time
import unittest

from nmos_harness import IS08, Sandbox, eventually

BASE = "/x-nmos/channelmapping/v1.0/"
TONES = {"ToneA": 2, "ToneB": 2, "ToneC": 4, "ToneD": 8}


def tai_now():
    return time.time() + 37


def tai(seconds):
    whole = int(seconds)
    return f"{whole}:{int(round((seconds - whole) * 1e9)) % 1000000000}"


def seconds_of(stamp):
    whole, nanos = stamp.split(":")
    return int(whole) + int(nanos) / 1e9


class ChannelMapping(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.box = Sandbox()
        for name, channels in TONES.items():
            cls.box.tone(name, channels)
        cls.box.start()
        # The tones are found by name: the application's own senders are NDI sources as well.
        eventually(lambda: len(cls.tone_inputs()) == len(TONES), timeout=20, what="the four tones as inputs")

    @classmethod
    def tearDownClass(cls):
        cls.box.close()

    @classmethod
    def tone_inputs(cls):
        """tone name -> input id, from io."""
        status, io = cls.box.request("GET", BASE + "io")
        found = {}
        for input_id, input in io["inputs"].items():
            for name in TONES:
                if input["properties"]["name"].endswith(f"({name})"):
                    found[name] = input_id
        return found

    def get(self, path, schema, status=200):
        code, body = self.box.request("GET", BASE + path)
        self.assertEqual(code, status, f"GET {path}: {body}")
        IS08.check(schema, body)
        return body

    def outputs(self):
        """sender name -> output id."""
        io = self.get("io", "io-response-schema.json")
        return {output["properties"]["name"]: output_id for output_id, output in io["outputs"].items()}

    def post(self, body, expect):
        IS08.check("map-activations-post-request-schema.json", body)
        status, answer = self.box.request("POST", BASE + "map/activations", body)
        self.assertEqual(status, expect, answer)
        IS08.check("map-activations-post-response-schema.json" if status < 300 else "error.json", answer)
        if status < 300:
            ((_, entry),) = answer.items()
            self.assertEqual(entry["action"], body["action"])
        return answer

    def active(self):
        return self.get("map/active", "map-active-response-schema.json")

    def test_every_resource_meets_its_schema_and_agrees_with_io(self):
        self.assertEqual(sorted(self.get("", "base-schema.json")), ["inputs/", "io/", "map/", "outputs/"])
        self.assertEqual(sorted(self.get("map", "map-base-schema.json")), ["activations/", "active/"])
        io = self.get("io", "io-response-schema.json")
        inputs = self.get("inputs", "inputs-outputs-base-schema.json")
        self.assertEqual(sorted(i.rstrip("/") for i in inputs), sorted(io["inputs"]))
        for input_id, seen in io["inputs"].items():
            self.assertEqual(sorted(self.get(f"inputs/{input_id}", "input-base-schema.json")),
                             ["caps/", "channels/", "parent/", "properties/"])
            for child, schema in (("properties", "input-properties-schema.json"),
                                  ("parent", "input-parent-response-schema.json"),
                                  ("channels", "input-channels-response-schema.json"),
                                  ("caps", "input-caps-response-schema.json")):
                self.assertEqual(self.get(f"inputs/{input_id}/{child}", schema), seen[child], (input_id, child))
        tones = self.tone_inputs()
        for name, channels in TONES.items():
            self.assertEqual(len(io["inputs"][tones[name]]["channels"]), channels, name)
            self.assertEqual(io["inputs"][tones[name]]["parent"], {"id": None, "type": None})
        outputs = self.get("outputs", "inputs-outputs-base-schema.json")
        self.assertEqual(sorted(o.rstrip("/") for o in outputs), sorted(io["outputs"]))
        source_ids = {}
        for output_id, seen in io["outputs"].items():
            for child, key, schema in (("properties", "properties", "output-properties-schema.json"),
                                       ("sourceid", "source_id", "output-sourceid-response-schema.json"),
                                       ("channels", "channels", "output-channels-response-schema.json"),
                                       ("caps", "caps", "output-caps-response-schema.json")):
                self.assertEqual(self.get(f"outputs/{output_id}/{child}", schema), seen[key], (output_id, child))
            self.get(f"map/active/{output_id}", "map-active-output-response-schema.json")
            source_ids[seen["source_id"]] = output_id
        # An own sender seen as a source is a re-entrant route: its parent is the output's source,
        # and no output lists it as routable.
        own = {i: v for i, v in io["inputs"].items() if v["parent"]["id"] is not None}
        self.assertEqual(len(own), len(io["outputs"]), "each sender on the network is an input too")
        for input_id, seen in own.items():
            self.assertEqual(seen["parent"]["type"], "source")
            self.assertIn(seen["parent"]["id"], source_ids, "the parent is one of the outputs' sources")
        for output_id, seen in io["outputs"].items():
            routable = seen["caps"]["routable_inputs"]
            self.assertIn(None, routable)
            self.assertEqual(sorted(filter(None, routable)), sorted(set(io["inputs"]) - set(own)), output_id)
        self.assertEqual(set(self.active()["map"]), set(io["outputs"]))
        for path in ("inputs/nothing", "outputs/nothing/caps", "map/active/nothing", "map/activations/nothing",
                     "inputs/" + next(iter(io["inputs"])) + "/nothing", "nowhere"):
            self.get(path, "error.json", status=404)

    def test_without_the_token_nothing_is_served(self):
        for token in (None, "wrong"):
            status, body = self.box.request("GET", BASE + "io", token=token or False)
            self.assertEqual(status, 401, token)
            IS08.check("error.json", body)
            status, body = self.box.request("POST", BASE + "map/activations",
                                            {"activation": {"mode": "activate_immediate"}, "action": {}},
                                            token=token or False)
            self.assertEqual(status, 401, token)
            IS08.check("error.json", body)

    def test_a_head_request_leaves_the_connection_in_step(self):
        # A body after the answer to HEAD would be read as the answer to the next request.
        connection = http.client.HTTPConnection("127.0.0.1", self.box.port, timeout=10)
        self.addCleanup(connection.close)
        headers = {"Authorization": f"Bearer {self.box.token}"}
        for path, status in ((BASE + "io", 200), ("/api/v1/senders", 405)):
            connection.request("HEAD", path, headers=headers)
            head = connection.getresponse()
            head.read()
            self.assertEqual(head.status, status, path)
            connection.request("GET", BASE + "map/active", headers=headers)
            answer = connection.getresponse()
            self.assertEqual(answer.status, 200, path)
            IS08.check("map-active-response-schema.json", json.loads(answer.read()))

    def test_an_immediate_activation_is_in_force_when_answered_and_every_door_sees_it(self):
        outputs, tones = self.outputs(), self.tone_inputs()
        out = outputs["VLTRN Sender 1"]
        self.post({"activation": {"mode": "activate_immediate"},
                   "action": {out: {"0": {"input": tones["ToneD"], "channel_index": 7}}}}, 200)
        answer = self.post({"activation": {"mode": "activate_immediate", "requested_time": None},
                            "action": {out: {"1": {"input": tones["ToneC"], "channel_index": 0},
                                             "0": {"input": None, "channel_index": None}}}}, 200)
        ((_, entry),) = answer.items()
        self.assertEqual(entry["activation"]["mode"], "activate_immediate")
        self.assertIsNone(entry["activation"]["requested_time"])
        self.assertLess(abs(seconds_of(entry["activation"]["activation_time"]) - tai_now()), 5)
        # In force when answered: the map, and the JSON API, show it with no wait.
        active = self.active()
        self.assertEqual(active["map"][out]["0"], {"input": None, "channel_index": None})
        self.assertEqual(active["map"][out]["1"], {"input": tones["ToneC"], "channel_index": 0})
        self.assertEqual(active["activation"]["mode"], "activate_immediate")
        status, connections = self.box.request("GET", "/api/v1/connections")
        feeds = [c for c in connections["connections"] if c["senderName"] == "VLTRN Sender 1"]
        self.assertEqual([(c["senderChannel"], c["sourceName"].endswith("(ToneC)"), c["sourceChannel"]) for c in feeds],
                         [(2, True, 1)])
        # A change through the JSON API is in the map as well.
        status, _ = self.box.request("DELETE", "/api/v1/connections/VLTRN%20Sender%201/2")
        self.assertEqual(status, 200)
        self.assertEqual(self.active()["map"][out]["1"], {"input": None, "channel_index": None})

    def test_a_request_that_breaks_a_rule_is_400_and_changes_nothing(self):
        outputs, tones = self.outputs(), self.tone_inputs()
        out = outputs["VLTRN Sender 2"]
        io = self.get("io", "io-response-schema.json")
        own = next(i for i, v in io["inputs"].items() if v["parent"]["id"] is not None)
        now = {"activation": {"mode": "activate_immediate"}}
        route = {"input": tones["ToneA"], "channel_index": 0}
        cases = [
            ("not JSON", b"{\"activation\":"),
            ("a list", b"[]"),
            ("no action", b"{\"activation\": {\"mode\": \"activate_immediate\"}}"),
            ("an unknown mode", {"activation": {"mode": "activate_later"}, "action": {}}),
            ("immediate with a time", {"activation": {"mode": "activate_immediate", "requested_time": "1:0"},
                                       "action": {}}),
            ("scheduled without a time", {"activation": {"mode": "activate_scheduled_relative"}, "action": {}}),
            ("nanoseconds past a second", {"activation": {"mode": "activate_scheduled_relative",
                                                          "requested_time": "1:1000000000"}, "action": {}}),
            ("a time past what 64 bits hold", {"activation": {"mode": "activate_scheduled_absolute",
                                                              "requested_time": "99999999999:0"}, "action": {}}),
            # Added to now it would wrap into the past and fire at once.
            ("a relative time past what 64 bits hold", {"activation": {"mode": "activate_scheduled_relative",
                                                                       "requested_time": "9000000000:0"},
                                                        "action": {out: {"0": route}}}),
            ("an unknown output", {**now, "action": {"nothing": {"0": route}}}),
            ("a channel the output lacks", {**now, "action": {out: {"2": route}}}),
            ("a channel key that is no index", {**now, "action": {out: {"01": route}}}),
            ("an unknown input", {**now, "action": {out: {"0": {"input": "nothing", "channel_index": 0}}}}),
            ("a channel the input lacks", {**now, "action": {out: {"0": {"input": tones["ToneA"], "channel_index": 2}}}}),
            ("half null", {**now, "action": {out: {"0": {"input": tones["ToneA"], "channel_index": None}}}}),
            ("the other half null", {**now, "action": {out: {"0": {"input": None, "channel_index": 0}}}}),
            ("a fraction of a channel", {**now, "action": {out: {"0": {"input": tones["ToneA"], "channel_index": 0.5}}}}),
            ("a channel past any integer", {**now, "action": {out: {"0": {"input": tones["ToneA"], "channel_index": 1e300}}}}),
            ("a field left out", {**now, "action": {out: {"0": {"input": tones["ToneA"]}}}}),
            # One good entry beside a bad one: all or nothing.
            ("a good entry and a bad one", {**now, "action": {out: {"0": route, "1": {"input": "x", "channel_index": 0}}}}),
        ]
        cases.append(("an own sender's input (re-entrant)", {**now, "action": {out: {"0": {"input": own,
                                                                                           "channel_index": 0}}}}))
        before = self.active()["map"]
        for name, body in cases:
            with self.subTest(name):
                raw = body if isinstance(body, bytes) else None
                status, answer = self.box.request("POST", BASE + "map/activations", None if raw else body, raw=raw)
                self.assertEqual(status, 400, answer)
                IS08.check("error.json", answer)
                self.assertEqual(answer["code"], 400)
        self.assertEqual(self.active()["map"], before)
        self.assertEqual(self.get("map/activations", "map-activations-get-response-schema.json"), {})

    def test_a_scheduled_activation_fires_at_its_time_and_locks_its_output_until_then(self):
        outputs, tones = self.outputs(), self.tone_inputs()
        out, other = outputs["VLTRN Sender 3"], outputs["VLTRN Sender 2"]
        action = {out: {"5": {"input": tones["ToneD"], "channel_index": 3}}}
        asked = tai_now()
        answer = self.post({"activation": {"mode": "activate_scheduled_relative", "requested_time": "2:0"},
                            "action": action}, 202)
        ((activation_id, entry),) = answer.items()
        self.assertAlmostEqual(seconds_of(entry["activation"]["activation_time"]), asked + 2, delta=0.5)
        pending = self.get("map/activations", "map-activations-get-response-schema.json")
        self.assertEqual(list(pending), [activation_id])
        self.assertEqual(self.get(f"map/activations/{activation_id}", "map-activations-activation-get-response-schema.json"),
                         entry)
        # Its output is locked; another output is not.
        self.post({"activation": {"mode": "activate_immediate"},
                   "action": {out: {"0": {"input": tones["ToneA"], "channel_index": 0}}}}, 423)
        self.post({"activation": {"mode": "activate_immediate"},
                   "action": {other: {"0": {"input": tones["ToneA"], "channel_index": 1}}}}, 200)
        self.assertEqual(self.active()["map"][out]["5"], {"input": None, "channel_index": None}, "not before its time")
        due = seconds_of(entry["activation"]["activation_time"])
        fired = eventually(lambda: self.active()["map"][out]["5"]["input"] == tones["ToneD"] and tai_now(),
                           timeout=5, what="the scheduled route")
        self.assertGreater(fired, due - 0.1, "not before its time")
        active = self.active()
        self.assertEqual(active["activation"]["mode"], "activate_scheduled_relative")
        self.assertEqual(active["activation"]["requested_time"], "2:0")
        offset_ms = (seconds_of(active["activation"]["activation_time"]) - due) * 1000
        print(f"\nscheduled 2 s ahead: in force {offset_ms:+.1f} ms from its time", flush=True)
        self.assertLess(abs(offset_ms), 250)
        self.assertEqual(self.get("map/activations", "map-activations-get-response-schema.json"), {})

        # An absolute time, and one already past, which goes at once.
        at = tai_now() + 1
        self.post({"activation": {"mode": "activate_scheduled_absolute", "requested_time": tai(at)},
                   "action": {out: {"5": {"input": None, "channel_index": None}}}}, 202)
        eventually(lambda: self.active()["map"][out]["5"]["input"] is None, timeout=5, what="the absolute activation")
        self.assertGreater(tai_now(), at - 0.1)
        self.post({"activation": {"mode": "activate_scheduled_absolute", "requested_time": "100:0"},
                   "action": {out: {"4": {"input": tones["ToneB"], "channel_index": 1}}}}, 202)
        eventually(lambda: self.active()["map"][out]["4"]["input"] == tones["ToneB"], timeout=5, what="a past time")

    def test_a_cancelled_activation_never_fires(self):
        outputs, tones = self.outputs(), self.tone_inputs()
        out = outputs["VLTRN Sender 3"]
        before = self.active()["map"][out]
        answer = self.post({"activation": {"mode": "activate_scheduled_relative", "requested_time": "0:800000000"},
                            "action": {out: {"3": {"input": tones["ToneC"], "channel_index": 3}}}}, 202)
        ((activation_id, _),) = answer.items()
        self.assertEqual(self.box.request("DELETE", BASE + f"map/activations/{activation_id}"), (204, None))
        status, body = self.box.request("DELETE", BASE + f"map/activations/{activation_id}")
        self.assertEqual(status, 404)
        IS08.check("error.json", body)
        time.sleep(1.2)
        self.assertEqual(self.active()["map"][out], before)
        # Its output is free again.
        self.post({"activation": {"mode": "activate_immediate"},
                   "action": {out: {"3": {"input": tones["ToneC"], "channel_index": 2}}}}, 200)

    def test_pending_activations_are_bounded(self):
        far = {"activation": {"mode": "activate_scheduled_relative", "requested_time": "3600:0"}, "action": {}}
        ids = []
        for _ in range(256):
            status, answer = self.box.request("POST", BASE + "map/activations", far)
            self.assertEqual(status, 202, answer)
            ids += list(answer)
        status, answer = self.box.request("POST", BASE + "map/activations", far)
        self.assertEqual(status, 503, answer)
        IS08.check("error.json", answer)
        for activation_id in ids:
            self.assertEqual(self.box.request("DELETE", BASE + f"map/activations/{activation_id}")[0], 204)
        self.assertEqual(self.get("map/activations", "map-activations-get-response-schema.json"), {})

    def test_z_the_ids_stay_the_same_across_a_restart(self):
        io = self.get("io", "io-response-schema.json")
        tones = self.tone_inputs()
        outputs = self.outputs()
        eventually(lambda: "channelmapping-outputs" in self.box.mapping_file.read_text(), what="the ids in the file")
        self.box.stop()
        self.box.start()
        eventually(lambda: len(self.tone_inputs()) == len(TONES), timeout=20, what="the tones after the restart")
        self.assertEqual(self.tone_inputs(), tones)
        self.assertEqual(self.outputs(), outputs)
        after = self.get("io", "io-response-schema.json")
        for output_id, seen in io["outputs"].items():
            self.assertEqual(after["outputs"][output_id]["source_id"], seen["source_id"])


class Sums(unittest.TestCase):
    """A sender channel may sum several inputs; IS-08 maps one input channel to each output
    channel."""

    def test_a_sum_shows_its_first_input_and_an_activation_puts_one_input_in_its_place(self):
        box = Sandbox()
        self.addCleanup(box.close)
        box.tone("ToneA", 2)
        box.tone("ToneB", 2)
        box.start()
        status, io = eventually(lambda: (lambda r: len(r[1]["inputs"]) >= 2 and r)(box.request("GET", BASE + "io")),
                                timeout=20, what="the tones")
        names = {n: next(v["properties"]["name"] for v in io["inputs"].values() if v["properties"]["name"].endswith(f"({n})"))
                 for n in ("ToneA", "ToneB")}
        box.stop()
        # The file sums ToneB channel 2 and ToneA channel 1 (its first input) onto Mix channel 1.
        inputs = [{"sourceName": names["ToneB"], "sourceChannel": 2, "gainDb": -6.0, "inverted": False},
                  {"sourceName": names["ToneA"], "sourceChannel": 1, "gainDb": 0.0, "inverted": True}]
        box.mapping_file.write_text(json.dumps({
            "senderChannelMappings": [{"senderName": "Mix", "videoSource": "", "senderChannelMappings": [
                {"sourceName": names["ToneB"], "sourceChannel": 2, "inputs": inputs},
                {"sourceName": "", "sourceChannel": 0}]}],
            "senderDelayMappings": None}))
        box.start()

        def mix():
            status, io = box.request("GET", BASE + "io")
            IS08.check("io-response-schema.json", io)
            out = next((i for i, v in io["outputs"].items() if v["properties"]["name"] == "Mix"), None)
            tones = {v["properties"]["name"]: i for i, v in io["inputs"].items()}
            return out and all(n in tones for n in names.values()) and (out, tones)

        out, tones = eventually(mix, timeout=20, what="the restored sum")
        status, active = box.request("GET", BASE + f"map/active/{out}")
        IS08.check("map-active-output-response-schema.json", active)
        self.assertEqual(active["map"][out]["0"], {"input": tones[names["ToneB"]], "channel_index": 1})
        body = {"activation": {"mode": "activate_immediate"},
                "action": {out: {"0": {"input": tones[names["ToneA"]], "channel_index": 0}}}}
        IS08.check("map-activations-post-request-schema.json", body)
        status, answer = box.request("POST", BASE + "map/activations", body)
        self.assertEqual(status, 200, answer)
        # The whole sum is replaced by that one input at unity gain and normal polarity.
        def saved():
            channel = json.loads(box.mapping_file.read_text())["senderChannelMappings"][0]["senderChannelMappings"][0]
            return channel.get("sourceName") == names["ToneA"] and channel
        channel = eventually(saved, timeout=5, what="the activation in the mapping file")
        self.assertEqual((channel["sourceChannel"], "inputs" in channel), (1, False), channel)
        # A sum made through the JSON API: the map still shows the channel's first input.
        status, answer = box.request("POST", "/api/v1/connections", {
            "sourceName": names["ToneB"], "sourceChannel": 1, "senderName": "Mix", "senderChannel": 1, "add": True})
        self.assertEqual(status, 200, answer)
        status, active = box.request("GET", BASE + f"map/active/{out}")
        self.assertEqual(active["map"][out]["0"], {"input": tones[names["ToneA"]], "channel_index": 0})


if __name__ == "__main__":
    unittest.main(verbosity=2)
