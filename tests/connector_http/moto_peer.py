"""Runs a moto S3 server on 127.0.0.1 (free port) for the connector tests.

Usage: moto_peer.py auth|noauth [threaded]

With auth, the first four actions (CreateUser, CreateAccessKey,
PutUserPolicy, CreateBucket) go unsigned and every later request must carry
a valid SigV4 signature. Prints one line "port key_id secret bucket" once the
server is ready, then serves until its standard input closes.
"""
import json
import os
import sys
import threading

auth = sys.argv[1] == "auth"
threaded = len(sys.argv) > 2 and sys.argv[2] == "threaded"
os.environ["INITIAL_NO_AUTH_ACTION_COUNT"] = "4" if auth else "1000000000"
os.environ["NO_PROXY"] = "127.0.0.1,localhost"
for name in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"):
    os.environ.pop(name, None)
os.environ.setdefault("AWS_ACCESS_KEY_ID", "setup")
os.environ.setdefault("AWS_SECRET_ACCESS_KEY", "setup")

import boto3  # noqa: E402
from moto.server import DomainDispatcherApplication, create_backend_app  # noqa: E402
from werkzeug.serving import make_server  # noqa: E402

app = DomainDispatcherApplication(create_backend_app)
server = make_server("127.0.0.1", 0, app, threaded=threaded)
port = server.server_port
threading.Thread(target=server.serve_forever, daemon=True).start()

endpoint = f"http://127.0.0.1:{port}"
bucket = "kv-test"
if auth:
    iam = boto3.client("iam", endpoint_url=endpoint, region_name="us-east-1")
    iam.create_user(UserName="kv")
    key = iam.create_access_key(UserName="kv")["AccessKey"]
    policy = {"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Action": "*", "Resource": "*"}]}
    iam.put_user_policy(UserName="kv", PolicyName="all", PolicyDocument=json.dumps(policy))
    key_id, secret = key["AccessKeyId"], key["SecretAccessKey"]
else:
    key_id, secret = "none", "none"
s3 = boto3.client("s3", endpoint_url=endpoint, region_name="us-east-1",
                  aws_access_key_id=key_id, aws_secret_access_key=secret)
s3.create_bucket(Bucket=bucket)
print(f"{port} {key_id} {secret} {bucket}", flush=True)
sys.stdin.read()
server.shutdown()
