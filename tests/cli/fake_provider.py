#!/usr/bin/env python3
"""A provider stand-in on 127.0.0.1 for the proxy's end-to-end tests.

Usage: fake_provider.py <folder> [--tls CERT KEY]
Writes its port to <folder>/port once it listens and one JSON line per request to
<folder>/requests.jsonl (method, path, headers, body). How it answers depends on the bearer
token or x-api-key the proxy sent:
  - a token containing "limited": 429 with unified rate-limit headers and retry-after;
  - a token containing "reset": reads the body, then drops the connection without an answer;
  - anything else: 200 with five server-sent events 300 ms apart; before the last one it waits
    (at most 60 s, which only ends a broken run) for <folder>/go, which the test creates once it has read the first event.
"""
import json
import os
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

FOLDER = sys.argv[1]
LOCK = threading.Lock()

USAGE = ('{"type":"message_start","message":{"model":"claude-sonnet-4-5","usage":'
         '{"input_tokens":1200,"output_tokens":1,"cache_read_input_tokens":0,"cache_creation_input_tokens":0}}}')
EVENTS = [
    "event: message_start\ndata: " + USAGE + "\n\n",
    'event: content_block_delta\ndata: {"type":"content_block_delta","delta":{"text":"a"}}\n\n',
    'event: content_block_delta\ndata: {"type":"content_block_delta","delta":{"text":"b"}}\n\n',
    'event: message_delta\ndata: {"type":"message_delta","usage":{"output_tokens":300}}\n\n',
    'event: message_stop\ndata: {"type":"message_stop"}\n\n',
]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("content-length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace")
        with LOCK:
            with open(os.path.join(FOLDER, "requests.jsonl"), "a") as out:
                out.write(json.dumps({"method": "POST", "path": self.path,
                                      "headers": [[k.lower(), v] for k, v in self.headers.items()],
                                      "body": body}) + "\n")
        secret = self.headers.get("authorization", "") + self.headers.get("x-api-key", "")
        if "reset" in secret:
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            self.connection.close()
            self.close_connection = True
            return
        if "limited" in secret:
            payload = b'{"type":"error","error":{"type":"rate_limit_error"}}'
            self.send_response(429)
            self.send_header("content-type", "application/json")
            self.send_header("retry-after", "40")
            self.send_header("anthropic-ratelimit-unified-5h-utilization", "1.0")
            self.send_header("anthropic-ratelimit-unified-5h-reset", str(int(time.time()) + 3600))
            self.send_header("content-length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)
            return
        self.send_response(200)
        self.send_header("content-type", "text/event-stream")
        self.send_header("transfer-encoding", "chunked")
        self.send_header("set-cookie", "provider=1")
        self.end_headers()
        for index, event in enumerate(EVENTS):
            if index == len(EVENTS) - 1:
                deadline = time.time() + 60
                while not os.path.exists(os.path.join(FOLDER, "go")) and time.time() < deadline:
                    time.sleep(0.01)
            elif index > 0:
                time.sleep(0.3)
            data = event.encode()
            self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            self.wfile.flush()
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()


class Server(ThreadingHTTPServer):
    """Counts every accepted connection in <folder>/connections, before any TLS handshake."""
    context = None

    def get_request(self):
        connection, address = self.socket.accept()
        with LOCK:
            with open(os.path.join(FOLDER, "connections"), "a") as out:
                out.write("accepted\n")
        if self.context:
            connection = self.context.wrap_socket(connection, server_side=True)
        return connection, address


def main():
    server = Server(("127.0.0.1", 0), Handler)
    if len(sys.argv) >= 5 and sys.argv[2] == "--tls":
        server.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server.context.load_cert_chain(sys.argv[3], sys.argv[4])
    with open(os.path.join(FOLDER, "port.tmp"), "w") as out:
        out.write(str(server.server_address[1]))
    os.rename(os.path.join(FOLDER, "port.tmp"), os.path.join(FOLDER, "port"))
    server.serve_forever()


if __name__ == "__main__":
    main()
