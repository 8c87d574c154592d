#!/usr/bin/python3
"""The devcloud's S3 side driven by a real client: Debian's boto3 (python3-boto3).

PUT, HEAD and GET (whole and ranged) of keys holding spaces, "+", "(", "!", "*", "'", ",",
"#" and non-ASCII letters, in path style and in virtual-host style, then the stored names
compared with the keys. Starts its own devcloud on a free loopback port.

usage: s3_boto3_check.py PATH/TO/lumarest-devcloud
"""
import json
import os
import socket
import sys
import urllib.request

import boto3
import botocore.config
import botocore.exceptions

from devcloud_proc import Checks, DevCloud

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
    cloud = DevCloud(sys.argv[1], "devcloud-boto3-")
    check = Checks()
    data, base, port = cloud.data, cloud.base, cloud.port
    try:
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
        # Listing, in pages of 3, with both versions; a delimiter folds folders.
        s3 = client(base, "path")
        for version in (1, 2):
            keys, token, pages = [], None, 0
            while True:
                if version == 2:
                    args = {"Bucket": BUCKET, "Prefix": "user_9/", "MaxKeys": 3}
                    if token:
                        args["ContinuationToken"] = token
                    page = s3.list_objects_v2(**args)
                    check(page["KeyCount"] == len(page.get("Contents", [])), "KeyCount")
                else:
                    page = s3.list_objects(Bucket=BUCKET, Prefix="user_9/", MaxKeys=3,
                                           Marker=keys[-1] if keys else "")
                keys += [o["Key"] for o in page.get("Contents", [])]
                pages += 1
                if not page["IsTruncated"]:
                    break
                token = page.get("NextContinuationToken")
            check(keys == sorted(KEYS, key=lambda k: k.encode()),
                  "list v%d returns every key once, in byte order: %r" % (version, keys))
            check(pages == 4, "list v%d pages of 3: %d" % (version, pages))
        folded = s3.list_objects_v2(Bucket=BUCKET, Prefix="user_9/", Delimiter="/")
        check(sorted(p["Prefix"] for p in folded.get("CommonPrefixes", []))
              == ["user_9/sub dir/", "user_9/自由/"], "common prefixes: %r" % folded)
        check(len(folded.get("Contents", [])) == len(KEYS) - 2, "files beside the folders")
        check([b["Name"] for b in s3.list_buckets()["Buckets"]] == [BUCKET], "bucket list")

        # Multipart refusals, as S3 answers them.
        def code_of(call):
            try:
                call()
                return "ok"
            except botocore.exceptions.ClientError as e:
                return e.response["Error"]["Code"]

        key = "user_9/multi (part).bin"
        up = s3.create_multipart_upload(Bucket=BUCKET, Key=key,
                                        ServerSideEncryption="AES256")["UploadId"]
        small = s3.upload_part(Bucket=BUCKET, Key=key, UploadId=up, PartNumber=1, Body=b"x" * 1024)
        big = b"y" * (5 * 1024 * 1024)
        p2 = s3.upload_part(Bucket=BUCKET, Key=key, UploadId=up, PartNumber=2, Body=big)
        parts = lambda *ps: {"Parts": [{"PartNumber": n, "ETag": e["ETag"]} for n, e in ps]}
        complete = lambda mp: (lambda: s3.complete_multipart_upload(
            Bucket=BUCKET, Key=key, UploadId=up, MultipartUpload=mp))
        check(code_of(complete(parts((1, small), (2, p2)))) == "EntityTooSmall", "EntityTooSmall")
        check(code_of(complete(parts((2, p2), (1, small)))) == "InvalidPartOrder", "InvalidPartOrder")
        check(code_of(complete(parts((2, small)))) == "InvalidPart", "InvalidPart (wrong ETag)")
        check(code_of(complete(parts((3, p2)))) == "InvalidPart", "InvalidPart (never sent)")
        check(code_of(lambda: s3.upload_part(Bucket=BUCKET, Key=key, UploadId=up, PartNumber=10001,
                                             Body=b"z")) == "InvalidArgument", "part number 10001")
        # A part sent again replaces the earlier one; then a good completion.
        p1 = s3.upload_part(Bucket=BUCKET, Key=key, UploadId=up, PartNumber=1, Body=big)
        done = s3.complete_multipart_upload(Bucket=BUCKET, Key=key, UploadId=up,
                                            MultipartUpload=parts((1, p1), (2, p2)))
        check(done["Key"] == key, "completed key")
        got = s3.get_object(Bucket=BUCKET, Key=key)
        check(got["Body"].read() == big + big, "assembled bytes")
        check(got.get("ServerSideEncryption") == "AES256", "multipart object keeps its SSE")
        check(code_of(complete(parts((1, p1), (2, p2)))) == "NoSuchUpload", "second completion")
        # A hostile completion body (2 MB inside one <Part>) is refused, and the server lives.
        up3 = s3.create_multipart_upload(Bucket=BUCKET, Key=key)["UploadId"]

        def hostile_body(request, **_):
            request.data = (b"<CompleteMultipartUpload><Part>" + b"a" * 2000000 +
                            b"</Part></CompleteMultipartUpload>")
            request.headers["Content-Length"] = str(len(request.data))

        s3.meta.events.register("before-sign.s3.CompleteMultipartUpload", hostile_body)
        check(code_of(lambda: s3.complete_multipart_upload(
            Bucket=BUCKET, Key=key, UploadId=up3, MultipartUpload=parts((1, p1))))
            == "MalformedXML", "a completion without part numbers is malformed")
        s3.meta.events.unregister("before-sign.s3.CompleteMultipartUpload", hostile_body)
        s3.abort_multipart_upload(Bucket=BUCKET, Key=key, UploadId=up3)
        up2 = s3.create_multipart_upload(Bucket=BUCKET, Key=key)["UploadId"]
        s3.upload_part(Bucket=BUCKET, Key=key, UploadId=up2, PartNumber=1, Body=b"gone")
        aborted = s3.abort_multipart_upload(Bucket=BUCKET, Key=key, UploadId=up2)
        check(aborted["ResponseMetadata"]["HTTPStatusCode"] == 204, "abort answers 204")
        check(code_of(lambda: s3.upload_part(Bucket=BUCKET, Key=key, UploadId=up2, PartNumber=1,
                                             Body=b"late")) == "NoSuchUpload", "part after abort")
        check(s3.get_object(Bucket=BUCKET, Key=key)["Body"].read() == big + big,
              "an aborted upload leaves the object as it was")
        tmp_left = os.listdir(os.path.join(data, "tmp"))
        check(tmp_left == [], "no part left on disk: %r" % tmp_left)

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
        names = sorted({f["fileName"] for f in files} - {"user_9/multi (part).bin"})
        check(names == sorted(KEYS), "stored names: %r" % names)
        check(len(files) == 2 * len(KEYS) + 1, "one version per PUT: %d" % len(files))
        check(all(f["serverSideEncryption"] == "AES256" for f in files), "SSE recorded")
    finally:
        cloud.close()
    return check.report("boto3 %s: %d keys, path and virtual-host style, listing and multipart: ok"
                        % (boto3.__version__, len(KEYS)))


if __name__ == "__main__":
    sys.exit(main())
