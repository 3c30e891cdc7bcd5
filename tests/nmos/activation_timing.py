"""Prints how close to its time a scheduled IS-08 activation is in force: the real
veltrane --headless on the software clock, a tone as its input, COUNT activations each scheduled
AHEAD seconds after its request, and for each the time the map showed it in force (the state's
revision published right after the block that applied it) less the time it was due."""

import argparse
import statistics
import sys
import time

from nmos_harness import Sandbox, eventually

BASE = "/x-nmos/channelmapping/v1.0/"


def seconds_of(stamp):
    whole, nanos = stamp.split(":")
    return int(whole) + int(nanos) / 1e9


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--count", type=int, default=20)
    parser.add_argument("--ahead", type=float, default=2.0)
    args = parser.parse_args()
    box = Sandbox()
    try:
        box.tone("Mics", 8)
        box.start()
        io = eventually(lambda: (lambda io: any(v["properties"]["name"].endswith("(Mics)") for v in io["inputs"].values())
                                 and io)(box.request("GET", BASE + "io")[1]), timeout=20, what="the tone")
        mics = next(i for i, v in io["inputs"].items() if v["properties"]["name"].endswith("(Mics)"))
        out = next(o for o, v in io["outputs"].items() if len(v["channels"]) >= 1 and v["source_id"])
        offsets = []
        ahead = f"{int(args.ahead)}:{int(round((args.ahead % 1) * 1e9))}"
        for i in range(args.count):
            channel = i % 8
            _, answer = box.request("POST", BASE + "map/activations", {
                "activation": {"mode": "activate_scheduled_relative", "requested_time": ahead},
                "action": {out: {"0": {"input": mics, "channel_index": channel}}}})
            ((_, entry),) = answer.items()
            due = seconds_of(entry["activation"]["activation_time"])

            def in_force():
                active = box.request("GET", BASE + "map/active")[1]
                done = active["map"][out]["0"]["channel_index"] == channel and \
                    seconds_of(active["activation"]["activation_time"]) > due - 1
                return done and active

            active = eventually(in_force, timeout=args.ahead + 5, what=f"activation {i + 1}")
            offsets.append((seconds_of(active["activation"]["activation_time"]) - due) * 1000)
            time.sleep(0.05)
        offsets.sort()
        p95 = offsets[min(len(offsets) - 1, int(round(0.95 * (len(offsets) - 1))))]
        print(f"{args.count} activations scheduled {args.ahead:g} s ahead, in force from their time (ms): "
              f"min {offsets[0]:+.1f}, median {statistics.median(offsets):+.1f}, p95 {p95:+.1f}, max {offsets[-1]:+.1f}")
        print("all:", " ".join(f"{o:+.1f}" for o in offsets))
    finally:
        box.close()


if __name__ == "__main__":
    sys.exit(main())
