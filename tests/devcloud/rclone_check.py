#!/usr/bin/python3
"""The devcloud's S3 side driven by Debian's rclone, as a user would point it at B2:

    rclone copy --transfers 2 DIR remote:bucket

with files whose names need encoding and one large enough for a multipart upload (parts of
5 MiB), then a second copy that must find nothing to send (bucket listing, ListObjects v1
and v2), `rclone check` (sizes and MD5s from the listing) and the stored bytes read back.
Starts its own devcloud on a free loopback port.

usage: rclone_check.py PATH/TO/lumarest-devcloud
"""
import hashlib
import json
import os
import subprocess
import sys
import urllib.request

from devcloud_proc import Checks, DevCloud

BUCKET = "lumarest-dev"

FILES = {
    "a.jpg": b"small picture" * 100,
    "with space (1).jpg": b"spaces and parentheses",
    "plus+sign, comma & hash#.jpg": b"reserved characters",
    "Ünïcødé/自由 写真.jpg": b"non-ASCII folder and name",
    "nested/deeper/empty.bin": b"",
    "video/big.mov": bytes(range(256)) * (12 * 1024 * 1024 // 256 + 7),  # > 12 MiB: 3 parts
}


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    cloud = DevCloud(sys.argv[1], "devcloud-rclone-")
    check = Checks()
    work, data, base = cloud.work, cloud.data, cloud.base
    src = os.path.join(work, "src")
    for name, body in FILES.items():
        path = os.path.join(src, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(body)
    try:
        conf = os.path.join(work, "rclone.conf")
        with open(conf, "w") as f:
            f.write("[dc]\ntype = s3\nprovider = Other\naccess_key_id = devcloud-key-id\n"
                    "secret_access_key = devcloud-secret-key\nregion = us-east-005\n"
                    "endpoint = %s\n" % base)
        common = ["rclone", "--config", conf, "--s3-upload-cutoff", "5M",
                  "--s3-chunk-size", "5M", "--low-level-retries", "1", "--retries", "1"]

        # Plain HTTP on loopback: no CA bundle or AWS profile of the caller applies (the Go
        # SDK refuses a custom bundle with rclone's transport).
        env = {k: v for k, v in os.environ.items() if not k.startswith(("AWS_", "RCLONE_"))}

        def rclone(*args):
            r = subprocess.run(common + list(args), capture_output=True, text=True, timeout=300,
                               env=env)
            if r.returncode != 0:
                print(r.stdout, r.stderr, file=sys.stderr)
            return r

        first = rclone("copy", "--transfers", "2", "-v", src, "dc:" + BUCKET)
        check(first.returncode == 0, "first copy succeeds")
        check("Transferred:" in first.stderr, "first copy reports its transfers")

        with urllib.request.urlopen(base + "/__devcloud/objects") as r:
            files = json.load(r)["files"]
        stored = {f["fileName"]: f for f in files}
        check(sorted(stored) == sorted(FILES), "stored names: %r" % sorted(stored))
        for name, body in FILES.items():
            f = stored.get(name)
            check(f is not None and f["contentLength"] == len(body), "size of %r" % name)
            check(f is not None and f["contentSha1"] == hashlib.sha1(body).hexdigest(),
                  "SHA-1 of %r" % name)
        with urllib.request.urlopen(base + "/__devcloud/uploads") as r:
            uploads = json.load(r)["uploads"]
        multipart = [u for u in uploads if u.get("api") == "s3-multipart"]
        check(len(multipart) == 1 and multipart[0]["file_name"] == "video/big.mov"
              and multipart[0]["parts"] == 3, "one multipart upload of 3 parts: %r" % multipart)

        # Nothing left to send, whichever listing version rclone reads.
        for version in ("1", "2"):
            again = rclone("copy", "--transfers", "2", "-v", "--s3-list-version", version,
                           src, "dc:" + BUCKET)
            check(again.returncode == 0, "second copy (list v%s) succeeds" % version)
            check("There was nothing to transfer" in again.stderr
                  or "Transferred:   \t          0 / 0" in again.stderr
                  or "Transferred:            0 / 0" in again.stderr,
                  "second copy (list v%s) sends nothing" % version)
            verified = rclone("check", "--s3-list-version", version, src, "dc:" + BUCKET)
            check(verified.returncode == 0, "rclone check (list v%s) finds no difference" % version)
        with urllib.request.urlopen(base + "/__devcloud/objects") as r:
            check(len(json.load(r)["files"]) == len(FILES), "no second version was stored")

        listed = rclone("lsf", "-R", "--files-only", "--s3-list-version", "2", "--max-depth", "5",
                        "dc:" + BUCKET)
        check(sorted(listed.stdout.split("\n")[:-1]) == sorted(FILES),
              "lsf lists every file: %r" % listed.stdout)
        folders = rclone("lsf", "--dirs-only", "dc:" + BUCKET)
        check(sorted(folders.stdout.split()) == ["nested/", "video/", "Ünïcødé/"],
              "top-level folders: %r" % folders.stdout)
        buckets = rclone("lsd", "dc:")
        check(BUCKET in buckets.stdout, "bucket listing names the bucket")

        big = subprocess.run(common + ["cat", "dc:" + BUCKET + "/video/big.mov"],
                             capture_output=True, timeout=300, env=env)
        check(hashlib.sha256(big.stdout).hexdigest()
              == hashlib.sha256(FILES["video/big.mov"]).hexdigest(), "multipart bytes read back")
        odd = subprocess.run(common + ["cat", "dc:" + BUCKET + "/plus+sign, comma & hash#.jpg"],
                             capture_output=True, timeout=60, env=env)
        check(odd.stdout == FILES["plus+sign, comma & hash#.jpg"], "odd name read back")
        tmp_left = os.listdir(os.path.join(data, "tmp"))
        check(tmp_left == [], "no part or temporary file left behind: %r" % tmp_left)
    finally:
        cloud.close()
    return check.report("rclone copy/check/lsf/cat against the devcloud: ok")


if __name__ == "__main__":
    sys.exit(main())
