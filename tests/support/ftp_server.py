"""A plain FTP server on 127.0.0.1 for tests: one user, one home folder.

Prints "PORT <n>" once it listens, so a test can bind to port 0 and learn the port.
"""
import argparse
import logging
import os
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--discard-uploads", action="store_true",
                        help="answer every upload as stored, and keep nothing")
    parser.add_argument("--size-answer",
                        help="answer SIZE with \"213 \" and this text, whatever the file")
    args = parser.parse_args()

    logging.basicConfig(level=logging.WARNING)
    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, args.password, args.dir, perm="elradfmwMT")
    handler = FTPHandler
    if args.discard_uploads:
        class Discarding(FTPHandler):
            def on_file_received(self, file):
                os.remove(file)
        handler = Discarding
    if args.size_answer is not None:
        class OddSize(handler):
            def ftp_SIZE(self, path):
                self.respond("213 " + args.size_answer)
        handler = OddSize
    handler.authorizer = authorizer
#Refused logins answer at once; the default 3 s delay only slows tests.
    handler.auth_failed_timeout = 0
    server = FTPServer(("127.0.0.1", args.port), handler)
    print("PORT %d" % server.address[1], flush=True)
    server.serve_forever(handle_exit=True)


if __name__ == "__main__":
    sys.exit(main())
