"""Prints botocore's S3 SigV4 authorization header for one request.

Usage: sigv4_botocore.py JSON, with method, url, key, secret, token (or
null), region, headers ([name, value] pairs), body and amz_date
(YYYYMMDDTHHMMSSZ).
"""
import datetime
import json
import sys
from unittest import mock

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

spec = json.loads(sys.argv[1])
when = datetime.datetime.strptime(spec["amz_date"], "%Y%m%dT%H%M%SZ")
request = AWSRequest(method=spec["method"], url=spec["url"], data=spec["body"].encode())
for name, value in spec["headers"]:
    request.headers[name] = value
auth = S3SigV4Auth(Credentials(spec["key"], spec["secret"], spec["token"]), "s3", spec["region"])
with mock.patch("botocore.auth.get_current_datetime", return_value=when):
    auth.add_auth(request)
print(request.headers["Authorization"])
