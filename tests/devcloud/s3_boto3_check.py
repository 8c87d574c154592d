#!/usr/bin/python3
"""The devcloud's S3 side driven by a real client: Debian's boto3 (python3-boto3).

PUT, HEAD and GET (whole and ranged) of keys holding spaces, "+", "(", "!", "*", "'", ",",
"#" and non-ASCII letters, in path style and in virtual-host style, then the stored names
compared with the keys. Starts its own devcloud on a free loopback port.

usage: s3_boto3_check.py PATH/TO/lumarest-devcloud
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import urllib.request

import boto3
import botocore.config
import botocore.exceptions

BUCKET = "lumarest-dev"
REGION = "us-east-005"
KEY_ID = "devcloud-key-id"
SECRET = "devcloud-secret-key"

KEYS = [
    "user_9/with space.jpg",
    "user_9/a+b.jpg",
    "user_9/p(1).jpg",
    "user_9/wow!.jpg",
    "user_9/star*.jpg",
    "user_9/it's.jpg",
    "user_9/x,y.jpg",
    "user_9/no#1.jpg",
    "user_9/café é.jpg",
    "user_9/自由/写真.jpg",
    "user_9/sub dir/ü+ (2) #!*',.heic",
]


def loopback_only_resolver(port):
    """Virtual-host style names a host "<bucket>.localhost"; answer it (and only names under
    localhost) with 127.0.0.1 so that nothing leaves the machine."""
    real = socket.getaddrinfo

    def resolve(host, *args, **kwargs):
        if host == "localhost" or (isinstance(host, str) and host.endswith(".localhost")):
            host = "127.0.0.1"
        elif host not in ("127.0.0.1",):
            raise OSError("refusing to resolve non-loopback host %r" % host)
        return real(host, *args, **kwargs)

    socket.getaddrinfo = resolve


def client(endpoint, style):
    return boto3.client(
        "s3",
        endpoint_url=endpoint,
        region_name=REGION,
        aws_access_key_id=KEY_ID,
        aws_secret_access_key=SECRET,
        config=botocore.config.Config(
            signature_version="s3v4",
            s3={"addressing_style": style},
            retries={"max_attempts": 1},
        ),
    )


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    data = tempfile.mkdtemp(prefix="devcloud-boto3-")
    proc = subprocess.Popen(
        [sys.argv[1], "--port", "0", "--data", data],
        stdout=subprocess.PIPE,
        text=True,
    )
    failures = []

    def check(cond, what):
        if not cond:
            failures.append(what)
            print("FAIL:", what, file=sys.stderr)

    try:
        base = proc.stdout.readline().strip()
        port = int(base.rsplit(":", 1)[1])
        loopback_only_resolver(port)
        seen_hosts = []
        for style, endpoint in (("path", base), ("virtual", "http://localhost:%d" % port)):
            s3 = client(endpoint, style)
            s3.meta.events.register(
                "before-send.s3.*",
                lambda request, **_: seen_hosts.append((style, request.url)),
            )
            for i, key in enumerate(KEYS):
                body = ("%s|%s|" % (style, key)).encode() + bytes(range(256)) * (i + 1)
                put = s3.put_object(
                    Bucket=BUCKET, Key=key, Body=body, ServerSideEncryption="AES256",
                    ContentType="image/jpeg",
                )
                check(put["ResponseMetadata"]["HTTPStatusCode"] == 200, "%s PUT %r" % (style, key))
                head = s3.head_object(Bucket=BUCKET, Key=key)
                check(head["ContentLength"] == len(body), "%s HEAD length %r" % (style, key))
                check(head.get("ServerSideEncryption") == "AES256", "%s HEAD SSE %r" % (style, key))
                check(head["ContentType"] == "image/jpeg", "%s HEAD type %r" % (style, key))
                got = s3.get_object(Bucket=BUCKET, Key=key)["Body"].read()
                check(got == body, "%s GET body %r" % (style, key))
                part = s3.get_object(Bucket=BUCKET, Key=key, Range="bytes=3-9")
                check(part["Body"].read() == body[3:10], "%s GET range %r" % (style, key))
                check(
                    part["ContentRange"] == "bytes 3-9/%d" % len(body),
                    "%s Content-Range %r" % (style, key),
                )
            # A key that was never stored answers 404, a wrong secret 403.
            try:
                s3.head_object(Bucket=BUCKET, Key="user_9/none (x).jpg")
                check(False, "%s HEAD of a missing key" % style)
            except botocore.exceptions.ClientError as e:
                check(e.response["ResponseMetadata"]["HTTPStatusCode"] == 404,
                      "%s missing key status" % style)
        bad = boto3.client(
            "s3", endpoint_url=base, region_name=REGION, aws_access_key_id=KEY_ID,
            aws_secret_access_key="wrong",
            config=botocore.config.Config(signature_version="s3v4",
                                          s3={"addressing_style": "path"},
                                          retries={"max_attempts": 1}))
        try:
            bad.get_object(Bucket=BUCKET, Key=KEYS[2])
            check(False, "a wrong secret was accepted")
        except botocore.exceptions.ClientError as e:
            check(e.response["Error"]["Code"] == "SignatureDoesNotMatch", "wrong secret code")

        check(any(s == "virtual" and "//%s.localhost:" % BUCKET in u for s, u in seen_hosts),
              "virtual-host requests went to <bucket>.localhost")
        check(any(s == "path" and "/%s/" % BUCKET in u for s, u in seen_hosts),
              "path-style requests named the bucket in the path")

        with urllib.request.urlopen(base + "/__devcloud/objects?prefix=user_9/") as r:
            files = json.load(r)["files"]
        names = sorted({f["fileName"] for f in files})
        check(names == sorted(KEYS), "stored names: %r" % names)
        check(len(files) == 2 * len(KEYS), "one version per PUT: %d" % len(files))
        check(all(f["serverSideEncryption"] == "AES256" for f in files), "SSE recorded")
    finally:
        proc.terminate()
        proc.wait(timeout=20)
        shutil.rmtree(data, ignore_errors=True)
    if failures:
        print("%d check(s) failed" % len(failures), file=sys.stderr)
        return 1
    print("boto3 %s: %d keys, path and virtual-host style: ok" % (boto3.__version__, len(KEYS)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
