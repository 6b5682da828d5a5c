# What the file-driven HTTPS stand-ins share: a threaded HTTPS server of a handler class on a
# port, with a certificate and key; the file "ready" in the stand-in's folder tells it listens.
# A server's certificate can be swapped while it runs (a device that got a new one).
import http.server, os, socket, socketserver, ssl, threading


def context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    return ctx


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    # `ctx` None serves plain HTTP. Each connection is wrapped with the context of the moment it
    # was accepted; its handshake runs in the connection's own thread, so a client that stalls
    # holds up nobody else.
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, handler, ctx=None):
        super().__init__(address, handler)
        self.ctx = ctx
        self.open = set()
        self.open_lock = threading.Lock()

    def get_request(self):
        sock, peer = self.socket.accept()
        if self.ctx is not None:
            sock = self.ctx.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        with self.open_lock:
            self.open.add(sock)
        return sock, peer

    def shutdown_request(self, request):
        with self.open_lock:
            self.open.discard(request)
        super().shutdown_request(request)

    def restart(self, ctx):
        # A device that comes back with a new certificate has restarted: the connections it had
        # end, and new ones get the new certificate.
        self.ctx = ctx
        with self.open_lock:
            for sock in self.open:
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass


def serve(handler, port, folder, cert, key):
    srv = Server(("127.0.0.1", port), handler, context(cert, key))
    open(os.path.join(folder, "ready"), "w").close()
    srv.serve_forever()
