#!/usr/bin/env python3
# Senders of one large chunked body each, all at once, on plain HTTP or HTTPS: each writes as
# much of its body as the program takes until the answer's status line comes or the connection
# ends. Prints one line per sender: the status line (or "-"), the body bytes written by then.
#
#   chunked_sender.py PORT plain|tls ROUTE SENDERS MIB
import select
import socket
import ssl
import sys
import threading
import time

port, mode, route, senders, mib = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
block = b'a' * (1 << 20)
chunk = b'100000\r\n' + block + b'\r\n'
total = mib * len(chunk)
results = [None] * senders


def one(index):
    sent = 0
    got = b''
    try:
        raw = socket.create_connection(('127.0.0.1', port), timeout=60)
        # A send buffer of its own size: "written" then counts what the program took, not a
        # kernel buffer behind a late answer.
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 512 * 1024)
        s = raw
        if mode == 'tls':
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            s = context.wrap_socket(raw, server_hostname='localhost')
        head = ('POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nOrigin: https://evil.example\r\n'
                'Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n' % (route, port)).encode()
        s.sendall(head)
        s.setblocking(False)
        deadline = time.monotonic() + 120
        writing = True
        while time.monotonic() < deadline:
            want_write = writing and sent < total
            readable, writable, _ = select.select([s], [s] if want_write else [], [], 1.0)
            if readable or (mode == 'tls' and s.pending()):
                try:
                    data = s.recv(65536)
                except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                    data = None
                except OSError:
                    break
                if data == b'':
                    break
                if data:
                    got += data
                    if b'\r\n' in got:
                        break
            if writable and want_write:
                at = sent % len(chunk)
                block_part = chunk[at:at + min(len(chunk) - at, total - sent, 256 * 1024)]
                try:
                    sent += s.send(block_part)
                except (ssl.SSLWantWriteError, ssl.SSLWantReadError, BlockingIOError):
                    pass
                except OSError:
                    # The program closed after its answer: the answer may still be there to read.
                    writing = False
        s.close()
    except OSError as e:
        got = got or ('<%s>' % e).encode()
    line = got.split(b'\r\n', 1)[0].decode('latin-1') if got else '-'
    results[index] = '%s\t%d' % (line, sent)


threads = [threading.Thread(target=one, args=(i,)) for i in range(senders)]
for t in threads:
    t.start()
for t in threads:
    t.join()
for r in results:
    print(r)
