#!/usr/bin/python3
"""FTP server for the engine tests: anonymous read access to --root, and the login
--user/--password with the same access. Prints "PORT <n>" once it listens on 127.0.0.1."""
import argparse, logging
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--user", default="")
    ap.add_argument("--password", default="")
    ap.add_argument("--no-anonymous", action="store_true")
    ap.add_argument("--no-size", action="store_true", help="refuse SIZE, so the length is unknown")
    args = ap.parse_args()
    logging.disable(logging.CRITICAL)
    auth = DummyAuthorizer()
    if not args.no_anonymous:
        auth.add_anonymous(args.root)
    if args.user:
        auth.add_user(args.user, args.password, args.root, perm="elr")
    class Handler(FTPHandler):
        def ftp_SIZE(self, path):
            if args.no_size:
                self.respond("502 SIZE not implemented.")
            else:
                FTPHandler.ftp_SIZE(self, path)

    handler = Handler
    handler.authorizer = auth
    handler.passive_ports = None
    server = FTPServer(("127.0.0.1", 0), handler)
    print("PORT %d" % server.address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
