#!/usr/bin/env python3
# One client that writes many pipelined requests on one connection, plain or over TLS, and reads
# none of the answers. It notes, every fifth of a second, in a JSON file: the request bytes the
# program took so far and whether the connection is still established (TCP_INFO's state, read
# without reading a byte). It ends once the program closed the connection, or after a time.
#
#   pipeline_flood.py PORT plain|tls COUNT PATH STATUS_FILE SECONDS
import json
import os
import socket
import ssl
import struct
import sys
import threading
import time

port, mode, count, path, status_file, seconds = (int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4],
                                                  sys.argv[5], float(sys.argv[6]))
request = ('GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n' % (path, port)).encode()
data = request * count
sent = [0]
raw = socket.create_connection(('127.0.0.1', port), timeout=seconds)
s = raw
if mode == 'tls':
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    s = context.wrap_socket(raw, server_hostname='localhost')


def write():
    try:
        while sent[0] < len(data):
            sent[0] += s.send(data[sent[0]:sent[0] + 16384])
    except OSError:
        pass


def established():
    try:
        info = s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)
    except OSError:
        return False
    return struct.unpack('B', info[:1])[0] == 1


writer = threading.Thread(target=write, daemon=True)
writer.start()
end = time.monotonic() + seconds
while True:
    alive = established()
    tmp = status_file + '.tmp'
    with open(tmp, 'w') as f:
        json.dump({'sent': sent[0], 'total': len(data), 'established': alive}, f)
    os.replace(tmp, status_file)
    if not alive or time.monotonic() > end:
        break
    time.sleep(0.2)
os._exit(0)
