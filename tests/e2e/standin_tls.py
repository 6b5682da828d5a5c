# What the file-driven HTTPS stand-ins share: a threaded HTTPS server of a handler class on a
# port, with a certificate and key; the file "ready" in the stand-in's folder tells it listens.
import http.server, os, socketserver, ssl


def serve(handler, port, folder, cert, key):
    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True
        allow_reuse_address = True
    srv = Server(("127.0.0.1", port), handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    open(os.path.join(folder, "ready"), "w").close()
    srv.serve_forever()
