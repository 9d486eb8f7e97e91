#!/usr/bin/env python3
"""Reads the test writer's property lists with Python's plistlib, a reader
independent of the library that wrote them, and checks they hold what the
writer was asked to write.

Usage: crosscheck.py <samples executable>
"""
import json
import plistlib
import subprocess
import sys


def plain(value):
    """The property list value in the JSON form the samples use."""
    if isinstance(value, dict):
        return {key: plain(item) for key, item in value.items()}
    if isinstance(value, list):
        return [plain(item) for item in value]
    if isinstance(value, bytes):
        return {"data": value.hex()}
    if isinstance(value, plistlib.UID):
        return {"uid": value.data}
    return value


def archived(archive):
    """An NSKeyedArchiver archive's root, with UIDs and dictionaries resolved."""
    objects = archive["$objects"]

    def resolve(value):
        if isinstance(value, plistlib.UID):
            return resolve(objects[value.data])
        if isinstance(value, dict) and "NS.keys" in value:
            keys = [resolve(key) for key in value["NS.keys"]]
            return {key: resolve(item) for key, item in zip(keys, value["NS.objects"])}
        if isinstance(value, dict) and "NS.relative" in value:
            return resolve(value["NS.relative"])
        return value

    assert archive["$archiver"] == "NSKeyedArchiver", archive["$archiver"]
    return resolve(archive["$top"]["root"])


def main():
    run = subprocess.run([sys.argv[1]], check=True, capture_output=True, text=True)
    failures = 0
    for line in run.stdout.splitlines():
        sample = json.loads(line)
        value = plistlib.loads(bytes.fromhex(sample["hex"]), fmt=plistlib.FMT_BINARY)
        if sample["name"] == "summary_info":
            got = plain(value)
        elif sample["name"] == "app_payload":
            root = archived(value)
            got = {"an": root["an"], **root["userInfo"]}
        else:
            metadata = archived(value)["richLinkMetadata"]
            assert metadata["URL"] == metadata["originalURL"]
            got = {"title": metadata["title"], "url": metadata["URL"]}
        if got != sample["expected"]:
            failures += 1
            print(f"{sample['name']}: plistlib reads {json.dumps(got)}, "
                  f"expected {json.dumps(sample['expected'])}")
        else:
            print(f"{sample['name']}: ok")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
