#!/usr/bin/env python3
"""Serves the files of DIR on 127.0.0.1 without byte ranges: every answer is the whole file, with
no Accept-Ranges, so a client cannot seek. Prints the port it chose, then serves until the
process that started it ends. Usage: no_range_server.py DIR"""
import functools
import http.server
import os
import sys
import threading
import time


class WholeFiles(http.server.SimpleHTTPRequestHandler):
    # SimpleHTTPRequestHandler ignores Range and never offers it.
    def log_message(self, format, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a client that has what it wants closes early


def main():
    parent = os.getppid()
    handler = functools.partial(WholeFiles, directory=sys.argv[1])
    server = Server(("127.0.0.1", 0), handler)
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    while os.getppid() == parent:
        time.sleep(1)


if __name__ == "__main__":
    main()
