"""Signs S3 requests with botocore at a fixed clock, as an independent check of our SigV4.

Reads a JSON array of requests from the file named by argv[1]:
  {"method", "url", "headers": [[name, value], ...], "access", "secret", "region", "payload", "time"}
("time" is YYYYmmddTHHMMSSZ) and prints one Authorization header per line.
"""
import datetime
import json
import sys
from unittest import mock

import botocore.auth
import botocore.awsrequest
import botocore.credentials


def sign(req):
    when = datetime.datetime.strptime(req["time"], "%Y%m%dT%H%M%SZ")
    creds = botocore.credentials.Credentials(req["access"], req["secret"])
    auth = botocore.auth.S3SigV4Auth(creds, "s3", req["region"])
    request = botocore.awsrequest.AWSRequest(method=req["method"], url=req["url"], headers=dict(req["headers"]))
    with mock.patch.object(botocore.auth, "get_current_datetime", return_value=when), \
            mock.patch.object(botocore.auth.S3SigV4Auth, "payload", return_value=req["payload"]):
        auth.add_auth(request)
    return request.headers["Authorization"]


with open(sys.argv[1]) as f:
    for r in json.load(f):
        print(sign(r))
